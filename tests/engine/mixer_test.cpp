// The voice event queue and the mixer: event order and capacity, adding and finishing voices,
// effects routing, and rendering on worker threads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/chorus.h"
#include "engine/conv.h"
#include "engine/reverb.h"
#include "engine/ringbuffer.h"
#include "engine/rvoice.h"
#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "sfont/sample.h"
#include "support/log_capture.h"
#include "utils/rt_log.h"

namespace {

using mirel_test::LogTest;

// Wraps an int in a parameter by writing only its i member, for the call and post helpers below.
mirel_rvoice_param_t pi(int v)
{
    mirel_rvoice_param_t p;
    p.i = v;
    return p;
}

// Wraps a double in a parameter by writing only its real member, the counterpart of pi for
// real-valued arguments.
mirel_rvoice_param_t pr(double v)
{
    mirel_rvoice_param_t p;
    p.real = v;
    return p;
}

// Runs an rvoice function at once on the calling thread, without the event queue. The arguments
// are copied in order into a zeroed array of MIREL_RVOICE_MAX_PARAMS entries, so at most that many
// may be passed. Any trailing slots the function reads stay zero.
void call(mirel_rvoice_function_t fn, void *obj, std::initializer_list<mirel_rvoice_param_t> args = {})
{
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    int k = 0;
    for (const mirel_rvoice_param_t &a : args)
        p[k++] = a;
    fn(obj, p);
}

// Packs arguments the same way as call but queues the function on the control side. It runs only
// after mirel_evq_publish and mirel_evq_run_all. A failed post ends only this helper through
// ASSERT_EQ, not the calling test.
void post(mirel_rvoice_eventhandler_t *h, mirel_rvoice_function_t fn, void *obj,
          std::initializer_list<mirel_rvoice_param_t> args = {})
{
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    int k = 0;
    for (const mirel_rvoice_param_t &a : args)
        p[k++] = a;
    ASSERT_EQ(mirel_evq_post(h, fn, obj, p), 0);
}

// Passes the section's arguments in the order section, count, coeff, incr, min, max; the count is
// narrowed to int for the parameter.
void set_section(mirel_env_t *env, int section, uint32_t count, double coeff, double incr, double min, double max)
{
    call(mirel_env_set_section, env,
         {pi(section), pi(static_cast<int>(count)), pr(coeff), pr(incr), pr(min), pr(max)});
}

// Owns sample data and rendering voices built the way the control side builds them: full-level
// sustain, an open filter, outputs to dry pair 0 and the two sends of effects unit 0.
class VoiceFactory {
public:
    // One sine/cosine table filled for 44100 Hz is shared by the filters of every voice this
    // factory makes, so it must live as long as those voices.
    VoiceFactory() : sincos_(MIREL_SINCOS_SIZE) { mirel_filter_sincos_fill(sincos_.data(), 44100.0); }

