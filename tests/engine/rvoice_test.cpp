// The rendering voice: block render (delay, envelopes, LFOs, glide, quiet test, filters, loop
// handling), release and retrigger, the operations carried by events, and the output mix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/conv.h"
#include "engine/interp.h"
#include "engine/rvoice.h"
#include "sfont/sample.h"

namespace {

// Each helper fills one member of the parameter union, the form in which every event function
// reads its arguments.
mirel_rvoice_param_t pi(int v)
{
    mirel_rvoice_param_t p;
    p.i = v;
    return p;
}

mirel_rvoice_param_t pr(double v)
{
    mirel_rvoice_param_t p;
    p.real = v;
    return p;
}

mirel_rvoice_param_t pp(void *v)
{
    mirel_rvoice_param_t p;
    p.ptr = v;
    return p;
}

// Packs the arguments into a zeroed array of MIREL_RVOICE_MAX_PARAMS and calls fn with it, as an
// event would; unused slots read as 0.
void call(mirel_rvoice_function_t fn, void *obj, std::initializer_list<mirel_rvoice_param_t> args = {})
{
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    int k = 0;
    for (const mirel_rvoice_param_t &a : args)
        p[k++] = a;
    fn(obj, p);
}

// Argument order is section, count in blocks, coeff, incr, min, max. The count passes through int,
// so 0xFFFFFFFF goes in as −1 and comes back as 0xFFFFFFFF.
void set_section(mirel_env_t *env, int section, uint32_t count, double coeff, double incr, double min, double max)
{
    call(mirel_env_set_section, env, {pi(section), pi(static_cast<int>(count)), pr(coeff), pr(incr), pr(min), pr(max)});
}

// Root pitch equal to the pitch: the sample plays one frame per output frame.
constexpr double kPitch = 6000.0;

// Fixture holding one voice, its sample and a 64-frame output block. The sincos table is shared by
// both filters and is filled for the output rate in create.
class RvoiceTest : public ::testing::Test
{
  protected:
    std::vector<mirel_filter_sincos_t> sincos = std::vector<mirel_filter_sincos_t>(MIREL_SINCOS_SIZE);
    // data backs sample.data and must stay in place while the voice renders.
    std::vector<int16_t> data;
    mirel_sample_t sample{};
    mirel_rvoice_t rv{};
    double buf[64] = {};

    // A sample of n frames at data offset 8, with silent padding around it as loaded samples have.
    void make_sample(int n, int16_t value, int loop_start, int loop_end)
    {
        // 8 silent frames lie on each side. A value of 0 selects a varying pattern, (i·97 mod
        // 20000) − 10000, instead of a constant. end is the last frame, inclusive, so 1000 frames
        // run from index 8 to 1007.
        data.assign(n + 16, 0);
        for (int i = 0; i < n; i++)
            data[8 + i] = value == 0 ? static_cast<int16_t>((i * 97) % 20000 - 10000) : value;
        sample = mirel_sample_t{};
        sample.data = data.data();
        sample.start = 8;
        sample.end = 8 + n - 1;
        sample.loop_start = 8 + loop_start;
        sample.loop_end = 8 + loop_end;
        sample.sample_rate = 44100;
        sample.original_pitch = 60;
    }

    // What the control side does once when it creates a voice.
    void create(double sample_rate = 44100.0)
    {
        mirel_filter_sincos_fill(sincos.data(), sample_rate);
        // Sustain and finished get counts that never run out.
        for (mirel_env_t *env : {&rv.volenv, &rv.modenv}) {
            set_section(env, MIREL_ENV_SUSTAIN, 0xFFFFFFFFu, 1.0, 0.0, -1.0, 2.0);
            set_section(env, MIREL_ENV_FINISHED, 0xFFFFFFFFu, 0.0, 0.0, -1.0, 1.0);
        }
        // The main filter is a low-pass and the custom filter is disabled; both read the same
        // table.
        call(mirel_filter_setup, &rv.filter, {pi(MIREL_FILTER_LOWPASS), pi(0)});
        call(mirel_filter_setup, &rv.custom_filter, {pi(MIREL_FILTER_DISABLED), pi(0)});
        mirel_filter_set_sincos(&rv.filter, sincos.data());
        mirel_filter_set_sincos(&rv.custom_filter, sincos.data());
        call(mirel_rvoice_set_output_rate, &rv, {pr(sample_rate)});
    }

    // What the control side posts when it starts a note: a one-block attack to full level, a
    // sustain at full level and a slow release; an open filter.
    void start(int samplemode, int loop_start = 0, int loop_end = 0)
    {
        // Reset clears the last note's state before the new values are posted. The position
        // setters raise the sanity flag that the next write acts on.
        call(mirel_rvoice_reset, &rv);
        call(mirel_rvoice_set_sample, &rv, {pp(&sample)});
        call(mirel_rvoice_set_interpolation, &rv, {pi(4)});
        call(mirel_rvoice_set_samplemode, &rv, {pi(samplemode)});
        call(mirel_rvoice_set_synth_gain, &rv, {pr(1.0)});
        call(mirel_rvoice_set_start, &rv, {pi(static_cast<int>(sample.start))});
        call(mirel_rvoice_set_end, &rv, {pi(static_cast<int>(sample.end))});
        call(mirel_rvoice_set_loopstart, &rv, {pi(8 + loop_start)});
        call(mirel_rvoice_set_loopend, &rv, {pi(8 + loop_end)});
        // A pitch equal to the root pitch makes phase_incr 1.
        call(mirel_rvoice_set_pitch, &rv, {pr(kPitch)});
        call(mirel_rvoice_set_root_pitch_hz, &rv, {pr(mirel_conv_cents_to_hz(kPitch))});
        call(mirel_rvoice_set_attenuation, &rv, {pr(0.0)});
        call(mirel_rvoice_set_min_attenuation, &rv, {pr(0.0)});
        // 13500 cents is the top of the table and leaves the filter open.
        call(mirel_filter_set_cutoff, &rv.filter, {pr(13500.0)});
        call(mirel_filter_set_q, &rv.filter, {pr(0.0)});
        for (mirel_env_t *env : {&rv.volenv, &rv.modenv}) {
            // Counts are in blocks. The attack reaches its maximum of 1 in one block; hold and
            // decay have count 0; release falls by 0.00001 per block.
            set_section(env, MIREL_ENV_DELAY, 0, 0.0, 0.0, -1.0, 1.0);
            set_section(env, MIREL_ENV_ATTACK, 1, 1.0, 1.0, -1.0, 1.0);
            set_section(env, MIREL_ENV_HOLD, 0, 1.0, 0.0, -1.0, 2.0);
            set_section(env, MIREL_ENV_DECAY, 0, 1.0, 0.0, 1.0, 2.0);
            set_section(env, MIREL_ENV_RELEASE, 100000, 1.0, -0.00001, 0.0, 1.0);
        }
    }

    // Returns the frames written: 64 for a full block, fewer at the sample end, 0 once the voice
    // is finished and −1 when nothing is written.
    int write() { return mirel_rvoice_write(&rv, buf); }

