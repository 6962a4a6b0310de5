/*
 * MirelSynth: the settings store.
 *
 * One settings object configures a synthesizer and everything built on it. It holds every key
 * the library knows, each with its type, default, range or options; a host changes values by
 * name. Names are dotted ("synth.reverb.room-size"). All functions may be called from any thread.
 */
#ifndef MIRELSYNTH_SETTINGS_H
#define MIRELSYNTH_SETTINGS_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Setting types, as returned by mirel_settings_get_type(). */
enum mirel_settings_type {
    MIREL_SETTINGS_TYPE_NONE = -1, /**< the name does not resolve */
    MIREL_SETTINGS_TYPE_NUM = 0,   /**< floating point */
    MIREL_SETTINGS_TYPE_INT = 1,   /**< integer (possibly a yes/no switch) */
    MIREL_SETTINGS_TYPE_STR = 2,   /**< string (possibly with a list of options) */
    MIREL_SETTINGS_TYPE_NODE = 3   /**< an inner node of the name tree */
};

/** Hint bits, as returned by mirel_settings_get_hints(). */
#define MIREL_HINT_HAS_MIN 0x1     /**< numeric or integer setting has a lower bound */
#define MIREL_HINT_HAS_MAX 0x2     /**< numeric or integer setting has an upper bound */
#define MIREL_HINT_HAS_OPTIONS 0x2 /**< string setting has a list of options */
#define MIREL_HINT_BOOLEAN 0x4     /**< integer setting is a yes/no switch */

/** Called once per option of a string setting by mirel_settings_foreach_option(). */
typedef void (*mirel_settings_option_cb)(void *data, const char *name, const char *option);

/** Called once per setting (never for nodes) by mirel_settings_foreach(). */
typedef void (*mirel_settings_visit_cb)(void *data, const char *name, int type);

/** Creates a settings object with every key of the library at its default. Null on failure. */
MIREL_API mirel_settings_t *new_mirel_settings(void);

/** Deletes a settings object. Everything created from it must be deleted first. Null is accepted. */
MIREL_API void delete_mirel_settings(mirel_settings_t *settings);

/** The type of a name: one of enum mirel_settings_type; MIREL_SETTINGS_TYPE_NONE when unknown or null. */
MIREL_API int mirel_settings_get_type(mirel_settings_t *settings, const char *name);

/** Stores the hint bits of a setting in @p hints. MIREL_OK, or MIREL_FAILED for nodes and unknown names. */
MIREL_API int mirel_settings_get_hints(mirel_settings_t *settings, const char *name, int *hints);

/** 1 when a live object follows changes of the setting at once, else 0. */
MIREL_API int mirel_settings_is_realtime(mirel_settings_t *settings, const char *name);

/**
 * Sets a string setting to a copy of @p str (null is stored as null). The value is not checked
 * against the options. MIREL_OK or MIREL_FAILED (unknown name or not a string setting).
 */
MIREL_API int mirel_settings_setstr(mirel_settings_t *settings, const char *name, const char *str);

/**
 * Copies the value of a string setting, or "yes"/"no" for a yes/no integer setting, into
 * @p str (at most @p len - 1 bytes, always terminated). MIREL_OK or MIREL_FAILED.
 */
MIREL_API int mirel_settings_copystr(mirel_settings_t *settings, const char *name, char *str, int len);

/**
 * Stores a new copy of the value of a string setting (null for a null value), or "yes"/"no"
 * for a yes/no integer setting, in @p str. Release it with mirel_free(). MIREL_OK or MIREL_FAILED.
 */
MIREL_API int mirel_settings_dupstr(mirel_settings_t *settings, const char *name, char **str);

/** 1 when the string value (or the yes/no view of a switch) equals @p value, else 0. */
MIREL_API int mirel_settings_str_equal(mirel_settings_t *settings, const char *name, const char *value);

/**
 * Stores the default of a string setting (owned by the store) or "yes"/"no" for a switch in
 * @p def. MIREL_OK when the result is not null, else MIREL_FAILED with null stored.
 */
MIREL_API int mirel_settings_getstr_default(mirel_settings_t *settings, const char *name, char **def);

/** Sets a numeric setting within its inclusive range. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_setnum(mirel_settings_t *settings, const char *name, double val);

/** The current value of a numeric setting. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getnum(mirel_settings_t *settings, const char *name, double *val);

/** Both bounds of a numeric setting (both pointers required). MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getnum_range(mirel_settings_t *settings, const char *name, double *min, double *max);

/** The default of a numeric setting. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getnum_default(mirel_settings_t *settings, const char *name, double *val);

/** Sets an integer setting within its inclusive range. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_setint(mirel_settings_t *settings, const char *name, int val);

/** The current value of an integer setting. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getint(mirel_settings_t *settings, const char *name, int *val);

/** Both bounds of an integer setting. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getint_range(mirel_settings_t *settings, const char *name, int *min, int *max);

/** The default of an integer setting. MIREL_OK or MIREL_FAILED. */
MIREL_API int mirel_settings_getint_default(mirel_settings_t *settings, const char *name, int *val);

/**
 * Calls @p func once per option of a string setting, in ascending byte order. The settings
 * object is locked during the calls; the callback may use it.
 */
MIREL_API void mirel_settings_foreach_option(mirel_settings_t *settings, const char *name, void *data,
                                             mirel_settings_option_cb func);

/** The number of options of a string setting, or -1 for other types and unknown names. */
MIREL_API int mirel_settings_option_count(mirel_settings_t *settings, const char *name);

/**
 * The options of a string setting in ascending order joined by @p separator (null: ", "),
 * "" when there are none; null for other types. Release it with mirel_free().
 */
MIREL_API char *mirel_settings_option_concat(mirel_settings_t *settings, const char *name, const char *separator);

/**
 * Calls @p func once per setting, in ascending byte order of the full names. The settings
 * object is locked during the calls; the callback may use it.
 */
MIREL_API void mirel_settings_foreach(mirel_settings_t *settings, void *data, mirel_settings_visit_cb func);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SETTINGS_H */