    // A looped sine of @p period frames, or an unlooped one of @p frames frames.
    mirel_rvoice_t *make(int period, int mode, int frames = 4000, double send = 0.3)
    {
        // The sample is boxed so that sample.data, which points into the vector, keeps its address
        // when samples_ grows.
        auto s = std::make_unique<sample_holder>();
        // A looped sample holds twenty periods, so period 100 gives n = 2000 frames; an unlooped
        // one holds exactly frames frames.
        int n = mode == MIREL_SAMPLEMODE_LOOP ? period * 20 : frames;
        // Eight zero frames sit before the first written frame and eight after the last, so the
        // sine occupies indices 8 to 8 + n - 1.
        s->data.assign(static_cast<size_t>(n) + 16, 0);
        for (int i = 0; i < n; i++)
            s->data[8 + i] = static_cast<int16_t>(12000.0 * std::sin(2.0 * M_PI * i / period));
        s->sample.data = s->data.data();
        s->sample.start = 8;
        // end names the last written frame, while loop_end is one past it; for n = 2000 they are
        // 2007 and 2008.
        s->sample.end = 8 + n - 1;
        s->sample.loop_start = 8;
        s->sample.loop_end = 8 + n;
        s->sample.sample_rate = 44100;
        s->sample.original_pitch = 60;

        // The voice is boxed so that the pointer handed to the mixer stays valid while voices_
        // grows.
        auto v = std::make_unique<mirel_rvoice_t>();
        *v = mirel_rvoice_t{};
        mirel_rvoice_t *rv = v.get();
        // The sustain section, at full level with an unbounded count, and the finished section are
        // set before mirel_rvoice_reset. The remaining envelope sections are set after the sample
        // is attached.
        for (mirel_env_t *env : {&rv->volenv, &rv->modenv}) {
            set_section(env, MIREL_ENV_SUSTAIN, 0xFFFFFFFFu, 1.0, 0.0, -1.0, 2.0);
            set_section(env, MIREL_ENV_FINISHED, 0xFFFFFFFFu, 0.0, 0.0, -1.0, 1.0);
        }
        // The main filter is a lowpass and the custom filter is disabled; both read the factory's
        // shared table.
        call(mirel_filter_setup, &rv->filter, {pi(MIREL_FILTER_LOWPASS), pi(0)});
        call(mirel_filter_setup, &rv->custom_filter, {pi(MIREL_FILTER_DISABLED), pi(0)});
        mirel_filter_set_sincos(&rv->filter, sincos_.data());
        mirel_filter_set_sincos(&rv->custom_filter, sincos_.data());
        // The output rate matches the 44100 Hz the sine/cosine table was filled for.
        call(mirel_rvoice_set_output_rate, rv, {pr(44100.0)});

        call(mirel_rvoice_reset, rv);
        // set_sample reads its argument from the ptr member, which call cannot pack, so it is
        // invoked directly with a zeroed array.
        mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
        p[0].ptr = &s->sample;
        mirel_rvoice_set_sample(rv, p);
        call(mirel_rvoice_set_interpolation, rv, {pi(4)});
        call(mirel_rvoice_set_samplemode, rv, {pi(mode)});
        call(mirel_rvoice_set_synth_gain, rv, {pr(1.0)});
        call(mirel_rvoice_set_start, rv, {pi(static_cast<int>(s->sample.start))});
        call(mirel_rvoice_set_end, rv, {pi(static_cast<int>(s->sample.end))});
        call(mirel_rvoice_set_loopstart, rv, {pi(static_cast<int>(s->sample.loop_start))});
        call(mirel_rvoice_set_loopend, rv, {pi(static_cast<int>(s->sample.loop_end))});
        // Pitch and root pitch are given the same 6000 cents, the first directly and the second
        // converted to hertz.
        call(mirel_rvoice_set_pitch, rv, {pr(6000.0)});
        call(mirel_rvoice_set_root_pitch_hz, rv, {pr(mirel_conv_cents_to_hz(6000.0))});
        call(mirel_rvoice_set_attenuation, rv, {pr(0.0)});
        call(mirel_rvoice_set_min_attenuation, rv, {pr(0.0)});
        // Cutoff 13500 with q 0 gives the open filter named in the class comment.
        call(mirel_filter_set_cutoff, &rv->filter, {pr(13500.0)});
        call(mirel_filter_set_q, &rv->filter, {pr(0.0)});
        for (mirel_env_t *env : {&rv->volenv, &rv->modenv}) {
            // The attack of one step at increment 1 reaches full level at once; hold and decay
            // have zero counts, and decay's minimum of 1.0 keeps the level at full. The release
            // takes 100000 steps of -0.00001, which together fall by exactly 1.0, down to its
            // minimum of 0.
            set_section(env, MIREL_ENV_DELAY, 0, 0.0, 0.0, -1.0, 1.0);
            set_section(env, MIREL_ENV_ATTACK, 1, 1.0, 1.0, -1.0, 1.0);
            set_section(env, MIREL_ENV_HOLD, 0, 1.0, 0.0, -1.0, 2.0);
            set_section(env, MIREL_ENV_DECAY, 0, 1.0, 0.0, 1.0, 2.0);
            set_section(env, MIREL_ENV_RELEASE, 100000, 1.0, -0.00001, 0.0, 1.0);
        }
        // Index k is the voice's output k, mapped to mixer buffer k below. Buffers 0 and 1 are dry
        // pair 0, so the right channel gets half the left. Buffers 2 and 3 are the two sends of
        // unit 0, each at send (0.3 by default) of the left.
        const double amps[4] = {1.0 / 8388608.0, 0.5 / 8388608.0, send / 8388608.0, send / 8388608.0};
        for (int k = 0; k < 4; k++) {
            call(mirel_rvoice_set_buffer_map, rv, {pi(k), pi(k)});
            call(mirel_rvoice_set_buffer_amp, rv, {pi(k), pr(amps[k])});
        }
        // The factory keeps ownership of the sample and the voice; the mixer only receives the raw
        // pointer.
        samples_.push_back(std::move(s));
        voices_.push_back(std::move(v));
        return rv;
    }

private:
    // Keeps the frame data next to the sample descriptor that points into it, so both live and die
    // together.
    struct sample_holder {
        std::vector<int16_t> data;
        mirel_sample_t sample{};
    };
    std::vector<mirel_filter_sincos_t> sincos_;
    std::vector<std::unique_ptr<sample_holder>> samples_;
    std::vector<std::unique_ptr<mirel_rvoice_t>> voices_;
};

// Lets handler_ptr release a handler through delete_mirel_rvoice_eventhandler instead of delete.
struct handler_deleter {
    void operator()(mirel_rvoice_eventhandler_t *h) const { delete_mirel_rvoice_eventhandler(h); }
};
using handler_ptr = std::unique_ptr<mirel_rvoice_eventhandler_t, handler_deleter>;

// The first argument sizes the event ring at 64 events per voice, and the second allows two
// finished reports per voice (FinishedRing sees a limit of 2). The resize is published and run at
// once, so the mixer is sized before a test posts anything. A null handler is returned without
// posting.
handler_ptr make_handler(int polyphony, int extra_threads = 0)
{
    handler_ptr h(new_mirel_rvoice_eventhandler(polyphony * 64, 2 * polyphony, 1, 2, 1, extra_threads, 0, 44100.0, 44100.0));
    if (h) {
        post(h.get(), mirel_rvoice_mixer_resize, h->mixer, {pi(polyphony)});
        mirel_evq_publish(h.get());
        mirel_evq_run_all(h.get());
    }
    return h;
}

// Queues the voice; the mixer takes it only when the event is published and run, as Mixer::render
// does before rendering.
void add_voice(mirel_rvoice_eventhandler_t *h, mirel_rvoice_t *rv)
{
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    p[0].ptr = rv;
    ASSERT_EQ(mirel_evq_post(h, mirel_rvoice_mixer_add_voice, h->mixer, p), 0);
}

// Pops finished reports until the queue gives null, keeping the order in which they were reported.
std::vector<mirel_rvoice_t *> drain_finished(mirel_rvoice_eventhandler_t *h)
{
    std::vector<mirel_rvoice_t *> out;
    while (mirel_rvoice_t *rv = mirel_evq_get_finished(h))
        out.push_back(rv);
    return out;
}

// ---- Event queue ----

std::vector<std::pair<void *, int>> applied;

// Logs which object the event targeted and its first int parameter into the global applied, which
// every test that uses it clears first.
void record_event(void *obj, const mirel_rvoice_param_t *param) noexcept
{
    applied.emplace_back(obj, param[0].i);
}

class EventQueue : public LogTest {};

TEST_F(EventQueue, PublishedEventsRunInPostingOrder)
{
    // A polyphony of 2 gives a ring of 128 events, enough for all eleven events posted here
    // without waiting.
    handler_ptr h = make_handler(2);
    ASSERT_TRUE(h);
    applied.clear();
    int a = 0, b = 0;
    for (int i = 0; i < 10; i++)
        post(h.get(), record_event, i % 2 ? &a : &b, {pi(i)});
    // Posting alone publishes nothing, so neither the published count nor a run sees the ten
    // events yet.
    EXPECT_EQ(mirel_evq_published_count(h.get()), 0);
    EXPECT_EQ(mirel_evq_run_all(h.get()), 0) << "nothing runs before publishing";
    mirel_evq_publish(h.get());
    EXPECT_EQ(mirel_evq_published_count(h.get()), 10);
    post(h.get(), record_event, &a, {pi(99)}); // posted after the publish: waits for the next one
    // run_all returns how many events it ran: only the ten published, not the 99 posted after the
    // publish.
    EXPECT_EQ(mirel_evq_run_all(h.get()), 10);
    ASSERT_EQ(applied.size(), 10u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(applied[i].second, i);
        EXPECT_EQ(applied[i].first, i % 2 ? &a : &b);
    }
    // The second publish releases the event that waited, which runs alone.
    mirel_evq_publish(h.get());
    EXPECT_EQ(mirel_evq_run_all(h.get()), 1);
    EXPECT_EQ(applied.back().second, 99);
}

// Events beyond the ring's room wait on the control side and reach the rendering side, in order,
// as it makes room; the warning comes once, when the ring fills.
TEST_F(EventQueue, EventsBeyondTheRingWaitAndArriveInOrder)
{
    handler_ptr h = make_handler(1); // ring of 64 events
    ASSERT_TRUE(h);
    applied.clear();
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    // Exactly 64 events fill the ring without a warning, so every one of its 64 slots is usable.
    for (int i = 0; i < 64; i++) {
        p[0].i = i;
        ASSERT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0) << i;
    }
    EXPECT_TRUE(log.entries().empty());
    // The next 136 events find the ring full and wait on the control side; the warning checked
    // below is logged only once for all of them.
    for (int i = 64; i < 200; i++) {
        p[0].i = i;
        ASSERT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0) << i;
    }
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Ringbuffer full, try increasing synth.polyphony!"), 1);
    mirel_evq_publish(h.get());
    // Only the 64 events that fitted in the ring are published and run; the 136 waiting ones are
    // not.
    EXPECT_EQ(mirel_evq_run_all(h.get()), 64);
    // Events posted while others wait go behind them.
    for (int i = 200; i < 232; i++) {
        p[0].i = i;
        ASSERT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0) << i;
    }
    // Each publish and run moves at most a ring's worth of waiting events: 168 remain, which takes
    // at least three rounds. The cap of ten rounds keeps a stalled queue from looping forever.
    int runs = 0;
    while (runs < 10 && applied.size() < 232) {
        mirel_evq_publish(h.get());
        mirel_evq_run_all(h.get());
        runs++;
    }
    ASSERT_EQ(applied.size(), 232u);
    for (size_t i = 0; i < applied.size(); i++)
        ASSERT_EQ(applied[i].second, static_cast<int>(i));
    // overflow_count staying 0 shows that no event was dropped while they waited.
    EXPECT_EQ(h->overflow_count, 0);
    // Once the waiting ones are through, events go straight into the ring again, without a
    // warning.
    log.clear();
    p[0].i = 232;
    EXPECT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0);
    EXPECT_EQ(h->overflow_count, 0);
    EXPECT_TRUE(log.entries().empty());
    mirel_evq_publish(h.get());
    EXPECT_EQ(mirel_evq_run_all(h.get()), 1);

    // The ring wraps: a full lap again after it was emptied.
    for (int lap = 0; lap < 3; lap++) {
        // Each lap fills all 64 slots from wherever the previous lap left the write position, so
        // the ring has to wrap.
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0);
        mirel_evq_publish(h.get());
        EXPECT_EQ(mirel_evq_run_all(h.get()), 64);
    }
}