    bool all_zero() const
    {
        for (double x : buf)
            if (x != 0.0)
                return false;
        return true;
    }
};

/* Delay and start */

TEST_F(RvoiceTest, DelayIsSilentButKeepsThePhaseMoving)
{
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.volenv, MIREL_ENV_DELAY, 5, 0.0, 0.0, -1.0, 1.0);
    for (int b = 0; b < 5; b++) {
        SCOPED_TRACE(b);
        for (double &x : buf)
            x = 1.0;
        ASSERT_EQ(write(), 64);
        EXPECT_TRUE(all_zero());
        EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_DELAY));
        // During the delay the output is zeros (buf was set to 1.0 first), yet the phase moves 64
        // frames per block from the start at 8.
        EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 64 * (b + 1)));
    }
    // The note sounds where it would have been without the delay.
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    EXPECT_FALSE(all_zero());
    // After five delay blocks, the sixth sounds from 8 + 384, where it would be without the delay.
    EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 64 * 6));
}

TEST_F(RvoiceTest, UnloopedSampleCanEndDuringTheDelay)
{
    // 100 frames occupy indices 8 to 107; a third block would start at 136.
    make_sample(100, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.volenv, MIREL_ENV_DELAY, 10, 0.0, 0.0, -1.0, 1.0);
    EXPECT_EQ(write(), 64); // frames 0..63
    EXPECT_EQ(write(), 64); // 64..127 starts inside the sample
    EXPECT_EQ(write(), 0);  // 128 is past the end
}

TEST_F(RvoiceTest, LoopedSilentBlocksWrapInsideTheLoop)
{
    // The loop runs from 18 to 28, 10 frames long.
    make_sample(100, 4000, 10, 20);
    create();
    start(MIREL_SAMPLEMODE_LOOP, 10, 20);
    set_section(&rv.volenv, MIREL_ENV_DELAY, 10, 0.0, 0.0, -1.0, 1.0);
    ASSERT_EQ(write(), 64);
    // 64 frames from the start, then one loop length back.
    EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 64 - 10));
    // has_looped is set even though the block is silent.
    EXPECT_EQ(rv.has_looped, 1);
    ASSERT_EQ(write(), 64);
    // Back inside the loop first (62 -> 22), then 64 frames on and one loop length back.
    EXPECT_EQ(rv.phase, mirel_phase_from_index(22 + 64 - 10));
}

TEST_F(RvoiceTest, StartOnReleaseIsSilentUntilReleased)
{
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_START_ON_RELEASE);
    for (int b = 0; b < 4; b++) {
        for (double &x : buf)
            x = 7.0;
        // −1 and an untouched buffer while the voice waits for the release.
        ASSERT_EQ(write(), -1);
        EXPECT_EQ(buf[0], 7.0); // nothing written
        EXPECT_EQ(rv.phase, mirel_phase_from_index(8));
    }
    call(mirel_rvoice_release, &rv, {pi(0)});
    ASSERT_EQ(write(), 64);
    EXPECT_FALSE(all_zero());
    EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 64));
}

TEST_F(RvoiceTest, NothingToPlayEndsTheVoice)
{
    // Three ways to end: no sample, end equal to start (which also finishes both envelopes), and
    // stop.
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    rv.sample = nullptr;
    EXPECT_EQ(write(), 0);

    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_rvoice_set_end, &rv, {pi(static_cast<int>(sample.start))});
    EXPECT_EQ(write(), 0);
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_FINISHED));
    EXPECT_EQ(rv.modenv.section, static_cast<uint32_t>(MIREL_ENV_FINISHED));

    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_rvoice_stop, &rv);
    EXPECT_EQ(write(), 0);
}

/* Sample positions */

TEST_F(RvoiceTest, PositionsAreKeptInsideTheSample)
{
    make_sample(1000, 4000, 100, 200);
    create();
    start(MIREL_SAMPLEMODE_LOOP, 100, 200);
    // Reversed and out of range: clamped to the sample, then put in order.
    call(mirel_rvoice_set_start, &rv, {pi(5000)});
    call(mirel_rvoice_set_end, &rv, {pi(-30)});
    call(mirel_rvoice_set_loopstart, &rv, {pi(9000)});
    call(mirel_rvoice_set_loopend, &rv, {pi(300)});
    ASSERT_EQ(write(), 64);
    // Start 5000 is clamped to 1007 and end −30 to 8, then the two are swapped. Loop start 9000 is
    // clamped to 1008 and swapped with loop end 300.
    EXPECT_EQ(rv.start, 8);
    EXPECT_EQ(rv.end, 1007);
    EXPECT_EQ(rv.loopstart, 300);
    EXPECT_EQ(rv.loopend, 1008); // one past the sample end is allowed
    EXPECT_EQ(rv.samplemode, MIREL_SAMPLEMODE_LOOP);
    EXPECT_EQ(rv.sanity_flags, 0);
}

TEST_F(RvoiceTest, LoopShorterThanTwoFramesPlaysUnlooped)
{
    // A loop from 108 to 109, one frame long, makes the voice play unlooped. The 200 frames end
    // after 3·64 + 8.
    make_sample(200, 4000, 100, 101);
    create();
    start(MIREL_SAMPLEMODE_LOOP, 100, 101);
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.samplemode, MIREL_SAMPLEMODE_UNLOOPED);
    EXPECT_EQ(write(), 64);
    EXPECT_EQ(write(), 64);
    EXPECT_EQ(write(), 8); // frames 192..199, then the sample is over
}

TEST_F(RvoiceTest, PhaseBeyondAMovedLoopEndRestartsTheLoop)
{
    make_sample(1000, 4000, 100, 600);
    create();
    start(MIREL_SAMPLEMODE_LOOP, 100, 600);
    for (int b = 0; b < 5; b++)
        ASSERT_EQ(write(), 64);
    // After five blocks the phase is at 328, beyond the new loop end of 308.
    ASSERT_EQ(mirel_phase_index(rv.phase), 8 + 320);
    call(mirel_rvoice_set_loopend, &rv, {pi(8 + 300)});
    ASSERT_EQ(write(), 64);
    // Restarted at the loop start, then one block on.
    EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 100 + 64));
}

TEST_F(RvoiceTest, RestartPutsThePhaseAtTheStart)
{
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    ASSERT_EQ(write(), 64);
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // After the reset the phase starts from the new start, 58.
    call(mirel_rvoice_set_start, &rv, {pi(8 + 50)});
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.phase, mirel_phase_from_index(8 + 50 + 64));
}

/* Release */

TEST_F(RvoiceTest, MinimumNoteLengthDefersTheRelease)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // A minimum length of 640 ticks on a voice at tick 0 stores the release instead of applying
    // it.
    call(mirel_rvoice_release, &rv, {pi(640)});
    EXPECT_EQ(rv.noteoff_ticks, 640u);
    EXPECT_NE(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    // Ticks count frames, 64 per block, so ten blocks reach 640.
    for (int b = 0; b < 10; b++) {
        ASSERT_EQ(write(), 64);
        EXPECT_NE(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE)) << b;
    }
    // The block that starts at tick 640 releases.
    ASSERT_EQ(rv.ticks, 640u);
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    EXPECT_EQ(rv.modenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    EXPECT_EQ(rv.noteoff_ticks, 0u);
}

TEST_F(RvoiceTest, ReleaseAtOrAfterTheMinimumIsImmediate)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    for (int b = 0; b < 3; b++)
        ASSERT_EQ(write(), 64);
    call(mirel_rvoice_release, &rv, {pi(192)}); // equal to ticks
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    EXPECT_EQ(rv.noteoff_ticks, 0u);
}

