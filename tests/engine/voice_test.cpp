// The control-side voice driven through a real event queue and mixer: pitch, level, pan and
// sends measured from rendered output; the parameters it posts to its rendering voice; the
// modulator list; note-off, pedals, exclusive classes and stopping; stealing scores; the
// sample's noise-floor amplitude; and the exported voice interface.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/conv.h"
#include "engine/gen.h"
#include "engine/mod.h"
#include "engine/rvoice.h"
#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "engine/voice.h"
#include "mirelsynth/sfont.h"
#include "mirelsynth/voice.h"
#include "sfont/sample.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/tuning.h"
#include "utils/rt_log.h"

namespace
{

constexpr double kRate = 44100.0;
// 2^-23, the scale the rendering voice folds into every output's target amplitude, so expected
// amplitudes in GainScalesEveryOutput carry it as a factor.
constexpr double kScale = 1.0 / 8388608.0;

// Every field not named here stays zero from the value-initialisation, and the sources, flags and
// destination are narrowed to single bytes while the amount keeps double precision.
mirel_mod_t make_mod(int src1, int flags1, int src2, int flags2, int dest, double amount)
{
    mirel_mod_t m{};
    m.src1 = static_cast<uint8_t>(src1);
    m.flags1 = static_cast<uint8_t>(flags1);
    m.src2 = static_cast<uint8_t>(src2);
    m.flags2 = static_cast<uint8_t>(flags2);
    m.dest = static_cast<uint8_t>(dest);
    m.amount = amount;
    return m;
}

// A few of the synthesizer's defaults: enough to hear velocity, volume, pan, sends and bend.
std::vector<mirel_mod_t> default_like_mods()
{
    // Velocity and controller 7 each add up to 960 cB of concave attenuation, controller 10 swings
    // pan by up to 500 either way, controllers 91 and 93 add up to 200 per mille of send, and the
    // pitch wheel scaled by its sensitivity moves fine tune by up to 12700.
    return {
        make_mod(MIREL_MOD_VELOCITY, MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 0, 0, MIREL_GEN_ATTENUATION, 960),
        make_mod(7, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 0, 0, MIREL_GEN_ATTENUATION, 960),
        make_mod(10, MIREL_MOD_CC | MIREL_MOD_BIPOLAR, 0, 0, MIREL_GEN_PAN, 500),
        make_mod(91, MIREL_MOD_CC, 0, 0, MIREL_GEN_REVERBSEND, 200),
        make_mod(93, MIREL_MOD_CC, 0, 0, MIREL_GEN_CHORUSSEND, 200),
        make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, MIREL_MOD_PITCHWHEELSENS, 0, MIREL_GEN_FINETUNE, 12700),
    };
}

// Plain globals because the notify hook is a bare function pointer with no user data; SetUp clears
// both before each test.
int notify_calls = 0;
int notify_last_event = -1;

// Counts every notification and keeps the last event code, always returning 0.
int count_notify(mirel_sample_t *, int event)
{
    notify_calls++;
    notify_last_event = event;
    return 0;
}

// A sine looped over whole periods, stored with padding around it as loaded samples are.
struct test_sample {
    std::vector<int16_t> data;
    mirel_sample_t s{};

    test_sample(int period, unsigned int rate, int root_key, double amplitude = 12000.0, int periods = 4)
    {
        // The sample holds whole periods, so the loop joins without a step; period 100 with 4
        // periods gives 400 frames.
        int n = period * periods;
        // Eight silent frames on each side: with 400 frames the vector holds 416 values and the
        // sine occupies indices 8 to 407.
        data.assign(static_cast<size_t>(n) + 16, 0);
        for (int i = 0; i < n; i++)
            data[8 + i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * i / period)));
        // s.data points into this object's own vector, so a copy of a test_sample would still
        // point at the original's frames; each test keeps its sample alive for as long as a voice
        // uses it.
        s.data = data.data();
        s.start = 8;
        // end is the last sine frame, inclusive (407 in the 400-frame case), while loop_end below
        // is one past it (408), so the loop covers every sine frame.
        s.end = 8 + n - 1;
        s.loop_start = 8;
        s.loop_end = 8 + n;
        s.sample_rate = rate;
        s.original_pitch = root_key;
        s.pitch_correction = 0;
    }
};

// Deleters let unique_ptr release the C objects through their own delete functions.
struct handler_deleter {
    void operator()(mirel_rvoice_eventhandler_t *h) const { delete_mirel_rvoice_eventhandler(h); }
};
struct channel_deleter {
    void operator()(mirel_channel_t *c) const { delete_mirel_channel(c); }
};
struct voice_deleter {
    void operator()(mirel_voice_t *v) const { delete_mirel_voice(v); }
};
using voice_ptr = std::unique_ptr<mirel_voice_t, voice_deleter>;

// Dry left and right, plus the left channel of the first and second effects pairs, each appended
// block by block in render order.
struct rendered {
    std::vector<double> left, right, reverb, chorus;
};

