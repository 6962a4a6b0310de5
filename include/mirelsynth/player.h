/*
 * MirelSynth: the MIDI file player.
 *
 * A player plays a playlist of Standard MIDI Files (format 0 or 1), given as file names or as
 * memory images, into a synthesizer. Each event whose time has come goes to the playback
 * callback, by default the synthesizer itself (mirel_synth_handle_midi_event()). The clock is
 * chosen by the setting "player.timing-source" when the player is created:
 *
 *  - "sample" (default): the synthesizer's rendered audio. The player advances once per 64
 *    rendered frames, on the thread that renders, and only while somebody renders.
 *  - "system": a timer thread of the player's own that runs every 4 ms at high priority.
 *
 * "player.reset-synth" (default on) resets the synthesizer between songs and after the last.
 *
 * The callbacks set below run on the rendering thread (sample timing) or on the player's timer
 * thread (system timing); they must not delete the player. The functions here may be called
 * from any host thread, but not from those callbacks unless a comment says so. Times are in
 * milliseconds, positions in ticks of the loaded file, tempos in microseconds per quarter note
 * unless stated.
 */
#ifndef MIRELSYNTH_PLAYER_H
#define MIRELSYNTH_PLAYER_H

#include <stddef.h>

#include "types.h"
#include "midi.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Player status, as returned by mirel_player_get_status(). */
enum mirel_player_status {
    MIREL_PLAYER_READY = 0,   /**< created, never played */
    MIREL_PLAYER_PLAYING = 1, /**< playing (or waiting for rendering to advance it) */
    MIREL_PLAYER_DONE = 3     /**< stopped, or the playlist has ended */
};

/** Tempo types of mirel_player_set_tempo(). */
enum mirel_player_set_tempo_type {
    MIREL_PLAYER_TEMPO_INTERNAL = 0,      /**< the file's tempo times a multiplier */
    MIREL_PLAYER_TEMPO_EXTERNAL_BPM = 1,  /**< a fixed tempo in beats per minute */
    MIREL_PLAYER_TEMPO_EXTERNAL_MIDI = 2  /**< a fixed tempo in microseconds per quarter note */
};

/**
 * Receives the player's tick position (ticks from the start of the song) whenever it changed,
 * together with the data given with the callback. The result is ignored.
 */
typedef int (*mirel_tick_callback_t)(void *data, int tick);

/**
 * Creates a player for @p synth, which must outlive it; both settings above are read from the
 * synthesizer's settings. Null for a null synthesizer or on failure ("Out of memory").
 */
MIREL_API mirel_player_t *new_mirel_player(mirel_synth_t *synth);

/**
 * Stops the player, waits for its timer and for a song being read ahead, and releases it with
 * its playlist. With sample timing, do not render on another thread meanwhile. Null is accepted.
 */
MIREL_API void delete_mirel_player(mirel_player_t *player);

/**
 * Appends the MIDI file @p midifile to the playlist. The name is copied. The file is read ahead
 * of its turn, while the song before it plays (by mirel_player_play() for the first song), so
 * that starting it costs the rendering thread no file access; a file that cannot be read is
 * skipped when its turn comes, with its messages logged then. MIREL_OK, or MIREL_FAILED for a
 * null player or name, or when memory runs out.
 */
MIREL_API int mirel_player_add(mirel_player_t *player, const char *midifile);

/**
 * Appends a MIDI file held in memory: @p len bytes at @p buffer are copied, so the caller keeps
 * its buffer. MIREL_OK, or MIREL_FAILED for a null player, a null buffer with a non-zero
 * length, or when memory runs out.
 */
MIREL_API int mirel_player_add_mem(mirel_player_t *player, const void *buffer, size_t len);

