/*
 * MirelSynth: the synthesizer.
 *
 * A synthesizer is created from a settings object, loads SoundFonts, receives MIDI through the
 * functions below and renders audio through the rendering functions. Unless a comment says
 * otherwise, every function may be called from any thread (with synth.threadsafe-api on, the
 * default) and takes the synthesizer's lock; the rendering functions take no lock and must be
 * called from one thread at a time. MIDI channels count from 0; keys, velocities and controller
 * values are 0..127; pitch bend is 0..16383 with 8192 the centre.
 */
#ifndef MIRELSYNTH_SYNTH_H
#define MIRELSYNTH_SYNTH_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Creation, deletion and accessors ---- */

/** Creates a synthesizer from @p settings (which must outlive it); null on failure. */
MIREL_API mirel_synth_t *new_mirel_synth(mirel_settings_t *settings);

/** Deletes the synthesizer: stops its voices, frees its SoundFonts (waiting for any still in use) and loaders. Delete
 * drivers, players and routers using it first. With a null synthesizer: no effect. */
MIREL_API void delete_mirel_synth(mirel_synth_t *synth);

/** The settings object the synthesizer was created from. No lock. With a null synthesizer: null. */
MIREL_API mirel_settings_t *mirel_synth_get_settings(mirel_synth_t *synth);

/** Kept for compatibility; errors are reported through the log. Always the empty string. */
MIREL_API const char *mirel_synth_error(mirel_synth_t *synth);

/** The library's version numbers (any pointer may be null). Stores 2, 5, 3. */
MIREL_API void mirel_version(int *major, int *minor, int *micro);

/** The library's version as a string owned by the library. "2.5.3". */
MIREL_API const char *mirel_version_str(void);

/** Sets the master gain, clamped to 0.0..10.0; sounding voices follow at once. With a null synthesizer: nothing. */
MIREL_API void mirel_synth_set_gain(mirel_synth_t *synth, float gain);

/** The master gain. With a null synthesizer: 0.0. */
MIREL_API float mirel_synth_get_gain(mirel_synth_t *synth);

/** Sets the voice limit (1..65535). Voices above a lower limit stop at once; a higher one reuses the voices already
 * made. MIREL_OK or MIREL_FAILED. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_polyphony(mirel_synth_t *synth, int polyphony);

/** The voice limit. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_polyphony(mirel_synth_t *synth);

/** The number of voices in use. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_active_voice_count(mirel_synth_t *synth);

/** Frames per rendered block: always 64. No lock. With a null synthesizer: 64. */
MIREL_API int mirel_synth_get_internal_bufsize(mirel_synth_t *synth);

/** The number of MIDI channels (a multiple of 16). With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_midi_channels(mirel_synth_t *synth);

/** The number of stereo outputs delivered by mirel_synth_nwrite_float() and mirel_synth_process(). With a null
 * synthesizer: 0. */
MIREL_API int mirel_synth_count_audio_channels(mirel_synth_t *synth);

/** The number of stereo dry buffers the mixer renders. With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_audio_groups(mirel_synth_t *synth);

/** Effects per effects group: 2 (reverb, chorus). With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_effects_channels(mirel_synth_t *synth);

/** The number of effects groups. With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_effects_groups(mirel_synth_t *synth);

/** The smoothed share of real time spent rendering, in percent. Any thread, no lock. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_cpu_load(mirel_synth_t *synth);

/** Sets the sample interpolation (0 none, 1 linear, 4 4-point, 7 7-point) for new voices of a channel, or of all
 * channels with @p chan -1. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_interp_method(mirel_synth_t *synth, int chan, int interp_method);

/** Makes a channel melodic (0) or drum (1). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_channel_type(mirel_synth_t *synth, int chan, int type);

/** Sets the extra filter of every voice: type 0 off, 1 low-pass, 2 high-pass, with flag bits. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_custom_filter(mirel_synth_t *synth, int type, int flags);

/** Sets the bank offset of the loaded SoundFont @p sfont_id: its banks are addressed shifted by it. With a null
 * synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_bank_offset(mirel_synth_t *synth, int sfont_id, int offset);

/** The bank offset of a loaded SoundFont (0 and an error message when there is none with that id). With a null
 * synthesizer: 0. */
MIREL_API int mirel_synth_get_bank_offset(mirel_synth_t *synth, int sfont_id);

