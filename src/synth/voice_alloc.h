// Voice allocation inside the interface frame, for the SoundFont note-on.
#pragma once

struct mirel_synth_t;
struct mirel_voice_t;
struct mirel_sample_t;
struct mirel_key_vel_range_t;

// A voice initialised for the note, with the default modulators installed; null when none can
// be had. @p zone_range is kept for legato decisions (may be null).
mirel_voice_t *mirel_synth_alloc_voice_locked(mirel_synth_t *synth, mirel_sample_t *sample, int chan, int key,
                                              int vel, mirel_key_vel_range_t *zone_range);
// Ends voices of the same exclusive class, starts the voice and hands it to the mixer.
void mirel_synth_start_voice_locked(mirel_synth_t *synth, mirel_voice_t *voice);