// Largest absolute value from index from onward; 0 when that range is empty.
double peak(const std::vector<double> &x, size_t from = 0)
{
    double m = 0.0;
    for (size_t i = from; i < x.size(); i++)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

// Frequency from the rising zero crossings, each placed by linear interpolation.
double measure_hz(const std::vector<double> &x, size_t from)
{
    std::vector<double> t;
    for (size_t i = from + 1; i < x.size(); i++)
        if (x[i - 1] < 0.0 && x[i] >= 0.0)
            t.push_back(static_cast<double>(i - 1) + -x[i - 1] / (x[i] - x[i - 1]));
    // With fewer than two crossings no period can be measured, so the result is 0 and any
    // frequency comparison fails.
    if (t.size() < 2)
        return 0.0;
    // The number of whole periods divided by the frames they span, times the output rate:
    // crossings at 10.0 and 110.0 give one period per 100 frames, 441 Hz.
    return static_cast<double>(t.size() - 1) / (t.back() - t.front()) * kRate;
}

// The fixture owns one event handler with its mixer and one channel; voices made in a test must be
// stopped and drained before they are deleted, or deletion warns about locked rendering voices.
class VoiceTest : public mirel_test::LogTest
{
  protected:
    void SetUp() override
    {
        // Every voice's filters point at this table, so it is filled before any voice is made and
        // lives as long as the fixture.
        mirel_filter_sincos_fill(sincos.data(), kRate);
        handler.reset(new_mirel_rvoice_eventhandler(64 * 16, 16, 1, 2, 1, 0, 0, kRate, kRate));
        ASSERT_TRUE(handler);
        mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
        p[0].i = 16;
        // Mixer changes travel through the same queue as voice updates and take effect only once
        // run_events publishes and runs them.
        mirel_evq_post(handler.get(), mirel_rvoice_mixer_resize, handler->mixer, p);
        // Sends are collected mixer-wide, but no effects unit runs, so the send buffers keep them.
        p[0].i = 1;
        mirel_evq_post(handler.get(), mirel_rvoice_mixer_enable_reverb, handler->mixer, p);
        mirel_evq_post(handler.get(), mirel_rvoice_mixer_enable_chorus, handler->mixer, p);
        // The resize and both enables are applied before any test posts its own events.
        run_events();
        // Channel number 0 with no synthesizer behind it; tests set its controllers, pedals and
        // offsets directly.
        channel.reset(new_mirel_channel(nullptr, 0));
        ASSERT_TRUE(channel);
        // The notify counters are globals, so each test starts them from zero.
        notify_calls = 0;
        notify_last_event = -1;
    }

    // EXPECT rather than ASSERT because gtest's ASSERT may only return from functions returning
    // void.
    voice_ptr make_voice()
    {
        voice_ptr v(new_mirel_voice(handler.get(), sincos.data(), kRate));
        EXPECT_TRUE(v);
        return v;
    }

    // Voice allocation's part: init with one dry pair and one effects group.
    void init(mirel_voice_t *v, mirel_sample_t *s, int key = 69, int vel = 127, unsigned id = 1,
              mirel_channel_t *chan = nullptr)
    {
        // The 0 before the gain is the start time that steal scores measure age from; the last
        // three numbers are the audio groups, effects channels and effects groups that
        // OutputsMapOntoTheChannelsGroups maps onto buffers.
        ASSERT_EQ(mirel_voice_init(v, s, nullptr, chan ? chan : channel.get(), key, vel, id, 0, 1.0f, 1, 2, 1), 0);
    }

    void add_mods(mirel_voice_t *v, const std::vector<mirel_mod_t> &mods)
    {
        // With a search limit of 0 nothing is merged, so each modulator is appended even when an
        // identical one is already in the list.
        for (const mirel_mod_t &m : mods)
            mirel_voice_add_mod_local(v, &m, MIREL_VOICE_DEFAULT, 0);
    }

    // The synthesizer's part of starting a voice: the mixer takes the rendering voice.
    void start(mirel_voice_t *v)
    {
        // An invalid portamento key and no callback mean the note starts without a glide.
        mirel_voice_start(v, MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
        // The rendering voice goes to the mixer by a posted pointer event, after the parameter
        // events that start queued.
        mirel_evq_post_ptr(handler.get(), mirel_rvoice_mixer_add_voice, handler->mixer, v->rvoice);
        // From here the mixer owns the rendering voice; drain sets this back when the mixer
        // returns it, and init refuses a voice whose rendering voices are both out of reach.
        v->can_access_rvoice = 0;
        run_events();
    }

    void run_events()
    {
        // Posted events are invisible to run_all until published.
        mirel_evq_publish(handler.get());
        mirel_evq_run_all(handler.get());
    }

    rendered render(int blocks)
    {
        // Pending parameter events land before the first block, so a change made just before
        // render is heard from its start.
        run_events();
        rendered out;
        mirel_real_t *left, *right, *fx_left, *fx_right;
        mirel_rvoice_mixer_dry_buffers(handler->mixer, &left, &right);
        mirel_rvoice_mixer_fx_buffers(handler->mixer, &fx_left, &fx_right);
        while (blocks > 0) {
            // At most 64 blocks per mixer call; the same buffer pointers are read after every
            // call, so each chunk is copied out before the next one overwrites it.
            int n = std::min(blocks, 64);
            mirel_rvoice_mixer_render_blocks(handler->mixer, n);
            int frames = n * MIREL_BUFSIZE;
            out.left.insert(out.left.end(), left, left + frames);
            out.right.insert(out.right.end(), right, right + frames);
            out.reverb.insert(out.reverb.end(), fx_left, fx_left + frames);
            // The second effects pair starts one MIREL_MIXER_BUFFER_FRAMES after the first's left
            // channel, so this reads the chorus left channel.
            out.chorus.insert(out.chorus.end(), fx_left + MIREL_MIXER_BUFFER_FRAMES,
                              fx_left + MIREL_MIXER_BUFFER_FRAMES + frames);
            blocks -= n;
        }
        // Messages queued from the rendering side reach the captured log only after this flush.
        mirel_log_rt_flush();
        return out;
    }

    // The interface frame's part: hand finished rendering voices back to their voice.
    void drain(mirel_voice_t *v)
    {
        // The finished queue can hold the main and the overflow rendering voice, so it is emptied
        // in a loop and each is returned through its own path.
        while (mirel_rvoice_t *rv = mirel_evq_get_finished(handler.get())) {
            if (rv == v->rvoice) {
                // Access is given back before finish, because finishing a voice works on its
                // rendering voice.
                v->can_access_rvoice = 1;
                mirel_voice_finish(v);
            } else if (rv == v->overflow_rvoice) {
                mirel_voice_overflow_done(v);
            }
        }
    }

    // Stops a voice in the mixer and takes its rendering voice back.
    void stop(mirel_voice_t *v)
    {
        // The stop only takes effect in the mixer, so one block is rendered before the finished
        // rendering voice is collected.
        mirel_voice_stop_now(v);
        render(1);
        drain(v);
    }

    // Plays a looped note with the given setup and returns what came out after the attack.
    rendered play(test_sample &ts, int key, int vel, const std::vector<std::pair<int, float>> &gens = {},
                  const std::vector<mirel_mod_t> &mods = default_like_mods(), int blocks = 48)
    {
        voice_ptr v = make_voice();
        init(v.get(), &ts.s, key, vel);
        // Looping keeps the sine sounding for every rendered block instead of ending after the
        // sample's 400 frames.
        mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
        for (const auto &g : gens)
            mirel_voice_gen_set(v.get(), g.first, g.second);
        add_mods(v.get(), mods);
        start(v.get());
        rendered out = render(blocks);
        // Stopping hands the rendering voice back, so the voice_ptr deleter does not meet a locked
        // rendering voice.
        stop(v.get());
        // Only the steady part: the attack ramps over the first blocks.
        for (std::vector<double> *x : {&out.left, &out.right, &out.reverb, &out.chorus})
            x->erase(x->begin(), x->begin() + 8 * MIREL_BUFSIZE);
        return out;
    }

    // One table shared by every voice this fixture makes; declared first, so it outlives the
    // handler and channel.
    std::vector<mirel_filter_sincos_t> sincos = std::vector<mirel_filter_sincos_t>(MIREL_SINCOS_SIZE);
    std::unique_ptr<mirel_rvoice_eventhandler_t, handler_deleter> handler;
    std::unique_ptr<mirel_channel_t, channel_deleter> channel;
};

// ---- Creation and deletion ----

TEST_F(VoiceTest, CreationPreparesBothRenderingVoices)
{
    voice_ptr v = make_voice();
    EXPECT_EQ(v->status, MIREL_VOICE_CLEAN);
    // 255 marks a voice that belongs to no channel.
    EXPECT_EQ(v->chan, 255);
    EXPECT_EQ(v->can_access_rvoice, 1);
    EXPECT_EQ(v->can_access_overflow_rvoice, 1);
    EXPECT_EQ(v->output_rate, kRate);
    EXPECT_NE(v->rvoice, v->overflow_rvoice);
    for (mirel_rvoice_t *rv : {v->rvoice, v->overflow_rvoice}) {
        for (mirel_env_t *env : {&rv->volenv, &rv->modenv}) {
            const mirel_env_section_t &sus = env->sections[MIREL_ENV_SUSTAIN];
            // A count of 0xFFFFFFFF with coefficient 1 and increment 0 keeps the sustain section
            // at its level with no end of its own; leaving it depends on a note-off.
            EXPECT_EQ(sus.count, 0xFFFFFFFFu);
            EXPECT_EQ(sus.coeff, 1.0);
            EXPECT_EQ(sus.incr, 0.0);
            EXPECT_EQ(sus.min, -1.0);
            EXPECT_EQ(sus.max, 2.0);
            // The finished section also never counts down, and its coefficient of 0 holds the
            // level at zero.
            const mirel_env_section_t &fin = env->sections[MIREL_ENV_FINISHED];
            EXPECT_EQ(fin.count, 0xFFFFFFFFu);
            EXPECT_EQ(fin.coeff, 0.0);
            EXPECT_EQ(fin.max, 1.0);
        }
        EXPECT_EQ(rv->filter.type, MIREL_FILTER_LOWPASS);
        EXPECT_EQ(rv->custom_filter.type, MIREL_FILTER_DISABLED);
        EXPECT_EQ(rv->filter.sincos, sincos.data());
        EXPECT_EQ(rv->custom_filter.sincos, sincos.data());
        EXPECT_EQ(rv->output_rate, kRate);
    }
    // Nothing is in the queue, published or still stored.
    EXPECT_EQ(mirel_evq_published_count(handler.get()) + handler->queue_stored, 0) << "creation posts nothing";
}

// Voices made in a pool are prepared like the others, each with rendering voices of its own,
// and deleting them leaves the memory to the pool (under the address sanitizer, freeing it
// one voice at a time would be reported). Slots past the pool's end, and no pool, fall back
// to voices allocated on their own.
TEST_F(VoiceTest, PooledVoicesAreWholeVoicesThatThePoolFrees)
{
    constexpr int count = 3;
    mirel_voice_pool_t *pool = mirel_voice_pool_new(count);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mirel_voice_pool_new(0), nullptr);
    std::vector<mirel_voice_t *> voices;
    // The loop runs one past the pool's size, so slot 3 of a three-voice pool falls back to a
    // voice allocated on its own.
    for (int i = 0; i <= count; i++)
        voices.push_back(new_mirel_voice_in(pool, i, handler.get(), sincos.data(), kRate));
    voices.push_back(new_mirel_voice_in(nullptr, 0, handler.get(), sincos.data(), kRate));
    std::set<const void *> distinct;
    for (size_t i = 0; i < voices.size(); i++) {
        SCOPED_TRACE(i);
        mirel_voice_t *v = voices[i];
        ASSERT_NE(v, nullptr);
        // Only the first count slots report in_pool; the extra slot and the null-pool voice do
        // not.
        EXPECT_EQ(v->in_pool, i < count ? 1 : 0);
        EXPECT_EQ(v->status, MIREL_VOICE_CLEAN);
        EXPECT_EQ(v->chan, 255);
        EXPECT_EQ(v->output_rate, kRate);
        // Every voice and both of its rendering voices must have addresses no other voice shares,
        // pooled or not.
        for (const void *p : {static_cast<const void *>(v), static_cast<const void *>(v->rvoice),
                              static_cast<const void *>(v->overflow_rvoice)})
            EXPECT_TRUE(distinct.insert(p).second) << "shared memory";
        EXPECT_EQ(v->rvoice->filter.sincos, sincos.data());
        EXPECT_EQ(v->overflow_rvoice->volenv.sections[MIREL_ENV_SUSTAIN].max, 2.0);
    }
    // Each voice is deleted first, then the pool releases the memory of the pooled ones; deleting
    // a null pool is also allowed.
    for (mirel_voice_t *v : voices)
        delete_mirel_voice(v);
    mirel_voice_pool_delete(pool);
    mirel_voice_pool_delete(nullptr);
    // Neither the pooled nor the standalone path logs anything.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(VoiceTest, DeletingAVoiceWithLockedRenderingVoiceWarns)
{
    mirel_voice_t *v = new_mirel_voice(handler.get(), sincos.data(), kRate);
    ASSERT_NE(v, nullptr);
    v->id = 5;
    // Marking the overflow rendering voice as held by the mixer is enough for delete to warn, and
    // the warning names the voice by its id.
    v->can_access_overflow_rvoice = 0;
    delete_mirel_voice(v);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Deleting voice 5 which has locked rvoices!"), 1);
    // A null voice is ignored and adds no second warning.
    delete_mirel_voice(nullptr);
    EXPECT_EQ(log.entries().size(), 1u);
}

// ---- Pitch ----

struct pitch_case {
    const char *name;
    int period;        // frames per sine period in the sample
    unsigned int rate; // the sample's own rate
    int root_key;
    int key;
    std::vector<std::pair<int, float>> gens;
    int pitch_bend;
    double expected_hz;
};

TEST_F(VoiceTest, PitchFollowsKeyRootAndSampleRate)
{
    // Cents convert to Hz in whole cents.
    const double bend_cents = 12700.0 * (2.0 / 128.0) * (16383.0 / 16384.0);
    // Expressed as a ratio to key 69, so the expected value uses the library's own cent-to-Hz
    // rounding rather than an exact power of two.
    const double bent_hz = 440.0 * mirel_conv_cents_to_hz(6900.0 + bend_cents) / mirel_conv_cents_to_hz(6900.0);
    // The heard pitch is the sample's rate over its period, shifted by the key's distance from the
    // root: a 100-frame period at 44000 Hz is 440 Hz, 12 keys up doubles it, and a 50-frame period
    // at 22000 Hz is 440 Hz again.
    const pitch_case cases[] = {
        {"key equals root", 100, 44000, 69, 69, {}, 8192, 440.0},
        {"octave up", 100, 44000, 69, 81, {}, 8192, 880.0},
        {"octave down", 100, 44000, 69, 57, {}, 8192, 220.0},
        {"sample at half the rate", 50, 22000, 69, 69, {}, 8192, 440.0},
        {"override root key", 100, 44000, 69, 69, {{MIREL_GEN_OVERRIDEROOTKEY, 57.0f}}, 8192, 880.0},
        {"coarse tune", 100, 44000, 69, 69, {{MIREL_GEN_COARSETUNE, -12.0f}}, 8192, 220.0},
        {"fine tune", 100, 44000, 69, 69, {{MIREL_GEN_FINETUNE, 50.0f}}, 8192, 440.0 * std::pow(2.0, 50.0 / 1200)},
        {"scale tune 50", 100, 44000, 69, 81, {{MIREL_GEN_SCALETUNE, 50.0f}}, 8192, 440.0 * std::sqrt(2.0)},
        {"key number generator", 100, 44000, 69, 30, {{MIREL_GEN_KEYNUM, 81.0f}}, 8192, 880.0},
        {"pitch wheel up", 100, 44000, 69, 69, {}, 16383, bent_hz},
    };
    for (const pitch_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The bend is set per case, so only the last case plays with the wheel moved.
        channel->pitch_bend = static_cast<uint16_t>(c.pitch_bend);
        test_sample ts(c.period, c.rate, c.root_key);
        rendered out = play(ts, c.key, 127, c.gens);
        // The tolerance is relative: 2e-4 of 440 Hz is about 0.09 Hz.
        EXPECT_NEAR(measure_hz(out.left, 0), c.expected_hz, c.expected_hz * 2e-4);
    }
}

TEST_F(VoiceTest, RootKeyOverrideAtOutputRatePlaysAtRecordedSpeed)
{
    test_sample ts(100, 44100, 40);
    ts.s.pitch_correction = 0;
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60);
    mirel_voice_gen_set(v.get(), MIREL_GEN_OVERRIDEROOTKEY, 60.0f);
    mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
    run_events();
    // With the root overridden to the played key, root and note pitch are both 6000 cents, so a
    // sample at the output rate plays one frame per frame.
    EXPECT_DOUBLE_EQ(v->root_pitch, 6000.0);
    EXPECT_DOUBLE_EQ(v->rvoice->root_pitch_hz, mirel_conv_cents_to_hz(6000.0));
    EXPECT_DOUBLE_EQ(v->rvoice->pitch, 6000.0);

    // Without the override the root comes from the sample, corrected (single precision).
    ts.s.pitch_correction = 50;
    // Re-initialising clears the override, so the root falls back to the sample: key 40 is 4000
    // cents and a correction of 50 lowers it to 3950.
    init(v.get(), &ts.s, 60);
    mirel_voice_update_param(v.get(), MIREL_GEN_OVERRIDEROOTKEY);
    run_events();
    EXPECT_DOUBLE_EQ(v->root_pitch, 3950.0);
    // The pitch generator still holds the note's key in cents, 60 times 100.
    EXPECT_DOUBLE_EQ(v->gens[MIREL_GEN_PITCH].val, 6000.0);
}

TEST_F(VoiceTest, ModulatorOnScaleTuneDoesNotChangePitch)
{
    test_sample ts(100, 44000, 69);
    std::vector<mirel_mod_t> mods = default_like_mods();
    // Source 0 with no flags gives a fixed value, so this adds -100 to scale tune; if it reached
    // the pitch, scale tune would be 0 and key 81 would sound at 440 Hz instead of 880.
    mods.push_back(make_mod(0, 0, 0, 0, MIREL_GEN_SCALETUNE, -100)); // a constant -100
    rendered out = play(ts, 81, 127, {}, mods);
    EXPECT_NEAR(measure_hz(out.left, 0), 880.0, 880.0 * 2e-4);
}

TEST_F(VoiceTest, TuningDrivesKeyPitch)
{
    mirel_tuning_t *tuning = new_mirel_tuning("stretched", 0, 0);
    ASSERT_NE(tuning, nullptr);
    // Key 69 and key 81 are given pitches apart from equal temperament, 6950 and 8300 cents.
    mirel_tuning_set_pitch(tuning, 69, 6950.0);
    mirel_tuning_set_pitch(tuning, 81, 8300.0);
    mirel_channel_set_tuning(channel.get(), tuning); // the channel takes our reference

    test_sample ts(100, 44100, 69);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 81);
    mirel_voice_update_param(v.get(), MIREL_GEN_OVERRIDEROOTKEY); // root key 69 from the sample
    // At the default scale tune the key's pitch is the tuning's value unchanged.
    EXPECT_DOUBLE_EQ(mirel_voice_key_pitch(v.get(), 81), 8300.0);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SCALETUNE, 50.0f);
    // At scale tune 50 the key moves half the tuned distance from the root key 69: 6950 plus 675
    // gives 7625 cents.
    EXPECT_DOUBLE_EQ(mirel_voice_key_pitch(v.get(), 81), 6950.0 + 0.5 * (8300.0 - 6950.0));
    // The channel's tuning is cleared before the channel goes away at the end of the fixture.
    mirel_channel_set_tuning(channel.get(), nullptr);
}