// A ring the rendering side keeps up with starts each batch at its front; one that still holds
// events when a batch starts carries on behind them and wraps, in order.
TEST_F(EventQueue, EmptiedRingStartsAgainAtTheFrontAndStillWraps)
{
    handler_ptr h = make_handler(1); // ring of 64 events
    ASSERT_TRUE(h);
    applied.clear();
    mirel_rvoice_param_t p[MIREL_RVOICE_MAX_PARAMS] = {};
    int next = 0;
    // next numbers events consecutively across every call, so the order check below can compare
    // each entry with its index.
    auto post_n = [&](int n) {
        for (int i = 0; i < n; i++) {
            p[0].i = next++;
            ASSERT_EQ(mirel_evq_post(h.get(), record_event, nullptr, p), 0);
        }
    };
    // in staying at 40 after each lap shows that every batch that found the ring empty started at
    // slot 0 rather than where the last one ended.
    for (int lap = 0; lap < 5; lap++) {
        post_n(40);
        mirel_evq_publish(h.get());
        EXPECT_EQ(mirel_evq_run_all(h.get()), 40);
        EXPECT_EQ(h->queue->in, 40) << "lap " << lap;
    }
    // A batch that starts while published events are still to run goes behind them, and stays
    // behind them when they run meanwhile: across the end of the ring.
    post_n(40);
    mirel_evq_publish(h.get());
    // This event is posted while the 40 published ones are still unrun, so it goes to slot 40,
    // behind them.
    post_n(1);
    EXPECT_EQ(mirel_evq_run_all(h.get()), 40);
    post_n(29);
    mirel_evq_publish(h.get());
    // The 30 events of this batch occupy slots 40 to 69. Modulo 64 that ends at 70 - 64 = 6, so
    // the batch wrapped past the end of the ring.
    EXPECT_EQ(h->queue->in, 6);
    EXPECT_EQ(mirel_evq_run_all(h.get()), 30);
    // A batch whose first events found the ring empty keeps its later ones behind them.
    post_n(50);
    // The ring is empty again, so these 50 start at the front and stay in posting order.
    mirel_evq_publish(h.get());
    EXPECT_EQ(mirel_evq_run_all(h.get()), 50);
    ASSERT_EQ(applied.size(), static_cast<size_t>(next));
    for (size_t i = 0; i < applied.size(); i++)
        ASSERT_EQ(applied[i].second, static_cast<int>(i));
    EXPECT_TRUE(log.entries().empty());
}

