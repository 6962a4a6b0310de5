// Event commands (MIDI channel messages sent straight to the synthesizer) and settings
// commands (set, get, info, the listing of all settings).
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_fixture.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::CommandRunner;
using mirel_test::CommandTest;

class EventCommands : public CommandTest
{
  protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        // Every test here starts with the test SoundFont loaded. The load must report ID 1 and
        // bank offset 0, which the program checks below rely on.
        expect({{"load {sf2}", "loaded SoundFont has ID 1 and bankofs=0\n", 0}});
    }

    // The keys of the voices that sound on a channel.
    std::vector<int> sounding_keys(int chan)
    {
        // The array is zeroed, so slots the synthesizer leaves unfilled stay null and are skipped;
        // at most 16 voices are examined.
        mirel_voice_t *voices[16] = {};
        mirel_synth_get_voicelist(synth, voices, 16, -1);
        std::vector<int> keys;
        for (mirel_voice_t *voice : voices)
            if (voice != nullptr && mirel_voice_get_channel(voice) == chan && mirel_voice_is_on(voice))
                keys.push_back(mirel_voice_get_key(voice));
        return keys;
    }

    mirel_test::LogCapture log;
};

using SettingsCommands = EventCommands;

TEST_F(EventCommands, NotesNeedThreeNumbersAndTheSynthesizerDecides)
{
    // Missing or non-numeric arguments are rejected by the command with a message. Numbers the
    // synthesizer refuses, such as channel 16 or key 128, give -1 with no text. "6O" holds a
    // letter O, so it is invalid. The last line shows that a fractional key is taken as 60 and
    // that extra words are ignored.
    expect({
        {"noteon", "noteon: too few arguments\n", -1},
        {"noteon 0 60", "noteon: too few arguments\n", -1},
        {"noteon 0 sixty 100", "noteon: invalid argument\n", -1},
        {"noteon 0 60 loud", "noteon: invalid argument\n", -1},
        {"noteon 0 6O 100", "noteon: invalid argument\n", -1},
        {"noteon 16 60 100", "", -1},
        {"noteon 0 128 100", "", -1},
        // A number far beyond an int must not wrap around into a valid key (2^32 + 60).
        {"noteon 0 4294967356 100", "", -1},
        {"noteon 0 60.9 100 extra words", "", 0},
    });
    // Exactly one voice, key 60, sounds on channel 0 after the accepted note-on.
    EXPECT_EQ(sounding_keys(0), std::vector<int>{60});
    // Releasing a key that is not sounding gives -1 silently. Releasing 60 leaves channel 0 with
    // no sounding voice.
    expect({
        {"noteoff 0", "noteoff: too few arguments\n", -1},
        {"noteoff 0 key", "noteoff: invalid argument\n", -1},
        {"noteoff 0 61", "", -1},
        {"noteoff 0 60", "", 0},
    });
    EXPECT_TRUE(sounding_keys(0).empty());
}

