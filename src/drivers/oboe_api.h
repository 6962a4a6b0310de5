// The Oboe interface the "oboe" driver is written against: the real library in Android builds
// (MIREL_WITH_ANDROID_AUDIO), our own stand-in everywhere else.
#pragma once

#if defined(MIREL_WITH_ANDROID_AUDIO)
#include <oboe/Oboe.h>
#else
#include "platform/oboe/oboe_layer.h"
#endif
