// Internal side of the settings store: the operations through which each subsystem declares
// its keys and installs change callbacks.
#pragma once

#include "mirelsynth/settings.h"

typedef void (*mirel_num_change_cb)(void *data, const char *name, double value);
typedef void (*mirel_int_change_cb)(void *data, const char *name, int value);
typedef void (*mirel_str_change_cb)(void *data, const char *name, const char *value);

// Longest setting name and most tokens in one.
constexpr int MIREL_SETTINGS_MAX_NAME = 256;
constexpr int MIREL_SETTINGS_MAX_TOKENS = 8;

int mirel_settings_declare_str(mirel_settings_t *settings, const char *name, const char *def, int hints);
int mirel_settings_declare_num(mirel_settings_t *settings, const char *name, double def, double min, double max,
                               int hints);
int mirel_settings_declare_int(mirel_settings_t *settings, const char *name, int def, int min, int max, int hints);
int mirel_settings_add_option(mirel_settings_t *settings, const char *name, const char *option);

// Install (or, with a null callback, remove) the change callback of a setting of that type.
int mirel_settings_on_change_str(mirel_settings_t *settings, const char *name, mirel_str_change_cb callback,
                                 void *data);
int mirel_settings_on_change_num(mirel_settings_t *settings, const char *name, mirel_num_change_cb callback,
                                 void *data);
int mirel_settings_on_change_int(mirel_settings_t *settings, const char *name, mirel_int_change_cb callback,
                                 void *data);

// mirel_settings_getnum narrowed to single precision.
int mirel_settings_getnum_float(mirel_settings_t *settings, const char *name, float *val);

// Splits @p str at commas into at most @p capacity integers (atoi of each field); returns how
// many were stored.
int mirel_settings_parse_int_list(const char *str, int *out, int capacity);
