// The 63 generators of the SoundFont 2 model (0..58) and of the engine (59..62): their numbers,
// the static information table, and the generator slot kept per generator by every voice, zone
// and channel. Control side only; the table itself is constant and may be read anywhere.
#pragma once

#include <cstdint>

struct mirel_channel_t;

// Generator numbers. 0..58 are those of SoundFont 2; 59..62 are the engine's own.
enum mirel_gen_type {
    MIREL_GEN_STARTADDROFS = 0,
    MIREL_GEN_ENDADDROFS = 1,
    MIREL_GEN_STARTLOOPADDROFS = 2,
    MIREL_GEN_ENDLOOPADDROFS = 3,
    MIREL_GEN_STARTADDRCOARSEOFS = 4,
    MIREL_GEN_MODLFOTOPITCH = 5,
    MIREL_GEN_VIBLFOTOPITCH = 6,
    MIREL_GEN_MODENVTOPITCH = 7,
    MIREL_GEN_FILTERFC = 8,
    MIREL_GEN_FILTERQ = 9,
    MIREL_GEN_MODLFOTOFILTERFC = 10,
    MIREL_GEN_MODENVTOFILTERFC = 11,
    MIREL_GEN_ENDADDRCOARSEOFS = 12,
    MIREL_GEN_MODLFOTOVOL = 13,
    MIREL_GEN_UNUSED1 = 14,
    MIREL_GEN_CHORUSSEND = 15,
    MIREL_GEN_REVERBSEND = 16,
    MIREL_GEN_PAN = 17,
    MIREL_GEN_UNUSED2 = 18,
    MIREL_GEN_UNUSED3 = 19,
    MIREL_GEN_UNUSED4 = 20,
    MIREL_GEN_MODLFODELAY = 21,
    MIREL_GEN_MODLFOFREQ = 22,
    MIREL_GEN_VIBLFODELAY = 23,
    MIREL_GEN_VIBLFOFREQ = 24,
    MIREL_GEN_MODENVDELAY = 25,
    MIREL_GEN_MODENVATTACK = 26,
    MIREL_GEN_MODENVHOLD = 27,
    MIREL_GEN_MODENVDECAY = 28,
    MIREL_GEN_MODENVSUSTAIN = 29,
    MIREL_GEN_MODENVRELEASE = 30,
    MIREL_GEN_KEYTOMODENVHOLD = 31,
    MIREL_GEN_KEYTOMODENVDECAY = 32,
    MIREL_GEN_VOLENVDELAY = 33,
    MIREL_GEN_VOLENVATTACK = 34,
    MIREL_GEN_VOLENVHOLD = 35,
    MIREL_GEN_VOLENVDECAY = 36,
    MIREL_GEN_VOLENVSUSTAIN = 37,
    MIREL_GEN_VOLENVRELEASE = 38,
    MIREL_GEN_KEYTOVOLENVHOLD = 39,
    MIREL_GEN_KEYTOVOLENVDECAY = 40,
    MIREL_GEN_INSTRUMENT = 41,
    MIREL_GEN_RESERVED1 = 42,
    MIREL_GEN_KEYRANGE = 43,
    MIREL_GEN_VELRANGE = 44,
    MIREL_GEN_STARTLOOPADDRCOARSEOFS = 45,
    MIREL_GEN_KEYNUM = 46,
    MIREL_GEN_VELOCITY = 47,
    MIREL_GEN_ATTENUATION = 48,
    MIREL_GEN_RESERVED2 = 49,
    MIREL_GEN_ENDLOOPADDRCOARSEOFS = 50,
    MIREL_GEN_COARSETUNE = 51,
    MIREL_GEN_FINETUNE = 52,
    MIREL_GEN_SAMPLEID = 53,
    MIREL_GEN_SAMPLEMODE = 54,
    MIREL_GEN_RESERVED3 = 55,
    MIREL_GEN_SCALETUNE = 56,
    MIREL_GEN_EXCLUSIVECLASS = 57,
    MIREL_GEN_OVERRIDEROOTKEY = 58,
    // The voice's pitch in cents, from key, tuning and the tune generators.
    MIREL_GEN_PITCH = 59,
    // Stereo balance in cB.
    MIREL_GEN_CUSTOM_BALANCE = 60,
    // Cutoff (cents) and resonance (cB) of the second, user-configurable filter.
    MIREL_GEN_CUSTOM_FILTERFC = 61,
    MIREL_GEN_CUSTOM_FILTERQ = 62,
    // The number of generators.
    MIREL_GEN_LAST = 63
};

// One row of the static generator table. Minimum, maximum and default are in the generator's
// own unit. The engine clamps each generator where it converts it and does not read min/max.
struct mirel_gen_info_t {
    uint8_t num;      // the generator number, equal to the row index
    const char *name; // the name used in messages
    int nrpn_scale;   // multiplier applied to NRPN data (0: not reachable through NRPN)
    float min;
    float max;
    float def;
};

// The table, indexed by generator number 0..MIREL_GEN_LAST - 1.
extern const mirel_gen_info_t mirel_gen_info[MIREL_GEN_LAST];

// Values of mirel_gen_t::flags.
enum mirel_gen_flags {
    MIREL_GEN_FLAG_UNSET = 0, // not set
    MIREL_GEN_FLAG_SET = 1    // set by a zone or through the interface
};

// The generator slot. The effective value of a generator is always val + mod + nrpn.
struct mirel_gen_t {
    uint8_t flags; // MIREL_GEN_FLAG_UNSET or MIREL_GEN_FLAG_SET
    double val;    // the base value, from the default or from the zones
    double mod;    // the sum of all modulator contributions
    double nrpn;   // the offset set through NRPN or the synthesizer's generator interface
};

// For all 63 slots: flags = 0, mod = 0, val = the table default and nrpn = the channel's
// generator offset (0 without a channel). Zones call it without a channel, voices with theirs.
void mirel_gen_reset_all(mirel_gen_t *gens, const mirel_channel_t *channel);

// The offset that 14-bit NRPN data sets on a generator: data clamped to 0..16384, minus 8192,
// times the generator's NRPN scale, in integer arithmetic. 0 for a number outside 0..62.
double mirel_gen_nrpn_offset(int gen, int data);

// The generator's name for 0..62. Any other number is formatted with "%d" into one static
// buffer shared by all callers, overwritten by the next such call.
const char *mirel_gen_label(int gen);
