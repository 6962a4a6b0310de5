// Poly/mono commands (basic channels, channel modes, legato, portamento, breath) and tuning
// commands.
#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "shell/command_fixture.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::CommandTest;

// Fixture for the poly/mono and tuning tests. It is CommandTest plus a LogCapture member held for
// each test body.
class PolyMonoCommands : public CommandTest
{
  protected:
    mirel_test::LogCapture log;
};

using TuningCommands = PolyMonoCommands;

const std::string modes_header = "Channel    , Status , Type         , Mode            , Nbr of channels\n";
const std::string breath_header = "Channel    , poly breath , mono breath , breath sync\n";
const std::string no_basic_channels = "Warning: no basic channels. All MIDI channels are disabled.\n"
                                      "Make use of setbasicchannels to set at least a default basic channel.\n";

// Builds the out-of-range channel message with the channel right-aligned in three columns. For
// example, outside("legatomode", 16) gives "legatomode: channel  16 is outside MIDI channel
// count(16)\n".
std::string outside(const char *command, int chan)
{
    char line[128];
    std::snprintf(line, sizeof line, "%s: channel %3d is outside MIDI channel count(16)\n", command, chan);
    return line;
}

// The default is one basic channel, 0, in poly omni on covering 16 channels. Resetting with no
// arguments removes all basic channels, and setbasicchannels with no arguments restores the
// default. A mode may be a name or a number. Channel 1 lies inside channel 0's group of four, so
// it is enabled as mono, while channel 4 lies outside the group and is disabled.
TEST_F(PolyMonoCommands, BasicChannelsAreSetResetAndListed)
{
    expect({
        {"basicchannels", "Basic channel:  0, poly omni on (0), nbr: 16\n", 0},
        {"resetbasicchannels", no_basic_channels, 0},
        {"basicchannels", no_basic_channels, 0},
        {"channelsmode 0", modes_header + "channel:  0, disabled\n", 0},
        {"setbasicchannels 0 mono_omnioff 4", "", 0},
        {"basicchannels", "Basic channel:  0, mono omni off(3), nbr:  4\n", 0},
        {"channelsmode 0 1 4",
         modes_header + "channel:  0, enabled, basic channel, mono omni off(3), nbr:  4\n" +
             "channel:  1, enabled, --           , mono            , --\n" + "channel:  4, disabled\n",
         0},
        {"setbasicchannels 8 1 2", "", 0},
        {"basicchannels", "Basic channel:  0, mono omni off(3), nbr:  4\nBasic channel:  8, mono omni on (1), nbr:  2\n",
         0},
        {"resetbasicchannels 8", "Basic channel:  0, mono omni off(3), nbr:  4\n", 0},
        {"setbasicchannels", "", 0},
        {"basicchannels", "Basic channel:  0, poly omni on (0), nbr: 16\n", 0},
    });
}

// Arguments come in chan-mode-count triples, and a trailing incomplete triple is named by its
// channel. A mode name is accepted only in the mode position.
TEST_F(PolyMonoCommands, BasicChannelArgumentsAreChecked)
{
    expect({
        {"setbasicchannels 0 mono", "setbasicchannels: invalid argument\n", -1},
        {"setbasicchannels 0 1 x", "setbasicchannels: invalid argument\n", -1},
        // A mode name only stands in the mode's place.
        {"setbasicchannels mono_omnion 1 1", "setbasicchannels: invalid argument\n", -1},
        {"setbasicchannels 0 1",
         "setbasicchannels: channel 0, too few argument, chan mode val [chan mode val]...\n\n", -1},
        {"setbasicchannels 0 0 0 5 1",
         "setbasicchannels: channel 5, too few argument, chan mode val [chan mode val]...\n\n", -1},
        // A refused triple is reported, the others are still done, and the command fails.
        {"resetbasicchannels", no_basic_channels, 0},
        {"setbasicchannels 16 0 0 4 poly_omnioff 2",
         "setbasicchannels: channel  16, mode   0, nbr   0, invalid argument\n", -1},
        {"basicchannels", "Basic channel:  4, poly omni off(2), nbr:  1\n", 0},
        {"resetbasicchannels x", "resetbasicchannels: invalid argument\n", -1},
        {"resetbasicchannels 99",
         "resetbasicchannels: channel  99, invalid argument\nBasic channel:  4, poly omni off(2), nbr:  1\n", -1},
    });
}

