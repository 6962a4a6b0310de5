// Settings commands: set, get, info and the listing of all settings.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// True only when the hints lookup succeeds and the boolean bit is set. An unknown name or a failed
// lookup gives false, so callers treat the setting as a plain integer.
bool is_boolean(mirel_settings_t *settings, const char *name)
{
    int hints = 0;
    return mirel_settings_get_hints(settings, name, &hints) == MIREL_OK && (hints & MIREL_HINT_BOOLEAN) != 0;
}

// The value of a string setting (or NULL) followed by @p suffix.
void write_str_value(mirel_settings_t *settings, const char *name, int out, const char *suffix)
{
    // dupstr hands back a copy that this function frees after writing. "NULL" is printed when the
    // call fails or the setting holds no string, so the output line is never left empty.
    char *value = nullptr;
    if (mirel_settings_dupstr(settings, name, &value) == MIREL_OK && value != nullptr)
        mirel_cmd_write_text(out, value, suffix);
    else
        mirel_cmd_write_text(out, "NULL", suffix);
    mirel_free(value);
}

// Used for boolean integer settings by info_integer and the settings listing, so both print the
// same words.
const char *true_false(int value)
{
    return value ? "True" : "False";
}

// Used only for the "Real-time:" line that mirel_cmd_info appends.
const char *yes_no(int value)
{
    return value ? "yes" : "no";
}

// All three lookups must succeed before anything is printed. Otherwise one error line replaces the
// whole block. Values use three decimals, e.g. 0.2 prints as 0.200.
int info_number(mirel_settings_t *settings, const char *name, int out)
{
    double value, min, max, def;
    if (mirel_settings_getnum(settings, name, &value) != MIREL_OK ||
        mirel_settings_getnum_range(settings, name, &min, &max) != MIREL_OK ||
        mirel_settings_getnum_default(settings, name, &def) != MIREL_OK) {
        mirel_ostream_printf(out, "An error occurred when processing %s\n", name);
        return MIREL_CMD_ERROR;
    }
    mirel_ostream_printf(out,
                         "%s:\n"
                         "Type:          number\n"
                         "Value:         %.3f\n"
                         "Minimum value: %.3f\n"
                         "Maximum value: %.3f\n"
                         "Default value: %.3f\n",
                         name, value, min, max, def);
    return MIREL_CMD_DONE;
}

// The hints are read as well as the range. A boolean integer shows its value and default as
// True/False and omits its range, e.g. value 1 and default 0 print True and False.
int info_integer(mirel_settings_t *settings, const char *name, int out)
{
    int value, min, max, def, hints;
    if (mirel_settings_getint(settings, name, &value) != MIREL_OK ||
        mirel_settings_getint_range(settings, name, &min, &max) != MIREL_OK ||
        mirel_settings_getint_default(settings, name, &def) != MIREL_OK ||
        mirel_settings_get_hints(settings, name, &hints) != MIREL_OK) {
        mirel_ostream_printf(out, "An error occurred when processing %s\n", name);
        return MIREL_CMD_ERROR;
    }
    if (hints & MIREL_HINT_BOOLEAN) {
        mirel_ostream_printf(out,
                             "%s:\n"
                             "Type:          boolean\n"
                             "Value:         %s\n"
                             "Default value: %s\n",
                             name, true_false(value), true_false(def));
    } else {
        mirel_ostream_printf(out,
                             "%s:\n"
                             "Type:          integer\n"
                             "Value:         %d\n"
                             "Minimum value: %d\n"
                             "Maximum value: %d\n"
                             "Default value: %d\n",
                             name, value, min, max, def);
    }
    return MIREL_CMD_DONE;
}

