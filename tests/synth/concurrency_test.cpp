// A control thread playing notes, controllers and effect changes while another thread renders,
// as a host with an audio driver does. Under the sanitizers this catches use of freed voices,
// rendering voices touched by both sides, and lost or doubled finished-voice reports.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "support/host_sfont.h"

namespace {

TEST(Concurrency, ControlThreadAgainstRenderingThread)
{
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_DEBUG; level++)
        mirel_set_log_function(level, nullptr, nullptr);

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.polyphony", 32);
    mirel_settings_setint(settings, "synth.cpu-cores", 2);
    mirel_synth_t *synth = new_mirel_synth(settings);
    auto font = std::make_unique<mirel_test::HostSoundFont>();
    mirel_test::HostPreset preset;
    preset.name = "sine";
    preset.data = mirel_test::sine_period(300);
    preset.gens[38] = -3000.0f; // short releases: voices come and go
    font->add_preset(preset);
    preset.bank = 128;
    font->add_preset(preset);
    mirel_synth_add_sfont(synth, font->sfont());

    std::atomic<bool> done{false};
    std::atomic<long> frames{0};
    std::thread renderer([&] {
        std::vector<float> left(512), right(512);
        while (!done.load()) {
            mirel_synth_write_float(synth, 512, left.data(), 0, 1, right.data(), 0, 1);
            frames += 512;
        }
    });

    for (int step = 0; step < 4000; step++) {
        int chan = step % 16;
        int key = 36 + (step * 7) % 60;
        mirel_synth_noteon(synth, chan, key, 30 + step % 90);
        if (step % 2)
            mirel_synth_noteoff(synth, (step + 3) % 16, 36 + ((step - 5) * 7) % 60);
        if (step % 13 == 0)
            mirel_synth_cc(synth, chan, 64, step % 26 < 13 ? 127 : 0);
        if (step % 17 == 0)
            mirel_synth_pitch_bend(synth, chan, (step * 131) % 16384);
        if (step % 97 == 0)
            mirel_synth_set_polyphony(synth, 16 + step % 32);
        if (step % 89 == 0)
            mirel_synth_set_reverb_level(synth, (step % 10) / 10.0);
        if (step % 500 == 0)
            mirel_synth_system_reset(synth);
        // A host's MIDI arrives at a human pace: let the renderer keep up now and then, so
        // that the event queue is not flooded faster than the audio is pulled.
        if (step % 20 == 0) {
            long seen = frames.load();
            while (frames.load() == seen)
                std::this_thread::yield();
        }
    }
    mirel_synth_all_sounds_off(synth, -1);
    // Let the rendering side catch up so that the stopped voices come back.
    long until = frames.load() + 8192;
    while (frames.load() < until)
        std::this_thread::yield();
    done = true;
    renderer.join();

    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);
    mirel_synth_remove_sfont(synth, font->sfont());
    delete_mirel_synth(synth);
    font.reset();
    delete_mirel_settings(settings);
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_INFO; level++)
        mirel_set_log_function(level, mirel_default_log_function, nullptr);
}

} // namespace