// ---- Level, pan and sends ----

struct level_case {
    int vel;
    float attenuation_cb;
    int volume_cc;
    double expected_cb; // relative to full velocity, no attenuation, full volume
};

TEST_F(VoiceTest, AttenuationAndVelocitySetTheLevel)
{
    test_sample ts(100, 44000, 69);
    channel->cc[7] = 127;
    // The loudest setting, with velocity 127 and volume 127, is the reference every case is
    // measured against.
    const double reference = peak(play(ts, 69, 127).left);
    ASSERT_GT(reference, 0.05);
    // Velocity 64 attenuates by 960 times concave(127 - 64), velocity 100 with 60 cB by 60 plus
    // 960 times concave(27), and volume 64 like velocity 64.
    const level_case cases[] = {
        {127, 0.0f, 127, 0.0},
        {127, 200.0f, 127, 200.0},
        {64, 0.0f, 127, 960.0 * mirel_conv_concave(63.0)},
        {100, 60.0f, 127, 60.0 + 960.0 * mirel_conv_concave(27.0)},
        {127, 0.0f, 64, 960.0 * mirel_conv_concave(63.0)},
        {127, 2000.0f, 127, 1440.0}, // held at the largest attenuation
    };
    for (const level_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "vel " << c.vel << ", attenuation " << c.attenuation_cb << ", cc7 "
                                        << c.volume_cc);
        channel->cc[7] = static_cast<uint8_t>(c.volume_cc);
        rendered out = play(ts, 69, c.vel, {{MIREL_GEN_ATTENUATION, c.attenuation_cb}});
        // Peaks are compared as amplitude ratios, so the expected centibels go through the
        // library's cB-to-amplitude conversion.
        EXPECT_NEAR(peak(out.left) / reference, mirel_conv_cb_to_amp(c.expected_cb), 2e-3);
    }
}

TEST_F(VoiceTest, PanSplitsConstantEnergy)
{
    test_sample ts(100, 44000, 69);
    // Hard left carries the whole voice on one side.
    const double full = peak(play(ts, 69, 127, {{MIREL_GEN_PAN, -500.0f}}).left);
    ASSERT_GT(full, 0.05);
    const double pans[] = {-500.0, -250.0, 0.0, 120.0, 499.0, 500.0};
    for (double pan : pans) {
        SCOPED_TRACE(testing::Message() << "pan " << pan);
        rendered out = play(ts, 69, 127, {{MIREL_GEN_PAN, static_cast<float>(pan)}});
        double l = peak(out.left), r = peak(out.right);
        // The left side follows mirel_conv_pan with 1 and the right side with 0.
        EXPECT_NEAR(l, full * mirel_conv_pan(pan, 1), 1e-4 * full);
        EXPECT_NEAR(r, full * mirel_conv_pan(pan, 0), 1e-4 * full);
        // The pan law keeps the power (to the table's resolution).
        EXPECT_NEAR(l * l + r * r, full * full, 2e-3 * full * full);
    }
    // The pan controller goes through its modulator: fully right.
    channel->cc[10] = 127;
    // Controller 10 at 127 goes through the bipolar pan modulator, adding about 500 to pan.
    rendered out = play(ts, 69, 127);
    EXPECT_LT(peak(out.left), 0.01 * peak(out.right));
    channel->cc[10] = 64;
}

struct send_case {
    const char *name;
    float reverb_gen, chorus_gen;
    int reverb_cc, chorus_cc;
    double reverb, chorus; // expected send levels
};

TEST_F(VoiceTest, SendsCarryTheirShareOfTheVoice)
{
    test_sample ts(100, 44000, 69);
    // Generators count in per mille, so 500 is a send of 0.5 and values clamp to 0 to 1;
    // controller 127 through the 200-per-mille modulator gives 0.2 times 127 over 128.
    const send_case cases[] = {
        {"none", 0, 0, 0, 0, 0.0, 0.0},
        {"generators", 500, 250, 0, 0, 0.5, 0.25},
        {"clamped to 1", 2000, -300, 0, 0, 1.0, 0.0},
        {"controllers", 0, 0, 127, 64, 0.2 * 127 / 128, 0.2 * 64 / 128},
    };
    for (const send_case &c : cases) {
        SCOPED_TRACE(c.name);
        channel->cc[91] = static_cast<uint8_t>(c.reverb_cc);
        channel->cc[93] = static_cast<uint8_t>(c.chorus_cc);
        rendered out = play(ts, 69, 127, {{MIREL_GEN_REVERBSEND, c.reverb_gen}, {MIREL_GEN_CHORUSSEND, c.chorus_gen}});
        // Sends are taken before pan: the centre pan puts conv_pan(0) on each side.
        double dry = peak(out.left) / mirel_conv_pan(0.0, 1);
        // Sends are checked against the dry level before pan, within 0.1 percent of it.
        EXPECT_NEAR(peak(out.reverb), c.reverb * dry, 1e-3 * dry);
        EXPECT_NEAR(peak(out.chorus), c.chorus * dry, 1e-3 * dry);
    }
}

struct mapping_case {
    int chan, audio_groups, effects_channels, effects_groups;
    int left, right, reverb, chorus;
};

TEST_F(VoiceTest, OutputsMapOntoTheChannelsGroups)
{
    // The cases fit the left buffer at 2 times (channel mod audio groups), right one above it,
    // reverb at 2 times audio groups plus effects channels times (channel mod effects groups), and
    // chorus one above that: channel 5 with 4 and 2 groups gives 2, 3, 8 + 2 = 10 and 11.
    const mapping_case cases[] = {
        {0, 1, 2, 1, 0, 1, 2, 3},     {3, 2, 2, 2, 2, 3, 6, 7}, {5, 4, 2, 2, 2, 3, 10, 11},
        {9, 1, 2, 1, 0, 1, 2, 3},     {2, 0, 2, 0, 4, 5, 4, 5}, // a modulus of 0 leaves the channel as it is
        {1, 16, 2, 16, 2, 3, 34, 35},
    };
    for (const mapping_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.chan << ", groups " << c.audio_groups << "/"
                                        << c.effects_groups);
        std::unique_ptr<mirel_channel_t, channel_deleter> chan(new_mirel_channel(nullptr, c.chan));
        voice_ptr v = make_voice();
        test_sample ts(100, 44100, 60);
        ASSERT_EQ(mirel_voice_init(v.get(), &ts.s, nullptr, chan.get(), 60, 100, 1, 0, 1.0f, c.audio_groups,
                                   c.effects_channels, c.effects_groups),
                  0);
        run_events();
        EXPECT_EQ(v->chan, c.chan);
        // Four buffers: the dry pair, then reverb and chorus.
        ASSERT_EQ(v->rvoice->buffer_count, 4);
        EXPECT_EQ(v->rvoice->buffers[0].mapping, c.left);
        EXPECT_EQ(v->rvoice->buffers[1].mapping, c.right);
        EXPECT_EQ(v->rvoice->buffers[2].mapping, c.reverb);
        EXPECT_EQ(v->rvoice->buffers[3].mapping, c.chorus);
    }
}

