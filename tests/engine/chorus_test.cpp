/*
 * Checks the chorus effect: its state after creation, how mirel_chorus_set clamps bad parameters
 * and queues one warning per correction, and the fields it derives from depth, speed and block
 * count. ReferenceChorus recomputes every output frame from the design formulas. This lets
 * processing with 1 to 99 taps, both modulation shapes and several sample rates be compared frame
 * by frame. Further tests cover mixing, replacing, in-place use of the send buffer, and reset. The
 * fixture flushes the real-time log queue before any look at the captured log, because warnings
 * raised while setting parameters wait there.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/chorus.h"
#include "support/log_capture.h"
#include "utils/rt_log.h"

namespace
{

using mirel_test::LogTest;

// Lets unique_ptr free the chorus with delete_mirel_chorus instead of delete.
struct ChorusDeleter {
    void operator()(mirel_chorus_t *chorus) const { delete_mirel_chorus(chorus); }
};
using ChorusPtr = std::unique_ptr<mirel_chorus_t, ChorusDeleter>;

// Wrapping the new chorus means it is freed on every exit path, including a failed ASSERT.
ChorusPtr make_chorus(double sr)
{
    return ChorusPtr(new_mirel_chorus(sr));
}

// Produces uniform values in [-1, 1) from a Mersenne Twister seeded with seed. Each run therefore
// gets the same input, and two choruses in one test can be fed identical blocks.
std::vector<double> noise(int frames, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(frames);
    for (auto &x : v)
        x = dist(gen);
    return v;
}

// The wet gains for two blocks or more: a fixed width of 10 gives 5.5 and -4.5 over 1 + 10 x 0.2f.
double wet1_of(double level)
{
    // 0.2f converted to double keeps its float rounding, so the divisor is slightly above 3 and
    // these values equal the chorus's stored gains exactly. At level 0.6 they come to about 1.1
    // and -0.9.
    return 5.5 * level / (1.0 + 10.0 * static_cast<double>(0.2f));
}
double wet2_of(double level)
{
    return -4.5 * level / (1.0 + 10.0 * static_cast<double>(0.2f));
}

// A second, independent model of a freshly created chorus written from the formulas of the
// design; it also reports the tap outputs of each frame.
class ReferenceChorus
{
  public:
    // Derives the same fields as the chorus. The depth in frames is capped at 2048 and halved to
    // depth_. The update interval rate_ stays 5 up to a half depth of 176, then drops by one per
    // 848 frames, so 1024 gives 5 - 848 / 848 = 4. The centre starts depth_ + 1 positions behind
    // write position 0, wrapped to 2049 - depth_ - 1. count_ starts at rate_ so that the first
    // frame updates.
    ReferenceChorus(double sr, int n, double level, double speed, double depth_ms, int type)
        : n_(n), type_(type), line_(2049, 0.0), taps_(n)
    {
        const int d = std::min(2048, static_cast<int>(depth_ms / 1000 * sr));
        depth_ = d / 2;
        rate_ = depth_ < 177 ? 5 : 5 - (depth_ - 176) / 848;
        center_ = 2049 - depth_ - 1;
        count_ = rate_;
        if (n < 2) {
            wet1_ = level;
            wet2_ = -level;
        } else {
            wet1_ = wet1_of(level);
            wet2_ = wet2_of(level);
        }
        // e is the modulation speed times the update interval, kept in float. w is the phase step
        // per update, and t is the triangle step per update, at four units per cycle.
        const float e = static_cast<float>(speed * rate_);
        const double w = e * 2 * M_PI / static_cast<float>(sr);
        const double t = 4.0 / static_cast<double>(static_cast<float>(sr) / e);
        for (int i = 0; i < n; i++) {
            Tap &tap = taps_[i];
            // Tap i starts 360 / n × i degrees along the cycle, and r = 4i / n places the triangle
            // at the same point. With n = 4, taps 1, 2 and 3 start at 1 going down, at 0 going
            // down, and at -1 going up.
            const double p = static_cast<float>(360.0f / n * i) * M_PI / 180.0;
            tap.a1 = 2 * std::cos(w);
            tap.b1 = std::sin(p);
            tap.b2 = std::sin(p - w);
            // sin(pi/2 - w) equals cos(w), the value the sine recurrence is restarted from after
            // clipping.
            tap.reset = std::sin(M_PI / 2 - w);
            const double r = 4.0 * i / n;
            tap.tri = r < 1 ? r : (r < 3 ? 2 - r : r - 4);
            tap.incr = (r >= 1 && r < 3) ? -t : t;
        }
    }

    // Processes one frame; `outs` receives every tap's output.
    void frame(double x, double *left, double *right, std::vector<double> *outs)
    {
        // Taps move only every rate_ frames. In between, each tap reads one position further along
        // the line from where it last read.
        const bool update = ++count_ >= rate_;
        outs->assign(n_, 0.0);
        for (int i = 0; i < n_; i++) {
            Tap &tap = taps_[i];
            int idx;
            if (update) {
                double y;
                if (type_ == 1) {
                    tap.tri += tap.incr;
                    y = tap.tri;
                    if (tap.tri >= 1 || tap.tri <= -1) {
                        y = tap.tri >= 1 ? 1 : -1;
                        tap.incr = -tap.incr;
                    }
                } else {
                    // The recurrence y = 2cos(w)·y1 - y2 generates the sine. Clipping at ±1 also
                    // replaces y2, so the following steps turn back inside the range.
                    y = tap.a1 * tap.b1 - tap.b2;
                    tap.b2 = tap.b1;
                    if (y >= 1) {
                        y = 1;
                        tap.b2 = tap.reset;
                    }
                    if (y <= -1) {
                        y = -1;
                        tap.b2 = -tap.reset;
                    }
                    tap.b1 = y;
                }
                // The read position is the centre plus the modulation scaled by depth_. A negative
                // position is floored one below and wrapped by adding 2049: -2.5 gives index -3
                // and fraction 0.5, then index 2046.
                const double p = center_ + y * depth_;
                const double ip = p < 0 ? std::trunc(p - 1) : std::trunc(p);
                idx = static_cast<int>(ip);
                idx = p < 0 ? idx + 2049 : (idx >= 2049 ? idx - 2049 : idx);
                tap.frac = p - ip;
            } else {
                idx = tap.out;
            }
            const int next = (idx + 1) % 2049;
            tap.out = next;
            // The term subtracted in the interpolation is the tap's previous output, not
            // line_[idx].
            const double v = line_[idx] + tap.frac * (line_[next] - tap.interp);
            tap.interp = v;
            (*outs)[i] = v;
        }
        if (update) {
            // The centre advances by as many positions as frames have passed, so it keeps its
            // distance from the write position.
            center_ = std::fmod(center_ + rate_, 2049.0);
            count_ = 0;
        }
        double even = 0, odd = 0;
        // Even taps add to one sum and odd taps to the other. With an odd count above 2 the last
        // tap goes into both, so 3 taps give even = t0 + t2 and odd = t1 + t2.
        for (int i = 0; i < n_; i++)
            (i % 2 == 0 ? even : odd) += (*outs)[i];
        if (n_ % 2 == 1 && n_ > 2)
            odd += (*outs)[n_ - 1];
        // The input is stored only after all taps have read, so with zero depth each tap reads the
        // previous frame.
        line_[in_] = x;
        in_ = (in_ + 1) % 2049;
        *left = even * wet1_ + odd * wet2_;
        *right = odd * wet1_ + even * wet2_;
    }

  private:
    // out is the index after the last one read, while frac and interp carry the interpolation from
    // one frame to the next.
    struct Tap {
        int out = 0;
        double a1 = 0, b1 = 0, b2 = 0, reset = 0, tri = 0, incr = 0, frac = 0, interp = 0;
    };
    int n_, type_;
    std::vector<double> line_;
    std::vector<Tap> taps_;
    int depth_ = 0, rate_ = 5, count_ = 5, in_ = 0;
    double center_ = 0, wet1_ = 0, wet2_ = 0;
};

// The reference computes the oscillator angles in another order, so the tap positions may differ
// in their last bits; with up to 99 taps summed the absolute error grows with the tap count.
void expect_close(double actual, double expected, const char *what, int frame)
{
    EXPECT_NEAR(actual, expected, 1e-9 + 1e-9 * std::fabs(expected)) << what << " frame " << frame;
}

// Parameter changes run on the rendering side and queue their warnings; the fixture hands the
// queue to the captured log before looking at it, as the control side does at its next call.
class ChorusTest : public LogTest
{
  protected:
    void SetUp() override
    {
        mirel_log_rt_flush();
        log.clear();
    }
    void TearDown() override { mirel_log_rt_flush(); }

    // Each accessor flushes the queue first, so warnings from the rendering side are included in
    // what it returns.
    std::vector<mirel_test::log_entry> entries()
    {
        mirel_log_rt_flush();
        return log.entries();
    }
    int count(int level, const std::string &text)
    {
        mirel_log_rt_flush();
        return log.count(level, text);
    }
    int warnings()
    {
        mirel_log_rt_flush();
        return log.count_at_or_above(MIREL_LOG_WARN);
    }
};

// With depth 0 the centre is 2049 - 0 - 1 = 2048, the last position of the 2049-frame line.
// Deleting a null chorus must be accepted.
TEST_F(ChorusTest, CreationState)
{
    ChorusPtr chorus = make_chorus(44100);
    ASSERT_TRUE(chorus);
    EXPECT_EQ(chorus->samplerate, 44100.0);
    EXPECT_EQ(chorus->size, 2049);
    EXPECT_EQ(chorus->line_in, 0);
    EXPECT_EQ(chorus->mod_depth, 0);
    EXPECT_EQ(chorus->mod_rate, 5);
    EXPECT_EQ(chorus->index_rate, 5);
    EXPECT_EQ(chorus->center_pos, 2048.0);
    EXPECT_EQ(chorus->number_blocks, 0);
    for (int i = 0; i < chorus->size; i++)
        ASSERT_EQ(chorus->line[i], 0.0);
    for (const auto &tap : chorus->voices) {
        EXPECT_EQ(tap.frac_pos, 0.0);
        EXPECT_EQ(tap.interp_buffer, 0.0);
    }
    EXPECT_TRUE(entries().empty());
    delete_mirel_chorus(nullptr);
}

TEST_F(ChorusTest, ValidParametersAreKeptSilently)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 3, 2.0, 0.3, 8.0, MIREL_CHORUS_MOD_TRIANGLE);
    EXPECT_EQ(chorus->number_blocks, 3);
    EXPECT_EQ(chorus->level, 2.0);
    EXPECT_EQ(chorus->speed_hz, 0.3);
    EXPECT_EQ(chorus->depth_ms, 8.0);
    EXPECT_EQ(chorus->type, MIREL_CHORUS_MOD_TRIANGLE);
    // 8 ms at 44100 Hz is 352.8 frames, truncated to 352 and halved to a mod_depth of 176.
    EXPECT_EQ(chorus->mod_depth, static_cast<int>(8.0 / 1000 * 44100) / 2);
    // The limits themselves are accepted.
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 99, 10.0, 5.0, 0.0, MIREL_CHORUS_MOD_SINE);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 0, 0.0, 0.1, 0.0, MIREL_CHORUS_MOD_SINE);
    EXPECT_EQ(chorus->speed_hz, 0.1);
    EXPECT_EQ(chorus->level, 0.0);
    EXPECT_TRUE(entries().empty());
}

// Each case starts from valid settings and clears the log. It then gives one flagged parameter a
// bad value and expects exactly that one warning. 100 ms is 4410 frames at 44100 Hz, more than the
// 2048 the line allows.
TEST_F(ChorusTest, CorrectionsWithTheirWarnings)
{
    struct Case {
        int which, nr;
        double level, speed, depth;
        int type;
        const char *message;
    };
    const Case cases[] = {
        {MIREL_CHORUS_SET_NR, -1, 0, 0, 0, 0, "chorus: number blocks must be >=0! Setting value to 0."},
        {MIREL_CHORUS_SET_NR, 100, 0, 0, 0, 0, "chorus: number blocks larger than max. allowed! Setting value to 99."},
        {MIREL_CHORUS_SET_SPEED, 0, 0, 0.0, 0, 0, "chorus: speed is too low (min 0.100000)! Setting value to min."},
        {MIREL_CHORUS_SET_SPEED, 0, 0, 5.5, 0, 0, "chorus: speed must be below 5.000000 Hz! Setting value to max."},
        {MIREL_CHORUS_SET_DEPTH, 0, 0, 0, -3, 0, "chorus: depth must be positive! Setting value to 0."},
        {MIREL_CHORUS_SET_LEVEL, 0, -0.5, 0, 0, 0, "chorus: level must be positive! Setting value to 0."},
        {MIREL_CHORUS_SET_LEVEL, 0, 11, 0, 0, 0,
         "chorus: level must be < 10. A reasonable level is << 1! Setting it to 0.1."},
        {MIREL_CHORUS_SET_DEPTH, 0, 0, 0, 100, 0, "chorus: Too high depth. Setting it to max (2048)."},
        {MIREL_CHORUS_SET_TYPE, 0, 0, 0, 0, 2, "chorus: Unknown modulation type. Using sinewave."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ChorusPtr chorus = make_chorus(44100);
        mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 2, 0.5, 0.3, 5.0, MIREL_CHORUS_MOD_SINE);
        mirel_log_rt_flush();
        log.clear();
        mirel_chorus_set(chorus.get(), c.which, c.nr, c.level, c.speed, c.depth, c.type);
        const auto got = entries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].level, MIREL_LOG_WARN);
        EXPECT_EQ(got[0].text, c.message);
    }
}

TEST_F(ChorusTest, WarningsWaitForTheControlSide)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 2, 11.0, 0.3, 5.0, 0);
    // Nothing reaches the sinks from the rendering side itself.
    EXPECT_TRUE(log.entries().empty());
    // The flush returns the number of queued entries it delivered, here the single level warning.
    EXPECT_EQ(mirel_log_rt_flush(), 1);
    EXPECT_TRUE(
        log.contains(MIREL_LOG_WARN, "chorus: level must be < 10. A reasonable level is << 1! Setting it to 0.1."));
}

// The first call corrects five values and the second corrects three (blocks 150, level 11, speed
// 7), giving 8 warnings in total. Depth 1.0 and type 1 are valid.
TEST_F(ChorusTest, CorrectedValues)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, -4, -1.0, 0.0, -2.0, 2);
    EXPECT_EQ(chorus->number_blocks, 0);
    EXPECT_EQ(chorus->level, 0.0);
    EXPECT_EQ(chorus->speed_hz, 0.1);
    EXPECT_EQ(chorus->depth_ms, 0.0);
    EXPECT_EQ(chorus->type, MIREL_CHORUS_MOD_SINE);
    EXPECT_EQ(count(MIREL_LOG_WARN, "chorus: Unknown modulation type. Using sinewave."), 1);

    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 150, 11.0, 7.0, 1.0, 1);
    EXPECT_EQ(chorus->number_blocks, 99);
    // A level far too high becomes a reasonable one, not the maximum.
    EXPECT_EQ(chorus->level, 0.1);
    EXPECT_EQ(chorus->speed_hz, 5.0);
    EXPECT_EQ(chorus->type, MIREL_CHORUS_MOD_TRIANGLE);
    EXPECT_EQ(warnings(), 8);

    // Only the flagged values are stored; the others keep their (corrected) values.
    mirel_log_rt_flush();
    log.clear();
    // Only the level flag is set, so the invalid block count, speed, depth and type passed with it
    // are ignored without any warning.
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_LEVEL, -7, 0.4, -7.0, -7.0, 9);
    EXPECT_EQ(chorus->number_blocks, 99);
    EXPECT_EQ(chorus->level, 0.4);
    EXPECT_EQ(chorus->speed_hz, 5.0);
    EXPECT_EQ(chorus->depth_ms, 1.0);
    EXPECT_EQ(chorus->type, MIREL_CHORUS_MOD_TRIANGLE);
    EXPECT_TRUE(entries().empty());
}

// 100 ms asks for 4410 frames. The depth is stored as 2048 frames expressed in ms, 2048 / 44100 ×
// 1000 ≈ 46.44. This gives mod_depth 1024, rate 5 - (1024 - 176) / 848 = 4, and centre 2049 - 1024
// - 1 = 1024.
TEST_F(ChorusTest, DepthIsClampedToTheLine)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 3, 1.0, 0.3, 100.0, MIREL_CHORUS_MOD_SINE);
    EXPECT_EQ(count(MIREL_LOG_WARN, "chorus: Too high depth. Setting it to max (2048)."), 1);
    EXPECT_EQ(chorus->depth_ms, 2.048e6 / 44100);
    EXPECT_EQ(chorus->mod_depth, 1024);
    EXPECT_EQ(chorus->mod_rate, 4);
    EXPECT_EQ(chorus->index_rate, 4);
    EXPECT_EQ(chorus->center_pos, 2049.0 - 1024 - 1);

    // The stored depth is the reachable one, so changing another parameter does not warn again.
    mirel_log_rt_flush();
    log.clear();
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_LEVEL, 0, 0.5, 0, 0, 0);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(chorus->mod_depth, 1024);
}

TEST_F(ChorusTest, ModulationRateFollowsDepth)
{
    // depth in frames (peak to peak) -> mod_depth = depth / 2 -> rate 5 below 1024 (see
    // DepthIsClampedToTheLine for 1024).
    struct Case {
        int frames, mod_depth, rate;
    };
    // At 48000 Hz one millisecond is 48 frames, so (frames + 0.5) / 48 ms is frames + 0.5 frames,
    // which truncates to frames. 353 gives 176 and 354 gives 177, both still at rate 5, since the
    // rate drops only once half the depth reaches 1024.
    const Case cases[] = {{0, 0, 5}, {353, 176, 5}, {354, 177, 5}, {1000, 500, 5}, {2047, 1023, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        ChorusPtr chorus = make_chorus(48000);
        // Half a frame more, so that the truncation lands on the frame count.
        mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 2, 1.0, 1.0, (c.frames + 0.5) / 48.0, 0);
        EXPECT_EQ(chorus->mod_depth, c.mod_depth);
        EXPECT_EQ(chorus->mod_rate, c.rate);
        EXPECT_EQ(chorus->index_rate, c.rate);
        EXPECT_EQ(chorus->center_pos, static_cast<double>(2049 - c.mod_depth - 1));
    }
    EXPECT_TRUE(entries().empty());
}

// After three 64-frame blocks the write position is 192. A new depth of 1 ms is 44 frames, so
// mod_depth is 22. The centre is then placed 23 behind the write position, at 169, rather than at
// the 2049 - 23 used when the position is 0.
TEST_F(ChorusTest, CentreFollowsTheWritePosition)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 2, 1.0, 1.0, 4.0, 0);
    std::vector<double> in(64 * 3, 0.25), left(64), right(64);
    for (int b = 0; b < 3; b++)
        mirel_chorus_process_replace(chorus.get(), &in[64 * b], left.data(), right.data());
    EXPECT_EQ(chorus->line_in, 192);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_DEPTH, 0, 0, 0, 1.0, 0);
    const int md = static_cast<int>(1.0 / 1000 * 44100) / 2;
    EXPECT_EQ(chorus->mod_depth, md);
    EXPECT_EQ(chorus->center_pos, static_cast<double>(192 - md - 1));
}

// A depth of 3 ms is 132 frames, half of which is 66, so the update interval is 5 and w and t are
// taken per 5 frames. The four taps start a quarter cycle apart.
TEST_F(ChorusTest, OscillatorsStartAtTheirPhases)
{
    const double sr = 44100, speed = 0.7;
    ChorusPtr chorus = make_chorus(sr);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 4, 1.0, speed, 3.0, MIREL_CHORUS_MOD_TRIANGLE);
    ASSERT_EQ(chorus->mod_rate, 5);
    const double w = 2 * M_PI * speed * 5 / sr;
    const double t = 4.0 * speed * 5 / sr;
    const double tri_val[4] = {0, 1, 0, -1};
    const double tri_sign[4] = {1, -1, -1, 1};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const mirel_chorus_tap_t &tap = chorus->voices[i];
        const double p = i * M_PI / 2;
        EXPECT_NEAR(tap.osc_a1, 2 * std::cos(w), 1e-9);
        EXPECT_NEAR(tap.osc_buffer1, std::sin(p), 1e-12);
        EXPECT_NEAR(tap.osc_buffer2, std::sin(p - w), 1e-9);
        EXPECT_NEAR(tap.osc_reset, std::cos(w), 1e-9);
        EXPECT_EQ(tap.tri_val, tri_val[i]);
        EXPECT_NEAR(tap.tri_incr, tri_sign[i] * t, 1e-9 * t);
    }
}

// With fewer than 2 blocks the gains are plus and minus the level. The width formula applies from
// 2 blocks on.
TEST_F(ChorusTest, OutputGains)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 1, 0.6, 0.3, 5.0, 0);
    EXPECT_EQ(chorus->wet1, 0.6);
    EXPECT_EQ(chorus->wet2, -0.6);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_NR, 0, 0, 0, 0, 0);
    EXPECT_EQ(chorus->wet1, 0.6);
    EXPECT_EQ(chorus->wet2, -0.6);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_NR, 2, 0, 0, 0, 0);
    EXPECT_EQ(chorus->wet1, wet1_of(0.6));
    EXPECT_EQ(chorus->wet2, wet2_of(0.6));
    EXPECT_NEAR(chorus->wet1, 1.1, 1e-7);
    EXPECT_NEAR(chorus->wet2, -0.9, 1e-7);
}

// With no modulation depth every tap reads the previous input frame exactly, so the outputs
// show how the taps are summed.
TEST_F(ChorusTest, TapSumsWithoutModulation)
{
    const double level = 0.5;
    for (int n = 1; n <= 7; n++) {
        for (int type = 0; type <= 1; type++) {
            SCOPED_TRACE(n);
            SCOPED_TRACE(type);
            ChorusPtr chorus = make_chorus(44100);
            // Zero depth leaves every fraction at 0, so exact equality holds for 1 to 7 taps and
            // both shapes. prev starts at 0 because the line starts empty.
            mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, n, level, 1.0, 0.0, type);
            std::vector<double> in = noise(64 * 4, 21);
            double prev = 0.0;
            for (int b = 0; b < 4; b++) {
                double left[64], right[64];
                mirel_chorus_process_replace(chorus.get(), &in[64 * b], left, right);
                for (int k = 0; k < 64; k++) {
                    // Even taps feed the even sum and odd taps the odd sum; with an odd count above
                    // 2 the last tap feeds both.
                    double even = 0, odd = 0;
                    for (int i = 0; i < n; i++)
                        (i % 2 == 0 ? even : odd) += prev;
                    if (n % 2 == 1 && n > 2)
                        odd += prev;
                    const double w1 = n < 2 ? level : wet1_of(level);
                    const double w2 = n < 2 ? -level : wet2_of(level);
                    ASSERT_EQ(left[k], even * w1 + odd * w2) << 64 * b + k;
                    ASSERT_EQ(right[k], odd * w1 + even * w2) << 64 * b + k;
                    prev = in[64 * b + k];
                }
            }
        }
    }
}

// With one tap, the right output is exactly the left one negated, and the left is the level times
// that tap.
TEST_F(ChorusTest, OneBlockIsTheTapAndItsInverse)
{
    const double level = 0.8;
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 1, level, 2.0, 6.0, MIREL_CHORUS_MOD_SINE);
    ReferenceChorus ref(44100, 1, level, 2.0, 6.0, 0);
    std::vector<double> in = noise(64 * 50, 4), taps;
    for (int b = 0; b < 50; b++) {
        double left[64], right[64];
        mirel_chorus_process_replace(chorus.get(), &in[64 * b], left, right);
        for (int k = 0; k < 64; k++) {
            double l, r;
            ref.frame(in[64 * b + k], &l, &r, &taps);
            ASSERT_EQ(right[k], -left[k]);
            expect_close(left[k], level * taps[0], "left", 64 * b + k);
        }
        if (HasFailure())
            return;
    }
}

TEST_F(ChorusTest, ThreeBlocksShareTheLastTap)
{
    const double level = 0.3;
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 3, level, 1.5, 7.0, MIREL_CHORUS_MOD_SINE);
    ReferenceChorus ref(44100, 3, level, 1.5, 7.0, 0);
    std::vector<double> in = noise(64 * 50, 8), taps;
    for (int b = 0; b < 50; b++) {
        double left[64], right[64];
        mirel_chorus_process_replace(chorus.get(), &in[64 * b], left, right);
        for (int k = 0; k < 64; k++) {
            double l, r;
            ref.frame(in[64 * b + k], &l, &r, &taps);
            // The third tap counts in both sums.
            const double even = taps[0] + taps[2], odd = taps[1] + taps[2];
            expect_close(left[k], even * wet1_of(level) + odd * wet2_of(level), "left", 64 * b + k);
            expect_close(right[k], odd * wet1_of(level) + even * wet2_of(level), "right", 64 * b + k);
        }
        if (HasFailure())
            return;
    }
}

// The cases reach 99 taps, a depth clamped to 2048 frames, 46 ms at 44100 Hz (2028 frames), and
// sample rates from 22050 to 96000 Hz. They run over 120 blocks, so the oscillators go through
// many updates and clippings.
TEST_F(ChorusTest, ProcessingMatchesTheFormulas)
{
    struct Case {
        double sr;
        int n;
        double level, speed, depth;
        int type;
    };
    const Case cases[] = {
        {44100, 2, 1.0, 0.3, 8.0, 0},  {44100, 4, 2.0, 5.0, 3.0, 1},    {48000, 5, 0.5, 0.1, 20.0, 0},
        {44100, 7, 1.2, 3.3, 46.0, 1}, {44100, 99, 0.1, 1.0, 100.0, 0}, {96000, 3, 1.0, 2.0, 15.0, 1},
        {22050, 6, 1.0, 4.0, 92.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        SCOPED_TRACE(c.sr);
        ChorusPtr chorus = make_chorus(c.sr);
        mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, c.n, c.level, c.speed, c.depth, c.type);
        ReferenceChorus ref(c.sr, c.n, c.level, c.speed, c.depth, c.type);
        std::vector<double> in = noise(64 * 120, 13), taps;
        for (int b = 0; b < 120; b++) {
            double left[64], right[64];
            mirel_chorus_process_replace(chorus.get(), &in[64 * b], left, right);
            for (int k = 0; k < 64; k++) {
                double l, r;
                ref.frame(in[64 * b + k], &l, &r, &taps);
                expect_close(left[k], l, "left", 64 * b + k);
                expect_close(right[k], r, "right", 64 * b + k);
            }
            // Stopping at the first failing block limits the output to one block of messages.
            if (HasFailure())
                return;
        }
    }
}

// With no blocks, mix leaves the outputs as they were and replace writes zeros, yet every input
// frame is still stored. The write position reaches 128 after the two blocks.
TEST_F(ChorusTest, NoBlocksStillRecordsInput)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 0, 1.0, 1.0, 5.0, 0);
    std::vector<double> in = noise(64, 2);
    double left[64], right[64];
    std::fill(left, left + 64, 0.75);
    std::fill(right, right + 64, -0.25);
    mirel_chorus_process_mix(chorus.get(), in.data(), left, right);
    for (int k = 0; k < 64; k++) {
        ASSERT_EQ(left[k], 0.75);
        ASSERT_EQ(right[k], -0.25);
        ASSERT_EQ(chorus->line[k], in[k]);
    }
    mirel_chorus_process_replace(chorus.get(), in.data(), left, right);
    for (int k = 0; k < 64; k++) {
        ASSERT_EQ(left[k], 0.0);
        ASSERT_EQ(right[k], 0.0);
    }
    EXPECT_EQ(chorus->line_in, 128);
}

// Mix must add exactly what replace writes. Both choruses get the same settings and blocks, and
// the mixed buffers start from ramps.
TEST_F(ChorusTest, MixAddsWhatReplaceWrites)
{
    ChorusPtr a = make_chorus(44100), b = make_chorus(44100);
    mirel_chorus_set(a.get(), MIREL_CHORUS_SET_ALL, 3, 1.0, 0.4, 8.0, 0);
    mirel_chorus_set(b.get(), MIREL_CHORUS_SET_ALL, 3, 1.0, 0.4, 8.0, 0);
    std::vector<double> in = noise(64 * 20, 6);
    for (int blk = 0; blk < 20; blk++) {
        double l1[64], r1[64], l2[64], r2[64];
        for (int k = 0; k < 64; k++) {
            l2[k] = 0.125 * k;
            r2[k] = -0.375 * k;
        }
        mirel_chorus_process_replace(a.get(), &in[64 * blk], l1, r1);
        mirel_chorus_process_mix(b.get(), &in[64 * blk], l2, r2);
        for (int k = 0; k < 64; k++) {
            ASSERT_EQ(l2[k], 0.125 * k + l1[k]);
            ASSERT_EQ(r2[k], -0.375 * k + r1[k]);
        }
    }
}

// The send buffer serves as both input and left output. With depth 0 the result must still equal
// processing into separate buffers.
TEST_F(ChorusTest, InPlaceOnTheSendBuffer)
{
    ChorusPtr a = make_chorus(44100), b = make_chorus(44100);
    mirel_chorus_set(a.get(), MIREL_CHORUS_SET_ALL, 4, 1.0, 0.4, 0.0, 0);
    mirel_chorus_set(b.get(), MIREL_CHORUS_SET_ALL, 4, 1.0, 0.4, 0.0, 0);
    std::vector<double> in = noise(64 * 20, 10);
    for (int blk = 0; blk < 20; blk++) {
        double l1[64], r1[64], send[64], r2[64];
        std::copy(&in[64 * blk], &in[64 * blk] + 64, send);
        mirel_chorus_process_replace(a.get(), &in[64 * blk], l1, r1);
        mirel_chorus_process_replace(b.get(), send, send, r2);
        for (int k = 0; k < 64; k++) {
            ASSERT_EQ(send[k], l1[k]);
            ASSERT_EQ(r2[k], r1[k]);
        }
    }
}

// Reset clears the line and each tap's interpolation state but keeps the parameters and the write
// position, so zero input afterwards gives exact silence.
TEST_F(ChorusTest, ResetSilencesAndKeepsParameters)
{
    ChorusPtr chorus = make_chorus(44100);
    mirel_chorus_set(chorus.get(), MIREL_CHORUS_SET_ALL, 3, 1.0, 0.4, 8.0, 1);
    std::vector<double> in = noise(64 * 10, 12);
    double left[64], right[64];
    for (int blk = 0; blk < 10; blk++)
        mirel_chorus_process_replace(chorus.get(), &in[64 * blk], left, right);
    const int line_in = chorus->line_in;
    mirel_chorus_reset(chorus.get());
    for (int i = 0; i < chorus->size; i++)
        ASSERT_EQ(chorus->line[i], 0.0);
    for (const auto &tap : chorus->voices) {
        EXPECT_EQ(tap.frac_pos, 0.0);
        EXPECT_EQ(tap.interp_buffer, 0.0);
    }
    EXPECT_EQ(chorus->number_blocks, 3);
    EXPECT_EQ(chorus->type, 1);
    EXPECT_EQ(chorus->line_in, line_in);
    const double zeros[64] = {};
    mirel_chorus_process_replace(chorus.get(), zeros, left, right);
    for (int k = 0; k < 64; k++) {
        ASSERT_EQ(left[k], 0.0);
        ASSERT_EQ(right[k], 0.0);
    }
}

} // namespace