TEST(FinishedRing, DropsReportsWhenFull)
{
    // The second argument, 2, allows two pending finished reports; the third report is dropped.
    handler_ptr h(new_mirel_rvoice_eventhandler(64, 2, 1, 2, 1, 0, 0, 44100.0, 44100.0));
    ASSERT_TRUE(h);
    mirel_rvoice_t a{}, b{}, c{};
    mirel_evq_report_finished(h.get(), &a);
    mirel_evq_report_finished(h.get(), &b);
    mirel_evq_report_finished(h.get(), &c);
    EXPECT_EQ(drain_finished(h.get()), (std::vector<mirel_rvoice_t *>{&a, &b}));
    // Draining made room again, so the same voice can be reported and is returned.
    mirel_evq_report_finished(h.get(), &c);
    EXPECT_EQ(drain_finished(h.get()), std::vector<mirel_rvoice_t *>{&c});
}

TEST(RingBuffer, RefusesEmptyCapacity)
{
    // A zero or negative count is refused with null.
    EXPECT_EQ(new_mirel_ringbuffer(0, 8), nullptr);
    EXPECT_EQ(new_mirel_ringbuffer(-3, 8), nullptr);
    mirel_ringbuffer_t *q = new_mirel_ringbuffer(4, 72);
    ASSERT_NE(q, nullptr);
    // The new array reads back 4 * 72 = 288 zero entries.
    for (int i = 0; i < 4 * 72; i++)
        EXPECT_EQ(q->array[i], 0);
    delete_mirel_ringbuffer(q);
}

// ---- Mixer ----

class Mixer : public LogTest {
protected:
    // Runs every posted event before rendering, so voices and settings posted by a test take
    // effect in this call. The real-time log is flushed afterwards, before tests read log counts.
    void render(mirel_rvoice_eventhandler_t *h, int blocks)
    {
        mirel_evq_publish(h);
        mirel_evq_run_all(h);
        ASSERT_EQ(mirel_rvoice_mixer_render_blocks(h->mixer, blocks), blocks);
        mirel_log_rt_flush();
    }
    // Largest absolute value over the first frames entries; 0 for silence.
    static double peak(const mirel_real_t *buf, int frames)
    {
        double m = 0;
        for (int i = 0; i < frames; i++)
            m = std::max(m, std::fabs(buf[i]));
        return m;
    }
    // Voices live in the fixture, so they are destroyed only after each test body has destroyed
    // its handler.
    VoiceFactory voices;
};

TEST_F(Mixer, VoiceIsMixedIntoDryBuffersAndSends)
{
    handler_ptr h = make_handler(4);
    mirel_rvoice_t *rv = voices.make(100, MIREL_SAMPLEMODE_LOOP);
    add_voice(h.get(), rv);
    // Reverb and chorus are switched on mixer-wide, so the sends are mixed and their buffers hold
    // the voice.
    post(h.get(), mirel_rvoice_mixer_enable_reverb, h->mixer, {pi(1)});
    post(h.get(), mirel_rvoice_mixer_enable_chorus, h->mixer, {pi(1)});
    render(h.get(), 4);
    EXPECT_EQ(h->mixer->active_voices, 1);
    mirel_real_t *left, *right, *fx_left, *fx_right;
    ASSERT_EQ(mirel_rvoice_mixer_dry_buffers(h->mixer, &left, &right), 1);
    ASSERT_EQ(mirel_rvoice_mixer_fx_buffers(h->mixer, &fx_left, &fx_right), 2);
    // Both the dry and the effects buffers start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(left) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fx_left) % 64, 0u);
    // The output amplitudes set the proportions: right at half, both sends at 0.3 of the left.
    double l = peak(left + 128, 128);
    EXPECT_GT(l, 0.1);
    EXPECT_NEAR(peak(right + 128, 128), 0.5 * l, 1e-12);
    EXPECT_NEAR(peak(fx_left + 128, 128), 0.3 * l, 1e-12);
    // The second send buffer follows the first at MIREL_MIXER_BUFFER_FRAMES, and it carries the
    // same 0.3 share as the first.
    EXPECT_NEAR(peak(fx_left + MIREL_MIXER_BUFFER_FRAMES + 128, 128), 0.3 * l, 1e-12);
    // 128 is the same block cap that RendersAtMostMaxBlocks sees.
    EXPECT_EQ(mirel_rvoice_mixer_max_blocks(h->mixer), 128);
}

