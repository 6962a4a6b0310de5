// Controller processing on a real synthesizer playing a host-made SoundFont: RPN and NRPN data
// entry, the AWE32 conversions, pedals, the reset messages, channel mode messages and the global
// channel of omni-off mono groups.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "engine/voice.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"

namespace
{

// Tests controller handling by sending controllers to a real synthesizer through mirel_synth_cc,
// then reading channel, voice and log state directly. Each test starts from create(), which builds
// settings, a synthesizer and a one-preset host SoundFont, then clears the captured log so that
// only the test's own messages are checked. Tests that need another bank select style or verbosity
// call create() again. The rpn() and nrpn() helpers send the address (101/100 or 99/98) and then
// data entry 6 and 38. Voices are found by key through the voice list. Most expected values come
// from 14-bit data, MSB × 128 + LSB, centred at 8192.
class ControlChangeTest : public mirel_test::LogTest
{
  protected:
    // Every test starts from the GS bank select style with verbose logging off.
    void SetUp() override { create("gs", 0); }
    // Frees whatever the last create() built, so a test that recreated the synthesizer several
    // times still ends with nothing left.
    void TearDown() override { destroy(); }

    // A synthesizer with the given bank select style and verbosity, playing a sine on bank 0
    // program 0 of every melodic channel.
    void create(const char *bank_style, int verbose)
    {
        // Tears down any earlier synthesizer. If an ASSERT below fails it returns from create()
        // early, and members not yet built stay null.
        destroy();
        settings = new_mirel_settings();
        ASSERT_NE(settings, nullptr);
        // Both values are set before the synthesizer is created from these settings. Tests that
        // need another style or verbosity rebuild everything instead of changing them later.
        mirel_settings_setstr(settings, "synth.midi-bank-select", bank_style);
        mirel_settings_setint(settings, "synth.verbose", verbose);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset preset;
        preset.name = "sine";
        // One 100-sample sine period, the only preset, so every channel's default program plays
        // it.
        preset.data = mirel_test::sine_period(100);
        font->add_preset(preset);
        ASSERT_NE(mirel_synth_add_sfont(synth, font->sfont()), MIREL_FAILED);
        // Drops messages produced during setup. Tests that reconfigure basic channels clear the
        // log again for the same reason.
        log.clear();
    }

    void destroy()
    {
        // The synthesizer is deleted before the font, so the SoundFont it was given is still alive
        // while it is torn down.
        delete_mirel_synth(synth);
        synth = nullptr;
        font.reset();
        delete_mirel_settings(settings);
        settings = nullptr;
    }

    // Returns the synthesizer's status, so tests can check rejected controllers against
    // MIREL_FAILED.
    int cc(int chan, int num, int val) { return mirel_synth_cc(synth, chan, num, val); }

    int get_cc(int chan, int num)
    {
        // If the getter fails, -1 comes back and the EXPECT records the failure without stopping
        // the test.
        int value = -1;
        EXPECT_EQ(mirel_synth_get_cc(synth, chan, num, &value), MIREL_OK);
        return value;
    }

    // Gives direct access to a channel's internal state, such as NRPN selection, pedals and mode
    // flags, which tests read and sometimes set by hand.
    mirel_channel_t *channel(int chan) { return synth->channels[chan]; }

    // Sends RPN (msb, lsb) followed by data entry MSB and LSB.
    void rpn(int chan, int rpn_msb, int rpn_lsb, int data_msb, int data_lsb)
    {
        // Address first, then data. Selecting an RPN clears controllers 6 and 38 (see
        // RpnAndNrpnSelectionClearDataEntry), so data sent before the address would be lost.
        cc(chan, 101, rpn_msb);
        cc(chan, 100, rpn_lsb);
        cc(chan, 6, data_msb);
        cc(chan, 38, data_lsb);
    }

    // Sends an NRPN address and a data entry MSB then LSB.
    void nrpn(int chan, int nrpn_msb, int nrpn_lsb, int data_msb, int data_lsb)
    {
        // Same order as rpn(). Controller 99 marks the NRPN as active for the data entry that
        // follows.
        cc(chan, 99, nrpn_msb);
        cc(chan, 98, nrpn_lsb);
        cc(chan, 6, data_msb);
        cc(chan, 38, data_lsb);
    }

    std::vector<mirel_voice_t *> playing_voices()
    {
        // The buffer is zeroed so unused slots read as null. The loop below stops at the first
        // null entry or after 64 voices.
        mirel_voice_t *buf[65] = {};
        mirel_synth_get_voicelist(synth, buf, 64, -1);
        std::vector<mirel_voice_t *> result;
        for (int i = 0; i < 64 && buf[i] != nullptr; i++)
            result.push_back(buf[i]);
        return result;
    }

    mirel_voice_t *voice_of_key(int key)
    {
        // Returns the first playing voice with this key, or nullptr. Tests here start each key
        // once, so the first match is the wanted voice.
        for (mirel_voice_t *voice : playing_voices())
            if (mirel_voice_get_key(voice) == key)
                return voice;
        return nullptr;
    }

    // Released here means the voice has taken its note-off. It may still be sounding.
    static bool released(const mirel_voice_t *voice) { return voice->has_noteoff != 0; }

    void render()
    {
        // Renders 64 frames. Tests that need a stopped voice to leave the voice list call this
        // twice.
        float left[64], right[64];
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
    }

