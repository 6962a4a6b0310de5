/*
 * Checks the conversions in engine/conv.h against closed formulas and hand-picked edge values.
 * These include pitch in cents to Hz (440 Hz at 6900 cents), cutoff clamping and its round trip
 * through Hz, centibels to amplitude, timecents to seconds with clamps for each envelope kind, pan
 * and balance gains, and the concave and convex curves. Each test calls the functions directly and
 * compares exact or tolerance-bounded results, so no test depends on another.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/conv.h"

namespace {

TEST(ConvCents, WholeCentsAndOctaves)
{
    // 6900 cents gives exactly 440 Hz, and 0 cents gives 440 * 2^(-6900/1200).
    EXPECT_EQ(mirel_conv_cents_to_hz(6900), 440.0);
    EXPECT_NEAR(mirel_conv_cents_to_hz(0), 8.1757989156437, 1e-12);
    // A fractional part is dropped, so 6900.9 gives the same result as 6900.
    EXPECT_EQ(mirel_conv_cents_to_hz(6900.9), mirel_conv_cents_to_hz(6900));
    // -300 - 6900 = -7200 cents, which is six octaves down, so the result is 440 / 64 = 6.875
    // exactly.
    EXPECT_EQ(mirel_conv_cents_to_hz(-300), 6.875);
    // -301 cents: remainder 1199 of the octave below.
    EXPECT_DOUBLE_EQ(mirel_conv_cents_to_hz(-301), 6.875 * std::pow(2.0, 1199.0 / 1200.0) / 2.0);
    // The step of 37 cents lands on many different remainders within an octave. The tolerance is
    // relative, 1e-9 of the result, so high and low pitches are held to the same precision.
    for (int c = -2400; c <= 14000; c += 37)
        EXPECT_NEAR(mirel_conv_cents_to_hz(c), 440.0 * std::pow(2.0, (c - 6900) / 1200.0),
                    1e-9 * mirel_conv_cents_to_hz(c))
            << c;
}

TEST(ConvCents, PitchesFarOutsideHearing)
{
    // Octaves past the width of an integer shift keep the formula; beyond a million cents the
    // result stays where it is; NaN gives the lowest.
    for (double c : {37500.0, 38100.0, 38700.0, 152400.0, 164400.0, -36000.0, -38100.0, -152400.0})
        EXPECT_NEAR(mirel_conv_cents_to_hz(c) / (440.0 * std::pow(2.0, (c - 6900) / 1200.0)), 1.0, 1e-9) << c;
    // Pairs an input with the in-range input whose result it must match exactly.
    struct limit_case {
        double cents;
        double same_as;
    };
    // Inputs beyond plus or minus a million cents, including both infinities, behave like the
    // nearest bound. NaN behaves like the lower bound.
    const limit_case limits[] = {{2e6, 1e6}, {1e300, 1e6}, {INFINITY, 1e6}, {-2e6, -1e6}, {-INFINITY, -1e6}, {NAN, -1e6}};
    for (const limit_case &l : limits) {
        EXPECT_EQ(mirel_conv_cents_to_hz(l.cents), mirel_conv_cents_to_hz(l.same_as)) << l.cents;
        EXPECT_TRUE(std::isfinite(mirel_conv_cents_to_hz(l.cents))) << l.cents;
    }
}

TEST(ConvCents, CutoffIsClamped)
{
    // The cutoff is clamped to 1500 to 13500 cents before conversion.
    EXPECT_EQ(mirel_conv_cutoff_cents_to_hz(20000), mirel_conv_cents_to_hz(13500));
    EXPECT_EQ(mirel_conv_cutoff_cents_to_hz(1499), mirel_conv_cents_to_hz(1500));
    // 0 is clamped up to 1500, giving 440 * 2^((1500 - 6900) / 1200) = 440 * 2^-4.5, about 19.45
    // Hz.
    EXPECT_NEAR(mirel_conv_cutoff_cents_to_hz(0), 19.45, 0.01);
    // 1e9 is clamped to 13500, giving 440 * 2^5.5, about 19912.1 Hz.
    EXPECT_NEAR(mirel_conv_cutoff_cents_to_hz(1e9), 19912.1, 0.1);
}

// The table of cutoffs in cents gives, bit for bit, what the conversion to Hz and back gives, on
// whole and fractional cents and at and past both ends of the range. NaN, which the conversion to
// Hz takes for a pitch far below hearing, reads as the lowest cutoff.
TEST(ConvCents, CutoffRoundTripTable)
{
    // The list includes values below, at and above both ends of the cutoff range, plus fractional
    // cents next to each end.
    const double cents[] = {-1e9, -1.0, 0.0, 1499.99, 1500.0, 1500.5, 2000.25, 6900.0, 6900.999, 9876.5,
                            13499.0, 13499.9, 13500.0, 13500.5, 20000.0, 1e9};
    for (double c : cents)
        EXPECT_EQ(mirel_conv_cutoff_cents(c), mirel_conv_hz_to_cents(mirel_conv_cutoff_cents_to_hz(c))) << c;
    // Adding 0.75 to each whole cent must not change the table result, so the table ignores the
    // fractional part. ASSERT stops at the first mismatch instead of reporting thousands of them.
    for (int c = MIREL_CUTOFF_MIN_CENTS; c <= MIREL_CUTOFF_MAX_CENTS; c += 7)
        ASSERT_EQ(mirel_conv_cutoff_cents(c + 0.75), mirel_conv_hz_to_cents(mirel_conv_cutoff_cents_to_hz(c))) << c;
    EXPECT_EQ(mirel_conv_cutoff_cents(std::nan("")), mirel_conv_cutoff_cents(MIREL_CUTOFF_MIN_CENTS));
}

TEST(ConvAttenuation, TableEdges)
{
    // The amplitude is 10^(-cb/200), with fractional centibels dropped.
    EXPECT_EQ(mirel_conv_cb_to_amp(0), 1.0);
    EXPECT_EQ(mirel_conv_cb_to_amp(1440.9), std::pow(10.0, -1440.0 / 200.0));
    // Anything past 1440 cB gives silence, exactly 0.
    EXPECT_EQ(mirel_conv_cb_to_amp(1441), 0.0);
    // Negative centibels give gain: -200 cB is 10 times louder.
    EXPECT_DOUBLE_EQ(mirel_conv_cb_to_amp(-200), 10.0);
    EXPECT_EQ(mirel_conv_cb_to_amp(200.7), mirel_conv_cb_to_amp(200));
}

TEST(ConvTimecents, ClampsPerKind)
{
    // The lowest timecent value, -32768, means no delay at all. The next value, -32767, is clamped
    // to -12000, which is 2^-10 seconds.
    EXPECT_EQ(mirel_conv_tc_to_sec_delay(-32768), 0.0);
    EXPECT_EQ(mirel_conv_tc_to_sec_delay(-32767), std::pow(2.0, -10.0));
    // Delay is capped at 5000 timecents, while attack and release are capped at 8000.
    EXPECT_EQ(mirel_conv_tc_to_sec_delay(6000), std::pow(2.0, 5000.0 / 1200.0));
    EXPECT_EQ(mirel_conv_tc_to_sec_attack(9000), std::pow(2.0, 8000.0 / 1200.0));
    EXPECT_EQ(mirel_conv_tc_to_sec_release(9000), std::pow(2.0, 8000.0 / 1200.0));
    // Release far below its floor gives 0 seconds. Plain mirel_conv_tc_to_sec applies no clamp, as
    // the next check shows.
    EXPECT_EQ(mirel_conv_tc_to_sec_release(-40000), 0.0);
    EXPECT_EQ(mirel_conv_tc_to_sec(-40000), std::pow(2.0, -40000.0 / 1200.0));
    // Zero and tiny durations map to the lowest timecent value instead of minus infinity.
    EXPECT_EQ(mirel_conv_sec_to_tc(0), -32768.0);
    EXPECT_EQ(mirel_conv_sec_to_tc(1e-300), -32768.0);
    EXPECT_NEAR(mirel_conv_sec_to_tc(2.0), 1200.0, 1e-9);
    // 880 Hz is one octave, 1200 cents, above the 440 Hz at 6900 cents.
    EXPECT_NEAR(mirel_conv_hz_to_cents(880.0), 8100.0, 1e-9);
}

TEST(ConvPan, SidesAndCentre)
{
    // The second argument picks a side. Full pan to -500 gives side 1 full gain and side 0 none.
    EXPECT_EQ(mirel_conv_pan(-500, 1), 1.0);
    EXPECT_EQ(mirel_conv_pan(-500, 0), 0.0);
    EXPECT_EQ(mirel_conv_pan(500, 0), 1.0);
    EXPECT_EQ(mirel_conv_pan(0, 1), mirel_conv_pan(0, 0));
    // The centre gain is the same on both sides and close to, but not exactly, the square root of
    // one half.
    EXPECT_NEAR(mirel_conv_pan(0, 1), 0.7066, 1e-4);
    // Positive balance attenuates side 1 by that many centibels: 300 cB gives 10^-1.5. Side 0
    // stays at unity, and negative balance leaves side 1 at unity.
    EXPECT_EQ(mirel_conv_balance(300, 1), mirel_conv_cb_to_amp(300));
    EXPECT_NEAR(mirel_conv_balance(300, 1), std::pow(10.0, -1.5), 1e-15);
    EXPECT_EQ(mirel_conv_balance(300, 0), 1.0);
    EXPECT_EQ(mirel_conv_balance(-300, 1), 1.0);
    EXPECT_EQ(mirel_conv_balance(0, 0), 1.0);
}

TEST(ConvCurves, ConcaveAndConvex)
{
    // The convex curve saturates at 1 from 127 upwards. The concave curve is 0 at or below 0.
    EXPECT_EQ(mirel_conv_convex(127), 1.0);
    EXPECT_EQ(mirel_conv_convex(500), 1.0);
    EXPECT_EQ(mirel_conv_concave(-0.1), 0.0);
    EXPECT_EQ(mirel_conv_concave(0), 0.0);
    // The two curves are mirror images: convex(j) = 1 - concave(127 - j).
    for (int j = 0; j <= 127; j++)
        EXPECT_NEAR(mirel_conv_convex(j), 1.0 - mirel_conv_concave(127 - j), 1e-15) << j;
    EXPECT_NEAR(mirel_conv_concave(126), (400.0 / 960.0) * std::log10(127.0), 1e-15);
    // Linear between neighbouring entries.
    EXPECT_NEAR(mirel_conv_concave(64.25), 0.75 * mirel_conv_concave(64) + 0.25 * mirel_conv_concave(65), 1e-15);
}

} // namespace