TEST_F(EventCommands, PitchBendRangeControllersAndPrograms)
{
    int value = -1;
    // Channel 16 is past the 16 default channels, so the synthesizer refuses it.
    expect({
        {"pitch_bend 0", "pitch_bend: too few arguments\n", -1},
        {"pitch_bend 0 up", "pitch_bend: invalid argument\n", -1},
        {"pitch_bend 0 1000", "", 0},
        {"pitch_bend 16 1000", "", -1},
    });
    // The accepted bend of 1000 is stored unchanged on channel 0.
    ASSERT_EQ(mirel_synth_get_pitch_bend(synth, 0, &value), MIREL_OK);
    EXPECT_EQ(value, 1000);

    expect({
        {"pitch_bend_range 0", "pitch_bend_range: too few arguments\n", -1},
        {"pitch_bend_range 0 wide", "pitch_bend_range: invalid argument\n", -1},
        {"pitch_bend_range 3 12", "", 0},
        // The channel and the range are checked: an unchecked channel would write outside
        // the channels, a range beyond 72 semitones is no pitch wheel.
        {"pitch_bend_range 16 2", "", -1},
        {"pitch_bend_range -1 2", "", -1},
        {"pitch_bend_range 3 73", "", -1},
    });
    // Only the accepted range, 12 on channel 3, reached the synthesizer.
    ASSERT_EQ(mirel_synth_get_pitch_wheel_sens(synth, 3, &value), MIREL_OK);
    EXPECT_EQ(value, 12);

    // cc takes a channel, a controller and a value; the synthesizer refuses controller 128.
    expect({
        {"cc 0 7", "cc: too few arguments\n", -1},
        {"cc 0 volume 100", "cc: invalid argument\n", -1},
        {"cc 0 7 100", "", 0},
        {"cc 0 128 1", "", -1},
    });
    ASSERT_EQ(mirel_synth_get_cc(synth, 0, 7, &value), MIREL_OK);
    EXPECT_EQ(value, 100);

    int sfont = -1, bank = -1, prog = -1;
    expect({
        {"prog 2", "prog: too few arguments\n", -1},
        {"prog two 5", "prog: invalid argument\n", -1},
        {"prog 2 5", "", 0},
    });
    // The program change selects the loaded SoundFont (ID 1), bank 0 and program 5, which is
    // "second preset".
    ASSERT_EQ(mirel_synth_get_program(synth, 2, &sfont, &bank, &prog), MIREL_OK);
    EXPECT_EQ(sfont, 1);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(prog, 5);
}

TEST_F(EventCommands, SelectGoesThroughBankSelectOrOneSoundFont)
{
    int sfont = -1, bank = -1, prog = -1;
    // select takes a channel, a SoundFont ID, a bank and a program, and its messages are headed
    // "preset:".
    expect({
        {"select 0 0 128", "preset: too few arguments\n", -1},
        {"select 0 zero 128 0", "preset: invalid argument\n", -1},
        {"select 0 0 128 0", "", 0},
    });
    ASSERT_EQ(mirel_synth_get_program(synth, 0, &sfont, &bank, &prog), MIREL_OK);
    EXPECT_EQ(bank, 128);
    EXPECT_EQ(prog, 0);
    // The first line of the channel listing names the drum kit preset now on channel 0; its 17
    // characters are compared.
    EXPECT_EQ(run("channels").output.substr(0, 17), "chan 0, drum kit\n");
    // SoundFont 7 is not loaded and bank 20000 has no preset, so both fail, and channel 1 keeps
    // what the first line set, as checked below.
    expect({
        {"select 1 1 0 5", "", 0},
        {"select 1 7 0 5", "", -1},
        {"select 1 0 20000 0", "", -1},
    });
    ASSERT_EQ(mirel_synth_get_program(synth, 1, &sfont, &bank, &prog), MIREL_OK);
    EXPECT_EQ(sfont, 1);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(prog, 5);
}

TEST_F(SettingsCommands, GetShowsEachTypeAndNodes)
{
    // Numbers show three decimals and integers and switches show plain digits. Strings show as
    // stored, so the empty prompt gives an empty line, and a node path is reported as a node.
    expect({
        {"get", "get: too few arguments.\n", -1},
        {"get synth.gain", "0.200\n", 0},
        {"get synth.polyphony", "256\n", 0},
        {"get synth.reverb.active", "1\n", 0},
        {"get audio.sample-format", "16bits\n", 0},
        {"get shell.prompt", "\n", 0},
        {"get synth", "synth is a node\n", 0},
        {"get synth.reverb", "synth.reverb is a node\n", 0},
        {"get synth.nothing", "get: no such setting 'synth.nothing'.\n", -1},
    });
}

