// The settings store: a tree of typed values addressed by dotted names. Each inner node is a
// string-keyed table of records; the root table belongs to the settings object together with
// its recursive lock. Every operation holds the lock from name resolution to the end of its
// update; change callbacks run after it is released, so they may take other locks (the
// synthesizer's among them) or change settings themselves.
#include "utils/settings.h"

#include <cstdlib>
#include <cstring>

#include "utils/list.h"
#include "utils/settings_registry.h"
#include "utils/strmap.h"
#include "utils/sys.h"
#include "utils/threads.h"

namespace {

// Numeric record. Only mirel_settings_setnum checks value against min and max; declaring stores
// def as the value without comparing it to the range.
struct num_setting {
    double value;
    double def;
    double min;
    double max;
    int hints;
    // Change callback and its user data, installed by mirel_settings_on_change_num. Whether it is
    // set is what mirel_settings_is_realtime reports.
    mirel_num_change_cb update;
    void *data;
};

// Integer record, also used for booleans when hints carry MIREL_HINT_BOOLEAN. Such a record is
// then readable as "yes" or "no" through the string queries.
struct int_setting {
    int value;
    int def;
    int min;
    int max;
    int hints;
    mirel_int_change_cb update;
    void *data;
};

// String record. value and def are separate malloc'd copies, and either may be null. free_setting
// releases both along with the option strings.
struct str_setting {
    char *value;
    char *def;
    int hints;
    mirel_slist_t *options; // owned strings, in declaration order
    mirel_str_change_cb update;
    void *data;
};

// type says which union member is live. A NODE record owns a nested table of further records.
struct setting_t {
    int type;
    union {
        num_setting num;
        int_setting i;
        str_setting str;
        mirel_strmap_t *node;
    };
};

// Returns null both for null input and for allocation failure, so callers check the input to tell
// the two apart.
char *dup_string(const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(len));
    if (copy)
        std::memcpy(copy, s, len);
    return copy;
}

// Installed as the value destructor of every table. Deleting the root therefore frees the whole
// tree, recursing through the NODE case.
void free_setting(void *p)
{
    auto *setting = static_cast<setting_t *>(p);
    if (setting == nullptr)
        return;
    switch (setting->type) {
    case MIREL_SETTINGS_TYPE_STR:
        std::free(setting->str.value);
        std::free(setting->str.def);
        // The option strings belong to the record, so they are freed before the cells that hold
        // them.
        for (mirel_slist_t *cell = setting->str.options; cell; cell = cell->next)
            std::free(cell->data);
        mirel_slist_free(setting->str.options);
        break;
    case MIREL_SETTINGS_TYPE_NODE:
        delete_mirel_strmap(setting->node);
        break;
    default:
        break;
    }
    std::free(setting);
}

mirel_strmap_t *new_table()
{
    // Keys are released with mirel_free, which matches the malloc'd copies that dup_string makes.
    return new_mirel_strmap(mirel_strmap_hash, mirel_strmap_str_equal, mirel_free, free_setting);
}

setting_t *new_setting(int type)
{
    // calloc zeroes the union, so the callbacks, their data and the option list all start out
    // null.
    auto *setting = static_cast<setting_t *>(std::calloc(1, sizeof(setting_t)));
    if (setting)
        setting->type = type;
    return setting;
}

// A name cut into its tokens. The tokens point into buf.
struct parsed_name {
    // One byte beyond the maximum name length holds the terminator. The length check in parse_name
    // guarantees the memcpy fits.
    char buf[MIREL_SETTINGS_MAX_NAME + 1];
    char *tokens[MIREL_SETTINGS_MAX_TOKENS];
    int count;
};

