// Every settings object gets the keys of every subsystem when it is created. Each subsystem
// declares its own keys with a function that lives beside its code; this header names them in
// the order a new settings object runs them.
#pragma once

#include "mirelsynth/types.h"

// Runs the registration functions below in order.
void mirel_register_all_settings(mirel_settings_t *settings);

void mirel_synth_settings(mirel_settings_t *settings);        // synth.* and midi.portname
void mirel_shell_settings(mirel_settings_t *settings);        // shell.*
void mirel_player_settings(mirel_settings_t *settings);       // player.*
void mirel_file_renderer_settings(mirel_settings_t *settings); // audio.file.*
void mirel_audio_driver_settings(mirel_settings_t *settings);  // audio.* of the driver registry and drivers
void mirel_midi_driver_settings(mirel_settings_t *settings);   // midi.* of the driver registry
