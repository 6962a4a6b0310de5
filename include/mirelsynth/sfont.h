/*
 * MirelSynth: SoundFont loaders, SoundFonts, presets and samples.
 *
 * The synthesizer reads no instrument file itself: it asks its SoundFont loaders, and a loader
 * that recognises a file returns a SoundFont. A SoundFont hands out presets by bank and program;
 * a preset's note-on callback starts voices for a key and velocity. Each of these objects is a
 * record of callbacks plus a data pointer, so a host can supply its own loaders and instruments;
 * the library's own SoundFont 2 support uses exactly the same records.
 *
 * The objects are not locked: the synthesizer calls loaders, SoundFonts and presets under its
 * own lock. Build and change a record from one thread at a time, before handing it over.
 */
#ifndef MIRELSYNTH_SFONT_H
#define MIRELSYNTH_SFONT_H

#include <stddef.h>
#include <stdint.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Events sent to a preset's or a sample's notify callback. */
enum mirel_notify_event {
    MIREL_NOTIFY_PRESET_SELECTED = 0,   /**< the preset became a channel's preset (with the channel) */
    MIREL_NOTIFY_PRESET_DESELECTED = 1, /**< the preset stopped being a channel's preset (with the channel) */
    MIREL_NOTIFY_SAMPLE_UNUSED = 2,     /**< the last voice playing the sample ended */
    MIREL_NOTIFY_PRESET_PINNED = 3,     /**< the host pinned the preset (channel -1) */
    MIREL_NOTIFY_PRESET_UNPINNED = 4    /**< the host unpinned the preset (channel -1) */
};

/* ---- Loader ---- */

/** Loads @p filename; returns a new SoundFont, or null when the file is not for this loader. */
typedef mirel_sfont_t *(*mirel_sfloader_load_t)(mirel_sfloader_t *loader, const char *filename);
/** Destroys the loader (and whatever its data pointer owns). */
typedef void (*mirel_sfloader_free_t)(mirel_sfloader_t *loader);

/** File callbacks a loader reads files through. Open: a handle, or null on failure. */
typedef void *(*mirel_sfloader_callback_open_t)(const char *filename);
/** Reads exactly @p count bytes into @p buf: MIREL_OK, or MIREL_FAILED on a short read or error. */
typedef int (*mirel_sfloader_callback_read_t)(void *buf, int64_t count, void *handle);
/** Moves to @p offset from @p origin (0 start, 1 current position, 2 end): MIREL_OK or MIREL_FAILED. */
typedef int (*mirel_sfloader_callback_seek_t)(void *handle, int64_t offset, int origin);
/** Closes the handle: MIREL_OK or MIREL_FAILED. */
typedef int (*mirel_sfloader_callback_close_t)(void *handle);
/** The current position in bytes, or -1 on error. */
typedef int64_t (*mirel_sfloader_callback_tell_t)(void *handle);

/**
 * Creates a loader with the given callbacks (both required, else null), a null data pointer and
 * the default file callbacks, which read regular files from disk. Null (and "Out of memory") on
 * allocation failure. Release it with its free callback, or with delete_mirel_sfloader() when
 * it owns nothing else.
 */
MIREL_API mirel_sfloader_t *new_mirel_sfloader(mirel_sfloader_load_t load, mirel_sfloader_free_t free);

/** Frees the loader record only. Null is accepted. Serves as the free callback of simple loaders. */
MIREL_API void delete_mirel_sfloader(mirel_sfloader_t *loader);

/**
 * Replaces all five file callbacks, so that the loader reads from other storage. Every callback
 * and the loader must be non-null, else MIREL_FAILED and nothing changes. MIREL_OK otherwise.
 */
MIREL_API int mirel_sfloader_set_callbacks(mirel_sfloader_t *loader, mirel_sfloader_callback_open_t open,
                                           mirel_sfloader_callback_read_t read, mirel_sfloader_callback_seek_t seek,
                                           mirel_sfloader_callback_tell_t tell, mirel_sfloader_callback_close_t close);

/** Stores the loader's data pointer. MIREL_FAILED for a null loader. */
MIREL_API int mirel_sfloader_set_data(mirel_sfloader_t *loader, void *data);

/** The loader's data pointer; null for a null loader. */
MIREL_API void *mirel_sfloader_get_data(mirel_sfloader_t *loader);

/**
 * Creates the library's SoundFont 2 loader. It reads @p settings (which must outlive it) at each
 * load. Null for null settings or on allocation failure. The synthesizer that it is added to
 * frees it.
 */