TEST_F(Mixer, DisabledEffectsLeaveSendsEmpty)
{
    handler_ptr h = make_handler(4);
    add_voice(h.get(), voices.make(100, MIREL_SAMPLEMODE_LOOP));
    render(h.get(), 4);
    mirel_real_t *fx_left, *fx_right;
    mirel_rvoice_mixer_fx_buffers(h->mixer, &fx_left, &fx_right);
    // The voice's send amplitudes are nonzero, but with neither effect switched on the send
    // buffers stay zero.
    EXPECT_EQ(peak(fx_left, 256), 0.0);
    EXPECT_EQ(peak(fx_left + MIREL_MIXER_BUFFER_FRAMES, 256), 0.0);
    EXPECT_EQ(peak(fx_right, 256), 0.0);
}

TEST_F(Mixer, UnloopedVoiceIsReportedFinished)
{
    handler_ptr h = make_handler(4);
    // The unlooped voice lasts 300 frames: two blocks are 128 frames, and the ten blocks rendered
    // in all are 640, so it ends during the second render.
    mirel_rvoice_t *shorter = voices.make(50, MIREL_SAMPLEMODE_UNLOOPED, 300);
    mirel_rvoice_t *looped = voices.make(50, MIREL_SAMPLEMODE_LOOP);
    add_voice(h.get(), shorter);
    add_voice(h.get(), looped);
    render(h.get(), 2);
    EXPECT_TRUE(drain_finished(h.get()).empty()) << "300 frames outlast two blocks";
    render(h.get(), 8);
    EXPECT_EQ(drain_finished(h.get()), std::vector<mirel_rvoice_t *>{shorter});
    EXPECT_EQ(h->mixer->active_voices, 1);
    // The looped voice now occupies slot 0 after the finished one was removed.
    EXPECT_EQ(h->mixer->rvoices[0], looped);
    render(h.get(), 8);
    EXPECT_TRUE(drain_finished(h.get()).empty());
}

TEST_F(Mixer, StartOnReleaseVoiceStaysSilentUntilReleased)
{
    handler_ptr h = make_handler(4);
    // The 1000-frame unlooped sample plays only from its release; sixteen silent blocks show it
    // stays quiet while held.
    mirel_rvoice_t *rv = voices.make(50, MIREL_SAMPLEMODE_START_ON_RELEASE, 1000);
    add_voice(h.get(), rv);
    render(h.get(), 16);
    mirel_real_t *left, *right;
    mirel_rvoice_mixer_dry_buffers(h->mixer, &left, &right);
    EXPECT_EQ(peak(left, 16 * 64), 0.0);
    EXPECT_TRUE(drain_finished(h.get()).empty());
    EXPECT_EQ(h->mixer->active_voices, 1);

    // A release queued like any other event starts playback in the next render.
    post(h.get(), mirel_rvoice_release, rv, {pi(0)});
    render(h.get(), 8);
    EXPECT_GT(peak(left, 8 * 64), 0.0);
    // 64 more blocks are 4096 frames, well past the sample's 1000, so the voice ends and is
    // reported.
    render(h.get(), 64);
    EXPECT_EQ(drain_finished(h.get()), std::vector<mirel_rvoice_t *>{rv});
}

TEST_F(Mixer, FullMixerReplacesAFinishedVoice)
{
    // A polyphony of 1 leaves room for a single voice, so the second add is refused.
    handler_ptr h = make_handler(1);
    mirel_rvoice_t *first = voices.make(50, MIREL_SAMPLEMODE_LOOP);
    mirel_rvoice_t *second = voices.make(60, MIREL_SAMPLEMODE_LOOP);
    add_voice(h.get(), first);
    render(h.get(), 1);

    add_voice(h.get(), second);
    render(h.get(), 1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Trying to exceed polyphony in mirel_rvoice_mixer_add_voice"), 1);
    EXPECT_EQ(h->mixer->rvoices[0], first);
    // The refused voice comes back as finished, so that its voice is free again.
    EXPECT_EQ(drain_finished(h.get()), std::vector<mirel_rvoice_t *>{second});

    // Re-adding a voice the mixer already holds logs the internal error, checked below.
    add_voice(h.get(), first);
    render(h.get(), 1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR,
                        "Internal error: Trying to replace an existing rvoice in mirel_rvoice_mixer_add_voice?!"),
              1);

    // Once the first voice's volume envelope has finished, the second takes its place and the
    // first is reported finished after the next render.
    first->volenv.section = MIREL_ENV_FINISHED;
    // A voice whose volume envelope is in the finished section may be taken over by a new one.
    add_voice(h.get(), second);
    render(h.get(), 1);
    EXPECT_EQ(h->mixer->active_voices, 1);
    EXPECT_EQ(h->mixer->rvoices[0], second);
    EXPECT_EQ(drain_finished(h.get()), std::vector<mirel_rvoice_t *>{first});
}

// A full mixer whose voices are all taken over in one call, by voices that end in that same
// call: each of the two rendering voices of every voice comes back, none is lost.
TEST_F(Mixer, EveryVoiceEndingInOneCallIsReported)
{
    // A polyphony of 2 gives a finished ring of 4, room for all four reports in one call.
    handler_ptr h = make_handler(2);
    mirel_rvoice_t *a = voices.make(50, MIREL_SAMPLEMODE_LOOP);
    mirel_rvoice_t *b = voices.make(55, MIREL_SAMPLEMODE_LOOP);
    // c and d last 100 frames, fewer than the 512 frames of the eight-block render, so they end in
    // the same call that takes over a and b.
    mirel_rvoice_t *c = voices.make(60, MIREL_SAMPLEMODE_UNLOOPED, 100);
    mirel_rvoice_t *d = voices.make(65, MIREL_SAMPLEMODE_UNLOOPED, 100);
    add_voice(h.get(), a);
    add_voice(h.get(), b);
    render(h.get(), 1);
    a->volenv.section = MIREL_ENV_FINISHED;
    b->volenv.section = MIREL_ENV_FINISHED;
    add_voice(h.get(), c);
    add_voice(h.get(), d);
    render(h.get(), 8);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Exceeded finished voices array, try increasing polyphony"), 0);
    std::vector<mirel_rvoice_t *> back = drain_finished(h.get());
    std::sort(back.begin(), back.end());
    std::vector<mirel_rvoice_t *> all{a, b, c, d};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(back, all);
    EXPECT_EQ(h->mixer->active_voices, 0);
}

