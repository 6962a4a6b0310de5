// The state of one MIDI channel, owned by the synthesizer and touched only on the control side,
// inside the synthesizer's interface frame. Voices read controller values from it when the
// control side updates them, never from the rendering thread.
//
// This record holds, so far, the fields that modulator sources and generator resets read. The
// other fields of the channel slot in around them, keeping the declaration order of the design.
#pragma once

#include <cstdint>

#include "engine/gen.h"

struct mirel_channel_t {
    // Controller values by controller number. Controller 84 (portamento control) holds 255
    // when no portamento key is pending.
    uint8_t cc[128];
    // Polyphonic key pressure by key.
    uint8_t key_pressure[128];
    uint8_t channel_pressure;
    // Pitch wheel range in semitones.
    float pitch_wheel_sensitivity;
    // 0..16383, centre 8192.
    uint16_t pitch_bend;
    // Generator offsets by generator number, added to every voice of the channel (set by NRPN,
    // RPN fine/coarse tune and the synthesizer's generator interface).
    double gen_offset[MIREL_GEN_LAST];
};