TEST_F(VoiceTest, GainScalesEveryOutput)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60);
    mirel_voice_gen_set(v.get(), MIREL_GEN_PAN, -250.0f);
    mirel_voice_gen_set(v.get(), MIREL_GEN_CUSTOM_BALANCE, 100.0f);
    mirel_voice_gen_set(v.get(), MIREL_GEN_REVERBSEND, 400.0f);
    mirel_voice_gen_set(v.get(), MIREL_GEN_CHORUSSEND, 100.0f);
    mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
    // Gain set after start still reaches the rendering voice through the queue.
    mirel_voice_set_gain(v.get(), 0.25f);
    run_events();
    const mirel_rvoice_t *rv = v->rvoice;
    EXPECT_EQ(rv->synth_gain, 0.25);
    const double g = 0.25 * kScale;
    // Dry outputs multiply pan, balance, gain and 2^-23; the sends below take only their level
    // (400 per mille gives 0.4) times the same factors, with no pan or balance.
    EXPECT_DOUBLE_EQ(rv->buffers[0].target_amp, mirel_conv_pan(-250, 1) * mirel_conv_balance(100, 1) * g);
    EXPECT_DOUBLE_EQ(rv->buffers[1].target_amp, mirel_conv_pan(-250, 0) * mirel_conv_balance(100, 0) * g);
    EXPECT_DOUBLE_EQ(rv->buffers[2].target_amp, 0.4 * g);
    EXPECT_DOUBLE_EQ(rv->buffers[3].target_amp, 0.1 * g);

    // A gain of zero stops just above it, so that noise floors stay finite.
    mirel_voice_set_gain(v.get(), 0.0f);
    run_events();
    // Zero is raised to 1e-7 in single precision, and the rendering voice gets that same value.
    EXPECT_EQ(v->synth_gain, static_cast<double>(1e-7f));
    EXPECT_EQ(rv->synth_gain, static_cast<double>(1e-7f));
    // The noise floor stays finite with gain at the floor value.
    EXPECT_TRUE(std::isfinite(rv->noise_floor_nonloop));
}

TEST_F(VoiceTest, GainChangeIsHeard)
{
    test_sample ts(100, 44000, 69);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 69);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    start(v.get());
    rendered before = render(16);
    mirel_voice_set_gain(v.get(), 0.5f);
    // These two blocks cover the ramp to the new gain and are not measured.
    render(2); // the amplitude ramps over one block
    rendered after = render(16);
    // The earlier peak skips the first eight blocks, which hold the attack.
    EXPECT_NEAR(peak(after.left) / peak(before.left, 8 * MIREL_BUFSIZE), 0.5, 1e-3);
    stop(v.get());
}

// ---- Parameters posted to the rendering voice ----

struct param_case {
    const char *name;
    std::vector<std::pair<int, float>> gens; // set before the update
    int update;                              // the generator updated
    std::function<void(const mirel_voice_t *, const mirel_rvoice_t *)> check;
};

TEST_F(VoiceTest, UpdateParamPostsConvertedValues)
{
    // 400 periods make 40000 frames, so a coarse offset of one unit, 32768 frames, still lands
    // inside the sample.
    test_sample ts(100, 44100, 60, 12000.0, 400); // 40000 frames
    // Returns a copy of one envelope section.
    const auto section = [](const mirel_env_t &env, int s) { return env.sections[s]; };
    const param_case cases[] = {
        {"coarse start offset moves by 32768 frames",
         {{MIREL_GEN_STARTADDROFS, 5.0f}, {MIREL_GEN_STARTADDRCOARSEOFS, 1.0f}},
         MIREL_GEN_STARTADDRCOARSEOFS,
         [](const mirel_voice_t *v, const mirel_rvoice_t *rv) {
             // Coarse offsets move by 32768 frames and fine ones by single frames; updating the
             // coarse generator also brings in the fine one already set.
             EXPECT_EQ(rv->start, static_cast<int>(v->sample->start) + 5 + 32768);
         }},
        {"end offsets",
         {{MIREL_GEN_ENDADDROFS, -10.0f}, {MIREL_GEN_ENDADDRCOARSEOFS, -1.0f}},
         MIREL_GEN_ENDADDROFS,
         [](const mirel_voice_t *v, const mirel_rvoice_t *rv) {
             // Updating the fine end offset also applies the coarse one, so the end moves back by
             // 32778 frames.
             EXPECT_EQ(rv->end, static_cast<int>(v->sample->end) - 10 - 32768);
         }},
        {"loop offsets",
         {{MIREL_GEN_STARTLOOPADDROFS, 3.0f}, {MIREL_GEN_ENDLOOPADDRCOARSEOFS, -1.0f}},
         MIREL_GEN_ENDLOOPADDROFS,
         [](const mirel_voice_t *v, const mirel_rvoice_t *rv) {
             // The loop end moves by the coarse offset even though the fine generator was named in
             // the update.
             EXPECT_EQ(rv->loopend, static_cast<int>(v->sample->loop_end) - 32768);
         }},
        {"cutoff clamped high",
         {{MIREL_GEN_FILTERFC, 20000.0f}},
         MIREL_GEN_FILTERFC,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) { EXPECT_EQ(rv->filter.fres, 13500.0); }},
        {"cutoff clamped low",
         {{MIREL_GEN_FILTERFC, 100.0f}},
         MIREL_GEN_FILTERFC,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) { EXPECT_EQ(rv->filter.fres, 1500.0); }},
        {"custom cutoff unclamped",
         {{MIREL_GEN_CUSTOM_FILTERFC, 30000.0f}},
         MIREL_GEN_CUSTOM_FILTERFC,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) { EXPECT_EQ(rv->custom_filter.fres, 30000.0); }},
        {"modulation LFO to pitch clamped",
         {{MIREL_GEN_MODLFOTOPITCH, -15000.0f}},
         MIREL_GEN_MODLFOTOPITCH,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) { EXPECT_EQ(rv->modlfo_to_pitch, -12000.0); }},
        {"modulation LFO to volume clamped",
         {{MIREL_GEN_MODLFOTOVOL, 1000.0f}},
         MIREL_GEN_MODLFOTOVOL,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) { EXPECT_EQ(rv->modlfo_to_vol, 960.0); }},
        {"attenuation clamped",
         {{MIREL_GEN_ATTENUATION, 2000.0f}},
         MIREL_GEN_ATTENUATION,
         [](const mirel_voice_t *v, const mirel_rvoice_t *rv) {
             EXPECT_EQ(v->attenuation, 1440.0);
             EXPECT_EQ(rv->attenuation, 1440.0);
         }},
        {"LFO frequency",
         {{MIREL_GEN_VIBLFOFREQ, 0.0f}},
         MIREL_GEN_VIBLFOFREQ,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             EXPECT_DOUBLE_EQ(rv->viblfo.incr, mirel_conv_cents_to_hz(0.0) * 256.0 / kRate);
         }},
        {"LFO delay of -32768 still waits 2^-10 s",
         {{MIREL_GEN_MODLFODELAY, -32768.0f}},
         MIREL_GEN_MODLFODELAY,
         [](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             // Even the lowest delay waits 1/1024 s, 43 frames at 44100 Hz.
             EXPECT_EQ(rv->modlfo.delay, static_cast<uint32_t>(kRate / 1024.0));
         }},
        {"volume delay of one second",
         {{MIREL_GEN_VOLENVDELAY, 0.0f}},
         MIREL_GEN_VOLENVDELAY,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             mirel_env_section_t s = section(rv->volenv, MIREL_ENV_DELAY);
             // A time of 0 timecents is one second; envelope sections count in units of 64 frames,
             // so 44100 / 64 gives 689.
             EXPECT_EQ(s.count, static_cast<uint32_t>(kRate / 64));
             EXPECT_EQ(s.coeff, 0.0);
             EXPECT_EQ(s.max, 1.0);
         }},
        {"attack of one second",
         {{MIREL_GEN_MODENVATTACK, 0.0f}},
         MIREL_GEN_MODENVATTACK,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             mirel_env_section_t s = section(rv->modenv, MIREL_ENV_ATTACK);
             // The one-second attack counts 690 units, and its step is 1/690 in single precision.
             EXPECT_EQ(s.count, 690u);
             EXPECT_EQ(s.incr, static_cast<double>(1.0f / 690.0f));
             EXPECT_EQ(s.coeff, 1.0);
             EXPECT_EQ(s.min, -1.0);
             EXPECT_EQ(s.max, 1.0);
         }},
        {"hold of -32768 is skipped",
         {{MIREL_GEN_VOLENVHOLD, -32768.0f}},
         MIREL_GEN_VOLENVHOLD,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             // The lowest hold value skips the section entirely.
             EXPECT_EQ(section(rv->volenv, MIREL_ENV_HOLD).count, 0u);
         }},
        {"hold scaled by key",
         {{MIREL_GEN_MODENVHOLD, -1200.0f}, {MIREL_GEN_KEYTOMODENVHOLD, 100.0f}},
         MIREL_GEN_KEYTOMODENVHOLD, // key 72: -1200 + 100 * (60 - 72) = -2400 tc, a quarter second
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             mirel_env_section_t s = section(rv->modenv, MIREL_ENV_HOLD);
             EXPECT_EQ(s.count, static_cast<uint32_t>(0.25 * kRate / 64 + 0.5));
             EXPECT_EQ(s.max, 2.0);
         }},
        {"decay scaled by key, sustain level",
         {{MIREL_GEN_VOLENVDECAY, 1200.0f}, {MIREL_GEN_KEYTOVOLENVDECAY, 100.0f}, {MIREL_GEN_VOLENVSUSTAIN, 250.0f}},
         MIREL_GEN_VOLENVSUSTAIN, // key 72: one second
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             // Decay 1200 plus 100 times (60 - 72) makes 0 timecents, one second; the sustain of
             // 250 sets the floor at 1 - 250/1000 = 0.75.
             mirel_env_section_t s = section(rv->volenv, MIREL_ENV_DECAY);
             EXPECT_EQ(s.count, 689u);
             EXPECT_EQ(s.incr, static_cast<double>(-1.0f / 689.0f));
             EXPECT_EQ(s.min, 0.75);
             EXPECT_EQ(s.max, 2.0);
         }},
        {"sustain beyond 1000 floors at zero",
         {{MIREL_GEN_MODENVSUSTAIN, 1200.0f}},
         MIREL_GEN_MODENVSUSTAIN,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             // Sustain beyond 1000 would give a negative floor; it stays at 0.
             EXPECT_EQ(section(rv->modenv, MIREL_ENV_DECAY).min, 0.0);
         }},
        {"volume release held at -7200",
         {{MIREL_GEN_VOLENVRELEASE, -12000.0f}},
         MIREL_GEN_VOLENVRELEASE,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             mirel_env_section_t s = section(rv->volenv, MIREL_ENV_RELEASE);
             // Anything below -7200 is held there, and the count gains one unit above the
             // truncated quotient so it is never zero.
             uint32_t n = static_cast<uint32_t>(kRate * mirel_conv_tc_to_sec_release(-7200.0) / 64) + 1;
             EXPECT_EQ(s.count, n);
             EXPECT_DOUBLE_EQ(s.incr, -1.0 / n);
             EXPECT_EQ(s.min, 0.0);
             EXPECT_EQ(s.max, 1.0);
         }},
        {"modulation release down to -12000",
         {{MIREL_GEN_MODENVRELEASE, -12000.0f}},
         MIREL_GEN_MODENVRELEASE,
         [&](const mirel_voice_t *, const mirel_rvoice_t *rv) {
             mirel_env_section_t s = section(rv->modenv, MIREL_ENV_RELEASE);
             // The modulation envelope's release is not held at -7200; it goes down to -12000.
             EXPECT_EQ(s.count, static_cast<uint32_t>(kRate * mirel_conv_tc_to_sec_release(-12000.0) / 64) + 1);
             EXPECT_EQ(s.max, 2.0);
         }},
        {"pitch from coarse, fine and key",
         {{MIREL_GEN_COARSETUNE, 2.0f}, {MIREL_GEN_FINETUNE, -30.0f}, {MIREL_GEN_PITCH, 7200.0f}},
         MIREL_GEN_FINETUNE,
         [](const mirel_voice_t *v, const mirel_rvoice_t *rv) {
             // Coarse 2 adds 200 and fine -30 subtracts 30 from the pitch generator's 7200: 7370
             // cents.
             EXPECT_EQ(v->pitch, 7370.0);
             EXPECT_EQ(rv->pitch, 7370.0);
         }},
        {"unused generator posts nothing", {}, MIREL_GEN_UNUSED1, [](const mirel_voice_t *, const mirel_rvoice_t *) {}},
    };
    for (const param_case &c : cases) {
        SCOPED_TRACE(c.name);
        voice_ptr v = make_voice();
        // Key 72 so that the key-scaled hold and decay cases differ from the key-60 base.
        init(v.get(), &ts.s, 72);
        run_events();
        for (const auto &g : c.gens)
            mirel_voice_gen_set(v.get(), g.first, g.second);
        // queue_stored counts posted but unpublished events, so the difference is how many events
        // this single update posted.
        int before = handler->queue_stored;
        mirel_voice_update_param(v.get(), c.update);
        // Exactly one event per update, and none for an unused generator.
        EXPECT_EQ(handler->queue_stored - before, c.update == MIREL_GEN_UNUSED1 ? 0 : 1);
        run_events();
        c.check(v.get(), v->rvoice);
    }
}