// Attack values are linear amplitudes, while release values lie on a 960 cB scale. The release
// converts so that the heard level, LFO term included, stays the same: solving 10^(−960(1 −
// v)/200) = val gives v = 1 + (200/960)·log10(val), which is 0.937 for 0.5.
TEST_F(RvoiceTest, ReleaseDuringAttackKeepsTheLevel)
{
    struct Case {
        double val, lfo, lfo_to_vol;
    };
    const Case cases[] = {{0.5, 0.0, 0.0}, {0.5, 0.5, 100.0}, {0.1, -0.7, 300.0}, {0.9, 1.0, -200.0}};
    make_sample(5000, 4000, 0, 0);
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.val << " " << c.lfo << " " << c.lfo_to_vol);
        start(MIREL_SAMPLEMODE_UNLOOPED);
        rv.volenv.section = MIREL_ENV_ATTACK;
        rv.volenv.val = c.val;
        rv.modlfo.val = c.lfo;
        rv.modlfo_to_vol = c.lfo_to_vol;
        // Heard level before the release, including the LFO volume term.
        double before = mirel_conv_cb_to_amp(-c.lfo_to_vol * c.lfo) * c.val;
        call(mirel_rvoice_release, &rv, {pi(0)});
        ASSERT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
        // The release level heard through the 96 dB scale (the table works in whole centibels).
        double after = mirel_conv_cb_to_amp(960.0 * (1.0 - rv.volenv.val) - c.lfo_to_vol * c.lfo);
        EXPECT_NEAR(after, before, before * 0.012);
    }
    // Without an LFO the level is 1 + (200/960) log10(val).
    start(MIREL_SAMPLEMODE_UNLOOPED);
    rv.volenv.section = MIREL_ENV_ATTACK;
    rv.volenv.val = 0.5;
    call(mirel_rvoice_release, &rv, {pi(0)});
    EXPECT_NEAR(rv.volenv.val, 1.0 + (200.0 / 960.0) * std::log10(0.5), 1e-12);
    EXPECT_NEAR(rv.volenv.val, 0.937, 0.001);
}

