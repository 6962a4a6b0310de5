// The state of one MIDI channel, owned by the synthesizer and touched only on the control side,
// inside the synthesizer's interface frame. Voices read controller values from it when the
// control side updates them, never from the rendering thread.
#pragma once

#include <cstdint>

#include "engine/gen.h"

struct mirel_synth_t;
struct mirel_preset_t;
struct mirel_tuning_t;

// mode_flags bits.
enum {
    MIREL_CHANNEL_POLY_OFF = 0x01,
    MIREL_CHANNEL_OMNI_OFF = 0x02,
    MIREL_CHANNEL_BASIC = 0x04,       // the basic channel of its group
    MIREL_CHANNEL_ENABLED = 0x08,     // belongs to a group; disabled channels drop channel messages
    MIREL_CHANNEL_BREATH_POLY = 0x10, // breath controls attenuation in poly mode
    MIREL_CHANNEL_BREATH_MONO = 0x20, // breath controls attenuation in mono mode
    MIREL_CHANNEL_BREATH_SYNC = 0x40, // breath starts and stops notes
    MIREL_CHANNEL_LEGATO_PLAYING = 0x80,
};
constexpr int MIREL_CHANNEL_MODE_MASK = MIREL_CHANNEL_POLY_OFF | MIREL_CHANNEL_OMNI_OFF;
constexpr int MIREL_CHANNEL_BREATH_MASK =
    MIREL_CHANNEL_BREATH_POLY | MIREL_CHANNEL_BREATH_MONO | MIREL_CHANNEL_BREATH_SYNC;

enum {
    MIREL_CHANNEL_TYPE_MELODIC = 0,
    MIREL_CHANNEL_TYPE_DRUM = 1,
};

// Controllers the channel code treats specially.
enum mirel_midi_control {
    MIREL_CC_BANK_SELECT_MSB = 0,
    MIREL_CC_MODULATION_MSB = 1,
    MIREL_CC_BREATH_MSB = 2,
    MIREL_CC_PORTAMENTO_TIME_MSB = 5,
    MIREL_CC_DATA_ENTRY_MSB = 6,
    MIREL_CC_VOLUME_MSB = 7,
    MIREL_CC_BALANCE_MSB = 8,
    MIREL_CC_PAN_MSB = 10,
    MIREL_CC_EXPRESSION_MSB = 11,
    MIREL_CC_BANK_SELECT_LSB = 32,
    MIREL_CC_PORTAMENTO_TIME_LSB = 37,
    MIREL_CC_DATA_ENTRY_LSB = 38,
    MIREL_CC_VOLUME_LSB = 39,
    MIREL_CC_BALANCE_LSB = 40,
    MIREL_CC_PAN_LSB = 42,
    MIREL_CC_EXPRESSION_LSB = 43,
    MIREL_CC_SUSTAIN_SWITCH = 64,
    MIREL_CC_PORTAMENTO_SWITCH = 65,
    MIREL_CC_SOSTENUTO_SWITCH = 66,
    MIREL_CC_SOFT_PEDAL_SWITCH = 67,
    MIREL_CC_LEGATO_SWITCH = 68,
    MIREL_CC_SOUND_CTRL1 = 70,
    MIREL_CC_SOUND_CTRL10 = 79,
    MIREL_CC_PORTAMENTO_CTRL = 84,
    MIREL_CC_EFFECTS_DEPTH1 = 91,
    MIREL_CC_EFFECTS_DEPTH5 = 95,
    MIREL_CC_DATA_ENTRY_INCR = 96,
    MIREL_CC_DATA_ENTRY_DECR = 97,
    MIREL_CC_NRPN_LSB = 98,
    MIREL_CC_NRPN_MSB = 99,
    MIREL_CC_RPN_LSB = 100,
    MIREL_CC_RPN_MSB = 101,
    MIREL_CC_ALL_SOUND_OFF = 120,
    MIREL_CC_ALL_CTRL_OFF = 121,
    MIREL_CC_LOCAL_CONTROL = 122,
    MIREL_CC_ALL_NOTES_OFF = 123,
    MIREL_CC_OMNI_OFF = 124,
    MIREL_CC_OMNI_ON = 125,
    MIREL_CC_POLY_OFF = 126,
    MIREL_CC_POLY_ON = 127,
};

// Entries in the ring of held mono notes.
constexpr int MIREL_CHANNEL_MONO_LIST_SIZE = 10;
constexpr uint8_t MIREL_CHANNEL_INVALID_NOTE = 255;

struct mirel_mono_note_t {
    uint8_t next; // index of the following entry in the ring
    uint8_t note;
    uint8_t vel;
};