    mirel_settings_t *settings = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
    mirel_synth_t *synth = nullptr;
};

// Accepted ranges are channel 0..15, controller 0..127 and value 0..127. Every out-of-range call
// fails and leaves controller 7 at its default of 100.
TEST_F(ControlChangeTest, RejectsBadArguments)
{
    EXPECT_EQ(mirel_synth_cc(nullptr, 0, 7, 100), MIREL_FAILED);
    EXPECT_EQ(cc(-1, 7, 100), MIREL_FAILED);
    EXPECT_EQ(cc(16, 7, 100), MIREL_FAILED);
    EXPECT_EQ(cc(0, -1, 100), MIREL_FAILED);
    EXPECT_EQ(cc(0, 128, 100), MIREL_FAILED);
    EXPECT_EQ(cc(0, 7, -1), MIREL_FAILED);
    EXPECT_EQ(cc(0, 7, 128), MIREL_FAILED);
    EXPECT_EQ(get_cc(0, 7), 100);
}

TEST_F(ControlChangeTest, StoresValueAndLogsWhenVerbose)
{
    create("gs", 1);
    // The expected line is "cc", two tabs, then channel, controller and value separated by tabs.
    EXPECT_EQ(cc(3, 7, 55), MIREL_OK);
    EXPECT_EQ(get_cc(3, 7), 55);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "cc\t\t3\t7\t55"));
}

TEST_F(ControlChangeTest, PlainControllerReachesSoundingVoices)
{
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    mirel_voice_t *voice = voice_of_key(60);
    ASSERT_NE(voice, nullptr);
    // Compares the pan generator's mod part before and after. Full right, 127, must raise it on
    // the voice already sounding.
    const double pan_before = voice->gens[MIREL_GEN_PAN].mod;
    EXPECT_EQ(cc(0, 10, 127), MIREL_OK);
    EXPECT_GT(voice->gens[MIREL_GEN_PAN].mod, pan_before);
}

// ---- RPN ----

TEST_F(ControlChangeTest, RpnPitchBendRangeTakesCentsFromLsb)
{
    // RPN 0/0 is pitch bend range. MSB 12 semitones plus LSB 50 cents gives 12.5, but the public
    // getter reports whole semitones only, 12.
    rpn(0, 0, 0, 12, 50);
    EXPECT_FLOAT_EQ(channel(0)->pitch_wheel_sensitivity, 12.5f);
    int sens = 0;
    EXPECT_EQ(mirel_synth_get_pitch_wheel_sens(synth, 0, &sens), MIREL_OK);
    EXPECT_EQ(sens, 12);
}

TEST_F(ControlChangeTest, DataEntryIgnoredAfterRpnMsbChanged)
{
    // The RPN address changes to 1/0 before data entry arrives. The value is still stored in
    // controller 6, but the bend range keeps its default of 2 semitones.
    cc(0, 101, 0);
    cc(0, 100, 0);
    cc(0, 101, 1);
    EXPECT_EQ(cc(0, 6, 12), MIREL_OK);
    EXPECT_EQ(get_cc(0, 6), 12);
    EXPECT_FLOAT_EQ(channel(0)->pitch_wheel_sensitivity, 2.0f);
}

TEST_F(ControlChangeTest, RpnTuneSetsGeneratorOffsets)
{
    struct Case {
        int rpn_lsb, msb, lsb, gen;
        float expected;
    };
    // Fine tune scales centred 14-bit data to ±100 cents: 64/1 is 8193, one step of 100/8192
    // cents, and 0/0 gives -100. Coarse tune is the MSB in semitones from 64 and ignores the LSB:
    // 70 gives 6 and 40 gives -24 even with LSB 99.
    const Case cases[] = {
        {1, 96, 0, MIREL_GEN_FINETUNE, 50.0f}, // (12288 - 8192) × 100 / 8192 cents
        {1, 64, 1, MIREL_GEN_FINETUNE, 0.01220703125f}, {1, 0, 0, MIREL_GEN_FINETUNE, -100.0f},
        {2, 70, 0, MIREL_GEN_COARSETUNE, 6.0f},         {2, 40, 99, MIREL_GEN_COARSETUNE, -24.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("RPN " + std::to_string(c.rpn_lsb) + " data " + std::to_string(c.msb) + "/" +
                     std::to_string(c.lsb));
        // All cases use channel 1. Each rpn() sets its generator again, so each check sees only
        // its own value.
        rpn(1, 0, c.rpn_lsb, c.msb, c.lsb);
        EXPECT_FLOAT_EQ(mirel_synth_get_gen(synth, 1, c.gen), c.expected);
    }
}

TEST_F(ControlChangeTest, RpnTuneReachesEveryVoiceOfTheChannel)
{
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 1, 62, 100), MIREL_OK);
    // Coarse tune MSB 76 is 76 - 64 = 12 semitones. The voice on channel 1 must keep a zero
    // offset.
    rpn(0, 0, 2, 76, 0);
    mirel_voice_t *on_channel = voice_of_key(60);
    mirel_voice_t *elsewhere = voice_of_key(62);
    ASSERT_NE(on_channel, nullptr);
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_DOUBLE_EQ(on_channel->gens[MIREL_GEN_COARSETUNE].nrpn, 12.0);
    EXPECT_DOUBLE_EQ(elsewhere->gens[MIREL_GEN_COARSETUNE].nrpn, 0.0);
}

