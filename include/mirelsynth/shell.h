/*
 * MirelSynth: the command handler and the command shell.
 *
 * A command handler executes one-line text commands such as "noteon 0 60 100",
 * "set synth.gain 0.5" or "router_begin note" on a synthesizer, a MIDI router, a MIDI file
 * player and a settings object; "help" lists the commands. A shell reads such lines from a file
 * descriptor and hands them to a command handler, on the calling thread or on a thread of its
 * own. Results and complaints go to the output descriptor; read and system failures go to the
 * log.
 *
 * Words of a line are separated by spaces, tabs or line feeds. Single quotes keep everything
 * between them; double quotes keep everything but the escapes \" \$ \\ \` and a backslash before
 * a line feed; outside quotes a backslash takes the next character as it is. Pieces that touch
 * form one word ("ab'c d'e" is "abc de"). A "#" at the start of a word begins a comment.
 *
 * Command results: 0 done, 1 nothing to do (an empty or comment line, or a command whose object
 * is missing), -1 error (a message has been written to the output), -2 end the shell ("quit").
 *
 * Threads: a command handler has no lock; one shell (or host thread) at a time may use it. The
 * commands rely on the locking of the synthesizer, router, player and settings, so a shell
 * thread may run them while other threads use those objects.
 */
#ifndef MIRELSYNTH_SHELL_H
#define MIRELSYNTH_SHELL_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Creates a command handler with every built-in command. A command whose object is missing
 * stays known by name (and listed by "help") but does nothing (result 1): the commands of topic
 * "settings" need @p settings, those of "router" @p router, those of "player" @p player, and all
 * others @p synth. Every argument may be null; none is owned, and each must outlive the handler.
 * Null when memory runs out. Release with delete_mirel_cmd_handler(). Any host thread.
 */
MIREL_API mirel_cmd_handler_t *new_mirel_cmd_handler2(mirel_settings_t *settings, mirel_synth_t *synth,
                                                      mirel_midi_router_t *router, mirel_player_t *player);

/**
 * new_mirel_cmd_handler2() with the settings of @p synth, @p synth, @p router and no player.
 */
MIREL_API mirel_cmd_handler_t *new_mirel_cmd_handler(mirel_synth_t *synth, mirel_midi_router_t *router);

/**
 * Deletes a command handler, with a router rule still under construction. A shell loop that
 * uses the handler stops: if it is running a command on another thread, this call waits until
 * that command has returned; if it is waiting for input, it ends without executing the line it
 * reads. Delete the handler before the objects it works on. Null is accepted.
 */
MIREL_API void delete_mirel_cmd_handler(mirel_cmd_handler_t *handler);

/**
 * Executes one line with @p handler, writing to descriptor @p out. Returns 1 for an empty line
 * or one starting with "#"; -1 with "Error parsing command" for a line without words or ending
 * inside quotes or after a backslash; -1 with "unknown command: NAME (try help)" for a name that
 * is not a command (names are case-sensitive); otherwise the command's result (0, 1, -1 or -2).
 * The line is only read. A null handler knows no command.
 */
MIREL_API int mirel_command(mirel_cmd_handler_t *handler, const char *cmd, int out);

/**
 * Creates a shell that reads lines from descriptor @p in and executes them with @p handler,
 * writing to descriptor @p out. With @p settings, the value of "shell.prompt" is written before
 * each line and the end of the input is logged at information level. The shell ends at "quit",
 * at the end of its input (standard input included) or when a line cannot be read (a read error,
 * or more than 1022 characters before the line feed: logged at fatal level).
 *
 * With @p thread 0 the shell runs to its end before this call returns. With @p thread non-zero
 * it runs on a detached thread of its own, which reads and writes its own duplicates of @p in
 * and @p out (the host may close its descriptors at any time; the thread closes its copies when
 * it ends). Null for a null handler, or when memory, descriptors or the thread cannot be had.
 * Release with delete_mirel_shell().
 */
MIREL_API mirel_shell_t *new_mirel_shell(mirel_settings_t *settings, mirel_cmd_handler_t *handler, int in,
                                         int out, int thread);

/**
 * Deletes a shell. A shell thread is not waited for: it executes no further command and ends
 * once its current read returns (a thread waiting for input keeps its descriptors until then).
 * If the thread is running a command, this call waits until the command has returned, so that
 * afterwards the thread touches neither the handler nor the objects the handler works on. Do not
 * call it from a callback that such a command could be waiting for. Null is accepted.
 */
MIREL_API void delete_mirel_shell(mirel_shell_t *shell);

/**
 * Runs a shell on the calling thread that reads standard input (mirel_get_stdin()) and writes
 * standard output (mirel_get_stdout()), with the prompt and end-of-input message of @p settings
 * (may be null), until "quit", the end of the input or a read failure. 0, or -1 when a command
 * failed, a line could not be read, or @p handler is null.
 */
MIREL_API int mirel_usershell(mirel_settings_t *settings, mirel_cmd_handler_t *handler);

/**
 * Executes the lines of the file @p filename with @p handler, writing to standard output,
 * until "quit" or the end of the file. Returns 0 when every line ran without error; -1 when a
 * command failed (all lines still run), a line could not be read, or @p handler or @p filename
 * is null; the negative result of opening when the file cannot be opened (logged at error level).
 */
MIREL_API int mirel_source(mirel_cmd_handler_t *handler, const char *filename);

/**
 * Writes the name of the user's configuration file, the value of the environment variable
 * "HOME" followed by "/.mirelsynth", into @p buf of @p len bytes. Returns @p buf; null when
 * "HOME" is not set, or when the name and its terminator do not fit (buf then holds an empty
 * string when @p len > 0).
 */
MIREL_API char *mirel_get_userconf(char *buf, int len);

/**
 * Writes the name of the system's configuration file, "/etc/mirelsynth.conf", into @p buf of
 * @p len bytes. Returns @p buf; null when the name and its terminator do not fit (buf then holds
 * an empty string when @p len > 0).
 */
MIREL_API char *mirel_get_sysconf(char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SHELL_H */