/** Effects plug-ins are not available: always null. ?: the effects-host pointer type is not named — always null. */
MIREL_API void *mirel_synth_get_ladspa_fx(mirel_synth_t *synth);

/** The sample rate is fixed at creation (synth.sample-rate): always fails, with an error message. Always MIREL_FAILED
 * (with its error message). */
MIREL_API int mirel_synth_set_sample_rate(mirel_synth_t *synth, float sample_rate);

/** Plays @p preset's note on @p midi_chan with note id @p id, for hosts that address voices by id (see
 * mirel_synth_stop()). Not available with synth.dynamic-sample-loading. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_start(mirel_synth_t *synth, unsigned int id, mirel_preset_t *preset, int audio_chan,
                                int midi_chan, int key, int vel);

/** Releases every sounding voice started with note id @p id. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_stop(mirel_synth_t *synth, unsigned int id);

/** Passes a MIDI event to the synthesizer (the default handler of players and routers); @p data is the synthesizer. The
 * result of the call it makes. (has the mirel_midi_event_handler_t shape; data is the synthesizer). */
MIREL_API int mirel_synth_handle_midi_event(void *data, mirel_midi_event_t *event);

/* ---- Channel voice messages ---- */

/** Note-on; velocity 0 is a note-off. MIREL_FAILED on a disabled channel or one without preset. With a null
 * synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_noteon(mirel_synth_t *synth, int chan, int key, int vel);

/** Note-off; MIREL_FAILED when the key was not sounding. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_noteoff(mirel_synth_t *synth, int chan, int key);

/** Polyphonic key pressure (aftertouch) of one key. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_key_pressure(mirel_synth_t *synth, int chan, int key, int val);

/** Channel pressure (aftertouch). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_channel_pressure(mirel_synth_t *synth, int chan, int val);

/** Pitch bend, 0..16383 (8192: none). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pitch_bend(mirel_synth_t *synth, int chan, int val);

/** Pitch bend range in semitones, 0..72. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pitch_wheel_sens(mirel_synth_t *synth, int chan, int val);

/** The channel's pitch bend. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_pitch_bend(mirel_synth_t *synth, int chan, int *ppitch_bend);

/** The channel's pitch bend range in whole semitones. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_pitch_wheel_sens(mirel_synth_t *synth, int chan, int *pval);

/** The value of controller @p num of a channel. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_cc(mirel_synth_t *synth, int chan, int num, int *pval);

/** Selects program 0..127 in the channel's bank (128: no preset), falling back to bank 0 (128 on drum channels) with a
 * warning. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_change(mirel_synth_t *synth, int chan, int prognum);

/** Sets the channel's bank (0..16383) for the next program change. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_bank_select(mirel_synth_t *synth, int chan, int bank);

/** Sets the channel's SoundFont id for the next program change. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfont_select(mirel_synth_t *synth, int chan, int sfont_id);

/** Leaves the channel without preset. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_unset_program(mirel_synth_t *synth, int chan);

/** The channel's SoundFont id, bank and program (all outputs required). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_program(mirel_synth_t *synth, int chan, int *sfont_id, int *bank_num, int *preset_num);

/** Selects a preset of one SoundFont by id, bank and program; MIREL_FAILED (with an error message) when it has none.
 * With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_select(mirel_synth_t *synth, int chan, int sfont_id, int bank_num, int preset_num);

/** Selects a preset of the first SoundFont loaded under @p sfont_name. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_select_by_sfont_name(mirel_synth_t *synth, int chan, const char *sfont_name,
                                                       int bank_num, int preset_num);

/** Keeps a preset's sample data loaded while dynamic sample loading is on. The preset's answer, or MIREL_FAILED when
 * there is no such preset. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num);

/** Undoes mirel_synth_pin_preset(). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_unpin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num);

/** Selects every channel's preset again from its bank and program. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_reset(mirel_synth_t *synth);

/** Releases every sounding note of a channel (-1: all channels). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_all_notes_off(mirel_synth_t *synth, int chan);

/** Silences every voice of a channel (-1: all channels) at once. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_all_sounds_off(mirel_synth_t *synth, int chan);

/** Stops all voices and resets every channel, its controllers and its mode. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_system_reset(mirel_synth_t *synth);

/* ---- Control change ---- */

/** Control change; controllers 0..127 with their MIDI meanings (RPN/NRPN data entry, pedals, mode messages, ...). With
 * a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_cc(mirel_synth_t *synth, int chan, int num, int val);

/* ---- System exclusive messages ---- */

