// Hosts create and delete players and sequencer bindings from their own threads while a driver
// renders on its thread: their render timers come and go under the rendering side's walk, and a
// binding may be destroyed on the rendering thread inside its own timer. Run under the thread
// sanitizer (and the address sanitizer) this shows the hand-over is safe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"
#include "midi/midi_event.h"
#include "midi/seq_event.h"
#include "support/smf_builder.h"
#include "synth/synth.h"

namespace {

using mirel_test::SineSynth;

// Two seconds of eighth notes on two channels, with a controller sweep.
std::vector<uint8_t> busy_song()
{
    mirel_test::SmfBuilder smf(0, 96);
    mirel_test::SmfTrack &track = smf.add_track();
    track.tempo(0, 500000);
    for (int i = 0; i < 8; i++) {
        track.note_on(0, 0, 60 + i, 100).note_on(0, 1, 48 + i, 90).control_change(0, 0, 7, 40 + 10 * i);
        track.note_off(48, 0, 60 + i, 0).note_off(0, 1, 48 + i, 0);
    }
    track.end_of_track();
    return smf.build();
}

class DriverThreadsTest : public mirel_test::NullOutputTest {};

TEST_F(DriverThreadsTest, PlayersComeAndGoWhileTheDriverRenders)
{
    mirel_test::ScopedEnv burst("MIREL_AUDIO_BURST", "64");
    SineSynth s([](mirel_settings_t *settings) { mirel_settings_setint(settings, "synth.cpu-cores", 2); });
    const std::vector<uint8_t> song = busy_song();
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(2));
    uint64_t periods_before = mirel::platform::null_output_now().periods;

    std::atomic<int> rounds{0};
    auto host = [&](unsigned seed) {
        std::mt19937 random(seed);
        // At least 1.2 s, and on a slow machine until enough rounds have run (at most 30 s).
        auto now = std::chrono::steady_clock::now();
        auto end = now + std::chrono::milliseconds(1200), last = now + std::chrono::seconds(30);
        while ((now = std::chrono::steady_clock::now()) < end || (rounds < 21 && now < last)) {
            std::vector<mirel_player_t *> players;
            for (int i = 0; i < 3; i++) {
                mirel_player_t *player = new_mirel_player(s.synth);
                if (player == nullptr)
                    continue;
                mirel_player_add_mem(player, song.data(), song.size());
                mirel_player_play(player);
                players.push_back(player);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            std::shuffle(players.begin(), players.end(), random);
            for (mirel_player_t *player : players) {
                if (random() % 2)
                    mirel_player_stop(player);
                delete_mirel_player(player);
            }
            rounds++;
        }
    };
    std::thread first(host, 1u), second(host, 2u);
    first.join();
    second.join();

    EXPECT_GT(rounds.load(), 20);
    // The driver played on throughout, and plays on now. How many periods it managed depends on
    // the machine's load (a sanitizer build on a busy machine falls far behind real time).
    EXPECT_GT(mirel::platform::null_output_now().periods, periods_before);
    EXPECT_TRUE(mirel_test::wait_periods(20));
    mirel_synth_system_reset(s.synth);
    delete_mirel_audio_driver(driver);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0) << log.texts_at_or_above(MIREL_LOG_ERROR);
}