TEST_F(VoiceTest, UpdateParamWithoutSampleSkipsPositionsAndIgnoresBadNumbers)
{
    voice_ptr v = make_voice();
    init(v.get(), nullptr, 60);
    run_events();
    // Position generators need the sample, and out-of-range numbers are ignored; none of them
    // posts anything.
    for (int gen : {0, 1, 2, 3, 4, 12, 45, 50, -1, 63, 1000})
        mirel_voice_update_param(v.get(), gen);
    EXPECT_EQ(handler->queue_stored, 0);
    // Without a sample the root key comes from the override alone.
    mirel_voice_gen_set(v.get(), MIREL_GEN_OVERRIDEROOTKEY, 60.0f);
    mirel_voice_update_param(v.get(), MIREL_GEN_OVERRIDEROOTKEY);
    run_events();
    EXPECT_DOUBLE_EQ(v->rvoice->root_pitch_hz, mirel_conv_cents_to_hz(6000.0));
}

TEST_F(VoiceTest, NrpnOffsetAddsToTheGenerator)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60);
    // The offset is added to the generator and posted at once: 13500 - 3000 gives 10500.
    mirel_voice_set_nrpn_offset(v.get(), MIREL_GEN_FILTERFC, -3000.0);
    run_events();
    EXPECT_EQ(v->gens[MIREL_GEN_FILTERFC].nrpn, -3000.0);
    // Setting an offset marks the generator as set.
    EXPECT_EQ(v->gens[MIREL_GEN_FILTERFC].flags, MIREL_GEN_FLAG_SET);
    EXPECT_EQ(v->rvoice->filter.fres, 10500.0);

    // The channel's offsets reach new voices through init.
    channel->gen_offset[MIREL_GEN_ATTENUATION] = 100.0;
    // init copies the channel's generator offsets into the voice.
    init(v.get(), &ts.s, 60);
    mirel_voice_update_param(v.get(), MIREL_GEN_ATTENUATION);
    EXPECT_EQ(v->attenuation, 100.0);
    channel->gen_offset[MIREL_GEN_ATTENUATION] = 0.0;
}

TEST_F(VoiceTest, CustomFilterReachesBothRenderingVoices)
{
    voice_ptr v = make_voice();
    // Set on a voice that has not started, the filter reaches both rendering voices, while the
    // main filter stays low-pass.
    mirel_voice_set_custom_filter(v.get(), MIREL_FILTER_HIGHPASS, MIREL_FILTER_Q_LINEAR);
    run_events();
    for (mirel_rvoice_t *rv : {v->rvoice, v->overflow_rvoice}) {
        EXPECT_EQ(rv->custom_filter.type, MIREL_FILTER_HIGHPASS);
        EXPECT_EQ(rv->custom_filter.flags, MIREL_FILTER_Q_LINEAR);
        EXPECT_EQ(rv->filter.type, MIREL_FILTER_LOWPASS);
    }
}

// ---- Start ----

TEST_F(VoiceTest, StartSendsEveryParameterAndTurnsOn)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 64, 100);
    add_mods(v.get(), default_like_mods());
    mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
    EXPECT_EQ(v->status, MIREL_VOICE_ON);
    EXPECT_TRUE(mirel_voice_is_on(v.get()));
    run_events();
    const mirel_rvoice_t *rv = v->rvoice;
    EXPECT_EQ(rv->sample, &ts.s);
    // One reference in all: init takes it, as InitOfAnUnstartedVoiceGivesBackItsSample shows, and
    // start adds none.
    EXPECT_EQ(ts.s.reference_count, 1);
    EXPECT_EQ(rv->interp_method, channel->interp_method);
    EXPECT_EQ(rv->start, static_cast<int>(ts.s.start));
    EXPECT_EQ(rv->end, static_cast<int>(ts.s.end));
    EXPECT_EQ(rv->loopstart, static_cast<int>(ts.s.loop_start));
    EXPECT_EQ(rv->loopend, static_cast<int>(ts.s.loop_end));
    // Key 64 at the default tuning is 6400 cents.
    EXPECT_EQ(rv->pitch, 6400.0);
    EXPECT_EQ(rv->filter.fres, 13500.0);
    // Velocity 100 and volume 100 through their modulators.
    double expected_cb = 960.0 * mirel_conv_concave(27.0) + 960.0 * mirel_conv_concave(27.0);
    EXPECT_NEAR(rv->attenuation, expected_cb, 1e-9);
    // The summed modulation on attenuation is what the voice keeps as its attenuation.
    EXPECT_EQ(v->gens[MIREL_GEN_ATTENUATION].mod, v->attenuation);
}

TEST_F(VoiceTest, MinimumAttenuationCountsOnlyModulatorsThatCanChange)
{
    test_sample ts(100, 44100, 60);
    channel->cc[7] = 64;
    channel->channel_pressure = 100;
    struct min_case {
        const char *name;
        std::vector<mirel_mod_t> mods;
        double expected; // beyond the generator's 100 cB
    };
    // Velocity is fixed for the note, so its current 960 times concave(27) counts; volume can rise
    // to 127 and reach 0; a negative amount of 100 can take 100 away; the bipolar wheel at centre
    // can go down by its 50.
    const min_case cases[] = {
        {"velocity is fixed for the note",
         {make_mod(MIREL_MOD_VELOCITY, MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 0, 0, MIREL_GEN_ATTENUATION, 960)},
         960.0 * mirel_conv_concave(27.0)},
        {"volume controller can open up",
         {make_mod(7, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 0, 0, MIREL_GEN_ATTENUATION, 960)},
         0.0},
        {"negative amount reaches minus its size",
         {make_mod(MIREL_MOD_CHANNELPRESSURE, 0, 0, 0, MIREL_GEN_ATTENUATION, -100)},
         -100.0},
        {"bipolar pitch wheel at centre can go down by the amount",
         {make_mod(MIREL_MOD_PITCHWHEEL, MIREL_MOD_BIPOLAR, 0, 0, MIREL_GEN_ATTENUATION, 50)},
         -50.0},
        {"other destinations ignored",
         {make_mod(7, MIREL_MOD_CC | MIREL_MOD_NEGATIVE | MIREL_MOD_CONCAVE, 0, 0, MIREL_GEN_PAN, 960)},
         0.0},
    };
    for (const min_case &c : cases) {
        SCOPED_TRACE(c.name);
        voice_ptr v = make_voice();
        init(v.get(), &ts.s, 60, 100);
        mirel_voice_gen_set(v.get(), MIREL_GEN_ATTENUATION, 100.0f);
        add_mods(v.get(), c.mods);
        mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
        run_events();
        // The generator's 100 cB plus each case's reach, never below 0.
        EXPECT_NEAR(v->rvoice->min_attenuation_cB, std::max(0.0, 100.0 + c.expected), 1e-9);
    }
}

struct glide_call {
    const mirel_channel_t *channel;
    int from, to;
};

unsigned int one_second(void *data, const mirel_channel_t *channel, int from, int to)
{
    // Records each call; the result of 1000 is the glide time the tests convert with 0.001 seconds
    // per unit.
    static_cast<std::vector<glide_call> *>(data)->push_back({channel, from, to});
    return 1000;
}

TEST_F(VoiceTest, StartGlidesFromThePortamentoKey)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 72);
    std::vector<glide_call> calls;
    mirel_voice_start(v.get(), 60, one_second, &calls);
    run_events();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channel, channel.get());
    EXPECT_EQ(calls[0].from, 60);
    EXPECT_EQ(calls[0].to, 72);
    // One second in units of 64 frames, rounded: 689.06 plus 0.5 truncates to 689.
    const int blocks = static_cast<int>(kRate * static_cast<double>(0.001f) * 1000 / 64 + 0.5);
    // The glide starts one octave below, (60 - 72) times 100 cents, and climbs 1200/689 cents per
    // unit.
    EXPECT_EQ(v->rvoice->pitchoffset, -1200.0);
    EXPECT_DOUBLE_EQ(v->rvoice->pitchinc, 1200.0 / blocks);

    // No portamento key: no glide.
    init(v.get(), &ts.s, 72);
    calls.clear();
    // With no portamento key the callback is never asked, and the pitch offset stays zero.
    mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, one_second, &calls);
    run_events();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(v->rvoice->pitchoffset, 0.0);
}