/** Handles a system exclusive message (without the leading 0xF0 and final 0xF7): GM/GS/XG resets and the MIDI Tuning
 * Standard. @p response receives a reply of at most *@p response_len bytes; *@p handled tells whether the message was
 * understood; with @p dryrun nothing changes. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sysex(mirel_synth_t *synth, const char *data, int len, char *response, int *response_len,
                                int *handled, int dryrun);

/* ---- Voice allocation (for SoundFont implementations) ---- */

/** For SoundFont implementations, inside a preset's note-on: a voice initialised to play @p sample, or null. Set its
 * generators and modulators, then start it with mirel_synth_start_voice(). With a null synthesizer: null. */
MIREL_API mirel_voice_t *mirel_synth_alloc_voice(mirel_synth_t *synth, mirel_sample_t *sample, int chan, int key,
                                                 int vel);

/** Starts a voice from mirel_synth_alloc_voice(). With a null synthesizer: no effect. */
MIREL_API void mirel_synth_start_voice(mirel_synth_t *synth, mirel_voice_t *voice);

/* ---- Poly/mono modes, legato, portamento, breath and basic channels ---- */

/** Legato mode of a channel: 0 retrigger, 1 multi-retrigger. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_legato_mode(mirel_synth_t *synth, int chan, int legatomode);

/** The channel's legato mode. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_legato_mode(mirel_synth_t *synth, int chan, int *legatomode);

/** Portamento mode of a channel: 0 each note, 1 legato only, 2 staccato only. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_portamento_mode(mirel_synth_t *synth, int chan, int portamentomode);

/** The channel's portamento mode. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_portamento_mode(mirel_synth_t *synth, int chan, int *portamentomode);

/** Breath mode bits of a channel: 0x10 poly, 0x20 mono (breath controls the level), 0x40 breath starts and stops notes.
 * With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_breath_mode(mirel_synth_t *synth, int chan, int breathmode);

/** The channel's breath mode bits. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_breath_mode(mirel_synth_t *synth, int chan, int *breathmode);

/** How controller 5/37 become a glide time: 0 auto, 1 xg-gs, 2 linear. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_portamento_time_mode(mirel_synth_t *synth, int style);

/** The portamento time mode. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_portamento_time_mode(mirel_synth_t *synth, int *style);

/** Disables a basic channel's group (-1: every channel). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_reset_basic_channel(mirel_synth_t *synth, int chan);

/** Makes @p chan the basic channel of a group in MIDI mode @p mode (0..3) spanning @p val channels (0: up to the next
 * group). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_basic_channel(mirel_synth_t *synth, int chan, int mode, int val);

/** The basic channel, mode and group size of an enabled channel (-1 in each for a disabled one); outputs optional. With
 * a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_basic_channel(mirel_synth_t *synth, int chan, int *basic_chan_out, int *mode_out,
                                            int *val_out);

/* ---- Rendering ---- */

/** Renders @p len frames of the first stereo output as float, interleaved or not: frame f goes to lout[loff + f*lincr]
 * and rout[roff + f*rincr]. Rendering thread, no lock. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_write_float(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout,
                                      int roff, int rincr);

/** As mirel_synth_write_float() with dithered signed 16-bit samples (full scale 32766). Rendering thread, no lock. With
 * a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_write_s16(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout,
                                    int roff, int rincr);

/** Renders @p len frames of every stereo output into left[i]/right[i], and of the first group's reverb and chorus into
 * fx_left/fx_right (which may be null). Rendering thread, no lock. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_nwrite_float(mirel_synth_t *synth, int len, float **left, float **right, float **fx_left,
                                       float **fx_right);

/** Adds @p len frames of the outputs into out[] (nout buffers, folded when fewer than channels) and of the effects into
 * fx[]. Rendering thread, no lock. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_process(mirel_synth_t *synth, int len, int nfx, float **fx, int nout, float **out);

/* ---- SoundFonts and presets ---- */

/** Adds a SoundFont loader (the synthesizer takes it over). Ignored once a SoundFont is loaded. With a null
 * synthesizer: ignored. */
MIREL_API void mirel_synth_add_sfloader(mirel_synth_t *synth, mirel_sfloader_t *loader);