TEST_F(Mixer, ResizeBelowActiveVoicesIsRefused)
{
    handler_ptr h = make_handler(4);
    for (int i = 0; i < 3; i++)
        add_voice(h.get(), voices.make(40 + i, MIREL_SAMPLEMODE_LOOP));
    render(h.get(), 1);
    // Shrinking to 2 while 3 voices are active is refused and leaves the polyphony at 4.
    post(h.get(), mirel_rvoice_mixer_resize, h->mixer, {pi(2)});
    render(h.get(), 1);
    EXPECT_EQ(h->mixer->polyphony, 4);
    // Growing is accepted, even far above the voices in use.
    post(h.get(), mirel_rvoice_mixer_resize, h->mixer, {pi(300)});
    render(h.get(), 1);
    EXPECT_EQ(h->mixer->polyphony, 300);
}

// Renders the same voice with the reverb (and chorus) of unit 0 switched on, in both routing
// modes, and compares with the effects run by hand on the send it received.
TEST_F(Mixer, EffectsReplaceTheSendOrAddToTheDryPair)
{
    // Twenty blocks of 64 frames are 1280 frames compared one by one.
    const int blocks = 20;
    const int frames = blocks * 64;
    std::vector<double> send, dry_left, dry_right;
    {
        // Sends accumulated but no unit switched on: the buffers hold the raw sends.
        handler_ptr h = make_handler(2);
        add_voice(h.get(), voices.make(77, MIREL_SAMPLEMODE_LOOP));
        // Only the mixer-wide reverb flag is set and no unit is switched on, so the sends
        // accumulate but are not processed.
        post(h.get(), mirel_rvoice_mixer_enable_reverb, h->mixer, {pi(1)});
        render(h.get(), blocks);
        mirel_real_t *l, *r;
        mirel_rvoice_mixer_fx_buffers(h->mixer, &l, &r);
        send.assign(l, l + frames);
        mirel_rvoice_mixer_dry_buffers(h->mixer, &l, &r);
        dry_left.assign(l, l + frames);
        dry_right.assign(r, r + frames);
    }
    ASSERT_GT(peak(send.data(), frames), 0.0);

    // A reverb with the same settings as the units below processes the recorded left send block by
    // block, giving the expected stereo output.
    mirel_revmodel_t *reference = new_mirel_revmodel(44100.0, 44100.0);
    mirel_revmodel_set(reference, 0xF, 0.6, 0.3, 0.9, 0.8);
    std::vector<double> ref_left(frames), ref_right(frames);
    for (int b = 0; b < blocks; b++)
        mirel_revmodel_process_replace(reference, send.data() + 64 * b, ref_left.data() + 64 * b,
                                       ref_right.data() + 64 * b);
    delete_mirel_revmodel(reference);

    for (int mix = 0; mix <= 1; mix++) {
        SCOPED_TRACE(mix ? "mixed into the dry pair" : "replacing the send");
        handler_ptr h = make_handler(2);
        add_voice(h.get(), voices.make(77, MIREL_SAMPLEMODE_LOOP));
        // Unit -1 addresses every unit, as UnitFlagsDecideTheMixerWideSwitch confirms for reverb.
        post(h.get(), mirel_rvoice_mixer_unit_reverb_on, h->mixer, {pi(-1), pi(1)});
        post(h.get(), mirel_rvoice_mixer_configure_reverb, h->mixer,
             {pi(-1), pi(0xF), pr(0.6), pr(0.3), pr(0.9), pr(0.8)});
        // The routing mode is set by a direct call, not an event, and it takes effect in the
        // render that follows.
        mirel_rvoice_mixer_mix_fx_to_dry(h->mixer, mix);
        render(h.get(), blocks);
        EXPECT_EQ(h->mixer->reverb_enabled, 1);
        mirel_real_t *l, *r, *fl, *fr;
        mirel_rvoice_mixer_dry_buffers(h->mixer, &l, &r);
        mirel_rvoice_mixer_fx_buffers(h->mixer, &fl, &fr);
        for (int i = 0; i < frames; i++) {
            if (mix) {
                // When mixing, the dry pair is the plain dry signal plus the reverb output, and
                // the send buffer is left untouched.
                ASSERT_NEAR(l[i], dry_left[i] + ref_left[i], 1e-15) << i;
                ASSERT_NEAR(r[i], dry_right[i] + ref_right[i], 1e-15) << i;
                ASSERT_EQ(fl[i], send[i]) << "the send stays as it was";
            } else {
                // When replacing, the send buffers hold the reverb output, and the dry pair is
                // unchanged.
                ASSERT_NEAR(fl[i], ref_left[i], 1e-15) << i;
                ASSERT_NEAR(fr[i], ref_right[i], 1e-15) << i;
                ASSERT_EQ(l[i], dry_left[i]);
            }
        }
    }
}

