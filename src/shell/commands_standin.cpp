// TEMPORARY: a stand-in for the built-in command table until the command set lands; delete this
// file then (the two definitions of mirel_builtin_commands() would collide at link time). It
// keeps one command of each topic so that handlers can be built and tested: quit, source and
// echo work as they will; the others only say that they are not there yet.
#include "mirelsynth/shell.h"
#include "shell/cmd_handler.h"
#include "utils/sys.h"

namespace {

int quit(mirel_cmd_handler_t *, int, char **, int out)
{
    mirel_ostream_printf(out, "cheers!\n");
    return MIREL_CMD_QUIT;
}

int source(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "source: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_source(handler, av[0]);
    return MIREL_CMD_DONE;
}

int echo(mirel_cmd_handler_t *, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "echo: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_ostream_printf(out, "%s\n", av[0]);
    return MIREL_CMD_DONE;
}

int missing(mirel_cmd_handler_t *, int, char **, int out)
{
    mirel_ostream_printf(out, "this command is not available yet\n");
    return MIREL_CMD_ERROR;
}

const mirel_command_def_t standin_commands[] = {
    {"quit", "general", quit, "quit                       Quit the synthesizer"},
    {"source", "general", source, "source filename            Loads a file and parse every line as a command"},
    {"noteon", "event", missing, "noteon chan key vel        Sends noteon"},
    {"basicchannels", "polymono", missing, "basicchannels                         Prints the list of basic channels"},
    {"tuning", "tuning", missing,
     "tuning name bank prog      Create a tuning with name, bank number, \n"
     "                           and program number (0 <= bank,prog <= 127)"},
    {"set", "settings", missing,
     "set name value             Set the value of a setting (must be a realtime setting to take effect "
     "immediately)"},
    {"echo", "general", echo, "echo arg                   Print arg"},
    {"router_begin", "router", missing,
     "router_begin [note|cc|prog|pbend|cpress|kpress]: Starts a new routing rule"},
    {"player_start", "player", missing, "player_start               Start playing from the beginning of current song"},
};

} // namespace

const mirel_command_def_t *mirel_builtin_commands(int *count)
{
    if (count != nullptr)
        *count = static_cast<int>(sizeof standin_commands / sizeof standin_commands[0]);
    return standin_commands;
}