TEST_F(ControlChangeTest, RpnTuningBankAndProgramSelectTuning)
{
    double pitch[128];
    for (int k = 0; k < 128; k++)
        pitch[k] = 100.0 * k + 10.0;
    // Installs a tuning at bank 1, program 2, with each key 10 cents sharp of 100 cents per key.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 1, 2, "shifted", pitch, 0), MIREL_OK);
    // RPN 4 selects only the tuning bank. With the program still 0 there is no tuning at 1/0, so
    // the channel has none until RPN 3 picks program 2.
    rpn(0, 0, 4, 1, 0);
    EXPECT_EQ(channel(0)->tuning_bank, 1);
    EXPECT_EQ(channel(0)->tuning, nullptr);
    rpn(0, 0, 3, 2, 0);
    EXPECT_EQ(channel(0)->tuning_program, 2);
    EXPECT_NE(channel(0)->tuning, nullptr);
}

TEST_F(ControlChangeTest, RpnAndNrpnSelectionClearDataEntry)
{
    // Data entry is set before any address. Selecting RPN MSB 0 must zero both bytes, and
    // selecting an NRPN then hands data entry over.
    cc(0, 6, 20);
    cc(0, 38, 30);
    cc(0, 101, 0);
    EXPECT_EQ(get_cc(0, 6), 0);
    EXPECT_EQ(get_cc(0, 38), 0);
    EXPECT_EQ(channel(0)->nrpn_active, 0);
    cc(0, 99, 120);
    EXPECT_EQ(channel(0)->nrpn_active, 1);
    // Selecting an RPN hands data entry back to the RPN.
    cc(0, 100, 0);
    EXPECT_EQ(channel(0)->nrpn_active, 0);
}

// ---- SoundFont NRPN ----

TEST_F(ControlChangeTest, SoundFontNrpnAboveGeneratorRangeIsIgnored)
{
    // LSB 101 then 8 spell parameter 1008, which names no generator. Data entry therefore resets
    // the number to 0 and changes nothing.
    cc(0, 99, 120);
    cc(0, 98, 101);
    cc(0, 98, 8);
    EXPECT_EQ(channel(0)->nrpn_param, 1008);
    EXPECT_EQ(cc(0, 6, 65), MIREL_OK);
    EXPECT_EQ(channel(0)->nrpn_param, 0);
    for (int g = 0; g < MIREL_GEN_LAST; g++)
        EXPECT_EQ(mirel_synth_get_gen(synth, 0, g), 0.0f) << "generator " << g;
}

TEST_F(ControlChangeTest, SoundFontNrpnSetsScaledOffset)
{
    create("gs", 1);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    cc(0, 99, 120);
    cc(0, 98, 8);
    EXPECT_EQ(cc(0, 6, 72), MIREL_OK);
    // For the cutoff, SoundFont NRPN data is centred and doubled: 72 × 128 = 9216, minus 8192 is
    // 1024, times 2 is 2048. These are the raw and scaled values the log shows.
    EXPECT_FLOAT_EQ(mirel_synth_get_gen(synth, 0, MIREL_GEN_FILTERFC), (72 * 128 - 8192) * 2.0f);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "NRPN\t0\t8\t9216\t2048.000000"));
    // After data entry applies, the parameter number resets. The voice already sounding receives
    // the offset in its nrpn part.
    EXPECT_EQ(channel(0)->nrpn_param, 0);
    mirel_voice_t *voice = voice_of_key(60);
    ASSERT_NE(voice, nullptr);
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_FILTERFC].nrpn, 2048.0);
}

TEST_F(ControlChangeTest, SoundFontNrpnAppliesOnlyOnDataEntryMsb)
{
    cc(0, 99, 120);
    cc(0, 98, 8);
    // A data entry LSB alone is stored but applies nothing, and the parameter number stays
    // selected.
    EXPECT_EQ(cc(0, 38, 100), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_gen(synth, 0, MIREL_GEN_FILTERFC), 0.0f);
    EXPECT_EQ(channel(0)->nrpn_param, 8);
    // The LSB sent earlier still counts as the low bits of the MSB's data.
    cc(0, 6, 72);
    // (72 × 128 + 100 - 8192) × 2 = 2248.
    EXPECT_FLOAT_EQ(mirel_synth_get_gen(synth, 0, MIREL_GEN_FILTERFC), (72 * 128 + 100 - 8192) * 2.0f);
}

