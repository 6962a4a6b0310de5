// Render timers added, restarted and removed while another thread renders, and removed from
// inside a callback on the rendering thread: the walk over the timers stays valid, a deleted
// timer is never called again, and deleting waits for a callback that is running.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "synth/synth.h"

namespace {

class RenderTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = new_mirel_settings();
        synth = new_mirel_synth(settings);
    }
    void TearDown() override
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    void render_blocks(int blocks)
    {
        std::vector<float> l(64 * static_cast<size_t>(blocks)), r(l.size());
        mirel_synth_write_float(synth, 64 * blocks, l.data(), 0, 1, r.data(), 0, 1);
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
};

struct counter {
    std::atomic<int> calls{0};
};

int count_call(void *data, unsigned int)
{
    static_cast<counter *>(data)->calls++;
    return 1;
}

// A timer that deletes itself (as a sequencer client removed by its own event does) on its
// third call, between two other timers.
TEST_F(RenderTimerTest, TimerDeletingItselfInItsCallback)
{
    struct self_deleting {
        mirel_synth_t *synth;
        mirel_render_timer_t *timer = nullptr;
        int calls = 0;
    } self{synth};
    counter before, after;
    mirel_render_timer_t *first = new_mirel_render_timer(synth, count_call, &before);
    self.timer = new_mirel_render_timer(
        synth,
        [](void *data, unsigned int) {
            auto *s = static_cast<self_deleting *>(data);
            if (++s->calls == 3)
                delete_mirel_render_timer(s->synth, s->timer);
            return 1;
        },
        &self);
    mirel_render_timer_t *last = new_mirel_render_timer(synth, count_call, &after);

    render_blocks(10);
    EXPECT_EQ(self.calls, 3);
    EXPECT_EQ(before.calls, 10);
    EXPECT_EQ(after.calls, 10);
    render_blocks(5);
    EXPECT_EQ(self.calls, 3);
    EXPECT_EQ(before.calls, 15);

    // Deleting the others from inside a callback works the same way, for any of them.
    struct deleter {
        mirel_synth_t *synth;
        mirel_render_timer_t *victims[2];
    } d{synth, {first, last}};
    mirel_render_timer_t *killer = new_mirel_render_timer(
        synth,
        [](void *data, unsigned int) {
            auto *k = static_cast<deleter *>(data);
            for (mirel_render_timer_t *&victim : k->victims) {
                delete_mirel_render_timer(k->synth, victim);
                victim = nullptr;
            }
            return 0;
        },
        &d);
    render_blocks(3);
    // The newest timer runs first and removed both before their turn.
    EXPECT_EQ(before.calls, 15);
    EXPECT_EQ(after.calls, 15);
    delete_mirel_render_timer(synth, killer);
    EXPECT_EQ(synth->render_timer_list.load(), nullptr);
}

TEST_F(RenderTimerTest, DeletingWaitsForTheRunningCallback)
{
    struct held {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<bool> returned{false};
        std::atomic<int> calls_after_delete{0};
        std::atomic<bool> deleted{false};
    } state;
    mirel_render_timer_t *timer = new_mirel_render_timer(
        synth,
        [](void *data, unsigned int) {
            auto *s = static_cast<held *>(data);
            if (s->deleted)
                s->calls_after_delete++;
            s->inside = true;
            while (!s->release)
                std::this_thread::yield();
            s->returned = true;
            return 1;
        },
        &state);
    std::atomic<bool> stop{false};
    std::thread renderer([&] {
        while (!stop)
            render_blocks(1);
    });
    while (!state.inside)
        std::this_thread::yield();
    std::thread deleter([&] {
        delete_mirel_render_timer(synth, timer);
        // The callback that was running has returned before the deletion does.
        EXPECT_TRUE(state.returned.load());
        state.deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(state.deleted.load()); // still waiting for the callback
    state.release = true;
    deleter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    renderer.join();
    EXPECT_EQ(state.calls_after_delete.load(), 0);
}

// Host threads add, restart and delete timers while another thread renders without pause.
TEST_F(RenderTimerTest, TimersComeAndGoWhileRendering)
{
    std::atomic<bool> stop{false};
    std::thread renderer([&] {
        while (!stop)
            render_blocks(2);
    });
    counter keeper;
    mirel_render_timer_t *kept = new_mirel_render_timer(synth, count_call, &keeper);
    auto host = [&] {
        for (int round = 0; round < 400; round++) {
            counter counters[4];
            mirel_render_timer_t *timers[4];
            for (int i = 0; i < 4; i++)
                timers[i] = new_mirel_render_timer(synth, count_call, &counters[i]);
            mirel_render_timer_restart(synth, timers[round % 4]);
            if (round % 5 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (int i = 3; i >= 0; i--)
                delete_mirel_render_timer(synth, timers[(i + round) % 4]);
            // The counters go out of scope here: no callback may touch them any more.
        }
    };
    std::thread a(host), b(host);
    a.join();
    b.join();
    int seen = keeper.calls;
    // The renderer keeps calling the kept timer. Waiting for its next call rather than a fixed
    // time: on a loaded machine (or under an emulator) the renderer may not run for a while.
    for (int waited = 0; waited < 10000 && keeper.calls.load() <= seen; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    renderer.join();
    EXPECT_GT(keeper.calls.load(), seen);
    delete_mirel_render_timer(synth, kept);
    EXPECT_EQ(synth->render_timer_list.load(), nullptr);
}

} // namespace

// A restart that lands between the walk's reading of a timer's start and its callback (a host
// thread starting a player while the rendering thread is on its way to the player's callback):
// the callback's time is from before the restart, and the time read again from inside the
// callback is from after it. Here the callback restarts its own timer to make that order certain.
TEST_F(RenderTimerTest, TimeReadAgainInTheCallbackFollowsARestart)
{
    struct restarting {
        mirel_synth_t *synth;
        mirel_render_timer_t *timer = nullptr;
        int calls = 0;
        std::vector<unsigned int> handed, read_again;
    } r{synth, nullptr, 0, {}, {}};
    r.timer = new_mirel_render_timer(
        synth,
        [](void *data, unsigned int msec) {
            auto *self = static_cast<restarting *>(data);
            if (++self->calls == 40)
                mirel_render_timer_restart(self->synth, self->timer);
            self->handed.push_back(msec);
            self->read_again.push_back(mirel_render_timer_elapsed(self->synth, self->timer));
            return 1;
        },
        &r);
    ASSERT_NE(r.timer, nullptr);
    render_blocks(60);
    delete_mirel_render_timer(synth, r.timer);
    ASSERT_EQ(r.calls, 60);
    const double block_ms = 64 * 1000.0 / 44100.0;
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE(i);
        // Before the restart both agree; from the restart on, the time read again starts over.
        const unsigned int expected_again = static_cast<unsigned int>((i < 39 ? i : i - 39) * block_ms);
        EXPECT_EQ(r.read_again[i], expected_again);
        if (i != 39) {
            EXPECT_EQ(r.handed[i], r.read_again[i]);
        }
    }
    EXPECT_EQ(r.handed[39], static_cast<unsigned int>(39 * block_ms));
}
