// Operations shared by the files that make up the synthesizer: not part of its public
// interface, and not for use outside src/synth.
#pragma once

#include "synth/synth.h"

struct mirel_mod_t;

// The default modulators every synthesizer installs, and the breath-to-attenuation modulator
// that replaces the velocity one for channels in a breath mode. Built once per process.
const mirel_mod_t *mirel_synth_default_mod_table(int *count);
const mirel_mod_t *mirel_synth_breath_mod();

// The dither table of the 16-bit writer: 2 rows of MIREL_DITHER_SIZE entries.
constexpr int MIREL_DITHER_SIZE = 48000;
extern float mirel_dither_table[2][MIREL_DITHER_SIZE];
void mirel_synth_init_dither();

// The change callbacks of the live settings, installed at creation and removed at deletion.
void mirel_synth_register_live_settings(mirel_synth_t *synth);
void mirel_synth_unregister_live_settings(mirel_synth_t *synth);
// Applies a comma-separated list of 1-based channel numbers to the important-channel flags.
int mirel_synth_set_important_channels(mirel_synth_t *synth, const char *channels);
// "auto" 0, "xg-gs" 1, "linear" 2; anything else logs an error and gives -1.
int mirel_synth_parse_portamento_time_str(const char *name);

// Channel checks shared by the public calls: the channel exists (checked inside the frame).
inline bool mirel_synth_valid_channel(const mirel_synth_t *synth, int chan)
{
    return chan >= 0 && chan < synth->midi_channel_count;
}

// Basic-channel groups: the group check and setup shared by creation, system reset and the
// mode messages.
int mirel_synth_check_basic_channel_group(mirel_synth_t *synth, int chan, int mode, int val);
void mirel_synth_setup_basic_channel_group(mirel_synth_t *synth, int chan, int mode, int n);

// Releases every playing voice of a channel (-1: of all channels), as All Notes Off does.
void mirel_synth_release_channel_voices(mirel_synth_t *synth, int chan);
// Stops every playing voice of a channel (-1: of all channels) at once.
void mirel_synth_stop_channel_voices(mirel_synth_t *synth, int chan);

// Program change inside the frame (the public call checks its arguments first).
int mirel_synth_program_change_locked(mirel_synth_t *synth, int chan, int prog);
// Re-selects every channel's preset by its own (SoundFont id, bank, program).
void mirel_synth_update_presets(mirel_synth_t *synth);

// ---- Controllers (control_change.cpp) ----

// Every voice among the first `polyphony` on @p chan, playing or not, re-evaluates the
// modulators fed by controller @p ctrl (a MIDI controller when @p is_cc, else a general source).
void mirel_synth_update_voices_controller(mirel_synth_t *synth, int chan, int is_cc, int ctrl);
// The set-gen path: the channel's generator offset, passed on to all its voices.
int mirel_synth_set_gen_locked(mirel_synth_t *synth, int chan, int param, float value);
// Releases the voices of @p chan held only by the sustain pedal, or by sostenuto.
void mirel_synth_release_sustained(mirel_synth_t *synth, int chan);
// Reset All Controllers on a channel: controllers, pedal releases, every voice re-evaluated.
void mirel_synth_reset_all_controllers(mirel_synth_t *synth, int chan);
void mirel_synth_release_sostenuto(mirel_synth_t *synth, int chan);

// ---- Poly/mono modes, legato and breath (modes.cpp) ----

// The legato source and portamento decision for candidate source key @p fromkey (255: none);
// sets `portamento_from_key` and returns the legato source key.
int mirel_synth_get_fromkey_portamento_legato(mirel_channel_t *chan, int fromkey);
// The note-on every path ends in: legato hand-over to sounding voices, then the preset.
int mirel_synth_noteon_monopoly_legato(mirel_synth_t *synth, int chan, int fromkey, int key, int vel);
// Note-on and note-off of a channel in mono mode or with its legato switch held.
int mirel_synth_noteon_mono_legato(mirel_synth_t *synth, int chan, int key, int vel);
int mirel_synth_noteoff_mono(mirel_synth_t *synth, int chan, int key);
// The staccato start of a mono note: step 4 of the mono note-on.
int mirel_synth_noteon_mono_staccato(mirel_synth_t *synth, int chan, int key, int vel);
// The portamento time in milliseconds of a glide between two keys on a channel; @p data is
// the synthesizer (the shape voices take for their glide).
unsigned int mirel_synth_portamento_time(void *data, const mirel_channel_t *channel, int from_key, int to_key);
// Controller hooks: the legato switch (68) and the breath controller (2).
void mirel_synth_legato_switch(mirel_synth_t *synth, int chan, int value);
void mirel_synth_breath_sync(mirel_synth_t *synth, int chan, int value);

// ---- Channel voice messages (channel_msgs.cpp) ----

// Same-note release before a new note on (chan, key): takes the next note id.
void mirel_synth_release_voice_on_same_note(mirel_synth_t *synth, int chan, int key);
// Releases the voices of a key; with @p mono also records a mono note kept by the pedals.
int mirel_synth_noteoff_monopoly(mirel_synth_t *synth, int chan, int key, int mono);
// Voices among the first `polyphony` that are not clean or off, or whose rendering voice the
// mixer still holds.
int mirel_synth_voices_in_use(const mirel_synth_t *synth);

// ---- Tuning (tuning_api.cpp) ----

// Activates tuning (bank, prog) on a channel inside the frame.
int mirel_synth_activate_tuning_locked(mirel_synth_t *synth, int chan, int bank, int prog, int apply);
