// The drivers' audio callbacks allocate nothing and never wait for the synthesizer's lock:
// allocations are counted with the sanitizer allocator's hooks on every thread but the test's
// own (which keeps playing notes meanwhile), and the output must keep calling back while the
// test holds the synthesizer's lock. The same holds with a sequencer bound to the synthesizer,
// delivering its events on the output's thread, and for the sequencer's lock.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_support.h"
#include "midi/seq_event.h"
#include "support/alloc_counter.h"
#include "synth/synth.h"

namespace {

using mirel_test::SineSynth;

class DriverRealTimeTest : public mirel_test::NullOutputTest {};

TEST_F(DriverRealTimeTest, CallbacksNeitherAllocateNorLock)
{
    struct Case {
        const char *driver;
        const char *format;
        bool grant_s16_only;
    };
    const Case cases[] = {{"oboe", "16bits", false},
                          {"oboe", "float", false},
                          {"oboe", "float", true},
                          {"opensles", "16bits", false},
                          {"opensles", "float", false}};
    const bool counting = mirel_test::allocation_counting_available();
    if (counting) {
        // Other threads are counted, the excluded one is not.
        mirel_test::start_counting_allocations(true);
        std::free(std::malloc(16));
        std::thread([] { std::free(std::malloc(16)); }).join();
        EXPECT_GE(mirel_test::stop_counting_allocations(), 2);
        mirel_test::start_counting_allocations(true);
        std::free(std::malloc(16));
        EXPECT_EQ(mirel_test::stop_counting_allocations(), 0);
    }
    mirel_test::ScopedEnv burst("MIREL_AUDIO_BURST", "64");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.format);
        mirel::platform::null_output_controls controls;
        controls.grant_s16_only = c.grant_s16_only;
        mirel::platform::null_output_set_controls(controls);
        SineSynth s([&](mirel_settings_t *settings) {
            mirel_settings_setstr(settings, "audio.driver", c.driver);
            mirel_settings_setstr(settings, "audio.sample-format", c.format);
            mirel_settings_setint(settings, "synth.polyphony", 24);
            mirel_settings_setint(settings, "synth.cpu-cores", 2);
            mirel_settings_setint(settings, "synth.reverb.active", 1);
            mirel_settings_setint(settings, "synth.chorus.active", 1);
        });
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        // Threads that are still starting allocate inside the runtime; let them settle.
        ASSERT_TRUE(mirel_test::wait_periods(20));

        // This thread plays the host and is not counted; the output's and the mixer's are.
        mirel_test::start_counting_allocations(true);
        uint64_t periods_before = mirel::platform::null_output_now().periods;
        for (int step = 0; step < 300; step++) {
            int chan = step % 16;
            mirel_synth_noteon(s.synth, chan, 30 + step % 60, 40 + step % 80);
            if (step % 3 == 0)
                mirel_synth_noteoff(s.synth, (step + 5) % 16, 30 + (step + 20) % 60);
            if (step % 7 == 0)
                mirel_synth_cc(s.synth, chan, 7, step % 128);
            if (step % 11 == 0)
                mirel_synth_pitch_bend(s.synth, chan, (step * 97) % 16384);
            if (step % 101 == 0)
                mirel_synth_set_chorus(s.synth, step % 20, 2.0, 0.3, 8.0, step % 2);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The output keeps playing while a host thread holds the synthesizer's lock.
        mirel_synth_api_enter(s.synth);
        bool played_while_locked = mirel_test::wait_periods(10, 30.0);
        mirel_synth_api_exit(s.synth);
        int allocations = mirel_test::stop_counting_allocations();
        if (counting) {
            EXPECT_EQ(allocations, 0);
        }
        EXPECT_TRUE(played_while_locked);
        EXPECT_GT(mirel::platform::null_output_now().periods, periods_before + 10);
        delete_mirel_audio_driver(driver);
    }
}