TEST_F(SettingsCommands, SetChangesValuesAndWarnsAboutSettingsThatAreNotRealtime)
{
    const std::string sample_rate_warning =
        "Warning: 'synth.sample-rate' is not a realtime setting, changes won't take effect.\n";
    // A refused value leaves the old one, so 0.5 stays after 11 and nan. A setting that is not
    // realtime gets a warning on each change but none when set to its current value. An
    // out-of-range value for it prints the error followed by the warning. The checks after the
    // list confirm that gain and polyphony reached the synthesizer.
    expect({
        {"set", "set: Too few arguments.\n", -1},
        {"set synth.gain", "set: Too few arguments.\n", -1},
        {"set synth.gain 0.5", "", 0},
        {"get synth.gain", "0.500\n", 0},
        {"set synth.gain 0.5", "", 0},
        {"set synth.gain 11", "set: Value out of range. Try 'info synth.gain' for valid ranges\n", -1},
        {"set synth.gain nan", "set: Value out of range. Try 'info synth.gain' for valid ranges\n", -1},
        {"get synth.gain", "0.500\n", 0},
        {"set synth.sample-rate 22050", sample_rate_warning, 0},
        {"get synth.sample-rate", "22050.000\n", 0},
        // The current value: nothing to do, nothing to warn about.
        {"set synth.sample-rate 22050", "", 0},
        {"set synth.sample-rate 1",
         "set: Value out of range. Try 'info synth.sample-rate' for valid ranges\n" + sample_rate_warning, -1},
        {"set audio.driver file",
         "Warning: 'audio.driver' is not a realtime setting, changes won't take effect.\n", 0},
        {"get audio.driver", "file\n", 0},
        {"set synth 1", "set: Parameter 'synth' is a node.\n", -1},
        {"set synth.nothing 1", "set: Parameter 'synth.nothing' not found.\n", -1},
        // 2^32 + 10 does not wrap around into 10.
        {"set synth.polyphony 4294967306",
         "set: Value out of range. Try 'info synth.polyphony' for valid ranges\n", -1},
        {"set synth.polyphony 10", "", 0},
    });
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 0.5f);
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 10);
}

TEST_F(SettingsCommands, SwitchesAcceptYesTrueAndTInAnyCase)
{
    // The words run in this order against one switch: "yes", "true" and "t" in any case set it,
    // while "no", "false", "0" and "off" clear it. "2" follows "Yes", so after its refusal the
    // switch still reads 1.
    const std::vector<std::pair<const char *, const char *>> words = {
        {"no", "0\n"}, {"yes", "1\n"}, {"false", "0\n"}, {"TRUE", "1\n"}, {"0", "0\n"},
        {"t", "1\n"},  {"off", "0\n"}, {"Yes", "1\n"},   {"2", "1\n"},
    };
    for (const auto &[word, shown] : words) {
        SCOPED_TRACE(word);
        const auto set = run(std::string("set synth.reverb.active ") + word);
        // "2" is out of range for a switch and leaves it as it was (on).
        EXPECT_EQ(set.result, std::string(word) == "2" ? -1 : 0);
        EXPECT_EQ(run("get synth.reverb.active").output, shown);
    }
}

TEST_F(SettingsCommands, RealtimeSettingsReachTheReverbChorusAndVoiceLimit)
{
    // Each realtime setting changed here is read back through the synthesizer's own getters.
    expect({
        {"set synth.reverb.room-size 0.7", "", 0},
        {"set synth.reverb.level 0.25", "", 0},
        {"set synth.chorus.nr 5", "", 0},
        {"set synth.chorus.depth 8", "", 0},
        {"set synth.polyphony 32", "", 0},
    });
    EXPECT_DOUBLE_EQ(mirel_synth_get_reverb_roomsize(synth), 0.7);
    EXPECT_DOUBLE_EQ(mirel_synth_get_reverb_level(synth), 0.25);
    EXPECT_EQ(mirel_synth_get_chorus_nr(synth), 5);
    EXPECT_DOUBLE_EQ(mirel_synth_get_chorus_depth(synth), 8.0);
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 32);
}

TEST_F(SettingsCommands, WithoutSynthesizerOrRouterNothingIsSaidAboutRealtime)
{
    // With settings only, changing a non-realtime setting prints no warning and still succeeds.
    CommandRunner settings_only(settings, nullptr, nullptr, nullptr);
    const auto result = settings_only.run("set synth.sample-rate 22050");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.result, 0);
    // Commands of other topics are not called without their object.
    EXPECT_EQ(settings_only.run("echo hi").result, 1);
    EXPECT_EQ(settings_only.run("echo hi").output, "");
}

