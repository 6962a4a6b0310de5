// The command table, and the general commands: help, quit, echo, sleep, voices, reset,
// SoundFont loading and listing, channels, interpolation, gain and command files.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_fixture.h"
#include "shell/shell_support.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::CommandStep;
using mirel_test::CommandTest;
using mirel_test::TempFile;

// One row of the expected command table: the command word, the help topic it is listed under, and
// the exact help line the shell must print for it, with padding included.
struct HelpRow {
    const char *name;
    const char *topic;
    const char *help;
};

// The 58 commands in the order the built-in table must hold them. Both the table test and every
// help expectation are built from these rows, so editing a row changes what both accept. Strings
// are compared byte for byte, including the column padding and the newline inside the tuning row.
const HelpRow expected_table[] = {
    {"help", "general",
     "help                       Shows help topics ('help TOPIC' for more info)"},
    {"quit", "general",
     "quit                       Quit the synthesizer"},
    {"source", "general",
     "source filename            Loads a file and parse every line as a command"},
    {"noteon", "event",
     "noteon chan key vel        Sends noteon"},
    {"noteoff", "event",
     "noteoff chan key           Sends noteoff"},
    {"pitch_bend", "event",
     "pitch_bend chan offset     Bends pitch"},
    {"pitch_bend_range", "event",
     "pitch_bend_range chn range Sets pitch bend range for the given midi channel"},
    {"cc", "event",
     "cc chan ctrl value         Sends control-change message"},
    {"prog", "event",
     "prog chan num              Sends program-change message"},
    {"select", "event",
     "select chan sfont bank prog  Combination of bank-select and program-change"},
    {"load", "general",
     "load file [reset] [bankofs] Loads SoundFont (reset=0|1, def=1; bankofs=n, n!=0)"},
    {"unload", "general",
     "unload id [reset]          Unloads SoundFont by ID (reset=0|1, default 1)"},
    {"reload", "general",
     "reload id                  Reload the SoundFont with the specified ID"},
    {"fonts", "general",
     "fonts                      Display the list of loaded SoundFonts"},
    {"inst", "general",
     "inst font                  Print out the available instruments for the font"},
    {"channels", "general",
     "channels [-verbose]        Print out preset of all channels"},
    {"interp", "general",
     "interp num                 Choose interpolation method for all channels"},
    {"interpc", "general",
     "interpc chan num           Choose interpolation method for one channel"},
    {"basicchannels", "polymono",
     "basicchannels                         Prints the list of basic channels"},
    {"resetbasicchannels", "polymono",
     "resetbasicchannels [chan1 chan2..]    Resets all or some basic channels"},
    {"setbasicchannels", "polymono",
     "setbasicchannels [chan mode val...]   Sets default, adds basic channels"},
    {"channelsmode", "polymono",
     "channelsmode [chan1 chan2..]          Prints channels mode"},
    {"legatomode", "polymono",
     "legatomode [chan1 chan2..]            Prints channels legato mode"},
    {"setlegatomode", "polymono",
     "setlegatomode chan mode [chan mode..] Sets legato mode"},
    {"portamentomode", "polymono",
     "portamentomode [chan1 chan2..]        Prints channels portamento mode"},
    {"setportamentomode", "polymono",
     "setportamentomode chan mode [chan mode..] Sets portamento mode"},
    {"breathmode", "polymono",
     "breathmode [chan1 chan2..]            Prints channels breath mode"},
    {"setbreathmode", "polymono",
     "setbreathmode chan poly(1/0) mono(1/0) breath_sync(1/0) [..] Sets breath mode"},
    {"gain", "general",
     "gain value                 Set the master gain (0 < gain < 5)"},
    {"voice_count", "general",
     "voice_count                Get number of active synthesis voices"},
    {"tuning", "tuning",
     "tuning name bank prog      Create a tuning with name, bank number, \n                           and program number (0 <= bank,prog <= 127)"},
    {"tune", "tuning",
     "tune bank prog key pitch   Tune a key"},
    {"settuning", "tuning",
     "settuning chan bank prog   Set the tuning for a MIDI channel"},
    {"resettuning", "tuning",
     "resettuning chan           Restore the default tuning of a MIDI channel"},
    {"tunings", "tuning",
     "tunings                    Print the list of available tunings"},
    {"dumptuning", "tuning",
     "dumptuning bank prog       Print the pitch details of the tuning"},
    {"reset", "general",
     "reset                      System reset (all notes off, reset controllers)"},
    {"set", "settings",
     "set name value             Set the value of a setting (must be a realtime setting to take effect immediately)"},
    {"get", "settings",
     "get name                   Get the value of a setting"},
    {"info", "settings",
     "info name                  Get information about a setting"},
    {"settings", "settings",
     "settings                   Print out all settings"},
    {"echo", "general",
     "echo arg                   Print arg"},
    {"sleep", "general",
     "sleep  duration            sleep duration (in ms)"},
    {"router_clear", "router",
     "router_clear               Clears all routing rules from the midi router"},
    {"router_default", "router",
     "router_default             Resets the midi router to default state"},
    {"router_begin", "router",
     "router_begin [note|cc|prog|pbend|cpress|kpress]: Starts a new routing rule"},
    {"router_chan", "router",
     "router_chan min max mul add      filters and maps midi channels on current rule"},
    {"router_par1", "router",
     "router_par1 min max mul add      filters and maps parameter 1 (key/ctrl nr)"},
    {"router_par2", "router",
     "router_par2 min max mul add      filters and maps parameter 2 (vel/cc val)"},
    {"router_end", "router",
     "router_end                 closes and commits the current routing rule"},
    {"player_start", "player",
     "player_start               Start playing from the beginning of current song"},
    {"player_stop", "player",
     "player_stop                Stop playing (cannot be executed in a user command file)"},
    {"player_cont", "player",
     "player_cont                Continue playing (cannot be executed in a user command file)"},
    {"player_seek", "player",
     "player_seek num            Move forward/backward in current song to +/-num ticks"},
    {"player_next", "player",
     "player_next                Move to next song (cannot be executed in a user command file)"},
    {"player_loop", "player",
     "player_loop num            Set loop number to num (-1 = loop forever)"},
    {"player_tempo_bpm", "player",
     "player_tempo_bpm num       Set tempo to num beats per minute"},
    {"player_tempo_int", "player",
     "player_tempo_int [mul]     Set internal tempo multiplied by mul (default mul=1.0)"},
};