TEST_F(ControlChangeTest, SoundFontNrpnLsbSpellsGeneratorNumber)
{
    struct Case {
        std::vector<int> lsbs;
        int expected_param;
        bool applies; // false: the last LSB is 100..102, so data entry waits for more digits
        int gen;      // the generator data entry 70/0 sets, or -1
        float expected_offset;
    };
    // Plain LSBs add to the number, while 100, 101 and 102 add 100, 1000 and 10000: 101, 100, 5
    // gives 1105, and 8 then 100 gives 108. Data 70/0 is 8960 - 8192 = 768. Pan takes it unscaled,
    // and mod env to pitch doubles it to 1536. Numbers 102 and 1105 name no generator.
    const Case cases[] = {
        {{10, 7}, 17, true, MIREL_GEN_PAN, 768.0f},
        {{103, 7}, 7, true, MIREL_GEN_MODENVTOPITCH, 1536.0f}, // 103 adds nothing
        {{100, 2}, 102, true, -1, 0.0f},
        {{101, 100, 5}, 1105, true, -1, 0.0f},
        {{102}, 10000, false, -1, 0.0f},
        {{8, 100}, 108, false, -1, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("generator number " + std::to_string(c.expected_param));
        // Each case recreates the synthesizer, so the parameter number and the generators start
        // from zero.
        create("gs", 0);
        cc(0, 99, 120);
        for (int v : c.lsbs)
            cc(0, 98, v);
        EXPECT_EQ(channel(0)->nrpn_param, c.expected_param);
        EXPECT_EQ(cc(0, 6, 70), MIREL_OK);
        EXPECT_EQ(channel(0)->nrpn_param, c.applies ? 0 : c.expected_param);
        for (int g = 0; g < MIREL_GEN_LAST; g++)
            EXPECT_EQ(mirel_synth_get_gen(synth, 0, g), g == c.gen ? c.expected_offset : 0.0f) << "generator " << g;
    }
}

// ---- Roland GS NRPN ----

TEST_F(ControlChangeTest, GsVibratoNrpnDependsOnBankStyle)
{
    struct Case {
        const char *style;
        bool translated;
    };
    // Only the GS style turns NRPN 1/9 into controller 77. The other styles leave 77 at its reset
    // value.
    const Case cases[] = {{"gs", true}, {"xg", false}, {"gm", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.style);
        create(c.style, 1);
        // NRPN MSB 1 with LSB 9 is the vibrato parameter that the log reports as GS NRPN 9.
        cc(0, 99, 1);
        cc(0, 98, 9);
        EXPECT_EQ(cc(0, 6, 80), MIREL_OK);
        EXPECT_EQ(get_cc(0, 77), c.translated ? 80 : 64); // 64: the sound controllers' reset value
        EXPECT_EQ(log.contains(MIREL_LOG_INFO, "Translating Roland GS NRPN 9 to CC 77"), c.translated);
        EXPECT_EQ(log.contains(MIREL_LOG_INFO, "cc\t\t0\t77\t80"), c.translated);
    }
}

TEST_F(ControlChangeTest, GsNrpnOutsideVibratoIsIgnored)
{
    create("gs", 1);
    cc(0, 99, 1);
    // LSB 11 has no translation, so data entry is logged as ignored and controllers 76 to 78 keep
    // their reset value of 64.
    cc(0, 98, 11);
    EXPECT_EQ(cc(0, 6, 80), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "Ignoring unknown Roland GS NRPN 11"));
    for (int n = 76; n <= 78; n++)
        EXPECT_EQ(get_cc(0, n), 64);
}

// ---- AWE32 NRPN ----

double tc(double seconds)
{
    // Seconds to timecents: tc(1) is 0 and tc(2) is 1200, the unit of the expected envelope and
    // LFO times.
    return 1200.0 * std::log2(seconds);
}

TEST_F(ControlChangeTest, Awe32NrpnConvertsToGeneratorOverrides)
{
    struct Case {
        int n, msb, lsb, gen;
        double expected;
    };
    // Data is MSB × 128 + LSB - 8192. Delays, decays and releases take 4 ms per step: 72/0 is 1024
    // steps, 4.096 s, and 64/10 is 0.04 s. Attack and hold take 1 ms per step: 66/0 is 0.256 s.
    // The 127/127 cases, data 8191, show each limit. Zero or negative delay gives -32768. LFO
    // rates take 0.084 Hz per step in absolute cents, 6900 + 1200 log2(f / 440).
    const Case cases[] = {
        {0, 72, 0, MIREL_GEN_MODLFODELAY, tc(1024 * 0.004)},
        {0, 64, 0, MIREL_GEN_MODLFODELAY, -32768.0}, // zero delay
        {2, 127, 127, MIREL_GEN_VIBLFODELAY, tc(5900 * 0.004)},
        {4, 60, 0, MIREL_GEN_MODENVDELAY, -32768.0}, // negative data clamps to 0
        {10, 66, 0, MIREL_GEN_VOLENVDELAY, tc(256 * 0.004)},
        {1, 64, 100, MIREL_GEN_MODLFOFREQ, 6900.0 + 1200.0 * std::log2(8.4 / 440.0)},
        {3, 64, 1, MIREL_GEN_VIBLFOFREQ, 6900.0 + 1200.0 * std::log2(0.084 / 440.0)},
        {5, 66, 0, MIREL_GEN_MODENVATTACK, tc(0.256)},
        {11, 127, 127, MIREL_GEN_VOLENVATTACK, tc(5.94)},
        {6, 127, 127, MIREL_GEN_MODENVHOLD, tc(8.191)},
        {12, 65, 0, MIREL_GEN_VOLENVHOLD, tc(0.128)},
        {7, 70, 0, MIREL_GEN_MODENVDECAY, tc(3.072)},
        {9, 127, 127, MIREL_GEN_MODENVRELEASE, tc(5940 * 0.004)},
        {13, 65, 0, MIREL_GEN_VOLENVDECAY, tc(0.512)},
        {15, 64, 10, MIREL_GEN_VOLENVRELEASE, tc(0.04)},
        {8, 64, 10, MIREL_GEN_MODENVSUSTAIN, 75.0},
        {14, 0, 127, MIREL_GEN_VOLENVSUSTAIN, 952.5},
        {17, 64, 100, MIREL_GEN_MODLFOTOPITCH, 937.5},
        {18, 63, 0, MIREL_GEN_VIBLFOTOPITCH, -127 * 9.375},
        {19, 63, 78, MIREL_GEN_MODENVTOPITCH, -50 * 9.375},
        {20, 64, 64, MIREL_GEN_MODLFOTOVOL, 120.0},
        {21, 64, 100, MIREL_GEN_FILTERFC, 10400.0},
        {22, 64, 127, MIREL_GEN_FILTERQ, 127 * 1.7322834645669292},
        {23, 64, 100, MIREL_GEN_MODLFOTOFILTERFC, 63 * 56.25},
        {23, 63, 28, MIREL_GEN_MODLFOTOFILTERFC, -64 * 56.25},
        {24, 63, 28, MIREL_GEN_MODENVTOFILTERFC, -100 * 56.25},
        {25, 65, 0, MIREL_GEN_CHORUSSEND, 100.0},
        {25, 72, 0, MIREL_GEN_CHORUSSEND, 255.0 / 256.0 * 200.0},
        {26, 64, 64, MIREL_GEN_REVERBSEND, 50.0},
    };
    // Depth cases use the same data. Pitch takes 9.375 cents per step; LFO to pitch stops at -127,
    // so 63/0, which is -128, gives -127. Filter depth takes 56.25 cents per step, with LFO to
    // filter kept within -64..63 and env to filter not. Chorus and reverb take 200/256 per step,
    // with chorus stopping at 255 steps.
    for (const Case &c : cases) {
        SCOPED_TRACE("AWE32 NRPN " + std::to_string(c.n) + " data " + std::to_string(c.msb) + "/" +
                     std::to_string(c.lsb));
        nrpn(2, 127, c.n, c.msb, c.lsb);
        // Each NRPN must mark its generator override as set and hold the converted value.
        const mirel_gen_override_t &o = channel(2)->gen_override[c.gen];
        EXPECT_EQ(o.set, 1);
        EXPECT_NEAR(o.value, c.expected, 1e-6);
    }
}