// ---- Modulators ----

TEST_F(VoiceTest, AddModesOverwriteAddOrAppend)
{
    voice_ptr v = make_voice();
    test_sample ts(100, 44100, 60);
    struct mode_case {
        int mode;
        int expected_count;
        double first_amount;
    };
    // Overwrite replaces the identical modulator's amount with 50, add sums to 150, and default
    // appends a second entry.
    const mode_case cases[] = {
        {MIREL_VOICE_OVERWRITE, 1, 50.0},
        {MIREL_VOICE_ADD, 1, 150.0},
        {MIREL_VOICE_DEFAULT, 2, 100.0},
    };
    mirel_mod_t a = make_mod(1, MIREL_MOD_CC, 0, 0, MIREL_GEN_VIBLFOTOPITCH, 100);
    mirel_mod_t b = a;
    b.amount = 50;
    for (const mode_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        init(v.get(), &ts.s);
        mirel_voice_add_mod(v.get(), &a, MIREL_VOICE_DEFAULT);
        mirel_voice_add_mod(v.get(), &b, c.mode);
        EXPECT_EQ(v->mod_count, c.expected_count);
        EXPECT_EQ(v->mods[0].amount, c.first_amount);
        // The last entry holds the appended 50 when the mode appends, otherwise the one merged
        // amount.
        EXPECT_EQ(v->mods[c.expected_count - 1].amount, c.expected_count == 2 ? 50.0 : c.first_amount);
    }
    // The local form only searches the first modulators: beyond the limit it appends.
    init(v.get(), &ts.s);
    mirel_voice_add_mod_local(v.get(), &a, MIREL_VOICE_DEFAULT, 0);
    mirel_voice_add_mod_local(v.get(), &b, MIREL_VOICE_ADD, 0);
    EXPECT_EQ(v->mod_count, 2);
    // With a limit of 1 the first entry is searched and b merges into it: 100 + 50 = 150.
    mirel_voice_add_mod_local(v.get(), &b, MIREL_VOICE_ADD, 1);
    EXPECT_EQ(v->mod_count, 2);
    EXPECT_EQ(v->mods[0].amount, 150.0);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(VoiceTest, InvalidModulatorIsRefused)
{
    voice_ptr v = make_voice();
    test_sample ts(100, 44100, 60);
    init(v.get(), &ts.s);
    // Source 5 without the controller flag is refused, with a warning naming the function and
    // source.
    mirel_mod_t bad = make_mod(5, 0, 0, 0, MIREL_GEN_PAN, 100);
    mirel_voice_add_mod(v.get(), &bad, MIREL_VOICE_DEFAULT);
    EXPECT_EQ(v->mod_count, 0);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Invalid modulator, using non-CC source api mirel_voice_add_mod mod.src1=5"),
              1);
    // Controller 0 as a source is refused too.
    mirel_mod_t bank = make_mod(0, MIREL_MOD_CC, 0, 0, MIREL_GEN_PAN, 100);
    mirel_voice_add_mod(v.get(), &bank, MIREL_VOICE_DEFAULT);
    EXPECT_EQ(v->mod_count, 0);
    // A null modulator or a null voice is ignored.
    mirel_voice_add_mod(v.get(), nullptr, MIREL_VOICE_DEFAULT);
    mirel_voice_add_mod(nullptr, &bank, MIREL_VOICE_DEFAULT);
}

TEST_F(VoiceTest, SixtyFifthModulatorIsDropped)
{
    voice_ptr v = make_voice();
    test_sample ts(100, 44100, 60);
    init(v.get(), &ts.s, 60, 100, 7);
    mirel_mod_t m = make_mod(1, MIREL_MOD_CC, 0, 0, MIREL_GEN_PAN, 1);
    // 64 modulators fit without a warning.
    for (int i = 0; i < 64; i++)
        mirel_voice_add_mod(v.get(), &m, MIREL_VOICE_DEFAULT);
    EXPECT_EQ(v->mod_count, 64);
    EXPECT_TRUE(log.entries().empty());
    // The 65th is dropped, with a warning naming the voice's id.
    mirel_voice_add_mod(v.get(), &m, MIREL_VOICE_DEFAULT);
    EXPECT_EQ(v->mod_count, 64);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Voice 7 has more modulators than supported, ignoring."), 1);
    // An identical modulator still merges into a full list.
    mirel_mod_t same = m;
    same.amount = 5;
    // Add merges into the first identical entry only: 1 + 5 = 6, and the second stays 1.
    mirel_voice_add_mod(v.get(), &same, MIREL_VOICE_ADD);
    EXPECT_EQ(v->mods[0].amount, 6.0);
    EXPECT_EQ(v->mods[1].amount, 1.0);
    EXPECT_EQ(log.entries().size(), 1u);
    // The internal form from the synthesizer's default list warns the same way.
    mirel_voice_add_mod_local(v.get(), &m, MIREL_VOICE_DEFAULT, 0);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Voice 7 has more modulators than supported, ignoring."), 2);
}

TEST_F(VoiceTest, ControllerChangeReevaluatesItsDestinations)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60, 127);
    add_mods(v.get(), default_like_mods());
    // A second modulator on the same destination: both contribute to the one sum.
    add_mods(v.get(), {make_mod(1, MIREL_MOD_CC, 0, 0, MIREL_GEN_ATTENUATION, 128)});
    channel->cc[7] = 127;
    channel->cc[1] = 0;
    mirel_voice_start(v.get(), MIREL_CHANNEL_INVALID_NOTE, nullptr, nullptr);
    run_events();
    // At full velocity, volume 127 and controller 1 at 0 no attenuation remains.
    EXPECT_EQ(v->rvoice->attenuation, 0.0);

    channel->cc[7] = 64;
    channel->cc[1] = 64;
    // Only controller 7 is applied, yet the whole attenuation sum is recomputed, so controller 1's
    // new value counts too: 960 times concave(63) plus 128 times 64/128 = 64.
    EXPECT_EQ(mirel_voice_apply_controller(v.get(), 1, 7), 0);
    run_events();
    const double expected = 960.0 * mirel_conv_concave(63.0) + 64.0;
    EXPECT_NEAR(v->rvoice->attenuation, expected, 1e-9);
    EXPECT_NEAR(v->gens[MIREL_GEN_ATTENUATION].mod, expected, 1e-9);

    // A controller no modulator reads changes nothing.
    EXPECT_EQ(mirel_voice_apply_controller(v.get(), 1, 74), 0);
    // A controller that no modulator reads posts nothing.
    EXPECT_EQ(handler->queue_stored, 0);

    // All modulators: the pan controller too.
    channel->cc[10] = 0;
    // Every modulator is evaluated, so controller 10 at 0 puts pan at -500.
    EXPECT_EQ(mirel_voice_apply_all_mods(v.get()), 0);
    run_events();
    EXPECT_EQ(v->pan, -500.0);
}

// ---- Note-off, pedals, exclusive classes, stopping ----

struct noteoff_case {
    const char *name;
    int sustain, sostenuto;
    unsigned int sostenuto_order_id;
    int status;
    int has_noteoff;
};

TEST_F(VoiceTest, NoteOffHonoursSustainAndSostenuto)
{
    // Pedals switch at 64; sostenuto holds the note only when its order id is above the voice's id
    // 10, and then it holds before sustain.
    const noteoff_case cases[] = {
        {"no pedal", 0, 0, 0, MIREL_VOICE_ON, 1},
        {"sustain", 127, 0, 0, MIREL_VOICE_SUSTAINED, 0},
        {"sostenuto pressed after the note", 0, 127, 11, MIREL_VOICE_HELD_BY_SOSTENUTO, 0},
        {"sostenuto pressed before the note", 0, 127, 10, MIREL_VOICE_ON, 1},
        {"sostenuto first, then sustain", 64, 64, 11, MIREL_VOICE_HELD_BY_SOSTENUTO, 0},
        {"sustain with a later note", 64, 64, 10, MIREL_VOICE_SUSTAINED, 0},
        {"pedals just below the switch point", 63, 63, 11, MIREL_VOICE_ON, 1},
    };
    test_sample ts(100, 44100, 60);
    for (const noteoff_case &c : cases) {
        SCOPED_TRACE(c.name);
        channel->cc[MIREL_CC_SUSTAIN_SWITCH] = static_cast<uint8_t>(c.sustain);
        channel->cc[MIREL_CC_SOSTENUTO_SWITCH] = static_cast<uint8_t>(c.sostenuto);
        channel->sostenuto_order_id = c.sostenuto_order_id;
        voice_ptr v = make_voice();
        init(v.get(), &ts.s, 60, 100, 10);
        mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
        start(v.get());
        render(4);
        // A note-off with 0 ticks takes effect at once, unless a pedal holds the note.
        mirel_voice_noteoff(v.get(), 0);
        render(1);
        EXPECT_EQ(v->status, c.status);
        EXPECT_EQ(v->has_noteoff, c.has_noteoff);
        // A held note keeps playing, and so does one in release.
        EXPECT_EQ(mirel_voice_is_playing(v.get()), 1);
        EXPECT_EQ(mirel_voice_is_on(v.get()), c.status == MIREL_VOICE_ON && !c.has_noteoff ? 1 : 0);
        EXPECT_EQ(mirel_voice_is_sustained(v.get()), c.status == MIREL_VOICE_SUSTAINED ? 1 : 0);
        EXPECT_EQ(mirel_voice_is_sostenuto(v.get()), c.status == MIREL_VOICE_HELD_BY_SOSTENUTO ? 1 : 0);
        // The release section is entered only when the note-off went through.
        EXPECT_EQ(v->rvoice->volenv.section == MIREL_ENV_RELEASE, c.has_noteoff == 1);

        // Letting go of the pedal releases the held note.
        mirel_voice_release(v.get(), 0);
        render(1);
        EXPECT_EQ(v->has_noteoff, 1);
        EXPECT_FALSE(mirel_voice_is_on(v.get()));
        EXPECT_EQ(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
        stop(v.get());
    }
    // Pedals go back up so the channel is left as it started.
    channel->cc[MIREL_CC_SUSTAIN_SWITCH] = 0;
    channel->cc[MIREL_CC_SOSTENUTO_SWITCH] = 0;
}

TEST_F(VoiceTest, ReleaseWaitsForTheMinimumNoteLength)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    start(v.get());
    render(2);
    // The minimum note length of 640 ticks delays the release past the next block.
    mirel_voice_noteoff(v.get(), 640);
    render(1);
    EXPECT_EQ(v->rvoice->noteoff_ticks, 640u);
    EXPECT_NE(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    render(8);
    // After eight more blocks the release has begun.
    EXPECT_EQ(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    stop(v.get());
}

TEST_F(VoiceTest, ExclusiveEndIsAFastReleaseOfPlayingVoices)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    mirel_voice_gen_set(v.get(), MIREL_GEN_EXCLUSIVECLASS, 3.0f);
    mirel_voice_gen_set(v.get(), MIREL_GEN_VOLENVRELEASE, 2400.0f);
    start(v.get());
    render(4);
    // Ending an exclusive class stands in for a note-off: the class is cleared and the release is
    // replaced by a short one.
    mirel_voice_end_exclusive(v.get(), 0);
    render(1);
    EXPECT_EQ(v->gens[MIREL_GEN_EXCLUSIVECLASS].val, 0.0);
    EXPECT_EQ(v->gens[MIREL_GEN_EXCLUSIVECLASS].flags, MIREL_GEN_FLAG_SET);
    // The replacement release is -2000 timecents, and the class is 0 but marked as set.
    EXPECT_EQ(v->gens[MIREL_GEN_VOLENVRELEASE].val, -2000.0);
    const mirel_env_section_t &rel = v->rvoice->volenv.sections[MIREL_ENV_RELEASE];
    EXPECT_EQ(rel.count, static_cast<uint32_t>(kRate * mirel_conv_tc_to_sec_release(-2000.0) / 64) + 1);
    EXPECT_EQ(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_RELEASE));
    // The voice is not marked as released, so it still counts as on.
    EXPECT_EQ(v->has_noteoff, 0) << "not marked as released";
    EXPECT_TRUE(mirel_voice_is_on(v.get()));

    // The release of about 0.3 s ends the voice.
    render(230);
    drain(v.get());
    EXPECT_EQ(v->status, MIREL_VOICE_OFF);

    // A voice that is not playing is left alone.
    mirel_voice_gen_set(v.get(), MIREL_GEN_VOLENVRELEASE, 100.0f);
    mirel_voice_end_exclusive(v.get(), 0);
    EXPECT_EQ(handler->queue_stored, 0);
    EXPECT_EQ(v->gens[MIREL_GEN_VOLENVRELEASE].val, 100.0);
}