// Copies the name into buf and splits it on dots in place. Fails on a name longer than
// MIREL_SETTINGS_MAX_NAME, on more than MIREL_SETTINGS_MAX_TOKENS tokens, or when no token comes
// out.
bool parse_name(const char *name, parsed_name &parsed)
{
    size_t len = std::strlen(name);
    if (len > static_cast<size_t>(MIREL_SETTINGS_MAX_NAME)) {
        mirel_log(MIREL_LOG_ERROR, "Setting variable name exceeded max length of %d chars", MIREL_SETTINGS_MAX_NAME);
        return false;
    }
    std::memcpy(parsed.buf, name, len + 1);
    parsed.count = 0;
    char *cursor = parsed.buf;
    while (char *token = mirel_next_token(&cursor, ".")) {
        if (parsed.count == MIREL_SETTINGS_MAX_TOKENS) {
            mirel_log(MIREL_LOG_ERROR, "Setting variable name exceeded max token count of %d",
                      MIREL_SETTINGS_MAX_TOKENS);
            return false;
        }
        parsed.tokens[parsed.count++] = token;
    }
    return parsed.count > 0;
}

// Descends one table per token and returns the record for the last token, which may itself be a
// node. Reaching a leaf early sets table to null, so the next token fails. For example, "a.b.c"
// where b is a number returns null at c.
setting_t *lookup_tokens(mirel_strmap_t *root, const parsed_name &parsed)
{
    mirel_strmap_t *table = root;
    setting_t *setting = nullptr;
    for (int i = 0; i < parsed.count; i++) {
        if (table == nullptr)
            return nullptr;
        setting = static_cast<setting_t *>(mirel_strmap_find(table, parsed.tokens[i]));
        if (setting == nullptr)
            return nullptr;
        table = setting->type == MIREL_SETTINGS_TYPE_NODE ? setting->node : nullptr;
    }
    return setting;
}

} // namespace

struct mirel_settings_t {
    mirel_strmap_t *root;
    mirel_recursive_mutex_t lock;
    // Set by declaration_out_of_memory and by failed map insertions. new_mirel_settings checks it
    // after registration.
    bool out_of_memory; // a declaration failed for want of memory
};