TEST_F(Mixer, UnitFlagsDecideTheMixerWideSwitch)
{
    // The handler has three effects units, fx[0] to fx[2].
    handler_ptr h(new_mirel_rvoice_eventhandler(256, 4, 1, 2, 3, 0, 0, 44100.0, 44100.0));
    ASSERT_TRUE(h);
    mirel_rvoice_mixer_t *m = h->mixer;
    // Switching chorus on for unit 1 alone turns the mixer-wide flag on, and switching it off
    // again turns it off.
    post(h.get(), mirel_rvoice_mixer_unit_chorus_on, m, {pi(1), pi(1)});
    render(h.get(), 1);
    EXPECT_EQ(m->chorus_enabled, 1);
    EXPECT_EQ(m->fx[0].chorus_on + m->fx[1].chorus_on + m->fx[2].chorus_on, 1);
    post(h.get(), mirel_rvoice_mixer_unit_chorus_on, m, {pi(1), pi(0)});
    render(h.get(), 1);
    EXPECT_EQ(m->chorus_enabled, 0);
    post(h.get(), mirel_rvoice_mixer_unit_reverb_on, m, {pi(-1), pi(1)});
    render(h.get(), 1);
    EXPECT_EQ(m->reverb_enabled, 1);
    EXPECT_TRUE(m->fx[0].reverb_on && m->fx[1].reverb_on && m->fx[2].reverb_on);

    // Unit -1 with the full mask caches all four values in every unit. Unit 2 is then given only
    // the level bit, so it takes 0.9 and ignores the 9s, while its room size stays 0.1.
    const mirel_real_t values[MIREL_REVERB_PARAM_LAST] = {0.1, 0.2, 0.3, 0.4};
    mirel_rvoice_mixer_cache_reverb(m, -1, 0xF, values);
    const mirel_real_t level_only[MIREL_REVERB_PARAM_LAST] = {9, 9, 9, 0.9};
    mirel_rvoice_mixer_cache_reverb(m, 2, 1 << MIREL_REVERB_LEVEL, level_only);
    EXPECT_EQ(mirel_rvoice_mixer_cached_reverb(m, 0, MIREL_REVERB_LEVEL), 0.4);
    EXPECT_EQ(mirel_rvoice_mixer_cached_reverb(m, 2, MIREL_REVERB_LEVEL), 0.9);
    EXPECT_EQ(mirel_rvoice_mixer_cached_reverb(m, 2, MIREL_REVERB_ROOMSIZE), 0.1);
    // Only unit 1 gets chorus values; unit 0, never given any, reads 0 for depth.
    const mirel_real_t chorus[MIREL_CHORUS_PARAM_LAST] = {3, 2.0, 0.3, 8.0, 0};
    mirel_rvoice_mixer_cache_chorus(m, 1, 0x1F, chorus);
    EXPECT_EQ(mirel_rvoice_mixer_cached_chorus(m, 1, MIREL_CHORUS_DEPTH), 8.0);
    EXPECT_EQ(mirel_rvoice_mixer_cached_chorus(m, 0, MIREL_CHORUS_DEPTH), 0.0);
}

// The same voices rendered by one thread and by the calling thread plus two workers.
class MixerThreads : public Mixer, public testing::WithParamInterface<int> {};

// Voices are shared out in units of four; a count that is no multiple of four leaves a short one.
TEST_P(MixerThreads, WorkerThreadsRenderTheSameAudio)
{
    // The parameter is the number of voices rendered in both runs.
    const int voice_count = GetParam();
    const int blocks = 16;
    std::vector<std::vector<double>> results;
    std::vector<std::vector<mirel_rvoice_t *>> finished;
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        // A polyphony of 64 holds every parameter value, up to 43 voices.
        handler_ptr h = make_handler(64, threads);
        ASSERT_TRUE(h);
        ASSERT_EQ(h->mixer->thread_count, threads);
        // A fresh factory for each run makes both runs start from identical voices.
        VoiceFactory factory;
        std::vector<mirel_rvoice_t *> made;
        for (int v = 0; v < voice_count; v++) {
            // Every fourth voice is short and ends during the second render.
            bool ends = v % 4 == 0;
            made.push_back(factory.make(30 + v, ends ? MIREL_SAMPLEMODE_UNLOOPED : MIREL_SAMPLEMODE_LOOP,
                                        ends ? 1500 : 4000));
            add_voice(h.get(), made.back());
        }
        post(h.get(), mirel_rvoice_mixer_enable_reverb, h->mixer, {pi(1)});
        post(h.get(), mirel_rvoice_mixer_enable_chorus, h->mixer, {pi(1)});
        std::vector<double> out;
        size_t ended = 0;
        for (int call = 0; call < 3; call++) {
            render(h.get(), blocks);
            mirel_real_t *l, *r, *fl, *fr;
            mirel_rvoice_mixer_dry_buffers(h->mixer, &l, &r);
            mirel_rvoice_mixer_fx_buffers(h->mixer, &fl, &fr);
            // Collects, for each call, the dry pair and both sends of unit 0 in a fixed order, so
            // the two runs compare value by value.
            for (mirel_real_t *buf : {l, r, fl, fl + MIREL_MIXER_BUFFER_FRAMES})
                out.insert(out.end(), buf, buf + blocks * 64);
            ended += drain_finished(h.get()).size();
        }
        // One voice in four rounded up is short: 40 gives 10, 43 gives 11 and 17 gives 5.
        const int short_ones = (voice_count + 3) / 4;
        EXPECT_EQ(ended, static_cast<size_t>(short_ones));
        EXPECT_EQ(h->mixer->active_voices, voice_count - short_ones);
        results.push_back(out);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    double max_diff = 0;
    for (size_t i = 0; i < results[0].size(); i++)
        max_diff = std::max(max_diff, std::fabs(results[0][i] - results[1][i]));
    // A tolerance rather than exact equality, because threads may sum voices in a different order.
    EXPECT_LT(max_diff, 1e-12) << "only the order of additions may differ";
    EXPECT_GT(peak(results[0].data(), 1024), 1e-4);
}

