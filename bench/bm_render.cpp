// A whole synthesizer rendering N simultaneous notes with reverb and chorus on. The
// "realtime" counter is seconds of audio rendered per second of wall time.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "mirelsynth.h"
#include "support/host_sfont.h"

namespace {

struct quiet_log {
    quiet_log()
    {
        for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_DEBUG; level++)
            mirel_set_log_function(level, nullptr, nullptr);
    }
};

void BM_RenderNotes(benchmark::State &state)
{
    static quiet_log quiet;
    const int notes = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.polyphony", notes);
    mirel_settings_setint(settings, "synth.cpu-cores", cores);
    mirel_synth_t *synth = new_mirel_synth(settings);
    auto font = std::make_unique<mirel_test::HostSoundFont>();
    mirel_test::HostPreset preset;
    preset.name = "sine";
    preset.data = mirel_test::sine_period(441);
    preset.gens[38] = 2000.0f; // a long release keeps the voices busy
    font->add_preset(preset);
    preset.bank = 128; // for the drum channel
    font->add_preset(preset);
    mirel_synth_add_sfont(synth, font->sfont());

    // Distinct notes spread over the 16 channels and the keyboard, each channel with its own
    // pan and sends.
    for (int chan = 0; chan < 16; chan++) {
        mirel_synth_cc(synth, chan, 10, (chan * 37) % 128);
        mirel_synth_cc(synth, chan, 91, 60);
        mirel_synth_cc(synth, chan, 93, 40);
    }
    for (int n = 0; n < notes; n++)
        mirel_synth_noteon(synth, n % 16, 20 + (n / 16) % 100, 60 + n % 60);

    const int block = 4096;
    std::vector<float> left(block), right(block);
    int64_t frames = 0;
    for (auto _ : state) {
        mirel_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
        benchmark::DoNotOptimize(left.data());
        frames += block;
    }
    state.SetItemsProcessed(frames);
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
    state.counters["voices"] = mirel_synth_get_active_voice_count(synth);

    mirel_synth_remove_sfont(synth, font->sfont());
    delete_mirel_synth(synth);
    font.reset();
    delete_mirel_settings(settings);
}

BENCHMARK(BM_RenderNotes)
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
