// A track of a loaded MIDI file: its event list with the player's cursor. The file parser
// creates and fills tracks; the player owns them afterwards, walks them from its timer callback
// (no allocation there) and deletes them when it loads the next file.
#pragma once

#include <cstdint>

#include "midi/midi_event.h"

// Standard MIDI Files may hold more tracks; the player keeps a fixed table of this many, and a
// file with more is refused rather than played with parts missing.
constexpr int mirel_midi_max_tracks = 128;

struct mirel_midi_track_t {
    char *name;                  // owned copy of the last track name meta event, or null
    uint32_t number;             // index among the track chunks of the file, from 0
    mirel_midi_event_t *first;   // the event list, owned
    mirel_midi_event_t *current; // playback cursor: the next event to play; null when exhausted
    mirel_midi_event_t *last;    // last event of the list, for appending
    uint32_t ticks;              // tick position of the cursor: sum of the delta times already passed
};

// A track with no events and no name; null with "Out of memory" (error) on allocation failure.
mirel_midi_track_t *new_mirel_midi_track(int number);

// Releases the name and the whole event list. Null is accepted.
void delete_mirel_midi_track(mirel_midi_track_t *track);

// Replaces the name with a copy of @p len bytes at @p text (a zero is appended). On allocation
// failure logs "Out of memory" (error), leaves the track without a name and returns MIREL_FAILED.
int mirel_midi_track_set_name(mirel_midi_track_t *track, const char *text, int len);

// Appends @p event (the track takes ownership; its next pointer is cleared). The first event of
// an empty track also becomes the cursor. Returns MIREL_OK.
int mirel_midi_track_add_event(mirel_midi_track_t *track, mirel_midi_event_t *event);

// Rewinds the cursor to the first event and the tick position to 0.
void mirel_midi_track_reset(mirel_midi_track_t *track);

// The length of the track in ticks: the sum of the delta times of all its events, the end of
// track event included (saturated at UINT32_MAX).
uint32_t mirel_midi_track_get_duration(const mirel_midi_track_t *track);
