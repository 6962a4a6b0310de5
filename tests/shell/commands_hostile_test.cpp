// Hostile arguments: very long words, printf conversions, bytes outside ASCII, numbers far
// beyond an int, NaN and infinities. Nothing may crash (the sanitizers watch every call), and
// nothing a user typed may be interpreted: words come back exactly as they were given.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_fixture.h"
#include "support/log_capture.h"

namespace
{

using mirel_test::CommandTest;
using mirel_test::RoutedEvent;

// Long enough that any fixed-size copy of a word would overflow, and used to bound the output size
// below.
const std::string long_word(100000, 'A');
// Far beyond the range of any integer or double type, in both signs.
const std::string long_number(5000, '9');
// printf conversions, including %n. If a user word ever reached a format argument, these would
// read or write through arguments that do not exist.
const std::string conversions = "%s%n%x%p%s%s%s%n";
// Bytes outside printable ASCII, including control bytes, which must pass through untouched.
const std::string not_ascii = "\xff\xfe\x80\xc3\xa9\x01\x1b[2J";

// Also covers values one step beyond the 32-bit int range, NaN, an infinity, a double overflow, an
// empty word, lone signs or dots, and a hex literal.
const std::vector<std::string> hostile_words = {
    long_word, long_number, "-" + long_number, conversions, not_ascii, "99999999999999999999",
    "-2147483649", "2147483648", "nan", "-inf", "1e309", "", "-", ".", "+-.", "0x7fffffff",
};

class HostileArguments : public CommandTest
{
  protected:
    mirel_test::LogCapture log;
};

// Runs each command with one to four arguments, putting the hostile word at every position and "0"
// everywhere else. That is ten placements per word. A result outside 0, -1 and -2, a printed
// "(null)", or unbounded output fails the run.
TEST_F(HostileArguments, EveryCommandSurvivesThemInEveryPosition)
{
    int count = 0;
    const mirel_command_def_t *defs = mirel_builtin_commands(&count);
    for (int c = 0; c < count; c++) {
        const std::string name = defs[c].name;
        for (const std::string &word : hostile_words) {
            // sleep does what a number asks; it is tried with words that are none below.
            if (name == "sleep")
                continue;
            for (int args = 1; args <= 4; args++) {
                for (int at = 0; at < args; at++) {
                    std::vector<std::string> words = {name};
                    for (int i = 0; i < args; i++)
                        words.push_back(i == at ? word : "0");
                    // run_words passes the words as given, so an empty or space-free word reaches
                    // the handler as exactly one argument.
                    const auto result = runner->run_words(words);
                    SCOPED_TRACE(name + " with a hostile word at " + std::to_string(at));
                    EXPECT_TRUE(result.result == 0 || result.result == -1 || result.result == -2) << result.result;
                    EXPECT_EQ(result.output.find("(null)"), std::string::npos);
                    // Allows the word to be echoed twice plus fixed text of up to 8192 bytes.
                    // Output growing with the number of conversions or repeating without end would
                    // exceed this.
                    EXPECT_LT(result.output.size(), 2 * word.size() + 8192);
                }
            }
        }
    }
    // The handler still works.
    expect({{"echo done", "done\n", 0}});
}

// echo and a string setting must hand back each hostile word byte for byte, including the
// 100,000-character one.
TEST_F(HostileArguments, WordsComeBackExactlyAsGiven)
{
    for (const std::string &word : {long_word, conversions, not_ascii}) {
        SCOPED_TRACE(word.substr(0, 20));
        auto echoed = runner->run_words({"echo", word});
        EXPECT_EQ(echoed.output, word + "\n");
        EXPECT_EQ(echoed.result, 0);

        // A string setting keeps the word whole; get hands it back whole.
        auto set = runner->run_words({"set", "shell.prompt", word});
        // Setting a setting that is not realtime still stores it but prints this warning, which
        // must not quote the word.
        EXPECT_EQ(set.output, "Warning: 'shell.prompt' is not a realtime setting, changes won't take effect.\n");
        auto got = runner->run_words({"get", "shell.prompt"});
        EXPECT_EQ(got.output, word + "\n");
    }
}

// Every message that quotes a user word must carry it literally. Only the start of the output is
// compared, since some commands may print more after it.
TEST_F(HostileArguments, ConversionsInMessagesAreWrittenLiterally)
{
    // The cases run in order on one shell, so "tunings" and "dumptuning" find the tuning the
    // "tuning" case created under the conversion name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"set", conversions, "1"}, "set: Parameter '" + conversions + "' not found.\n"},
        {{"set", not_ascii, "1"}, "set: Parameter '" + not_ascii + "' not found.\n"},
        {{"get", conversions}, "get: no such setting '" + conversions + "'.\n"},
        {{"info", conversions}, "info: no such setting '" + conversions + "'.\n"},
        {{"help", conversions}, "\nUnknown help topic. Try 'help help'.\n"},
        {{"load", conversions}, "failed to load the SoundFont\n"},
        {{"source", conversions}, "source: cannot open '" + conversions + "'\n"},
        {{"source", not_ascii}, "source: cannot open '" + not_ascii + "'\n"},
        {{"source", long_word}, "source: cannot open '" + long_word + "'\n"},
        {{"router_begin", conversions}, "router_begin requires [note|cc|prog|pbend|cpress|kpress]\n"},
        {{"tuning", conversions, "3", "4"}, ""},
        {{"tunings"}, "003-004 " + conversions + "\n"},
        {{"dumptuning", "3", "4"}, "003-004 " + conversions + ":\n"},
    };
    for (const auto &[words, output] : cases) {
        SCOPED_TRACE(words[0]);
        const auto result = runner->run_words(words);
        EXPECT_EQ(result.output.substr(0, output.size()), output);
    }
}

