// The whole synthesizer on the song set (tools/song_set.h, written to disk by `mkdemo --set`):
// each song played by the MIDI file player through the public interface with TimGM6mb and
// rendered to float, from the first event to the player's end. One iteration renders the whole
// song; "realtime" is seconds of audio per second of wall time. range(1): rendering threads.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "mirelsynth.h"
#include "song_set.h"

namespace
{

const std::vector<mirel_tools::SetSong> &songs()
{
    static const std::vector<mirel_tools::SetSong> set = mirel_tools::song_set();
    return set;
}

void BM_Song(benchmark::State &state)
{
    const mirel_tools::SetSong &song = songs()[static_cast<size_t>(state.range(0))];
    state.SetLabel(song.name);
    if (!mirel_bench::have_timgm(state))
        return;
    mirel_bench::quiet_log();

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.cpu-cores", static_cast<int>(state.range(1)));
    mirel_synth_t *synth = new_mirel_synth(settings);
    if (mirel_synth_sfload(synth, mirel_bench::timgm_path, 1) == MIREL_FAILED)
        state.SkipWithError("TimGM6mb.sf2 does not load");
    const int block = 1024;
    std::vector<float> left(block), right(block);
    int64_t frames = 0;
    double voices = 0.0;
    int64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mirel_player_t *player = new_mirel_player(synth);
        mirel_player_add_mem(player, song.smf.data(), song.smf.size());
        mirel_player_play(player);
        state.ResumeTiming();
        while (mirel_player_get_status(player) == MIREL_PLAYER_PLAYING) {
            mirel_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
            voices += mirel_synth_get_active_voice_count(synth);
            blocks++;
            frames += block;
        }
        state.PauseTiming();
        delete_mirel_player(player);
        mirel_synth_system_reset(synth);
        state.ResumeTiming();
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
    state.counters["audio_s"] =
        benchmark::Counter(static_cast<double>(frames) / 44100.0 / static_cast<double>(state.iterations()));
    state.counters["voices"] = blocks > 0 ? voices / static_cast<double>(blocks) : 0.0;
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
}

void song_arguments(benchmark::internal::Benchmark *b)
{
    for (int i = 0; i < static_cast<int>(songs().size()); i++)
        b->Args({i, 1});
    b->Args({3, 2}); // the densest ordinary song on two threads
    b->Args({5, 2}); // and the dense one
}

BENCHMARK(BM_Song)->ArgNames({"song", "cores"})->Apply(song_arguments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
