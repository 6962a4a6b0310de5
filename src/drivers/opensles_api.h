// The OpenSL ES interface the "opensles" driver is written against: Android's own in Android
// builds (MIREL_WITH_ANDROID_AUDIO), our own stand-in everywhere else.
#pragma once

#if defined(MIREL_WITH_ANDROID_AUDIO)
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#else
#include "platform/opensles/opensles_layer.h"
#endif