TEST_F(SettingsCommands, InfoDescribesEachType)
{
    // Numbers and integers show value, range and default, and switches show True or False with
    // their default. Strings show default and options, so the sample format is changed first to
    // tell its value from its default. Nodes show only their type, and the empty prompt still
    // prints each line with an empty value.
    expect({
        {"info", "info: too few arguments.\n", -1},
        {"info synth.gain",
         "synth.gain:\n"
         "Type:          number\n"
         "Value:         0.200\n"
         "Minimum value: 0.000\n"
         "Maximum value: 10.000\n"
         "Default value: 0.200\n"
         "Real-time:     yes\n",
         0},
        {"info synth.reverb.active",
         "synth.reverb.active:\n"
         "Type:          boolean\n"
         "Value:         True\n"
         "Default value: True\n"
         "Real-time:     yes\n",
         0},
        {"info synth.midi-channels",
         "synth.midi-channels:\n"
         "Type:          integer\n"
         "Value:         16\n"
         "Minimum value: 16\n"
         "Maximum value: 256\n"
         "Default value: 16\n"
         "Real-time:     no\n",
         0},
        {"set audio.sample-format float", "Warning: 'audio.sample-format' is not a realtime setting, changes "
                                          "won't take effect.\n",
         0},
        {"info audio.sample-format",
         "audio.sample-format:\n"
         "Type:          string\n"
         "Value:         float\n"
         "Default value: 16bits\n"
         "Options:       16bits, float\n"
         "Real-time:     no\n",
         0},
        {"info shell.prompt",
         "shell.prompt:\n"
         "Type:          string\n"
         "Value:         \n"
         "Default value: \n"
         "Options:       \n"
         "Real-time:     no\n",
         0},
        {"info synth.reverb", "synth.reverb:\nType:          node\n", 0},
        {"info synth.nothing", "info: no such setting 'synth.nothing'.\n", -1},
    });
}

TEST_F(SettingsCommands, SettingsListsEveryValueInAColumn)
{
    std::vector<std::string> names;
    // Names are gathered in the order foreach gives, and the listing lines must follow that order.
    mirel_settings_foreach(settings, &names, [](void *data, const char *name, int) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
    });
    size_t width = 0;
    // width is the length of the longest name.
    for (const auto &name : names)
        width = std::max(width, name.size());
    // More than 40 settings, so the column is checked over many names.
    ASSERT_GT(names.size(), 40u);

    const auto listing = run("settings");
    EXPECT_EQ(listing.result, 0);
    std::vector<std::string> lines;
    std::istringstream in(listing.output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        // Each line is the name padded with spaces to width + 3, then the value. With a longest
        // name of 30 characters, "synth.gain" (10) is followed by 23 spaces and its value starts
        // at index 33.
        ASSERT_GE(lines[i].size(), width + 3);
        EXPECT_EQ(lines[i].substr(0, names[i].size()), names[i]);
        EXPECT_EQ(lines[i].substr(names[i].size(), width + 3 - names[i].size()),
                  std::string(width + 3 - names[i].size(), ' '));
    }
    // A name absent from the list yields "(missing)", which matches no expected value below.
    auto value_of = [&](const std::string &name) {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name)
                return lines[i].substr(width + 3);
        return std::string("(missing)");
    };
    EXPECT_EQ(value_of("synth.gain"), "0.200");
    EXPECT_EQ(value_of("synth.polyphony"), "256");
    // In this listing, switches read True or False, unlike the 1 or 0 that get prints.
    EXPECT_EQ(value_of("synth.reverb.active"), "True");
    EXPECT_EQ(value_of("synth.verbose"), "False");
    EXPECT_EQ(value_of("audio.sample-format"), "16bits");
    EXPECT_EQ(value_of("shell.prompt"), "");
}

} // namespace