TEST_F(RvoiceTest, ReleaseFromAnAttackBlockDoesNotJump)
{
    make_sample(20000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // An attack rising 0.05 per block reaches 0.4 after 8 blocks. At attenuation 0 and gain 1,
    // filter.amp is that level.
    set_section(&rv.volenv, MIREL_ENV_ATTACK, 20, 1.0, 0.05, -1.0, 1.0);
    for (int b = 0; b < 8; b++)
        ASSERT_EQ(write(), 64);
    ASSERT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    double attack_amp = rv.filter.amp;
    EXPECT_NEAR(attack_amp, 0.4, 1e-9);
    call(mirel_rvoice_release, &rv, {pi(0)});
    ASSERT_EQ(write(), 64);
    // The first release block aims at the same level (within a centibel and one release step).
    EXPECT_NEAR(rv.filter.amp, attack_amp, attack_amp * 0.013);
}

TEST_F(RvoiceTest, ReleaseMapsTheModulationAttackThroughTheConvexCurve)
{
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    rv.modenv.section = MIREL_ENV_ATTACK;
    // The attack value is mapped through mirel_conv_convex(127·val) on release.
    rv.modenv.val = 0.25;
    call(mirel_rvoice_release, &rv, {pi(0)});
    EXPECT_EQ(rv.modenv.val, mirel_conv_convex(127.0 * 0.25));
    EXPECT_EQ(rv.modenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
}

/* Quiet test */

TEST_F(RvoiceTest, LoopedVoiceEndsAtItsNoiseFloor)
{
    struct Case {
        const char *name;
        int mode;
        int valid;
        double gain;
        // Block at which write returns 0, or −1 if the voice must not end within 14 blocks.
        int last_block; // the block at which the voice reports finished
    };
    // The release falls by 1/16 per block from 1; the sample's loop becomes inaudible below an
    // envelope value of 0.3 (0.6 at half the synthesizer gain).
    const Case cases[] = {
        {"loop, known loop amplitude", MIREL_SAMPLEMODE_LOOP, 1, 1.0, 12},
        {"loop, half gain", MIREL_SAMPLEMODE_LOOP, 1, 0.5, 7},
        {"loop, unknown loop amplitude", MIREL_SAMPLEMODE_LOOP, 0, 1.0, -1},
        {"loop until release", MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE, 1, 1.0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loop from 18 to 38; the first 64-frame block already wraps it.
        make_sample(5000, 4000, 10, 30);
        sample.amplitude_valid = c.valid;
        sample.amplitude_that_reaches_noise_floor = 0.3;
        create();
        start(c.mode, 10, 30);
        call(mirel_rvoice_set_synth_gain, &rv, {pr(c.gain)});
        // At full gain the value first falls below 0.3 at block 12 (1 − 12/16 = 0.25). At half
        // gain the floor becomes 0.3/0.5 = 0.6, passed at block 7 (0.5625).
        set_section(&rv.volenv, MIREL_ENV_RELEASE, 1000, 1.0, -0.0625, 0.0, 1.0);
        ASSERT_EQ(write(), 64); // attack; the loop wraps in this block
        ASSERT_EQ(rv.has_looped, 1);
        call(mirel_rvoice_release, &rv, {pi(0)});
        for (int b = 1; b <= 14; b++) {
            int n = write();
            if (b == c.last_block) {
                EXPECT_EQ(n, 0) << b;
                break;
            }
            ASSERT_EQ(n, 64) << b;
        }
    }
}

TEST_F(RvoiceTest, NoiseFloorBeforeTheLoopIsTheUnloopedOne)
{
    // The loop starts at 2008, so the first blocks never reach it.
    make_sample(5000, 4000, 2000, 2100);
    sample.amplitude_valid = 1;
    sample.amplitude_that_reaches_noise_floor = 0.3;
    create();
    start(MIREL_SAMPLEMODE_LOOP, 2000, 2100);
    EXPECT_EQ(write(), 64);
    rv.volenv.section = MIREL_ENV_SUSTAIN;
    rv.volenv.val = 0.2;
    set_section(&rv.volenv, MIREL_ENV_SUSTAIN, 0xFFFFFFFFu, 1.0, 0.0, -1.0, 2.0);
    EXPECT_EQ(write(), 64); // not looped yet: 2e-7 is the floor
    EXPECT_EQ(rv.noise_floor_loop, 0.3);
    // 2e-7 divided by a synthesizer gain of 1.
    EXPECT_EQ(rv.noise_floor_nonloop, 2e-7);
    rv.has_looped = 1;
    EXPECT_EQ(write(), 0);
}

/* Pitch */

TEST_F(RvoiceTest, GlideMovesTheOffsetTowardsZero)
{
    make_sample(20000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // A count of 4 and an offset of −200 give a step of 50 per block. Each block plays at the
    // offset held before it steps, so phase_incr follows −200, −150, −100 and −50 cents.
    call(mirel_rvoice_set_glide, &rv, {pi(4), pr(-200.0)});
    EXPECT_EQ(rv.pitchoffset, -200.0);
    EXPECT_EQ(rv.pitchinc, 50.0);
    const double root = mirel_conv_cents_to_hz(kPitch);
    for (int b = 0; b < 4; b++) {
        ASSERT_EQ(write(), 64);
        EXPECT_EQ(rv.phase_incr, mirel_conv_cents_to_hz(kPitch - 200.0 + 50.0 * b) / root) << b;
    }
    // The offset reached 0; the glide ends when the next step would pass it.
    EXPECT_EQ(rv.pitchoffset, 0.0);
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.phase_incr, 1.0);
    EXPECT_EQ(rv.pitchoffset, 0.0);
    EXPECT_EQ(rv.pitchinc, 0.0);
    // A count of 0 changes nothing.
    call(mirel_rvoice_set_glide, &rv, {pi(0), pr(300.0)});
    EXPECT_EQ(rv.pitchoffset, 0.0);
}

TEST_F(RvoiceTest, ModulationEnvelopeAttackActsThroughTheConvexCurve)
{
    make_sample(20000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.modenv, MIREL_ENV_ATTACK, 10, 1.0, 0.1, -1.0, 1.0);
    // The attack value after one block is 0.1; its effect on pitch goes through the convex curve.
    call(mirel_rvoice_set_modenv_to_pitch, &rv, {pr(1200.0)});
    ASSERT_EQ(write(), 64);
    const double root = mirel_conv_cents_to_hz(kPitch);
    EXPECT_EQ(rv.phase_incr, mirel_conv_cents_to_hz(kPitch + 1200.0 * mirel_conv_convex(127.0 * 0.1)) / root);
}

TEST_F(RvoiceTest, LfosAreTrianglesAfterTheirDelay)
{
    make_sample(20000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_lfo_set_delay, &rv.modlfo, {pi(128)});
    call(mirel_lfo_set_step, &rv.modlfo, {pr(0.375)});
    call(mirel_lfo_set_step, &rv.viblfo, {pr(-0.75)});
    // Values after each block. The mod LFO waits 128 frames (two blocks), then steps 0.375 and
    // reflects at 1 (1.125 becomes 0.875). The vibrato LFO steps −0.75 and reflects at −1 (−1.5
    // becomes −0.5) and at 1 (1.75 becomes 0.25).
    const double mod[] = {0.0, 0.0, 0.375, 0.75, 0.875, 0.5, 0.125};
    const double vib[] = {-0.75, -0.5, 0.25, 1.0, 0.25, -0.5, -0.75};
    for (int b = 0; b < 7; b++) {
        ASSERT_EQ(write(), 64);
        EXPECT_EQ(rv.modlfo.val, mod[b]) << b;
        EXPECT_EQ(rv.viblfo.val, vib[b]) << b;
    }
}

TEST_F(RvoiceTest, StandingPhaseBecomesOneFramePerFrame)
{
    make_sample(1000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // An infinite root pitch makes the ratio 0; the voice then plays one frame per frame.
    call(mirel_rvoice_set_root_pitch_hz, &rv, {pr(INFINITY)});
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.phase_incr, 1.0);
}

/* Filters */

// The coefficients the filter must hold for a cutoff in cents and a linear Q.
struct Coeffs {
    // Floats, so the comparison is bit for bit with the filter's own values.
    float b02, b1, a1, a2;
};

// Recomputes in float what the filter must hold. Cents are truncated through float to whole cents,
// clamped to 1500–13500 and looked up at k − 1500. alpha is sin/(2q), and everything is normalised
// by 1 + alpha. b is (1 − cos) for low-pass and (1 + cos) for high-pass, divided by √q unless
// MIREL_FILTER_NO_GAIN_AMP is set. b02 = b/2 serves as both outer terms, and b1 = ±b.
Coeffs expected_coeffs(const std::vector<mirel_filter_sincos_t> &table, double cents, double q_lin, int type, int flags)
{
    int k = static_cast<int>(static_cast<float>(cents));
    k = k < 1500 ? 1500 : (k > 13500 ? 13500 : k);
    float s = table[k - 1500].sin_w, co = table[k - 1500].cos_w, q = static_cast<float>(q_lin);
    float alpha = s / (2.0f * q);
    float g = 1.0f / (1.0f + alpha);
    float b = (type == MIREL_FILTER_HIGHPASS ? 1.0f + co : 1.0f - co) * g;
    if (!(flags & MIREL_FILTER_NO_GAIN_AMP))
        b = b / std::sqrt(q);
    return {b / 2.0f, type == MIREL_FILTER_HIGHPASS ? -b : b, -2.0f * co * g, (1.0f - alpha) * g};
}

void expect_coeffs(const mirel_filter_t &f, const Coeffs &c)
{
    EXPECT_EQ(f.b02, c.b02);
    EXPECT_EQ(f.b1, c.b1);
    EXPECT_EQ(f.a1, c.a1);
    EXPECT_EQ(f.a2, c.a2);
}

TEST(RvoiceSincos, TableHoldsSineAndCosineOfTheCutoff)
{
    std::vector<mirel_filter_sincos_t> t(MIREL_SINCOS_SIZE);
    mirel_filter_sincos_fill(t.data(), 48000.0);
    for (int c : {1500, 6900, 9000, 13500}) {
        // Entry c − 1500 holds the sine and cosine of the cutoff's angle per frame, with w
        // computed in float.
        float w = static_cast<float>(mirel_conv_cutoff_cents_to_hz(c)) * static_cast<float>(2.0 * M_PI / 48000.0);
        EXPECT_EQ(t[c - 1500].sin_w, std::sin(w)) << c;
        EXPECT_EQ(t[c - 1500].cos_w, std::cos(w)) << c;
    }
}

TEST_F(RvoiceTest, CutoffIsHeldAtFortyFivePercentOfTheSampleRate)
{
    // 13500 cents lies above 45 % of both rates, so the cutoff is held at the cents of 0.45·sr
    // (9922.5 Hz at 22050) and the coefficients are made for it.
    for (double sr : {22050.0, 44100.0}) {
        SCOPED_TRACE(sr);
        make_sample(1000, 4000, 0, 0);
        rv = mirel_rvoice_t{};
        create(sr);
        start(MIREL_SAMPLEMODE_UNLOOPED);
        ASSERT_EQ(write(), 64);
        double c = mirel_conv_hz_to_cents(static_cast<double>(0.45f) * sr);
        EXPECT_EQ(rv.filter.startup, 0);
        EXPECT_EQ(rv.filter.last_fres, static_cast<float>(c));
        expect_coeffs(rv.filter, expected_coeffs(sincos, c, rv.filter.q_lin, MIREL_FILTER_LOWPASS, 0));
    }
    // A cutoff below the limit is used as it is.
    call(mirel_filter_set_cutoff, &rv.filter, {pr(6900.0)});
    // startup 1 makes the new cutoff apply at once instead of gliding.
    rv.filter.startup = 1;
    ASSERT_EQ(write(), 64);
    EXPECT_NEAR(rv.filter.last_fres, 6900.0, 1e-3);
}

TEST_F(RvoiceTest, CutoffChangesAboveOneCentGlide)
{
    struct Case {
        double step_cents;
        int flags;
        double q;
        int glide_frames; // 0: immediate
    };
    // Larger steps glide over 64 frames per unit of Q, with Q below 1 counted as 1 and at most 5
    // units: Q 3 gives 192 frames, Q 10 gives 320. One block spends 64 of them.
    const Case cases[] = {
        {1.0, 0, 0.0, 0},                         // exactly one cent: at once
        {1.5, 0, 0.0, 64},                        // Q below 1 counts as 1
        {1.5, MIREL_FILTER_Q_LINEAR, 3.0, 192},   // 64 frames per unit of Q
        {-1.5, MIREL_FILTER_Q_LINEAR, 10.0, 320}, // at most 5
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.step_cents << " cents, Q " << k.q);
        make_sample(5000, 4000, 0, 0);
        rv = mirel_rvoice_t{};
        create();
        start(MIREL_SAMPLEMODE_UNLOOPED);
        call(mirel_filter_setup, &rv.filter, {pi(MIREL_FILTER_LOWPASS), pi(k.flags)});
        call(mirel_filter_set_cutoff, &rv.filter, {pr(7000.0)});
        call(mirel_filter_set_q, &rv.filter, {pr(k.q)});
        ASSERT_EQ(write(), 64);
        // The cutoff after its round trip through Hz, as the filter computes it.
        const double c = mirel_conv_hz_to_cents(mirel_conv_cutoff_cents_to_hz(7000.0));
        // Pretend the filter was left one step away from this block's cutoff.
        rv.filter.last_fres = c - k.step_cents;
        ASSERT_EQ(write(), 64);
        if (k.glide_frames == 0) {
            EXPECT_EQ(rv.filter.fres_incr_count, 0);
            EXPECT_EQ(rv.filter.last_fres, static_cast<float>(c));
        } else {
            EXPECT_EQ(rv.filter.fres_incr_count, k.glide_frames - 64);
            EXPECT_NEAR(rv.filter.fres_incr, k.step_cents / k.glide_frames, 1e-12);
            // The glide runs in single precision.
            EXPECT_NEAR(rv.filter.last_fres, c - k.step_cents + k.step_cents * 64 / k.glide_frames, 0.02);
        }
    }
}

// A glide starts from the coefficients of the cutoff and Q it starts at. The filter keeps those
// it last computed, with what it computed them for, instead of computing them again: every block
// of a cutoff moving from glide to glide (a Q glide among them, a type change between) must come
// out exactly as from a filter that has to compute them afresh.
TEST_F(RvoiceTest, GlideFromTheKeptCoefficientsSoundsAsFromFreshOnes)
{
    // A value of 0 gives the varying pattern, so the filter output changes from frame to frame.
    make_sample(20000, 0, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_filter_set_q, &rv.filter, {pr(120.0)});
    const double cutoffs[] = {9000, 9000, 8400, 8400.5, 7000, 10500, 10500, 6000, 6200, 6100, 9000, 4000};
    for (int b = 0; b < static_cast<int>(std::size(cutoffs)); b++) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        if (b == 5)
            call(mirel_filter_set_q, &rv.filter, {pr(60.0)});
        if (b == 7)
            rv.filter.last_fres -= 250.0; // left elsewhere than its coefficients were made for
        if (b == 9)
            call(mirel_filter_setup, &rv.filter, {pi(MIREL_FILTER_HIGHPASS), pi(MIREL_FILTER_NO_GAIN_AMP)});
        call(mirel_filter_set_cutoff, &rv.filter, {pr(cutoffs[b])});
        // The copy's cached cents and Q are NaN, which compare unequal to any value, so the copy
        // must recompute its coefficients.
        mirel_rvoice_t fresh = rv;
        fresh.filter.coef_cents = fresh.filter.coef_q = std::numeric_limits<float>::quiet_NaN();
        double fresh_buf[64];
        ASSERT_EQ(mirel_rvoice_write(&fresh, fresh_buf), 64);
        ASSERT_EQ(write(), 64);
        ASSERT_EQ(std::memcmp(buf, fresh_buf, sizeof buf), 0);
        EXPECT_EQ(rv.filter.a1, fresh.filter.a1);
        EXPECT_EQ(rv.filter.b02, fresh.filter.b02);
    }
}

TEST_F(RvoiceTest, QFromCentibelsOrLinearAndItsRamp)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // Converts dB, less 3.01, to a linear Q. The Q parameter is in centibels, so 100 means 10 dB.
    auto db_q = [](double db) { return std::pow(10.0, (db - static_cast<double>(3.01f)) / 20.0); };

    // During startup the Q is taken at once.
    call(mirel_filter_set_q, &rv.filter, {pr(100.0)});
    EXPECT_EQ(rv.filter.q_lin, db_q(10.0));
    EXPECT_EQ(rv.filter.q_incr_count, 0);
    call(mirel_filter_set_q, &rv.filter, {pr(2000.0)});
    // 2000 cB is clamped to 96 dB and −10 to 0 dB, whose linear value is 10^(−3.01/20) ≈ 0.7071.
    EXPECT_EQ(rv.filter.q_lin, db_q(96.0));
    call(mirel_filter_set_q, &rv.filter, {pr(-10.0)});
    EXPECT_EQ(rv.filter.q_lin, 0.7071312014577016);
    call(mirel_filter_set_q, &rv.filter, {pr(0.0)});
    ASSERT_EQ(write(), 64);
    ASSERT_EQ(rv.filter.startup, 0);

    // Afterwards it ramps over one block.
    const double from = rv.filter.q_lin;
    call(mirel_filter_set_q, &rv.filter, {pr(200.0)});
    // After startup the change ramps over one block with step (target − current)/64.
    EXPECT_EQ(rv.filter.q_incr_count, 64);
    EXPECT_EQ(rv.filter.q_incr, (db_q(20.0) - from) / 64);
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.filter.q_incr_count, 0);
    EXPECT_NEAR(rv.filter.q_lin, db_q(20.0), 1e-4);
    expect_coeffs(rv.filter, expected_coeffs(sincos, rv.filter.last_fres, rv.filter.q_lin, MIREL_FILTER_LOWPASS, 0));
}

