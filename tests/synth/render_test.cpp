// The rendering entry points: dither and 16-bit conversion, block bookkeeping across calls,
// the per-channel writers and their argument checks, render timers and CPU load.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rvoice.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "support/render_probe.h"
#include "synth/synth.h"
#include "synth/synth_private.h"

namespace {

// Each test gets a fresh synthesizer with one sine preset, no reverb and no chorus; create() can
// be called again inside a test to rebuild it with other channel and group counts, and log is a
// member of the base class that collects the library's messages.
class RenderTest : public mirel_test::LogTest {
protected:
    void SetUp() override { create(); }
    void TearDown() override { destroy(); }

    // Any previous synthesizer is torn down first, so a test can rebuild mid-way and compare two
    // runs that start from the same state.
    void create(int audio_channels = 1, int audio_groups = 1, int effects_groups = 1)
    {
        destroy();
        settings = new_mirel_settings();
        mirel_settings_setint(settings, "synth.audio-groups", audio_groups);
        mirel_settings_setint(settings, "synth.audio-channels", audio_channels);
        mirel_settings_setint(settings, "synth.effects-groups", effects_groups);
        // The reverb's tail holds a tiny offset even on silence; these checks want exact zeros.
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset sine;
        sine.name = "sine";
        sine.data = mirel_test::sine_period(200);
        font->add_preset(sine);
        mirel_synth_add_sfont(synth, font->sfont());
        // The log is emptied after setup, so a test that expects no messages sees only those
        // caused by its own calls.
        log.clear();
    }

    // The pointers are reset so that destroy() can run twice, from create() and then from
    // TearDown(), without deleting the same objects again.
    void destroy()
    {
        // The synthesizer still refers to the font's sfont, so it is deleted before the font is
        // released.
        delete_mirel_synth(synth);
        synth = nullptr;
        font.reset();
        delete_mirel_settings(settings);
        settings = nullptr;
    }

