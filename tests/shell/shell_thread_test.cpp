// Shells on a thread of their own: they run their input and end at its end (standard input
// included), and deleting the shell or its handler while the thread waits for input or runs a
// command leaves the thread nothing released to touch. Every test waits for the thread's end,
// which shows as the end of the shell's output once the test closed its own write end.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell_support.h"
#include "support/log_capture.h"

namespace {

using namespace shell_test;
using mirel_test::LogTest;
using strings = std::vector<std::string>;

class ShellThread : public LogTest {
protected:
    void SetUp() override { ASSERT_EQ(mirel_settings_setstr(setup_.settings, "shell.prompt", "> "), MIREL_OK); }

    // A threaded shell over the test's pipes; the test keeps only the input's write end and
    // the output's read end.
    mirel_shell_t *start_shell(mirel_settings_t *settings)
    {
        mirel_shell_t *shell = new_mirel_shell(settings, setup_.handler, in_.read_end, out_.write_end, 1);
        EXPECT_NE(shell, nullptr);
        in_.close_read();
        out_.close_write();
        return shell;
    }

    synth_setup setup_;
    pipe_pair in_;
    pipe_pair out_;
};

TEST_F(ShellThread, RunsItsInputUntilItsEnd)
{
    const struct {
        const char *name;
        std::string input;
        bool close_input;
        std::string output;
        strings marks;
        int eof_messages;
        int read_errors;
    } cases[] = {
        {"end of input", "mark a\nmark b\necho hi\n", true, "> > > hi\n> ", {"a", "b"}, 1, 0},
        {"unterminated last line", "mark a\nmark b", true, "> > ", {"a", "b"}, 1, 0},
        {"quit", "mark a\nquit\nmark b\n", false, "> > cheers!\n", {"a"}, 0, 0},
        {"line too long", "mark a\n" + std::string(1500, 'x') + "\nmark b\n", false, "> > ", {"a"}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        journal::get().clear();
        log.clear();
        pipe_pair in;
        pipe_pair out;
        mirel_shell_t *shell = new_mirel_shell(setup_.settings, setup_.handler, in.read_end, out.write_end, 1);
        ASSERT_NE(shell, nullptr);
        // The thread has descriptors of its own.
        in.close_read();
        out.close_write();
        in.write_all(c.input);
        if (c.close_input)
            in.close_write();
        EXPECT_EQ(read_to_end(out.read_end), c.output);
        EXPECT_EQ(journal::get().entries(), c.marks);
        EXPECT_EQ(log.count(MIREL_LOG_INFO, "Received EOF while reading commands, exiting the shell."),
                  c.eof_messages);
        EXPECT_EQ(log.count(MIREL_LOG_FATAL, "An error occurred while reading from stdin."), c.read_errors);
        delete_mirel_shell(shell);
    }
}

TEST_F(ShellThread, EndsAtTheEndOfStandardInput)
{
    mirel_shell_t *shell;
    {
        fd_override stdin_from_pipe(0, in_.read_end);
        fd_override stdout_to_pipe(1, out_.write_end);
        shell = new_mirel_shell(nullptr, setup_.handler, 0, 1, 1);
    }
    ASSERT_NE(shell, nullptr);
    in_.close_read();
    out_.close_write();
    in_.write_all("mark a\n\n\nmark b\n");
    in_.close_write();
    EXPECT_EQ(read_to_end(out_.read_end), "");
    EXPECT_EQ(journal::get().entries(), (strings{"a", "b"}));
    delete_mirel_shell(shell);
}

// What goes first once the thread waits for input, and what stays.
enum class deletion { shell_then_handler, handler_then_shell, handler_only };

TEST_F(ShellThread, DeletingWhileTheThreadWaitsForInput)
{
    for (deletion order : {deletion::shell_then_handler, deletion::handler_then_shell, deletion::handler_only}) {
        SCOPED_TRACE(static_cast<int>(order));
        synth_setup setup;
        ASSERT_EQ(mirel_settings_setstr(setup.settings, "shell.prompt", "> "), MIREL_OK);
        pipe_pair in;
        pipe_pair out;
        mirel_shell_t *shell = new_mirel_shell(setup.settings, setup.handler, in.read_end, out.write_end, 1);
        ASSERT_NE(shell, nullptr);
        out.close_write();
        // The host may close its descriptors at once: the thread reads its own.
        in.close_read();
        in.write_all("mark a\n");
        EXPECT_EQ(read_until(out.read_end, "> > "), "> > ");

        // The thread now waits for its next line. Everything it could use goes away.
        if (order == deletion::shell_then_handler)
            delete_mirel_shell(shell);
        setup.delete_all();
        if (order == deletion::handler_then_shell)
            delete_mirel_shell(shell);

        in.write_all("mark b\nmark c\n");
        in.close_write();
        EXPECT_EQ(read_to_end(out.read_end), "") << "no line runs and no prompt is written after the deletion";
        EXPECT_EQ(journal::get().entries(), strings{"a"});
        if (order == deletion::handler_only)
            delete_mirel_shell(shell); // after the thread's end
    }
}

TEST_F(ShellThread, DeletingWhileACommandRunsWaitsForIt)
{
    for (bool shell_first : {true, false}) {
        SCOPED_TRACE(shell_first ? "shell first" : "handler first");
        synth_setup setup;
        pipe_pair in;
        pipe_pair out;
        mirel_shell_t *shell = new_mirel_shell(nullptr, setup.handler, in.read_end, out.write_end, 1);
        ASSERT_NE(shell, nullptr);
        in.close_read();
        out.close_write();
        in.write_all("mark a\nblock\n");
        gate::get().wait_entered();

        std::thread deleter([&] {
            if (shell_first) {
                delete_mirel_shell(shell);
                journal::get().add("shell deleted");
            }
            delete_mirel_cmd_handler(setup.handler);
            journal::get().add("handler deleted");
            if (!shell_first) {
                delete_mirel_shell(shell);
                journal::get().add("shell deleted");
            }
        });
        // The command may end only once the deletion has told the loop to stop: a loop that
        // finds no stop request after its command goes on to wait for the next line. (The
        // shell record stays alive meanwhile: the thread holds it while the command runs.)
        while (!mirel_shell_stop_requested(shell))
            std::this_thread::yield();
        gate::get().open();
        deleter.join();
        setup.handler_deleted();

        // The thread ends after the command without waiting for more input.
        EXPECT_EQ(read_to_end(out.read_end), "");
        const strings expected = shell_first ? strings{"a", "unblocked", "shell deleted", "handler deleted"}
                                             : strings{"a", "unblocked", "handler deleted", "shell deleted"};
        EXPECT_EQ(journal::get().entries(), expected) << "the command ends before the deletion returns";
    }
}

// A command of the shell's thread deletes the handler under it: the thread ends by itself.
TEST_F(ShellThread, CommandDeletingItsHandlerEndsTheThread)
{
    mirel_shell_t *shell = start_shell(nullptr);
    ASSERT_NE(shell, nullptr);
    in_.write_all("mark a\ndrop_handler\nmark b\n");
    EXPECT_EQ(read_to_end(out_.read_end), "") << "the input is still open";
    setup_.handler_deleted();
    EXPECT_EQ(journal::get().entries(), (strings{"a", "dropped"}));
    delete_mirel_shell(shell);
}

TEST_F(ShellThread, UnusableDescriptorsGiveNoShell)
{
    EXPECT_EQ(new_mirel_shell(nullptr, setup_.handler, -1, out_.write_end, 1), nullptr);
    EXPECT_EQ(new_mirel_shell(nullptr, setup_.handler, in_.read_end, -1, 1), nullptr);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 2);
}

} // namespace