struct mirel_gen_override_t {
    int32_t set;
    double value;
};

struct mirel_channel_t {
    mirel_synth_t *synth; // owner
    int32_t number;
    int32_t mode_flags;
    int32_t group_size; // on a basic channel: channels in its group; 0 elsewhere

    uint8_t mono_first; // oldest held note
    uint8_t mono_last;  // newest held note
    uint8_t prev_note;  // where legato or portamento starts from; 255: none
    uint8_t mono_count;
    mirel_mono_note_t mono_list[MIREL_CHANNEL_MONO_LIST_SIZE];
    uint8_t sustained_mono_key; // 255: none
    uint8_t prev_breath;
    int32_t legato_mode;
    int32_t portamento_mode;

    // Controller values by controller number. Controller 84 (portamento control) holds 255
    // when no portamento key is pending.
    uint8_t cc[128];
    uint8_t key_pressure[128];

    int32_t channel_type;
    int32_t interp_method;
    uint8_t channel_pressure;
    float pitch_wheel_sensitivity; // semitones
    uint16_t pitch_bend;           // 0..16383, centre 8192
    uint32_t sostenuto_order_id;   // note id counter when sostenuto was last pressed

    int32_t tuning_bank;
    int32_t tuning_program;
    mirel_tuning_t *tuning; // one counted reference, or null

    mirel_preset_t *preset; // its SoundFont holds one reference for the channel
    uint32_t selection;     // SoundFont id 22..31, bank 8..21, program 0..7

    int32_t nrpn_param;
    uint8_t nrpn_active; // 1: data entry addresses an NRPN, 0: an RPN

    // Added to every voice of the channel (NRPN, RPN fine/coarse tune, set_gen).
    double gen_offset[MIREL_GEN_LAST];
    // Replace the instrument's values at note-on (AWE32 NRPNs).
    mirel_gen_override_t gen_override[MIREL_GEN_LAST];
};

// Null with "Out of memory" on allocation failure.
mirel_channel_t *new_mirel_channel(mirel_synth_t *synth, int number);
void delete_mirel_channel(mirel_channel_t *chan);

void mirel_channel_init(mirel_channel_t *chan);
void mirel_channel_init_ctrl(mirel_channel_t *chan, int is_all_ctrl_off);

int mirel_channel_set_preset(mirel_channel_t *chan, mirel_preset_t *preset);
inline mirel_preset_t *mirel_channel_get_preset(mirel_channel_t *chan) { return chan->preset; }

// -1 keeps that part of the selection.
void mirel_channel_set_sfont_bank_prog(mirel_channel_t *chan, int sfont_id, int bank, int prog);
void mirel_channel_get_sfont_bank_prog(const mirel_channel_t *chan, int *sfont_id, int *bank, int *prog);
void mirel_channel_set_bank_msb(mirel_channel_t *chan, int value);
void mirel_channel_set_bank_lsb(mirel_channel_t *chan, int value);

// Pitch of a key in cents, through the channel's tuning if it has one.
double mirel_channel_get_key_pitch(const mirel_channel_t *chan, int key);

// 1 with the value when the override of @p gen is set, else 0.
int mirel_channel_get_override_gen(const mirel_channel_t *chan, int gen, double *value);
void mirel_channel_set_override_gen(mirel_channel_t *chan, int gen, double value);

void mirel_channel_set_tuning(mirel_channel_t *chan, mirel_tuning_t *tuning);

// Mono list of held notes.
void mirel_channel_mono_list_add(mirel_channel_t *chan, uint8_t note, uint8_t vel, int one_note);
int mirel_channel_mono_list_find(mirel_channel_t *chan, uint8_t note, int *prev);
void mirel_channel_mono_list_remove(mirel_channel_t *chan, int index, int *prev);
void mirel_channel_mono_list_clear(mirel_channel_t *chan);

inline bool mirel_channel_is_playing_mono(const mirel_channel_t *chan)
{
    return (chan->mode_flags & MIREL_CHANNEL_POLY_OFF) || chan->cc[MIREL_CC_LEGATO_SWITCH] >= 64;
}
inline bool mirel_channel_sustained(const mirel_channel_t *chan) { return chan->cc[MIREL_CC_SUSTAIN_SWITCH] >= 64; }
inline bool mirel_channel_sostenuto(const mirel_channel_t *chan)
{
    return chan->cc[MIREL_CC_SOSTENUTO_SWITCH] >= 64;
}
inline bool mirel_channel_portamento(const mirel_channel_t *chan)
{
    return chan->cc[MIREL_CC_PORTAMENTO_SWITCH] >= 64;
}
