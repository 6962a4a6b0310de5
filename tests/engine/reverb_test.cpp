/*
 * Tests the eight-line reverb model. Construction sizes the lines from the highest rate and the
 * current rate. mirel_revmodel_set clamps the parameters and derives the output gains and decay
 * coefficients. The process functions are checked frame by frame against ReferenceReverb, a second
 * double-precision model of the same network. Models come from make_rev, whose unique_ptr deleter
 * frees them with delete_mirel_revmodel, and are fed 64-frame blocks of seeded noise, often
 * followed by silence so the tail rings out. Two globals, mirel_revmodel_by_block and
 * mirel_rvoice_simd_enabled, select processing paths; the bit-exactness test switches them and
 * sets them back.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/reverb.h"
#include "engine/rvoice.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::LogTest;

// Nominal delay of each line in frames at 44100 Hz before doubling. Line i holds 2·base_delays[i]
// frames plus room for the modulation, so 601 gives 1202 + 4 + 1 = 1207 slots.
constexpr int base_delays[8] = {601, 691, 773, 839, 919, 997, 1061, 1129};
// Offset kept in the lines. The reference fills each buffer with it, adds it to every input frame
// and subtracts it from each output sum. Passing it through float makes it equal bit for bit to
// the value the model stores, which the exact comparisons in LineSizesAt44100 and
// LevelZeroIsSilent rely on.
const double dc = static_cast<double>(1e-8f);

// Lets RevPtr free a model through delete_mirel_revmodel; unique_ptr calls the deleter only for a
// non-null pointer.
struct RevDeleter {
    void operator()(mirel_revmodel_t *rev) const { delete_mirel_revmodel(rev); }
};
using RevPtr = std::unique_ptr<mirel_revmodel_t, RevDeleter>;

// Returns an empty RevPtr when creation fails, so callers check it with ASSERT_TRUE before using
// it.
RevPtr make_rev(double rmax, double sr)
{
    return RevPtr(new_mirel_revmodel(rmax, sr));
}

// The same seed gives the same sequence, so both models in a comparison and repeated runs see
// identical input in [-1, 1).
std::vector<double> noise(int frames, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(frames);
    for (auto &x : v)
        x = dist(gen);
    return v;
}

// A second, independent model of the network written from the formulas of the design, used as
// the reference for the processing tests.
class ReferenceReverb
{
  public:
    // Does construction and mirel_revmodel_set in one step, for a model whose highest rate equals
    // sr. At or below 44100 the length factor stays 2 and the depth 4, so lines never shrink;
    // above it both grow with the rate, e.g. 48000 gives k ≈ 2.177 and m ≈ 4.354.
    ReferenceReverb(double sr, double roomsize, double damp, double width, double level)
    {
        double k = 2.0, m = 4.0;
        if (sr > 44100.0) {
            k = 2.0 * sr / 44100.0;
            m = 4.0 * sr / 44100.0;
        }
        // 314.159.../sr equals 2π·50/sr. The oscillator advances by this phase once every 50
        // frames, which makes one cycle per second; sr passes through float to match the model.
        const double w = 314.1592653589793 / static_cast<double>(static_cast<float>(sr));
        for (int i = 0; i < 8; i++) {
            Line &l = lines_[i];
            const int length = static_cast<int>(k * base_delays[i]);
            // Depth is held below the line length so a modulated read stays inside the buffer.
            if (m >= length)
                m = length - 1;
            l.depth = static_cast<int>(m);
            // Nominal length plus depth plus one slot, all set to the offset; m is fractional
            // above 44100 and the sum is truncated.
            l.buf.assign(static_cast<size_t>(m + length + 1), dc);
            // Reads start centred at depth + 1, and the oscillator swings them by up to depth
            // either side.
            l.center = m + 1;
            // A count of 50 makes the first frame step the oscillator and compute a read position.
            l.count = 50;
            // Each oscillator starts 45 degrees after the previous one. b1 and b2 hold sin(p) and
            // sin(p − w), the two earlier outputs that the recursion v = 2cos(w)·b1 − b2 needs.
            const double p = i * 45.0 * M_PI / 180.0;
            l.a1 = 2 * std::cos(w);
            l.b1 = std::sin(p);
            l.b2 = std::sin(p - w);
            // sin(π/2 − w) is cos(w). It is placed in b2 when the oscillator is clipped at ±1, so
            // the oscillator turns back from the peak.
            l.reset = std::sin(M_PI / 2 - w);
        }

        // wet shrinks as width grows, wet1 is the direct gain and wet2 the cross-feed. For level
        // 0.7 and width 0.5: wet = 3.5/1.1 ≈ 3.182, wet1 ≈ 2.386 and wet2 ≈ 0.795.
        const double wet = level * 5 / (1 + static_cast<double>(0.2f) * width);
        const double wet1 = wet * (width / 2 + 0.5);
        wet2_ = wet * (1 - width) / 2;
        // Every line gain is ±wet1. Signs alternate line by line on the left and pair by pair on
        // the right, so the two sums combine the same eight lines differently.
        for (int j = 0; j < 8; j++) {
            gl_[j] = j % 2 == 1 ? -wet1 : wet1;
            gr_[j] = (j == 2 || j == 3 || j == 6 || j == 7) ? -wet1 : wet1;
        }
        // The cross-feed is applied to sums that already carry wet1, so wet2 is kept as a ratio
        // (1/3 in the example above). With wet1 at or below 0 (level 0, or width at or below −1)
        // wet2 is left unscaled.
        if (wet1 > 0)
            wet2_ /= wet1;

        // lmax is the nominal length of the longest line, 2258 at 44100. f1 and f2 are its
        // per-pass gains for a fall of 10^-3 (60 dB) over 12.5 s and 0.7 s. Room size interpolates
        // linearly between these gains, and t60 is the decay time the result implies: 0.7 s at
        // room size 0.
        const int lmax = static_cast<int>(lines_[7].buf.size()) - lines_[7].depth - 1;
        const double f1 = std::pow(10.0, static_cast<float>(-3.0f * lmax / 12.5f) / sr);
        const double f2 = std::pow(10.0, static_cast<float>(-3.0f * lmax / 0.7f) / sr);
        const double h = std::log(f2 + roomsize * (f1 - f2));
        const double t60 = -3 * std::log(10.0) * lmax / (sr * h);
        // With no damping alpha is 1 and l is 0, so b1_ = 1 and b2_ = 0 and the tone filter passes
        // the input unchanged. Damping lowers alpha, which gives b2_ = b1_ − 1 > 0.
        const double alpha = 1 / (1 + damp / (-h / 4));
        const double l = (1 - std::sqrt(alpha)) / (1 + std::sqrt(alpha));
        b1_ = 1 / (1 - l);
        b2_ = l * b1_;
        // Each line gets the gain that falls 60 dB in t60 over its own length. The damping y =
        // b0·r + o·y_prev has a low-frequency gain of b0/(1 − o) = g, so damping shapes only
        // higher frequencies; o is 0 when alpha is 1.
        for (auto &line : lines_) {
            const int li = static_cast<int>(line.buf.size()) - line.depth - 1;
            const double g = std::pow(10.0, -3.0 * li / (sr * t60));
            const double o = (1 - 1 / alpha) * std::log(g) / 4;
            line.b0 = g * (1 - o);
            line.da1 = -o;
        }
    }

    // Produces one stereo frame and moves every line on by one frame. All state carries over, so
    // frames must be fed in input order.
    void frame(double in, double *left, double *right)
    {
        // The input is scaled by 0.1 (through float, as in the model) and the offset is added
        // before the tone filter.
        const double x = static_cast<double>(0.1f) * in + dc;
        double s = 0, lsum = 0, rsum = 0, y[8];
        for (int i = 0; i < 8; i++) {
            Line &l = lines_[i];
            const int size = static_cast<int>(l.buf.size());
            int n;
            // Every 50th frame the oscillator steps, the read index is recomputed from centre +
            // depth·v and the fraction is kept for interpolation. In between, the read index
            // follows on from the previous read. The centre moves 50 slots per update to keep pace
            // with the writes.
            if (++l.count >= 50) {
                l.count = 0;
                double v = l.a1 * l.b1 - l.b2;
                l.b2 = l.b1;
                // Clipping also resets b2, so the next step turns back from ±1 instead of running
                // past it.
                if (v >= 1) {
                    v = 1;
                    l.b2 = l.reset;
                }
                if (v <= -1) {
                    v = -1;
                    l.b2 = -l.reset;
                }
                l.b1 = v;
                const double p = l.center + l.depth * v;
                // A negative position steps one further down before truncating. The index then
                // wraps into [0, size) by adding or subtracting size once.
                const double ip = p < 0 ? std::trunc(p - 1) : std::trunc(p);
                n = static_cast<int>(ip);
                n = p < 0 ? n + size : (n >= size ? n - size : n);
                l.frac = p - ip;
                l.center = std::fmod(l.center + 50, size);
            } else {
                n = l.out;
            }
            const int next = (n + 1) % size;
            l.out = next;
            // Interpolated read. The difference is taken against the previous interpolated value,
            // not buf[n], so each result depends on all earlier reads of this line.
            const double r = l.buf[n] + l.frac * (l.buf[next] - l.interp);
            l.interp = r;
            // One-pole damping: with da1 equal to −o this is b0·r + o·(previous output).
            y[i] = l.b0 * r - l.da1 * l.damp;
            l.damp = y[i];
            s += y[i];
            lsum += gl_[i] * y[i];
            rsum += gr_[i] * y[i];
        }
        // Each line is written with its own output minus a quarter of the sum of all eight, i.e.
        // the matrix I − (2/8)·ones, plus the tone-filtered input. Every read happens in the first
        // loop, before the second loop writes anything.
        const double t = b1_ * x - b2_ * tone_ - 0.25 * s;
        tone_ = x;
        for (int i = 0; i < 8; i++) {
            Line &l = lines_[i];
            l.buf[l.in] = t + y[i];
            l.in = (l.in + 1) % static_cast<int>(l.buf.size());
        }
        *left = (lsum - dc) + wet2_ * (rsum - dc);
        *right = (rsum - dc) + wet2_ * (lsum - dc);
    }

  private:
    // Per-line state. in is the write index and out the index after the last read; interp and damp
    // hold the previous interpolated and damped outputs. a1, b1, b2 and reset drive the
    // oscillator, and b0 and da1 drive the damping.
    struct Line {
        std::vector<double> buf;
        int depth = 0, count = 0, in = 0, out = 1;
        double center = 0, frac = 0, interp = 0, damp = 0;
        double a1 = 0, b1 = 0, b2 = 0, reset = 0, b0 = 0, da1 = 0;
    };
    Line lines_[8];
    double gl_[8], gr_[8];
    // tone_ holds the previous tone-filter input.
    double wet2_ = 0, b1_ = 0, b2_ = 0, tone_ = 0;
};

// Tolerance of 1e-12 absolute plus 1e-9 relative; the frame number identifies the first mismatch
// in the message.
void expect_close(double actual, double expected, const char *what, int frame)
{
    EXPECT_NEAR(actual, expected, 1e-12 + 1e-9 * std::fabs(expected)) << what << " frame " << frame;
}

class ReverbTest : public LogTest
{
};

// At 44100 the factors are exactly 2 and 4, so every size follows directly from base_delays.
TEST_F(ReverbTest, LineSizesAt44100)
{
    RevPtr rev = make_rev(44100, 44100);
    ASSERT_TRUE(rev);
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        SCOPED_TRACE(i);
        const mirel_rev_line_t &line = rev->lines[i];
        // 2·601 + 5 = 1207 for the shortest line and 2·1129 + 5 = 2263 for the longest; the
        // buffers start filled with the offset.
        EXPECT_EQ(line.size, 2 * base_delays[i] + 5);
        EXPECT_EQ(line.mod_depth, 4);
        EXPECT_EQ(line.size - line.mod_depth - 1, 2 * base_delays[i]);
        EXPECT_EQ(line.mod_rate, 50);
        EXPECT_EQ(line.mod_count, 50);
        EXPECT_EQ(line.center_pos, 5.0);
        EXPECT_EQ(line.line_in, 0);
        EXPECT_EQ(line.line_out, 1);
        for (int j = 0; j < line.size; j++)
            ASSERT_EQ(line.buf[j], dc) << j;
    }
    EXPECT_EQ(rev->lines[0].size, 1207);
    EXPECT_EQ(rev->lines[7].size, 2263);
    EXPECT_EQ(rev->samplerate, 44100.0);
    EXPECT_EQ(rev->samplerate_max, 44100.0);
    // Construction logs nothing.
    EXPECT_TRUE(log.entries().empty());
}

// At 22050 the sizes and depth stay those of 44100.
TEST_F(ReverbTest, BelowBaseRateLinesDoNotShrink)
{
    RevPtr rev = make_rev(22050, 22050);
    ASSERT_TRUE(rev);
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        EXPECT_EQ(rev->lines[i].size, 2 * base_delays[i] + 5);
        EXPECT_EQ(rev->lines[i].mod_depth, 4);
    }
}

TEST_F(ReverbTest, LinesSizedForHighestRateAndInitialisedForRate)
{
    RevPtr rev = make_rev(96000, 48000);
    ASSERT_TRUE(rev);
    EXPECT_EQ(rev->samplerate_max, 96000.0);
    EXPECT_EQ(rev->samplerate, 48000.0);
    const double kmax = 2.0 * 96000 / 44100, mmax = 4.0 * 96000 / 44100;
    const double m = 4.0 * 48000 / 44100;
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        SCOPED_TRACE(i);
        const int length = static_cast<int>(kmax * base_delays[i]);
        EXPECT_EQ(rev->lines[i].size, static_cast<int>(mmax + length + 1));
        EXPECT_EQ(rev->lines[i].mod_depth, static_cast<int>(m));
        EXPECT_EQ(rev->lines[i].center_pos, m + 1);
    }

    // A highest rate below the rate counts as the rate itself.
    RevPtr low = make_rev(8000, 48000);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->samplerate_max, 48000.0);
    EXPECT_EQ(low->lines[0].size, static_cast<int>(m + static_cast<int>(2.0 * 48000 / 44100 * 601) + 1));
}

// A rate of zero or below yields null, and delete accepts null.
TEST_F(ReverbTest, NonPositiveRateFails)
{
    EXPECT_EQ(new_mirel_revmodel(44100, 0), nullptr);
    EXPECT_EQ(new_mirel_revmodel(44100, -1), nullptr);
    delete_mirel_revmodel(nullptr);
}

// osc_reset equals cos(w), the same value as sin(π/2 − w) in the reference.
TEST_F(ReverbTest, OscillatorsStartAtTheirPhases)
{
    RevPtr rev = make_rev(44100, 44100);
    const double w = 2 * M_PI * 50 / 44100.0;
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        SCOPED_TRACE(i);
        const double p = i * M_PI / 4;
        EXPECT_NEAR(rev->lines[i].osc_a1, 2 * std::cos(w), 1e-15);
        EXPECT_NEAR(rev->lines[i].osc_buffer1, std::sin(p), 1e-15);
        EXPECT_NEAR(rev->lines[i].osc_buffer2, std::sin(p - w), 1e-15);
        EXPECT_NEAR(rev->lines[i].osc_reset, std::cos(w), 1e-15);
    }
}

// Room size, damping and level are clamped to [0, 1]; width is stored as given, even 7 and −2, and
// nothing is logged.
TEST_F(ReverbTest, ParametersClampedExceptWidth)
{
    RevPtr rev = make_rev(44100, 44100);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 1.5, -0.5, 7.0, 2.0);
    EXPECT_EQ(rev->roomsize, 1.0);
    EXPECT_EQ(rev->damp, 0.0);
    EXPECT_EQ(rev->width, 7.0);
    EXPECT_EQ(rev->level, 1.0);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, -3, 4, -2.0, -1);
    EXPECT_EQ(rev->roomsize, 0.0);
    EXPECT_EQ(rev->damp, 1.0);
    EXPECT_EQ(rev->width, -2.0);
    EXPECT_EQ(rev->level, 0.0);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ReverbTest, OnlyFlaggedParametersChange)
{
    RevPtr rev = make_rev(44100, 44100);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.2, 0.3, 0.4, 0.5);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_DAMPING | MIREL_REVMODEL_SET_LEVEL, 0.9, 0.6, 0.9, 0.7);
    EXPECT_EQ(rev->roomsize, 0.2);
    EXPECT_EQ(rev->damp, 0.6);
    EXPECT_EQ(rev->width, 0.4);
    EXPECT_EQ(rev->level, 0.7);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ROOMSIZE | MIREL_REVMODEL_SET_WIDTH, 0.8, 0.0, 1.0, 0.0);
    EXPECT_EQ(rev->roomsize, 0.8);
    EXPECT_EQ(rev->damp, 0.6);
    EXPECT_EQ(rev->width, 1.0);
    EXPECT_EQ(rev->level, 0.7);
}

// wet2 is stored relative to wet1 (0.795/2.386 = 1/3 here), and each line gain is wet1 with the
// reference's sign patterns.
TEST_F(ReverbTest, OutputGains)
{
    RevPtr rev = make_rev(44100, 44100);
    const double level = 0.7, width = 0.5;
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.5, 0.2, width, level);
    const double wet = level * 5 / (1 + 0.2 * width);
    const double wet1 = wet * (width / 2 + 0.5);
    const double wet2 = wet * (1 - width) / 2;
    EXPECT_NEAR(rev->wet1, wet1, 1e-8);
    EXPECT_NEAR(rev->wet2, wet2 / wet1, 1e-8);
    const int left_sign[8] = {1, -1, 1, -1, 1, -1, 1, -1};
    const int right_sign[8] = {1, 1, -1, -1, 1, 1, -1, -1};
    for (int j = 0; j < 8; j++) {
        EXPECT_EQ(rev->out_left_gain[j], left_sign[j] * rev->wet1) << j;
        EXPECT_EQ(rev->out_right_gain[j], right_sign[j] * rev->wet1) << j;
    }
}

// Width 1 zeroes (1 − width), so wet2 is 0 and wet1 = 0.7·5/1.2 ≈ 2.917.
TEST_F(ReverbTest, WidthOneHasNoCrossFeed)
{
    RevPtr rev = make_rev(44100, 44100);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.5, 0.3, 1.0, 0.7);
    EXPECT_EQ(rev->wet2, 0.0);
    EXPECT_NEAR(rev->wet1, 0.7 * 5 / (1 + 0.2), 1e-7);

    // Each output is its own sum of the line outputs less the DC offset: compare with a second
    // reverb whose sums are read through the other output with the cross-feed removed.
    ReferenceReverb ref(44100, 0.5, 0.3, 1.0, 0.7);
    std::vector<double> in = noise(64 * 40, 7);
    double left[64], right[64];
    int differing = 0;
    for (int b = 0; b < 40; b++) {
        mirel_revmodel_process_replace(rev.get(), &in[64 * b], left, right);
        for (int k = 0; k < 64; k++) {
            double l, r;
            ref.frame(in[64 * b + k], &l, &r);
            expect_close(left[k], l, "left", 64 * b + k);
            expect_close(right[k], r, "right", 64 * b + k);
            // Counts frames, out of 2560, where left and right differ by more than 1e-6.
            if (std::fabs(left[k] - right[k]) > 1e-6)
                differing++;
        }
    }
    // The two coefficient sets decorrelate the outputs once the tail has built up.
    EXPECT_GT(differing, 100);
}

// With level 0, wet1 is 0, so wet2 is not divided and stays 0.
TEST_F(ReverbTest, LevelZeroIsSilent)
{
    RevPtr rev = make_rev(44100, 44100);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.9, 0.1, 0.8, 0.0);
    EXPECT_EQ(rev->wet1, 0.0);
    EXPECT_EQ(rev->wet2, 0.0);
    std::vector<double> in = noise(64 * 60, 3);
    double left[64], right[64];
    for (int b = 0; b < 60; b++) {
        mirel_revmodel_process_replace(rev.get(), &in[64 * b], left, right);
        for (int k = 0; k < 64; k++) {
            // Nothing of the signal reaches the outputs; only the removed DC offset is left.
            ASSERT_EQ(left[k], -dc) << b << " " << k;
            ASSERT_EQ(right[k], -dc) << b << " " << k;
        }
    }
}

// The cases cover rates below, at and above 44100, room size and damping at both ends, and widths
// outside [0, 1].
TEST_F(ReverbTest, ProcessingMatchesTheFormulas)
{
    struct Case {
        double rmax, sr, roomsize, damp, width, level;
    };
    const Case cases[] = {
        {44100, 44100, 0.2, 0.0, 0.5, 0.7}, {44100, 44100, 0.9, 0.6, 0.0, 1.0},  {48000, 48000, 0.5, 0.3, 0.8, 0.7},
        {96000, 96000, 1.0, 1.0, 3.0, 0.4}, {22050, 22050, 0.0, 0.5, -1.0, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sr);
        SCOPED_TRACE(c.roomsize);
        RevPtr rev = make_rev(c.rmax, c.sr);
        ASSERT_TRUE(rev);
        mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, c.roomsize, c.damp, c.width, c.level);
        ReferenceReverb ref(c.sr, c.roomsize, c.damp, c.width, c.level);
        std::vector<double> in = noise(64 * 80, 11);
        // Silence after the noise lets the tail ring through the lines.
        for (int k = 64 * 40; k < 64 * 80; k++)
            in[k] = 0;
        double left[64], right[64];
        for (int b = 0; b < 80; b++) {
            mirel_revmodel_process_replace(rev.get(), &in[64 * b], left, right);
            for (int k = 0; k < 64; k++) {
                double l, r;
                ref.frame(in[64 * b + k], &l, &r);
                expect_close(left[k], l, "left", 64 * b + k);
                expect_close(right[k], r, "right", 64 * b + k);
            }
            // Stops at the first mismatching block so that one wrong formula is reported once, not
            // on every later frame.
            if (HasFailure())
                return;
        }
    }
}

TEST_F(ReverbTest, DecayFollowsRoomSize)
{
    // With no damping the longest line's per-pass gain is the one that decays 60 dB in the
    // reverb time: 0.7 s at room size 0 and 12.5 s at room size 1.
    RevPtr rev = make_rev(44100, 44100);
    const int lmax = 2 * 1129;
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.0, 0.0, 1.0, 1.0);
    // 10^(−3·2258/30870) ≈ 0.603 per pass at room size 0; 12.5 s gives ≈ 0.972 further down.
    EXPECT_NEAR(rev->lines[7].damp_b0, std::pow(10.0, -3.0 * lmax / (44100 * 0.7)), 1e-6);
    EXPECT_EQ(rev->lines[7].damp_a1, 0.0);
    EXPECT_EQ(rev->tone_b1, 1.0);
    EXPECT_EQ(rev->tone_b2, 0.0);
    // Each line's gain comes from its own length, not from the longest line.
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(rev->lines[i].damp_b0, std::pow(10.0, -3.0 * 2 * base_delays[i] / (44100 * 0.7)), 1e-6);

    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ROOMSIZE, 1.0, 0, 0, 0);
    EXPECT_NEAR(rev->lines[7].damp_b0, std::pow(10.0, -3.0 * lmax / (44100 * 12.5)), 1e-9);

    // Damping turns the one-pole low-passes and the tone correction on; the low-frequency gain
    // of each line stays the one of the reverb time.
    double undamped[8];
    for (int i = 0; i < 8; i++)
        undamped[i] = rev->lines[i].damp_b0;
    // damp_a1 is −o, so damp_b0/(1 + damp_a1) = b0/(1 − o) = g, the undamped gain.
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_DAMPING, 0, 0.5, 0, 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_LT(rev->lines[i].damp_a1, 0.0) << i;
        EXPECT_NEAR(rev->lines[i].damp_b0 / (1.0 + rev->lines[i].damp_a1), undamped[i], 1e-12) << i;
    }
    EXPECT_GT(rev->tone_b1, 1.0);
    EXPECT_NEAR(rev->tone_b2, rev->tone_b1 - 1.0, 1e-12);
}

// Two models with equal settings and input. Mix must add onto the prefilled ramps exactly the
// values that replace writes.
TEST_F(ReverbTest, MixAddsWhatReplaceWrites)
{
    RevPtr a = make_rev(44100, 44100);
    RevPtr b = make_rev(44100, 44100);
    mirel_revmodel_set(a.get(), MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    mirel_revmodel_set(b.get(), MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    std::vector<double> in = noise(64 * 30, 5);
    for (int blk = 0; blk < 30; blk++) {
        double l1[64], r1[64], l2[64], r2[64];
        for (int k = 0; k < 64; k++) {
            l2[k] = 0.25 * k;
            r2[k] = -0.5 * k;
        }
        mirel_revmodel_process_replace(a.get(), &in[64 * blk], l1, r1);
        mirel_revmodel_process_mix(b.get(), &in[64 * blk], l2, r2);
        for (int k = 0; k < 64; k++) {
            ASSERT_EQ(l2[k], 0.25 * k + l1[k]);
            ASSERT_EQ(r2[k], -0.5 * k + r1[k]);
        }
    }
}

// Line by line over a block, or frame by frame: the same bits, in every mode, at several rates,
// over enough blocks that the lines wrap and the modulation moves the reads.
TEST_F(ReverbTest, BlockOrderGivesTheFrameOrdersBits)
{
    struct Case {
        double rmax, sr, roomsize, damp, width, level;
        bool mix, in_place;
    };
    // The cases include a highest rate above the rate (96000/48000, 22050/8000), both mix and
    // replace, and in-place processing.
    const Case cases[] = {
        {44100, 44100, 0.6, 0.4, 0.8, 0.7, false, false}, {44100, 44100, 0.9, 0.0, 0.3, 1.0, true, false},
        {96000, 48000, 0.2, 1.0, 3.0, 0.4, false, true},  {192000, 192000, 1.0, 0.5, -1.0, 0.9, true, false},
        {22050, 8000, 0.7, 0.2, 1.0, 0.6, false, false},
    };
    // Both global switches change inside the loop; mirel_rvoice_simd_enabled is set back after it.
    const bool saved_simd = mirel_rvoice_simd_enabled;
    for (bool simd : {true, false})
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sr << " Hz, " << (c.mix ? "mix" : "replace")
                                        << (c.in_place ? " in place" : "") << (simd ? "" : ", portable vectors"));
        mirel_rvoice_simd_enabled = simd;
        RevPtr by_block = make_rev(c.rmax, c.sr);
        RevPtr by_frame = make_rev(c.rmax, c.sr);
        for (mirel_revmodel_t *rev : {by_block.get(), by_frame.get()})
            mirel_revmodel_set(rev, MIREL_REVMODEL_SET_ALL, c.roomsize, c.damp, c.width, c.level);
        // 60 blocks of noise, then 60 of silence. 7680 frames exceed every line length, so all
        // lines wrap.
        const int blocks = 120;
        std::vector<double> in = noise(64 * blocks, 21);
        for (int k = 64 * 60; k < 64 * blocks; k++)
            in[k] = 0;
        for (int blk = 0; blk < blocks; blk++) {
            double out[2][2][64];
            for (int which = 0; which < 2; which++) {
                // mirel_revmodel_by_block is set per call, true for the first model and false for
                // the second, then back to true after each pair.
                mirel_revmodel_by_block = which == 0;
                mirel_revmodel_t *rev = which == 0 ? by_block.get() : by_frame.get();
                double *left = out[which][0], *right = out[which][1];
                for (int k = 0; k < 64; k++) {
                    left[k] = 0.125 * k;
                    right[k] = -0.375 * k;
                }
                const double *send = &in[64 * blk];
                // In place: the send is copied into left, and left is passed as both input and
                // output.
                if (c.in_place) {
                    std::copy(send, send + 64, left);
                    send = left;
                }
                if (c.mix)
                    mirel_revmodel_process_mix(rev, send, left, right);
                else
                    mirel_revmodel_process_replace(rev, send, left, right);
            }
            mirel_revmodel_by_block = true;
            for (int k = 0; k < 64; k++) {
                ASSERT_EQ(out[0][0][k], out[1][0][k]) << "block " << blk << " frame " << k;
                ASSERT_EQ(out[0][1][k], out[1][1][k]) << "block " << blk << " frame " << k;
            }
        }
        // Positions, interpolation and damping state and whole buffers must match as well as the
        // output, so no later block can diverge.
        for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
            const mirel_rev_line_t &a = by_block->lines[i], &b = by_frame->lines[i];
            ASSERT_EQ(a.line_in, b.line_in);
            ASSERT_EQ(a.line_out, b.line_out);
            ASSERT_EQ(a.interp_buffer, b.interp_buffer);
            ASSERT_EQ(a.damp_buffer, b.damp_buffer);
            ASSERT_TRUE(std::equal(a.buf, a.buf + a.size, b.buf)) << "line " << i;
        }
        ASSERT_EQ(by_block->tone_buffer, by_frame->tone_buffer);
    }
    mirel_rvoice_simd_enabled = saved_simd;
}

// Output written over the input buffer must equal that of a model reading a separate input.
TEST_F(ReverbTest, InPlaceOnTheSendBuffer)
{
    RevPtr a = make_rev(44100, 44100);
    RevPtr b = make_rev(44100, 44100);
    mirel_revmodel_set(a.get(), MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    mirel_revmodel_set(b.get(), MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    std::vector<double> in = noise(64 * 30, 9);
    for (int blk = 0; blk < 30; blk++) {
        double l1[64], r1[64], send[64], r2[64];
        std::copy(&in[64 * blk], &in[64 * blk] + 64, send);
        mirel_revmodel_process_replace(a.get(), &in[64 * blk], l1, r1);
        mirel_revmodel_process_replace(b.get(), send, send, r2);
        for (int k = 0; k < 64; k++) {
            ASSERT_EQ(send[k], l1[k]);
            ASSERT_EQ(r2[k], r1[k]);
        }
    }
}

// The impulse model and the all-zero model carry the same offset, so the first differing frame is
// the first one where the impulse reaches an output.
TEST_F(ReverbTest, ImpulseArrivesAfterTheShortestDelay)
{
    RevPtr a = make_rev(44100, 44100);
    RevPtr b = make_rev(44100, 44100);
    mirel_revmodel_set(a.get(), MIREL_REVMODEL_SET_ALL, 0.5, 0.3, 0.8, 0.7);
    mirel_revmodel_set(b.get(), MIREL_REVMODEL_SET_ALL, 0.5, 0.3, 0.8, 0.7);
    // 40 blocks give 2560 frames, enough to cover 1202 + 5.
    const int blocks = 40;
    std::vector<double> impulse(64 * blocks, 0.0), zeros(64 * blocks, 0.0);
    impulse[0] = 1.0;
    int first = -1;
    for (int blk = 0; blk < blocks; blk++) {
        double l1[64], r1[64], l2[64], r2[64];
        mirel_revmodel_process_replace(a.get(), &impulse[64 * blk], l1, r1);
        mirel_revmodel_process_replace(b.get(), &zeros[64 * blk], l2, r2);
        for (int k = 0; k < 64 && first < 0; k++)
            if (l1[k] != l2[k] || r1[k] != r2[k])
                first = 64 * blk + k;
    }
    // The shortest line delays by 1202 frames, give or take the modulation depth.
    EXPECT_GE(first, 1202 - 5);
    EXPECT_LE(first, 1202 + 5);
}

// Reset refills each buffer with the offset and leaves settings, coefficients, positions, filter
// and oscillator state unchanged.
TEST_F(ReverbTest, ResetRefillsOnlyTheLines)
{
    RevPtr rev = make_rev(44100, 44100);
    mirel_revmodel_set(rev.get(), MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    std::vector<double> in = noise(64 * 10, 1);
    double left[64], right[64];
    for (int blk = 0; blk < 10; blk++)
        mirel_revmodel_process_replace(rev.get(), &in[64 * blk], left, right);

    // Taken before reset so its scalar fields serve as the expected values.
    const mirel_revmodel_t before = *rev;
    mirel_revmodel_reset(rev.get());
    EXPECT_EQ(rev->roomsize, before.roomsize);
    EXPECT_EQ(rev->damp, before.damp);
    EXPECT_EQ(rev->width, before.width);
    EXPECT_EQ(rev->level, before.level);
    EXPECT_EQ(rev->wet1, before.wet1);
    EXPECT_EQ(rev->wet2, before.wet2);
    EXPECT_EQ(rev->tone_buffer, before.tone_buffer);
    EXPECT_EQ(rev->tone_b1, before.tone_b1);
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        SCOPED_TRACE(i);
        const mirel_rev_line_t &l = rev->lines[i], &o = before.lines[i];
        EXPECT_EQ(l.line_in, o.line_in);
        EXPECT_EQ(l.line_out, o.line_out);
        EXPECT_EQ(l.damp_buffer, o.damp_buffer);
        EXPECT_EQ(l.damp_b0, o.damp_b0);
        EXPECT_EQ(l.osc_buffer1, o.osc_buffer1);
        EXPECT_EQ(l.center_pos, o.center_pos);
        EXPECT_EQ(l.mod_count, o.mod_count);
        EXPECT_EQ(l.frac_pos, o.frac_pos);
        EXPECT_EQ(l.interp_buffer, o.interp_buffer);
        for (int j = 0; j < l.size; j++)
            ASSERT_EQ(l.buf[j], dc) << j;
    }
}

} // namespace
