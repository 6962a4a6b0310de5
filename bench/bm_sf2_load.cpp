// Loading a real General MIDI bank (TimGM6mb) through the default SoundFont, in whole-block and
// dynamic sample loading mode. Every iteration loads into a fresh synthesizer and deletes it
// (untimed) before the next one, which frees the SoundFont and with it the sample cache's
// entries: each load reads its sample data again instead of finding it cached. The operating
// system's file cache stays warm, so the figures are for a file read from memory.
//
// Counters: sample_bytes, the sample data the cache holds right after the load; heap_growth,
// the heap memory in use after the load minus before it (everything the loaded SoundFont holds:
// sample data, presets, zones, samples). Resident-set figures would mislead here, since the
// allocator keeps and reuses what the previous iteration freed.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "bench_support.h"
#include "mirelsynth.h"
#include "sfont/sample_cache.h"

namespace
{

// Heap memory in use, in bytes, including blocks the allocator mapped on their own.
double heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// range(0): dynamic sample loading; range(1): select presets on every channel after loading
// (in dynamic mode that loads the samples of the selected presets).
void BM_LoadTimGm(benchmark::State &state)
{
    if (!mirel_bench::have_timgm(state))
        return;
    mirel_bench::quiet_log();

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.dynamic-sample-loading", static_cast<int>(state.range(0)));
    const int reset_presets = static_cast<int>(state.range(1));
    double sample_bytes = 0.0, heap_growth = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        mirel_synth_t *synth = new_mirel_synth(settings);
        const double heap_before = heap_in_use();
        state.ResumeTiming();

        const int id = mirel_synth_sfload(synth, mirel_bench::timgm_path, reset_presets);
        benchmark::DoNotOptimize(id);

        state.PauseTiming();
        if (id == MIREL_FAILED)
            state.SkipWithError("load failed");
        sample_bytes = static_cast<double>(mirel_samplecache_bytes());
        heap_growth = heap_in_use() - heap_before;
        delete_mirel_synth(synth); // frees the SoundFont: the next load starts with a cold cache
        state.ResumeTiming();
    }
    state.counters["sample_bytes"] =
        benchmark::Counter(sample_bytes, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    state.counters["heap_growth"] =
        benchmark::Counter(heap_growth, benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    delete_mirel_settings(settings);
}

BENCHMARK(BM_LoadTimGm)
    ->ArgNames({"dynamic", "select"})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