TEST_F(RvoiceTest, QZeroCanSwitchTheFilterOff)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_filter_setup, &rv.custom_filter,
         {pi(MIREL_FILTER_HIGHPASS), pi(MIREL_FILTER_Q_ZERO_OFF | MIREL_FILTER_Q_LINEAR)});
    call(mirel_filter_set_cutoff, &rv.custom_filter, {pr(9000.0)});
    call(mirel_filter_set_q, &rv.custom_filter, {pr(0.0)});
    // With MIREL_FILTER_Q_ZERO_OFF, Q 0 switches the custom filter off, and it keeps startup 1.
    EXPECT_EQ(rv.custom_filter.q_lin, 0.0);
    // Off: a constant sample passes unchanged (apart from the voice amplitude of the main filter).
    call(mirel_filter_setup, &rv.filter, {pi(MIREL_FILTER_DISABLED), pi(0)});
    ASSERT_EQ(write(), 64);
    EXPECT_EQ(rv.custom_filter.startup, 1);
    // The constant sample scaled by 256, times the amplitude ramping from 0 to 1 across the block.
    for (int i = 0; i < 64; i++)
        EXPECT_NEAR(buf[i], 4000 * 256.0 * (i / 64.0), 1e-6) << i;

    // On: a high-pass removes the constant part.
    call(mirel_filter_set_q, &rv.custom_filter, {pr(2.0)});
    EXPECT_EQ(rv.custom_filter.q_lin, 2.0);
    for (int b = 0; b < 40; b++)
        ASSERT_EQ(write(), 64);
    EXPECT_NEAR(buf[63], 0.0, 1.0);

    // Back to 0 after startup: a ramp that stops at 0.001.
    call(mirel_filter_set_q, &rv.custom_filter, {pr(-1.0)});
    // The ramp from 2 toward 0 takes steps of −2/64 but ends at 0.001.
    EXPECT_EQ(rv.custom_filter.q_incr, -2.0 / 64);
    ASSERT_EQ(write(), 64);
    EXPECT_NEAR(rv.custom_filter.q_lin, 0.001, 1e-9);
    EXPECT_EQ(rv.custom_filter.q_incr_count, 0);
}

