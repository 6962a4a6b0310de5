/*
 * MirelSynth: shared types, result codes and the export macro.
 * Every family header includes this one; it compiles as C11 and as C++.
 */
#ifndef MIRELSYNTH_TYPES_H
#define MIRELSYNTH_TYPES_H

#if defined(MIREL_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define MIREL_API __attribute__((visibility("default")))
#else
#define MIREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes of the functions that report success or failure. */
#define MIREL_OK 0
#define MIREL_FAILED (-1)

/** Opaque handles. */
typedef struct mirel_settings_t mirel_settings_t;
typedef struct mirel_synth_t mirel_synth_t;
typedef struct mirel_mod_t mirel_mod_t;
typedef struct mirel_sfloader_t mirel_sfloader_t;
typedef struct mirel_sfont_t mirel_sfont_t;
typedef struct mirel_preset_t mirel_preset_t;
typedef struct mirel_sample_t mirel_sample_t;
typedef struct mirel_voice_t mirel_voice_t;
typedef struct mirel_midi_event_t mirel_midi_event_t;
typedef struct mirel_player_t mirel_player_t;
typedef struct mirel_event_t mirel_event_t;
typedef struct mirel_sequencer_t mirel_sequencer_t;
typedef struct mirel_file_renderer_t mirel_file_renderer_t;
typedef struct mirel_audio_driver_t mirel_audio_driver_t;
typedef struct mirel_midi_driver_t mirel_midi_driver_t;
typedef struct mirel_server_t mirel_server_t;
typedef struct mirel_midi_router_t mirel_midi_router_t;
typedef struct mirel_cmd_handler_t mirel_cmd_handler_t;
typedef struct mirel_shell_t mirel_shell_t;

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_TYPES_H */