    // Places values in the mixer's first dry pair as if a block had just been rendered.
    void preload(const std::vector<double> &left, const std::vector<double> &right)
    {
        // right must be at least as long as left, and neither may exceed the mixer's buffer
        // length.
        mirel_real_t *l, *r;
        mirel_rvoice_mixer_dry_buffers(synth->event_queue->mixer, &l, &r);
        for (size_t i = 0; i < left.size(); i++) {
            l[i] = left[i];
            r[i] = right[i];
        }
        // With block_pos at 0 and block_end at the count, the next write call hands out these
        // preloaded frames before it renders a new block, so the output is exactly the converted
        // input.
        synth->block_pos = 0;
        synth->block_end = static_cast<int>(left.size());
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
};

int16_t reference_s16(double x, float dither)
{
    // The formula: scale by 32766, add the dither, then round half away from zero. For example, x
    // = 1.0 with dither 0.3 gives 32766.3, which rounds to 32766. fma rounds the product and the
    // sum only once, before the cast to float.
    float s = static_cast<float>(std::fma(x, 32766.0, static_cast<double>(dither)));
    // Example: s = 2.5 gives trunc(3.0) = 3, and s = -2.5 gives -3.
    double v = s < 0.0f ? std::trunc(s - 0.5f) : std::trunc(s + 0.5f);
    // Out-of-range and infinite inputs clamp here. For example, -1.5 scales to about -49149 and
    // becomes -32768, and HUGE_VAL becomes 32767.
    if (v < -32768.0)
        v = -32768.0;
    if (v > 32767.0)
        v = 32767.0;
    return static_cast<int16_t>(v);
}

TEST_F(RenderTest, DitherTableRowsCloseToZero)
{
    // There are two rows, one per output side. The running sum must stay within half a step, so
    // the dither never shifts the signal by a whole step over any stretch, and the full row sums
    // to about zero.
    for (int row = 0; row < 2; row++) {
        double sum = 0.0, cumulative = 0.0;
        for (int i = 0; i < MIREL_DITHER_SIZE; i++) {
            sum += mirel_dither_table[row][i];
            cumulative += mirel_dither_table[row][i];
            ASSERT_GE(cumulative, -0.5 - 1e-5);
            ASSERT_LT(cumulative, 0.5 + 1e-5);
        }
        EXPECT_NEAR(sum, 0.0, 1e-3) << "the last entry closes the sequence";
    }
}

TEST_F(RenderTest, SilenceIsOnlyDitherAndItRepeats)
{
    // 500 frames past one dither period of 48000 frames, so the second pass can be compared with
    // the first, and the dither position ends at 500.
    const int frames = 48000 + 500;
    std::vector<int16_t> l(frames), r(frames);
    ASSERT_EQ(mirel_synth_write_s16(synth, frames, l.data(), 0, 1, r.data(), 0, 1), MIREL_OK);
    bool nonzero = false;
    for (int i = 0; i < frames; i++) {
        // With reverb and chorus off, silence converts to the dither alone, which moves a sample
        // by at most one step.
        ASSERT_GE(l[i], -1);
        ASSERT_LE(l[i], 1);
        ASSERT_GE(r[i], -1);
        ASSERT_LE(r[i], 1);
        nonzero |= l[i] != 0;
        if (i >= 48000) {
            ASSERT_EQ(l[i], l[i - 48000]) << i;
            ASSERT_EQ(r[i], r[i - 48000]) << i;
        }
    }
    EXPECT_TRUE(nonzero);
    EXPECT_EQ(synth->dither_pos, 500);
}

TEST_F(RenderTest, SixteenBitScaleAndClipping)
{
    const std::vector<double> left = {1.0, -1.5, 1.5, -1.0, 0.25, 0.0};
    const std::vector<double> right = {-1.0, 1.5, -1.5, 0.5, 0.0, 1.0};
    preload(left, right);
    std::vector<int16_t> l(left.size()), r(left.size());
    ASSERT_EQ(mirel_synth_write_s16(synth, static_cast<int>(left.size()), l.data(), 0, 1, r.data(), 0, 1), MIREL_OK);
    for (size_t i = 0; i < left.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l[i], reference_s16(left[i], mirel_dither_table[0][i]));
        EXPECT_EQ(r[i], reference_s16(right[i], mirel_dither_table[1][i]));
    }
    // Full scale maps to 32766, not 32767, which leaves room for the dither of at most one step.
    EXPECT_NEAR(l[0], 32766, 1);
    EXPECT_EQ(l[1], -32768);
    EXPECT_EQ(l[2], 32767);
    EXPECT_EQ(r[2], -32768);
}

// Many frames at once (where the conversion runs several frames side by side) give, frame by
// frame, what the formula gives: values at the rounding boundaries, zeros of both signs, beyond
// full scale and infinite, with the dither position wrapping in the middle; interleaved output,
// with and without the vector instructions.
TEST_F(RenderTest, SixteenBitConversionOfManyFramesFollowsTheFormula)
{
    std::vector<double> left, right;
    uint32_t seed = 7u;
    // A linear congruential generator with a fixed seed, so every run uses the same values. Its
    // top 24 bits divided by 2^24 give a value in [0, 1).
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    // These cover zeros of both signs, values beyond full scale and infinite, and inputs that land
    // exactly on a rounding boundary before the dither (0.5/32766 scales to 0.5).
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e300, -1e300, HUGE_VAL, -HUGE_VAL, 0.5 / 32766, -0.5 / 32766,
                               1.5 / 32766, -1.5 / 32766, 32767.5 / 32766, -32768.5 / 32766, 1e-300};
    for (int i = 0; i < 1000; i++) {
        const double special = specials[i % std::size(specials)];
        // Whole and half steps of the scale, a little off, and plain values.
        const double step = std::floor(uniform() * 65536.0 - 32768.0) + (i % 2 ? 0.5 : 0.0);
        switch (i % 3) {
        case 0: left.push_back(special); break;
        case 1: left.push_back(step / 32766.0 + (uniform() - 0.5) * 1e-9); break;
        default: left.push_back(uniform() * 2.4 - 1.2); break;
        }
        // Every fourth frame, the right side is the negated left, so each special value is also
        // seen with the opposite sign.
        right.push_back(i % 4 == 0 ? -left.back() : uniform() * 2.4 - 1.2);
    }
    const bool saved = mirel_rvoice_simd_enabled;
    // The wrap falls inside a group of four frames, or right after one.
    for (int start : {MIREL_DITHER_SIZE - 302, MIREL_DITHER_SIZE - 300})
    for (bool simd : {true, false}) {
        SCOPED_TRACE(testing::Message() << (simd ? "vectors" : "frame by frame") << ", dither from " << start);
        mirel_rvoice_simd_enabled = simd;
        preload(left, right);
        synth->dither_pos = start;
        // Two spare slots hold 0x5555. Left goes to the odd indices 1..1999 and right to the even
        // indices 2..2000, so index 0 and index 2001 must come out unchanged.
        std::vector<int16_t> out(2 * left.size() + 2, 0x5555);
        ASSERT_EQ(mirel_synth_write_s16(synth, static_cast<int>(left.size()), out.data(), 1, 2, out.data(), 2, 2),
                  MIREL_OK);
        int pos = start;
        for (size_t i = 0; i < left.size(); i++) {
            ASSERT_EQ(out[1 + 2 * i], reference_s16(left[i], mirel_dither_table[0][pos])) << "frame " << i;
            ASSERT_EQ(out[2 + 2 * i], reference_s16(right[i], mirel_dither_table[1][pos])) << "frame " << i;
            // The position runs from 0 to MIREL_DITHER_SIZE-1 and then goes back to 0.
            pos = pos > MIREL_DITHER_SIZE - 2 ? 0 : pos + 1;
        }
        EXPECT_EQ(out[0], 0x5555);
        EXPECT_EQ(out.back(), 0x5555);
        // The position is left at the frame that the next call will use.
        EXPECT_EQ(synth->dither_pos, pos);
    }
    mirel_rvoice_simd_enabled = saved;
}