namespace {

bool valid_args(const mirel_settings_t *settings, const char *name)
{
    // An empty name is rejected before the lock is taken and without logging.
    return settings != nullptr && name != nullptr && name[0] != '\0';
}

// Resolves a name to its record, whatever its type; null when it does not resolve.
setting_t *resolve(mirel_settings_t *settings, const char *name)
{
    // Takes no lock itself: every caller already holds the settings lock.
    parsed_name parsed;
    if (!parse_name(name, parsed))
        return nullptr;
    return lookup_tokens(settings->root, parsed);
}

// Holds the settings lock for one operation.
class settings_lock {
public:
    // The mutex is recursive, so the same thread taking it again while already holding it does not
    // deadlock.
    explicit settings_lock(mirel_settings_t *settings) : settings_(settings) { mirel_rec_mutex_lock(settings_->lock); }
    ~settings_lock() { mirel_rec_mutex_unlock(settings_->lock); }
    settings_lock(const settings_lock &) = delete;
    settings_lock &operator=(const settings_lock &) = delete;

private:
    mirel_settings_t *settings_;
};

bool is_boolean_int(const setting_t *setting)
{
    // Only an integer marked MIREL_HINT_BOOLEAN can be read as a string. A null record yields
    // false, so callers can pass an unresolved lookup straight in.
    return setting && setting->type == MIREL_SETTINGS_TYPE_INT && (setting->i.hints & MIREL_HINT_BOOLEAN);
}

// Marks the settings object as incomplete (see new_mirel_settings) and logs the failure.
int declaration_out_of_memory(mirel_settings_t *settings)
{
    // Returns what mirel_log returns, which is MIREL_FAILED, so callers can return this value
    // directly as their error code.
    settings->out_of_memory = true;
    return mirel_log(MIREL_LOG_ERROR, "Out of memory");
}

// Inserts a new record under the name, creating inner nodes on the way. Takes ownership of the
// record: it is freed when the insertion fails.
int insert_setting(mirel_settings_t *settings, const char *name, const parsed_name &parsed, setting_t *setting)
{
    // Walks every token but the last, using existing nodes and creating any that are missing.
    mirel_strmap_t *table = settings->root;
    for (int i = 0; i < parsed.count - 1; i++) {
        auto *node = static_cast<setting_t *>(mirel_strmap_find(table, parsed.tokens[i]));
        if (node != nullptr) {
            // Declaring "a.b.c" when "a.b" is an int leaf ends here, and the pending record is
            // freed.
            if (node->type != MIREL_SETTINGS_TYPE_NODE) {
                mirel_log(MIREL_LOG_ERROR, "'%s' is not a node. Name of the setting was '%s'", parsed.tokens[i], name);
                free_setting(setting);
                return MIREL_FAILED;
            }
            table = node->node;
            continue;
        }
        node = new_setting(MIREL_SETTINGS_TYPE_NODE);
        char *key = dup_string(parsed.tokens[i]);
        if (node)
            node->node = new_table();
        // If any of the three allocations fails, the ones that succeeded are undone and the object
        // is marked incomplete.
        if (node == nullptr || key == nullptr || node->node == nullptr) {
            std::free(key);
            free_setting(node);
            free_setting(setting);
            return declaration_out_of_memory(settings);
        }
        // The nested table is captured before the put, because from then on the node belongs to
        // the map.
        mirel_strmap_t *inner = node->node;
        // A failed put still marks the object incomplete, so construction through
        // new_mirel_settings gives up on it.
        if (mirel_strmap_put(table, key, node) != MIREL_OK) {
            free_setting(setting);
            settings->out_of_memory = true;
            return MIREL_FAILED;
        }
        table = inner;
    }
    // The last token becomes the leaf key. Every caller has already looked the name up and found
    // no record under it.
    char *key = dup_string(parsed.tokens[parsed.count - 1]);
    if (key == nullptr) {
        free_setting(setting);
        return declaration_out_of_memory(settings);
    }
    if (mirel_strmap_put(table, key, setting) != MIREL_OK) {
        settings->out_of_memory = true;
        return MIREL_FAILED;
    }
    return MIREL_OK;
}

// Walks the tree collecting copies of every leaf's full name.
struct name_collector {
    // path holds the dotted prefix of the table being walked. Each visit appends its key and
    // truncates back afterwards, so sibling keys all see the same prefix.
    char path[MIREL_SETTINGS_MAX_NAME + 1];
    mirel_slist_t *names;
};

void collect_names(void *key, void *value, void *data)
{
    auto *collector = static_cast<name_collector *>(data);
    auto *setting = static_cast<setting_t *>(value);
    size_t prefix_len = std::strlen(collector->path);
    size_t key_len = std::strlen(static_cast<const char *>(key));
    // For example, prefix "synth" and key "gain" need 5 + 1 + 4 = 10 characters.
    size_t needed = prefix_len + (prefix_len ? 1 : 0) + key_len;
    if (needed > static_cast<size_t>(MIREL_SETTINGS_MAX_NAME))
        return; // cannot happen for declared names: they were checked on the way in
    if (prefix_len)
        collector->path[prefix_len] = '.';
    std::memcpy(collector->path + prefix_len + (prefix_len ? 1 : 0), key, key_len + 1);

    // An inner node contributes no name of its own; its children are visited with the longer
    // prefix.
    if (setting->type == MIREL_SETTINGS_TYPE_NODE) {
        mirel_strmap_walk(setting->node, collect_names, collector);
    } else {
        char *copy = dup_string(collector->path);
        if (copy)
            collector->names = mirel_slist_push_back(collector->names, copy);
        else
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
    }
    // Writing the terminator at prefix_len drops the dot and the key, turning "synth.gain" back
    // into "synth".
    collector->path[prefix_len] = '\0';
}

int compare_strings(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// A sorted list of the option pointers of a string setting (the strings stay the store's).
mirel_slist_t *sorted_options(const setting_t *setting)
{
    // Builds a temporary list of borrowed pointers so that sorting leaves the stored declaration
    // order untouched.
    mirel_slist_t *list = nullptr;
    for (mirel_slist_t *cell = setting->str.options; cell; cell = cell->next)
        list = mirel_slist_push_back(list, cell->data);
    return mirel_slist_sort(list, compare_strings);
}

} // namespace

// ---- Creation ----

mirel_settings_t *new_mirel_settings(void)
{
    // calloc leaves out_of_memory false until a declaration fails.
    auto *settings = static_cast<mirel_settings_t *>(std::calloc(1, sizeof(mirel_settings_t)));
    if (settings == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    settings->root = new_table();
    // The mutex has not been initialised yet, so this path frees the struct without destroying a
    // lock.
    if (settings->root == nullptr) {
        std::free(settings);
        return nullptr;
    }
    // The lock must exist before registration, because every declaration takes it.
    mirel_rec_mutex_init(settings->lock);
    // Any declaration that runs out of memory during registration sets out_of_memory, which is
    // checked next.
    mirel_register_all_settings(settings);
    // A settings object missing some of its settings would quietly give their users nothing.
    if (settings->out_of_memory) {
        delete_mirel_settings(settings);
        return nullptr;
    }
    return settings;
}

void delete_mirel_settings(mirel_settings_t *settings)
{
    if (settings == nullptr)
        return;
    // Destroys the lock before freeing the tree, so no other thread may still be using the object.
    mirel_rec_mutex_destroy(settings->lock);
    // Deleting the root frees every record and nested table through free_setting.
    delete_mirel_strmap(settings->root);
    std::free(settings);
}

// ---- Declarations ----

int mirel_settings_declare_str(mirel_settings_t *settings, const char *name, const char *def, int hints)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    settings_lock lock(settings);
    parsed_name parsed;
    if (!parse_name(name, parsed))
        return MIREL_FAILED;
    setting_t *setting = lookup_tokens(settings->root, parsed);
    // Redeclaring an existing string keeps its current value, options and callback. Only the
    // default and the hints are replaced.
    if (setting != nullptr) {
        if (setting->type != MIREL_SETTINGS_TYPE_STR)
            return mirel_log(MIREL_LOG_ERROR,
                             "Failed to register string setting '%s' as it already exists with a different type",
                             name);
        char *copy = dup_string(def);
        // A null default is accepted. Failure is only reported when a non-null default could not
        // be copied.
        if (def && copy == nullptr)
            return declaration_out_of_memory(settings);
        std::free(setting->str.def);
        setting->str.def = copy;
        setting->str.hints = hints;
        return MIREL_OK;
    }
    setting = new_setting(MIREL_SETTINGS_TYPE_STR);
    if (setting == nullptr)
        return declaration_out_of_memory(settings);
    // value and def are separate copies, so mirel_settings_setstr can free value without touching
    // def.
    setting->str.value = dup_string(def);
    setting->str.def = dup_string(def);
    setting->str.hints = hints;
    if (def && (setting->str.value == nullptr || setting->str.def == nullptr)) {
        free_setting(setting);
        return declaration_out_of_memory(settings);
    }
    // insert_setting takes ownership of the record and frees it if the insertion fails.
    return insert_setting(settings, name, parsed, setting);
}

int mirel_settings_declare_num(mirel_settings_t *settings, const char *name, double def, double min, double max,
                               int hints)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    // Numeric settings always carry both range hints, whatever the caller passed in.
    hints |= MIREL_HINT_HAS_MIN | MIREL_HINT_HAS_MAX;
    settings_lock lock(settings);
    parsed_name parsed;
    if (!parse_name(name, parsed))
        return MIREL_FAILED;
    setting_t *setting = lookup_tokens(settings->root, parsed);
    if (setting != nullptr) {
        if (setting->type != MIREL_SETTINGS_TYPE_NUM)
            return mirel_log(MIREL_LOG_ERROR,
                             "Failed to register numeric setting '%s' as it already exists with a different type",
                             name);
        // Redeclaring replaces the default, range and hints, but leaves value as it is, without
        // checking it against the new range.
        setting->num.def = def;
        setting->num.min = min;
        setting->num.max = max;
        setting->num.hints = hints;
        return MIREL_OK;
    }
    setting = new_setting(MIREL_SETTINGS_TYPE_NUM);
    if (setting == nullptr)
        return declaration_out_of_memory(settings);
    setting->num.value = def;
    setting->num.def = def;
    setting->num.min = min;
    setting->num.max = max;
    setting->num.hints = hints;
    return insert_setting(settings, name, parsed, setting);
}