TEST_F(RvoiceTest, FiltersRunCustomFirstThenMainWithTheAmplitude)
{
    make_sample(5000, 0, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_rvoice_set_interpolation, &rv, {pi(0)});
    call(mirel_filter_set_cutoff, &rv.filter, {pr(8000.0)});
    call(mirel_filter_set_q, &rv.filter, {pr(60.0)});
    call(mirel_filter_setup, &rv.custom_filter,
         {pi(MIREL_FILTER_HIGHPASS), pi(MIREL_FILTER_Q_LINEAR | MIREL_FILTER_NO_GAIN_AMP)});
    call(mirel_filter_set_cutoff, &rv.custom_filter, {pr(5000.0)});
    call(mirel_filter_set_q, &rv.custom_filter, {pr(3.0)});
    call(mirel_rvoice_set_attenuation, &rv, {pr(60.0)});

    // Direct-form II reference: w = x − a1·h1 − a2·h2 and y = b1·h1 + b02·(w + h2). The custom
    // filter runs first, then the main one, whose output is scaled by an amplitude stepping by
    // amp_incr per frame. With interpolation 0, x is just data[pos]·256. History and amplitude
    // carry across blocks.
    double h1c = 0, h2c = 0, h1 = 0, h2 = 0, amp = 0;
    int pos = 8;
    for (int b = 0; b < 3; b++) {
        ASSERT_EQ(write(), 64);
        const mirel_filter_t &c = rv.custom_filter;
        const mirel_filter_t &m = rv.filter;
        // No glides are running: one set of coefficients per block.
        ASSERT_EQ(c.fres_incr_count, 0);
        ASSERT_EQ(m.fres_incr_count, 0);
        expect_coeffs(c, expected_coeffs(sincos, c.last_fres, 3.0, MIREL_FILTER_HIGHPASS, MIREL_FILTER_NO_GAIN_AMP));
        double amp_incr = m.amp_incr;
        for (int i = 0; i < 64; i++, pos++) {
            double x = data[pos] * 256.0;
            double w = x - (c.a1 * h1c + c.a2 * h2c);
            double y = c.b1 * h1c + c.b02 * (w + h2c);
            h2c = h1c;
            h1c = w;
            double w2 = y - (m.a1 * h1 + m.a2 * h2);
            double z = (m.b1 * h1 + m.b02 * (w2 + h2)) * amp;
            amp += amp_incr;
            h2 = h1;
            h1 = w2;
            ASSERT_NEAR(buf[i], z, 1e-9 * std::fabs(z) + 1e-9) << b << " " << i;
        }
        // Attenuation of 60 cB sets the target reached at the end of each block.
        EXPECT_NEAR(m.amp, mirel_conv_cb_to_amp(60.0), 1e-12);
    }
}

TEST_F(RvoiceTest, CustomFilterCanFollowThePitch)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // The sample's root key and correction are read while rendering, after start has posted the
    // pitch.
    sample.original_pitch = 48;
    sample.pitch_correction = 20;
    call(mirel_filter_setup, &rv.custom_filter, {pi(MIREL_FILTER_LOWPASS), pi(MIREL_FILTER_FOLLOW_PITCH)});
    call(mirel_filter_set_cutoff, &rv.custom_filter, {pr(5000.0)});
    call(mirel_filter_set_q, &rv.custom_filter, {pr(0.0)});
    ASSERT_EQ(write(), 64);
    // 5000 + 6000 - (4800 + 20)
    EXPECT_NEAR(rv.custom_filter.last_fres, 6180.0, 0.01);
}

/* Retrigger */

TEST_F(RvoiceTest, RetriggerStartsANewAttackFromTheHeardLevel)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.volenv, MIREL_ENV_ATTACK, 8, 1.0, 0.125, -1.0, 1.0);
    rv.volenv.section = MIREL_ENV_SUSTAIN;
    // A sustain at 0.5 is heard at cb_to_amp(960·0.5 = 480). The new note's peak is 60 cB lower,
    // so the attack restarts at that amplitude relative to the new peak and rises by float 1/8.
    rv.volenv.val = 0.5;
    rv.modenv.section = MIREL_ENV_DECAY;
    rv.modenv.val = 0.5;
    call(mirel_rvoice_set_attenuation, &rv, {pr(60.0)}); // the new note is 6 dB quieter
    call(mirel_rvoice_retrigger_attack, &rv);

    double level = mirel_conv_cb_to_amp(480.0);
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    EXPECT_EQ(rv.volenv.count, 0u);
    EXPECT_DOUBLE_EQ(rv.volenv.val, level / mirel_conv_cb_to_amp(60.0));
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].incr, static_cast<double>(1.0f / 8.0f));
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].min, -1.0);
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].max, 1.0);
    EXPECT_EQ(rv.modenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    EXPECT_EQ(rv.modenv.val, mirel_conv_cb_to_amp(240.0));
}

TEST_F(RvoiceTest, RetriggerLouderThanTheNewPeakFallsToIt)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.volenv, MIREL_ENV_ATTACK, 4, 1.0, 0.25, -1.0, 1.0);
    call(mirel_rvoice_set_attenuation, &rv, {pr(200.0)}); // 20 dB quieter
    rv.volenv.section = MIREL_ENV_ATTACK;
    rv.volenv.val = 0.9;
    call(mirel_rvoice_retrigger_attack, &rv);
    // A linear attack at 0.9 with a peak 20 dB lower gives 0.9/0.1 = 9, above 1. The attack turns
    // into a fall of −val/4 per block with min 1 and max val.
    const double v = 0.9 * 1.0 / mirel_conv_cb_to_amp(200.0);
    EXPECT_DOUBLE_EQ(rv.volenv.val, v);
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].incr, -rv.volenv.val / 4);
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].min, 1.0);
    EXPECT_EQ(rv.volenv.sections[MIREL_ENV_ATTACK].max, rv.volenv.val);
    // The attack then falls to full level and goes on.
    for (int b = 0; b < 6; b++)
        ASSERT_EQ(write(), 64);
    EXPECT_GT(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    EXPECT_EQ(rv.volenv.val, 1.0);
}

/* Envelope steps */

TEST_F(RvoiceTest, EnvelopeSkipsEmptySectionsAndLandsOnTheSustainLevel)
{
    make_sample(20000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    set_section(&rv.volenv, MIREL_ENV_ATTACK, 2, 1.0, 0.75, -1.0, 1.0);
    set_section(&rv.volenv, MIREL_ENV_HOLD, 0, 1.0, 0.0, -1.0, 2.0);
    set_section(&rv.volenv, MIREL_ENV_DECAY, 4, 1.0, -0.125, 0.7, 2.0);
    const struct {
        uint32_t section;
        double val;
    } steps[] = {{1, 0.75}, {2, 1.0}, {3, 0.875}, {3, 0.75}, {4, 0.7}, {4, 0.7}};
    // The attack overshoots its maximum at the second block and moves on; the empty hold is
    // skipped; the decay reaches its minimum before its count and the sustain holds it.
    for (const auto &s : steps) {
        ASSERT_EQ(write(), 64);
        EXPECT_EQ(rv.volenv.section, s.section);
        EXPECT_NEAR(rv.volenv.val, s.val, 1e-12);
    }
    // A decay cut short by its count also lands exactly on the sustain level.
    start(MIREL_SAMPLEMODE_UNLOOPED);
    // Decay with count 1 lands on its minimum of 0.5 when the count runs out.
    set_section(&rv.volenv, MIREL_ENV_DECAY, 1, 1.0, -0.1, 0.5, 2.0);
    ASSERT_EQ(write(), 64); // attack to 1
    ASSERT_EQ(write(), 64); // decay 0.9
    EXPECT_NEAR(rv.volenv.val, 0.9, 1e-12);
    ASSERT_EQ(write(), 64); // sustain at 0.5
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_SUSTAIN));
    EXPECT_EQ(rv.volenv.val, 0.5);
}

/* Operations */

