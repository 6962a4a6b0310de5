// The sequencer event record: a plain value that the sequencer copies into its queue and hands
// to client callbacks. Either side: it has no state beyond its fields.
#pragma once

#include <cstdint>
#include <type_traits>

#include "mirelsynth/event.h"

struct mirel_event_t {
    uint32_t time;     // delivery tick, written when the event is queued
    int32_t type;      // enum mirel_seq_event_type, −1 for none
    int16_t source;    // sending client id, −1 for none
    int16_t dest;      // receiving client id, −1 for none
    int32_t channel;   // MIDI channel
    int16_t key;       // MIDI key
    int16_t vel;       // note velocity
    int16_t control;   // controller number; the bank of bank and program select
    int32_t value;     // controller value, program, pressure, wheel sensitivity, preset
    int32_t id;        // note id of a note-off queued for a note event, −1 for none
    int32_t pitch;     // pitch bend, 0..16383
    uint32_t duration; // note duration in ticks; the SoundFont id of program select
    double scale;      // ticks per second of a scale event
    void *data;        // application data of a timer event, not owned
};

static_assert(std::is_trivially_copyable<mirel_event_t>::value, "events are queued and delivered as copies");

// Every field 0 except type, source, destination and note id, which are −1.
void mirel_event_clear(mirel_event_t *evt);
void mirel_event_set_time(mirel_event_t *evt, unsigned int time);
unsigned int mirel_event_get_time(const mirel_event_t *evt);
// The note id (channel × 128 + key) of a note-off that ends a note event.
void mirel_event_set_id(mirel_event_t *evt, int id);
int mirel_event_get_id(const mirel_event_t *evt);