int mirel_settings_declare_int(mirel_settings_t *settings, const char *name, int def, int min, int max, int hints)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    // Integer settings always carry both range hints, whatever the caller passed in.
    hints |= MIREL_HINT_HAS_MIN | MIREL_HINT_HAS_MAX;
    settings_lock lock(settings);
    parsed_name parsed;
    if (!parse_name(name, parsed))
        return MIREL_FAILED;
    setting_t *setting = lookup_tokens(settings->root, parsed);
    if (setting != nullptr) {
        if (setting->type != MIREL_SETTINGS_TYPE_INT)
            return mirel_log(MIREL_LOG_ERROR,
                             "Failed to register int setting '%s' as it already exists with a different type", name);
        // As with numbers, the current value survives a redeclaration and is not compared with the
        // new range.
        setting->i.def = def;
        setting->i.min = min;
        setting->i.max = max;
        setting->i.hints = hints;
        return MIREL_OK;
    }
    setting = new_setting(MIREL_SETTINGS_TYPE_INT);
    if (setting == nullptr)
        return declaration_out_of_memory(settings);
    setting->i.value = def;
    setting->i.def = def;
    setting->i.min = min;
    setting->i.max = max;
    setting->i.hints = hints;
    return insert_setting(settings, name, parsed, setting);
}