TEST(RvoiceOps, SettersStoreTheirValues)
{
    struct Case {
        const char *name;
        mirel_rvoice_function_t fn;
        // Pointer to the member each setter should fill. Setters of doubles leave sanity_flags
        // alone, while position and mode setters raise MIREL_SANITY_CHANGED.
        double mirel_rvoice_t::*field;
    };
    const Case cases[] = {
        {"output rate", mirel_rvoice_set_output_rate, &mirel_rvoice_t::output_rate},
        {"root pitch", mirel_rvoice_set_root_pitch_hz, &mirel_rvoice_t::root_pitch_hz},
        {"pitch", mirel_rvoice_set_pitch, &mirel_rvoice_t::pitch},
        {"min attenuation", mirel_rvoice_set_min_attenuation, &mirel_rvoice_t::min_attenuation_cB},
        {"modlfo to pitch", mirel_rvoice_set_modlfo_to_pitch, &mirel_rvoice_t::modlfo_to_pitch},
        {"viblfo to pitch", mirel_rvoice_set_viblfo_to_pitch, &mirel_rvoice_t::viblfo_to_pitch},
        {"modenv to pitch", mirel_rvoice_set_modenv_to_pitch, &mirel_rvoice_t::modenv_to_pitch},
        {"modlfo to fc", mirel_rvoice_set_modlfo_to_fc, &mirel_rvoice_t::modlfo_to_fc},
        {"modenv to fc", mirel_rvoice_set_modenv_to_fc, &mirel_rvoice_t::modenv_to_fc},
        {"modlfo to vol", mirel_rvoice_set_modlfo_to_vol, &mirel_rvoice_t::modlfo_to_vol},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mirel_rvoice_t rv{};
        call(c.fn, &rv, {pr(123.25)});
        EXPECT_EQ(rv.*(c.field), 123.25);
        EXPECT_EQ(rv.sanity_flags, 0);
    }

    struct PosCase {
        const char *name;
        mirel_rvoice_function_t fn;
        int32_t mirel_rvoice_t::*field;
    };
    const PosCase positions[] = {
        {"start", mirel_rvoice_set_start, &mirel_rvoice_t::start},
        {"end", mirel_rvoice_set_end, &mirel_rvoice_t::end},
        {"loop start", mirel_rvoice_set_loopstart, &mirel_rvoice_t::loopstart},
        {"loop end", mirel_rvoice_set_loopend, &mirel_rvoice_t::loopend},
        {"sample mode", mirel_rvoice_set_samplemode, &mirel_rvoice_t::samplemode},
    };
    for (const PosCase &c : positions) {
        SCOPED_TRACE(c.name);
        mirel_rvoice_t rv{};
        call(c.fn, &rv, {pi(3)});
        EXPECT_EQ(rv.*(c.field), 3);
        EXPECT_EQ(rv.sanity_flags, MIREL_SANITY_CHANGED);
    }

    mirel_rvoice_t rv{};
    call(mirel_rvoice_set_interpolation, &rv, {pi(7)});
    EXPECT_EQ(rv.interp_method, 7);
    // The previous attenuation is kept in prev_attenuation.
    call(mirel_rvoice_set_attenuation, &rv, {pr(100.0)});
    call(mirel_rvoice_set_attenuation, &rv, {pr(250.0)});
    EXPECT_EQ(rv.attenuation, 250.0);
    EXPECT_EQ(rv.prev_attenuation, 100.0);
    // The gain rescales both noise floors to 2e-7/gain, 8e-7 here, and raises
    // MIREL_SANITY_CHANGED.
    call(mirel_rvoice_set_synth_gain, &rv, {pr(0.25)});
    EXPECT_EQ(rv.synth_gain, 0.25);
    EXPECT_EQ(rv.noise_floor_nonloop, 2e-7 / 0.25);
    EXPECT_EQ(rv.noise_floor_loop, 2e-7 / 0.25);
    EXPECT_EQ(rv.sanity_flags, MIREL_SANITY_CHANGED);

    rv.sanity_flags = 0;
    // A null sample changes no flag; a real sample raises MIREL_SANITY_STARTUP.
    call(mirel_rvoice_set_sample, &rv, {pp(nullptr)});
    EXPECT_EQ(rv.sanity_flags, 0);
    mirel_sample_t s{};
    call(mirel_rvoice_set_sample, &rv, {pp(&s)});
    EXPECT_EQ(rv.sample, &s);
    EXPECT_EQ(rv.sanity_flags, MIREL_SANITY_STARTUP);

    mirel_env_t env{};
    // A count of −1 is stored as 0xFFFFFFFF; section 7 is out of range and ignored.
    call(mirel_env_set_section, &env, {pi(3), pi(-1), pr(1.5), pr(-0.25), pr(0.125), pr(2.0)});
    EXPECT_EQ(env.sections[3].count, 0xFFFFFFFFu);
    EXPECT_EQ(env.sections[3].coeff, 1.5);
    EXPECT_EQ(env.sections[3].incr, -0.25);
    EXPECT_EQ(env.sections[3].min, 0.125);
    EXPECT_EQ(env.sections[3].max, 2.0);
    call(mirel_env_set_section, &env, {pi(7), pi(5), pr(1.0), pr(1.0), pr(1.0), pr(1.0)}); // ignored
    EXPECT_EQ(env.sections[6].count, 0u);

    mirel_lfo_t lfo{};
    call(mirel_lfo_set_delay, &lfo, {pi(4410)});
    call(mirel_lfo_set_step, &lfo, {pr(0.01)});
    EXPECT_EQ(lfo.delay, 4410u);
    EXPECT_EQ(lfo.incr, 0.01);

    mirel_filter_t f{};
    f.hist1 = 3.0;
    f.q_lin = 2.0;
    // Disabling keeps the history. Enabling a type resets history and Q, sets last_fres to −1 and
    // sets startup.
    call(mirel_filter_setup, &f, {pi(MIREL_FILTER_DISABLED), pi(5)});
    EXPECT_EQ(f.flags, 5);
    EXPECT_EQ(f.hist1, 3.0); // disabling does not reset
    call(mirel_filter_setup, &f, {pi(MIREL_FILTER_HIGHPASS), pi(1)});
    EXPECT_EQ(f.type, MIREL_FILTER_HIGHPASS);
    EXPECT_EQ(f.hist1, 0.0);
    EXPECT_EQ(f.q_lin, 0.0);
    EXPECT_EQ(f.last_fres, -1.0);
    EXPECT_EQ(f.startup, 1);
    call(mirel_filter_set_cutoff, &f, {pr(7777.0)});
    EXPECT_EQ(f.fres, 7777.0);
}

