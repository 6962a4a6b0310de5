// The effects units on their own: the reverb (frame by frame, or line by line over the block)
// and the chorus, over a block of noise, per block.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/chorus.h"
#include "engine/reverb.h"

namespace {

// Times the reverb and the chorus on their own, each processing one 64-sample block of noise per
// iteration into left and right buffers. The noise comes from a fixed seed, so every run processes
// the same samples, and BM_Reverb runs once for each by_block value.
std::vector<double> noise_block(uint32_t seed)
{
    std::vector<double> v(64);
    for (double &x : v) {
        // Unsigned arithmetic wraps modulo 2^32, so each seed gives one repeatable sequence.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, read as a signed number and divided by 2^23, lie in [-1, 1); scaled by
        // 0.1 they lie in [-0.1, 0.1).
        x = (static_cast<int32_t>(seed) >> 8) / 8388608.0 * 0.1;
    }
    return v;
}

void BM_Reverb(benchmark::State &state)
{
    mirel_revmodel_t *rev = new_mirel_revmodel(44100.0, 44100.0);
    mirel_revmodel_set(rev, MIREL_REVMODEL_SET_ALL, 0.6, 0.4, 0.8, 0.7);
    const std::vector<double> in = noise_block(3);
    double left[64] = {}, right[64] = {};
    // The flag is global, so its value is saved here and restored after the loop for whatever runs
    // next.
    const bool saved = mirel_revmodel_by_block;
    mirel_revmodel_by_block = state.range(0) != 0;
    for (auto _ : state) {
        mirel_revmodel_process_mix(rev, in.data(), left, right);
        benchmark::DoNotOptimize(left);
    }
    mirel_revmodel_by_block = saved;
    delete_mirel_revmodel(rev);
}
BENCHMARK(BM_Reverb)->ArgName("by_block")->Arg(0)->Arg(1);

void BM_Chorus(benchmark::State &state)
{
    mirel_chorus_t *chorus = new_mirel_chorus(44100.0);
    mirel_chorus_set(chorus, MIREL_CHORUS_SET_ALL, 3, 2.0, 0.3, 8.0, MIREL_CHORUS_MOD_SINE);
    const std::vector<double> in = noise_block(5);
    double left[64] = {}, right[64] = {};
    for (auto _ : state) {
        mirel_chorus_process_mix(chorus, in.data(), left, right);
        benchmark::DoNotOptimize(left);
    }
    delete_mirel_chorus(chorus);
}
BENCHMARK(BM_Chorus);

} // namespace

BENCHMARK_MAIN();
