// Runs command lines against a command handler record and reads what the commands wrote back
// from a pipe, the way a shell's output descriptor would carry it.
//
// Lines go through mirel_command() on a handler made by new_mirel_cmd_handler2(), exactly as a
// shell hands them over; run_words() skips the tokeniser to pass words no line could spell.
#pragma once

#include <string>
#include <vector>

#include "mirelsynth.h"
#include "shell/cmd_handler.h"

namespace mirel_test
{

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

    // One line through mirel_command().
    CommandResult run(const std::string &line);
    // The command of the handler's table named by the first word, with the other words as its
    // arguments (1 for a command without its object, as mirel_command() gives).
    CommandResult run_words(const std::vector<std::string> &words);
    // Calls the command of that name even when the handler lacks its object, as a handler made
    // with that object would; for the commands' own checks of their object.
    CommandResult call(const std::vector<std::string> &words);

    mirel_cmd_handler_t *handler() { return handler_; }

  private:
    std::string drain();

    mirel_cmd_handler_t *handler_ = nullptr;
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