// An out-of-range channel fails the command, but the listed channels around it are still printed.
// The header is printed again after the error line. With no arguments, the listing is the header
// plus 16 channel lines, which is 17 newlines.
TEST_F(PolyMonoCommands, ChannelsModeReportsChannelsOutsideTheSynthesizer)
{
    expect({
        {"channelsmode x", "channelsmode: invalid argument\n", -1},
        {"channelsmode 99", modes_header + outside("channelsmode", 99), -1},
        {"channelsmode 3 99 5",
         modes_header + "channel:  3, enabled, --           , poly            , --\n" + outside("channelsmode", 99) +
             modes_header + "channel:  5, enabled, --           , poly            , --\n",
         -1},
    });
    const auto all = run("channelsmode");
    EXPECT_EQ(all.result, 0);
    const std::string first = modes_header + "channel:  0, enabled, basic channel, poly omni on (0), nbr: 16\n";
    EXPECT_EQ(all.output.substr(0, first.size()), first);
    EXPECT_EQ(std::count(all.output.begin(), all.output.end(), '\n'), 17);
}

// Legato and portamento modes are set in channel-mode pairs. A refused pair is reported while the
// valid pairs are applied. The default legato mode is 1, multi-retrigger, and the default
// portamento mode is 0, each note. Portamento mode 3 is refused.
TEST_F(PolyMonoCommands, LegatoAndPortamentoModes)
{
    expect({
        {"legatomode 0 1",
         "Channel    , legato mode\nlegatomode: channel   0, (1)multi-retrigger\nlegatomode: channel   1, "
         "(1)multi-retrigger\n",
         0},
        {"setlegatomode", "setlegatomode: too few argument, chan mode [chan mode]...\n", -1},
        {"setlegatomode 0", "setlegatomode: channel 0, too few argument, chan mode [chan mode]...\n\n", -1},
        {"setlegatomode 0 1 2", "setlegatomode: channel 2, too few argument, chan mode [chan mode]...\n\n", -1},
        {"setlegatomode 0 x", "setlegatomode: invalid argument\n", -1},
        // The refused pair is reported, the other one is still done.
        {"setlegatomode 0 0 1 5", "setlegatomode: channel   1, mode   5, invalid argument\n", -1},
        {"legatomode 0 1 16",
         "Channel    , legato mode\nlegatomode: channel   0, (0)retrigger\nlegatomode: channel   1, "
         "(1)multi-retrigger\n" +
             outside("legatomode", 16),
         -1},
        {"legatomode x", "legatomode: invalid argument\n", -1},
        {"portamentomode 2", "Channel    , portamento mode\nportamentomode: channel   2, (0)each note\n", 0},
        {"setportamentomode 2 2 3 1", "", 0},
        {"portamentomode 2 3",
         "Channel    , portamento mode\nportamentomode: channel   2, (2)staccato only\nportamentomode: channel   3, "
         "(1)legato only\n",
         0},
        {"setportamentomode 2", "setportamentomode: channel 2, too few argument, chan mode [chan mode]...\n\n", -1},
        {"setportamentomode 2 3", "setportamentomode: channel   2, mode   3, invalid argument\n", -1},
    });
    const auto all = run("legatomode");
    EXPECT_EQ(all.result, 0);
    // The header plus one line for each of the 16 channels.
    EXPECT_EQ(std::count(all.output.begin(), all.output.end(), '\n'), 17);
}

