// Command handlers: the commands a handler keeps for the objects it has, and the execution of a
// line with its results and the exact texts written to the output stream.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_support.h"
#include "support/log_capture.h"

namespace {

using namespace shell_test;

// A line executed with a handler; the result and what it wrote.
struct run_result {
    int result;
    std::string output;
};

class CommandTest : public mirel_test::LogTest {
protected:
    // Runs a line on the shared handler.
    run_result run(const std::string &line) { return run_with(setup_.handler, line); }

    run_result run_with(mirel_cmd_handler_t *handler, const std::string &line)
    {
        run_result r;
        // The command writes to the pipe's write end, and what it wrote is read back after it
        // returns.
        r.result = mirel_command(handler, line.c_str(), out_.write_end);
        r.output = read_available(out_.read_end);
        return r;
    }

    synth_setup setup_;
    pipe_pair out_;
};

struct line_case {
    const char *line;
    int result;
    const char *output;
};

TEST_F(CommandTest, LinesGiveTheirResultAndText)
{
    // Results are 1 for a line with nothing to do, 0 for success, -1 for errors and -2 for quit.
    // Only a '#' as the line's first character makes it a remark; after leading blanks, or with
    // blanks alone, the line is a parse error. Names match case-sensitively, and a quoted first
    // word such as 'no such' is one name. A '#' inside a word stays ("a#b"), while one that starts
    // a word ends the line, leaving echo without arguments.
    static const line_case cases[] = {
        {"", 1, ""},
        {"#", 1, ""},
        {"# a remark 'with an open quote", 1, ""},
        {"   ", -1, "Error parsing command\n"},
        {"\t", -1, "Error parsing command\n"},
        {"   # a remark", -1, "Error parsing command\n"},
        {"''", -1, "Error parsing command\n"},
        {"echo 'open", -1, "Error parsing command\n"},
        {"echo \"open", -1, "Error parsing command\n"},
        {"echo trailing\\", -1, "Error parsing command\n"},
        {"NOTEON 0 60 100", -1, "unknown command: NOTEON (try help)\n"},
        {"Echo hello", -1, "unknown command: Echo (try help)\n"},
        {" 'no such' command", -1, "unknown command: no such (try help)\n"},
        {"echo hello", 0, "hello\n"},
        {"  echo 'a b' x\\ y", 0, "a b\n"},
        {"echo a#b", 0, "a#b\n"},
        {"echo #b", -1, "echo: too few arguments.\n"},
        {"quit", -2, "cheers!\n"},
        {"quit # and a remark", -2, "cheers!\n"},
        {"result 0", 0, ""},
        {"result 1", 1, ""},
        {"result -1", -1, ""},
        {"result -2", -2, ""},
        {"fail", -1, "failed\n"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        run_result r = run(c.line);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
    }
    // Every error above reaches only the output; nothing is logged at debug level or above.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0) << "the shell complains on its output, not the log";
}

TEST_F(CommandTest, CommandsGetTheWordsAfterTheirName)
{
    // args prints its word count, each word in brackets, then " end". Quotes and backslashes join
    // and escape within a word, so the second line yields four words. The ten-word case checks a
    // count past one digit, and a word starting with '#' drops itself and all later words.
    static const line_case cases[] = {
        {"args", 0, "0 end\n"},
        {"args a 'b c' \"d\\\"e\" f\\ g", 0, "4[a][b c][d\"e][f g] end\n"},
        {"args 1 2 3 4 5 6 7 8 9", 0, "9[1][2][3][4][5][6][7][8][9] end\n"},
        {"args 1 2 3 4 5 6 7 8 9 10", 0, "10[1][2][3][4][5][6][7][8][9][10] end\n"},
        {"args a #b c", 0, "1[a] end\n"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        run_result r = run(c.line);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
    }
}

// Lines that try to make the shell do something else: format directives, huge words, bytes
// outside ASCII and control bytes are passed on or reported as plain text.
TEST_F(CommandTest, HostileLinesAreOnlyData)
{
    // Percent directives are printed as written. ';', '$(' and backticks carry no meaning: "echo
    // a; quit" prints "a;" and returns 0 without quitting, and echo prints only its first word,
    // "$(quit)".
    static const line_case cases[] = {
        {"%s%n%s%n", -1, "unknown command: %s%n%s%n (try help)\n"},
        {"echo %s%n%p%x", 0, "%s%n%p%x\n"},
        {"echo '%1$s %99999999d'", 0, "%1$s %99999999d\n"},
        {"args %n %s", 0, "2[%n][%s] end\n"},
        {"\xff\xfe\x80 x", -1, "unknown command: \xff\xfe\x80 (try help)\n"},
        {"echo \xc3\xa9\x01\x1b[2J", 0, "\xc3\xa9\x01\x1b[2J\n"},
        {"echo a; quit", 0, "a;\n"},
        {"echo $(quit) `quit`", 0, "$(quit)\n"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        run_result r = run(c.line);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
    }

    // A word far longer than the output's 4 KiB buffer is cut there, not overrun.
    const std::string word(100000, 'w');
    // The unknown-command message for a 100000-character name is cut to 4094 bytes but still
    // starts with its prefix.
    run_result r = run(word + " arg");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.output.size(), 4094u);
    EXPECT_EQ(r.output.compare(0, 17, "unknown command: "), 0);

    // With two such words, the args listing is cut at the same 4094 bytes and the command still
    // succeeds.
    r = run("args " + word + " " + word);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.output.size(), 4094u);
}

TEST_F(CommandTest, NullHandlerAndLine)
{
    // A null line has nothing to do and gives 1. With a null handler every name is unknown, while
    // an empty line still gives 1.
    EXPECT_EQ(mirel_command(setup_.handler, nullptr, out_.write_end), 1);
    run_result r = run_with(nullptr, "echo hi");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.output, "unknown command: echo (try help)\n");
    EXPECT_EQ(run_with(nullptr, "").result, 1);
}

// A command whose object is missing is still known and does nothing.
TEST_F(CommandTest, CommandsWithoutTheirObjectDoNothing)
{
    // Neither handler has a router or a player, and bare has no objects at all.
    mirel_cmd_handler_t *bare = new_mirel_cmd_handler2(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    mirel_cmd_handler_t *synth_only = new_mirel_cmd_handler(setup_.synth, nullptr);
    ASSERT_NE(synth_only, nullptr);

    // A known command with no function returns 1 and writes nothing, whatever its arguments. bare
    // drops quit and echo, but echo runs once a synthesizer is given. An unknown name gives -1
    // with either handler.
    const struct {
        mirel_cmd_handler_t *handler;
        const char *line;
        int result;
        const char *output;
    } cases[] = {
        {bare, "noteon 0 60 100", 1, ""},
        {bare, "echo hello", 1, ""},
        {bare, "quit", 1, ""},
        {bare, "set synth.gain 1", 1, ""},
        {bare, "router_begin note", 1, ""},
        {bare, "player_start", 1, ""},
        {bare, "NOTEON 0 60 100", -1, "unknown command: NOTEON (try help)\n"},
        {synth_only, "player_start", 1, ""},
        {synth_only, "router_begin note", 1, ""},
        {synth_only, "echo hello", 0, "hello\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        run_result r = run_with(c.handler, c.line);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.output, c.output);
    }
    delete_mirel_cmd_handler(synth_only);
    delete_mirel_cmd_handler(bare);
}

// Every built-in command is copied under its name with its topic and help; its function is
// dropped exactly when the object of its topic is missing.
TEST_F(CommandTest, EveryBuiltInCommandIsCopiedWithItsFunctionWhenItsObjectIsThere)
{
    auto *player = reinterpret_cast<mirel_player_t *>(&setup_); // never used by the handler itself
    auto *router = reinterpret_cast<mirel_midi_router_t *>(&out_);
    const struct {
        const char *name;
        mirel_settings_t *settings;
        mirel_synth_t *synth;
        mirel_midi_router_t *router;
        mirel_player_t *player;
    } combos[] = {
        {"nothing", nullptr, nullptr, nullptr, nullptr},
        {"settings", setup_.settings, nullptr, nullptr, nullptr},
        {"synthesizer", nullptr, setup_.synth, nullptr, nullptr},
        {"router", nullptr, nullptr, router, nullptr},
        {"player", nullptr, nullptr, nullptr, player},
        {"everything", setup_.settings, setup_.synth, router, player},
    };
    int count = 0;
    const mirel_command_def_t *table = mirel_builtin_commands(&count);
    ASSERT_GT(count, 0);
    for (const auto &combo : combos) {
        SCOPED_TRACE(combo.name);
        mirel_cmd_handler_t *h = new_mirel_cmd_handler2(combo.settings, combo.synth, combo.router, combo.player);
        ASSERT_NE(h, nullptr);
        // The handler's table holds exactly one entry per built-in command, whichever objects it
        // has.
        EXPECT_EQ(h->commands->entries, count);
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(table[i].name);
            auto *entry = static_cast<mirel_command_entry_t *>(mirel_strmap_find(h->commands, table[i].name));
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->name, table[i].name);
            EXPECT_STREQ(entry->topic, table[i].topic);
            EXPECT_STREQ(entry->help, table[i].help);
            // Same text at a different address, so the handler owns its name strings.
            EXPECT_NE(entry->name, table[i].name) << "an owned copy";
            const std::string topic = table[i].topic;
            // Commands of the settings, router and player topics need their own object; any other
            // topic needs the synthesizer. In the "router" combo, for example, a player-topic
            // command gets a null function.
            bool has_object = topic == "settings" ? combo.settings != nullptr
                              : topic == "router" ? combo.router != nullptr
                              : topic == "player" ? combo.player != nullptr
                                                  : combo.synth != nullptr;
            EXPECT_EQ(entry->handler, has_object ? table[i].handler : nullptr);
        }
        delete_mirel_cmd_handler(h);
    }
}

TEST_F(CommandTest, HandlerFromASynthesizerTakesItsSettings)
{
    // Given only a synthesizer, the handler takes the settings pointer from it, and router, player
    // and the rule under construction start null.
    mirel_cmd_handler_t *h = new_mirel_cmd_handler(setup_.synth, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->settings, setup_.settings);
    EXPECT_EQ(h->synth, setup_.synth);
    EXPECT_EQ(h->router, nullptr);
    EXPECT_EQ(h->player, nullptr);
    EXPECT_EQ(h->rule, nullptr);
    delete_mirel_cmd_handler(h);
    // Deleting a null handler is accepted.
    delete_mirel_cmd_handler(nullptr);
}

// A rule begun and never committed goes with the handler (the leak checker watches).
TEST_F(CommandTest, DeletingAHandlerReleasesTheRuleUnderConstruction)
{
    mirel_cmd_handler_t *h = new_mirel_cmd_handler(setup_.synth, nullptr);
    ASSERT_NE(h, nullptr);
    // The rule is attached directly, without any router command; deleting the handler must release
    // it too.
    h->rule = new_mirel_midi_router_rule();
    ASSERT_NE(h->rule, nullptr);
    delete_mirel_cmd_handler(h);
}

} // namespace
