// The shell loop on the calling thread: prompts, the end of the input, lines too long for the
// reader, "quit", failing lines, sourced files, the user shell on standard input, and the names
// of the configuration files.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_support.h"
#include "support/log_capture.h"

namespace {

using namespace shell_test;
using mirel_test::LogTest;
using strings = std::vector<std::string>;

// Drives the command shell on the calling thread and checks what it makes of its input: each test
// feeds lines through a pipe, a temporary file or a redirected standard input to a handler that
// carries the journal-writing test commands of synth_setup. The tests then compare what was
// written out, the words the commands recorded in the journal, the result code, and how often the
// log saw the end-of-input or read-error message. The configuration-file tests set HOME per case
// and restore its earlier value, or its absence, in TearDown.
const char *const eof_message = "Received EOF while reading commands, exiting the shell.";
// Logged at fatal level when reading fails, which in these tests means a line too long for the
// reader, a descriptor of -1, or a directory.
const char *const read_error_message = "An error occurred while reading from stdin.";

class ShellLoop : public LogTest {
protected:
    // Built before each test and destroyed after it; its constructor clears the journal and resets
    // the gate, so nothing recorded by an earlier test is seen here.
    synth_setup setup_;
};

// One row of the unthreaded-shell table; eof_messages and read_errors are how many times each log
// message must appear, 0 or 1.
struct loop_case {
    const char *name;
    bool with_settings;
    std::string prompt;
    std::string input;
    std::string output;
    strings marks;
    int eof_messages;
    int read_errors;
};

// An unthreaded shell over a pipe runs to its end before new_mirel_shell returns.
TEST_F(ShellLoop, ShellsWithoutThreadRunTheirInput)
{
    // These two lengths bracket what the reader accepts: 1022 characters plus the newline still
    // run as one line, while 1023 plus " mark b" stop the shell.
    const std::string long_line(1023, 'x');
    const std::string longest_line(1022, 'x');
    const loop_case cases[] = {
        {"prompt from the settings", true, "> ", "mark a\nmark b\n", "> > > ", {"a", "b"}, 1, 0},
        {"no prompt without settings", false, "> ", "mark a\nmark b\n", "", {"a", "b"}, 0, 0},
        {"empty prompt", true, "", "mark a\n", "", {"a"}, 1, 0},
        {"a prompt is text, not a format", true, "%s%n ", "mark a\n", "%s%n %s%n ", {"a"}, 1, 0},
        {"unterminated last line still runs", true, "", "mark a\nmark b", "", {"a", "b"}, 1, 0},
        {"carriage returns are dropped", false, "", "mark a\r\nmar\rk b\r\n", "", {"a", "b"}, 0, 0},
        {"empty input", true, "$ ", "", "$ ", {}, 1, 0},
        {"empty, comment and failing lines go on", false, "", "\n# x\nfail\n  \nmark a\n",
         "failed\nError parsing command\n", {"a"}, 0, 0},
        {"quit stops", true, "", "mark a\nquit\nmark b\n", "cheers!\n", {"a"}, 0, 0},
        {"a line longer than the buffer stops the shell", true, "", "mark a\n" + long_line + " mark b\nmark c\n",
         "", {"a"}, 0, 1},
        {"the longest line that fits", false, "", "mark a\n" + longest_line + "\nmark c\n",
         "unknown command: " + longest_line + " (try help)\n", {"a", "c"}, 0, 0},
        {"a zero byte ends what a line says", false, "", std::string("mark a\0b\nmark c\n", 16), "", {"a", "c"}, 0, 0},
    };
    // The prompt is written once per line read plus once more before the end is seen, so two lines
    // give "> > > ".
    for (const loop_case &c : cases) {
        SCOPED_TRACE(c.name);
        journal::get().clear();
        log.clear();
        // Set even for rows run without settings, where the shell never sees it.
        ASSERT_EQ(mirel_settings_setstr(setup_.settings, "shell.prompt", c.prompt.c_str()), MIREL_OK);
        // The pipe already holds all the input and its write end is closed, so the shell meets the
        // end of input instead of blocking.
        input_pipe in(c.input);
        pipe_pair out;
        mirel_shell_t *shell =
            new_mirel_shell(c.with_settings ? setup_.settings : nullptr, setup_.handler, in.read_end, out.write_end, 0);
        ASSERT_NE(shell, nullptr);
        // The output pipe's write end is still open here, so a non-blocking read is needed;
        // reading to the end would wait forever.
        EXPECT_EQ(read_available(out.read_end), c.output);
        EXPECT_EQ(journal::get().entries(), c.marks);
        EXPECT_EQ(log.count(MIREL_LOG_INFO, eof_message), c.eof_messages);
        EXPECT_EQ(log.count(MIREL_LOG_FATAL, read_error_message), c.read_errors);
        delete_mirel_shell(shell);
    }
}

TEST_F(ShellLoop, ReadErrorStopsTheShell)
{
    // Both descriptors are -1, so the first read fails and the shell stops at once with one fatal
    // message.
    mirel_shell_t *shell = new_mirel_shell(nullptr, setup_.handler, -1, -1, 0);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(log.count(MIREL_LOG_FATAL, read_error_message), 1);
    delete_mirel_shell(shell);
    delete_mirel_shell(nullptr);
    // A shell needs a handler; without one no shell is made.
    EXPECT_EQ(new_mirel_shell(nullptr, nullptr, 0, 1, 0), nullptr);
}

class SourceTest : public ShellLoop {
protected:
    // Sources a file made of @p contents; returns the result, the marks and what went to stdout.
    struct sourced {
        int result;
        strings marks;
        std::string output;
    };