MIREL_API mirel_sfloader_t *new_mirel_defsfloader(mirel_settings_t *settings);

/* ---- SoundFont ---- */

/** The SoundFont's name (usually its file name), owned by the SoundFont. */
typedef const char *(*mirel_sfont_get_name_t)(mirel_sfont_t *sfont);
/** The preset with this bank (0..16383) and program (0..127), or null. */
typedef mirel_preset_t *(*mirel_sfont_get_preset_t)(mirel_sfont_t *sfont, int bank, int prenum);
/** Moves the preset iteration to the first preset. */
typedef void (*mirel_sfont_iteration_start_t)(mirel_sfont_t *sfont);
/** The next preset of the iteration, or null at its end. */
typedef mirel_preset_t *(*mirel_sfont_iteration_next_t)(mirel_sfont_t *sfont);
/**
 * Destroys the SoundFont, its presets and finally the record (delete_mirel_sfont()): 0 when it
 * is gone, non-zero when it cannot be destroyed yet because its samples are still playing (the
 * synthesizer tries again later).
 */
typedef int (*mirel_sfont_free_t)(mirel_sfont_t *sfont);

/**
 * Creates a SoundFont record. @p get_name, @p get_preset and @p free are required (else null);
 * the iteration callbacks may be null. Null (and "Out of memory") on allocation failure.
 */
MIREL_API mirel_sfont_t *new_mirel_sfont(mirel_sfont_get_name_t get_name, mirel_sfont_get_preset_t get_preset,
                                         mirel_sfont_iteration_start_t iter_start,
                                         mirel_sfont_iteration_next_t iter_next, mirel_sfont_free_t free);

/**
 * Frees the default modulators and the record; does not call the free callback (a free
 * callback calls this last). Returns MIREL_OK. Null is accepted.
 */
MIREL_API int delete_mirel_sfont(mirel_sfont_t *sfont);

/** Stores the SoundFont's data pointer. MIREL_FAILED for a null SoundFont. */
MIREL_API int mirel_sfont_set_data(mirel_sfont_t *sfont, void *data);

/** The SoundFont's data pointer; null for a null SoundFont. */
MIREL_API void *mirel_sfont_get_data(mirel_sfont_t *sfont);

/** The id the synthesizer gave the SoundFont when it was added (0 before); MIREL_FAILED for null. */
MIREL_API int mirel_sfont_get_id(mirel_sfont_t *sfont);

/** The SoundFont's name from its callback; null for a null SoundFont. */
MIREL_API const char *mirel_sfont_get_name(mirel_sfont_t *sfont);

/** The preset at @p bank and @p prenum from the callback, or null (also for a null SoundFont). */
MIREL_API mirel_preset_t *mirel_sfont_get_preset(mirel_sfont_t *sfont, int bank, int prenum);

/** Starts iterating over the presets; nothing happens without an iteration callback or SoundFont. */
MIREL_API void mirel_sfont_iteration_start(mirel_sfont_t *sfont);

/** The next preset of the iteration; null at the end, without the callback or for a null SoundFont. */
MIREL_API mirel_preset_t *mirel_sfont_iteration_next(mirel_sfont_t *sfont);

/**
 * Copies the SoundFont's default modulators, in order, into a new array stored in @p *mods and
 * returns their number (the array is allocated even when it is 0). Release the array with
 * mirel_free(). MIREL_FAILED for null arguments, or with "Out of memory" and *mods null when the
 * array cannot be allocated.
 */
MIREL_API int mirel_sfont_get_default_mod(mirel_sfont_t *sfont, mirel_mod_t **mods);

/**
 * Replaces the SoundFont's default modulators by copies of the @p len records of @p mods (a
 * null array or 0 clears them). Voices of this SoundFont's samples use them instead of the
 * synthesizer's defaults. MIREL_FAILED for a null SoundFont, a negative count or on allocation
 * failure (the modulators stay as they were); MIREL_OK otherwise.
 */
MIREL_API int mirel_sfont_set_default_mod(mirel_sfont_t *sfont, const mirel_mod_t *mods, int len);

/* ---- Preset ---- */

/** The preset's name, owned by the preset. */
typedef const char *(*mirel_preset_get_name_t)(mirel_preset_t *preset);
/** The preset's bank number. */
typedef int (*mirel_preset_get_banknum_t)(mirel_preset_t *preset);
/** The preset's program number. */
typedef int (*mirel_preset_get_num_t)(mirel_preset_t *preset);
/**
 * Starts the voices of a note (key and velocity 0..127) on a channel of @p synth: MIREL_OK, or
 * MIREL_FAILED. Called under the synthesizer's lock.
 */