/** Loads a SoundFont file; @p reset_presets selects the channels' presets again. The new SoundFont's id (1, 2, ...) or
 * MIREL_FAILED. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfload(mirel_synth_t *synth, const char *filename, int reset_presets);

/** Unloads a SoundFont; it is freed once no voice uses its samples. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfunload(mirel_synth_t *synth, int id, int reset_presets);

/** Reloads a SoundFont from its file, keeping its id and lookup priority. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfreload(mirel_synth_t *synth, int id);

/** Adds a SoundFont made by the host (the host keeps ownership); its new id or MIREL_FAILED. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_add_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont);

/** Removes a host-made SoundFont without freeing it. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_remove_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont);

/** The number of loaded SoundFonts. With a null synthesizer: 0. */
MIREL_API int mirel_synth_sfcount(mirel_synth_t *synth);

/** The @p num-th loaded SoundFont, most recent first; null past the end. With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont(mirel_synth_t *synth, int num);

/** The loaded SoundFont with that id, or null. With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont_by_id(mirel_synth_t *synth, int id);

/** The first loaded SoundFont with that name, or null. With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont_by_name(mirel_synth_t *synth, const char *name);

/** The channel's preset, or null. With a null synthesizer: null. */
MIREL_API mirel_preset_t *mirel_synth_get_channel_preset(mirel_synth_t *synth, int chan);

/** Fills @p buf with up to @p bufsize sounding voices (all when @p id < 0, else those of note id @p id),
 * null-terminated when fewer. With a null synthesizer: nothing written. */
MIREL_API void mirel_synth_get_voicelist(mirel_synth_t *synth, mirel_voice_t **buf, int bufsize, int id);

/* ---- Tuning ---- */

/** Stores a tuning of 128 key pitches in cents (null: equal temperament) at (bank, prog); @p apply retunes sounding
 * notes. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_activate_key_tuning(mirel_synth_t *synth, int bank, int prog, const char *name,
                                              const double *pitch, int apply);

/** Stores a tuning given as 12 offsets in cents from equal temperament at (bank, prog). With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_activate_octave_tuning(mirel_synth_t *synth, int bank, int prog, const char *name,
                                                 const double *pitch, int apply);

/** Changes the pitch of @p len keys of the tuning at (bank, prog). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_tune_notes(mirel_synth_t *synth, int bank, int prog, int len, const int *keys,
                                     const double *pitch, int apply);

/** Makes a channel use the tuning at (bank, prog). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_activate_tuning(mirel_synth_t *synth, int chan, int bank, int prog, int apply);

/** Returns a channel to equal temperament. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_deactivate_tuning(mirel_synth_t *synth, int chan, int apply);

/** Starts walking the stored tunings (per calling thread). With a null synthesizer: nothing. */
MIREL_API void mirel_synth_tuning_iteration_start(mirel_synth_t *synth);

/** The next stored tuning's bank and program; 0 at the end. With a null synthesizer: 0. */
MIREL_API int mirel_synth_tuning_iteration_next(mirel_synth_t *synth, int *bank, int *prog);

/** Copies the name (at most @p len bytes) and the 128 pitches of a stored tuning; outputs optional. With a null
 * synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_tuning_dump(mirel_synth_t *synth, int bank, int prog, char *name, int len, double *pitch);

/* ---- Effects, generators and default modulators ---- */

/** Switches the reverb of one effects group (-1: all) on or off. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_reverb_on(mirel_synth_t *synth, int fx_group, int on);

/** Switches the chorus of one effects group (-1: all) on or off. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_chorus_on(mirel_synth_t *synth, int fx_group, int on);

MIREL_API void mirel_synth_set_reverb_on(mirel_synth_t *synth, int on);

MIREL_API void mirel_synth_set_chorus_on(mirel_synth_t *synth, int on);

/** Sets all reverb parameters of all groups, unchecked. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb(mirel_synth_t *synth, double roomsize, double damping, double width, double level);

/** Sets all chorus parameters of all groups, unchecked (type 0 sine, 1 triangle). With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus(mirel_synth_t *synth, int nr, double level, double speed, double depth, int type);

/** Sets the reverb roomsize of all groups, within the range of its setting. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_roomsize(mirel_synth_t *synth, double roomsize);

/** Sets the reverb damp of all groups, within the range of its setting. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_damp(mirel_synth_t *synth, double damping);

/** Sets the reverb width of all groups, within the range of its setting. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_width(mirel_synth_t *synth, double width);

/** Sets the reverb level of all groups, within the range of its setting. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_level(mirel_synth_t *synth, double level);

/** Sets the reverb roomsize of one group (-1: all), within the range of its setting. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_roomsize(mirel_synth_t *synth, int fx_group, double roomsize);

/** Sets the reverb damp of one group (-1: all), within the range of its setting. With a null synthesizer: MIREL_FAILED.
 */
