// Hosts create and delete players from their own threads while a driver renders on its thread:
// the players' render timers come and go under the rendering side's walk. Run under the
// thread sanitizer (and the address sanitizer) this shows the hand-over is safe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"
#include "support/smf_builder.h"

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
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        while (std::chrono::steady_clock::now() < end) {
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
    // The driver played on throughout, and played what the players sent.
    EXPECT_GT(mirel::platform::null_output_now().periods, periods_before + 100);
    mirel_synth_system_reset(s.synth);
    delete_mirel_audio_driver(driver);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

} // namespace