// One thread binds the synthesizer to a shared sequencer and unregisters it again, in each way
// there is: from the host, by an unregistering event sent at once, or by one queued for a tick
// (then the rendering thread destroys the binding inside its own render timer). Another thread
// sends events to whatever client is bound meanwhile; a third binds the synthesizer to
// sequencers of its own and deletes them with the binding.
TEST_F(DriverThreadsTest, SequencerBindingsComeAndGoWhileTheDriverRenders)
{
    mirel_test::ScopedEnv burst("MIREL_AUDIO_BURST", "64");
    SineSynth s([](mirel_settings_t *settings) { mirel_settings_setint(settings, "synth.cpu-cores", 2); });
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(2));
    uint64_t periods_before = mirel::platform::null_output_now().periods;

    mirel_sequencer_t *shared = new_mirel_sequencer2(0);
    std::atomic<short> bound{-1};
    std::atomic<int> bindings{0}, by_event_at_tick{0}, own_sequencers{0}, sent{0};
    std::atomic<bool> binding_done{false};
    const auto run_for = std::chrono::milliseconds(1200);

    auto binder = [&] {
        std::mt19937 random(11);
        // At least run_for, and on a slow machine until each kind of work has been done often
        // enough (at most 30 s).
        auto now = std::chrono::steady_clock::now();
        auto end = now + run_for, last = now + std::chrono::seconds(30);
        auto enough = [&] { return bindings > 20 && by_event_at_tick > 3 && own_sequencers > 10 && sent > 50; };
        while ((now = std::chrono::steady_clock::now()) < end || (!enough() && now < last)) {
            short id = mirel_sequencer_register_mirelsynth(shared, s.synth);
            if (id <= 0) {
                ADD_FAILURE() << "registration failed";
                break;
            }
            bound = id;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            mirel_event_t bye;
            mirel_event_clear(&bye);
            mirel_event_unregistering(&bye);
            mirel_event_set_dest(&bye, id);
            switch (random() % 3) {
            case 0: mirel_sequencer_unregister_client(shared, id); break;
            case 1: mirel_sequencer_send_now(shared, &bye); break;
            default:
                EXPECT_EQ(mirel_sequencer_send_at(shared, &bye, random() % 5, 0), MIREL_OK);
                if (!mirel_test::wait_for([&] { return mirel_sequencer_client_is_dest(shared, id) == 0; })) {
                    ADD_FAILURE() << "the queued unregistering event never came";
                    mirel_sequencer_unregister_client(shared, id);
                }
                by_event_at_tick++;
                break;
            }
            EXPECT_EQ(mirel_sequencer_client_is_dest(shared, id), 0);
            bindings++;
        }
        binding_done = true;
    };
    auto sender = [&] {
        std::mt19937 random(12);
        mirel_midi_event_t midi{};
        mirel_event_t evt;
        mirel_event_clear(&evt);
        while (!binding_done) {
            short id = bound;
            int chan = static_cast<int>(random() % 16);
            short key = static_cast<short>(40 + random() % 40);
            mirel_event_note(&evt, chan, key, 100, 1 + random() % 30);
            mirel_event_set_dest(&evt, id);
            if (random() % 4 == 0) {
                mirel_sequencer_send_now(shared, &evt);
            } else {
                EXPECT_EQ(mirel_sequencer_send_at(shared, &evt, random() % 8, 0), MIREL_OK);
            }
            mirel_event_control_change(&evt, chan, 7, static_cast<int>(random() % 128));
            EXPECT_EQ(mirel_sequencer_send_at(shared, &evt, random() % 8, 0), MIREL_OK);
            midi.type = random() % 2 ? 0x90 : 0x80;
            midi.channel = static_cast<uint8_t>(chan);
            midi.param1 = static_cast<uint32_t>(key);
            midi.param2 = 90;
            EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(shared, &midi), MIREL_OK);
            if (random() % 50 == 0)
                mirel_sequencer_remove_events(shared, -1, id, MIREL_SEQ_CONTROLCHANGE);
            if (random() % 100 == 0)
                mirel_sequencer_set_time_scale(shared, 500.0 + random() % 1000);
            sent++;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        }
    };
    auto owner = [&] {
        std::mt19937 random(13);
        while (!binding_done) {
            mirel_sequencer_t *own = new_mirel_sequencer2(0);
            ASSERT_NE(own, nullptr);
            short id = mirel_sequencer_register_mirelsynth(own, s.synth);
            ASSERT_GT(id, 0);
            mirel_event_t evt;
            mirel_event_clear(&evt);
            mirel_event_set_dest(&evt, id);
            for (int i = 0; i < 5; i++) {
                mirel_event_note(&evt, 15, static_cast<short>(60 + i), 80, 2 + random() % 20);
                EXPECT_EQ(mirel_sequencer_send_at(own, &evt, random() % 10, 0), MIREL_OK);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
            delete_mirel_sequencer(own);
            own_sequencers++;
        }
    };
    std::thread first(binder), second(sender), third(owner);
    first.join();
    second.join();
    third.join();

    EXPECT_GT(bindings.load(), 20);
    EXPECT_GT(by_event_at_tick.load(), 3);
    EXPECT_GT(own_sequencers.load(), 10);
    EXPECT_GT(sent.load(), 50);
    EXPECT_EQ(mirel_sequencer_count_clients(shared), 0);
    // The driver played on throughout (how far depends on the machine's load) and plays on now,
    // and the synthesizer's render timers are all gone.
    EXPECT_GT(mirel::platform::null_output_now().periods, periods_before);
    EXPECT_TRUE(mirel_test::wait_periods(20));
    EXPECT_EQ(s.synth->render_timer_list.load(), nullptr);
    delete_mirel_sequencer(shared);
    mirel_synth_system_reset(s.synth);
    delete_mirel_audio_driver(driver);
    // Messages raised on the rendering thread reach the log at a host call.
    mirel_synth_get_active_voice_count(s.synth);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

} // namespace