/**
 * Starts playing the playlist, or resumes a stopped song where it was stopped. Does nothing
 * while playing or with an empty playlist. A playlist that has ended starts again from its
 * first song. Starting reads and parses the first song on the calling thread, so the call takes
 * as long as that. MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_play(mirel_player_t *player);

/**
 * Stops playing and remembers the position; the channels that had notes sounding receive
 * all-sound-off at the player's next clock step. The status becomes MIREL_PLAYER_DONE.
 * MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_stop(mirel_player_t *player);

/**
 * Waits until the status is MIREL_PLAYER_DONE, looking every 10 ms. Returns at once for a
 * player that was never started (status MIREL_PLAYER_READY, also after playing an empty
 * playlist). With sample timing, playback advances only while another thread renders audio.
 * MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_join(mirel_player_t *player);

/**
 * Requests a jump to tick @p ticks of the current song, done at the player's next clock step.
 * Controllers, programs, pitch bends and tempos up to the target are sent again; notes before
 * the target are not. Seeking to the end of a song moves on to the next one. MIREL_FAILED for
 * a null player, negative ticks, ticks beyond the song's length (except before the first
 * play), or while playing when another jump is still pending; otherwise MIREL_OK.
 */
MIREL_API int mirel_player_seek(mirel_player_t *player, int ticks);

/**
 * Sets how many times the playlist is played: n times for n > 0, endlessly for -1. Counts the
 * passes still to start, so a change during playback counts from the current pass.
 * MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_set_loop(mirel_player_t *player, int loop);

/**
 * Sets the tempo. MIREL_PLAYER_TEMPO_INTERNAL: follow the file's tempo, multiplied by @p tempo
 * (0.001 to 1000; 2.0 plays twice as fast). MIREL_PLAYER_TEMPO_EXTERNAL_BPM: a fixed tempo of
 * @p tempo beats per minute; MIREL_PLAYER_TEMPO_EXTERNAL_MIDI: a fixed tempo of @p tempo
 * microseconds per quarter note (both 1 to 60000000); the file's tempo changes are then
 * ignored until the next internal setting. MIREL_OK, or MIREL_FAILED (nothing changes) for a
 * null player, an unknown type or a tempo out of range.
 */
MIREL_API int mirel_player_set_tempo(mirel_player_t *player, int tempo_type, double tempo);

/**
 * Sets the file tempo to @p tempo microseconds per quarter note, as a set-tempo event of the
 * file would (the next one of the file replaces it). MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_set_midi_tempo(mirel_player_t *player, int tempo);

/**
 * Sets the file tempo to @p bpm beats per minute, as mirel_player_set_midi_tempo() with
 * 60000000 / @p bpm. MIREL_FAILED for a null player or bpm <= 0; otherwise MIREL_OK.
 */
MIREL_API int mirel_player_set_bpm(mirel_player_t *player, int bpm);

/** The status: a mirel_player_status value. MIREL_FAILED for a null player. */
MIREL_API int mirel_player_get_status(mirel_player_t *player);

/** The tick position reached at the player's last clock step. 0 for a null player. */
MIREL_API int mirel_player_get_current_tick(mirel_player_t *player);

/** The length of the loaded song in ticks (its longest track); 0 without a song or player. */
MIREL_API int mirel_player_get_total_ticks(mirel_player_t *player);

/**
 * The tempo in effect, in microseconds per quarter note: the fixed external tempo, or the
 * file's tempo divided by the multiplier. -1 for a null player.
 */
MIREL_API int mirel_player_get_midi_tempo(mirel_player_t *player);

/**
 * The tempo in effect in beats per minute (60000000 / mirel_player_get_midi_tempo()); when that
 * tempo is not positive, it is returned as it is (-1 for a null player).
 */
MIREL_API int mirel_player_get_bpm(mirel_player_t *player);

/** Ticks per quarter note of the loaded song; 0 before any song and for a null player. */
MIREL_API int mirel_player_get_division(mirel_player_t *player);

/**
 * Replaces the playback callback, which receives every event of the song (set-tempo, text and
 * lyrics events included) with @p handler_data as its first argument. A null handler sends the
 * events nowhere (tempo changes still act). Pass mirel_synth_handle_midi_event() with the
 * synthesizer to return to the default. MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_set_playback_callback(mirel_player_t *player, mirel_midi_event_handler_t handler,
                                                 void *handler_data);

/**
 * Replaces the tick callback (null disables it), called with @p handler_data and the tick
 * position after each clock step that changed it. MIREL_OK (MIREL_FAILED for a null player).
 */
MIREL_API int mirel_player_set_tick_callback(mirel_player_t *player, mirel_tick_callback_t handler,
                                             void *handler_data);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_PLAYER_H */
