/*
 * Checks the modulator record API against reference formulas written in this file. Helper
 * functions rebuild the expected mapping for each polarity, curve and unipolar/bipolar choice. The
 * tests compare mirel_mod_map_source, mirel_mod_get_source_value and mirel_mod_evaluate against
 * that mapping over 7-bit controller values and 14-bit pitch-wheel values. Further groups cover
 * the special sources, the absolute transform, custom mapping callbacks, the record setters,
 * getters, clone, identity and list freeing, and source validation driven by a case table. Records
 * are built through make_mod, so each setter's own checks apply. Log-checking tests clear the
 * captured log before a checked call, so entry counts refer to that call alone.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "engine/mod.h"
#include "mirelsynth.h"
#include "support/log_capture.h"
#include "synth/channel.h"

namespace {

// Tests that check the log.
class ModLog : public mirel_test::LogTest {};

// ------------------------------------------------------------------------------------------
// Reference curves, written from the SoundFont 2 definitions: concave(x) = -20/96 dB-scaled
// log of ((127 - x) / 127)^2, convex the mirror image, both pinned to 0 at 0 and to 1 at 127,
// linear between whole steps.

double concave_step(int k)
{
    // Both ends are pinned explicitly; at 127 the argument of the log would be zero and log10
    // would diverge.
    if (k <= 0)
        return 0.0;
    if (k >= 127)
        return 1.0;
    // Example: k = 63 gives 64/127 ≈ 0.5039, log10 ≈ -0.2976, times -(40/96) ≈ 0.124, so the
    // concave curve stays low until close to the top.
    return -(40.0 / 96.0) * std::log10((127.0 - k) / 127.0);
}

double convex_step(int k)
{
    // At 0 log10(k/127) would diverge, hence the explicit 0; at 127 the formula already gives 1
    // but is pinned the same way as concave_step.
    if (k <= 0)
        return 0.0;
    if (k >= 127)
        return 1.0;
    // Example: k = 64 gives log10(64/127) ≈ -0.2976, so 1 - 0.124 ≈ 0.876, the mirror image of
    // concave_step(63).
    return 1.0 + (40.0 / 96.0) * std::log10(k / 127.0);
}

// Blends a step function linearly between the whole steps around x; step is only ever called with
// k and k + 1 up to 127.
double interpolate(double (*step)(int), double x)
{
    // Negative positions give 0; the bipolar reference passes the magnitude instead and mirrors
    // the sign itself.
    if (x < 0.0)
        return 0.0;
    int k = static_cast<int>(std::floor(x));
    // From 127 upward the result is 1 without calling step(128), so 128 * u for the top value u =
    // 127/128 lands exactly on 1.
    if (k >= 127)
        return 1.0;
    // Example: x = 63.5 gives step(63) + 0.5 * (step(64) - step(63)).
    return step(k) + (x - k) * (step(k + 1) - step(k));
}

// Curve choice for the reference; toggle stands for the library's switch curve.
enum class curve { linear, concave, convex, toggle };

// The expected mapping of a value v out of range R, computed from the design's formulas.
double expected_map(double v, double R, bool negative, bool bipolar, curve c)
{
    // u is the normalised position, flipped for negative polarity so that value 0 lands at the
    // top; m is the largest u any in-range value reaches, 127/128 for R = 128 and 16383/16384 for
    // R = 16384.
    const double u = negative ? (R - 1.0 - v) / R : v / R;
    const double m = (R - 1.0) / R;
    if (!bipolar) {
        switch (c) {
        case curve::linear: return u;
        // Curves are read at 128 * u and capped at m, so the top value gives m rather than the
        // pinned 1. Example: v = 127, R = 128: u = 0.9921875, interpolate gives 1, the cap gives
        // 0.9921875.
        case curve::concave: return std::min(interpolate(concave_step, 128.0 * u), m);
        case curve::convex: return std::min(interpolate(convex_step, 128.0 * u), m);
        // The unipolar switch turns on at the half-way point, so 64 of 128 is already on.
        case curve::toggle: return u >= 0.5 ? 1.0 : 0.0;
        }
    }
    // Bipolar is 2u - 1 except that the top value keeps m; for R = 128, v = 127 gives 0.9921875
    // instead of 0.984375, while v = 126 follows the formula to 0.96875.
    const double b = (u == m) ? m : 2.0 * u - 1.0;
    switch (c) {
    case curve::linear: return b;
    case curve::concave:
        // The negative half mirrors the curve through the origin at -128 * b, so b = -1 reaches
        // exactly -1; only the positive half is capped at m.
        return b >= 0 ? std::min(interpolate(concave_step, 128.0 * b), m) : -interpolate(concave_step, -128.0 * b);
    case curve::convex:
        return b >= 0 ? std::min(interpolate(convex_step, 128.0 * b), m) : -interpolate(convex_step, -128.0 * b);
    // In bipolar mode the centre, b = 0, already counts as on.
    case curve::toggle: return b >= 0 ? 1.0 : -1.0;
    }
    // Fallback for a value outside the four enumerators.
    return 0.0;
}

// Turns a reference curve into the library flag that the mapping under test is asked for.
int curve_flags(curve c)
{
    switch (c) {
    case curve::linear: return MIREL_MOD_LINEAR;
    case curve::concave: return MIREL_MOD_CONCAVE;
    case curve::convex: return MIREL_MOD_CONVEX;
    case curve::toggle: return MIREL_MOD_SWITCH;
    }
    return 0;
}

// Label for SCOPED_TRACE output, spelled after the library flag so a failure names the flag.
const char *curve_name(curve c)
{
    switch (c) {
    case curve::linear: return "linear";
    case curve::concave: return "concave";
    case curve::convex: return "convex";
    case curve::toggle: return "switch";
    }
    return "?";
}

mirel_channel_t make_channel()
{
    // Value-initialised, so every field not set below reads zero.
    mirel_channel_t channel{};
    // 255 in controller 84 is the unset marker that ModSources.PortamentoControlUnsetReadsZero
    // shows reading as 0.
    channel.cc[84] = 255;
    // 8192 is the wheel centre, which the bipolar linear mapping turns into 0.
    channel.pitch_bend = 8192;
    channel.pitch_wheel_sensitivity = 2.0f;
    return channel;
}

// Goes through the public setters instead of writing fields, so any check a setter applies, such
// as the refusal of a lone MIREL_MOD_SIN flag, applies here too.
mirel_mod_t make_mod(int src1, int flags1, int src2, int flags2, int dest, double amount)
{
    mirel_mod_t mod{};
    mirel_mod_set_source1(&mod, src1, flags1);
    mirel_mod_set_source2(&mod, src2, flags2);
    mirel_mod_set_dest(&mod, dest);
    mirel_mod_set_amount(&mod, amount);
    return mod;
}

// ------------------------------------------------------------------------------------------
// Mapping table: polarity x curve x unipolar/bipolar over 7-bit controller values.

TEST(ModMapping, SevenBitTableAgainstFormulas)
{
    // Both ends, the values on either side of the midpoint 64, and points near the quarters.
    const int values[] = {0, 1, 2, 31, 32, 63, 64, 65, 96, 100, 125, 126, 127};
    const curve curves[] = {curve::linear, curve::concave, curve::convex, curve::toggle};
    mirel_channel_t channel = make_channel();
    for (int negative = 0; negative <= 1; negative++) {
        for (int bipolar = 0; bipolar <= 1; bipolar++) {
            for (curve c : curves) {
                // Every combination is built: 2 polarities x 2 modes x 4 curves x 13 values = 208
                // cases, each checked three ways.
                const int flags = MIREL_MOD_CC | curve_flags(c) | (bipolar ? MIREL_MOD_BIPOLAR : MIREL_MOD_UNIPOLAR) |
                                  (negative ? MIREL_MOD_NEGATIVE : MIREL_MOD_POSITIVE);
                for (int v : values) {
                    SCOPED_TRACE(std::string(negative ? "negative " : "positive ") +
                                 (bipolar ? "bipolar " : "unipolar ") + curve_name(c) + " value " + std::to_string(v));
                    const double expected = expected_map(v, 128.0, negative, bipolar, c);

                    // Directly through the mapping.
                    mirel_mod_t mod = make_mod(1, flags, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, 1.0);
                    // The mapping is called with 1, the primary slot, which is the slot carrying
                    // the flags in this record.
                    EXPECT_NEAR(mirel_mod_map_source(&mod, 1, v, 128.0), expected, 1e-12);

                    // Through source reading and evaluation, as the primary and as the secondary source.
                    channel.cc[1] = static_cast<uint8_t>(v);
                    // With amount 1 and the other slot set to none, which maps to 1, the evaluated
                    // product equals the mapped value.
                    EXPECT_NEAR(mirel_mod_evaluate(&mod, &channel, 60, 100), expected, 1e-12);
                    mirel_mod_t mod2 = make_mod(MIREL_MOD_NONE, 0, 1, flags, MIREL_GEN_PAN, 1.0);
                    // The same flags on source 2 must give the same result, so both slots share
                    // one mapping.
                    EXPECT_NEAR(mirel_mod_evaluate(&mod2, &channel, 60, 100), expected, 1e-12);
                }
            }
        }
    }
}

TEST(ModMapping, DesignEdgeValues)
{
    mirel_mod_t uni = make_mod(1, MIREL_MOD_CC, 0, 0, 0, 1.0);
    // 127/128 = 0.9921875: unipolar linear never reaches 1.
    EXPECT_EQ(mirel_mod_map_source(&uni, 1, 127, 128), 0.9921875);
    EXPECT_EQ(mirel_mod_map_source(&uni, 1, 0, 128), 0.0);

    mirel_mod_t bi = make_mod(1, MIREL_MOD_CC | MIREL_MOD_BIPOLAR, 0, 0, 0, 1.0);
    EXPECT_EQ(mirel_mod_map_source(&bi, 1, 0, 128), -1.0);
    EXPECT_EQ(mirel_mod_map_source(&bi, 1, 64, 128), 0.0);
    // 2 * 126/128 - 1 = 0.96875, while 127 stays at 127/128 instead of following 2u - 1.
    EXPECT_EQ(mirel_mod_map_source(&bi, 1, 126, 128), 0.96875);
    EXPECT_EQ(mirel_mod_map_source(&bi, 1, 127, 128), 0.9921875);

    mirel_mod_t bi_concave = make_mod(1, MIREL_MOD_CC | MIREL_MOD_BIPOLAR | MIREL_MOD_CONCAVE, 0, 0, 0, 1.0);
    // The curves are capped as well, so the top value gives 127/128 with concave or convex too.
    EXPECT_EQ(mirel_mod_map_source(&bi_concave, 1, 127, 128), 0.9921875);
    mirel_mod_t uni_convex = make_mod(1, MIREL_MOD_CC | MIREL_MOD_CONVEX, 0, 0, 0, 1.0);
    EXPECT_EQ(mirel_mod_map_source(&uni_convex, 1, 127, 128), 0.9921875);

    // Negative polarity: 0 is the top of the range.
    mirel_mod_t neg = make_mod(1, MIREL_MOD_CC | MIREL_MOD_NEGATIVE, 0, 0, 0, 1.0);
    // Negative polarity flips v to 127 - v before dividing by 128.
    EXPECT_EQ(mirel_mod_map_source(&neg, 1, 0, 128), 0.9921875);
    EXPECT_EQ(mirel_mod_map_source(&neg, 1, 127, 128), 0.0);
    mirel_mod_t neg_bi = make_mod(1, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_BIPOLAR, 0, 0, 0, 1.0);
    EXPECT_EQ(mirel_mod_map_source(&neg_bi, 1, 0, 128), 0.9921875);
    EXPECT_EQ(mirel_mod_map_source(&neg_bi, 1, 127, 128), -1.0);
    // 63 flips to 64, the bipolar centre, so the result is 0.
    EXPECT_EQ(mirel_mod_map_source(&neg_bi, 1, 63, 128), 0.0);

    // Switch turns at the middle.
    mirel_mod_t sw = make_mod(1, MIREL_MOD_CC | MIREL_MOD_SWITCH, 0, 0, 0, 1.0);
    EXPECT_EQ(mirel_mod_map_source(&sw, 1, 63, 128), 0.0);
    EXPECT_EQ(mirel_mod_map_source(&sw, 1, 64, 128), 1.0);
    mirel_mod_t sw_bi = make_mod(1, MIREL_MOD_CC | MIREL_MOD_SWITCH | MIREL_MOD_BIPOLAR, 0, 0, 0, 1.0);
    // Below the middle the bipolar switch gives -1, not 0.
    EXPECT_EQ(mirel_mod_map_source(&sw_bi, 1, 63, 128), -1.0);
    EXPECT_EQ(mirel_mod_map_source(&sw_bi, 1, 64, 128), 1.0);
}

TEST(ModMapping, SineBitWithACurveMapsLinearly)
{
    // Each curve bit is combined with the sine flag; the source must survive, with src1 still 1,
    // and map as plain unipolar linear, v / 128.
    for (int curve_bits : {MIREL_MOD_CONCAVE, MIREL_MOD_CONVEX, MIREL_MOD_SWITCH}) {
        mirel_mod_t mod = make_mod(1, MIREL_MOD_CC | MIREL_MOD_SIN | curve_bits, 0, 0, 0, 1.0);
        EXPECT_EQ(mod.src1, 1);
        for (int v : {0, 10, 64, 100, 127})
            EXPECT_EQ(mirel_mod_map_source(&mod, 1, v, 128), v / 128.0) << curve_bits << " " << v;
    }
}

// ------------------------------------------------------------------------------------------
// Pitch wheel: range 16384.

TEST(ModPitchWheel, ReadingSetsTheRange)
{
    mirel_channel_t channel = make_channel();
    channel.pitch_bend = 12345;
    double range = 0;
    // The raw 14-bit bend comes back unscaled; the range written through the out-parameter is what
    // the mapping later divides by.
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_PITCHWHEEL, 0, &channel, 60, 100, &range), 12345.0);
    EXPECT_EQ(range, 16384.0);
    // As a controller number, 14 is an ordinary 7-bit controller.
    channel.cc[14] = 99;
    // With the CC flag the same call reads the controller table instead, with range 128.
    EXPECT_EQ(mirel_mod_get_source_value(14, MIREL_MOD_CC, &channel, 60, 100, &range), 99.0);
    EXPECT_EQ(range, 128.0);
}

TEST(ModPitchWheel, BipolarLinearCentreAndEnds)
{
    mirel_channel_t channel = make_channel();
    mirel_mod_t mod = make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, MIREL_MOD_NONE, 0, MIREL_GEN_PITCH, 1.0);
    channel.pitch_bend = 8192;
    // The centre 8192 gives 2 * 0.5 - 1 = 0 exactly.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 0.0);
    channel.pitch_bend = 16383;
    // 16383 is the top value, so it keeps m = 16383/16384 instead of 2u - 1 = 16382/16384.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 16383.0 / 16384.0);
    channel.pitch_bend = 0;
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), -1.0);
    channel.pitch_bend = 16382;
    // One below the top follows 2u - 1, giving 16380/16384.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 2.0 * 16382.0 / 16384.0 - 1.0);
}

TEST(ModPitchWheel, EveryCurveOverTheFourteenBitRange)
{
    // Ends, the centre and its neighbours, and points spread over the 14-bit range.
    const int values[] = {0, 1, 100, 4096, 8191, 8192, 8193, 12000, 16000, 16382, 16383};
    const curve curves[] = {curve::linear, curve::concave, curve::convex, curve::toggle};
    mirel_channel_t channel = make_channel();
    for (int negative = 0; negative <= 1; negative++) {
        for (int bipolar = 0; bipolar <= 1; bipolar++) {
            for (curve c : curves) {
                // No CC flag, so the number is read as the general pitch-wheel source; unipolar
                // and positive are requested by leaving the bipolar and negative bits clear.
                const int flags =
                    curve_flags(c) | (bipolar ? MIREL_MOD_BIPOLAR : 0) | (negative ? MIREL_MOD_NEGATIVE : 0);
                mirel_mod_t mod = make_mod(MIREL_MOD_PITCHWHEEL, flags, MIREL_MOD_NONE, 0, MIREL_GEN_PITCH, 1.0);
                for (int v : values) {
                    SCOPED_TRACE(std::string(negative ? "negative " : "positive ") +
                                 (bipolar ? "bipolar " : "unipolar ") + curve_name(c) + " bend " + std::to_string(v));
                    channel.pitch_bend = static_cast<uint16_t>(v);
                    EXPECT_NEAR(mirel_mod_evaluate(&mod, &channel, 60, 100),
                                expected_map(v, 16384.0, negative, bipolar, c), 1e-12);
                }
            }
        }
    }
}

TEST(ModPitchWheel, SensitivityIsARealNumberOutOf128)
{
    mirel_channel_t channel = make_channel();
    double range = 0;
    channel.pitch_wheel_sensitivity = 2.5f;
    // The sensitivity is returned as the float itself, unrounded, with range 128, so 2.5 maps to
    // 2.5/128.
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_PITCHWHEELSENS, 0, &channel, 60, 100, &range), 2.5);
    EXPECT_EQ(range, 128.0);

    // The default pitch-bend modulator: wheel (bipolar linear) scaled by the sensitivity
    // (unipolar linear), 12700 cents at full scale.
    mirel_mod_t mod =
        make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, MIREL_MOD_PITCHWHEELSENS, 0, MIREL_GEN_PITCH, 12700.0);
    // From zero up to 127, the top of the 7-bit range.
    const float sensitivities[] = {0.0f, 1.0f, 2.0f, 2.5f, 12.0f, 24.0f, 127.0f};
    const int bends[] = {0, 4096, 8192, 12288, 16383};
    for (float sens : sensitivities) {
        for (int bend : bends) {
            channel.pitch_wheel_sensitivity = sens;
            channel.pitch_bend = static_cast<uint16_t>(bend);
            // Bipolar wheel reference: b = 2u - 1, except that the top bend keeps 16383/16384.
            // Example: bend 4096 and sensitivity 12 give b = -0.5, then (12/128) * (-0.5 * 12700)
            // = -595.3125.
            double u = bend / 16384.0;
            double b = (bend == 16383) ? 16383.0 / 16384.0 : 2.0 * u - 1.0;
            double expected = (sens / 128.0) * (b * 12700.0);
            // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so the library's order of
            // multiplication need not match the reference.
            EXPECT_DOUBLE_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), expected) << sens << " " << bend;
        }
    }
    // Two semitones at full bend: 200 cents, less one step of the wheel.
    channel.pitch_wheel_sensitivity = 2.0f;
    channel.pitch_bend = 0;
    // b = -1, times 12700, times 2/128 gives -198.4375.
    EXPECT_DOUBLE_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), -198.4375);
}

// ------------------------------------------------------------------------------------------
// Sources.

TEST(ModSources, GeneralSourcesReadTheNoteAndTheChannel)
{
    mirel_channel_t channel = make_channel();
    // Key pressure is looked up by the note's key: 61 reads 77, not the 11 stored for 60.
    channel.key_pressure[61] = 77;
    channel.key_pressure[60] = 11;
    channel.channel_pressure = 42;
    double range = 0;
    // Velocity and key come from the call arguments, not from the channel.
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_VELOCITY, 0, &channel, 61, 99, &range), 99.0);
    EXPECT_EQ(range, 128.0);
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_KEY, 0, &channel, 61, 99, &range), 61.0);
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_KEYPRESSURE, 0, &channel, 61, 99, &range), 77.0);
    EXPECT_EQ(mirel_mod_get_source_value(MIREL_MOD_CHANNELPRESSURE, 0, &channel, 61, 99, &range), 42.0);
    EXPECT_EQ(range, 128.0);
}

TEST(ModSources, PortamentoControlUnsetReadsZero)
{
    mirel_channel_t channel = make_channel();
    double range = 0;
    EXPECT_EQ(channel.cc[84], 255);
    // Controller 84 holding 255 reads 0; any other stored value, such as 60, is returned as it is.
    EXPECT_EQ(mirel_mod_get_source_value(84, MIREL_MOD_CC, &channel, 60, 100, &range), 0.0);
    channel.cc[84] = 60;
    EXPECT_EQ(mirel_mod_get_source_value(84, MIREL_MOD_CC, &channel, 60, 100, &range), 60.0);
    // 255 is only special for controller 84.
    channel.cc[85] = 255;
    // Other controllers return the stored byte unchanged, even above 127.
    EXPECT_EQ(mirel_mod_get_source_value(85, MIREL_MOD_CC, &channel, 60, 100, &range), 255.0);
}

TEST_F(ModLog, UnknownGeneralSourceLogsAndReadsZero)
{
    mirel_channel_t channel = make_channel();
    // Source numbers that the general, non-CC reader does not know.
    for (int src : {1, 4, 9, 15, 17, 127, 200}) {
        // Cleared each round so that the single-entry checks refer to this call only.
        log.clear();
        double range = 0;
        // An unknown source reads 0 and still reports range 128.
        EXPECT_EQ(mirel_mod_get_source_value(src, 0, &channel, 60, 100, &range), 0.0);
        EXPECT_EQ(range, 128.0);
        EXPECT_EQ(
            log.count(MIREL_LOG_ERROR, "Unknown modulator source '" + std::to_string(src) + "', disabling modulator."),
            1);
        EXPECT_EQ(log.entries().size(), 1u);
    }
    // Evaluation with such a source maps 0.
    mirel_mod_t mod = make_mod(5, 0, MIREL_MOD_NONE, 0, MIREL_GEN_PAN, 100.0);
    // Unknown source 5 reads 0, and unipolar positive linear maps 0 to 0, so the result is 0 x
    // 100.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 0.0);
}

TEST(ModSources, NoneMapsToOneWhateverTheFlags)
{
    // A spread of polarity, mode, curve, CC and custom flags.
    const int all_flags[] = {0,
                             MIREL_MOD_NEGATIVE,
                             MIREL_MOD_BIPOLAR,
                             MIREL_MOD_CONCAVE,
                             MIREL_MOD_SWITCH | MIREL_MOD_BIPOLAR,
                             MIREL_MOD_CC,
                             MIREL_MOD_CUSTOM,
                             MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_BIPOLAR};
    for (int flags : all_flags) {
        mirel_mod_t mod = make_mod(MIREL_MOD_NONE, flags, MIREL_MOD_NONE, flags, MIREL_GEN_PAN, 1.0);
        // Both slots of a none/none record map to 1 whatever the value and flags, including the
        // custom flag with no mapping function set.
        EXPECT_EQ(mirel_mod_map_source(&mod, 1, 0, 128), 1.0) << flags;
        EXPECT_EQ(mirel_mod_map_source(&mod, 0, 127, 128), 1.0) << flags;
    }
}

TEST(ModSources, PrimaryNoneContributesAmountTimesSecondary)
{
    mirel_channel_t channel = make_channel();
    channel.cc[7] = 96;
    mirel_mod_t mod = make_mod(MIREL_MOD_NONE, 0, 7, MIREL_MOD_CC, MIREL_GEN_ATTENUATION, 200.0);
    // None maps to 1, so the result is 200 x 96/128 = 150.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 200.0 * (96.0 / 128.0));

    mirel_mod_t both_none = make_mod(MIREL_MOD_NONE, 0, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, -35.5);
    // With both sources none, the amount passes through unchanged.
    EXPECT_EQ(mirel_mod_evaluate(&both_none, &channel, 60, 100), -35.5);
}

// ------------------------------------------------------------------------------------------
// Evaluation.

TEST(ModEvaluate, ProductOfBothSourcesAndAmount)
{
    mirel_channel_t channel = make_channel();
    channel.cc[1] = 100;
    // Velocity (negative, concave) times CC 1 (unipolar linear).
    mirel_mod_t mod = make_mod(MIREL_MOD_VELOCITY, MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 1, MIREL_MOD_CC,
                               MIREL_GEN_ATTENUATION, 960.0);
    // Velocity 80 with negative concave gives u = 47/128 and concave_step(47) ≈ 0.0836; times 960
    // ≈ 80.3, times 100/128 ≈ 62.7.
    double expected = (100.0 / 128.0) * (expected_map(80, 128, true, false, curve::concave) * 960.0);
    EXPECT_NEAR(mirel_mod_evaluate(&mod, &channel, 60, 80), expected, 1e-9);
}

TEST(ModEvaluate, AbsoluteTransform)
{
    mirel_channel_t channel = make_channel();
    // Controller 10 at 0 with bipolar linear maps to -1.
    channel.cc[10] = 0;
    mirel_mod_t mod = make_mod(10, MIREL_MOD_CC | MIREL_MOD_BIPOLAR, MIREL_MOD_NONE, 0, MIREL_GEN_PAN, 500.0);
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), -500.0);
    mirel_mod_set_transform(&mod, MIREL_MOD_TRANSFORM_ABS);
    // The absolute transform turns -500 into 500.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 500.0);
    mirel_mod_set_amount(&mod, -500.0);
    // Still 500: the absolute value is taken after the amount is applied, so a negative amount
    // cannot flip the sign.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 500.0);
}

TEST(ModEvaluate, DefaultVelocityToFilterIsNeutralised)
{
    mirel_channel_t channel = make_channel();
    // These flags, with velocity in both slots and the filter cutoff as destination, form one
    // particular modulator that the library evaluates to 0 whatever its amount.
    const int flags1 = MIREL_MOD_GC | MIREL_MOD_LINEAR | MIREL_MOD_UNIPOLAR | MIREL_MOD_NEGATIVE;
    const int flags2 = MIREL_MOD_GC | MIREL_MOD_SWITCH | MIREL_MOD_UNIPOLAR | MIREL_MOD_POSITIVE;
    for (double amount : {-2400.0, 1200.0, 0.0}) {
        mirel_mod_t mod = make_mod(MIREL_MOD_VELOCITY, flags1, MIREL_MOD_VELOCITY, flags2, MIREL_GEN_FILTERFC, amount);
        EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 64), 0.0) << amount;
    }
    // Another destination, or other flags, is not that modulator.
    mirel_mod_t other_dest =
        make_mod(MIREL_MOD_VELOCITY, flags1, MIREL_MOD_VELOCITY, flags2, MIREL_GEN_CUSTOM_FILTERFC, -2400.0);
    // Velocity 64 with negative linear gives 63/128 and the switch on 64 gives 1, so -2400 x
    // 63/128 = -1181.25.
    EXPECT_EQ(mirel_mod_evaluate(&other_dest, &channel, 60, 64), -2400.0 * (63.0 / 128.0));
    mirel_mod_t other_flags = make_mod(MIREL_MOD_VELOCITY, flags1, MIREL_MOD_VELOCITY,
                                       MIREL_MOD_SWITCH | MIREL_MOD_BIPOLAR, MIREL_GEN_FILTERFC, -2400.0);
    // A bipolar switch at 64 gives b = 0, which counts as on, so the product is again -1181.25;
    // the only difference is the flag mismatch.
    EXPECT_EQ(mirel_mod_evaluate(&other_flags, &channel, 60, 64), -2400.0 * (63.0 / 128.0));
}

TEST(ModEvaluate, WithoutChannelChannelSourcesReadZero)
{
    mirel_mod_t mod = make_mod(7, MIREL_MOD_CC | MIREL_MOD_NEGATIVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, 128.0);
    // With no channel, controller 7 reads 0; negative polarity gives 127/128, times 128 = 127.
    EXPECT_EQ(mirel_mod_evaluate(&mod, nullptr, 60, 100), 127.0);
    mirel_mod_t vel = make_mod(MIREL_MOD_VELOCITY, 0, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, 128.0);
    // Velocity comes from the argument, so it still works without a channel.
    EXPECT_EQ(mirel_mod_evaluate(&vel, nullptr, 60, 100), 100.0);
    // A null record evaluates to 0.
    EXPECT_EQ(mirel_mod_evaluate(nullptr, nullptr, 60, 100), 0.0);
}

// ------------------------------------------------------------------------------------------
// Custom mapping.

struct mapping_call {
    // One recorded call of the custom mapping, with every argument as it was received, including
    // the user data pointer.
    const mirel_mod_t *mod;
    int value;
    int range;
    int is_src1;
    void *data;
};

struct mapping_log {
    // Appended in call order, so the index shows which source was mapped first.
    std::vector<mapping_call> calls;
    // The value that each call returns.
    double result = 0.0;
};

// Custom mapping used by the tests: data must point to a mapping_log; each call is appended there
// and the preset result is returned.
double recording_mapping(const mirel_mod_t *mod, int value, int range, int is_src1, void *data)
{
    auto *rec = static_cast<mapping_log *>(data);
    rec->calls.push_back({mod, value, range, is_src1, data});
    return rec->result;
}

TEST(ModCustom, CalledWithRoundedValuesAndItsResultUsedUnclamped)
{
    mirel_channel_t channel = make_channel();
    mapping_log rec;
    rec.result = 1000.0;
    channel.pitch_bend = 10000;
    mirel_mod_t mod =
        make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_CUSTOM | MIREL_MOD_BIPOLAR, MIREL_MOD_NONE, 0, MIREL_GEN_PITCH, 3.0);
    mirel_mod_set_custom_mapping(&mod, recording_mapping, &rec);
    // The callback receives the raw bend 10000 and range 16384, and its 1000 is used unclamped,
    // not limited to [-1, 1]: 1000 x 3 = 3000.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 3000.0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].mod, &mod);
    EXPECT_EQ(rec.calls[0].value, 10000);
    EXPECT_EQ(rec.calls[0].range, 16384);
    EXPECT_EQ(rec.calls[0].is_src1, 1);
    EXPECT_EQ(rec.calls[0].data, &rec);

    // Secondary source: flag 0; a real-valued source is rounded half up.
    rec.calls.clear();
    rec.result = -7.25;
    channel.pitch_wheel_sensitivity = 2.5f;
    mirel_mod_t mod2 = make_mod(MIREL_MOD_NONE, 0, MIREL_MOD_PITCHWHEELSENS, MIREL_MOD_CUSTOM, MIREL_GEN_PITCH, 2.0);
    mirel_mod_set_custom_mapping(&mod2, recording_mapping, &rec);
    // Source 1 none maps to 1, so the result is -7.25 x 2 = -14.5.
    EXPECT_EQ(mirel_mod_evaluate(&mod2, &channel, 60, 100), -14.5);
    ASSERT_EQ(rec.calls.size(), 1u);
    // 2.5 is rounded half up to 3.
    EXPECT_EQ(rec.calls[0].value, 3);
    EXPECT_EQ(rec.calls[0].range, 128);
    EXPECT_EQ(rec.calls[0].is_src1, 0);

    channel.pitch_wheel_sensitivity = 2.4f;
    rec.calls.clear();
    mirel_mod_evaluate(&mod2, &channel, 60, 100);
    ASSERT_EQ(rec.calls.size(), 1u);
    // 2.4 rounds down to 2.
    EXPECT_EQ(rec.calls[0].value, 2);
}

TEST(ModCustom, BothSourcesCustom)
{
    mirel_channel_t channel = make_channel();
    channel.cc[1] = 5;
    channel.cc[2] = 6;
    mapping_log rec;
    rec.result = 0.5;
    mirel_mod_t mod = make_mod(1, MIREL_MOD_CC | MIREL_MOD_CUSTOM, 2, MIREL_MOD_CC | MIREL_MOD_CUSTOM, 0, 8.0);
    mirel_mod_set_custom_mapping(&mod, recording_mapping, &rec);
    // 0.5 x 0.5 x 8 = 2; the callback runs for source 1 first, then for source 2.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 2.0);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].value, 5);
    EXPECT_EQ(rec.calls[0].is_src1, 1);
    EXPECT_EQ(rec.calls[1].value, 6);
    EXPECT_EQ(rec.calls[1].is_src1, 0);
}

TEST(ModCustom, NotCalledForTheNoneSource)
{
    mapping_log rec;
    rec.result = 42.0;
    mirel_mod_t mod = make_mod(MIREL_MOD_NONE, MIREL_MOD_CUSTOM, MIREL_MOD_NONE, MIREL_MOD_CUSTOM, 0, 2.0);
    mirel_mod_set_custom_mapping(&mod, recording_mapping, &rec);
    mirel_channel_t channel = make_channel();
    // Both none sources map to 1 without consulting the callback: 1 x 1 x 2.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 2.0);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(ModLog, CustomFlagWithoutFunctionDisablesTheModulator)
{
    mirel_channel_t channel = make_channel();
    channel.cc[1] = 127;
    mirel_mod_t mod = make_mod(1, MIREL_MOD_CC | MIREL_MOD_CUSTOM, MIREL_MOD_NONE, 0, MIREL_GEN_PAN, 250.0);
    // Controller 127 would otherwise contribute 250 x 127/128 ≈ 248; instead evaluation yields 0.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 60, 100), 0.0);
    // The amount stored in the record is zeroed as well, so later evaluations of this record also
    // yield 0 while the amount stays zero.
    EXPECT_EQ(mod.amount, 0.0);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Modulator has MIREL_MOD_CUSTOM flag set, but doesn't provide a mapping "
                                         "function, disabling modulator."),
              1);
    EXPECT_EQ(log.entries().size(), 1u);
}

// ------------------------------------------------------------------------------------------
// Exported record interface.

TEST(ModRecord, NewIsClearedAndSizeIsForty)
{
    // The exported record size is fixed at 40 bytes.
    EXPECT_EQ(mirel_mod_sizeof(), 40u);
    mirel_mod_t *mod = new_mirel_mod();
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->dest, 0);
    EXPECT_EQ(mod->src1, 0);
    EXPECT_EQ(mod->flags1, 0);
    EXPECT_EQ(mod->src2, 0);
    EXPECT_EQ(mod->flags2, 0);
    EXPECT_EQ(mod->trans, 0);
    EXPECT_EQ(mod->amount, 0.0);
    EXPECT_EQ(mod->custom_mapping, nullptr);
    EXPECT_EQ(mod->data, nullptr);
    EXPECT_EQ(mod->next, nullptr);
    delete_mirel_mod(mod);
    // Deleting a null record is accepted.
    delete_mirel_mod(nullptr);
}

TEST(ModRecord, SettersAndGetters)
{
    mirel_mod_t *mod = new_mirel_mod();
    ASSERT_NE(mod, nullptr);
    int token = 0;
    mirel_mod_set_source1(mod, 74, MIREL_MOD_CC | MIREL_MOD_BIPOLAR | MIREL_MOD_CONVEX);
    mirel_mod_set_source2(mod, MIREL_MOD_KEY, MIREL_MOD_NEGATIVE);
    mirel_mod_set_dest(mod, MIREL_GEN_FILTERQ);
    mirel_mod_set_amount(mod, -123.25);
    mirel_mod_set_transform(mod, MIREL_MOD_TRANSFORM_ABS);
    // token serves only as a recognisable data pointer.
    mirel_mod_set_custom_mapping(mod, recording_mapping, &token);
    EXPECT_EQ(mirel_mod_get_source1(mod), 74);
    EXPECT_EQ(mirel_mod_get_flags1(mod), MIREL_MOD_CC | MIREL_MOD_BIPOLAR | MIREL_MOD_CONVEX);
    EXPECT_EQ(mirel_mod_get_source2(mod), MIREL_MOD_KEY);
    EXPECT_EQ(mirel_mod_get_flags2(mod), MIREL_MOD_NEGATIVE);
    EXPECT_EQ(mirel_mod_get_dest(mod), MIREL_GEN_FILTERQ);
    EXPECT_EQ(mirel_mod_get_amount(mod), -123.25);
    EXPECT_EQ(mirel_mod_get_transform(mod), MIREL_MOD_TRANSFORM_ABS);
    EXPECT_EQ(mod->custom_mapping, &recording_mapping);
    EXPECT_EQ(mod->data, &token);
    mirel_mod_set_transform(mod, MIREL_MOD_TRANSFORM_LINEAR);
    EXPECT_EQ(mirel_mod_get_transform(mod), MIREL_MOD_TRANSFORM_LINEAR);
    // Passing null clears both the function and its data.
    mirel_mod_set_custom_mapping(mod, nullptr, nullptr);
    EXPECT_EQ(mod->custom_mapping, nullptr);
    EXPECT_EQ(mod->data, nullptr);
    delete_mirel_mod(mod);
}

TEST(ModRecord, CloneCopiesAllButNext)
{
    mirel_mod_t a{};
    mirel_mod_t b{};
    mirel_mod_t link{};
    int token = 0;
    // make_mod takes raw numbers here; only whether each value survives the copy matters.
    a = make_mod(2, 1, 3, 14, 48, 9.5);
    a.trans = 2;
    a.custom_mapping = recording_mapping;
    a.data = &token;
    // A self-pointing next in the source and a different next in the target reveal any copy of the
    // link.
    a.next = &a;
    b.next = &link;
    mirel_mod_clone(&b, &a);
    EXPECT_EQ(b.src1, 2);
    EXPECT_EQ(b.flags1, 1);
    EXPECT_EQ(b.src2, 3);
    EXPECT_EQ(b.flags2, 14);
    EXPECT_EQ(b.dest, 48);
    EXPECT_EQ(b.amount, 9.5);
    EXPECT_EQ(b.trans, 2);
    EXPECT_EQ(b.custom_mapping, &recording_mapping);
    EXPECT_EQ(b.data, &token);
    // The target keeps its own list link.
    EXPECT_EQ(b.next, &link);
}

TEST_F(ModLog, SineCurveIsRefused)
{
    const std::string message = "This version of mirelsynth no longer supports MIREL_MOD_SIN, pls. use "
                                "mirel_mod_set_custom_mapping() instead. Disabling source.";
    mirel_mod_t mod{};
    mirel_mod_set_source1(&mod, 7, MIREL_MOD_CC | MIREL_MOD_SIN);
    // A lone sine flag sets the source number to 0 but keeps the flags exactly as given.
    EXPECT_EQ(mirel_mod_get_source1(&mod), 0);
    EXPECT_EQ(mirel_mod_get_flags1(&mod), MIREL_MOD_CC | MIREL_MOD_SIN);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, message), 1);

    mirel_mod_set_source2(&mod, MIREL_MOD_VELOCITY, MIREL_MOD_SIN | MIREL_MOD_BIPOLAR | MIREL_MOD_NEGATIVE);
    EXPECT_EQ(mirel_mod_get_source2(&mod), 0);
    EXPECT_EQ(mirel_mod_get_flags2(&mod), MIREL_MOD_SIN | MIREL_MOD_BIPOLAR | MIREL_MOD_NEGATIVE);
    // The log is not cleared between the two calls, so the count reaches 2.
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, message), 2);

    // With a curve bit beside it the source is kept and maps linearly.
    log.clear();
    mirel_mod_set_source1(&mod, 7, MIREL_MOD_CC | 0x84);
    mirel_mod_set_source2(&mod, MIREL_MOD_KEY, 0x88);
    // With these flag values no error is logged and both source numbers are kept.
    EXPECT_EQ(mirel_mod_get_source1(&mod), 7);
    EXPECT_EQ(mirel_mod_get_flags1(&mod), MIREL_MOD_CC | 0x84);
    EXPECT_EQ(mirel_mod_get_source2(&mod), MIREL_MOD_KEY);
    EXPECT_TRUE(log.entries().empty());
    mirel_channel_t channel = make_channel();
    channel.cc[7] = 32;
    mirel_mod_set_amount(&mod, 1.0);
    // Key 64 gives 64/128 and controller 7 at 32 gives 32/128, so the product is 0.125 x amount 1,
    // which is linear despite the flags.
    EXPECT_EQ(mirel_mod_evaluate(&mod, &channel, 64, 100), (64.0 / 128.0) * (32.0 / 128.0));
}

TEST_F(ModLog, InvalidTransformKeepsThePreviousOne)
{
    mirel_mod_t mod{};
    mirel_mod_set_transform(&mod, MIREL_MOD_TRANSFORM_ABS);
    // Rejected numbers: negatives, values around and between the accepted ones, and one above a
    // byte.
    for (int type : {1, 3, 4, 6, -1, -2, 256}) {
        log.clear();
        mirel_mod_set_transform(&mod, type);
        // A rejected type leaves the transform set before it in place.
        EXPECT_EQ(mirel_mod_get_transform(&mod), MIREL_MOD_TRANSFORM_ABS) << type;
        EXPECT_EQ(log.count(MIREL_LOG_ERROR,
                            "mirel_mod_set_transform() called with invalid transform type " + std::to_string(type)),
                  1);
        EXPECT_EQ(log.entries().size(), 1u);
    }
    log.clear();
    // 0 and 2 are accepted without any log entry.
    mirel_mod_set_transform(&mod, 0);
    EXPECT_EQ(mirel_mod_get_transform(&mod), 0);
    mirel_mod_set_transform(&mod, 2);
    EXPECT_EQ(mirel_mod_get_transform(&mod), 2);
    EXPECT_TRUE(log.entries().empty());
}

TEST(ModRecord, IdentityComparesSourcesFlagsAndDestinationOnly)
{
    mirel_mod_t a = make_mod(2, 1, 3, 0, 8, -2400.0);
    mirel_mod_t b = make_mod(2, 1, 3, 0, 8, 100.0);
    b.trans = 2;
    int token = 0;
    b.custom_mapping = recording_mapping;
    b.data = &token;
    // Identity ignores amount, transform, mapping function and data, and a record is identical to
    // itself.
    EXPECT_EQ(mirel_mod_test_identity(&a, &b), 1);
    EXPECT_EQ(mirel_mod_test_identity(&a, &a), 1);

    // Each block copies a and changes exactly one of the compared fields.
    mirel_mod_t c = a;
    c.dest = 9;
    EXPECT_EQ(mirel_mod_test_identity(&a, &c), 0);
    c = a;
    c.src1 = 4;
    EXPECT_EQ(mirel_mod_test_identity(&a, &c), 0);
    c = a;
    c.flags1 = 0;
    EXPECT_EQ(mirel_mod_test_identity(&a, &c), 0);
    c = a;
    c.src2 = 2;
    EXPECT_EQ(mirel_mod_test_identity(&a, &c), 0);
    c = a;
    c.flags2 = MIREL_MOD_CC;
    EXPECT_EQ(mirel_mod_test_identity(&a, &c), 0);
}

TEST(ModRecord, HasSourceMatchesNumberAndKind)
{
    mirel_mod_t mod = make_mod(7, MIREL_MOD_CC, MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, 48, 1.0);
    // Kinds 1 and 16 both ask for a controller source and kind 0 asks for a general one; both
    // slots are searched.
    EXPECT_EQ(mirel_mod_has_source(&mod, 1, 7), 1);
    EXPECT_EQ(mirel_mod_has_source(&mod, 16, 7), 1);
    // 7 appears only as a controller number, so asking for it as a general source finds nothing.
    EXPECT_EQ(mirel_mod_has_source(&mod, 0, 7), 0);
    EXPECT_EQ(mirel_mod_has_source(&mod, 0, MIREL_MOD_PITCHWHEEL), 1);
    EXPECT_EQ(mirel_mod_has_source(&mod, 1, MIREL_MOD_PITCHWHEEL), 0);
    EXPECT_EQ(mirel_mod_has_source(&mod, 1, 8), 0);
    EXPECT_EQ(mirel_mod_has_source(&mod, 0, 8), 0);
    // -1 matches no source.
    EXPECT_EQ(mirel_mod_has_source(&mod, 1, -1), 0);

    mirel_mod_t cc2 = make_mod(MIREL_MOD_VELOCITY, 0, 11, MIREL_MOD_CC, 48, 1.0);
    // Source 2 is searched too: controller 11 sits in the second slot.
    EXPECT_EQ(mirel_mod_has_source(&cc2, 1, 11), 1);
    EXPECT_EQ(mirel_mod_has_source(&cc2, 0, MIREL_MOD_VELOCITY), 1);
    EXPECT_EQ(mirel_mod_has_source(&cc2, 1, MIREL_MOD_VELOCITY), 0);
}

TEST(ModRecord, HasDest)
{
    mirel_mod_t mod = make_mod(2, 0, 0, 0, MIREL_GEN_ATTENUATION, 1.0);
    EXPECT_EQ(mirel_mod_has_dest(&mod, MIREL_GEN_ATTENUATION), 1);
    EXPECT_EQ(mirel_mod_has_dest(&mod, MIREL_GEN_PAN), 0);
    // -1 matches no destination.
    EXPECT_EQ(mirel_mod_has_dest(&mod, -1), 0);
}

TEST(ModRecord, NullRecordsAreIgnored)
{
    mirel_mod_t mod = make_mod(2, 0, 3, 0, 8, 1.0);
    // Every setter, and clone with null on either side, does nothing; mod must stay as it was
    // built.
    mirel_mod_set_source1(nullptr, 1, 0);
    mirel_mod_set_source2(nullptr, 1, 0);
    mirel_mod_set_dest(nullptr, 1);
    mirel_mod_set_amount(nullptr, 1.0);
    mirel_mod_set_custom_mapping(nullptr, recording_mapping, nullptr);
    mirel_mod_set_transform(nullptr, 2);
    mirel_mod_clone(nullptr, &mod);
    mirel_mod_clone(&mod, nullptr);
    EXPECT_EQ(mod.src1, 2);
    // Getters on null return 0, and the identity, source and destination tests return 0 (false).
    EXPECT_EQ(mirel_mod_get_source1(nullptr), 0);
    EXPECT_EQ(mirel_mod_get_flags1(nullptr), 0);
    EXPECT_EQ(mirel_mod_get_source2(nullptr), 0);
    EXPECT_EQ(mirel_mod_get_flags2(nullptr), 0);
    EXPECT_EQ(mirel_mod_get_dest(nullptr), 0);
    EXPECT_EQ(mirel_mod_get_amount(nullptr), 0.0);
    EXPECT_EQ(mirel_mod_get_transform(nullptr), 0);
    EXPECT_EQ(mirel_mod_test_identity(nullptr, &mod), 0);
    EXPECT_EQ(mirel_mod_test_identity(&mod, nullptr), 0);
    EXPECT_EQ(mirel_mod_has_source(nullptr, 0, 2), 0);
    EXPECT_EQ(mirel_mod_has_dest(nullptr, 8), 0);
    delete_mirel_mod(nullptr);
    mirel_mod_free_list(nullptr);
    // Validating a null record gives 0, not valid.
    EXPECT_EQ(mirel_mod_validate_sources(nullptr, "x"), 0);
}

TEST(ModRecord, FreeListFreesEveryRecord)
{
    mirel_mod_t *first = nullptr;
    // Each new record is placed at the head, so first ends up at the last one created, and the
    // next links chain through all five.
    for (int i = 0; i < 5; i++) {
        mirel_mod_t *mod = new_mirel_mod();
        ASSERT_NE(mod, nullptr);
        mod->next = first;
        first = mod;
    }
    // The sanitizer build reports any record left behind.
    mirel_mod_free_list(first);
}

// ------------------------------------------------------------------------------------------
// Source check.

struct validate_case {
    // One validation case: the source numbers and flags, and in valid the return expected from
    // mirel_mod_validate_sources, 1 or 0.
    int src1;
    int flags1;
    int src2;
    int flags2;
    int valid;
    const char *message; // the warning with the name "zone/mod0", or null for none
};

// The rows fix the order of the checks: an invalid general source 2 is reported before an invalid
// controller source 1, and when both sources fail only the source 1 failure is reported. Source 1
// none passes with a warning, even beside a source 2 that would otherwise fail.
const validate_case validate_cases[] = {
    // Valid general sources.
    {MIREL_MOD_VELOCITY, 0, MIREL_MOD_NONE, 0, 1, nullptr},
    {MIREL_MOD_KEY, 0, MIREL_MOD_VELOCITY, 0, 1, nullptr},
    {MIREL_MOD_KEYPRESSURE, 0, MIREL_MOD_KEY, 0, 1, nullptr},
    {MIREL_MOD_CHANNELPRESSURE, 0, MIREL_MOD_KEYPRESSURE, 0, 1, nullptr},
    {MIREL_MOD_PITCHWHEEL, 2, MIREL_MOD_PITCHWHEELSENS, 0, 1, nullptr},
    {MIREL_MOD_PITCHWHEELSENS, 0, MIREL_MOD_CHANNELPRESSURE, 0, 1, nullptr},
    {MIREL_MOD_VELOCITY, 0, MIREL_MOD_PITCHWHEEL, 0, 1, nullptr},
    // Source 1 none: accepted at once, source 2 not examined.
    {MIREL_MOD_NONE, 0, MIREL_MOD_NONE, 0, 1, "Modulator with source 1 set to none zone/mod0.src1=0"},
    {MIREL_MOD_NONE, 0, 99, 0, 1, "Modulator with source 1 set to none zone/mod0.src1=0"},
    {MIREL_MOD_NONE, 0, 0, MIREL_MOD_CC, 1, "Modulator with source 1 set to none zone/mod0.src1=0"},
    // Invalid general source 1.
    {1, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=1"},
    {4, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=4"},
    {15, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=15"},
    {17, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=17"},
    {127, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=127"},
    {255, 0, 0, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src1=255"},
    // Invalid general source 2.
    {MIREL_MOD_VELOCITY, 0, 1, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src2=1"},
    {MIREL_MOD_VELOCITY, 0, 20, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src2=20"},
    // Source 2 is checked before a controller source 1.
    {0, MIREL_MOD_CC, 5, 0, 0, "Invalid modulator, using non-CC source zone/mod0.src2=5"},
    // Controller sources.
    {1, MIREL_MOD_CC, 0, 0, 1, nullptr},
    {7, MIREL_MOD_CC, 11, MIREL_MOD_CC, 1, nullptr},
    {119, MIREL_MOD_CC, 64, MIREL_MOD_CC, 1, nullptr},
    {0, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=0"},
    {6, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=6"},
    {32, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=32"},
    {38, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=38"},
    {98, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=98"},
    {99, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=99"},
    {100, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=100"},
    {101, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=101"},
    {120, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=120"},
    {127, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=127"},
    {200, MIREL_MOD_CC, 0, 0, 0, "Invalid modulator, using CC source zone/mod0.src1=200"},
    {2, MIREL_MOD_CC, 0, 0, 1, nullptr},
    {97, MIREL_MOD_CC, 102, MIREL_MOD_CC, 1, nullptr},
    {MIREL_MOD_VELOCITY, 0, 0, MIREL_MOD_CC, 0, "Invalid modulator, using CC source zone/mod0.src2=0"},
    {MIREL_MOD_VELOCITY, 0, 101, MIREL_MOD_CC, 0, "Invalid modulator, using CC source zone/mod0.src2=101"},
    {MIREL_MOD_VELOCITY, 0, 121, MIREL_MOD_CC, 0, "Invalid modulator, using CC source zone/mod0.src2=121"},
    // The first failure decides.
    {6, MIREL_MOD_CC, 38, MIREL_MOD_CC, 0, "Invalid modulator, using CC source zone/mod0.src1=6"},
    {1, 0, 38, MIREL_MOD_CC, 0, "Invalid modulator, using non-CC source zone/mod0.src1=1"},
};

TEST_F(ModLog, ValidateSourcesCases)
{
    for (const validate_case &c : validate_cases) {
        SCOPED_TRACE(std::to_string(c.src1) + "/" + std::to_string(c.flags1) + " " + std::to_string(c.src2) + "/" +
                     std::to_string(c.flags2));
        mirel_mod_t mod{};
        // Fields are written directly, bypassing the setters, so no setter check can change the
        // case before validation.
        mod.src1 = static_cast<uint8_t>(c.src1);
        mod.flags1 = static_cast<uint8_t>(c.flags1);
        mod.src2 = static_cast<uint8_t>(c.src2);
        mod.flags2 = static_cast<uint8_t>(c.flags2);
        mod.dest = MIREL_GEN_ATTENUATION;

        log.clear();
        EXPECT_EQ(mirel_mod_validate_sources(&mod, "zone/mod0"), c.valid);
        if (c.message != nullptr) {
            // The message is logged at warning level and is the only entry.
            EXPECT_EQ(log.count(MIREL_LOG_WARN, c.message), 1);
            EXPECT_EQ(log.entries().size(), 1u);
        } else {
            EXPECT_TRUE(log.entries().empty());
        }

        // Without a name the verdict is the same and nothing is logged.
        log.clear();
        // A null name suppresses the warning but not the verdict.
        EXPECT_EQ(mirel_mod_validate_sources(&mod, nullptr), c.valid);
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST_F(ModLog, ValidateSourcesUsesTheCallersName)
{
    mirel_mod_t mod = make_mod(0, MIREL_MOD_CC, 0, 0, 48, 1.0);
    // The caller's name appears before ".src1=" in the warning.
    EXPECT_EQ(mirel_mod_validate_sources(&mod, "api mirel_synth_add_default_mod mod"), 0);
    EXPECT_TRUE(
        log.contains(MIREL_LOG_WARN, "Invalid modulator, using CC source api mirel_synth_add_default_mod mod.src1=0"));
}

// The modulators a synthesizer installs by default all pass the check.
TEST(ModValidate, DefaultModulatorsAreValid)
{
    // Ten modulators in the form the synthesizer installs them; each must pass with no name, so
    // nothing is logged and the log is not checked.
    const mirel_mod_t defaults[] = {
        make_mod(MIREL_MOD_VELOCITY, MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION,
                 960.0),
        make_mod(MIREL_MOD_VELOCITY, MIREL_MOD_NEGATIVE, MIREL_MOD_VELOCITY, MIREL_MOD_SWITCH, MIREL_GEN_FILTERFC,
                 -2400.0),
        make_mod(MIREL_MOD_CHANNELPRESSURE, 0, MIREL_MOD_NONE, 0, MIREL_GEN_VIBLFOTOPITCH, 50.0),
        make_mod(1, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_VIBLFOTOPITCH, 50.0),
        make_mod(7, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION,
                 960.0),
        make_mod(10, MIREL_MOD_CC | MIREL_MOD_BIPOLAR, MIREL_MOD_NONE, 0, MIREL_GEN_PAN, 500.0),
        make_mod(11, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION,
                 960.0),
        make_mod(91, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_REVERBSEND, 200.0),
        make_mod(93, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_CHORUSSEND, 200.0),
        make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, MIREL_MOD_PITCHWHEELSENS, 0, MIREL_GEN_PITCH, 12700.0),
    };
    for (const mirel_mod_t &mod : defaults)
        EXPECT_EQ(mirel_mod_validate_sources(&mod, nullptr), 1) << int(mod.src1);
}

} // namespace
