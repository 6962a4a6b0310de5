// Notes pitched far above or below hearing render finite audio and end when released: by legal
// generator values (a scale tuning of 1200 cents per key away from the root key, coarse tuning,
// pitch bend) and by a preset's coarse tuning far out of its range, as in the file the SoundFont
// fuzzer found (10496 semitones: 876 octaves used to overflow the pitch conversion, and then the
// sample phase).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "support/sf2_builder.h"

namespace
{

using namespace mirel_test;

struct PitchCase {
    const char *name;
    std::vector<Sf2Gen> gens;        // of the instrument zone, before the sample
    std::vector<Sf2Gen> preset_gens; // of the preset zone, before the instrument
    int key;
    int bend; // pitch bend 0..16383, with a range of 127 semitones
};

class ExtremePitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P(ExtremePitch, RendersFiniteAudioAndEnds)
{
    const PitchCase &c = GetParam();
    Sf2Builder sf2;
    const int inst = add_looping_sine(sf2, c.gens);
    std::vector<Sf2Gen> preset_gens = c.preset_gens;
    preset_gens.push_back(sf2_gen(MIREL_GEN_INSTRUMENT, inst));
    sf2.add_preset({"extreme", 0, 0, {{preset_gens, {}}}});
    const TempFile file(sf2.build());

    mirel_settings_t *settings = new_mirel_settings();
    mirel_synth_t *synth = new_mirel_synth(settings);
    ASSERT_NE(mirel_synth_sfload(synth, file.path().c_str(), 1), MIREL_FAILED);
    mirel_synth_pitch_wheel_sens(synth, 0, 127);
    mirel_synth_pitch_bend(synth, 0, c.bend);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, c.key, 127), MIREL_OK);

    std::vector<float> left(64), right(64);
    bool finite = true;
    for (int block = 0; block < 40; block++) {
        if (block == 20)
            mirel_synth_noteoff(synth, 0, c.key);
        mirel_synth_write_float(synth, 64, left.data(), 0, 1, right.data(), 0, 1);
        for (int i = 0; i < 64; i++)
            finite = finite && std::isfinite(left[i]) && std::isfinite(right[i]);
    }
    EXPECT_TRUE(finite);
    // The release takes a few milliseconds; two thousand blocks are plenty.
    for (int block = 0; block < 2000 && mirel_synth_get_active_voice_count(synth) > 0; block++)
        mirel_synth_write_float(synth, 64, left.data(), 0, 1, right.data(), 0, 1);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);

    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
}

INSTANTIATE_TEST_SUITE_P(
    Pitches, ExtremePitch,
    ::testing::Values(
        PitchCase{"ScaleTuningFromRootZeroUp", {sf2_gen(MIREL_GEN_SCALETUNE, 1200), sf2_gen(MIREL_GEN_OVERRIDEROOTKEY, 0)}, {}, 127, 8192},
        PitchCase{"ScaleTuningFromRootTopDown", {sf2_gen(MIREL_GEN_SCALETUNE, 1200), sf2_gen(MIREL_GEN_OVERRIDEROOTKEY, 127)}, {}, 0, 8192},
        PitchCase{"CoarseTuneAndBendUp", {sf2_gen(MIREL_GEN_COARSETUNE, 120), sf2_gen(MIREL_GEN_SCALETUNE, 1200)}, {}, 127, 16383},
        PitchCase{"CoarseTuneAndBendDown", {sf2_gen(MIREL_GEN_COARSETUNE, -120), sf2_gen(MIREL_GEN_SCALETUNE, 1200)}, {}, 0, 0},
        PitchCase{"PresetCoarseTuneOutOfRange", {}, {sf2_gen(MIREL_GEN_COARSETUNE, 10496)}, 60, 8192},
        PitchCase{"PresetCoarseTuneOutOfRangeDown", {}, {sf2_gen(MIREL_GEN_COARSETUNE, -10496)}, 60, 8192}),
    [](const ::testing::TestParamInfo<PitchCase> &info) { return std::string(info.param.name); });

} // namespace