TEST(RvoiceOps, ResetAndStop)
{
    mirel_rvoice_t rv{};
    rv.has_looped = 1;
    rv.ticks = 500;
    rv.noteoff_ticks = 900;
    rv.modlfo.val = 0.5;
    rv.viblfo.val = -0.5;
    rv.volenv.section = 4;
    rv.volenv.count = 7;
    rv.volenv.val = 0.8;
    rv.modenv.section = 5;
    rv.modenv.val = 0.3;
    rv.pitchoffset = 100;
    rv.pitchinc = -10;
    rv.filter.amp = 0.7;
    rv.filter.amp_incr = 0.01;
    rv.filter.hist1 = 2;
    rv.custom_filter.q_lin = 4;
    rv.sanity_flags = MIREL_SANITY_CHANGED;
    // Reset clears per-note state and raises both MIREL_SANITY_CHANGED and MIREL_SANITY_STARTUP;
    // stop then finishes both envelopes with count 0.
    call(mirel_rvoice_reset, &rv);
    EXPECT_EQ(rv.has_looped, 0);
    EXPECT_EQ(rv.ticks, 0u);
    EXPECT_EQ(rv.noteoff_ticks, 0u);
    EXPECT_EQ(rv.modlfo.val, 0.0);
    EXPECT_EQ(rv.viblfo.val, 0.0);
    EXPECT_EQ(rv.volenv.section, 0u);
    EXPECT_EQ(rv.volenv.count, 0u);
    EXPECT_EQ(rv.volenv.val, 0.0);
    EXPECT_EQ(rv.modenv.section, 0u);
    EXPECT_EQ(rv.modenv.val, 0.0);
    EXPECT_EQ(rv.pitchoffset, 0.0);
    EXPECT_EQ(rv.pitchinc, 0.0);
    EXPECT_EQ(rv.filter.amp, 0.0);
    EXPECT_EQ(rv.filter.amp_incr, 0.0);
    EXPECT_EQ(rv.filter.hist1, 0.0);
    EXPECT_EQ(rv.filter.startup, 1);
    EXPECT_EQ(rv.custom_filter.q_lin, 0.0);
    EXPECT_EQ(rv.sanity_flags, MIREL_SANITY_CHANGED | MIREL_SANITY_STARTUP);

    rv.volenv.count = 3;
    call(mirel_rvoice_stop, &rv);
    EXPECT_EQ(rv.volenv.section, static_cast<uint32_t>(MIREL_ENV_FINISHED));
    EXPECT_EQ(rv.modenv.section, static_cast<uint32_t>(MIREL_ENV_FINISHED));
    EXPECT_EQ(rv.volenv.count, 0u);
}

TEST(RvoiceOps, OutputEntriesGrowOnDemand)
{
    mirel_rvoice_t rv{};
    rv.buffers[0].current_amp = 9.0; // stale values beyond the count are cleared when reached
    rv.buffers[1].target_amp = 9.0;
    // Setting entry 2 grows the count to 3 and clears entries from the old count upward; with 4
    // entries, indexes 4 and −1 are ignored.
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(2), pr(0.5)});
    EXPECT_EQ(rv.buffer_count, 3);
    EXPECT_EQ(rv.buffers[0].current_amp, 0.0);
    EXPECT_EQ(rv.buffers[1].target_amp, 0.0);
    EXPECT_EQ(rv.buffers[2].target_amp, 0.5);
    EXPECT_EQ(rv.buffers[2].current_amp, 0.0);
    call(mirel_rvoice_set_buffer_map, &rv, {pi(3), pi(17)});
    EXPECT_EQ(rv.buffer_count, 4);
    EXPECT_EQ(rv.buffers[3].mapping, 17);
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(1), pr(0.25)});
    EXPECT_EQ(rv.buffer_count, 4);
    EXPECT_EQ(rv.buffers[1].target_amp, 0.25);
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(4), pr(1.0)}); // ignored
    call(mirel_rvoice_set_buffer_map, &rv, {pi(-1), pi(1)});  // ignored
    EXPECT_EQ(rv.buffer_count, 4);
}

/* Mixing */

TEST(RvoiceMix, GainsRampOverTheFirstBlock)
{
    mirel_rvoice_t rv{};
    // Entry 0 goes to destination 0 at gain 0.5. Entry 1 has both gains at 0. Entry 2 maps to 5,
    // beyond the 4 destinations. Entry 3 maps to dest[2], which is null.
    call(mirel_rvoice_set_buffer_map, &rv, {pi(0), pi(0)});
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(0), pr(0.5)});
    call(mirel_rvoice_set_buffer_map, &rv, {pi(1), pi(1)}); // both gains 0: skipped
    call(mirel_rvoice_set_buffer_map, &rv, {pi(2), pi(5)}); // beyond the list
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(2), pr(1.0)});
    call(mirel_rvoice_set_buffer_map, &rv, {pi(3), pi(2)}); // null buffer (effect disabled)
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(3), pr(1.0)});

    std::vector<double> samples(256), out0(256, 1.0), out1(256, 1.0), out3(256, 1.0);
    for (int i = 0; i < 256; i++)
        samples[i] = i + 1.0;
    double *dest[4] = {out0.data(), out1.data(), nullptr, out3.data()};

    // Frames of blocks 1.. (100 frames): ramp 0 -> 0.5 over 64 frames, then 0.5.
    mirel_rvoice_mix(&rv, samples.data(), 1, 100, dest, 4);
    // Block offset 1 starts at frame 64. The gain steps 0.5/64 over frames 64–127, then holds 0.5
    // through frame 163.
    for (int i = 0; i < 256; i++) {
        double want = 1.0;
        if (i >= 64 && i < 128)
            want += (0.0 + (i - 64) * (0.5 / 64)) * samples[i];
        else if (i >= 128 && i < 164)
            want += 0.5 * samples[i];
        ASSERT_DOUBLE_EQ(out0[i], want) << i;
        ASSERT_EQ(out1[i], 1.0) << i;
        ASSERT_EQ(out3[i], 1.0) << i;
    }
    EXPECT_EQ(rv.buffers[0].current_amp, 0.5);
    EXPECT_EQ(rv.buffers[2].current_amp, 0.0); // not mixed, not moved on
    EXPECT_EQ(rv.buffers[3].current_amp, 0.0);

    // Fading out: frames after the first block are not added at all.
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(0), pr(0.0)});
    std::fill(out0.begin(), out0.end(), 0.0);
    // Fades to 0 from block 0.
    mirel_rvoice_mix(&rv, samples.data(), 0, 100, dest, 4);
    for (int i = 0; i < 256; i++) {
        double want = i < 64 ? (0.5 + i * (-0.5 / 64)) * samples[i] : 0.0;
        ASSERT_DOUBLE_EQ(out0[i], want) << i;
    }
    EXPECT_EQ(rv.buffers[0].current_amp, 0.0);

    // A short run: the ramp covers only the frames present.
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(0), pr(1.0)});
    std::fill(out0.begin(), out0.end(), 0.0);
    // 10 frames at block 2 still step by 1/64, and current_amp still ends at the target 1.
    mirel_rvoice_mix(&rv, samples.data(), 2, 10, dest, 4);
    for (int i = 0; i < 256; i++) {
        double want = (i >= 128 && i < 138) ? ((i - 128) * (1.0 / 64)) * samples[i] : 0.0;
        ASSERT_DOUBLE_EQ(out0[i], want) << i;
    }
    EXPECT_EQ(rv.buffers[0].current_amp, 1.0);
}

TEST_F(RvoiceTest, RenderedBlocksMixIntoTheMappedBuffers)
{
    make_sample(5000, 4000, 0, 0);
    create();
    start(MIREL_SAMPLEMODE_UNLOOPED);
    call(mirel_rvoice_set_buffer_map, &rv, {pi(0), pi(1)});
    // 1/2^23 undoes the 256·32768 scale of the rendered samples.
    call(mirel_rvoice_set_buffer_amp, &rv, {pi(0), pr(1.0 / 8388608.0)});
    std::vector<double> local(128), out(128, 0.0);
    double *dest[2] = {nullptr, out.data()};
    ASSERT_EQ(mirel_rvoice_write(&rv, local.data()), 64);
    ASSERT_EQ(mirel_rvoice_write(&rv, local.data() + 64), 64);
    mirel_rvoice_mix(&rv, local.data(), 0, 128, dest, 2);
    // A full-scale sample reaches about 1; this one is at 4000/32768 through an open filter.
    EXPECT_NEAR(out[127], 4000.0 / 32768.0 / std::sqrt(0.7071312014577016), 0.01);
}

} // namespace
