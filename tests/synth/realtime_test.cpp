// The rendering path never allocates or frees memory: counted with the sanitizer allocator's
// hooks while the rendering entry points run, over thousands of blocks with notes, controller
// changes, effect changes and voice stealing in between.
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "support/alloc_counter.h"
#include "support/host_sfont.h"

namespace {

TEST(RealTime, RenderingNeverAllocates)
{
    if (!mirel_test::allocation_counting_available())
        GTEST_SKIP() << "the allocation hooks come with the sanitizer build";
    // The hooks see what they should.
    mirel_test::start_counting_allocations();
    void *probe = std::malloc(16);
    std::free(probe);
    ASSERT_EQ(mirel_test::stop_counting_allocations(), 2);

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.polyphony", 24);
    mirel_settings_setint(settings, "synth.cpu-cores", 2);
    mirel_synth_t *synth = new_mirel_synth(settings);
    auto font = std::make_unique<mirel_test::HostSoundFont>();
    mirel_test::HostPreset preset;
    preset.name = "sine";
    preset.data = mirel_test::sine_period(300);
    font->add_preset(preset);
    preset.bank = 128;
    font->add_preset(preset);
    mirel_synth_add_sfont(synth, font->sfont());

    std::vector<float> left(1024), right(1024);
    std::vector<int16_t> s16(2048);
    float *outs[2] = {left.data(), right.data()};
    // The first steps are not counted: the mixer's worker threads may still be starting, and
    // a starting thread allocates inside the sanitizer runtime.
    const int warm_up = 50;
    for (int step = 0; step < 600; step++) {
        // Control side between renders: notes (more than the polyphony, so voices are stolen),
        // controllers, pitch bend and effect changes.
        int chan = step % 16;
        mirel_synth_noteon(synth, chan, 30 + step % 60, 40 + step % 80);
        if (step % 3 == 0)
            mirel_synth_noteoff(synth, (step + 5) % 16, 30 + (step + 20) % 60);
        if (step % 7 == 0)
            mirel_synth_cc(synth, chan, 7, step % 128);
        if (step % 11 == 0)
            mirel_synth_pitch_bend(synth, chan, (step * 97) % 16384);
        if (step % 101 == 0)
            mirel_synth_set_chorus(synth, step % 20, 2.0, 0.3, 8.0, step % 2);
        if (step % 131 == 0)
            mirel_synth_set_reverb(synth, 0.8, 0.2, 0.5, 0.6);

        if (step >= warm_up)
            mirel_test::start_counting_allocations();
        int frames = 64 + (step * 37) % 900;
        switch (step % 4) {
        case 0: mirel_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1); break;
        case 1: mirel_synth_write_s16(synth, frames, s16.data(), 0, 2, s16.data(), 1, 2); break;
        case 2: mirel_synth_nwrite_float(synth, frames, outs, outs + 1, nullptr, nullptr); break;
        default: mirel_synth_process(synth, frames, 0, nullptr, 2, outs); break;
        }
        int allocations = mirel_test::stop_counting_allocations();
        if (step >= warm_up) {
            ASSERT_EQ(allocations, 0) << "at step " << step;
        }
    }
    mirel_synth_remove_sfont(synth, font->sfont());
    delete_mirel_synth(synth);
    font.reset();
    delete_mirel_settings(settings);
}

} // namespace
