// Modulators: the exported record interface, source reading and mapping, evaluation and the
// validity check. Control side only; the rendering thread never sees a modulator.
#include "engine/mod.h"

#include <algorithm>
#include <cstdlib>

#include "engine/conv.h"
#include "engine/gen.h"
#include "mirelsynth/log.h"
#include "synth/channel.h"

namespace {

// Controller 84 (portamento control) holds this value until a portamento key is received.
constexpr int portamento_ctrl = 84;
// mirel_mod_get_source_value reads controller 84 as 0 while the channel holds this value.
constexpr int portamento_ctrl_unset = 255;

// The curve bits of a source's flags, with the sine bit: a sine bit alone is the refused
// MIREL_MOD_SIN curve; combined with a curve bit it falls back to linear mapping.
constexpr int curve_mask = 0x8C;

// The synthesizer's default velocity-to-filter-cutoff modulator (SoundFont 2 default). A
// modulator with its sources, flags and destination contributes nothing, whatever its amount:
// the mapping muffles soft notes far more than SoundFont authors expect, so it stays in the
// default list, where identity searches find it, but never sounds.
const mirel_mod_t default_vel2filter_mod = {
    MIREL_GEN_FILTERFC,                                                        // dest
    MIREL_MOD_VELOCITY,                                                        // src1
    MIREL_MOD_GC | MIREL_MOD_LINEAR | MIREL_MOD_UNIPOLAR | MIREL_MOD_NEGATIVE, // flags1
    MIREL_MOD_VELOCITY,                                                        // src2
    MIREL_MOD_GC | MIREL_MOD_SWITCH | MIREL_MOD_UNIPOLAR | MIREL_MOD_POSITIVE, // flags2
    MIREL_MOD_TRANSFORM_LINEAR,                                                // trans
    -2400.0,                                                                   // amount
    nullptr,
    nullptr,
    nullptr,
};

// Stores a source and its flags in a record's fields, narrowed to 8 bits. A source whose curve
// bits are exactly MIREL_MOD_SIN is stored as MIREL_MOD_NONE but keeps its flags.
void set_source(uint8_t *src_field, uint8_t *flags_field, int src, int flags)
{
    // Masking first means the sine bit alone matches, while the sine bit together with a curve bit
    // does not match and is stored as given.
    if ((flags & curve_mask) == MIREL_MOD_SIN) {
        mirel_log(MIREL_LOG_ERROR, "This version of mirelsynth no longer supports MIREL_MOD_SIN, pls. use "
                                   "mirel_mod_set_custom_mapping() instead. Disabling source.");
        // mirel_mod_map_source maps MIREL_MOD_NONE to the constant 1, so the other source alone
        // then drives the modulator.
        src = MIREL_MOD_NONE;
    }
    *src_field = static_cast<uint8_t>(src);
    *flags_field = static_cast<uint8_t>(flags);
}

// Checks the general (non-CC) sources a voice can read. MIREL_MOD_NONE passes only as the second
// source.
bool is_valid_general_source(int src, bool is_src1)
{
    switch (src) {
    case MIREL_MOD_NONE: return !is_src1;
    case MIREL_MOD_VELOCITY:
    case MIREL_MOD_KEY:
    case MIREL_MOD_KEYPRESSURE:
    case MIREL_MOD_CHANNELPRESSURE:
    case MIREL_MOD_PITCHWHEEL:
    case MIREL_MOD_PITCHWHEELSENS: return true;
    default: return false;
    }
}

// Controllers that may not drive a modulator: bank select, data entry, NRPN/RPN selection, and
// the channel-mode messages above 119.
bool is_valid_cc_source(int ctrl)
{
    // Numbers above 119 and the listed controllers are refused. Callers pass the uint8_t source
    // fields, so ctrl is never negative here.
    switch (ctrl) {
    case 0:
    case 6:
    case 32:
    case 38:
    case 98:
    case 99:
    case 100:
    case 101: return false;
    default: return ctrl <= 119;
    }
}

// Rounds half up by adding 0.5 and truncating toward zero: 127.5 gives 128 and 16383.4 gives
// 16383. A negative input above -1.5 gives 0 (-0.7 + 0.5 = -0.2, truncated to 0).
int round_to_int(mirel_real_t x)
{
    return static_cast<int>(x + 0.5);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Exported record interface

mirel_mod_t *new_mirel_mod(void)
{
    // Allocated with malloc so that delete_mirel_mod and mirel_mod_free_list can release it with
    // free. The assignment after the null check zeroes every field, leaving next, custom_mapping
    // and data null.
    auto *mod = static_cast<mirel_mod_t *>(std::malloc(sizeof(mirel_mod_t)));
    if (mod == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *mod = mirel_mod_t{};
    return mod;
}

// Null is accepted, as std::free accepts it.
void delete_mirel_mod(mirel_mod_t *mod)
{
    std::free(mod);
}

size_t mirel_mod_sizeof(void)
{
    // This is 40 bytes on 64-bit targets, per the header's static_assert.
    return sizeof(mirel_mod_t);
}

void mirel_mod_clone(mirel_mod_t *mod, const mirel_mod_t *src)
{
    if (mod == nullptr || src == nullptr)
        return;
    // Keeps mod's own list link, so cloning into a list element copies every other field but does
    // not splice mod into src's list.
    mirel_mod_t *next = mod->next;
    *mod = *src;
    mod->next = next;
}

void mirel_mod_set_source1(mirel_mod_t *mod, int src, int flags)
{
    if (mod == nullptr)
        return;
    // Goes through set_source, so a MIREL_MOD_SIN curve is stored as no source.
    set_source(&mod->src1, &mod->flags1, src, flags);
}

void mirel_mod_set_source2(mirel_mod_t *mod, int src, int flags)
{
    if (mod == nullptr)
        return;
    set_source(&mod->src2, &mod->flags2, src, flags);
}

void mirel_mod_set_dest(mirel_mod_t *mod, int dst)
{
    if (mod == nullptr)
        return;
    // Narrowed without a range check: 300 is stored as 44.
    mod->dest = static_cast<uint8_t>(dst);
}

void mirel_mod_set_amount(mirel_mod_t *mod, double amount)
{
    if (mod == nullptr)
        return;
    mod->amount = amount;
}

void mirel_mod_set_custom_mapping(mirel_mod_t *mod, mirel_mod_mapping_t mapping, void *data)
{
    if (mod == nullptr)
        return;
    mod->custom_mapping = mapping;
    mod->data = data;
}

void mirel_mod_set_transform(mirel_mod_t *mod, int type)
{
    if (mod == nullptr)
        return;
    // A type with any bit outside MIREL_MOD_TRANSFORM_ABS is logged and leaves trans unchanged.
    if ((type & ~MIREL_MOD_TRANSFORM_ABS) != 0) {
        mirel_log(MIREL_LOG_ERROR, "mirel_mod_set_transform() called with invalid transform type %d", type);
        return;
    }
    mod->trans = static_cast<uint8_t>(type);
}

int mirel_mod_get_source1(const mirel_mod_t *mod)
{
    // Each getter returns 0 for a null record, which cannot be told apart from a stored 0.
    return mod != nullptr ? mod->src1 : 0;
}

int mirel_mod_get_flags1(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->flags1 : 0;
}

int mirel_mod_get_source2(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->src2 : 0;
}

int mirel_mod_get_flags2(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->flags2 : 0;
}

int mirel_mod_get_dest(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->dest : 0;
}

double mirel_mod_get_amount(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->amount : 0.0;
}

int mirel_mod_get_transform(const mirel_mod_t *mod)
{
    return mod != nullptr ? mod->trans : 0;
}

int mirel_mod_test_identity(const mirel_mod_t *mod1, const mirel_mod_t *mod2)
{
    if (mod1 == nullptr || mod2 == nullptr)
        return 0;
    // Compares destination, sources and flags only. Amount, transform and custom mapping are
    // ignored, so two records that differ only in amount are identical.
    return mod1->dest == mod2->dest && mod1->src1 == mod2->src1 && mod1->src2 == mod2->src2 &&
           mod1->flags1 == mod2->flags1 && mod1->flags2 == mod2->flags2;
}

int mirel_mod_has_source(const mirel_mod_t *mod, int cc, int ctrl)
{
    if (mod == nullptr)
        return 0;
    // A source matches only when its number equals ctrl and its CC flag agrees with cc. Controller
    // 2 and general source 2 are therefore told apart.
    const bool want_cc = cc != 0;
    const bool src1_is_cc = (mod->flags1 & MIREL_MOD_CC) != 0;
    const bool src2_is_cc = (mod->flags2 & MIREL_MOD_CC) != 0;
    return (mod->src1 == ctrl && src1_is_cc == want_cc) || (mod->src2 == ctrl && src2_is_cc == want_cc);
}

int mirel_mod_has_dest(const mirel_mod_t *mod, int gen)
{
    if (mod == nullptr)
        return 0;
    return mod->dest == gen;
}

// ---------------------------------------------------------------------------------------------
// Internal operations

void mirel_mod_free_list(mirel_mod_t *first)
{
    while (first != nullptr) {
        // next is read before the record is freed, because the record's memory cannot be read
        // afterwards.
        mirel_mod_t *next = first->next;
        delete_mirel_mod(first);
        first = next;
    }
}

mirel_real_t mirel_mod_get_source_value(int src, int flags, const mirel_channel_t *channel, int key, int vel,
                                        mirel_real_t *range)
{
    *range = 128.0;

    // With the CC flag the value comes from the channel's controller array. A controller number
    // outside 0..127, or a missing channel, reads 0 with range 128.
    if (flags & MIREL_MOD_CC) {
        if (channel == nullptr || src < 0 || src > 127)
            return 0.0;
        int value = channel->cc[src];
        if (src == portamento_ctrl && value == portamento_ctrl_unset)
            return 0.0;
        return value;
    }

    switch (src) {
    // This reads as the full range, 128. mirel_mod_map_source returns 1 for a NONE source before
    // it looks at the value.
    case MIREL_MOD_NONE: return *range;
    case MIREL_MOD_VELOCITY: return vel;
    case MIREL_MOD_KEY: return key;
    case MIREL_MOD_KEYPRESSURE:
        if (channel == nullptr || key < 0 || key > 127)
            return 0.0;
        return channel->key_pressure[key];
    case MIREL_MOD_CHANNELPRESSURE: return channel != nullptr ? channel->channel_pressure : 0.0;
    // The pitch wheel is 14-bit, so its range is 16384 instead of 128. For example, a bend of 8192
    // normalizes to 0.5.
    case MIREL_MOD_PITCHWHEEL:
        *range = 16384.0;
        return channel != nullptr ? channel->pitch_bend : 0.0;
    case MIREL_MOD_PITCHWHEELSENS: return channel != nullptr ? channel->pitch_wheel_sensitivity : 0.0;
    default:
        mirel_log(MIREL_LOG_ERROR, "Unknown modulator source '%d', disabling modulator.", src);
        return 0.0;
    }
}

mirel_real_t mirel_mod_map_source(mirel_mod_t *mod, int is_src1, mirel_real_t value, mirel_real_t range)
{
    const int src = is_src1 ? mod->src1 : mod->src2;
    const int flags = is_src1 ? mod->flags1 : mod->flags2;

    // No source: the constant 1, so that the other source alone drives the modulator.
    if (src == MIREL_MOD_NONE)
        return 1.0;

    // A custom mapping receives the value and range rounded to int, plus 1 or 0 for the primary or
    // secondary source. It replaces polarity, direction and curve entirely.
    if (flags & MIREL_MOD_CUSTOM) {
        if (mod->custom_mapping != nullptr)
            return mod->custom_mapping(mod, round_to_int(value), round_to_int(range), is_src1 ? 1 : 0, mod->data);
        mirel_log(MIREL_LOG_ERROR, "Modulator has MIREL_MOD_CUSTOM flag set, but doesn't provide a mapping "
                                   "function, disabling modulator.");
        // Evaluation multiplies by the amount, so with the amount at zero every later evaluation
        // of this record yields zero.
        mod->amount = 0.0;
        return 0.0;
    }

    // With range 128, a positive source maps 0..127 onto 0..127/128, and a negative one maps 0 to
    // 127/128 and 127 to 0.
    const mirel_real_t u = (flags & MIREL_MOD_NEGATIVE) ? 1.0 - 1.0 / range - value / range : value / range;
    // The top of the range: a 7-bit source never quite reaches 1 (127/128).
    const mirel_real_t m = (range - 1.0) / range;
    const int curve = flags & curve_mask;

    // Unipolar curves: concave and convex are capped at m. The switch turns on at half the range:
    // value 64 of 128 gives u = 0.5, which gives 1.
    if (!(flags & MIREL_MOD_BIPOLAR)) {
        switch (curve) {
        case MIREL_MOD_CONCAVE: return std::min(mirel_conv_concave(128.0 * u), m);
        case MIREL_MOD_CONVEX: return std::min(mirel_conv_convex(128.0 * u), m);
        case MIREL_MOD_SWITCH: return u >= 0.5 ? 1.0 : 0.0;
        default: return u;
        }
    }

    // The largest source value maps to m for every curve, as for unipolar sources, rather than
    // to 2m - 1.
    const mirel_real_t b = (u == m) ? m : 2.0 * u - 1.0;
    // The negative half mirrors the curve around zero, so b = -0.5 gives -concave(64); only the
    // positive half is capped at m. For switch, value 64 gives b = 0, which gives +1, and value 63
    // gives -1.
    switch (curve) {
    case MIREL_MOD_CONCAVE:
        return b >= 0.0 ? std::min(mirel_conv_concave(128.0 * b), m) : -mirel_conv_concave(-128.0 * b);
    case MIREL_MOD_CONVEX: return b >= 0.0 ? std::min(mirel_conv_convex(128.0 * b), m) : -mirel_conv_convex(-128.0 * b);
    case MIREL_MOD_SWITCH: return b >= 0.0 ? 1.0 : -1.0;
    default: return b;
    }
}

mirel_real_t mirel_mod_evaluate(mirel_mod_t *mod, const mirel_channel_t *channel, int key, int vel)
{
    if (mod == nullptr)
        return 0.0;
    if (mirel_mod_test_identity(mod, &default_vel2filter_mod))
        return 0.0;

    mirel_real_t range1;
    // The primary source is mapped with is_src1 = 1 and the secondary with 0, so each uses its own
    // flags and its own custom-mapping argument.
    mirel_real_t v1 = mirel_mod_get_source_value(mod->src1, mod->flags1, channel, key, vel, &range1);
    v1 = mirel_mod_map_source(mod, 1, v1, range1);

    mirel_real_t range2;
    mirel_real_t v2 = mirel_mod_get_source_value(mod->src2, mod->flags2, channel, key, vel, &range2);
    v2 = mirel_mod_map_source(mod, 0, v2, range2);

    // For example, v1 = 0.5, amount = 100 and v2 = 1 give 50. A secondary source of NONE maps to 1
    // and leaves v1 * amount unchanged.
    mirel_real_t out = v2 * (v1 * mod->amount);
    // Only a trans exactly equal to MIREL_MOD_TRANSFORM_ABS folds the sign. Any other value leaves
    // the output linear.
    if (mod->trans == MIREL_MOD_TRANSFORM_ABS)
        out = out < 0.0 ? -out : out;
    return out;
}

int mirel_mod_validate_sources(const mirel_mod_t *mod, const char *name)
{
    if (mod == nullptr)
        return 0;

    const bool src1_is_cc = (mod->flags1 & MIREL_MOD_CC) != 0;
    const bool src2_is_cc = (mod->flags2 & MIREL_MOD_CC) != 0;

    // The checks run in order: general source 1, general source 2, CC source 1, CC source 2. The
    // first failure logs (when named) and returns 0.
    if (!src1_is_cc) {
        if (mod->src1 == MIREL_MOD_NONE) {
            // SoundFont 2 says such a modulator does nothing; it is kept, as its second source
            // alone still drives it here.
            if (name != nullptr)
                mirel_log(MIREL_LOG_WARN, "Modulator with source 1 set to none %s.src1=%d", name, mod->src1);
            // Returning here skips every check of the second source, so a record whose first
            // source is none is accepted whatever its second source holds.
            return 1;
        }
        if (!is_valid_general_source(mod->src1, true)) {
            if (name != nullptr)
                mirel_log(MIREL_LOG_WARN, "Invalid modulator, using non-CC source %s.src%d=%d", name, 1, mod->src1);
            return 0;
        }
    }

    // The second source may be MIREL_MOD_NONE, since is_valid_general_source accepts none when
    // is_src1 is false.
    if (!src2_is_cc && !is_valid_general_source(mod->src2, false)) {
        if (name != nullptr)
            mirel_log(MIREL_LOG_WARN, "Invalid modulator, using non-CC source %s.src%d=%d", name, 2, mod->src2);
        return 0;
    }

    // CC sources are checked only after both general checks have passed, so a record with two bad
    // sources reports only the first bad one in that order.
    if (src1_is_cc && !is_valid_cc_source(mod->src1)) {
        if (name != nullptr)
            mirel_log(MIREL_LOG_WARN, "Invalid modulator, using CC source %s.src%d=%d", name, 1, mod->src1);
        return 0;
    }

    if (src2_is_cc && !is_valid_cc_source(mod->src2)) {
        if (name != nullptr)
            mirel_log(MIREL_LOG_WARN, "Invalid modulator, using CC source %s.src%d=%d", name, 2, mod->src2);
        return 0;
    }

    return 1;
}
