// A whole synthesizer rendering simultaneous notes of a looped sine, through the public
// interface. "realtime" is seconds of audio rendered per second of wall time.
//
// BM_RenderNotes: 64 to 1024 notes with reverb and chorus, on one or two threads.
// BM_Voices: 1 to 256 notes of a filtered sine with the effects off or on;
// "ns_per_voice_sample" is the wall time per voice and output frame (all of the synthesizer's
// work divided among the voices, so the effects weigh most with few voices).
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"

namespace {

// A synthesizer with one sine preset (also as the drum kit) and @p notes notes sounding, spread
// over the channels and the keyboard, each channel with its own pan and sends.
struct sine_synth {
    mirel_settings_t *settings;
    mirel_synth_t *synth;
    std::unique_ptr<mirel_test::HostSoundFont> font;

    sine_synth(int notes, int polyphony, int cores, int effects, const std::map<int, float> &gens)
    {
        mirel_bench::quiet_log();
        settings = new_mirel_settings();
        mirel_settings_setint(settings, "synth.polyphony", polyphony);
        mirel_settings_setint(settings, "synth.cpu-cores", cores);
        mirel_settings_setint(settings, "synth.reverb.active", effects);
        mirel_settings_setint(settings, "synth.chorus.active", effects);
        synth = new_mirel_synth(settings);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset preset;
        preset.name = "sine";
        preset.data = mirel_test::sine_period(441);
        preset.gens = gens;
        font->add_preset(preset);
        preset.bank = 128; // for the drum channel
        font->add_preset(preset);
        mirel_synth_add_sfont(synth, font->sfont());
        for (int chan = 0; chan < 16; chan++) {
            mirel_synth_cc(synth, chan, 10, (chan * 37) % 128);
            mirel_synth_cc(synth, chan, 91, 60);
            mirel_synth_cc(synth, chan, 93, 40);
        }
        for (int n = 0; n < notes; n++)
            mirel_synth_noteon(synth, n % 16, 20 + (n / 16) % 100, 60 + n % 60);
    }
    ~sine_synth()
    {
        mirel_synth_remove_sfont(synth, font->sfont());
        delete_mirel_synth(synth);
        font.reset();
        delete_mirel_settings(settings);
    }

    // Renders blocks of @p block frames while the state runs; returns the frames rendered and
    // sets *seconds to the wall time the loop took.
    template <typename State> int64_t render(State &state, int block, double *seconds = nullptr)
    {
        std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
        int64_t frames = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            mirel_synth_write_float(synth, block, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
            frames += block;
        }
        if (seconds != nullptr)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["realtime"] =
            benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
        state.counters["voices"] = mirel_synth_get_active_voice_count(synth);
        return frames;
    }
};

void BM_RenderNotes(benchmark::State &state)
{
    const int notes = static_cast<int>(state.range(0));
    sine_synth s(notes, notes, static_cast<int>(state.range(1)), 1, {{38, 2000.0f}}); // long releases
    state.SetItemsProcessed(s.render(state, 4096));
}

BENCHMARK(BM_RenderNotes)
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Voices(benchmark::State &state)
{
    const int voices = static_cast<int>(state.range(0));
    // Filter cutoff (cents) and resonance (cB), and a long release.
    sine_synth s(voices, 256, 1, static_cast<int>(state.range(1)), {{8, 7000.0f}, {9, 60.0f}, {38, 2000.0f}});
    double seconds = 0.0;
    const int64_t frames = s.render(state, 1024, &seconds);
    state.counters["ns_per_voice_sample"] = seconds * 1e9 / (static_cast<double>(frames) * voices);
}

BENCHMARK(BM_Voices)
    ->ArgNames({"voices", "fx"})
    ->ArgsProduct({{1, 8, 32, 64, 128, 256}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