// Breath mode flags are set in quadruples of channel, poly, mono and sync. Setting channel 0 to
// poly on, mono off and sync on must read back from the synthesizer as the combined value 0x50.
// The last two commands also show that a refused quadruple does not stop the next one.
TEST_F(PolyMonoCommands, BreathModeFlags)
{
    const std::string all_off = "channel:  0, off         , off         , off        \n";
    int mode = -1;
    expect({
        {"breathmode 0", breath_header + all_off, 0},
        {"setbreathmode 0 1 0 1", "", 0},
        {"breathmode 0", breath_header + "channel:  0, on          , off         , on         \n", 0},
    });
    ASSERT_EQ(mirel_synth_get_breath_mode(synth, 0, &mode), MIREL_OK);
    EXPECT_EQ(mode, 0x50);
    const std::string too_few =
        "too few argument:\nchan 1/0(breath poly) 1/0(breath mono) 1/0(breath sync mono)[..]\n";
    expect({
        {"setbreathmode", "setbreathmode: " + too_few, -1},
        {"setbreathmode 0 1", "setbreathmode: channel 0, " + too_few + "\n", -1},
        {"setbreathmode 0 1 1 1 7 1", "setbreathmode: channel 7, " + too_few + "\n", -1},
        {"setbreathmode 0 on 1 1", "setbreathmode: invalid argument\n", -1},
        {"setbreathmode 16 1 1 1 0 0 1 0", outside("setbreathmode", 16), -1},
        {"breathmode 16 0", breath_header + outside("breathmode", 16) + breath_header +
                                "channel:  0, off         , on          , off        \n",
         -1},
        {"breathmode 0 16", breath_header + "channel:  0, off         , on          , off        \n" +
                                outside("breathmode", 16),
         -1},
    });
}

// Bank and program must each be within 0 to 127, and a tuning's name is stored literally. A pitch
// must be finite and non-negative. "tunings" lists tunings by bank and program.
TEST_F(TuningCommands, TuningsAreCreatedTunedListedAndDumped)
{
    expect({
        {"tunings", "No tunings available\n", 0},
        {"tuning just 0", "tuning: too few arguments.\n", -1},
        {"tuning just zero 0", "tuning: 2nd argument should be a number.\n", -1},
        {"tuning just 128 0", "tuning: invalid bank number.\n", -1},
        {"tuning just -1 0", "tuning: invalid bank number.\n", -1},
        {"tuning just 0 zero", "tuning: 3rd argument should be a number.\n", -1},
        {"tuning just 0 128", "tuning: invalid program number.\n", -1},
        {"tuning just 0 0", "", 0},
        {"tuning %s%n 1 127", "", 0},
        {"tunings", "000-000 just\n001-127 %s%n\n", 0},
        {"tune 0 0 60", "tune: too few arguments.\n", -1},
        {"tune x 0 60 1", "tune: 1st argument should be a number.\n", -1},
        {"tune 128 0 60 1", "tune: invalid bank number.\n", -1},
        {"tune 0 x 60 1", "tune: 2nd argument should be a number.\n", -1},
        {"tune 0 128 60 1", "tune: invalid program number.\n", -1},
        {"tune 0 0 x 1", "tune: 3rd argument should be a number.\n", -1},
        {"tune 0 0 128 1", "tune: invalid key number.\n", -1},
        {"tune 0 0 60 -1", "tune: invalid pitch.\n", -1},
        // NaN or an infinite pitch would reach the voices.
        {"tune 0 0 60 nan", "tune: invalid pitch.\n", -1},
        {"tune 0 0 60 inf", "tune: invalid pitch.\n", -1},
        {"tune 0 0 60 6000", "", 0},
        {"tune 0 0 61 6123.456", "", 0},
        {"dumptuning 0", "dumptuning: too few arguments.\n", -1},
        {"dumptuning x 0", "dumptuning: 1st argument should be a number.\n", -1},
        {"dumptuning 128 0", "dumptuning: invalid bank number.\n", -1},
        {"dumptuning 0 x", "dumptuning: 2nd argument should be a number.\n", -1},
        {"dumptuning 0 128", "dumptuning: invalid program number.\n", -1},
        {"dumptuning 5 5", "Tuning 005-005 does not exist.\n", -1},
    });
    // Untuned keys keep 100 cents per key, so key 5 is 500.00, while keys 60 and 61 take their
    // tuned values. The dump prints two decimals, so 6123.456 appears as 6123.46.
    std::string dump = "000-000 just:\n";
    for (int key = 0; key < 128; key++) {
        const double pitch = key == 60 ? 6000.0 : key == 61 ? 6123.456 : 100.0 * key;
        char line[64];
        std::snprintf(line, sizeof line, "key %03d, pitch %5.2f\n", key, pitch);
        dump += line;
    }
    expect({{"dumptuning 0 0", dump, 0}});
    EXPECT_NE(dump.find("key 061, pitch 6123.46\n"), std::string::npos);
    EXPECT_NE(dump.find("key 005, pitch 500.00\n"), std::string::npos);
}

