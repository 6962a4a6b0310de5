// The shell mode: reads commands from standard input while the MIDI files (if any) play, until
// "quit", the end of the input or an interruption.
//
// The library's shell runs on a thread of its own and writes its answers into a pipe; this
// thread copies them to standard output, shows the library's messages and watches for the end:
// the shell's thread closes its end of the pipe when its loop ends. So an interruption ends the
// program at once even while the shell waits for a line or runs a command.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mirelsynth.h>

#include "program.h"

namespace mirelsynth_cli
{
namespace
{

// How often the interruption flag is looked at while the shell waits.
constexpr int poll_ms = 50;

// The prompt on a terminal when the settings give none.
constexpr const char *terminal_prompt = "> ";

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Owns a shell and the read end of the pipe its answers come through.
struct shell_run {
    mirel_shell_t *shell = nullptr;
    int answers = -1;

    shell_run() = default;
    shell_run(const shell_run &) = delete;
    shell_run &operator=(const shell_run &) = delete;
    ~shell_run()
    {
        // Waits for a command that is running; never for input.
        delete_mirel_shell(shell);
        if (answers >= 0)
            ::close(answers);
    }
};

// Copies the shell's answers to standard output until the shell ends (true) or the program is
// interrupted (false). @p line_open tells whether the last byte copied was not a line feed
// (a prompt still waiting for its line).
bool relay_answers(int answers, bool &line_open)
{
    char buf[4096];
    for (;;) {
        flush_library_errors();
        if (interrupted)
            return false;
        pollfd p{answers, POLLIN, 0};
        int ready = ::poll(&p, 1, poll_ms);
        if (ready < 0 && errno != EINTR)
            return true;
        if (ready <= 0)
            continue;
        ssize_t n = ::read(answers, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true; // the shell's thread closed its end: the shell is over
        std::fflush(stdout);
        write_all(STDOUT_FILENO, buf, static_cast<size_t>(n));
        line_open = buf[n - 1] != '\n';
    }
}

} // namespace

int run_shell(mirel_settings_t *settings, const options &opts, inputs &in)
{
    if (int status = apply_play_options(settings, opts); status != exit_ok)
        return status;
    install_signal_handlers();
    if (!check_midi_files(in.midifiles) || !choose_soundfonts(settings, in))
        return exit_failure;

    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    char *prompt = nullptr;
    mirel_settings_dupstr(settings, "shell.prompt", &prompt);
    if (terminal && (prompt == nullptr || prompt[0] == '\0'))
        mirel_settings_setstr(settings, "shell.prompt", terminal_prompt);
    mirel_free(prompt);

    live_session s;
    if (int status = open_live_session(settings, opts, in, s); status != exit_ok) {
        if (status == exit_interrupted)
            quiet_down(s);
        return status;
    }

    if (!in.midifiles.empty()) {
        if (!quiet()) {
            std::string what = in.midifiles.size() == 1 ? "'" + in.midifiles[0] + "'"
                                                        : std::to_string(in.midifiles.size()) + " MIDI files";
            std::printf("Playing %s with %s\n", what.c_str(), soundfont_names(in.soundfonts).c_str());
        }
        mirel_player_play(s.player);
    }
    if (terminal && !quiet()) {
        std::printf("Type 'help' for the commands, 'quit' to leave.\n");
    }
    std::fflush(stdout);

    shell_run run;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        error(std::string("cannot start the shell: ") + std::strerror(errno));
        return exit_failure;
    }
    run.answers = pipe_fds[0];
    clear_library_errors();
    // The shell's thread works on its own copies of the descriptors.
    run.shell = new_mirel_shell(settings, s.handler, STDIN_FILENO, pipe_fds[1], 1);
    ::close(pipe_fds[1]);
    if (run.shell == nullptr) {
        error("cannot start the shell: " + take_reason("out of memory"));
        return exit_failure;
    }

    bool line_open = false;
    const bool ended = relay_answers(run.answers, line_open);
    // The end of the input on a terminal leaves the prompt's line open.
    if (terminal && line_open)
        write_all(STDOUT_FILENO, "\n", 1);
    if (!ended) {
        // An interruption may have broken the shell's read: no error of its own. A command may
        // still be running on the shell's thread (a long "sleep"), and deleting the shell would
        // wait for it: the program ends without that once the sound has faded and the output
        // is closed.
        clear_library_errors();
        quiet_down(s);
        delete_mirel_audio_driver(s.driver);
        s.driver = nullptr;
        error("interrupted");
        std::fflush(nullptr);
        std::_Exit(exit_interrupted);
    }
    delete_mirel_shell(run.shell);
    run.shell = nullptr;
    quiet_down(s);
    flush_library_errors();
    return exit_ok;
}

} // namespace mirelsynth_cli