int mirel_settings_add_option(mirel_settings_t *settings, const char *name, const char *option)
{
    if (!valid_args(settings, name) || option == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
        return MIREL_FAILED;
    char *copy = dup_string(option);
    if (copy == nullptr)
        return declaration_out_of_memory(settings);
    // mirel_slist_push_back returns the list unchanged when it fails, so comparing lengths is the
    // only way to notice. For example, 3 options before and still 3 after means no cell was added.
    mirel_slist_t *before = setting->str.options;
    int length = mirel_slist_length(before);
    setting->str.options = mirel_slist_push_back(before, copy);
    if (mirel_slist_length(setting->str.options) == length) {
        std::free(copy);
        return declaration_out_of_memory(settings);
    }
    // MIREL_HINT_HAS_OPTIONS is set only once an option has actually been stored.
    setting->str.hints |= MIREL_HINT_HAS_OPTIONS;
    return MIREL_OK;
}

int mirel_settings_on_change_str(mirel_settings_t *settings, const char *name, mirel_str_change_cb callback,
                                 void *data)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
        return MIREL_FAILED;
    // Replaces any earlier callback, and passing null removes it. Only one callback per setting is
    // kept.
    setting->str.update = callback;
    setting->str.data = data;
    return MIREL_OK;
}

int mirel_settings_on_change_num(mirel_settings_t *settings, const char *name, mirel_num_change_cb callback,
                                 void *data)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_NUM)
        return MIREL_FAILED;
    setting->num.update = callback;
    setting->num.data = data;
    return MIREL_OK;
}

int mirel_settings_on_change_int(mirel_settings_t *settings, const char *name, mirel_int_change_cb callback,
                                 void *data)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_INT)
        return MIREL_FAILED;
    setting->i.update = callback;
    setting->i.data = data;
    return MIREL_OK;
}

// ---- Queries ----

int mirel_settings_get_type(mirel_settings_t *settings, const char *name)
{
    // Both invalid arguments and unknown names yield MIREL_SETTINGS_TYPE_NONE.
    if (!valid_args(settings, name))
        return MIREL_SETTINGS_TYPE_NONE;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    return setting ? setting->type : MIREL_SETTINGS_TYPE_NONE;
}

int mirel_settings_get_hints(mirel_settings_t *settings, const char *name, int *hints)
{
    if (!valid_args(settings, name) || hints == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr)
        return MIREL_FAILED;
    // Nodes carry no hints, so a name that resolves to a node fails.
    switch (setting->type) {
    case MIREL_SETTINGS_TYPE_NUM: *hints = setting->num.hints; return MIREL_OK;
    case MIREL_SETTINGS_TYPE_INT: *hints = setting->i.hints; return MIREL_OK;
    case MIREL_SETTINGS_TYPE_STR: *hints = setting->str.hints; return MIREL_OK;
    default: return MIREL_FAILED;
    }
}

