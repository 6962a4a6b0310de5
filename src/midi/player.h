// The MIDI file player: a playlist of MIDI files or memory images played into a synthesizer by
// a periodic callback, on the synthesizer's rendering clock (a render timer) or on a 4 ms timer
// thread of its own.
//
// Threads: the public functions run on host threads; the callback runs on the rendering thread
// or the timer thread; a song loader thread per player reads and parses the songs coming next
// (see player.cpp). What both sides change (status, stop flag, seek target, tempo state, tick
// position, song length) goes through the process-wide atomic lock, and so do the playlist's
// links, which the host appends to while the callback and the loader walk them. The loop
// count and callbacks are plain, replaced by the host with single stores. The callback alone
// touches the tracks it plays; the loader hands it new ones and takes the old ones back through
// a slot whose owner is given by an atomic state.
#pragma once

#include <cstddef>

#include "midi/midi_track.h"
#include "mirelsynth/player.h"
#include "utils/list.h"

struct mirel_synth_t;
struct mirel_timer_t;
struct mirel_render_timer_t;
struct mirel_song_loader;

// One song of the playlist: a file read when its turn comes, or the player's own copy of an
// image handed over in memory.
struct mirel_playlist_entry_t {
    char *filename;    // owned; null for a memory entry
    void *buffer;      // owned copy of the image; null for a file entry
    size_t buffer_len; // length of the image in bytes
};

struct mirel_player_t {
    int status;   // atomic: enum mirel_player_status
    int stopping; // atomic: set by stop; the callback silences the sounding channels and clears it
    int track_count;
    mirel_midi_track_t *tracks[mirel_midi_max_tracks];
    mirel_synth_t *synth;
    mirel_timer_t *system_timer;         // with system timing
    mirel_render_timer_t *render_timer;  // with sample timing
    int loop;                            // passes over the playlist still to start; -1 endless
    mirel_slist_t *playlist;             // mirel_playlist_entry_t *, in the order added
    mirel_slist_t *current_entry;        // cell of the song being played; null before the first and after the last
    bool system_timing;                  // "player.timing-source" was "system"
    int reset_synth_between_songs;       // copy of "player.reset-synth"
    int seek_ticks;                      // atomic: tick to jump to at the next callback; -1 none
    int start_ticks;                     // tick position at the reference time start_msec
    int cur_ticks;                       // atomic: tick position of the last callback
    int last_reported_ticks;             // last tick handed to the tick callback
    int begin_msec;                      // start of the current song (or last seek), for the duration message
    int start_msec;                      // reference time: last song start, seek or tempo change
    int cur_msec;                        // time passed to the last callback
    int end_msec;                        // the last song ends at this time after falling silent; -1 unset
    bool pedals_released;                // the end-of-song note release was done for this song
    int sync_mode;                       // atomic: 1 file tempo times the multiplier, 0 external tempo
    int midi_tempo;                      // atomic: the file's tempo, µs per quarter note
    int external_tempo;                  // atomic: the external tempo, µs per quarter note
    float multiplier;                    // atomic
    float tick_msec;                     // atomic: milliseconds per tick
    int division;                        // atomic: ticks per quarter note of the loaded song
    mirel_midi_event_handler_t playback_callback;
    void *playback_data;
    mirel_tick_callback_t tick_callback;
    void *tick_data;
    int channel_sounding[16];            // a note-on with velocity > 0 went out on the channel since the last silencing
    int total_ticks;                     // atomic: length of the loaded song, kept for host threads
    int timer_ended;                     // atomic: the callback has returned 0 to its timer
    bool settings_callback_installed;
    mirel_song_loader *loader;           // started by the first play; null before, or when it could not start
    bool loader_disabled;                // tests: every song is read by the callback, as without a loader
    int songs_read_in_callback;          // songs the callback read itself, nothing being prepared for them
};

// Tests: with @p enabled 0 the player starts no song loader, so that every song is read and
// parsed by the callback when its turn comes. Call before the first mirel_player_play.
void mirel_player_enable_loader(mirel_player_t *player, int enabled);

// Tests: waits up to @p timeout_msec until the song loader has done what it was asked for.
// True when it then holds prepared songs; false without a loader, with nothing prepared, or on
// time-out. Call it from the thread that renders, or while nothing renders.
bool mirel_player_wait_for_loader(mirel_player_t *player, int timeout_msec);
