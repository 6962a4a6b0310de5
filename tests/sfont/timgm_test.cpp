// A real General MIDI bank through the default SoundFont, in both sample loading modes: it loads
// without errors, has every melodic program of bank 0 and the drum kit of bank 128, and plays
// audible notes at the right pitch. Skipped when the bank is not installed.
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "defsfont_support.h"
#include "mirelsynth.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::TestSynth;

constexpr const char *timgm_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

bool timgm_present()
{
    FILE *f = std::fopen(timgm_path, "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

class TimGmTest : public mirel_test::LogTest, public ::testing::WithParamInterface<int>
{
  protected:
    void SetUp() override
    {
        if (!timgm_present())
            GTEST_SKIP() << timgm_path << " is not installed";
    }
};

TEST_P(TimGmTest, LoadsWithEveryGeneralMidiPreset)
{
    TestSynth synth({{"synth.dynamic-sample-loading", GetParam()}});
    const int id = mirel_synth_sfload(synth, timgm_path, 1);
    ASSERT_GE(id, 1);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);

    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
    EXPECT_STREQ(mirel_sfont_get_name(sfont), timgm_path);
    for (int prog = 0; prog < 128; prog++) {
        SCOPED_TRACE(prog);
        mirel_preset_t *preset = mirel_sfont_get_preset(sfont, 0, prog);
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(mirel_preset_get_banknum(preset), 0);
        EXPECT_EQ(mirel_preset_get_num(preset), prog);
        EXPECT_NE(mirel_preset_get_name(preset), nullptr);
    }
    EXPECT_NE(mirel_sfont_get_preset(sfont, 128, 0), nullptr);

    // Iteration visits presets sorted by bank, then program.
    mirel_sfont_iteration_start(sfont);
    int count = 0, last = -1;
    while (mirel_preset_t *preset = mirel_sfont_iteration_next(sfont)) {
        const int key = mirel_preset_get_banknum(preset) * 128 + mirel_preset_get_num(preset);
        EXPECT_GE(key, last);
        last = key;
        count++;
    }
    EXPECT_GE(count, 129);
}

// A sustained note of a melodic preset at its pitch, and a drum hit that is audible.
TEST_P(TimGmTest, PlaysCorrectlyPitchedNotes)
{
    TestSynth synth({{"synth.dynamic-sample-loading", GetParam()}});
    ASSERT_GE(mirel_synth_sfload(synth, timgm_path, 1), 1);

    struct note_case {
        int program;
        int key;
    };
    // Recorder, violin, square and saw leads: sustained sounds with a clear fundamental (the
    // organs of this bank sound an octave below their key, as 16-foot stops do).
    const note_case cases[] = {{74, 57}, {74, 69}, {40, 69}, {80, 72}, {81, 76}};
    int chan = 0;
    for (const note_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "program " << c.program << " key " << c.key);
        mirel_synth_all_sounds_off(synth, -1);
        synth.render(1024);
        ASSERT_EQ(mirel_synth_program_change(synth, chan, c.program), MIREL_OK);
        ASSERT_EQ(mirel_synth_noteon(synth, chan, c.key, 100), MIREL_OK);
        synth.render(4096); // past the attack
        std::vector<float> sound = synth.render(4096);
        mirel_synth_noteoff(synth, chan, c.key);
        chan++;

        EXPECT_GT(mirel_test::peak(sound), 0.01);
        const double expected = 440.0 * std::pow(2.0, (c.key - 69) / 12.0);
        const double measured = mirel_test::estimate_pitch(sound, 44100.0, 100.0, 2000.0);
        // A real instrument's sample may be tuned a little off; 20 cents is far from any
        // neighbouring semitone (100 cents).
        EXPECT_NEAR(1200.0 * std::log2(measured / expected), 0.0, 20.0) << "measured " << measured << " Hz";
    }

    // The drum kit on channel 9: a snare drum.
    ASSERT_EQ(mirel_synth_noteon(synth, 9, 38, 110), MIREL_OK);
    EXPECT_GT(mirel_test::peak(synth.render(8192)), 0.01);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TimGmTest, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int> &info) {
    return info.param ? std::string("Dynamic") : std::string("WholeBlock");
});

} // namespace