// A channel number outside 0 to 15 is reported under the "tune:" prefix. Setting a channel to a
// tuning that does not exist creates it, and it is listed as "Unnamed".
TEST_F(TuningCommands, ChannelsTakeAndDropTunings)
{
    expect({
        {"settuning 0 0", "settuning: too few arguments.\n", -1},
        {"settuning x 0 0", "settuning: 1st argument should be a number.\n", -1},
        {"settuning 16 0 0", "tune: invalid channel number.\n", -1},
        {"settuning -1 0 0", "tune: invalid channel number.\n", -1},
        {"settuning 0 x 0", "settuning: 2nd argument should be a number.\n", -1},
        {"settuning 0 128 0", "settuning: invalid bank number.\n", -1},
        {"settuning 0 0 x", "settuning: 3rd argument should be a number.\n", -1},
        {"settuning 0 0 128", "settuning: invalid program number.\n", -1},
        {"tunings", "No tunings available\n", 0},
        // A channel given a tuning that does not exist yet gets an equal-tempered one.
        {"settuning 3 2 7", "", 0},
        {"tunings", "002-007 Unnamed\n", 0},
        {"resettuning", "resettuning: too few arguments.\n", -1},
        {"resettuning x", "resettuning: 1st argument should be a number.\n", -1},
        {"resettuning 16", "tune: invalid channel number.\n", -1},
        {"resettuning 3", "", 0},
    });
}

TEST_F(TuningCommands, ATunedKeySoundsAtItsNewPitch)
{
    // The pitch generator of the voice that is on, in cents.
    auto sounding_pitch = [this] {
        // Fetches up to eight voices, passing -1 as the last argument, and reads the pitch
        // generator of the first voice that is on. It returns -1 when no voice is on.
        mirel_voice_t *voices[8] = {};
        mirel_synth_get_voicelist(synth, voices, 8, -1);
        for (mirel_voice_t *voice : voices)
            if (voice != nullptr && mirel_voice_is_on(voice))
                return mirel_voice_gen_get(voice, MIREL_GEN_PITCH);
        return -1.0f;
    };
    // Key 60 of channel 0 sounds an octave up once the channel uses the tuning.
    expect({
        {"load {sf2}", "loaded SoundFont has ID 1 and bankofs=0\n", 0},
        {"tune 0 0 60 7200", "", 0},
        {"settuning 0 0 0", "", 0},
        {"noteon 0 60 100", "", 0},
    });
    // The tuned key 60 sounds at 7200 cents, one octave above its default of 6000.
    EXPECT_FLOAT_EQ(sounding_pitch(), 7200.0f);
    // The note-off comes first so the earlier voice is no longer on when the pitch is read. After
    // resettuning, key 60 returns to 100 cents per key, which gives 6000.
    expect({{"noteoff 0 60", "", 0}, {"resettuning 0", "", 0}, {"noteon 0 60 100", "", 0}});
    EXPECT_FLOAT_EQ(sounding_pitch(), 6000.0f);
}

} // namespace