TEST_F(RenderTest, InterleavedOffsetsAndIncrements)
{
    preload({0.5, 0.25, -0.5}, {-0.5, -0.25, 0.5});
    float out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Interleaved stereo starting one sample into the buffer.
    ASSERT_EQ(mirel_synth_write_float(synth, 3, out, 1, 2, out, 2, 2), MIREL_OK);
    // Left lands at 1, 3, 5 and right at 2, 4, 6, while both ends keep 9.
    const float want[8] = {9, 0.5f, -0.5f, 0.25f, -0.25f, -0.5f, 0.5f, 9};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out[i], want[i]) << i;
}

// Rendering runs in blocks, and what is left of a block carries over to the next call, so one
// 200-frame call and two 100-frame calls must give identical samples.
TEST_F(RenderTest, SplitCallsGiveTheSameAudio)
{
    mirel_synth_noteon(synth, 0, 60, 100);
    mirel_synth_noteon(synth, 0, 67, 80);
    std::vector<float> one_l(200), one_r(200);
    ASSERT_EQ(mirel_synth_write_float(synth, 200, one_l.data(), 0, 1, one_r.data(), 0, 1), MIREL_OK);

    create();
    mirel_synth_noteon(synth, 0, 60, 100);
    mirel_synth_noteon(synth, 0, 67, 80);
    std::vector<float> two_l(200), two_r(200);
    ASSERT_EQ(mirel_synth_write_float(synth, 100, two_l.data(), 0, 1, two_r.data(), 0, 1), MIREL_OK);
    ASSERT_EQ(mirel_synth_write_float(synth, 100, two_l.data() + 100, 0, 1, two_r.data() + 100, 0, 1), MIREL_OK);
    EXPECT_EQ(one_l, two_l);
    EXPECT_EQ(one_r, two_r);
    // A nonzero peak shows the comparison is not between two silences.
    EXPECT_GT(mirel_test::peak(one_l), 0.0);
}