TEST_F(VoiceTest, StopNowEndsTheVoiceAndReturnsTheSample)
{
    test_sample ts(100, 44100, 60);
    ts.s.notify = count_notify;
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60, 100, 4);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    start(v.get());
    EXPECT_GT(peak(render(8).left), 0.01);
    mirel_voice_stop_now(v.get());
    // The stopped voice is silent from the next block.
    EXPECT_EQ(peak(render(2).left), 0.0);
    EXPECT_EQ(v->status, MIREL_VOICE_ON) << "off only once the mixer reports it";
    drain(v.get());
    // After drain the voice has no channel, no sample and no sample reference, and the sample was
    // told once that it is unused.
    EXPECT_EQ(v->status, MIREL_VOICE_OFF);
    EXPECT_EQ(v->chan, 255);
    EXPECT_EQ(v->sample, nullptr);
    EXPECT_EQ(v->has_noteoff, 1);
    EXPECT_EQ(v->can_access_rvoice, 1);
    EXPECT_EQ(ts.s.reference_count, 0);
    EXPECT_EQ(notify_calls, 1);
    EXPECT_EQ(notify_last_event, MIREL_NOTIFY_SAMPLE_UNUSED);
    EXPECT_FALSE(mirel_voice_is_playing(v.get()));
}

TEST_F(VoiceTest, StolenVoiceContinuesOnTheOverflowRenderingVoice)
{
    test_sample first(100, 44100, 60);
    test_sample second(50, 44100, 60);
    first.s.notify = count_notify;
    voice_ptr v = make_voice();
    init(v.get(), &first.s, 60, 100, 1);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    start(v.get());
    render(4);
    mirel_rvoice_t *old_rvoice = v->rvoice;

    // Stealing: stopped, then initialised again before the mixer has let go.
    mirel_voice_stop_now(v.get());
    init(v.get(), &second.s, 72, 100, 2);
    // The held rendering voice becomes the overflow and a fresh one takes its place, keeping the
    // first sample and its reference until the mixer lets go.
    EXPECT_EQ(v->overflow_rvoice, old_rvoice);
    EXPECT_NE(v->rvoice, old_rvoice);
    EXPECT_EQ(v->can_access_rvoice, 1);
    EXPECT_EQ(v->can_access_overflow_rvoice, 0);
    EXPECT_EQ(v->overflow_sample, &first.s);
    EXPECT_EQ(v->sample, &second.s);
    EXPECT_EQ(first.s.reference_count, 1);
    mirel_overflow_weights_t weights{};
    // With the overflow busy the voice cannot be stolen again; the score is 999999.
    EXPECT_EQ(mirel_voice_steal_score(v.get(), &weights, 0), 999999.0f) << "cannot be stolen again yet";

    // A third note while the overflow is still busy cannot start.
    v->can_access_rvoice = 0;
    EXPECT_EQ(mirel_voice_init(v.get(), &first.s, nullptr, channel.get(), 60, 100, 3, 0, 1.0f, 1, 2, 1), -1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Internal error: Cannot access an rvoice in mirel_voice_init!"), 1);
    v->can_access_rvoice = 1;

    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    start(v.get());
    rendered out = render(8);
    // The drain returns the old rendering voice as overflow, which releases the first sample once
    // and leaves the second note on.
    drain(v.get());
    EXPECT_EQ(v->can_access_overflow_rvoice, 1);
    EXPECT_EQ(v->overflow_sample, nullptr);
    EXPECT_EQ(first.s.reference_count, 0);
    EXPECT_EQ(notify_calls, 1);
    EXPECT_EQ(v->status, MIREL_VOICE_ON);
    EXPECT_EQ(second.s.reference_count, 1);
    // Key 72 of a 50-frame period recorded at key 60: 1764 Hz.
    EXPECT_NEAR(measure_hz(out.left, 4 * MIREL_BUFSIZE), 2.0 * kRate / 50, 1.0);
    stop(v.get());
}

TEST_F(VoiceTest, InitOfAnUnstartedVoiceGivesBackItsSample)
{
    test_sample first(100, 44100, 60);
    test_sample second(100, 44100, 60);
    first.s.notify = count_notify;
    voice_ptr v = make_voice();
    init(v.get(), &first.s);
    EXPECT_EQ(first.s.reference_count, 1);
    // A second init of an unstarted voice gives back the first sample's reference and notifies
    // once.
    init(v.get(), &second.s);
    EXPECT_EQ(first.s.reference_count, 0);
    EXPECT_EQ(notify_calls, 1);
    EXPECT_EQ(second.s.reference_count, 1);
    // finish gives back the second sample's reference.
    mirel_voice_finish(v.get());
    EXPECT_EQ(second.s.reference_count, 0);
}

TEST_F(VoiceTest, RetriggerTakesTheNewKeyInPlace)
{
    test_sample ts(100, 44100, 60);
    channel->cc[7] = 127;
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 60, 127);
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, MIREL_SAMPLEMODE_LOOP);
    add_mods(v.get(), default_like_mods());
    start(v.get());
    render(8);
    ASSERT_EQ(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_SUSTAIN));
    // Retrigger moves to key 64 and velocity 64 in place.
    mirel_voice_retrigger(v.get(), 64, 64);
    run_events();
    EXPECT_EQ(mirel_voice_get_key(v.get()), 64);
    EXPECT_EQ(mirel_voice_get_velocity(v.get()), 64);
    EXPECT_EQ(v->rvoice->pitch, 6400.0);
    // Velocity 64 is 960 times concave(63) cB, with volume 127 adding nothing.
    EXPECT_NEAR(v->attenuation, 960.0 * mirel_conv_concave(63.0), 1e-9);
    EXPECT_EQ(v->rvoice->attenuation, v->attenuation);
    // The volume envelope restarts its attack from count 0.
    EXPECT_EQ(v->rvoice->volenv.section, static_cast<uint32_t>(MIREL_ENV_ATTACK));
    EXPECT_EQ(v->rvoice->volenv.count, 0u);

    // A glide to the new key.
    mirel_voice_glide(v.get(), 60, 64, 0);
    run_events();
    EXPECT_EQ(v->rvoice->pitchinc, 0.0) << "a zero time does not glide";
    mirel_voice_glide(v.get(), 60, 64, 100);
    run_events();
    // 100 units are 0.1 s: 44100 times 0.1 over 64 is 68.9, rounded to 69.
    const int blocks = static_cast<int>(kRate * static_cast<double>(0.001f) * 100 / 64 + 0.5);
    // The glide starts 400 cents low, (60 - 64) times 100.
    EXPECT_EQ(v->rvoice->pitchoffset, -400.0);
    EXPECT_DOUBLE_EQ(v->rvoice->pitchinc, 400.0 / blocks);
    stop(v.get());
}

// ---- Stealing score ----

struct score_case {
    const char *name;
    int channel_type;
    int status;
    int has_noteoff;
    unsigned int age_frames;
    double attenuation;
    bool important;
    float expected;
};