TEST_F(ControlChangeTest, Awe32LfoFrequencyZeroIsLowestFrequency)
{
    // Data 64/0 means rate 0, whose log2 would be minus infinity. The override instead holds the
    // generator's lowest frequency.
    nrpn(0, 127, 1, 64, 0);
    const mirel_gen_override_t &o = channel(0)->gen_override[MIREL_GEN_MODLFOFREQ];
    EXPECT_EQ(o.set, 1);
    EXPECT_TRUE(std::isfinite(o.value));
    EXPECT_DOUBLE_EQ(o.value, mirel_gen_info[MIREL_GEN_MODLFOFREQ].min);
}

TEST_F(ControlChangeTest, Awe32PitchNrpnBendsPitch)
{
    // NRPN 16 sets the pitch wheel to the raw, uncentred data, 32 × 128 + 5 = 4101, and sets no
    // generator override.
    nrpn(0, 127, 16, 32, 5);
    int bend = 0;
    EXPECT_EQ(mirel_synth_get_pitch_bend(synth, 0, &bend), MIREL_OK);
    EXPECT_EQ(bend, 32 * 128 + 5);
    for (int g = 0; g < MIREL_GEN_LAST; g++)
        EXPECT_EQ(channel(0)->gen_override[g].set, 0) << "generator " << g;
}

TEST_F(ControlChangeTest, Awe32NrpnLogsRawDataAndConversions)
{
    create("gs", 1);
    // The raw data is 64 × 128 + 100 = 8292, 0x2064. The converted cutoff, 10400 cents, is logged
    // at debug level.
    nrpn(0, 127, 21, 64, 100);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "AWE32 NRPN RAW: Chan 0, Gen 21, data 8292 | 0x2064, MSB: 64, LSB: 100"));
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "AWE32 IIR Fc: 10400.000000 cents"));

    struct Case {
        int n, msb, lsb;
        const char *text;
    };
    // Q data 127 gives 127 × 1.732… = 220 cB. Filter depth data 10 gives 10 × 56.25 = 562.5 cents.
    // Chorus 128 × 200/256 = 100 and reverb 64 × 200/256 = 50.
    const Case cases[] = {
        {22, 64, 127, "AWE32 IIR Q: 220.000000 cB"},
        {23, 64, 10, "AWE32 MOD LFO TO FILTER Fc: 562.500000 cents"},
        {24, 64, 10, "AWE32 MOD ENV TO FILTER Fc: 562.500000 cents"},
        {25, 65, 0, "AWE32 Chorus: 100.000000"},
        {26, 64, 64, "AWE32 Reverb: 50.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        nrpn(0, 127, c.n, c.msb, c.lsb);
        EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, c.text));
    }
}

TEST_F(ControlChangeTest, Awe32UnknownEffectIsIgnored)
{
    nrpn(0, 127, 27, 70, 0);
    // The message appears twice, matching the data entry MSB and LSB that nrpn() sends, and no
    // override is set.
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "Ignoring unknown AWE32 NRPN targeting effect 27"), 2);
    for (int g = 0; g < MIREL_GEN_LAST; g++)
        EXPECT_EQ(channel(0)->gen_override[g].set, 0) << "generator " << g;
}

TEST_F(ControlChangeTest, Awe32RealtimeGeneratorsReachSoundingVoices)
{
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    mirel_voice_t *voice = voice_of_key(60);
    ASSERT_NE(voice, nullptr);
    // Saved so the test can show later that a change of envelope depth leaves this voice alone.
    const double env_to_fc_before = voice->gens[MIREL_GEN_MODENVTOFILTERFC].val;

    // Cutoff data 100 is 10400 cents and goes straight into the playing voice's value. The log
    // names the voice id and generator 8.
    nrpn(0, 127, 21, 64, 100);
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_FILTERFC].val, 10400.0);
    const std::string adjusting =
        "AWE32 Realtime: adjusting voice id " + std::to_string(mirel_voice_get_id(voice)) + ", generator 8, chan 0";
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, adjusting));

    // The envelope's depth is fixed when the note starts: only later notes get it.
    nrpn(0, 127, 24, 63, 28);
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_MODENVTOFILTERFC].val, env_to_fc_before);
    EXPECT_EQ(channel(0)->gen_override[MIREL_GEN_MODENVTOFILTERFC].set, 1);
}