// 40 is a multiple of four; 43 and 17 leave a short last unit.
INSTANTIATE_TEST_SUITE_P(VoiceCounts, MixerThreads, testing::Values(40, 43, 17));

// With a worker thread every effects output keeps its bits: two effects units sharing one dry
// pair, each send fed, mixed into the dry pair or replacing the sends, over calls of different
// lengths. Ten voices bring the worker into the call; two of them sound, the others are mixed
// nowhere, so that however the voices are shared between the threads every buffer gets the
// same sums.
TEST_F(Mixer, EffectsWithAWorkerGiveTheSameBits)
{
    for (int mix = 0; mix <= 1; mix++) {
        std::vector<std::vector<double>> results;
        for (int run = 0; run < 3; run++) {
            // Single-threaded, with a worker, and without effects (to see that they worked).
            const int threads = run == 1 ? 1 : 0;
            SCOPED_TRACE(testing::Message() << "mix " << mix << ", run " << run);
            // The resize below sets room for 16 voices, more than the ten added.
            handler_ptr h(new_mirel_rvoice_eventhandler(64 * 16, 32, 1, 4, 2, threads, 0, 44100.0, 44100.0));
            ASSERT_TRUE(h);
            post(h.get(), mirel_rvoice_mixer_resize, h->mixer, {pi(16)});
            VoiceFactory factory;
            for (int v = 0; v < 10; v++) {
                // The send amplitude grows with v: 0.2 for voice 0 and 0.3 for voice 1.
                mirel_rvoice_t *rv = factory.make(40 + 7 * v, MIREL_SAMPLEMODE_LOOP, 4000, 0.2 + 0.1 * v);
                if (v == 1) { // the second unit's sends
                    // Voice 1's sends go to buffers 4 and 5, the sends of the second unit, instead
                    // of unit 0's.
                    call(mirel_rvoice_set_buffer_map, rv, {pi(2), pi(4)});
                    call(mirel_rvoice_set_buffer_map, rv, {pi(3), pi(5)});
                }
                // Voices 2 to 9 have all four amplitudes at zero, so they add nothing to any
                // buffer.
                for (int k = 0; v >= 2 && k < 4; k++)
                    call(mirel_rvoice_set_buffer_amp, rv, {pi(k), pr(0.0)});
                add_voice(h.get(), rv);
            }
            // run < 2 is 1 for runs 0 and 1 and 0 for run 2.
            post(h.get(), mirel_rvoice_mixer_unit_reverb_on, h->mixer, {pi(-1), pi(run < 2)});
            post(h.get(), mirel_rvoice_mixer_unit_chorus_on, h->mixer, {pi(-1), pi(run < 2)});
            post(h.get(), mirel_rvoice_mixer_configure_reverb, h->mixer,
                 {pi(-1), pi(0xF), pr(0.6), pr(0.3), pr(0.9), pr(0.8)});
            post(h.get(), mirel_rvoice_mixer_configure_chorus, h->mixer,
                 {pi(-1), pi(MIREL_CHORUS_SET_ALL), pi(3), pr(2.0), pr(0.3), pr(8.0), pi(MIREL_CHORUS_MOD_SINE)});
            mirel_rvoice_mixer_mix_fx_to_dry(h->mixer, mix);
            std::vector<double> out;
            // The block counts total 1 + 16 + 3 + 1 + 40 = 61 blocks, mixing short and long calls.
            for (int blocks : {1, 16, 3, 1, 40}) {
                render(h.get(), blocks);
                mirel_real_t *l, *r, *fl, *fr;
                mirel_rvoice_mixer_dry_buffers(h->mixer, &l, &r);
                mirel_rvoice_mixer_fx_buffers(h->mixer, &fl, &fr);
                // Ten buffers: the dry pair, then the left and right of each of the four effects
                // buffers.
                std::vector<mirel_real_t *> outputs{l, r};
                for (int k = 0; k < 4; k++) {
                    outputs.push_back(fl + k * MIREL_MIXER_BUFFER_FRAMES);
                    outputs.push_back(fr + k * MIREL_MIXER_BUFFER_FRAMES);
                }
                for (mirel_real_t *buf : outputs)
                    out.insert(out.end(), buf, buf + blocks * 64);
            }
            results.push_back(out);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (size_t i = 0; i < results[0].size(); i++)
            ASSERT_EQ(results[0][i], results[1][i]) << "mix " << mix << ", value " << i;
        // 61 * 64 = 3904 values, the size of one buffer over all calls, taken from the start of
        // the collected output.
        EXPECT_GT(peak(results[0].data(), 61 * 64), 1e-4);
        // Output with effects off must differ, which shows the effects did run in the runs
        // compared above.
        EXPECT_NE(results[0], results[2]);
    }
}

TEST_F(Mixer, RendersAtMostMaxBlocks)
{
    handler_ptr h = make_handler(2);
    mirel_evq_publish(h.get());
    mirel_evq_run_all(h.get());
    // A request for 500 blocks renders only the 128-block cap, and a request for zero renders
    // none.
    EXPECT_EQ(mirel_rvoice_mixer_render_blocks(h->mixer, 500), 128);
    EXPECT_EQ(mirel_rvoice_mixer_render_blocks(h->mixer, 0), 0);
}

} // namespace
