/*
 * MirelSynth: audio output.
 *
 * An audio driver plays a synthesizer in real time: new_mirel_audio_driver() picks the driver
 * named by "audio.driver" ("oboe" or "opensles"), opens a stereo output stream at the
 * synthesizer's sample rate and from then on calls the synthesizer's rendering functions from
 * the audio thread. While a driver runs, the host keeps sending MIDI from its own threads, and
 * may create and delete players; it must not call the rendering functions itself. Delete the
 * driver before the synthesizer.
 *
 * On Android the drivers play through Oboe and OpenSL ES. Elsewhere they play through the
 * library's own output layer, which the environment configures:
 *   MIREL_AUDIO_BACKEND  "alsa" or "null"; unset: ALSA when a device opens, else "null", a
 *                        silent output that calls back at real-time pace (logged at info level)
 *   MIREL_AUDIO_DEVICE   the ALSA device name (default "default")
 *   MIREL_AUDIO_BURST    frames per callback of the "oboe" driver (default 256; the "opensles"
 *                        driver always calls back with "audio.period-size" frames)
 *   MIREL_AUDIO_STATS    when set, closing a stream logs its callback timing at info level
 *
 * MIDI input drivers, the network command server and the effects plug-in host are not
 * available on this platform; their entry points answer with fixed failures.
 *
 * The file renderer renders a synthesizer faster than real time into a raw audio file instead
 * of a sound device: interleaved stereo, signed 16-bit samples in the machine's byte order, no
 * header. It reads "audio.file.name", "audio.period-size" and "synth.audio-channels" from the
 * synthesizer's settings when it is created. A renderer is used by one thread at a time; that
 * thread is the synthesizer's rendering side while it calls mirel_file_renderer_process_block().
 */
#ifndef MIRELSYNTH_AUDIO_H
#define MIRELSYNTH_AUDIO_H

#include "types.h"
#include "midi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Audio drivers ---- */

/**
 * The shape of a host's audio callback: render @p len frames into the @p nout output buffers
 * (and @p nfx effects buffers). No built-in driver accepts one (see new_mirel_audio_driver2()).
 */
typedef int (*mirel_audio_func_t)(void *data, int len, int nfx, float *fx[], int nout, float *out[]);

/**
 * Creates the audio driver named by "audio.driver" and starts playing @p synth through it.
 * Reads "audio.sample-format" ("16bits" or "float"), "synth.sample-rate", and the driver's own
 * keys ("audio.oboe.*" for "oboe", "audio.period-size" for "opensles"). A period size of 50 ms
 * or more is allowed but logged as a warning. Null when the name is not an enabled driver or
 * the device cannot be opened (the reason is logged at error level). Call from a host thread;
 * @p synth must outlive the driver.
 */
MIREL_API mirel_audio_driver_t *new_mirel_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth);

/**
 * Would create a driver that calls @p func instead of a synthesizer. No built-in driver offers
 * this: always null, with a debug message naming the chosen driver.
 */
MIREL_API mirel_audio_driver_t *new_mirel_audio_driver2(mirel_settings_t *settings, mirel_audio_func_t func,
                                                        void *data);

/**
 * Stops the stream and deletes the driver; when it returns, the driver no longer calls the
 * synthesizer. Null is accepted. Never call it from the audio thread.
 */
MIREL_API void delete_mirel_audio_driver(mirel_audio_driver_t *driver);

/**
 * Chooses the drivers that settings objects created from now on declare and offer: a
 * null-terminated list of names ("oboe", "opensles"), or null for all of them. MIREL_FAILED,
 * with nothing changed, when a name is unknown (names are case-sensitive). Call it before
 * creating settings; it is not thread-safe.
 */
MIREL_API int mirel_audio_driver_register(const char **adrivers);

/* ---- Features not available on this platform ---- */

/** No MIDI input drivers exist: always null, after an error and an info message. */
MIREL_API mirel_midi_driver_t *new_mirel_midi_driver(mirel_settings_t *settings, mirel_midi_event_handler_t handler,
                                                     void *event_handler_data);
/** Null is accepted; no MIDI driver can exist. */
MIREL_API void delete_mirel_midi_driver(mirel_midi_driver_t *driver);

/** The network command server is disabled: always null, with a warning. */
MIREL_API mirel_server_t *new_mirel_server(mirel_settings_t *settings, mirel_synth_t *synth,
                                           mirel_midi_router_t *router);
/** The network command server is disabled: always null, with a warning. */
MIREL_API mirel_server_t *new_mirel_server2(mirel_settings_t *settings, mirel_synth_t *synth,
                                            mirel_midi_router_t *router, mirel_player_t *player);
/** Does nothing. */
MIREL_API void delete_mirel_server(mirel_server_t *server);
/** Always MIREL_FAILED. */
MIREL_API int mirel_server_join(mirel_server_t *server);

/*
 * The effects plug-in host is not available (mirel_synth_get_ladspa_fx() is always null). Every
 * function ignores its arguments and logs nothing: the queries return 0 (false), the actions
 * MIREL_FAILED.
 */
MIREL_API int mirel_ladspa_is_active(void *fx);
MIREL_API int mirel_ladspa_activate(void *fx);
MIREL_API int mirel_ladspa_deactivate(void *fx);
MIREL_API int mirel_ladspa_reset(void *fx);
MIREL_API int mirel_ladspa_check(void *fx, char *err, int err_size);
MIREL_API int mirel_ladspa_host_port_exists(void *fx, const char *name);
MIREL_API int mirel_ladspa_add_buffer(void *fx, const char *name);
MIREL_API int mirel_ladspa_buffer_exists(void *fx, const char *name);
MIREL_API int mirel_ladspa_add_effect(void *fx, const char *effect_name, const char *lib_name,
                                      const char *plugin_name);
MIREL_API int mirel_ladspa_effect_can_mix(void *fx, const char *name);
MIREL_API int mirel_ladspa_effect_set_mix(void *fx, const char *name, int mix, float gain);
MIREL_API int mirel_ladspa_effect_port_exists(void *fx, const char *effect_name, const char *port_name);
MIREL_API int mirel_ladspa_effect_set_control(void *fx, const char *effect_name, const char *port_name, float val);
MIREL_API int mirel_ladspa_effect_link(void *fx, const char *effect_name, const char *port_name, const char *name);

/* ---- File renderer ---- */

/**
 * Creates a file renderer for @p synth and opens (truncating) the file named by
 * "audio.file.name". Null for a null synthesizer, one without settings, a missing file name
 * or a file that cannot be opened (each failure logs one error). With more than one stereo
 * channel pair ("synth.audio-channels") a warning is logged and only the first pair is written.
 * The synthesizer must outlive the renderer. Delete it with delete_mirel_file_renderer().
 */
MIREL_API mirel_file_renderer_t *new_mirel_file_renderer(mirel_synth_t *synth);

/**
 * Renders one block of "audio.period-size" frames and appends it to the file
 * ("audio.period-size" x 4 bytes). MIREL_OK, or MIREL_FAILED after a short write (logged at
 * error level; the renderer stays usable) or for a null renderer.
 */
MIREL_API int mirel_file_renderer_process_block(mirel_file_renderer_t *dev);

/** Closes the file and deletes the renderer. Null is accepted. */
MIREL_API void delete_mirel_file_renderer(mirel_file_renderer_t *dev);

/**
 * Would set the encoder quality (0.0 lowest .. 1.0 highest) of a compressed output format.
 * Raw output has no encoder, so this always returns MIREL_FAILED.
 */
MIREL_API int mirel_file_set_encoding_quality(mirel_file_renderer_t *dev, double q);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_AUDIO_H */