// ---- Pedals ----

TEST_F(ControlChangeTest, SustainHoldsReleasedKeysUntilPedalUp)
{
    // The pedal goes down before the notes, so releasing 60 and 64 leaves them sustained instead
    // of released.
    ASSERT_EQ(cc(0, 64, 127), MIREL_OK);
    for (int key : {60, 64, 67})
        ASSERT_EQ(mirel_synth_noteon(synth, 0, key, 100), MIREL_OK);
    mirel_synth_noteoff(synth, 0, 60);
    mirel_synth_noteoff(synth, 0, 64);
    // Set by hand so the test can check that pedal up also clears the held mono key.
    channel(0)->sustained_mono_key = 64;

    // Pressing again changes nothing.
    EXPECT_EQ(cc(0, 64, 127), MIREL_OK);
    for (int key : {60, 64}) {
        mirel_voice_t *voice = voice_of_key(key);
        ASSERT_NE(voice, nullptr);
        EXPECT_TRUE(mirel_voice_is_sustained(voice));
        EXPECT_FALSE(released(voice));
    }

    // Pedal up releases only the keys already let go. Key 67 is still held and stays on.
    EXPECT_EQ(cc(0, 64, 0), MIREL_OK);
    EXPECT_TRUE(released(voice_of_key(60)));
    EXPECT_TRUE(released(voice_of_key(64)));
    EXPECT_FALSE(released(voice_of_key(67)));
    EXPECT_TRUE(mirel_voice_is_on(voice_of_key(67)));
    EXPECT_EQ(channel(0)->sustained_mono_key, MIREL_CHANNEL_INVALID_NOTE);
}

TEST_F(ControlChangeTest, SostenutoHoldsOnlyNotesStartedBeforeIt)
{
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    EXPECT_EQ(cc(0, 66, 127), MIREL_OK);
    // Pressing sostenuto records the next note id. Only notes with an earlier id, here 60, are
    // held; 64 starts after and releases normally.
    EXPECT_EQ(channel(0)->sostenuto_order_id, synth->next_note_id);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 64, 100), MIREL_OK);
    mirel_synth_noteoff(synth, 0, 60);
    mirel_synth_noteoff(synth, 0, 64);

    mirel_voice_t *held = voice_of_key(60);
    mirel_voice_t *later = voice_of_key(64);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(mirel_voice_is_sostenuto(held));
    EXPECT_FALSE(released(held));
    EXPECT_TRUE(released(later));

    // The sustain pedal going up does not end a note that sostenuto holds.
    cc(0, 64, 0);
    EXPECT_FALSE(released(held));
    EXPECT_EQ(cc(0, 66, 0), MIREL_OK);
    // Sostenuto up releases the note it held, because its key is already up.
    EXPECT_TRUE(released(held));
}

TEST_F(ControlChangeTest, PortamentoSwitchOffForgetsPreviousNote)
{
    // prev_note is the note a glide would start from. The legato flag is set by hand to stand for
    // a legato note still held.
    channel(0)->prev_note = 60;
    channel(0)->mode_flags |= MIREL_CHANNEL_LEGATO_PLAYING;
    cc(0, 65, 0);
    EXPECT_EQ(channel(0)->prev_note, 60); // a legato note is still held
    channel(0)->mode_flags &= ~MIREL_CHANNEL_LEGATO_PLAYING;
    // Switching portamento on keeps prev_note. Only switching it off while no legato note is held
    // forgets it.
    cc(0, 65, 127);
    EXPECT_EQ(channel(0)->prev_note, 60);
    cc(0, 65, 0);
    EXPECT_EQ(channel(0)->prev_note, MIREL_CHANNEL_INVALID_NOTE);
}

TEST_F(ControlChangeTest, PortamentoTimeLsbSwitchesAutoStyleToLinear)
{
    // Starts clear. In the default time mode, portamento time LSB (controller 37) sets the flag.
    EXPECT_EQ(synth->portamento_lsb_seen, 0);
    cc(0, 37, 10);
    EXPECT_EQ(synth->portamento_lsb_seen, 1);

    // After switching to time mode 1, the same LSB leaves the flag at 0.
    ASSERT_EQ(mirel_synth_set_portamento_time_mode(synth, 1), MIREL_OK);
    cc(0, 37, 10);
    EXPECT_EQ(synth->portamento_lsb_seen, 0);
}

TEST_F(ControlChangeTest, BankSelectFollowsStyle)
{
    struct Case {
        const char *style;
        int msb, lsb, expected_bank;
    };
    // MSB 5 and LSB 3: gm ignores both, gs takes the MSB, xg takes the LSB, and mma combines them,
    // 5 × 128 + 3 = 643.
    const Case cases[] = {{"gm", 5, 3, 0}, {"gs", 5, 3, 5}, {"xg", 5, 3, 3}, {"mma", 5, 3, 5 * 128 + 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.style);
        create(c.style, 0);
        EXPECT_EQ(cc(0, 0, c.msb), MIREL_OK);
        EXPECT_EQ(cc(0, 32, c.lsb), MIREL_OK);
        int font_id = -1, bank = -1, prog = -1;
        ASSERT_EQ(mirel_synth_get_program(synth, 0, &font_id, &bank, &prog), MIREL_OK);
        EXPECT_EQ(bank, c.expected_bank);
    }
}

