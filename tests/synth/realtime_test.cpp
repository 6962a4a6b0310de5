// The rendering path never allocates or frees memory: counted with the sanitizer allocator's
// hooks while the rendering entry points run, over thousands of blocks with notes, controller
// changes, effect changes and voice stealing in between; and with what else runs inside
// rendering: a file player sending through a router, a sequencer bound to the synthesizer, notes
// of SoundFont files loaded whole or sample by sample, tunings, legato and portamento.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "support/alloc_counter.h"
#include "support/host_sfont.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"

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

// A SoundFont file of two looping presets (0:0 and 0:1) and a drum kit (128:0); with
// @p bits24, its sample has 24-bit frames.
std::vector<uint8_t> realtime_font(bool bits24)
{
    using namespace mirel_test;
    Sf2Builder sf2;
    int i;
    if (bits24) {
        sf2.set_version(2, 4).set_sm24(true);
        Sf2Sample sine;
        sine.name = "sine24";
        sine.frames = sf2_sine(100);
        sine.loop_end = 100;
        for (int k = 0; k < 100; k++)
            sine.low_bytes.push_back(static_cast<uint8_t>(k * 37));
        const int s = sf2.add_sample(sine);
        i = sf2.add_instrument({"looping sine 24", {{{sf2_gen(MIREL_GEN_SAMPLEMODE, 1), sf2_gen(MIREL_GEN_SAMPLEID, s)}, {}}}});
    } else {
        i = add_looping_sine(sf2);
    }
    for (int program : {0, 1})
        sf2.add_preset({"looping", static_cast<uint16_t>(program), 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
    sf2.add_preset({"kit", 0, 128, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
    return sf2.build();
}

// A song with notes on three channels, program changes, controllers, pitch bends and pressure.
std::vector<uint8_t> realtime_song()
{
    mirel_test::SmfBuilder smf(0, 96);
    mirel_test::SmfTrack &track = smf.add_track();
    track.tempo(0, 250000);
    for (int i = 0; i < 40; i++) {
        const int chan = i % 3 == 2 ? 9 : i % 3;
        track.program_change(0, chan, i % 2)
            .note_on(0, chan, 40 + i, 100)
            .control_change(2, chan, 1, i * 3)
            .pitch_bend(2, chan, 8192 + i * 100)
            .channel_pressure(2, chan, i)
            .note_off(6, chan, 40 + i, 0);
    }
    track.end_of_track();
    return smf.build();
}

struct RealtimeFeature {
    const char *name;
    int dynamic_samples;
    bool player;
    bool sequencer;
    bool tuning_and_modes;
    int interp_method = -1; // -1: the default
    bool bits24 = false;
    bool effects = true;
    // More than one: the mixer's worker renders beside the calling thread, and allocations are
    // counted on every thread. A held chord keeps enough voices for the worker to take some.
    int cores = 1;
};

class RealTimeFeatures : public ::testing::TestWithParam<RealtimeFeature>
{
};

TEST_P(RealTimeFeatures, RenderingNeverAllocates)
{
    if (!mirel_test::allocation_counting_available())
        GTEST_SKIP() << "the allocation hooks come with the sanitizer build";
    const RealtimeFeature &f = GetParam();
    const mirel_test::TempFile file(realtime_font(f.bits24));
    const std::vector<uint8_t> song = realtime_song();

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.polyphony", 16);
    mirel_settings_setint(settings, "synth.dynamic-sample-loading", f.dynamic_samples);
    mirel_settings_setint(settings, "synth.reverb.active", f.effects);
    mirel_settings_setint(settings, "synth.chorus.active", f.effects);
    mirel_settings_setint(settings, "synth.cpu-cores", f.cores);
    if (f.cores > 1)
        mirel_settings_setint(settings, "synth.polyphony", 32);
    mirel_synth_t *synth = new_mirel_synth(settings);
    ASSERT_NE(mirel_synth_sfload(synth, file.path().c_str(), 1), MIREL_FAILED);
    if (f.interp_method >= 0)
        mirel_synth_set_interp_method(synth, -1, f.interp_method);
    if (f.cores > 1)
        for (int key = 40; key < 52; key++)
            mirel_synth_noteon(synth, 5, key, 80);

    mirel_midi_router_t *router = new_mirel_midi_router(settings, mirel_synth_handle_midi_event, synth);
    mirel_player_t *player = nullptr;
    if (f.player) {
        player = new_mirel_player(synth);
        mirel_player_set_playback_callback(player, mirel_midi_router_handle_midi_event, router);
        ASSERT_EQ(mirel_player_add_mem(player, song.data(), song.size()), MIREL_OK);
        ASSERT_EQ(mirel_player_play(player), MIREL_OK);
    }
    mirel_sequencer_t *seq = nullptr;
    if (f.sequencer) {
        seq = new_mirel_sequencer2(0);
        const short client = mirel_sequencer_register_mirelsynth(seq, synth);
        mirel_event_t *evt = new_mirel_event();
        mirel_event_set_source(evt, -1);
        mirel_event_set_dest(evt, client);
        for (int i = 0; i < 60; i++) {
            mirel_event_note(evt, 3, static_cast<short>(50 + i % 30), 90, 20);
            mirel_sequencer_send_at(seq, evt, static_cast<unsigned>(10 * i), 0);
            mirel_event_control_change(evt, 3, 7, i * 2);
            mirel_sequencer_send_at(seq, evt, static_cast<unsigned>(10 * i + 5), 0);
        }
        delete_mirel_event(evt);
    }
    if (f.tuning_and_modes) {
        const double offsets[12] = {0, 10, -10, 20, -20, 30, -30, 40, -40, 50, -50, 5};
        mirel_synth_activate_octave_tuning(synth, 0, 1, "stretched", offsets, 1);
        mirel_synth_activate_tuning(synth, 0, 0, 1, 1);
        if (f.interp_method < 0)
            mirel_synth_set_interp_method(synth, -1, 7);
        mirel_synth_cc(synth, 0, 65, 127); // portamento on
        mirel_synth_cc(synth, 0, 5, 40);   // portamento time
        mirel_synth_cc(synth, 0, 68, 127); // legato footswitch
    }

    float left[64], right[64];
    const int warm_up = 50;
    int counted = 0;
    for (int step = 0; step < 1500; step++) {
        if (f.tuning_and_modes && step % 5 == 0) {
            // Overlapping notes on one channel: legato and portamento between them.
            mirel_synth_noteon(synth, 0, 50 + step % 24, 100);
            mirel_synth_noteoff(synth, 0, 50 + (step + 19) % 24);
        }
        // The rendering thread only (the player reads its songs on a thread of its own), or every
        // thread when the mixer's worker renders too.
        if (step >= warm_up) {
            if (f.cores > 1)
                mirel_test::start_counting_allocations();
            else
                mirel_test::start_counting_allocations_on_this_thread();
        }
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
        const int allocations = mirel_test::stop_counting_allocations();
        if (step >= warm_up) {
            ASSERT_EQ(allocations, 0) << "at step " << step;
            counted++;
        }
    }
    EXPECT_GT(counted, 1000);
    if (player != nullptr) {
        EXPECT_GT(mirel_player_get_current_tick(player), 0);
    }
    if (seq != nullptr) {
        EXPECT_GT(mirel_sequencer_get_tick(seq), 1000u);
    }

    delete_mirel_sequencer(seq);
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
}

INSTANTIATE_TEST_SUITE_P(
    Features, RealTimeFeatures,
    ::testing::Values(RealtimeFeature{"PlayerThroughRouter", 0, true, false, false},
                      RealtimeFeature{"PlayerWithSamplesLoadedBySelection", 1, true, false, false},
                      RealtimeFeature{"SequencerBoundToTheSynthesizer", 0, false, true, false},
                      RealtimeFeature{"TuningLegatoPortamentoSinc", 0, false, false, true},
                      RealtimeFeature{"Everything", 1, true, true, true},
                      RealtimeFeature{"LinearOn24BitSamples", 0, false, true, false, 1, true},
                      RealtimeFeature{"NoInterpolationNoEffects", 1, false, true, false, 0, false, false},
                      RealtimeFeature{"FourPointOn24BitSamples", 1, false, true, true, 4, true},
                      RealtimeFeature{"TwoCoresWithSequencerAndTunings", 0, false, true, true, 7, true, true, 2},
                      RealtimeFeature{"TwoCoresWithoutEffects", 1, false, true, false, 4, false, false, 2}),
    [](const ::testing::TestParamInfo<RealtimeFeature> &info) { return std::string(info.param.name); });

} // namespace