TEST_F(VoiceTest, StealScoreWeighsTheVoice)
{
    uint8_t important[16] = {};
    // Reading the cases: drum 4000, released -2000, sustained or held -1000, volume 500, age 1000,
    // important channel 5000, then the important-channel flags and their count.
    mirel_overflow_weights_t weights{4000.0f, -2000.0f, -1000.0f, 500.0f, 1000.0f, 5000.0f, important, 16};
    // Age term: 1000 * 44100 / frames; volume term: 500 / max(attenuation, 0.1).
    const score_case cases[] = {
        {"melodic, held", 0, MIREL_VOICE_ON, 0, 44100, 100.0, false, 1000.0f + 5.0f},
        {"released", 0, MIREL_VOICE_ON, 1, 44100, 100.0, false, -2000.0f + 1000.0f + 5.0f},
        {"sustained", 0, MIREL_VOICE_SUSTAINED, 0, 44100, 100.0, false, -1000.0f + 1000.0f + 5.0f},
        {"sostenuto", 0, MIREL_VOICE_HELD_BY_SOSTENUTO, 0, 44100, 100.0, false, -1000.0f + 1000.0f + 5.0f},
        {"sustained and released", 0, MIREL_VOICE_SUSTAINED, 1, 44100, 100.0, false, -2000.0f + 1005.0f},
        {"drum, released", 1, MIREL_VOICE_ON, 1, 44100, 100.0, false, 4000.0f + 1005.0f},
        {"just started", 0, MIREL_VOICE_ON, 0, 0, 100.0, false, 44100000.0f + 5.0f},
        {"old", 0, MIREL_VOICE_ON, 0, 441000, 100.0, false, 100.0f + 5.0f},
        {"loud", 0, MIREL_VOICE_ON, 0, 44100, 0.0, false, 1000.0f + 5000.0f},
        {"important channel", 0, MIREL_VOICE_ON, 0, 44100, 100.0, true, 1000.0f + 5.0f + 5000.0f},
    };
    test_sample ts(100, 44100, 60);
    for (const score_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<mirel_channel_t, channel_deleter> chan(new_mirel_channel(nullptr, 3));
        chan->channel_type = c.channel_type;
        // Channel 3's flag is set per case.
        important[3] = c.important ? 1 : 0;
        voice_ptr v = make_voice();
        // Start time 1000, so the score at 1000 plus the age sees age_frames.
        ASSERT_EQ(mirel_voice_init(v.get(), &ts.s, nullptr, chan.get(), 60, 100, 1, 1000, 1.0f, 1, 2, 1), 0);
        v->status = static_cast<uint8_t>(c.status);
        v->has_noteoff = static_cast<uint8_t>(c.has_noteoff);
        v->attenuation = c.attenuation;
        EXPECT_FLOAT_EQ(mirel_voice_steal_score(v.get(), &weights, 1000 + c.age_frames), c.expected);
        // finish returns the sample's reference, as the voice never started.
        mirel_voice_finish(v.get());
    }
    // Zero weights switch the age and volume terms off.
    weights.age = 0.0f;
    weights.volume = 0.0f;
    voice_ptr v = make_voice();
    init(v.get(), &ts.s);
    // A held melodic voice with age and volume off scores exactly 0.
    EXPECT_EQ(mirel_voice_steal_score(v.get(), &weights, 0), 0.0f);
    mirel_voice_finish(v.get());
}

// ---- Noise-floor amplitude ----

struct optimize_case {
    const char *name;
    std::vector<int16_t> loop;
    std::vector<uint8_t> low_bytes; // empty: a 16-bit sample
    bool same_start_end;
    bool already_valid;
    double expected_peak; // 24-bit units; 0: untouched
};

TEST(VoiceOptimizeSample, NoiseFloorAmplitudeFromTheLoopPeak)
{
    // Peaks are in 24-bit units, the 16-bit value times 256 plus any low byte; a silent loop
    // counts as 1, and the last two cases must leave the sample untouched.
    const optimize_case cases[] = {
        {"positive peak", {100, 12000, -3000, 0}, {}, false, false, 12000.0 * 256},
        {"negative peak", {100, 12000, -20000, 0}, {}, false, false, 20000.0 * 256},
        {"24-bit low byte", {100, 12000, -3000, 0}, {0, 0x7F, 0, 0}, false, false, 12000.0 * 256 + 0x7F},
        {"silent loop", {0, 0, 0, 0}, {}, false, false, 1.0},
        {"start equals end", {100, 12000, -3000, 0}, {}, true, false, 0.0},
        {"already computed", {100, 12000, -3000, 0}, {}, false, true, 0.0},
    };
    for (const optimize_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Outside the loop a louder value that must not count.
        std::vector<int16_t> data = {30000, 30000};
        data.insert(data.end(), c.loop.begin(), c.loop.end());
        data.push_back(-30000);
        std::vector<uint8_t> low(data.size(), 0);
        // The low bytes are placed at index 2, aligned with the loop's first frame.
        std::copy(c.low_bytes.begin(), c.low_bytes.end(), low.begin() + 2);
        mirel_sample_t s{};
        s.data = data.data();
        s.data24 = c.low_bytes.empty() ? nullptr : low.data();
        s.start = 0;
        // An end of 0 equals the start.
        s.end = c.same_start_end ? 0 : static_cast<uint32_t>(data.size() - 1);
        s.loop_start = 2;
        s.loop_end = static_cast<uint32_t>(2 + c.loop.size());
        s.amplitude_valid = c.already_valid ? 1 : 0;
        s.amplitude_that_reaches_noise_floor = -1.0;
        EXPECT_EQ(mirel_voice_optimize_sample(&s), 0);
        if (c.expected_peak == 0.0) {
            EXPECT_EQ(s.amplitude_that_reaches_noise_floor, -1.0);
            EXPECT_EQ(s.amplitude_valid, c.already_valid ? 1 : 0);
        } else {
            // The amplitude is 2e-7 over the loop peak as a fraction of 24-bit full scale: a peak
            // of 12000 times 256 gives 2e-7 over 0.366.
            EXPECT_DOUBLE_EQ(s.amplitude_that_reaches_noise_floor, 2e-7 / (c.expected_peak / 8388608.0));
            EXPECT_EQ(s.amplitude_valid, 1);
        }
    }
    // A null sample also returns 0.
    EXPECT_EQ(mirel_voice_optimize_sample(nullptr), 0);
}

// ---- Exported interface ----

TEST_F(VoiceTest, GettersReportTheNote)
{
    std::unique_ptr<mirel_channel_t, channel_deleter> chan(new_mirel_channel(nullptr, 5));
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s, 61, 99, 1234, chan.get());
    EXPECT_EQ(mirel_voice_get_id(v.get()), 1234u);
    EXPECT_EQ(mirel_voice_get_channel(v.get()), 5);
    EXPECT_EQ(mirel_voice_get_key(v.get()), 61);
    EXPECT_EQ(mirel_voice_get_velocity(v.get()), 99);
    EXPECT_FALSE(mirel_voice_is_playing(v.get())) << "not started";

    struct actual_case {
        int gen;
        float value;
        int expected;
    };
    // Key -1 falls back to the note's key, while velocity -1 and 0 both fall back to the note's
    // velocity; other values are truncated.
    const actual_case cases[] = {
        {MIREL_GEN_KEYNUM, -1.0f, 61},   {MIREL_GEN_KEYNUM, 0.0f, 0},    {MIREL_GEN_KEYNUM, 72.7f, 72},
        {MIREL_GEN_VELOCITY, -1.0f, 99}, {MIREL_GEN_VELOCITY, 0.0f, 99}, {MIREL_GEN_VELOCITY, 45.9f, 45},
    };
    for (const actual_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "generator " << c.gen << " = " << c.value);
        mirel_voice_gen_set(v.get(), c.gen, c.value);
        int actual =
            c.gen == MIREL_GEN_KEYNUM ? mirel_voice_get_actual_key(v.get()) : mirel_voice_get_actual_velocity(v.get());
        EXPECT_EQ(actual, c.expected);
    }
    // The effective value counts, modulation and offsets included.
    mirel_voice_gen_set(v.get(), MIREL_GEN_KEYNUM, -1.0f);
    // The NRPN offset of 11 is added to the -1, giving key 10 instead of the note's key.
    v->gens[MIREL_GEN_KEYNUM].nrpn = 11.0;
    EXPECT_EQ(mirel_voice_get_actual_key(v.get()), 10);
}

TEST_F(VoiceTest, GeneratorAccess)
{
    test_sample ts(100, 44100, 60);
    voice_ptr v = make_voice();
    init(v.get(), &ts.s);
    run_events();
    // The cutoff generator starts at 13500, marked unset.
    EXPECT_EQ(mirel_voice_gen_get(v.get(), MIREL_GEN_FILTERFC), 13500.0f);
    EXPECT_EQ(v->gens[MIREL_GEN_FILTERFC].flags, MIREL_GEN_FLAG_UNSET);
    mirel_voice_gen_set(v.get(), MIREL_GEN_FILTERFC, 9000.0f);
    // incr adds to the value set: 9000 + 250.5.
    mirel_voice_gen_incr(v.get(), MIREL_GEN_FILTERFC, 250.5f);
    EXPECT_EQ(mirel_voice_gen_get(v.get(), MIREL_GEN_FILTERFC), 9250.5f);
    EXPECT_EQ(v->gens[MIREL_GEN_FILTERFC].flags, MIREL_GEN_FLAG_SET);
    // incr from the default 0 gives -20 and needs no set before it.
    mirel_voice_gen_incr(v.get(), MIREL_GEN_PAN, -20.0f);
    EXPECT_EQ(mirel_voice_gen_get(v.get(), MIREL_GEN_PAN), -20.0f);
    EXPECT_EQ(handler->queue_stored, 0) << "setting a generator posts nothing by itself";

    // The sample mode goes to the rendering voice at once, truncated.
    mirel_voice_gen_set(v.get(), MIREL_GEN_SAMPLEMODE, 3.9f);
    run_events();
    EXPECT_EQ(v->rvoice->samplemode, 3);

    // Numbers out of range are ignored, and get returns 0 for them.
    for (int bad : {-1, 63, 200}) {
        mirel_voice_gen_set(v.get(), bad, 1.0f);
        mirel_voice_gen_incr(v.get(), bad, 1.0f);
        EXPECT_EQ(mirel_voice_gen_get(v.get(), bad), 0.0f);
    }
    EXPECT_EQ(handler->queue_stored, 0);
}

TEST(VoiceInterface, NullVoiceIsHarmless)
{
    // Every query returns zero for a null voice, and the setters return without doing anything.
    EXPECT_EQ(mirel_voice_is_playing(nullptr), 0);
    EXPECT_EQ(mirel_voice_is_on(nullptr), 0);
    EXPECT_EQ(mirel_voice_is_sustained(nullptr), 0);
    EXPECT_EQ(mirel_voice_is_sostenuto(nullptr), 0);
    EXPECT_EQ(mirel_voice_get_id(nullptr), 0u);
    EXPECT_EQ(mirel_voice_get_channel(nullptr), 0);
    EXPECT_EQ(mirel_voice_get_key(nullptr), 0);
    EXPECT_EQ(mirel_voice_get_velocity(nullptr), 0);
    EXPECT_EQ(mirel_voice_get_actual_key(nullptr), 0);
    EXPECT_EQ(mirel_voice_get_actual_velocity(nullptr), 0);
    EXPECT_EQ(mirel_voice_gen_get(nullptr, MIREL_GEN_PAN), 0.0f);
    mirel_voice_gen_set(nullptr, MIREL_GEN_PAN, 1.0f);
    mirel_voice_gen_incr(nullptr, MIREL_GEN_PAN, 1.0f);
    mirel_voice_update_param(nullptr, MIREL_GEN_PAN);
    mirel_mod_t m = make_mod(1, MIREL_MOD_CC, 0, 0, MIREL_GEN_PAN, 1);
    mirel_voice_add_mod(nullptr, &m, MIREL_VOICE_DEFAULT);
}

} // namespace