MIREL_API int mirel_synth_set_reverb_group_damp(mirel_synth_t *synth, int fx_group, double damping);

/** Sets the reverb width of one group (-1: all), within the range of its setting. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_width(mirel_synth_t *synth, int fx_group, double width);

/** Sets the reverb level of one group (-1: all), within the range of its setting. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_level(mirel_synth_t *synth, int fx_group, double level);

/** Sets the chorus nr of all groups, within its range. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_nr(mirel_synth_t *synth, int nr);

/** Sets the chorus level of all groups, within its range. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_level(mirel_synth_t *synth, double level);

/** Sets the chorus speed of all groups, within its range. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_speed(mirel_synth_t *synth, double speed);

/** Sets the chorus depth of all groups, within its range. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_depth(mirel_synth_t *synth, double depth);

/** Sets the chorus type of all groups, within its range. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_type(mirel_synth_t *synth, int type);

/** Sets the chorus nr of one group (-1: all), within its range. With a null synthesizer: MIREL_FAILED (value type as
 * for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_nr(mirel_synth_t *synth, int fx_group, int nr);

/** Sets the chorus level of one group (-1: all), within its range. With a null synthesizer: MIREL_FAILED (value type as
 * for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_level(mirel_synth_t *synth, int fx_group, double level);

/** Sets the chorus speed of one group (-1: all), within its range. With a null synthesizer: MIREL_FAILED (value type as
 * for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_speed(mirel_synth_t *synth, int fx_group, double speed);

/** Sets the chorus depth of one group (-1: all), within its range. With a null synthesizer: MIREL_FAILED (value type as
 * for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_depth(mirel_synth_t *synth, int fx_group, double depth);

/** Sets the chorus type of one group (-1: all), within its range. With a null synthesizer: MIREL_FAILED (value type as
 * for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_type(mirel_synth_t *synth, int fx_group, int type);

/** The reverb roomsize last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_roomsize(mirel_synth_t *synth);

/** The reverb damp last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_damp(mirel_synth_t *synth);

/** The reverb width last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_width(mirel_synth_t *synth);

/** The reverb level last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_level(mirel_synth_t *synth);

/** The reverb roomsize of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_roomsize(mirel_synth_t *synth, int fx_group, double *roomsize);

/** The reverb damp of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_damp(mirel_synth_t *synth, int fx_group, double *damping);

/** The reverb width of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_width(mirel_synth_t *synth, int fx_group, double *width);

/** The reverb level of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_level(mirel_synth_t *synth, int fx_group, double *level);

/** The chorus nr last set for all groups. With a null synthesizer: 0. */
MIREL_API int mirel_synth_get_chorus_nr(mirel_synth_t *synth);

/** The chorus type last set for all groups. With a null synthesizer: 0. */
MIREL_API int mirel_synth_get_chorus_type(mirel_synth_t *synth);

/** The chorus level last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_level(mirel_synth_t *synth);

/** The chorus speed last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_speed(mirel_synth_t *synth);

/** The chorus depth last set for all groups. With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_depth(mirel_synth_t *synth);

/** The chorus nr of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_nr(mirel_synth_t *synth, int fx_group, int *nr);

/** The chorus type of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_type(mirel_synth_t *synth, int fx_group, int *type);

/** The chorus level of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_level(mirel_synth_t *synth, int fx_group, double *level);

/** The chorus speed of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_speed(mirel_synth_t *synth, int fx_group, double *speed);

/** The chorus depth of one group (-1: the value last set for all). With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_depth(mirel_synth_t *synth, int fx_group, double *depth);

/** Sets the channel's offset of generator @p param (0..62), added to all its voices. With a null synthesizer:
 * MIREL_FAILED. */
MIREL_API int mirel_synth_set_gen(mirel_synth_t *synth, int chan, int param, float value);

/** The channel's offset of generator @p param; -1.0 for a bad argument. With a null synthesizer: −1.0. */
MIREL_API float mirel_synth_get_gen(mirel_synth_t *synth, int chan, int param);

/** Adds a modulator to those every new voice receives: mode 0 replaces the amount of an identical one, 1 adds to it.
 * With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_add_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod, int mode);

/** Removes the default modulator identical to @p mod. With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_remove_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SYNTH_H */