// Never reports an error: each part has its own fallback. A missing value or default prints NULL,
// and no options print nothing after "Options:".
int info_string(mirel_settings_t *settings, const char *name, int out)
{
    mirel_ostream_printf(out, "%s:\nType:          string\nValue:         ", name);
    write_str_value(settings, name, out, "\n");
    char *def = nullptr;
    // This pointer is not freed here, unlike the dupstr copy in write_str_value and the options
    // string below.
    mirel_settings_getstr_default(settings, name, &def); // owned by the store
    mirel_ostream_printf(out, "Default value: ");
    mirel_cmd_write_text(out, def != nullptr ? def : "NULL", "\n");
    // Options are joined with ", ", e.g. two options a and b give "a, b". The joined string
    // belongs to this function and is freed after writing.
    char *options = mirel_settings_option_concat(settings, name, ", ");
    mirel_ostream_printf(out, "Options:       ");
    mirel_cmd_write_text(out, options != nullptr ? options : "", "\n");
    mirel_free(options);
    return MIREL_CMD_DONE;
}

} // namespace

// av[0] is the setting name and av[1] the new value; further words are ignored. The type decides
// how the word is parsed. A value equal to the current one returns at once, without calling the
// setter and without the real-time warning.
int mirel_cmd_set(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 2) {
        mirel_ostream_printf(out, "set: Too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_settings_t *settings = handler->settings;
    const char *name = av[0];
    const char *word = av[1];

    int result;
    switch (mirel_settings_get_type(settings, name)) {
    case MIREL_SETTINGS_TYPE_NUM: {
        const double value = mirel_cmd_to_double(word);
        double current;
        // An unchanged value skips the setter, so it also never reaches the range check or the
        // warning below.
        if (mirel_settings_getnum(settings, name, &current) == MIREL_OK && current == value)
            return MIREL_CMD_DONE;
        result = mirel_settings_setnum(settings, name, value);
        break;
    }
    case MIREL_SETTINGS_TYPE_INT: {
        int value;
        // For a boolean setting, "yes", "true" and "t" in any case give 1. Every other word,
        // including "no" or "false", goes through mirel_cmd_to_int like a plain integer.
        if (is_boolean(settings, name) &&
            (strcasecmp(word, "yes") == 0 || strcasecmp(word, "true") == 0 || strcasecmp(word, "t") == 0))
            value = 1;
        else
            value = mirel_cmd_to_int(word);
        int current;
        if (mirel_settings_getint(settings, name, &current) == MIREL_OK && current == value)
            return MIREL_CMD_DONE;
        result = mirel_settings_setint(settings, name, value);
        break;
    }
    case MIREL_SETTINGS_TYPE_STR:
        if (mirel_settings_str_equal(settings, name, word))
            return MIREL_CMD_DONE;
        result = mirel_settings_setstr(settings, name, word);
        break;
    case MIREL_SETTINGS_TYPE_NODE:
        mirel_ostream_printf(out, "set: Parameter '%s' is a node.\n", name);
        return MIREL_CMD_ERROR;
    case MIREL_SETTINGS_TYPE_NONE:
        mirel_ostream_printf(out, "set: Parameter '%s' not found.\n", name);
        return MIREL_CMD_ERROR;
    default:
        mirel_ostream_printf(out, "Unhandled settings type.");
        return MIREL_CMD_ERROR;
    }

    // Any non-OK result from a setter is reported as out of range, whatever its cause.
    if (result != MIREL_OK)
        mirel_ostream_printf(out, "set: Value out of range. Try 'info %s' for valid ranges\n", name);
    // The warning appears only when the handler has a synth or a router. It is checked after the
    // set, so it is printed whether or not the set succeeded.
    if ((handler->synth != nullptr || handler->router != nullptr) && !mirel_settings_is_realtime(settings, name))
        mirel_ostream_printf(out, "Warning: '%s' is not a realtime setting, changes won't take effect.\n", name);
    return result == MIREL_OK ? MIREL_CMD_DONE : MIREL_CMD_ERROR;
}

// Read results are not checked: a failed read prints the zero the value starts with. A node prints
// a note and still counts as done. Every other type, including none, is an error.
int mirel_cmd_get(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "get: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_settings_t *settings = handler->settings;
    const char *name = av[0];
    switch (mirel_settings_get_type(settings, name)) {
    case MIREL_SETTINGS_TYPE_NUM: {
        double value = 0.0;
        mirel_settings_getnum(settings, name, &value);
        mirel_ostream_printf(out, "%.3f\n", value);
        return MIREL_CMD_DONE;
    }
    case MIREL_SETTINGS_TYPE_INT: {
        int value = 0;
        mirel_settings_getint(settings, name, &value);
        mirel_ostream_printf(out, "%d\n", value);
        return MIREL_CMD_DONE;
    }
    case MIREL_SETTINGS_TYPE_STR:
        write_str_value(settings, name, out, "\n");
        return MIREL_CMD_DONE;
    case MIREL_SETTINGS_TYPE_NODE:
        mirel_ostream_printf(out, "%s is a node\n", name);
        return MIREL_CMD_DONE;
    default:
        mirel_ostream_printf(out, "get: no such setting '%s'.\n", name);
        return MIREL_CMD_ERROR;
    }
}

// The type decides which helper prints the block. The "Real-time:" line is added only after a
// helper returns done. Nodes return before that point, so they never get one.
int mirel_cmd_info(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "info: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_settings_t *settings = handler->settings;
    const char *name = av[0];
    int result;
    switch (mirel_settings_get_type(settings, name)) {
    case MIREL_SETTINGS_TYPE_NUM:
        result = info_number(settings, name, out);
        break;
    case MIREL_SETTINGS_TYPE_INT:
        result = info_integer(settings, name, out);
        break;
    case MIREL_SETTINGS_TYPE_STR:
        result = info_string(settings, name, out);
        break;
    case MIREL_SETTINGS_TYPE_NODE:
        mirel_ostream_printf(out, "%s:\nType:          node\n", name);
        return MIREL_CMD_DONE;
    default:
        mirel_ostream_printf(out, "info: no such setting '%s'.\n", name);
        return MIREL_CMD_ERROR;
    }
    if (result == MIREL_CMD_DONE)
        mirel_ostream_printf(out, "Real-time:     %s\n", yes_no(mirel_settings_is_realtime(settings, name)));
    return result;
}

// Works in two passes. The first collects names and types inside the walk; the second reads each
// value afterwards. The width is that of the longest name, so all values line up. For example,
// names "a" and "abc" give width 3, and "a" is padded to three columns before the three-space gap.
int mirel_cmd_settings(mirel_cmd_handler_t *handler, int, char **, int out)
{
    mirel_settings_t *settings = handler->settings;
    // The walk holds the settings' lock; the values are read after it.
    std::vector<std::pair<std::string, int>> found;
    // A lambda without captures converts to the plain function pointer the walk expects. The
    // vector is passed through the data pointer.
    mirel_settings_foreach(settings, &found, [](void *data, const char *name, int type) {
        // Each name is copied into a std::string, so the list never depends on the walk's pointers
        // once the walk returns.
        static_cast<std::vector<std::pair<std::string, int>> *>(data)->emplace_back(name, type);
    });
    size_t width = 0;
    for (const auto &entry : found)
        width = std::max(width, entry.first.size());

    for (const auto &[name_string, type] : found) {
        const char *name = name_string.c_str();
        // "%-*s" left-justifies the name in a field of width columns.
        mirel_ostream_printf(out, "%-*s   ", static_cast<int>(width), name);
        switch (type) {
        case MIREL_SETTINGS_TYPE_STR:
            write_str_value(settings, name, out, "\n");
            break;
        case MIREL_SETTINGS_TYPE_INT: {
            int value = 0;
            mirel_settings_getint(settings, name, &value);
            if (is_boolean(settings, name))
                mirel_ostream_printf(out, "%s\n", true_false(value));
            else
                mirel_ostream_printf(out, "%d\n", value);
            break;
        }
        case MIREL_SETTINGS_TYPE_NUM: {
            double value = 0.0;
            mirel_settings_getnum(settings, name, &value);
            mirel_ostream_printf(out, "%.3f\n", value);
            break;
        }
        // Nodes and any other type print only the padded name and a line end.
        default:
            mirel_ostream_printf(out, "\n");
            break;
        }
    }
    return MIREL_CMD_DONE;
}