TEST_F(ControlChangeTest, LegatoSwitchReleaseKeepsNewestNote)
{
    // With the legato switch on, both notes go into the channel's mono list. Switching it off
    // keeps only the newest, 62.
    cc(0, 68, 127);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 62, 100), MIREL_OK);
    EXPECT_EQ(channel(0)->mono_count, 2);
    cc(0, 68, 0);
    EXPECT_EQ(channel(0)->mono_count, 1);
    EXPECT_EQ(channel(0)->mono_list[channel(0)->mono_last].note, 62);
}

TEST_F(ControlChangeTest, BreathStartsAndStopsNotesWithBreathSync)
{
    // In breath sync with legato on, a note-on starts no voice. The voice starts when breath
    // controller 2 becomes non-zero and is released when breath returns to 0.
    ASSERT_EQ(mirel_synth_set_breath_mode(synth, 0, MIREL_CHANNEL_BREATH_SYNC), MIREL_OK);
    cc(0, 68, 127);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    EXPECT_EQ(voice_of_key(60), nullptr);
    cc(0, 2, 90);
    mirel_voice_t *voice = voice_of_key(60);
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(channel(0)->prev_breath, 90);
    cc(0, 2, 0);
    EXPECT_TRUE(released(voice));
}

// ---- Reset and "off" messages ----

TEST_F(ControlChangeTest, ResetAllControllersKeepsVolumeAndPan)
{
    // Volume, pan and reverb send are set so the test can check that controller 121 keeps them.
    // Modulation, expression, sustain and pitch bend are set so it can check that they reset.
    cc(0, 7, 50);
    cc(0, 10, 20);
    cc(0, 91, 70);
    cc(0, 1, 90);
    cc(0, 11, 30);
    cc(0, 64, 127);
    ASSERT_EQ(mirel_synth_pitch_bend(synth, 0, 1000), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    mirel_synth_noteoff(synth, 0, 60);
    mirel_voice_t *voice = voice_of_key(60);
    ASSERT_NE(voice, nullptr);
    ASSERT_TRUE(mirel_voice_is_sustained(voice));

    // After the reset, modulation is 0, expression 127, sustain 0 and the wheel centred at 8192,
    // while 7, 10 and 91 keep their values. Lifting sustain this way ends the held voice.
    EXPECT_EQ(cc(0, 121, 0), MIREL_OK);
    EXPECT_EQ(get_cc(0, 7), 50);
    EXPECT_EQ(get_cc(0, 10), 20);
    EXPECT_EQ(get_cc(0, 91), 70);
    EXPECT_EQ(get_cc(0, 1), 0);
    EXPECT_EQ(get_cc(0, 11), 127);
    EXPECT_EQ(get_cc(0, 64), 0);
    int bend = 0;
    ASSERT_EQ(mirel_synth_get_pitch_bend(synth, 0, &bend), MIREL_OK);
    EXPECT_EQ(bend, 8192);
    EXPECT_TRUE(released(voice));
    // The voice hears the centred wheel at once.
    EXPECT_DOUBLE_EQ(voice->gens[MIREL_GEN_FINETUNE].mod, 0.0);
}

TEST_F(ControlChangeTest, AllNotesOffReleasesAndAllSoundOffStops)
{
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 1, 62, 100), MIREL_OK);
    // All notes off (123) releases only channel 0's note.
    EXPECT_EQ(cc(0, 123, 0), MIREL_OK);
    EXPECT_TRUE(released(voice_of_key(60)));
    EXPECT_FALSE(released(voice_of_key(62)));

    // All sound off (120) on channel 1 stops the voice rather than releasing it. After two renders
    // it is gone from the voice list.
    EXPECT_EQ(cc(1, 120, 0), MIREL_OK);
    render();
    render();
    EXPECT_EQ(voice_of_key(62), nullptr);
}

// ---- Channel mode messages ----

TEST_F(ControlChangeTest, ModeMessageOnNonBasicChannelFails)
{
    struct Case {
        int num;
        const char *name;
    };
    // Channel 1 is not a basic channel here, so each mode message sent on it fails with a warning.
    const Case cases[] = {{124, "OMNI_OFF"}, {125, "OMNI_ON"}, {126, "POLY_OFF"}, {127, "POLY_ON"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cc(1, c.num, 0), MIREL_FAILED);
        EXPECT_TRUE(log.contains(MIREL_LOG_WARN, std::string("Failed to set channel 1 to ") + c.name +
                                                     ": Operation illegal, because channel is currently no basic "
                                                     "channel."));
    }
    // A failed mode message must leave every channel enabled.
    for (int c = 0; c < 16; c++)
        EXPECT_NE(channel(c)->mode_flags & MIREL_CHANNEL_ENABLED, 0) << "channel " << c;
}

TEST_F(ControlChangeTest, ModeMessagesReconfigureGroup)
{
    struct Step {
        int num, value;
        int expected_mode, expected_last;
    };
    // Mode values follow from the steps: 0 omni on poly, 1 omni on mono, 2 omni off poly, 3 omni
    // off mono. Value 4 asks for four channels, so the last channel is 3.
    const Step steps[] = {
        {126, 4, 1, 3},  // mono on, four channels
        {124, 4, 3, 3},  // omni off keeps mono
        {127, 0, 2, 0},  // poly on keeps omni off: mode 2 is always one channel wide
        {125, 0, 0, 15}, // omni on: up to the last channel
    };
    for (const Step &s : steps) {
        const std::string text = "Successfully configured channel group, from channel 0 up to including chan " +
                                 std::to_string(s.expected_last) + " to mode 0x" + std::to_string(s.expected_mode);
        SCOPED_TRACE(text);
        EXPECT_EQ(cc(0, s.num, s.value), MIREL_OK);
        EXPECT_TRUE(log.contains(MIREL_LOG_INFO, text));
    }
    // Back in omni on poly mode, the low four bits hold only BASIC and ENABLED, and the group
    // spans all 16 channels.
    EXPECT_EQ(channel(0)->mode_flags & 0x0F, MIREL_CHANNEL_BASIC | MIREL_CHANNEL_ENABLED);
    EXPECT_EQ(channel(0)->group_size, 16);
}