int mirel_settings_is_realtime(mirel_settings_t *settings, const char *name)
{
    if (!valid_args(settings, name))
        return 0;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr)
        return 0;
    switch (setting->type) {
    // A setting counts as realtime exactly when a change callback is installed.
    case MIREL_SETTINGS_TYPE_NUM: return setting->num.update != nullptr;
    case MIREL_SETTINGS_TYPE_INT: return setting->i.update != nullptr;
    case MIREL_SETTINGS_TYPE_STR: return setting->str.update != nullptr;
    default: return 0;
    }
}

// ---- Strings ----

int mirel_settings_setstr(mirel_settings_t *settings, const char *name, const char *str)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    // The callback and its data are copied out while the lock is held, so the call can be made
    // after release.
    mirel_str_change_cb callback;
    void *data;
    char *stored;
    {
        settings_lock lock(settings);
        setting_t *setting = resolve(settings, name);
        if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
            return mirel_log(MIREL_LOG_ERROR, "Unknown string setting '%s'", name);
        char *copy = dup_string(str);
        // A null str stores a null value. Only a failed copy of a non-null string is an error.
        if (str && copy == nullptr)
            return mirel_log(MIREL_LOG_ERROR, "Out of memory");
        std::free(setting->str.value);
        setting->str.value = copy;
        callback = setting->str.update;
        data = setting->str.data;
        // The callback receives the store's copy of the string, not the caller's str.
        stored = copy;
    }
    if (callback)
        callback(data, name, stored);
    return MIREL_OK;
}

int mirel_settings_copystr(mirel_settings_t *settings, const char *name, char *str, int len)
{
    if (!valid_args(settings, name) || str == nullptr || len <= 0)
        return MIREL_FAILED;
    // The output is emptied first, so every failure after this point leaves an empty string.
    str[0] = '\0';
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr)
        return MIREL_FAILED;
    const char *text;
    if (setting->type == MIREL_SETTINGS_TYPE_STR)
        text = setting->str.value;
    else if (is_boolean_int(setting))
        text = setting->i.value ? "yes" : "no";
    else
        return MIREL_FAILED;
    // A null stored value leaves the empty string in place and still reports success.
    if (text) {
        // strncpy does not terminate a truncated copy, so the last byte is forced to zero. For
        // example, "hello" with len 4 gives "hel".
        std::strncpy(str, text, static_cast<size_t>(len));
        str[len - 1] = '\0';
    }
    return MIREL_OK;
}

int mirel_settings_dupstr(mirel_settings_t *settings, const char *name, char **str)
{
    if (!valid_args(settings, name) || str == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr)
        return MIREL_FAILED;
    const char *text;
    if (setting->type == MIREL_SETTINGS_TYPE_STR)
        text = setting->str.value;
    else if (is_boolean_int(setting))
        text = setting->i.value ? "yes" : "no";
    else
        return MIREL_FAILED;
    // The caller owns the copy. A null stored value yields *str set to null together with
    // MIREL_OK.
    char *copy = nullptr;
    if (text) {
        copy = dup_string(text);
        if (copy == nullptr)
            return mirel_log(MIREL_LOG_ERROR, "Out of memory");
    }
    *str = copy;
    return MIREL_OK;
}

int mirel_settings_str_equal(mirel_settings_t *settings, const char *name, const char *value)
{
    if (!valid_args(settings, name) || value == nullptr)
        return 0;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr)
        return 0;
    const char *text;
    if (setting->type == MIREL_SETTINGS_TYPE_STR)
        text = setting->str.value;
    else if (is_boolean_int(setting))
        text = setting->i.value ? "yes" : "no";
    else
        return 0;
    // A null stored value compares unequal to every string.
    return text != nullptr && std::strcmp(text, value) == 0;
}

