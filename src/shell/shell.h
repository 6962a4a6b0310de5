// The shell's internals shared by the command handler, the shell and their tests: the shell
// record, the loop that reads lines and runs them, and the bookkeeping that keeps a running loop
// off a command handler that is being deleted.
#pragma once

#include "mirelsynth/shell.h"
#include "shell/cmd_handler.h"
#include "utils/threads.h"

// The line buffer of a shell: a line of more than 1022 characters before its line feed (this
// size less the line feed and the terminator) ends the shell.
constexpr int mirel_shell_line_size = 1024;

// A shell loop that is running, on whatever thread runs it. Every running loop is listed while
// it runs, so that deleting its command handler can stop it (see mirel_shell_forget_handler()).
// The list and the fields of its loops are guarded by one process-wide lock.
struct mirel_shell_loop_t {
    mirel_cmd_handler_t *handler; // cleared when the handler is deleted under the loop
    bool stop;                    // run no further command: the shell or its handler is gone
    bool busy;                    // a command is running
    const void *owner;            // identifies the thread running the loop
    mirel_shell_loop_t *next;
};

// The shell record. A shell without thread has run its loop before its constructor returned.
// A shell with thread is shared by the host and the thread, each holding one reference: the
// host's goes with delete_mirel_shell(), the thread's when its loop ends, and the last one
// releases the record. The thread works on its own duplicates of the descriptors.
struct mirel_shell_t {
    mirel_settings_t *settings;   // not owned; may be null. The thread only tests it for null.
    mirel_cmd_handler_t *handler; // not owned
    mirel_thread_t *thread;       // detached; null without thread
    int in;                       // as given by the host
    int out;
    // Shells with thread only:
    char *prompt;                 // the value of "shell.prompt" when the shell was made; owned
    int thread_in;                // the thread's duplicates of in and out, closed by the thread
    int thread_out;
    int refs;                     // under the loop lock
    mirel_shell_loop_t loop;
};

// Runs the shell loop on the calling thread: reads lines from @p in (writing @p prompt to @p out
// before each) and executes them with @p handler until "quit", the end of the input or a read
// error. Logs the end of input only when @p with_settings. 0, or -1 when a command failed, a
// line could not be read or the handler was deleted before the input ended.
int mirel_shell_run(mirel_cmd_handler_t *handler, const char *prompt, int in, int out, bool with_settings);

// Called by delete_mirel_cmd_handler() before it releases @p handler: every running loop that
// uses it is told to stop, and the call waits until those running a command on another thread
// are done with it. A loop waiting for its next line is not waited for; it ends without
// executing that line.
void mirel_shell_forget_handler(mirel_cmd_handler_t *handler);

// Whether the loop of @p shell's thread has been told to stop: its shell or its handler is being
// deleted. For tests that must know a deletion has begun; @p shell must still be alive.
bool mirel_shell_stop_requested(const mirel_shell_t *shell);

// Adds @p def to @p handler's table, replacing a command of the same name; the copy has no
// handler function when @p with_handler is false. False with "Out of memory" (fatal) when the
// copy cannot be made.
bool mirel_cmd_handler_add(mirel_cmd_handler_t *handler, const mirel_command_def_t *def, bool with_handler);
