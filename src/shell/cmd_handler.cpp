// The command handler: its table of commands copied from the built-in table, and the execution
// of one line. Runs on the thread of the shell or host that uses the handler; the handler has no
// lock of its own (one user at a time).
#include <cstdlib>
#include <cstring>
#include <new>

#include "mirelsynth/log.h"
#include "mirelsynth/router.h"
#include "mirelsynth/synth.h"
#include "shell/shell.h"
#include "shell/tokenizer.h"
#include "utils/sys.h"

namespace {

void free_entry(void *p)
{
    auto *entry = static_cast<mirel_command_entry_t *>(p);
    if (entry == nullptr)
        return;
    std::free(entry->name);
    std::free(entry->topic);
    std::free(entry->help);
    std::free(entry);
}

char *copy_string(const char *s)
{
    return ::strdup(s != nullptr ? s : "");
}

// Whether the object a topic's commands work on is there: "settings" needs settings, "router"
// a router, "player" a player, and every other topic the synthesizer.
bool has_object(const mirel_cmd_handler_t *handler, const char *topic)
{
    if (topic == nullptr)
        return handler->synth != nullptr;
    if (std::strcmp(topic, "settings") == 0)
        return handler->settings != nullptr;
    if (std::strcmp(topic, "router") == 0)
        return handler->router != nullptr;
    if (std::strcmp(topic, "player") == 0)
        return handler->player != nullptr;
    return handler->synth != nullptr;
}

// Owns the words of one line.
struct words_holder {
    char **words = nullptr;
    ~words_holder() { mirel_free_words(words); }
};

} // namespace

bool mirel_cmd_handler_add(mirel_cmd_handler_t *handler, const mirel_command_def_t *def, bool with_handler)
{
    auto *entry = static_cast<mirel_command_entry_t *>(std::calloc(1, sizeof(mirel_command_entry_t)));
    char *key = copy_string(def->name);
    if (entry != nullptr) {
        entry->name = copy_string(def->name);
        entry->topic = copy_string(def->topic);
        entry->help = copy_string(def->help);
        entry->handler = with_handler ? def->handler : nullptr;
    }
    if (entry == nullptr || key == nullptr || entry->name == nullptr || entry->topic == nullptr ||
        entry->help == nullptr) {
        free_entry(entry);
        std::free(key);
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return false;
    }
    // The table keeps its own copy of the name as key, so that replacing an entry never frees
    // the key it keeps. A failed put has released both.
    return mirel_strmap_put(handler->commands, key, entry) == MIREL_OK;
}

mirel_cmd_handler_t *new_mirel_cmd_handler2(mirel_settings_t *settings, mirel_synth_t *synth,
                                            mirel_midi_router_t *router, mirel_player_t *player)
{
    auto *handler = static_cast<mirel_cmd_handler_t *>(std::calloc(1, sizeof(mirel_cmd_handler_t)));
    if (handler == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    handler->settings = settings;
    handler->synth = synth;
    handler->router = router;
    handler->player = player;
    handler->commands = new_mirel_strmap(mirel_strmap_hash, mirel_strmap_str_equal, std::free, free_entry);
    if (handler->commands == nullptr) {
        std::free(handler);
        return nullptr;
    }

    int count = 0;
    const mirel_command_def_t *table = mirel_builtin_commands(&count);
    for (int i = 0; i < count; i++) {
        // A handler missing one of its commands would answer "unknown command" for it: give up.
        if (!mirel_cmd_handler_add(handler, &table[i], has_object(handler, table[i].topic))) {
            delete_mirel_cmd_handler(handler);
            return nullptr;
        }
    }
    return handler;
}

mirel_cmd_handler_t *new_mirel_cmd_handler(mirel_synth_t *synth, mirel_midi_router_t *router)
{
    return new_mirel_cmd_handler2(mirel_synth_get_settings(synth), synth, router, nullptr);
}

void delete_mirel_cmd_handler(mirel_cmd_handler_t *handler)
{
    if (handler == nullptr)
        return;
    mirel_shell_forget_handler(handler);
    delete_mirel_strmap(handler->commands);
    delete_mirel_midi_router_rule(handler->rule);
    std::free(handler);
}

int mirel_command(mirel_cmd_handler_t *handler, const char *cmd, int out)
{
    if (cmd == nullptr || cmd[0] == '\0' || cmd[0] == '#')
        return MIREL_CMD_NOTHING;

    words_holder words;
    int count = 0;
    if (!mirel_tokenize(cmd, &count, &words.words)) {
        mirel_ostream_printf(out, "Error parsing command\n");
        return MIREL_CMD_ERROR;
    }

    const mirel_command_entry_t *entry = nullptr;
    if (handler != nullptr)
        entry = static_cast<const mirel_command_entry_t *>(mirel_strmap_find(handler->commands, words.words[0]));
    if (entry == nullptr) {
        mirel_ostream_printf(out, "unknown command: %s (try help)\n", words.words[0]);
        return MIREL_CMD_ERROR;
    }
    if (entry->handler == nullptr)
        return MIREL_CMD_NOTHING;

    // Nothing of the handler is touched once the command returns: a command may delete it.
    try {
        return entry->handler(handler, count - 1, words.words + 1, out);
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return MIREL_CMD_ERROR;
    }
}