int mirel_settings_getstr_default(mirel_settings_t *settings, const char *name, char **def)
{
    if (!valid_args(settings, name) || def == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    char *result = nullptr;
    // The default is returned as the store's own pointer, not a copy. For booleans it points to a
    // string literal.
    if (setting && setting->type == MIREL_SETTINGS_TYPE_STR)
        result = setting->str.def;
    else if (is_boolean_int(setting))
        result = const_cast<char *>(setting->i.def ? "yes" : "no");
    *def = result;
    // A string setting whose default is null reports failure even though the setting exists.
    return result ? MIREL_OK : MIREL_FAILED;
}

// ---- Numbers ----

int mirel_settings_setnum(mirel_settings_t *settings, const char *name, double val)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    mirel_num_change_cb callback;
    void *data;
    {
        settings_lock lock(settings);
        setting_t *setting = resolve(settings, name);
        if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_NUM)
            return mirel_log(MIREL_LOG_ERROR, "Unknown numeric setting '%s'", name);
        // The negated conjunction also rejects NaN, which fails every comparison.
        if (!(val >= setting->num.min && val <= setting->num.max))
            return mirel_log(MIREL_LOG_ERROR, "requested set value for '%s' out of range", name);
        setting->num.value = val;
        callback = setting->num.update;
        data = setting->num.data;
    }
    if (callback)
        callback(data, name, val);
    return MIREL_OK;
}

int mirel_settings_getnum(mirel_settings_t *settings, const char *name, double *val)
{
    if (!valid_args(settings, name) || val == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_NUM)
        return MIREL_FAILED;
    *val = setting->num.value;
    return MIREL_OK;
}

int mirel_settings_getnum_float(mirel_settings_t *settings, const char *name, float *val)
{
    double value;
    // mirel_settings_getnum does the argument checks, the locking and the type check.
    if (val == nullptr || mirel_settings_getnum(settings, name, &value) != MIREL_OK)
        return MIREL_FAILED;
    *val = static_cast<float>(value);
    return MIREL_OK;
}

int mirel_settings_getnum_range(mirel_settings_t *settings, const char *name, double *min, double *max)
{
    if (!valid_args(settings, name) || min == nullptr || max == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_NUM)
        return MIREL_FAILED;
    *min = setting->num.min;
    *max = setting->num.max;
    return MIREL_OK;
}

int mirel_settings_getnum_default(mirel_settings_t *settings, const char *name, double *val)
{
    if (!valid_args(settings, name) || val == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_NUM)
        return MIREL_FAILED;
    *val = setting->num.def;
    return MIREL_OK;
}

// ---- Integers ----

int mirel_settings_setint(mirel_settings_t *settings, const char *name, int val)
{
    if (!valid_args(settings, name))
        return MIREL_FAILED;
    mirel_int_change_cb callback;
    void *data;
    {
        settings_lock lock(settings);
        setting_t *setting = resolve(settings, name);
        if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_INT)
            return mirel_log(MIREL_LOG_ERROR, "Unknown integer parameter '%s'", name);
        // Both bounds are inclusive, so min and max themselves are accepted.
        if (val < setting->i.min || val > setting->i.max)
            return mirel_log(MIREL_LOG_ERROR, "requested set value for setting '%s' out of range", name);
        setting->i.value = val;
        callback = setting->i.update;
        data = setting->i.data;
    }
    if (callback)
        callback(data, name, val);
    return MIREL_OK;
}

int mirel_settings_getint(mirel_settings_t *settings, const char *name, int *val)
{
    if (!valid_args(settings, name) || val == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_INT)
        return MIREL_FAILED;
    *val = setting->i.value;
    return MIREL_OK;
}

int mirel_settings_getint_range(mirel_settings_t *settings, const char *name, int *min, int *max)
{
    if (!valid_args(settings, name) || min == nullptr || max == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_INT)
        return MIREL_FAILED;
    *min = setting->i.min;
    *max = setting->i.max;
    return MIREL_OK;
}