TEST_F(RenderTest, ZeroLengthAndBadArguments)
{
    float buf[4];
    float *bufs[4] = {buf, buf, buf, buf};
    uint32_t ticks = synth->tick_count;
    EXPECT_EQ(mirel_synth_write_float(synth, 0, buf, 0, 1, buf, 0, 1), MIREL_OK);
    EXPECT_EQ(mirel_synth_write_s16(synth, 0, buf, 0, 1, buf, 0, 1), MIREL_OK);
    EXPECT_EQ(mirel_synth_nwrite_float(synth, 0, bufs, bufs, nullptr, nullptr), MIREL_OK);
    EXPECT_EQ(mirel_synth_process(synth, 0, 0, nullptr, 2, bufs), MIREL_OK);
    // Zero frames succeeds but renders no block, so tick_count is unchanged.
    EXPECT_EQ(synth->tick_count, ticks) << "nothing rendered";

    EXPECT_EQ(mirel_synth_write_float(synth, -1, buf, 0, 1, buf, 0, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_write_float(nullptr, 4, buf, 0, 1, buf, 0, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_write_s16(synth, 4, nullptr, 0, 1, buf, 0, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_nwrite_float(synth, 4, nullptr, bufs, nullptr, nullptr), MIREL_FAILED);
    // Buffers come in left/right pairs, so an odd count fails.
    EXPECT_EQ(mirel_synth_process(synth, 4, 1, bufs, 2, bufs), MIREL_FAILED) << "odd effects count";
    EXPECT_EQ(mirel_synth_process(synth, 4, 0, nullptr, 3, bufs), MIREL_FAILED) << "odd output count";
    EXPECT_EQ(mirel_synth_process(synth, 4, 2, nullptr, 2, bufs), MIREL_FAILED) << "null effects array";
    // Four outputs would need two stereo channels, but the fixture's default has one.
    EXPECT_EQ(mirel_synth_process(synth, 4, 0, nullptr, 4, bufs), MIREL_FAILED) << "more outputs than channels";
    EXPECT_EQ(mirel_synth_process(synth, 4, 6, bufs, 2, bufs), MIREL_FAILED) << "more effects than units have";
    EXPECT_EQ(mirel_synth_process(synth, -4, 0, nullptr, 2, bufs), MIREL_FAILED);
    // All of these rejections must fail without logging anything.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(RenderTest, ProcessFoldsChannelsOntoFewerBuffers)
{
    // Two stereo audio channels and two groups.
    create(2, 2);
    mirel_synth_noteon(synth, 0, 60, 100);
    const int frames = 256;
    // Reference: both stereo channels separately.
    std::vector<float> a_l(frames, 0.0f), a_r(frames, 0.0f), b_l(frames, 0.0f), b_r(frames, 0.0f);
    float *four[4] = {a_l.data(), a_r.data(), b_l.data(), b_r.data()};
    ASSERT_EQ(mirel_synth_process(synth, frames, 0, nullptr, 4, four), MIREL_OK);
    ASSERT_GT(mirel_test::peak(a_l), 0.0);

    create(2, 2);
    mirel_synth_noteon(synth, 0, 60, 100);
    // Since process adds into its buffers, the result must be 0.5 plus channel one plus channel
    // two on each side, which shows both channels fold onto the single pair.
    std::vector<float> l(frames, 0.5f), r(frames, 0.5f); // process adds: the 0.5 must stay in
    float *two[2] = {l.data(), r.data()};
    ASSERT_EQ(mirel_synth_process(synth, frames, 0, nullptr, 2, two), MIREL_OK);
    for (int i = 0; i < frames; i++) {
        ASSERT_FLOAT_EQ(l[i], 0.5f + a_l[i] + b_l[i]) << i;
        ASSERT_FLOAT_EQ(r[i], 0.5f + a_r[i] + b_r[i]) << i;
    }
}

TEST_F(RenderTest, NwriteWithoutEffectsBuffersRendersDry)
{
    mirel_synth_noteon(synth, 0, 60, 100);
    // Null effects arrays mean only the dry sound is written.
    std::vector<float> l(200), r(200), fl0(200), fl1(200);
    float *left[1] = {l.data()}, *right[1] = {r.data()};
    ASSERT_EQ(mirel_synth_nwrite_float(synth, 100, left, right, nullptr, nullptr), MIREL_OK);
    EXPECT_GT(mirel_test::peak(l), 0.0);
    // The rest of the last block comes first in the next call.
    float *left2[1] = {l.data() + 100}, *right2[1] = {r.data() + 100};
    float *fx_left[2] = {fl0.data(), fl1.data()};
    ASSERT_EQ(mirel_synth_nwrite_float(synth, 100, left2, right2, fx_left, nullptr), MIREL_OK);
    // Blocks are 64 frames. The first call renders two blocks and uses 100 frames. The second uses
    // the 28 left over, then renders blocks three and four, taking 8 frames of the fourth. That
    // fourth block starts at frame 192, so the position is 200-192 = 8.
    EXPECT_EQ(synth->block_pos, 200 - 192);
}

TEST_F(RenderTest, RenderTimersRunBeforeEachBlock)
{
    struct timer_log {
        std::vector<unsigned int> msec;
        int stop_after = 1000;
    } tl;
    auto callback = [](void *data, unsigned int msec) {
        auto *t = static_cast<timer_log *>(data);
        t->msec.push_back(msec);
        // Returning 1 keeps the timer running, and returning 0 once stop_after calls are reached
        // stops it.
        return static_cast<int>(t->msec.size()) < t->stop_after ? 1 : 0;
    };
    mirel_render_timer_t *timer = new_mirel_render_timer(synth, callback, &tl);
    ASSERT_NE(timer, nullptr);
    std::vector<float> l(64 * 10), r(64 * 10);
    mirel_synth_write_float(synth, 64 * 10, l.data(), 0, 1, r.data(), 0, 1);
    ASSERT_EQ(tl.msec.size(), 10u);
    for (size_t b = 0; b < 10; b++)
        EXPECT_EQ(tl.msec[b], static_cast<unsigned int>(b * 64 * 1000.0 / 44100.0)) << b;

    // A timer that returns 0 stays in the list but is not called again.
    tl.msec.clear();
    // With a limit of 1, the first call already returns 0, so four blocks give one call.
    tl.stop_after = 1;
    mirel_synth_write_float(synth, 64 * 4, l.data(), 0, 1, r.data(), 0, 1);
    EXPECT_EQ(tl.msec.size(), 1u);
    EXPECT_EQ(synth->render_timer_list.load(), timer);
    delete_mirel_render_timer(synth, timer);
    EXPECT_EQ(synth->render_timer_list.load(), nullptr);
}

TEST_F(RenderTest, TimerSendingMidiCutsTheRenderShort)
{
    struct state {
        mirel_synth_t *synth;
        int calls = 0;
    } st{synth};
    auto callback = [](void *data, unsigned int) {
        auto *s = static_cast<state *>(data);
        if (++s->calls == 3)
            mirel_synth_noteon(s->synth, 0, 60, 100);
        return 1;
    };
    mirel_render_timer_t *timer = new_mirel_render_timer(synth, callback, &st);
    std::vector<float> l(64 * 20), r(64 * 20);
    mirel_synth_write_float(synth, 64 * 20, l.data(), 0, 1, r.data(), 0, 1);
    // There is one call for each of the 20 blocks.
    EXPECT_EQ(st.calls, 20);
    // The note-on made in the third block's timer is heard from the fourth block on.
    EXPECT_EQ(mirel_test::peak(l, 0, 64 * 3), 0.0);
    EXPECT_GT(mirel_test::peak(l, 64 * 3, 64 * 5), 0.0);
    delete_mirel_render_timer(synth, timer);
}

TEST_F(RenderTest, CpuLoadIsMeasured)
{
    mirel_synth_noteon(synth, 0, 60, 100);
    std::vector<float> l(4096), r(4096);
    mirel_synth_write_float(synth, 4096, l.data(), 0, 1, r.data(), 0, 1);
    // A sounding note gives the render measurement some work to time.
    EXPECT_GT(mirel_synth_get_cpu_load(synth), 0.0);
}

} // namespace
