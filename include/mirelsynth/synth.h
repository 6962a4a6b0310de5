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

/** With a null synthesizer: no effect. */
MIREL_API void delete_mirel_synth(mirel_synth_t *synth);

/** With a null synthesizer: null. */
MIREL_API mirel_settings_t *mirel_synth_get_settings(mirel_synth_t *synth);

/** Always the empty string. */
MIREL_API const char *mirel_synth_error(mirel_synth_t *synth);

/** Stores 2, 5, 3. */
MIREL_API void mirel_version(int *major, int *minor, int *micro);

/** "2.5.3". */
MIREL_API const char *mirel_version_str(void);

/** With a null synthesizer: nothing. */
MIREL_API void mirel_synth_set_gain(mirel_synth_t *synth, float gain);

/** With a null synthesizer: 0.0. */
MIREL_API float mirel_synth_get_gain(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_polyphony(mirel_synth_t *synth, int polyphony);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_polyphony(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_active_voice_count(mirel_synth_t *synth);

/** With a null synthesizer: 64. */
MIREL_API int mirel_synth_get_internal_bufsize(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_midi_channels(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_audio_channels(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_audio_groups(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_effects_channels(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_count_effects_groups(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_cpu_load(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_interp_method(mirel_synth_t *synth, int chan, int interp_method);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_channel_type(mirel_synth_t *synth, int chan, int type);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_custom_filter(mirel_synth_t *synth, int type, int flags);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_bank_offset(mirel_synth_t *synth, int sfont_id, int offset);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_get_bank_offset(mirel_synth_t *synth, int sfont_id);

/** ?: the effects-host pointer type is not named — always null. */
MIREL_API void *mirel_synth_get_ladspa_fx(mirel_synth_t *synth);

/** Always MIREL_FAILED (with its error message). */
MIREL_API int mirel_synth_set_sample_rate(mirel_synth_t *synth, float sample_rate);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_start(mirel_synth_t *synth, unsigned int id, mirel_preset_t *preset, int audio_chan, int midi_chan, int key, int vel);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_stop(mirel_synth_t *synth, unsigned int id);

/** (has the mirel_midi_event_handler_t shape; data is the synthesizer). */
MIREL_API int mirel_synth_handle_midi_event(void *data, mirel_midi_event_t *event);

/* ---- Channel voice messages ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_noteon(mirel_synth_t *synth, int chan, int key, int vel);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_noteoff(mirel_synth_t *synth, int chan, int key);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_key_pressure(mirel_synth_t *synth, int chan, int key, int val);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_channel_pressure(mirel_synth_t *synth, int chan, int val);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pitch_bend(mirel_synth_t *synth, int chan, int val);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pitch_wheel_sens(mirel_synth_t *synth, int chan, int val);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_pitch_bend(mirel_synth_t *synth, int chan, int *ppitch_bend);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_pitch_wheel_sens(mirel_synth_t *synth, int chan, int *pval);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_cc(mirel_synth_t *synth, int chan, int num, int *pval);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_change(mirel_synth_t *synth, int chan, int prognum);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_bank_select(mirel_synth_t *synth, int chan, int bank);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfont_select(mirel_synth_t *synth, int chan, int sfont_id);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_unset_program(mirel_synth_t *synth, int chan);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_program(mirel_synth_t *synth, int chan, int *sfont_id, int *bank_num, int *preset_num);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_select(mirel_synth_t *synth, int chan, int sfont_id, int bank_num, int preset_num);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_select_by_sfont_name(mirel_synth_t *synth, int chan, const char *sfont_name, int bank_num, int preset_num);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_pin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_unpin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_program_reset(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_all_notes_off(mirel_synth_t *synth, int chan);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_all_sounds_off(mirel_synth_t *synth, int chan);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_system_reset(mirel_synth_t *synth);

/* ---- Control change ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_cc(mirel_synth_t *synth, int chan, int num, int val);

/* ---- System exclusive messages ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sysex(mirel_synth_t *synth, const char *data, int len, char *response, int *response_len, int *handled, int dryrun);

/* ---- Voice allocation (for SoundFont implementations) ---- */

/** With a null synthesizer: null. */
MIREL_API mirel_voice_t *mirel_synth_alloc_voice(mirel_synth_t *synth, mirel_sample_t *sample, int chan, int key, int vel);

/** With a null synthesizer: no effect. */
MIREL_API void mirel_synth_start_voice(mirel_synth_t *synth, mirel_voice_t *voice);

/* ---- Poly/mono modes, legato, portamento, breath and basic channels ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_legato_mode(mirel_synth_t *synth, int chan, int legatomode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_legato_mode(mirel_synth_t *synth, int chan, int *legatomode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_portamento_mode(mirel_synth_t *synth, int chan, int portamentomode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_portamento_mode(mirel_synth_t *synth, int chan, int *portamentomode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_breath_mode(mirel_synth_t *synth, int chan, int breathmode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_breath_mode(mirel_synth_t *synth, int chan, int *breathmode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_portamento_time_mode(mirel_synth_t *synth, int style);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_portamento_time_mode(mirel_synth_t *synth, int *style);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_reset_basic_channel(mirel_synth_t *synth, int chan);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_basic_channel(mirel_synth_t *synth, int chan, int mode, int val);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_basic_channel(mirel_synth_t *synth, int chan, int *basic_chan_out, int *mode_out, int *val_out);

/* ---- Rendering ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_write_float(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout, int roff, int rincr);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_write_s16(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout, int roff, int rincr);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_nwrite_float(mirel_synth_t *synth, int len, float **left, float **right, float **fx_left, float **fx_right);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_process(mirel_synth_t *synth, int len, int nfx, float **fx, int nout, float **out);

/* ---- SoundFonts and presets ---- */

/** With a null synthesizer: ignored. */
MIREL_API void mirel_synth_add_sfloader(mirel_synth_t *synth, mirel_sfloader_t *loader);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfload(mirel_synth_t *synth, const char *filename, int reset_presets);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfunload(mirel_synth_t *synth, int id, int reset_presets);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_sfreload(mirel_synth_t *synth, int id);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_add_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_remove_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_sfcount(mirel_synth_t *synth);

/** With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont(mirel_synth_t *synth, int num);

/** With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont_by_id(mirel_synth_t *synth, int id);

/** With a null synthesizer: null. */
MIREL_API mirel_sfont_t *mirel_synth_get_sfont_by_name(mirel_synth_t *synth, const char *name);

/** With a null synthesizer: null. */
MIREL_API mirel_preset_t *mirel_synth_get_channel_preset(mirel_synth_t *synth, int chan);

/** With a null synthesizer: nothing written. */
MIREL_API void mirel_synth_get_voicelist(mirel_synth_t *synth, mirel_voice_t **buf, int bufsize, int id);

/* ---- Tuning ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_activate_key_tuning(mirel_synth_t *synth, int bank, int prog, const char *name, const double *pitch, int apply);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_activate_octave_tuning(mirel_synth_t *synth, int bank, int prog, const char *name, const double *pitch, int apply);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_tune_notes(mirel_synth_t *synth, int bank, int prog, int len, const int *keys, const double *pitch, int apply);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_activate_tuning(mirel_synth_t *synth, int chan, int bank, int prog, int apply);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_deactivate_tuning(mirel_synth_t *synth, int chan, int apply);

/** With a null synthesizer: nothing. */
MIREL_API void mirel_synth_tuning_iteration_start(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_tuning_iteration_next(mirel_synth_t *synth, int *bank, int *prog);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_tuning_dump(mirel_synth_t *synth, int bank, int prog, char *name, int len, double *pitch);

/* ---- Effects, generators and default modulators ---- */

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_reverb_on(mirel_synth_t *synth, int fx_group, int on);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_chorus_on(mirel_synth_t *synth, int fx_group, int on);

MIREL_API void mirel_synth_set_reverb_on(mirel_synth_t *synth, int on);

MIREL_API void mirel_synth_set_chorus_on(mirel_synth_t *synth, int on);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb(mirel_synth_t *synth, double roomsize, double damping, double width, double level);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus(mirel_synth_t *synth, int nr, double level, double speed, double depth, int type);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_roomsize(mirel_synth_t *synth, double roomsize);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_damp(mirel_synth_t *synth, double damping);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_width(mirel_synth_t *synth, double width);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_level(mirel_synth_t *synth, double level);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_roomsize(mirel_synth_t *synth, int fx_group, double roomsize);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_damp(mirel_synth_t *synth, int fx_group, double damping);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_width(mirel_synth_t *synth, int fx_group, double width);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_reverb_group_level(mirel_synth_t *synth, int fx_group, double level);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_nr(mirel_synth_t *synth, int nr);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_level(mirel_synth_t *synth, double level);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_speed(mirel_synth_t *synth, double speed);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_depth(mirel_synth_t *synth, double depth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_chorus_type(mirel_synth_t *synth, int type);

/** With a null synthesizer: MIREL_FAILED (value type as for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_nr(mirel_synth_t *synth, int fx_group, int nr);

/** With a null synthesizer: MIREL_FAILED (value type as for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_level(mirel_synth_t *synth, int fx_group, double level);

/** With a null synthesizer: MIREL_FAILED (value type as for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_speed(mirel_synth_t *synth, int fx_group, double speed);

/** With a null synthesizer: MIREL_FAILED (value type as for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_depth(mirel_synth_t *synth, int fx_group, double depth);

/** With a null synthesizer: MIREL_FAILED (value type as for the all-groups setter). */
MIREL_API int mirel_synth_set_chorus_group_type(mirel_synth_t *synth, int fx_group, int type);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_roomsize(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_damp(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_width(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_reverb_level(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_roomsize(mirel_synth_t *synth, int fx_group, double *roomsize);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_damp(mirel_synth_t *synth, int fx_group, double *damping);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_width(mirel_synth_t *synth, int fx_group, double *width);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_reverb_group_level(mirel_synth_t *synth, int fx_group, double *level);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_get_chorus_nr(mirel_synth_t *synth);

/** With a null synthesizer: 0. */
MIREL_API int mirel_synth_get_chorus_type(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_level(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_speed(mirel_synth_t *synth);

/** With a null synthesizer: 0.0. */
MIREL_API double mirel_synth_get_chorus_depth(mirel_synth_t *synth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_nr(mirel_synth_t *synth, int fx_group, int *nr);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_type(mirel_synth_t *synth, int fx_group, int *type);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_level(mirel_synth_t *synth, int fx_group, double *level);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_speed(mirel_synth_t *synth, int fx_group, double *speed);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_get_chorus_group_depth(mirel_synth_t *synth, int fx_group, double *depth);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_set_gen(mirel_synth_t *synth, int chan, int param, float value);

/** With a null synthesizer: −1.0. */
MIREL_API float mirel_synth_get_gen(mirel_synth_t *synth, int chan, int param);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_add_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod, int mode);

/** With a null synthesizer: MIREL_FAILED. */
MIREL_API int mirel_synth_remove_default_mod(mirel_synth_t *synth, const mirel_mod_t *mod);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SYNTH_H */