int mirel_settings_getint_default(mirel_settings_t *settings, const char *name, int *val)
{
    if (!valid_args(settings, name) || val == nullptr)
        return MIREL_FAILED;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_INT)
        return MIREL_FAILED;
    *val = setting->i.def;
    return MIREL_OK;
}

// ---- Options and enumeration ----

void mirel_settings_foreach_option(mirel_settings_t *settings, const char *name, void *data,
                                   mirel_settings_option_cb func)
{
    if (!valid_args(settings, name) || func == nullptr)
        return;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
        return;
    // Options are passed in strcmp order, not declaration order. Unlike change callbacks, func
    // runs while the lock is held.
    mirel_slist_t *options = sorted_options(setting);
    for (mirel_slist_t *cell = options; cell; cell = cell->next)
        func(data, name, static_cast<const char *>(cell->data));
    mirel_slist_free(options);
}

int mirel_settings_option_count(mirel_settings_t *settings, const char *name)
{
    if (!valid_args(settings, name))
        return -1;
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
        return -1;
    // -1 separates an unknown or non-string name from a string setting that has no options.
    return mirel_slist_length(setting->str.options);
}

char *mirel_settings_option_concat(mirel_settings_t *settings, const char *name, const char *separator)
{
    if (!valid_args(settings, name))
        return nullptr;
    if (separator == nullptr)
        separator = ", ";
    settings_lock lock(settings);
    setting_t *setting = resolve(settings, name);
    if (setting == nullptr || setting->type != MIREL_SETTINGS_TYPE_STR)
        return nullptr;

    mirel_slist_t *options = sorted_options(setting);
    size_t count = 0;
    size_t len = 0;
    // For example, options "a", "bb" and "ccc" with ", " need 6 + 2 × 2 = 10 characters, plus one
    // for the terminator.
    for (mirel_slist_t *cell = options; cell; cell = cell->next, count++)
        len += std::strlen(static_cast<const char *>(cell->data));
    if (count > 1)
        len += (count - 1) * std::strlen(separator);

    // An empty option list gives len 0, so the result is an empty string rather than null.
    auto *str = static_cast<char *>(std::malloc(len + 1));
    if (str == nullptr) {
        mirel_slist_free(options);
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    str[0] = '\0';
    for (mirel_slist_t *cell = options; cell; cell = cell->next) {
        std::strcat(str, static_cast<const char *>(cell->data));
        if (cell->next)
            std::strcat(str, separator);
    }
    mirel_slist_free(options);
    return str;
}

void mirel_settings_foreach(mirel_settings_t *settings, void *data, mirel_settings_visit_cb func)
{
    if (settings == nullptr || func == nullptr)
        return;
    settings_lock lock(settings);
    name_collector collector;
    collector.path[0] = '\0';
    collector.names = nullptr;
    mirel_strmap_walk(settings->root, collect_names, &collector);
    // Sorting by strcmp makes the visit order alphabetical by full name, independent of the order
    // the tables are walked in.
    collector.names = mirel_slist_sort(collector.names, compare_strings);

    for (mirel_slist_t *cell = collector.names; cell; cell = cell->next) {
        auto *full_name = static_cast<const char *>(cell->data);
        // Each name is resolved again to read its type. func runs with the lock held.
        setting_t *setting = resolve(settings, full_name);
        if (setting)
            func(data, full_name, setting->type);
    }
    // The collected names are owned copies and are freed before their cells.
    for (mirel_slist_t *cell = collector.names; cell; cell = cell->next)
        std::free(cell->data);
    mirel_slist_free(collector.names);
}

int mirel_settings_parse_int_list(const char *str, int *out, int capacity)
{
    if (str == nullptr || out == nullptr || capacity <= 0)
        return 0;
    char *copy = dup_string(str);
    if (copy == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return 0;
    }
    int count = 0;
    char *cursor = copy;
    // Stops at capacity, so any further fields are ignored. Each field goes through atoi, which
    // stores 0 for a non-numeric field such as "x".
    while (count < capacity) {
        char *field = mirel_next_token(&cursor, ",");
        if (field == nullptr)
            break;
        out[count++] = std::atoi(field);
    }
    std::free(copy);
    return count;
}
