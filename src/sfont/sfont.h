// The SoundFont plug-in records: loaders, SoundFonts and presets, each a set of callbacks plus a
// data pointer for the implementation behind it. The synthesizer drives them on its control
// side, under its own lock; the records themselves are not locked.
#pragma once

#include <cstdint>

#include "mirelsynth/sfont.h"
#include "sfont/sample.h"

// The five file callbacks of a loader. Readers take a pointer to them, so that a SoundFont can
// keep its own copy and reopen its file after the loader has gone.
struct mirel_file_callbacks_t {
    mirel_sfloader_callback_open_t open;
    mirel_sfloader_callback_read_t read;
    mirel_sfloader_callback_seek_t seek;
    mirel_sfloader_callback_close_t close;
    mirel_sfloader_callback_tell_t tell;
};

// Created by new_mirel_sfloader (or by a host through it); owned by the synthesizer it is added
// to, which calls `free` when it is deleted.
struct mirel_sfloader_t {
    void *data;                            // the implementation's loader object
    mirel_file_callbacks_t file_callbacks; // how files are read; defaults read regular files
    mirel_sfloader_free_t free;
    mirel_sfloader_load_t load;
};

// Created by a loader's load callback. The synthesizer assigns `id`, counts references in
// `refcount` and calls `free` when the count reaches zero (retrying while it reports non-zero).
struct mirel_sfont_t {
    void *data;      // the implementation's SoundFont object
    int id;          // assigned by the synthesizer when the SoundFont is added
    int refcount;    // maintained by the synthesizer
    int bank_offset; // subtracted from the bank of preset lookups through the synthesizer

    // Owned chain linked through mirel_mod_t::next; empty unless the file or the host set
    // some. Samples borrow it so that their voices use it instead of the synthesizer's.
    mirel_mod_t *default_mods;

    mirel_sfont_free_t free;
    mirel_sfont_get_name_t get_name;
    mirel_sfont_get_preset_t get_preset;
    mirel_sfont_iteration_start_t iteration_start; // optional
    mirel_sfont_iteration_next_t iteration_next;   // optional
};

// Owned by its SoundFont, destroyed through `free` when the SoundFont goes.
struct mirel_preset_t {
    void *data;           // the implementation's preset object
    mirel_sfont_t *sfont; // the parent

    mirel_preset_free_t free;
    mirel_preset_get_name_t get_name;
    mirel_preset_get_banknum_t get_banknum;
    mirel_preset_get_num_t get_num;
    mirel_preset_noteon_t noteon;

    // Optional: told about channel selection and pinning (enum mirel_notify_event, with the
    // channel or -1). Only implementations that load sample data on demand set it.
    int (*notify)(mirel_preset_t *preset, int event, int chan);
};

// The default open callback: opens a regular file for reading, or logs why it cannot and
// returns null. The handle is a stdio stream.
void *mirel_sfloader_load(const char *filename);

// The other default file callbacks, on stdio streams.
int mirel_sfloader_default_read(void *buf, int64_t count, void *handle);
int mirel_sfloader_default_seek(void *handle, int64_t offset, int origin);
int mirel_sfloader_default_close(void *handle);
int64_t mirel_sfloader_default_tell(void *handle);
