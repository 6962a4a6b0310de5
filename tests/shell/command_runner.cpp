/*
 * Drives the shell's command layer for tests. A CommandRunner owns one command handler and a pipe,
 * and it hands each line or word list to a command with the pipe's write end as the output
 * descriptor. It then drains the non-blocking read end into a string, returned with the command's
 * result. The entry points differ in how the command is found: run() goes through mirel_command()
 * and its tokeniser, run_words() looks the first word up in the handler's own table, and call()
 * takes it from the built-in table. expect_steps() runs lists of CommandStep through run().
 */
#include "shell/command_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "utils/strmap.h"

namespace mirel_test
{

namespace
{

const mirel_command_def_t *find_command(const std::string &name)
{
    // Linear, case-sensitive search of the built-in table; returns nullptr when the name is
    // absent.
    int count = 0;
    const mirel_command_def_t *defs = mirel_builtin_commands(&count);
    for (int i = 0; i < count; i++)
        if (name == defs[i].name)
            return &defs[i];
    return nullptr;
}

// Calls @p func with separate copies of the words after the first, as the tokeniser hands them out.
int call_with_words(mirel_command_func_t func, mirel_cmd_handler_t *handler, const std::vector<std::string> &words,
                    int out)
{
    std::vector<std::vector<char>> copies;
    for (size_t i = 1; i < words.size(); i++)
        copies.emplace_back(words[i].c_str(), words[i].c_str() + words[i].size() + 1);
    std::vector<char *> argv;
    for (auto &copy : copies)
        argv.push_back(copy.data());
    argv.push_back(nullptr);
    return func(handler, static_cast<int>(copies.size()), argv.data(), out);
}

} // namespace

CommandRunner::CommandRunner(mirel_settings_t *settings, mirel_synth_t *synth, mirel_midi_router_t *router,
                             mirel_player_t *player)
{
    // Either failure throws, so a constructed runner always holds a handler and both pipe ends.
    handler_ = new_mirel_cmd_handler2(settings, synth, router, player);
    if (handler_ == nullptr)
        throw std::runtime_error("cannot create a command handler");
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("cannot create a pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Room for the longest listing, so that a command never waits for the reader.
    ::fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
}

CommandRunner::~CommandRunner()
{
    delete_mirel_cmd_handler(handler_);
    ::close(read_fd_);
    ::close(write_fd_);
}

std::string CommandRunner::drain()
{
    std::string text;
    char buf[4096];
    // The read end is non-blocking, so once the pipe is empty, read fails with EAGAIN and the loop
    // ends instead of waiting. 10000 pending bytes arrive as 4096, 4096 and 1808.
    for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: everything written so far has been read
    }
    return text;
}

CommandResult CommandRunner::run(const std::string &line)
{
    // The command writes straight into the pipe and is read only after it returns, so its whole
    // output must fit in the pipe.
    const int result = mirel_command(handler_, line.c_str(), write_fd_);
    return {result, drain()};
}

CommandResult CommandRunner::run_words(const std::vector<std::string> &words)
{
    if (words.empty())
        return {MIREL_CMD_NOTHING, ""};
    // Uses the handler's own table, where a command whose object was missing at creation has a
    // null function. Such a command is not called and gives MIREL_CMD_NOTHING with no output.
    const auto *entry =
        static_cast<const mirel_command_entry_t *>(mirel_strmap_find(handler_->commands, words[0].c_str()));
    if (entry == nullptr) {
        // An unknown name fails the current test but still returns a result.
        ADD_FAILURE() << "no such command: " << words[0];
        return {MIREL_CMD_ERROR, ""};
    }
    if (entry->handler == nullptr)
        return {MIREL_CMD_NOTHING, ""};
    const int result = call_with_words(entry->handler, handler_, words, write_fd_);
    return {result, drain()};
}

CommandResult CommandRunner::call(const std::vector<std::string> &words)
{
    // The built-in table holds every function, so this reaches commands that the handler's table
    // has dropped.
    const mirel_command_def_t *def = words.empty() ? nullptr : find_command(words[0]);
    if (def == nullptr) {
        ADD_FAILURE() << "no such command";
        return {MIREL_CMD_ERROR, ""};
    }
    const int result = call_with_words(def->handler, handler_, words, write_fd_);
    return {result, drain()};
}

void expect_steps(CommandRunner &runner, const std::vector<CommandStep> &steps)
{
    for (const CommandStep &step : steps) {
        // Each step's failures are labelled with its line, and a failed step does not stop the
        // later ones.
        SCOPED_TRACE("command line: " + step.line);
        const CommandResult got = runner.run(step.line);
        EXPECT_EQ(got.output, step.output);
        EXPECT_EQ(got.result, step.result);
    }
}

} // namespace mirel_test