// Builds the expected output of "help TOPIC": a leading newline, then the help line of every row
// whose topic matches exactly, in table order, each ending in a newline. "all" takes every row.
// For example, help_of("router") gives "\n" plus the seven router lines, which is eight newlines,
// as the help test checks.
std::string help_of(const char *topic)
{
    std::string text = "\n";
    // The comparison is case-sensitive and exact, so a topic that matches no row yields just "\n".
    // The shell itself answers an unknown topic with its own message instead.
    for (const HelpRow &row : expected_table)
        if (std::string(topic) == "all" || std::string(topic) == row.topic)
            text += std::string(row.help) + "\n";
    return text;
}

// Copies the characters of a string into the byte vector form that TempFile is built from.
std::vector<uint8_t> bytes_of(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The 16 channels' presets after a reset with the test SoundFont: channel 9 plays drums.
std::string channel_listing(bool verbose, int sfont_id)
{
    std::string text;
    for (int chan = 0; chan < 16; chan++) {
        const bool drums = chan == 9;
        // A verbose line adds the font ID, bank and preset number. The drum channel is on bank
        // 128, and every other channel is on bank 0 with preset 0. For example,
        // channel_listing(true, 1) gives "chan 9, sfont 1, bank 128, preset 0, drum kit" for
        // channel 9.
        if (verbose)
            text += "chan " + std::to_string(chan) + ", sfont " + std::to_string(sfont_id) + ", bank " +
                    (drums ? "128" : "0") + ", preset 0, " + (drums ? "drum kit" : "sine preset") + "\n";
        else
            text += "chan " + std::to_string(chan) + ", " + (drums ? "drum kit" : "sine preset") + "\n";
    }
    return text;
}

// Expected "channels" output when no SoundFont has given the channels a preset: sixteen lines of
// the form "chan N, no preset".
std::string no_presets()
{
    std::string text;
    for (int chan = 0; chan < 16; chan++)
        text += "chan " + std::to_string(chan) + ", no preset\n";
    return text;
}

// Fixture for the general command tests. It is CommandTest plus a LogCapture member that is built
// before each test body and destroyed after it.
class GeneralCommands : public CommandTest
{
  protected:
    mirel_test::LogCapture log;
};

// Checks the shell's built-in table entry by entry against expected_table: same count, same order,
// identical name, topic and help strings, and a handler on every entry.
TEST(CommandTable, HasEveryCommandInOrderWithItsTopicHelpAndHandler)
{
    int count = 0;
    const mirel_command_def_t *defs = mirel_builtin_commands(&count);
    // Both counts are asserted before the loop, so indexing defs[i] and expected_table[i] for
    // every i below count stays inside both arrays.
    ASSERT_EQ(count, 58);
    ASSERT_EQ(sizeof(expected_table) / sizeof(expected_table[0]), 58u);
    for (int i = 0; i < count; i++) {
        // Names the command in any failure reported during this iteration.
        SCOPED_TRACE(expected_table[i].name);
        EXPECT_STREQ(defs[i].name, expected_table[i].name);
        EXPECT_STREQ(defs[i].topic, expected_table[i].topic);
        EXPECT_STREQ(defs[i].help, expected_table[i].help);
        EXPECT_NE(defs[i].handler, nullptr);
    }
}

// A bare "help" lists the topics. "help TOPIC" must equal help_of(TOPIC). Topic names are
// case-sensitive, so "General" is unknown, and an unknown topic still returns 0 rather than -1.
TEST_F(GeneralCommands, HelpListsTopicsAllCommandsOrOneTopic)
{
    expect({
        {"help",
         "\n*** Help topics:***\nhelp all (prints all topics)\nhelp general\nhelp event\nhelp polymono\nhelp tuning\n"
         "help settings\nhelp router\nhelp player\n",
         0},
        {"help all", help_of("all"), 0},
        {"help router", help_of("router"), 0},
        {"help event", help_of("event"), 0},
        {"help general", help_of("general"), 0},
        {"help polymono", help_of("polymono"), 0},
        {"help tuning", help_of("tuning"), 0},
        {"help settings", help_of("settings"), 0},
        {"help player", help_of("player"), 0},
        {"help nothing", "\nUnknown help topic. Try 'help help'.\n", 0},
        {"help General", "\nUnknown help topic. Try 'help help'.\n", 0},
    });
    // Spot checks that the listing is not just the table echoed back.
    const std::string router_help = help_of("router");
    // The first 15 characters are the leading newline, "router_clear" and two padding spaces,
    // which proves the listing starts with the first router row and not with an earlier topic's
    // row.
    EXPECT_EQ(router_help.substr(0, 15), "\nrouter_clear  ");
    EXPECT_EQ(std::count(router_help.begin(), router_help.end(), '\n'), 8);
}

// Result codes: quit returns -2 even with extra words, failures return -1, and success returns 0.
// echo prints only its first argument. sleep takes only a non-negative plain integer, so "1e3" and
// "-5" are refused, while 0 and 2 are accepted and print nothing.
TEST_F(GeneralCommands, QuitEchoSleepVoiceCountAndReset)
{
    expect({
        {"quit", "cheers!\n", -2},
        {"quit now", "cheers!\n", -2},
        {"echo", "echo: too few arguments.\n", -1},
        {"echo hello", "hello\n", 0},
        {"echo hello world", "hello\n", 0},
        {"sleep", "sleep: too few arguments.\n", -1},
        {"sleep soon", "sleep: argument should be a number in ms.\n", -1},
        {"sleep 1e3", "sleep: argument should be a number in ms.\n", -1},
        {"sleep -5", "sleep: argument should be a number in ms.\n", -1},
        {"sleep 0", "", 0},
        {"sleep 2", "", 0},
        {"voice_count", "voice_count: 0\n", 0},
        {"reset", "", 0},
    });
}

// Walks the SoundFont lifecycle. A refused reset or bank-offset argument loads nothing. "fonts"
// lists the newest ID first. A bank offset of 100 shifts every listed bank, so 0 becomes 100 and
// 128 becomes 228. Unloading an ID twice fails the second time. Reload keeps ID 1 and the
// channels' presets. Only "-verbose" with the dash switches on the long channel listing.
TEST_F(GeneralCommands, LoadListUnloadAndReloadSoundFonts)
{
    expect({
        {"fonts", "no SoundFont loaded (try load)\n", 0},
        {"channels", no_presets(), 0},
        {"load", "load: too few arguments\n", -1},
        {"load /nonexistent/none.sf2", "failed to load the SoundFont\n", -1},
        {"load {sf2} 2", "load: invalid reset argument 2, only 1 or 0 are allowed\n", -1},
        {"load {sf2} -1", "load: invalid reset argument -1, only 1 or 0 are allowed\n", -1},
        {"load {sf2} 0 0",
         "load: only non-zero bank offsets are allowed, omit this parameter if zero was intended\n", -1},
        {"fonts", "no SoundFont loaded (try load)\n", 0},
        {"load {sf2}", "loaded SoundFont has ID 1 and bankofs=0\n", 0},
        {"fonts", "ID  Name\n 1  {sf2}\n", 0},
        {"channels", channel_listing(false, 1), 0},
        {"channels -verbose", channel_listing(true, 1), 0},
        {"channels verbose", channel_listing(false, 1), 0},
        {"inst", "inst: too few arguments\n", -1},
        {"inst one", "inst: invalid argument\n", -1},
        {"inst 7", "inst: invalid font number\n", -1},
        {"inst 1", "000-000 sine preset\n000-005 second preset\n128-000 drum kit\n", 0},
        // The second copy answers banks 100 higher; with a bank offset the presets are always
        // selected again, whatever the reset word says.
        {"load {sf2} 0 100", "loaded SoundFont has ID 2 and bankofs=100\n", 0},
        {"inst 2", "100-000 sine preset\n100-005 second preset\n228-000 drum kit\n", 0},
        {"fonts", "ID  Name\n 2  {sf2}\n 1  {sf2}\n", 0},
        {"unload", "unload: too few arguments\n", -1},
        {"unload two", "unload: expected a number as argument\n", -1},
        {"unload 9", "failed to unload the SoundFont\n", -1},
        {"unload 2", "", 0},
        {"unload 2", "failed to unload the SoundFont\n", -1},
        {"fonts", "ID  Name\n 1  {sf2}\n", 0},
        {"reload", "reload: too few arguments\n", -1},
        {"reload one", "reload: expected a number as argument\n", -1},
        {"reload 9", "failed to reload the SoundFont\n", -1},
        {"reload 1", "", 0},
        {"fonts", "ID  Name\n 1  {sf2}\n", 0},
        {"channels", channel_listing(false, 1), 0},
        {"unload 1 0", "", 0},
        {"fonts", "no SoundFont loaded (try load)\n", 0},
    });
}

// With reset 0 the channels keep no preset, so a note-on fails quietly with -1. The second load
// with reset 1 gives every channel a preset from font ID 2, and the same note-on then starts one
// voice.
TEST_F(GeneralCommands, LoadWithResetZeroLeavesTheChannelsPresetsAlone)
{
    expect({
        {"load {sf2} 0", "loaded SoundFont has ID 1 and bankofs=0\n", 0},
        {"channels", no_presets(), 0},
        {"noteon 0 60 100", "", -1},
        {"load {sf2} 1", "loaded SoundFont has ID 2 and bankofs=0\n", 0},
        {"channels", channel_listing(false, 2), 0},
        {"noteon 0 60 100", "", 0},
        {"voice_count", "voice_count: 1\n", 0},
        {"reset", "", 0},
    });
    // The stopped voice is counted until the next render reports it finished.
    float left[64], right[64];
    // Renders one 64-frame block into separate left and right buffers, each at offset 0 with
    // stride 1. Only after this render does voice_count drop from 1 to 0 for the voice that reset
    // stopped.
    ASSERT_EQ(mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1), MIREL_OK);
    expect({{"voice_count", "voice_count: 0\n", 0}});
}

