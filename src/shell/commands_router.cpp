// Router commands: a rule is begun with its type, given its channel and parameter mappings
// step by step and committed to the router at the end. Until then it lives in the handler.
#include <cstring>

#include "mirelsynth/router.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// A type's index in this array is the rule type handed to mirel_midi_router_add_rule, so the order
// of the names matters.
const char *const rule_type_names[] = {"note", "cc", "prog", "pbend", "cpress", "kpress"};
// Derived from the array, so adding a name also widens the search in router_begin.
constexpr int rule_type_count = sizeof(rule_type_names) / sizeof(rule_type_names[0]);

bool has_router(mirel_cmd_handler_t *handler, int out)
{
    // Every router command needs a router in the handler. When it is null, the message is printed
    // and the caller fails.
    if (handler->router != nullptr)
        return true;
    mirel_ostream_printf(out, "cannot execute router command without a midi router.\n");
    return false;
}

bool has_rule(mirel_cmd_handler_t *handler, int out)
{
    // Non-null only between a successful router_begin and the next router_end or router_begin.
    if (handler->rule != nullptr)
        return true;
    mirel_ostream_printf(out, "No active router_begin command.\n");
    return false;
}

// router_chan, router_par1 and router_par2: min max mul add.
int set_mapping(mirel_cmd_handler_t *handler, int ac, char **av, int out, const char *name,
                void (*set)(mirel_midi_router_rule_t *, int, int, float, int))
{
    // Exactly four words are required, and they are counted before the router and the pending rule
    // are checked. The multiplier is narrowed to float. The mapping changes only the pending rule,
    // and the router sees it only at router_end.
    if (ac != 4) {
        mirel_ostream_printf(out, "%s needs four args: min, max, mul, add.", name);
        return MIREL_CMD_ERROR;
    }
    if (!has_router(handler, out) || !has_rule(handler, out))
        return MIREL_CMD_ERROR;
    set(handler->rule, mirel_cmd_to_int(av[0]), mirel_cmd_to_int(av[1]),
        mirel_cmd_to_float(mirel_cmd_to_double(av[2])), mirel_cmd_to_int(av[3]));
    return MIREL_CMD_DONE;
}

} // namespace

int mirel_cmd_router_clear(mirel_cmd_handler_t *handler, int ac, char **, int out)
{
    // Takes no arguments and removes the router's rules. A rule still pending in the handler is
    // left alone.
    if (ac != 0) {
        mirel_ostream_printf(out, "router_clear needs no arguments.\n");
        return MIREL_CMD_ERROR;
    }
    if (!has_router(handler, out))
        return MIREL_CMD_ERROR;
    mirel_midi_router_clear_rules(handler->router);
    return MIREL_CMD_DONE;
}

int mirel_cmd_router_default(mirel_cmd_handler_t *handler, int ac, char **, int out)
{
    if (ac != 0) {
        mirel_ostream_printf(out, "router_default needs no arguments.\n");
        return MIREL_CMD_ERROR;
    }
    if (!has_router(handler, out))
        return MIREL_CMD_ERROR;
    // A failure from the router is reported and turned into an error.
    if (mirel_midi_router_set_default_rules(handler->router) != MIREL_OK) {
        mirel_ostream_printf(out, "router_default: the default rules could not be set.\n");
        return MIREL_CMD_ERROR;
    }
    return MIREL_CMD_DONE;
}

int mirel_cmd_router_begin(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int type = -1;
    // Exactly one word must match a type name. A missing word, extra words or an unknown name all
    // give the usage message.
    if (ac == 1) {
        for (int i = 0; i < rule_type_count && type < 0; i++)
            if (std::strcmp(av[0], rule_type_names[i]) == 0)
                type = i;
    }
    if (type < 0) {
        mirel_ostream_printf(out, "router_begin requires [note|cc|prog|pbend|cpress|kpress]\n");
        return MIREL_CMD_ERROR;
    }
    // The type is checked before the router, so a bad type is reported even without a router.
    if (!has_router(handler, out))
        return MIREL_CMD_ERROR;

    // A rule begun and never ended is dropped.
    delete_mirel_midi_router_rule(handler->rule);
    // If no rule can be created, the handler is left without a pending rule and the command fails
    // with no message.
    handler->rule = new_mirel_midi_router_rule();
    if (handler->rule == nullptr)
        return MIREL_CMD_ERROR;
    handler->rule_type = type;
    return MIREL_CMD_DONE;
}

int mirel_cmd_router_chan(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_mapping(handler, ac, av, out, "router_chan", mirel_midi_router_rule_set_chan);
}

int mirel_cmd_router_par1(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_mapping(handler, ac, av, out, "router_par1", mirel_midi_router_rule_set_param1);
}

int mirel_cmd_router_par2(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_mapping(handler, ac, av, out, "router_par2", mirel_midi_router_rule_set_param2);
}

int mirel_cmd_router_end(mirel_cmd_handler_t *handler, int ac, char **, int out)
{
    // Takes no arguments and moves the pending rule to the router under the type stored by
    // router_begin.
    if (ac != 0) {
        mirel_ostream_printf(out, "router_end needs no arguments.\n");
        return MIREL_CMD_ERROR;
    }
    if (!has_router(handler, out) || !has_rule(handler, out))
        return MIREL_CMD_ERROR;
    mirel_midi_router_rule_t *rule = handler->rule;
    // The handler lets go of the rule before it is added. Whether or not the add succeeds, a later
    // router_begin or router_end starts with no pending rule.
    handler->rule = nullptr;
    // When the add fails, the rule is deleted here. When it succeeds, it is not deleted here.
    if (mirel_midi_router_add_rule(handler->router, rule, handler->rule_type) != MIREL_OK) {
        delete_mirel_midi_router_rule(rule);
        mirel_ostream_printf(out, "router_end: the rule could not be added.\n");
        return MIREL_CMD_ERROR;
    }
    return MIREL_CMD_DONE;
}