// Integers beyond int range must clamp, not wrap. Channel 4294967296 is reported as 2147483647,
// and player_seek clamps to 2147483647 and 0. A double overflow is refused, while a large finite
// bpm is refused by its range check.
TEST_F(HostileArguments, NumbersBeyondAnIntDoNotWrapIntoValidOnes)
{
    expect({
        {"load {sf2}", "loaded SoundFont has ID 1 and bankofs=0\n", 0},
        // 2^32 + 60 and 2^32 + 100 would otherwise be key 60 at velocity 100.
        {"noteon 0 4294967356 4294967396", "", -1},
        {"noteon 4294967296 60 100", "", -1},
        {"voice_count", "voice_count: 0\n", 0},
        {"prog 0 4294967297", "", -1},
        {"interp 4294967297", "interp: Bad value\n", -1},
        {"tune 4294967296 0 60 100", "tune: invalid bank number.\n", -1},
        {"settuning 4294967296 0 0", "tune: invalid channel number.\n", -1},
        {"legatomode 4294967296",
         "Channel    , legato mode\nlegatomode: channel 2147483647 is outside MIDI channel count(16)\n", -1},
        {"sleep -99999999999", "sleep: argument should be a number in ms.\n", -1},
        {"sleep %s%n", "sleep: argument should be a number in ms.\n", -1},
        {"player_seek 99999999999999999999", "player current pos:2147483647, end:0, bpm:120\n\n", 0},
        {"player_seek -99999999999999999999", "player current pos:0, end:0, bpm:120\n\n", 0},
        {"player_tempo_bpm 1e309", "player_tempo_bpm: invalid argument\n", -1},
        {"player_tempo_bpm 99999999999999999999",
         "player_tempo_bpm: bpm 100000000000000000000.000000 must be in range [1.000000..600.000000]\n", -1},
    });
}

// Each rule uses a multiplier that is NaN or too large for single precision. The first two rules
// must send nothing at all, and the pitch-bend rule may send only values inside 0 to 16383.
TEST_F(HostileArguments, RouterMultipliersThatAreNoNumbersMapNothing)
{
    // NaN, an infinity and a multiplier beyond single precision: routing must neither crash nor
    // send a made-up event.
    expect({
        {"router_clear", "", 0},
        {"router_begin note", "", 0},
        {"router_par1 0 127 nan 0", "", 0},
        {"router_end", "", 0},
    });
    routed.clear();
    // With a NaN multiplier on the key, the note is not forwarded and route reports MIREL_FAILED.
    EXPECT_EQ(route(0x90, 0, 60, 100), MIREL_FAILED);
    EXPECT_TRUE(routed.empty());

    expect({
        {"router_clear", "", 0},
        {"router_begin cc", "", 0},
        {"router_chan 0 15 1e300 0", "", 0},
        {"router_end", "", 0},
    });
    routed.clear();
    route(0xB0, 1, 7, 100);
    EXPECT_TRUE(routed.empty());

    expect({
        {"router_clear", "", 0},
        {"router_begin pbend", "", 0},
        {"router_par1 0 16383 -1e300 99999999999", "", 0},
        {"router_end", "", 0},
    });
    routed.clear();
    route(0xE0, 0, 8192);
    // An event that does get through must still carry a bend value within 0 to 16383.
    for (const RoutedEvent &e : routed) {
        EXPECT_GE(e.par1, 0);
        EXPECT_LE(e.par1, 16383);
    }
}

} // namespace