// Points HOME at the SoundFont's directory so that "~/" plus the file name names the same file.
// "fonts" must then list the expanded full path, not the "~/" form.
TEST_F(GeneralCommands, FileNamesStartingWithTildeSlashAreFoundInHome)
{
    const std::string path = mirel_test::test_soundfont().path();
    const size_t slash = path.rfind('/');
    // The old HOME, or the fact that it was unset, is kept so it can be put back right after the
    // two commands. That restore happens before any expectation runs, so later tests in the
    // process see the original environment.
    const char *old_home = std::getenv("HOME");
    const std::string saved = old_home != nullptr ? old_home : "";
    setenv("HOME", path.substr(0, slash).c_str(), 1);
    // Only HOME locates the file here, so this load succeeds only if the shell expands a leading
    // "~/" from that variable.
    const auto loaded = run("load ~/" + path.substr(slash + 1));
    const auto fonts = run("fonts");
    if (old_home != nullptr)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(loaded.output, "loaded SoundFont has ID 1 and bankofs=0\n");
    EXPECT_EQ(loaded.result, 0);
    EXPECT_EQ(fonts.output, "ID  Name\n 1  " + path + "\n");
}

// interp takes methods 0 to 7. interpc takes channel 0 to 15 and method 0 to 7, and reports its
// errors under the "interp:" prefix. gain accepts 5 itself. 5.1, negatives, NaN and a value beyond
// float range are refused before reaching the synthesizer.
TEST_F(GeneralCommands, InterpolationAndGainAreCheckedBeforeTheSynthesizerSeesThem)
{
    expect({
        {"interp", "interp: too few arguments.\n", -1},
        {"interp 8", "interp: Bad value\n", -1},
        {"interp -1", "interp: Bad value\n", -1},
        {"interp 7", "", 0},
        {"interp 0", "", 0},
        {"interpc 0", "interpc: too few arguments.\n", -1},
        {"interpc 16 4", "interp: Bad value for channel number.\n", -1},
        {"interpc -1 4", "interp: Bad value for channel number.\n", -1},
        {"interpc 0 8", "interp: Bad value for interpolation method.\n", -1},
        {"interpc 15 4", "", 0},
        {"gain", "gain: too few arguments.\n", -1},
        {"gain 5", "", 0},
    });
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 5.0f);
    expect({
        {"gain 5.1", "gain: value should be between '0' and '5'.\n", -1},
        {"gain -1", "gain: value should be between '0' and '5'.\n", -1},
        {"gain nan", "gain: value should be between '0' and '5'.\n", -1},
        {"gain 1e39", "gain: value should be between '0' and '5'.\n", -1},
    });
    // Every refused value leaves the earlier 5.0 in place, which proves the checks run before the
    // synthesizer's gain is touched.
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 5.0f);
    // A value inside the range replaces the gain, showing the earlier refusals were about range
    // and not about the command failing in general.
    expect({{"gain 0.5", "", 0}});
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 0.5f);
}