// A bound sequencer delivers notes with a duration on the output's thread: each note starts
// there and queues its note-off there, which comes due and ends the note there too.
TEST_F(DriverRealTimeTest, BoundSequencerNeitherAllocatesNorWaits)
{
    const bool counting = mirel_test::allocation_counting_available();
    mirel_test::ScopedEnv burst("MIREL_AUDIO_BURST", "64");
    SineSynth s([](mirel_settings_t *settings) {
        mirel_settings_setstr(settings, "audio.driver", "oboe");
        mirel_settings_setint(settings, "synth.polyphony", 24);
        mirel_settings_setint(settings, "synth.cpu-cores", 2);
    });
    mirel_sequencer_t *seq = new_mirel_sequencer2(0);
    short synth_id = mirel_sequencer_register_mirelsynth(seq, s.synth);
    ASSERT_GT(synth_id, 0);
    // A second client counts the timer events it receives; sent one at once from a host thread,
    // its callback holds the sequencer's lock for as long as the test wants.
    struct counter_client {
        std::atomic<int> timers{0};
        bool played_while_held = false;
    } counter;
    short counter_id = mirel_sequencer_register_client(
        seq, "counter",
        [](unsigned int, mirel_event_t *evt, mirel_sequencer_t *, void *data) {
            auto *c = static_cast<counter_client *>(data);
            if (mirel_event_get_type(evt) == MIREL_SEQ_TIMER)
                c->timers++;
            else if (mirel_event_get_type(evt) == MIREL_SEQ_SYSTEMRESET)
                c->played_while_held = mirel_test::wait_periods(10, 30.0);
        },
        &counter);
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(20));

    auto send_round = [&](int steps) {
        mirel_event_t evt;
        mirel_event_clear(&evt);
        for (int step = 0; step < steps; step++) {
            int chan = step % 16;
            mirel_event_note(&evt, chan, static_cast<short>(30 + step % 60), static_cast<short>(40 + step % 80),
                             5 + static_cast<unsigned int>(step % 40));
            mirel_event_set_dest(&evt, synth_id);
            EXPECT_EQ(mirel_sequencer_send_at(seq, &evt, static_cast<unsigned int>(step % 10), 0), MIREL_OK);
            if (step % 5 == 0) {
                mirel_event_volume(&evt, chan, step % 128);
                EXPECT_EQ(mirel_sequencer_send_at(seq, &evt, 3, 0), MIREL_OK);
            }
            if (step % 7 == 0) {
                mirel_event_timer(&evt, nullptr);
                mirel_event_set_dest(&evt, counter_id);
                EXPECT_EQ(mirel_sequencer_send_at(seq, &evt, 2, 0), MIREL_OK);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    // One round before counting: threads that are still starting allocate inside the runtime.
    send_round(20);
    ASSERT_TRUE(mirel_test::wait_for([&] { return counter.timers.load() == 3; }));

    mirel_test::start_counting_allocations(true);
    uint64_t periods_before = mirel::platform::null_output_now().periods;
    send_round(300);
    // The output keeps playing while a host thread holds the synthesizer's lock...
    mirel_synth_api_enter(s.synth);
    bool played_while_synth_locked = mirel_test::wait_periods(10, 30.0);
    mirel_synth_api_exit(s.synth);
    // ... and while one holds the sequencer's (a callback run by sending at once holds it).
    mirel_event_t hold;
    mirel_event_clear(&hold);
    mirel_event_system_reset(&hold);
    mirel_event_set_dest(&hold, counter_id);
    mirel_sequencer_send_now(seq, &hold);
    // Every note has ended by its own note-off, delivered on the output's thread.
    bool all_delivered = mirel_test::wait_for([&] { return counter.timers.load() == 3 + 43; });
    bool all_ended = mirel_test::wait_for([&] { return mirel_synth_get_active_voice_count(s.synth) == 0; });
    int allocations = mirel_test::stop_counting_allocations();
    if (counting) {
        EXPECT_EQ(allocations, 0);
    }
    EXPECT_TRUE(played_while_synth_locked);
    EXPECT_TRUE(counter.played_while_held);
    EXPECT_TRUE(all_delivered);
    EXPECT_TRUE(all_ended);
    EXPECT_GT(mirel::platform::null_output_now().periods, periods_before + 20);
    delete_mirel_audio_driver(driver);
    delete_mirel_sequencer(seq);
    // Messages raised on the rendering thread reach the log at a host call.
    mirel_synth_get_active_voice_count(s.synth);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
}

} // namespace
