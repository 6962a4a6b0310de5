/*
 * MirelSynth: a real-time SoundFont 2 synthesizer with a flat C interface.
 * This umbrella header includes every family header.
 */
#ifndef MIRELSYNTH_H
#define MIRELSYNTH_H

#include "mirelsynth/types.h"
#include "mirelsynth/version.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/mod.h"
#include "mirelsynth/voice.h"
#include "mirelsynth/sfont.h"
#include "mirelsynth/midi.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/player.h"
#include "mirelsynth/router.h"
#include "mirelsynth/event.h"
#include "mirelsynth/seq.h"
#include "mirelsynth/seqbind.h"
#include "mirelsynth/audio.h"
#include "mirelsynth/shell.h"

#endif /* MIRELSYNTH_H */
