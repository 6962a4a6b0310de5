// The command handler: a table of named commands, each a function of the handler, the words
// after the command name and the output descriptor. The handler knows the objects its commands
// work on; a command whose object is missing stays known by name but does nothing.
#pragma once

#include "mirelsynth/types.h"
#include "utils/strmap.h"

struct mirel_cmd_handler_t;
struct mirel_midi_router_rule_t;

// Command results.
enum {
    MIREL_CMD_DONE = 0,      // done
    MIREL_CMD_NOTHING = 1,   // nothing to do: empty or comment line, or a command without handler
    MIREL_CMD_ERROR = -1,    // error; a message has been written to the output
    MIREL_CMD_QUIT = -2,     // end the shell
};

// A command: (handler, number of words after the command name, those words, output descriptor).
typedef int (*mirel_command_func_t)(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// One row of the built-in command table.
struct mirel_command_def_t {
    const char *name;
    const char *topic; // "general", "event", "settings", "polymono", "tuning", "router", "player"
    mirel_command_func_t handler;
    const char *help;
};

// The built-in table, in its fixed order (help lists it in this order).
const mirel_command_def_t *mirel_builtin_commands(int *count);

// A command as the handler keeps it: owned copies, the handler null when its object is missing.
struct mirel_command_entry_t {
    char *name;
    char *topic;
    mirel_command_func_t handler;
    char *help;
};

struct mirel_cmd_handler_t {
    mirel_settings_t *settings;               // not owned; may be null
    mirel_synth_t *synth;                     // not owned; may be null
    mirel_midi_router_t *router;              // not owned; may be null
    mirel_player_t *player;                   // not owned; may be null
    mirel_strmap_t *commands;                 // name -> mirel_command_entry_t *, owned
    mirel_midi_router_rule_t *rule;           // begun by "router_begin", not yet added; owned
    int rule_type;                            // its router rule type
};