    // The redirect is finished by text() before the journal is read and before the caller asserts
    // anything, since nothing may be asserted while stdout is redirected.
    sourced source(const std::string &contents)
    {
        // The file is removed when this method returns, after mirel_source has finished with it.
        const mirel_test::TempFile file = text_file(contents);
        journal::get().clear();
        sourced s;
        redirect stdout_capture;
        s.result = mirel_source(setup_.handler, file.path().c_str());
        s.output = stdout_capture.text();
        s.marks = journal::get().entries();
        return s;
    }
};

TEST_F(SourceTest, ResultsOfSourcedFiles)
{
    // An unbalanced quote fails only its own line, and a failing line before quit still makes the
    // file's result -1.
    const struct {
        const char *name;
        std::string contents;
        int result;
        strings marks;
        std::string output;
    } cases[] = {
        {"every line runs", "mark a\n\n# remark\nmark b\nmark c", 0, {"a", "b", "c"}, ""},
        {"quit stops the file", "mark a\nquit\nmark b\nfail\n", 0, {"a"}, "cheers!\n"},
        {"a failing line fails the file after all lines ran", "mark a\nfail\nmark b\n", -1, {"a", "b"}, "failed\n"},
        {"an unknown command fails the file", "mark a\nnope\nmark b\n", -1, {"a", "b"},
         "unknown command: nope (try help)\n"},
        {"a parse error fails the file", "mark 'a\nmark b\n", -1, {"b"}, "Error parsing command\n"},
        {"a failing line before quit still counts", "fail\nquit\nmark b\n", -1, {}, "failed\ncheers!\n"},
        {"a line too long stops and fails the file", "mark a\n" + std::string(2000, 'y') + "\nmark b\n", -1,
         {"a"}, ""},
        {"the prompt is empty and nothing else is written", "mark a\n", 0, {"a"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sourced s = source(c.contents);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.marks, c.marks);
        EXPECT_EQ(s.output, c.output);
    }
    // mirel_source runs without settings, so the end of a file is never logged.
    EXPECT_EQ(log.count(MIREL_LOG_INFO, eof_message), 0) << "a sourced file has no settings";
}

TEST_F(SourceTest, FilesThatCannotBeReadRunNothing)
{
    journal::get().clear();
    // Exactly one message at error level or above explains a path that cannot be opened.
    EXPECT_LT(mirel_source(setup_.handler, "/nonexistent/mirel/commands"), 0);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 1) << "one message says why";
    EXPECT_LT(mirel_source(setup_.handler, ""), 0);
    // Null arguments give MIREL_FAILED, unlike the plain negative results of paths that fail.
    EXPECT_EQ(mirel_source(setup_.handler, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_source(nullptr, "/dev/null"), MIREL_FAILED);
    // An empty file runs nothing and succeeds.
    EXPECT_EQ(mirel_source(setup_.handler, "/dev/null"), 0);

    // A directory opens but cannot be read: a failure, not an empty success.
    log.clear();
    // Opening succeeds but the first read fails, so the read-error message is logged and no line
    // runs.
    EXPECT_EQ(mirel_source(setup_.handler, ::testing::TempDir().c_str()), -1);
    EXPECT_EQ(log.count(MIREL_LOG_FATAL, read_error_message), 1);
    EXPECT_TRUE(journal::get().entries().empty());
}

// The "source" command runs a file from within a shell, and a missing file is only a message.
TEST_F(SourceTest, SourceCommandNestsFiles)
{
    const mirel_test::TempFile inner = text_file("mark inner\nquit\nmark never\n");
    // The inner quit ends only the inner file; the missing file prints a message, fails its line
    // and so fails the outer file, yet mark after still runs.
    sourced s = source("mark outer\nsource " + inner.path() + "\nsource /nonexistent/file\nmark after\n");
    EXPECT_EQ(s.marks, (strings{"outer", "inner", "after"})) << "quit ends the inner file only";
    EXPECT_EQ(s.output, "cheers!\nsource: cannot open '/nonexistent/file'\n");
    EXPECT_EQ(s.result, -1) << "the missing file failed its line";
}

// The user shell reads standard input and ends at its end like any other input.
TEST_F(ShellLoop, UserShellEndsAtTheEndOfStandardInput)
{
    const struct {
        const char *name;
        bool with_settings;
        std::string input;
        int result;
        strings marks;
        std::string output;
        int eof_messages;
    } cases[] = {
        {"lines then the end", true, "mark a\nmark b\n", 0, {"a", "b"}, "# # # ", 1},
        {"unterminated last line", true, "mark a\nmark b", 0, {"a", "b"}, "# # ", 1},
        {"no settings: no prompt, no message", false, "mark a\nfail\n", -1, {"a"}, "failed\n", 0},
        {"empty input", true, "", 0, {}, "# ", 1},
        {"quit", true, "quit\nmark a\n", 0, {}, "# cheers!\n", 0},
    };
    // Set once for every row; rows without settings never see it.
    ASSERT_EQ(mirel_settings_setstr(setup_.settings, "shell.prompt", "# "), MIREL_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        journal::get().clear();
        log.clear();
        input_pipe in(c.input);
        int result;
        std::string output;
        {
            // Both overrides live only in this block, so standard input and output are back before
            // any assertion; the redirect is destroyed first, then stdin is restored.
            fd_override stdin_from_pipe(0, in.read_end);
            redirect stdout_capture(1);
            result = mirel_usershell(c.with_settings ? setup_.settings : nullptr, setup_.handler);
            output = stdout_capture.text();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(journal::get().entries(), c.marks);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(log.count(MIREL_LOG_INFO, eof_message), c.eof_messages);
    }
    // Without a handler the user shell refuses to start.
    EXPECT_EQ(mirel_usershell(setup_.settings, nullptr), MIREL_FAILED);
}

// A command that deletes its own handler ends the loop it runs in: nothing touches the handler
// afterwards.
TEST_F(SourceTest, CommandDeletingItsHandlerEndsTheLoop)
{
    // drop_handler deletes the handler mid-file, so the loop stops there and mark b never runs.
    sourced s = source("mark a\ndrop_handler\nmark b\n");
    // Keeps the synth_setup destructor from deleting the handler a second time.
    setup_.handler_deleted();
    EXPECT_EQ(s.result, -1) << "the rest of the file did not run";
    EXPECT_EQ(s.marks, (strings{"a", "dropped"}));
}

class ConfigFiles : public ::testing::Test {
protected:
    // Saves HOME because each case below overwrites or unsets it.
    void SetUp() override
    {
        const char *home = std::getenv("HOME");
        had_home_ = home != nullptr;
        if (had_home_)
            home_ = home;
    }
    void TearDown() override
    {
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    // Kept apart from home_ so an unset HOME is restored as unset, not as an empty value.
    bool had_home_ = false;
    std::string home_;
};

TEST_F(ConfigFiles, UserConfigurationFollowsHome)
{
    // 19 characters, so a length of 20 fits and 19 fails with buf emptied.
    const std::string expected = "/home/u/.mirelsynth";
    const struct {
        const char *home; // null: not set
        int len;
        const char *result; // null: no result
        const char *buf;    // what buf holds afterwards
    } cases[] = {
        {"/home/u", 256, "/home/u/.mirelsynth", "/home/u/.mirelsynth"},
        {"/home/u", static_cast<int>(expected.size()) + 1, "/home/u/.mirelsynth", "/home/u/.mirelsynth"},
        {"/home/u", static_cast<int>(expected.size()), nullptr, ""},
        {"/home/u", 1, nullptr, ""},
        {"/home/u", 0, nullptr, "untouched"},
        {"", 64, "/.mirelsynth", "/.mirelsynth"},
        {nullptr, 64, nullptr, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + std::to_string(c.len));
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // Preset so a buffer set to "" can be told from one never written, as with length 0 or an
        // unset HOME.
        char buf[256] = "untouched";
        char *r = mirel_get_userconf(buf, c.len);
        if (c.result) {
            EXPECT_EQ(r, buf);
            EXPECT_STREQ(r, c.result);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_STREQ(buf, c.buf);
    }
    // HOME is valid here, so only the null buffer can make the call fail.
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(mirel_get_userconf(nullptr, 64), nullptr);
}

TEST_F(ConfigFiles, SystemConfigurationHasAFixedName)
{
    // 20 characters: a length of 21 fits, 20 returns null and leaves buf empty.
    const std::string expected = "/etc/mirelsynth.conf";
    char buf[64] = "untouched";
    EXPECT_EQ(mirel_get_sysconf(buf, sizeof buf), buf);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(mirel_get_sysconf(buf, static_cast<int>(expected.size()) + 1), buf);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(mirel_get_sysconf(buf, static_cast<int>(expected.size())), nullptr) << "a cut name is another file";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mirel_get_sysconf(buf, 0), nullptr);
    EXPECT_EQ(mirel_get_sysconf(nullptr, 64), nullptr);
}

} // namespace