TEST_F(GeneralCommands, SourceRunsTheFileAndReportsFilesThatCannotBeRead)
{
    // Mixes a comment line, a command and a setting change. Sourcing it prints nothing on the
    // command's own output and returns 0, so the "#" line is not treated as a failing command.
    TempFile good(bytes_of("# settings for the test\ngain 1.5\nset synth.polyphony 20\n"));
    // The middle line fails on a word where a number belongs. The gain lines on either side of it
    // show whether lines after a failure still run.
    TempFile failing(bytes_of("gain 2\nnoteon 0 sixty 100\ngain 3\n"));
    expect({
        {"source", "source: too few arguments.\n", -1},
        {"source /nonexistent/commands.txt", "source: cannot open '/nonexistent/commands.txt'\n", -1},
        {"source " + good.path(), "", 0},
    });
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 1.5f);
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 20);
    // Every line runs; the failing one makes the whole file fail. The lines of a sourced file
    // answer on standard output.
    std::string answers;
    {
        // Captures standard output only inside this block, so the capture has ended before the
        // collected text is compared.
        shell_test::redirect stdout_capture;
        expect({{"source " + failing.path(), "", -1}});
        answers = stdout_capture.text();
    }
    EXPECT_EQ(answers, "noteon: invalid argument\n");
    // A gain of 3 can only come from the last line, so the line after the failing one ran, even
    // though the file as a whole returned -1.
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 3.0f);
}

// The file's last line sources the file again through a symbolic link. The shell must stop at its
// nesting limit of 16, print the error once on standard output, return -1 with empty command
// output, and still answer the next command.
TEST_F(GeneralCommands, AFileThatSourcesItselfStopsInsteadOfRecursingForever)
{
    // The file names itself through a second name, so that it can be written before it exists.
    const std::string link = ::testing::TempDir() + "mirel_source_loop.txt";
    // The file's content has to name the link before the link exists, so the file is written first
    // and the link is made from it afterwards.
    TempFile loop(bytes_of("gain 1\nsource " + link + "\n"));
    ASSERT_EQ(::symlink(loop.path().c_str(), link.c_str()), 0);
    shell_test::redirect stdout_capture;
    const auto result = run("source " + link);
    const std::string answers = stdout_capture.text();
    ::unlink(link.c_str());
    // Only one line appears, even though every enclosing level of nesting also fails.
    EXPECT_EQ(answers, "source: command files nested more than 16 deep.\n");
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.output, "");
    expect({{"echo alive", "alive\n", 0}});
}

} // namespace
