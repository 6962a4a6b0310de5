// The render call in which the MIDI file player changes songs, timed alone: one 64-frame block
// at 44.1 kHz, which a real-time driver needs back within about 1.45 ms. Each file is measured
// at three boundaries, with the player's song loader ("prepared") and without it, when the
// callback reads and parses every song itself ("read_in_callback"):
//   start - the first block after mirel_player_play, which starts the song;
//   into  - the block in which a short song ends and the measured one starts;
//   out   - the block in which the measured song ends (after a seek to just before its end) and a
//           short one starts.
// With the loader, rendering pauses (untimed) after each block until the loader is idle, as if
// the songs before the boundary lasted long enough for it: in real time they do. The settings
// are the defaults, so the synthesizer is reset between songs in both cases.
//
//   bm_player_boundary [benchmark options] [MIDI FILE ...]
//
// Without files it builds a long song of its own. `mkdemo --stress SECONDS FILE` writes dense
// ones. Counters: median_ms and max_ms of the timed calls, and play_ms, the median time of
// mirel_player_play on the host's thread. Under `chrt -f 10` the timed thread has the real-time
// priority of an audio driver's thread; without it, on a busy machine, the woken loader may take
// its core for a moment.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "midi/player.h"
#include "mirelsynth.h"
#include "support/smf_builder.h"

namespace {

using mirel_test::SmfBuilder;
using mirel_test::SmfTrack;
using bytes = std::vector<uint8_t>;

constexpr int block = 64;
constexpr int loader_timeout_msec = 60000;

enum class boundary { start, into, out };

struct quiet_log {
    quiet_log()
    {
        for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_DEBUG; level++)
            mirel_set_log_function(level, nullptr, nullptr);
    }
};

// A song of a few milliseconds on either side of the measured one.
const bytes &short_song()
{
    static const bytes image = [] {
        SmfBuilder smf(0, 480);
        smf.add_track().note_on(0, 0, 60, 100).note_off(10, 0, 60, 0).end_of_track();
        return smf.build();
    }();
    return image;
}

// Ten minutes at 120 bpm: four channels of eighth notes and a bar of pedal and expression each.
bytes long_song()
{
    const uint32_t q = 480;
    const uint32_t total = 600 * 2 * q;
    SmfBuilder smf(1, static_cast<int>(q));
    smf.add_track().tempo(0, 500000).end_of_track();
    for (int chan = 0; chan < 4; chan++) {
        SmfTrack &t = smf.add_track(true);
        t.program_change(0, chan, chan * 8);
        for (uint32_t tick = 0; tick < total; tick += q / 2) {
            int key = 48 + chan * 7 + static_cast<int>((tick / (q / 2)) % 12);
            t.note_on(0, chan, key, 90).note_off(q / 2, chan, key, 0);
            if (tick % (4 * q) == 0)
                t.control_change(0, chan, 11, 80 + static_cast<int>(tick / (4 * q)) % 40);
        }
        t.end_of_track();
    }
    return smf.build();
}

class block_timer {
public:
    explicit block_timer(mirel_synth_t *synth) : synth_(synth) {}
    // Renders one block; returns how long the call took in seconds.
    double render()
    {
        auto t0 = std::chrono::steady_clock::now();
        mirel_synth_write_float(synth_, block, left_, 0, 1, right_, 0, 1);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    mirel_synth_t *synth_;
    float left_[block], right_[block];
};

struct timing {
    double boundary_seconds; // the render call that crosses the boundary
    double play_seconds;     // mirel_player_play
};

// One measurement: a fresh synthesizer and player, rendered up to the boundary.
timing measure(const std::string &path, boundary where, bool loader)
{
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setnum(settings, "synth.sample-rate", 44100.0);
    mirel_synth_t *synth = new_mirel_synth(settings);
    mirel_player_t *player = new_mirel_player(synth);
    mirel_player_enable_loader(player, loader ? 1 : 0);
    const bytes &opener = short_song();
    if (where == boundary::into)
        mirel_player_add_mem(player, opener.data(), opener.size());
    mirel_player_add(player, path.c_str());
    if (where == boundary::out)
        mirel_player_add_mem(player, opener.data(), opener.size());
    auto t0 = std::chrono::steady_clock::now();
    mirel_player_play(player);
    double play_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    block_timer timer(synth);
    double seconds = 0.0;
    if (where == boundary::start) {
        seconds = timer.render();
    } else {
        timer.render(); // the first song starts
        if (where == boundary::out) {
            // Close to the end: the seek walks the whole song, which is not what is measured.
            mirel_player_seek(player, std::max(0, mirel_player_get_total_ticks(player) - 1));
            timer.render();
        }
        const mirel_slist_t *first = player->current_entry;
        for (int i = 0; i < 100000 && player->current_entry == first; i++) {
            if (loader)
                mirel_player_wait_for_loader(player, loader_timeout_msec);
            seconds = timer.render();
        }
    }
    delete_mirel_player(player);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
    return {seconds, play_seconds};
}

double median_ms(std::vector<double> &seconds)
{
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2] * 1000.0;
}

void BM_SongBoundary(benchmark::State &state, const std::string &path, boundary where, bool loader)
{
    static quiet_log quiet;
    std::vector<double> times, plays;
    for (auto _ : state) {
        timing t = measure(path, where, loader);
        state.SetIterationTime(t.boundary_seconds);
        times.push_back(t.boundary_seconds);
        plays.push_back(t.play_seconds);
    }
    state.counters["max_ms"] = *std::max_element(times.begin(), times.end()) * 1000.0;
    state.counters["median_ms"] = median_ms(times);
    state.counters["play_ms"] = median_ms(plays);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> files(argv + 1, argv + argc);
    std::string own_song;
    if (files.empty()) {
        own_song = "bm_player_boundary_600s.mid";
        bytes image = long_song();
        FILE *fp = std::fopen(own_song.c_str(), "wb");
        bool written = fp != nullptr && std::fwrite(image.data(), 1, image.size(), fp) == image.size();
        if (fp != nullptr)
            written = std::fclose(fp) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "bm_player_boundary: cannot write %s\n", own_song.c_str());
            return 1;
        }
        files.push_back(own_song);
    }
    const std::pair<boundary, const char *> boundaries[] = {
        {boundary::start, "start"}, {boundary::into, "into"}, {boundary::out, "out"}};
    for (const auto &file : files) {
        std::string base = file.substr(file.find_last_of('/') + 1);
        for (const auto &b : boundaries)
            for (bool loader : {false, true})
                benchmark::RegisterBenchmark(
                    ("SongBoundary/" + base + "/" + b.second + "/" + (loader ? "prepared" : "read_in_callback")).c_str(),
                    [file, where = b.first, loader](benchmark::State &state) {
                        BM_SongBoundary(state, file, where, loader);
                    })
                    ->UseManualTime()
                    ->Iterations(20)
                    ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!own_song.empty())
        std::remove(own_song.c_str());
    return 0;
}