typedef int (*mirel_preset_noteon_t)(mirel_preset_t *preset, mirel_synth_t *synth, int chan, int key, int vel);
/** Destroys the preset and its record (delete_mirel_preset()). */
typedef void (*mirel_preset_free_t)(mirel_preset_t *preset);

/**
 * Creates a preset record belonging to @p parent_sfont. All six arguments are required, else
 * null. Null (and "Out of memory") on allocation failure.
 */
MIREL_API mirel_preset_t *new_mirel_preset(mirel_sfont_t *parent_sfont, mirel_preset_get_name_t get_name,
                                           mirel_preset_get_banknum_t get_bank, mirel_preset_get_num_t get_num,
                                           mirel_preset_noteon_t noteon, mirel_preset_free_t free);

/** Frees the preset record only. Null is accepted. */
MIREL_API void delete_mirel_preset(mirel_preset_t *preset);

/** Stores the preset's data pointer. MIREL_FAILED for a null preset. */
MIREL_API int mirel_preset_set_data(mirel_preset_t *preset, void *data);

/** The preset's data pointer; null for a null preset. */
MIREL_API void *mirel_preset_get_data(mirel_preset_t *preset);

/** The preset's name from its callback; null for a null preset. */
MIREL_API const char *mirel_preset_get_name(mirel_preset_t *preset);

/** The preset's bank number from its callback; MIREL_FAILED for a null preset. */
MIREL_API int mirel_preset_get_banknum(mirel_preset_t *preset);

/** The preset's program number from its callback; MIREL_FAILED for a null preset. */
MIREL_API int mirel_preset_get_num(mirel_preset_t *preset);

/** The SoundFont the preset belongs to; null for a null preset. */
MIREL_API mirel_sfont_t *mirel_preset_get_sfont(mirel_preset_t *preset);

/* ---- Sample ---- */

/** Creates an empty sample. Release it with delete_mirel_sample(). Null (and "Out of memory") on failure. */
MIREL_API mirel_sample_t *new_mirel_sample(void);

/** Frees the sample's data when the sample owns it (copied in), then the sample. Null is accepted. */
MIREL_API void delete_mirel_sample(mirel_sample_t *sample);

/** The size of a sample record in bytes, for hosts that allocate arrays of samples. */
MIREL_API size_t mirel_sample_sizeof(void);

/** Sets the name (at most 20 characters are kept). MIREL_FAILED for null arguments. */
MIREL_API int mirel_sample_set_name(mirel_sample_t *sample, const char *name);

/**
 * Sets the sample's mono sound data: @p nbframes 16-bit frames in @p data and, for 24-bit
 * sound, the low byte of each frame in @p data24 (else null), at @p sample_rate Hz.
 * With @p copy_data non-zero the sample copies both buffers, framed by silence (the data then
 * starts at frame 8), and frees the copies itself; with 0 it uses the caller's buffers as they
 * are, which must outlive the sample. Buffers copied earlier are freed first. Loop points are
 * not changed. MIREL_FAILED for a null sample or data, @p nbframes <= 0 or when the copy cannot
 * be allocated ("Out of memory"); MIREL_OK otherwise.
 */
MIREL_API int mirel_sample_set_sound_data(mirel_sample_t *sample, int16_t *data, uint8_t *data24, int nbframes,
                                          unsigned int sample_rate, short copy_data);

/**
 * Sets the loop: @p loop_start is the first frame of the loop and @p loop_end the first frame
 * after it, both positions in the sample's data buffer (after a copying
 * mirel_sample_set_sound_data() the data starts at frame 8). Not checked. MIREL_FAILED for a
 * null sample.
 */
MIREL_API int mirel_sample_set_loop(mirel_sample_t *sample, unsigned int loop_start, unsigned int loop_end);

/**
 * Sets the MIDI key (0..127) at which the sample plays unshifted and a correction in cents.
 * MIREL_FAILED (nothing changes) for a null sample or a key outside 0..127.
 */
MIREL_API int mirel_sample_set_pitch(mirel_sample_t *sample, int root_key, int fine_tune);

/* ---- Files ---- */

/** 1 when @p filename names a SoundFont 2 file (a RIFF file of form "sfbk"), else 0. */
MIREL_API int mirel_is_soundfont(const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_SFONT_H */
