// The MIDI event record: the one form a MIDI message takes inside the library. The file parser
// builds track lists of them, the player walks those lists, and the router, the sequencer and
// the synthesizer's generic entry read single records. Control side, or the player's timer.
#pragma once

#include <cstdint>
#include <type_traits>

#include "mirelsynth/midi.h"

// Type codes that are not channel-message status bytes. The meta types are the meta event type
// bytes of the file format; end of track never leaves a loaded track.
enum mirel_midi_event_type {
    MIREL_MIDI_NOTE_OFF = 0x80,
    MIREL_MIDI_NOTE_ON = 0x90,
    MIREL_MIDI_KEY_PRESSURE = 0xA0,
    MIREL_MIDI_CONTROL_CHANGE = 0xB0,
    MIREL_MIDI_PROGRAM_CHANGE = 0xC0,
    MIREL_MIDI_CHANNEL_PRESSURE = 0xD0,
    MIREL_MIDI_PITCH_BEND = 0xE0,
    MIREL_MIDI_SYSEX = 0xF0,
    MIREL_MIDI_SYSTEM_RESET = 0xFF,
    MIREL_MIDI_TEXT = 0x01,
    MIREL_MIDI_LYRICS = 0x05,
    MIREL_MIDI_SET_TEMPO = 0x51,
    MIREL_MIDI_END_OF_TRACK = 0x2F,
};

// One MIDI message. Records are plain data so that the player and the router can build
// short-lived ones on the stack. Whoever creates a record deletes it; a track list is deleted
// through its first event. For sysex, text and lyrics, param2 is the dynamic flag: when it is
// set, the payload (malloc'ed) belongs to the record and dies with it.
struct mirel_midi_event_t {
    mirel_midi_event_t *next; // next event of a track list; null at the end and for free-standing events
    void *payload;            // sysex bytes (no leading 0xF0), text or lyrics; null for other types
    uint32_t dtime;           // ticks since the previous stored event of the same track; 0 outside files
    uint32_t param1;          // key, controller, program, pitch, tempo (µs per quarter) or payload size in bytes
    uint32_t param2;          // velocity, controller value, or the payload's dynamic flag
    uint8_t type;             // enum mirel_midi_event_type
    uint8_t channel;          // MIDI channel from 0, for channel messages
};

static_assert(std::is_trivially_copyable<mirel_midi_event_t>::value, "events are copied as plain data");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(mirel_midi_event_t) == 32, "an event record is 32 bytes on 64-bit targets");
#endif