TEST_F(ControlChangeTest, ModeMessageShrinkingGroupDisablesTheRest)
{
    // Mono with value 4 makes a group of channels 0 to 3. Channel 0 is basic with group size 4,
    // channels 1 to 3 are enabled members with size 0, and channels 4 to 15 are disabled.
    EXPECT_EQ(cc(0, 126, 4), MIREL_OK);
    EXPECT_EQ(channel(0)->mode_flags & 0x0F, MIREL_CHANNEL_POLY_OFF | MIREL_CHANNEL_BASIC | MIREL_CHANNEL_ENABLED);
    EXPECT_EQ(channel(0)->group_size, 4);
    for (int c = 1; c < 4; c++) {
        EXPECT_EQ(channel(c)->mode_flags & 0x0F, MIREL_CHANNEL_POLY_OFF | MIREL_CHANNEL_ENABLED) << c;
        EXPECT_EQ(channel(c)->group_size, 0) << c;
    }
    for (int c = 4; c < 16; c++)
        EXPECT_EQ(channel(c)->mode_flags & 0x0F, 0) << c;
    // A disabled channel that is no global channel drops controllers.
    EXPECT_EQ(cc(5, 7, 55), MIREL_FAILED);
    EXPECT_TRUE(
        log.contains(MIREL_LOG_INFO, "Ignoring cc7=55 - channel 5 is disabled and not a valid global channel either!"));
    // The rejected controller leaves the default volume of 100.
    EXPECT_EQ(channel(5)->cc[7], 100);
}

TEST_F(ControlChangeTest, ModeMessageFailsWhenGroupWouldOverlap)
{
    // Two basic channels, 0 and 4, each four channels wide. Asking channel 0 for eight channels
    // would reach into channel 4's group.
    ASSERT_EQ(mirel_synth_reset_basic_channel(synth, -1), MIREL_OK);
    ASSERT_EQ(mirel_synth_set_basic_channel(synth, 0, 0, 4), MIREL_OK);
    ASSERT_EQ(mirel_synth_set_basic_channel(synth, 4, 0, 4), MIREL_OK);
    log.clear();
    EXPECT_EQ(cc(0, 126, 8), MIREL_FAILED);
    // The failure leaves mode and group size unchanged and logs nothing at info level or above.
    EXPECT_EQ(channel(0)->mode_flags & MIREL_CHANNEL_MODE_MASK, 0);
    EXPECT_EQ(channel(0)->group_size, 4);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_INFO), 0);
}

// ---- Global channel of omni-off mono groups ----

TEST_F(ControlChangeTest, GlobalChannelControlsWholeMonoGroup)
{
    create("gs", 1);
    ASSERT_EQ(mirel_synth_reset_basic_channel(synth, -1), MIREL_OK);
    // Basic channel 1 in mode 3, omni off mono, three channels wide: channels 1 to 3. Channel 0,
    // just below the basic channel, acts as the group's global channel.
    ASSERT_EQ(mirel_synth_set_basic_channel(synth, 1, 3, 3), MIREL_OK);
    log.clear();

    // A controller on the global channel goes to every channel of the group and is logged for
    // each. It is not stored on channel 0 itself or on channel 4, which is outside the group.
    EXPECT_EQ(cc(0, 7, 55), MIREL_OK);
    EXPECT_EQ(channel(0)->cc[7], 100);
    for (int c = 1; c <= 3; c++) {
        EXPECT_EQ(channel(c)->cc[7], 55) << c;
        EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "cc\t\t" + std::to_string(c) + "\t7\t55")) << c;
    }
    EXPECT_EQ(channel(4)->cc[7], 100);
    // The processor runs for each channel of the group, not just the storage.
    rpn(0, 0, 0, 5, 0);
    for (int c = 1; c <= 3; c++)
        EXPECT_FLOAT_EQ(channel(c)->pitch_wheel_sensitivity, 5.0f) << c;
}

TEST_F(ControlChangeTest, GlobalChannelWrapsFromLastChannel)
{
    struct Case {
        int mode;
        bool global;
    };
    // Basic channel 0, two channels wide. Only in mode 3 does channel 15 act as the global
    // channel, reached by wrapping below channel 0. In the other modes channel 15 is disabled and
    // rejects the controller.
    const Case cases[] = {{3, true}, {2, false}, {1, false}, {0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        create("gs", 0);
        ASSERT_EQ(mirel_synth_reset_basic_channel(synth, -1), MIREL_OK);
        ASSERT_EQ(mirel_synth_set_basic_channel(synth, 0, c.mode, 2), MIREL_OK);
        log.clear();
        EXPECT_EQ(cc(15, 10, 30), c.global ? MIREL_OK : MIREL_FAILED);
        // Channel 0 keeps pan's reset value of 64 unless the global channel forwarded 30. Channel
        // 15 never stores the value itself.
        EXPECT_EQ(channel(0)->cc[10], c.global ? 30 : 64);
        EXPECT_EQ(channel(15)->cc[10], 64);
        EXPECT_EQ(log.contains(MIREL_LOG_INFO,
                               "Ignoring cc10=30 - channel 15 is disabled and not a valid global channel either!"),
                  !c.global);
    }
}

} // namespace
