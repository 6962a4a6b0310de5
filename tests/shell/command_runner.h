// Runs command lines against a command handler record and reads what the commands wrote back
// from a pipe, the way a shell's output descriptor would carry it.
//
// The handler record is filled in here by hand and a line is split at blanks and handed to the
// built-in command of that name (dispatch_line). Once the library has its own command handler,
// dispatch_line becomes a call of mirel_command() and the record comes from
// new_mirel_cmd_handler2(); the tests keep their tables of lines, outputs and results.
#pragma once

#include <string>
#include <vector>

#include "mirelsynth.h"
#include "shell/cmd_handler.h"

namespace mirel_test
{

// Executes one line on @p handler, the command's text going to @p out: empty lines give 1, a
// command whose object the handler lacks gives 1 without being called.
int dispatch_line(mirel_cmd_handler_t *handler, const std::string &line, int out);
// The same with the words already split.
int dispatch_words(mirel_cmd_handler_t *handler, const std::vector<std::string> &words, int out);

struct CommandResult {
    int result;
    std::string output;
};

class CommandRunner
{
  public:
    // Any object may be null.
    CommandRunner(mirel_settings_t *settings, mirel_synth_t *synth, mirel_midi_router_t *router,
                  mirel_player_t *player);
    ~CommandRunner();
    CommandRunner(const CommandRunner &) = delete;
    CommandRunner &operator=(const CommandRunner &) = delete;

    CommandResult run(const std::string &line);
    CommandResult run_words(const std::vector<std::string> &words);
    // Calls the command of that name even when the handler lacks its object, as a handler made
    // with that object would; for the commands' own checks of their object.
    CommandResult call(const std::vector<std::string> &words);

    mirel_cmd_handler_t *handler() { return &handler_; }

  private:
    std::string drain();

    mirel_cmd_handler_t handler_{};
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// One line as the user types it, with the exact text it writes and its result.
struct CommandStep {
    std::string line;
    std::string output;
    int result;
};

// Runs the steps in order and checks each one's output and result.
void expect_steps(CommandRunner &runner, const std::vector<CommandStep> &steps);

} // namespace mirel_test
