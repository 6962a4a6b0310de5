// The SoundFont plug-in records and their exported interface: loaders with their default file
// callbacks, SoundFonts with their default modulators, presets and samples. Control side; none
// of these functions is called while rendering.
#include "sfont/sfont.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/mod.h"
#include "mirelsynth/log.h"
#include "utils/sys.h"

namespace
{

// Silent frames kept in front of copied sample data and at least as many behind it: an
// interpolating voice reads up to a few frames around its position, and these make the
// neighbours of the first and last frame silence instead of foreign memory.
constexpr int copy_guard_frames = 8;
// Copies are at least this many frames long before the trailing guard, so that even a tiny
// sample leaves room for the widest interpolation window.
constexpr int copy_min_frames = 48;

} // namespace

// ---------------------------------------------------------------------------------------------
// Default file callbacks

void *mirel_sfloader_load(const char *filename)
{
    const char *why = "";
    FILE *file = mirel_open_regular_file(filename, &why);
    if (file == nullptr) {
        // A null filename is logged as "(null)" instead of being handed to the format, and the
        // failure is reported only here, so callers of the open callback just see null.
        mirel_log(MIREL_LOG_ERROR, "mirel_sfloader_load(): Failed to open '%s': %s", filename ? filename : "(null)",
                  why);
        return nullptr;
    }
    // The FILE pointer itself becomes the opaque handle; the default read, seek, tell and close
    // callbacks below cast it back to FILE, so they only work together with this open callback.
    return file;
}

int mirel_sfloader_default_read(void *buf, int64_t count, void *handle)
{
    // Success only when the stream helper returns 0; any other result maps to MIREL_FAILED, so
    // callers get no byte count to inspect.
    return mirel_stream_read_exact(buf, count, static_cast<FILE *>(handle)) == 0 ? MIREL_OK : MIREL_FAILED;
}

int mirel_sfloader_default_seek(void *handle, int64_t offset, int origin)
{
    return mirel_stream_seek(static_cast<FILE *>(handle), offset, origin) == 0 ? MIREL_OK : MIREL_FAILED;
}

int mirel_sfloader_default_close(void *handle)
{
    // The fclose result is mapped to MIREL_OK or MIREL_FAILED, but the handle is gone either way
    // and must not be used again.
    return std::fclose(static_cast<FILE *>(handle)) == 0 ? MIREL_OK : MIREL_FAILED;
}

int64_t mirel_sfloader_default_tell(void *handle)
{
    return mirel_stream_tell(static_cast<FILE *>(handle));
}

// ---------------------------------------------------------------------------------------------
// Loader

mirel_sfloader_t *new_mirel_sfloader(mirel_sfloader_load_t load, mirel_sfloader_free_t free)
{
    // Both the load and free callbacks are required; the loader's data starts null and is set
    // later through mirel_sfloader_set_data.
    if (load == nullptr || free == nullptr)
        return nullptr;
    auto *loader = static_cast<mirel_sfloader_t *>(std::malloc(sizeof(mirel_sfloader_t)));
    if (loader == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    loader->data = nullptr;
    // The default file callbacks are installed here, so a new loader reads plain files until
    // mirel_sfloader_set_callbacks replaces all five.
    loader->file_callbacks.open = mirel_sfloader_load;
    loader->file_callbacks.read = mirel_sfloader_default_read;
    loader->file_callbacks.seek = mirel_sfloader_default_seek;
    loader->file_callbacks.close = mirel_sfloader_default_close;
    loader->file_callbacks.tell = mirel_sfloader_default_tell;
    loader->free = free;
    loader->load = load;
    return loader;
}

void delete_mirel_sfloader(mirel_sfloader_t *loader)
{
    // Only the record is freed; whatever the data pointer refers to stays with the caller.
    std::free(loader);
}

int mirel_sfloader_set_callbacks(mirel_sfloader_t *loader, mirel_sfloader_callback_open_t open,
                                 mirel_sfloader_callback_read_t read, mirel_sfloader_callback_seek_t seek,
                                 mirel_sfloader_callback_tell_t tell, mirel_sfloader_callback_close_t close)
{
    // All five callbacks are replaced together or none at all, so a custom open is never paired
    // with a default read, seek, tell or close that would cast its handle to FILE.
    if (loader == nullptr || open == nullptr || read == nullptr || seek == nullptr || tell == nullptr ||
        close == nullptr)
        return MIREL_FAILED;
    loader->file_callbacks.open = open;
    loader->file_callbacks.read = read;
    loader->file_callbacks.seek = seek;
    loader->file_callbacks.tell = tell;
    loader->file_callbacks.close = close;
    return MIREL_OK;
}

int mirel_sfloader_set_data(mirel_sfloader_t *loader, void *data)
{
    if (loader == nullptr)
        return MIREL_FAILED;
    loader->data = data;
    return MIREL_OK;
}

void *mirel_sfloader_get_data(mirel_sfloader_t *loader)
{
    return loader != nullptr ? loader->data : nullptr;
}

// ---------------------------------------------------------------------------------------------
// SoundFont

mirel_sfont_t *new_mirel_sfont(mirel_sfont_get_name_t get_name, mirel_sfont_get_preset_t get_preset,
                               mirel_sfont_iteration_start_t iter_start, mirel_sfont_iteration_next_t iter_next,
                               mirel_sfont_free_t free)
{
    // The iteration callbacks may be null; mirel_sfont_iteration_start and
    // mirel_sfont_iteration_next check them before calling, while get_name and get_preset are
    // called unchecked because they are required here.
    if (get_name == nullptr || get_preset == nullptr || free == nullptr)
        return nullptr;
    auto *sfont = static_cast<mirel_sfont_t *>(std::malloc(sizeof(mirel_sfont_t)));
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *sfont = mirel_sfont_t{};
    sfont->get_name = get_name;
    sfont->get_preset = get_preset;
    sfont->iteration_start = iter_start;
    sfont->iteration_next = iter_next;
    sfont->free = free;
    return sfont;
}

int delete_mirel_sfont(mirel_sfont_t *sfont)
{
    if (sfont == nullptr)
        return MIREL_OK;
    // The SoundFont owns its default modulator chain and frees it here; the data pointer is left
    // to the caller.
    mirel_mod_free_list(sfont->default_mods);
    std::free(sfont);
    return MIREL_OK;
}

int mirel_sfont_set_data(mirel_sfont_t *sfont, void *data)
{
    if (sfont == nullptr)
        return MIREL_FAILED;
    sfont->data = data;
    return MIREL_OK;
}

void *mirel_sfont_get_data(mirel_sfont_t *sfont)
{
    return sfont != nullptr ? sfont->data : nullptr;
}

int mirel_sfont_get_id(mirel_sfont_t *sfont)
{
    // A null SoundFont yields MIREL_FAILED in place of an id.
    return sfont != nullptr ? sfont->id : MIREL_FAILED;
}

const char *mirel_sfont_get_name(mirel_sfont_t *sfont)
{
    return sfont != nullptr ? sfont->get_name(sfont) : nullptr;
}

mirel_preset_t *mirel_sfont_get_preset(mirel_sfont_t *sfont, int bank, int prenum)
{
    return sfont != nullptr ? sfont->get_preset(sfont, bank, prenum) : nullptr;
}

void mirel_sfont_iteration_start(mirel_sfont_t *sfont)
{
    if (sfont != nullptr && sfont->iteration_start != nullptr)
        sfont->iteration_start(sfont);
}

mirel_preset_t *mirel_sfont_iteration_next(mirel_sfont_t *sfont)
{
    if (sfont == nullptr || sfont->iteration_next == nullptr)
        return nullptr;
    return sfont->iteration_next(sfont);
}

int mirel_sfont_get_default_mod(mirel_sfont_t *sfont, mirel_mod_t **mods)
{
    if (sfont == nullptr || mods == nullptr)
        return MIREL_FAILED;
    // The chain is counted first so the array can be sized in one allocation. For example, three
    // modulators give three records and a return of 3, while an empty chain gives one zeroed
    // record and a return of 0.
    int count = 0;
    for (const mirel_mod_t *m = sfont->default_mods; m != nullptr; m = m->next)
        count++;
    // At least one record, so that the host gets a real block to free even for an empty chain.
    auto *array = static_cast<mirel_mod_t *>(std::calloc(static_cast<size_t>(std::max(count, 1)), sizeof(mirel_mod_t)));
    if (array == nullptr) {
        // On failure *mods is set to null, so the caller never frees a stale pointer.
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        *mods = nullptr;
        return MIREL_FAILED;
    }
    int i = 0;
    for (const mirel_mod_t *m = sfont->default_mods; m != nullptr; m = m->next)
        mirel_mod_clone(&array[i++], m);
    *mods = array;
    // The caller owns the array and releases it with free.
    return count;
}

int mirel_sfont_set_default_mod(mirel_sfont_t *sfont, const mirel_mod_t *mods, int len)
{
    // A null mods with any non-negative len, or a len of 0, leaves first null and so clears the
    // default modulators.
    if (sfont == nullptr || len < 0)
        return MIREL_FAILED;
    // The new chain is complete before the old one goes, so a failed allocation leaves the
    // SoundFont as it was instead of half converted.
    mirel_mod_t *first = nullptr;
    mirel_mod_t **link = &first;
    for (int i = 0; mods != nullptr && i < len; i++) {
        mirel_mod_t *mod = new_mirel_mod();
        if (mod == nullptr) {
            mirel_mod_free_list(first);
            return MIREL_FAILED;
        }
        mirel_mod_clone(mod, &mods[i]);
        // The link is cleared after cloning, so each new record ends the chain until the next one
        // is appended through link.
        mod->next = nullptr;
        *link = mod;
        link = &mod->next;
    }
    // The old chain is freed only after the new one is complete.
    mirel_mod_free_list(sfont->default_mods);
    sfont->default_mods = first;
    return MIREL_OK;
}

// ---------------------------------------------------------------------------------------------
// Preset

mirel_preset_t *new_mirel_preset(mirel_sfont_t *parent_sfont, mirel_preset_get_name_t get_name,
                                 mirel_preset_get_banknum_t get_bank, mirel_preset_get_num_t get_num,
                                 mirel_preset_noteon_t noteon, mirel_preset_free_t free)
{
    // All callbacks and the parent SoundFont are required; the preset's data starts null.
    if (parent_sfont == nullptr || get_name == nullptr || get_bank == nullptr || get_num == nullptr ||
        noteon == nullptr || free == nullptr)
        return nullptr;
    auto *preset = static_cast<mirel_preset_t *>(std::malloc(sizeof(mirel_preset_t)));
    if (preset == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *preset = mirel_preset_t{};
    preset->sfont = parent_sfont;
    preset->get_name = get_name;
    preset->get_banknum = get_bank;
    preset->get_num = get_num;
    preset->noteon = noteon;
    preset->free = free;
    return preset;
}

void delete_mirel_preset(mirel_preset_t *preset)
{
    // Only the record is freed; its data belongs to the caller.
    std::free(preset);
}

int mirel_preset_set_data(mirel_preset_t *preset, void *data)
{
    if (preset == nullptr)
        return MIREL_FAILED;
    preset->data = data;
    return MIREL_OK;
}

void *mirel_preset_get_data(mirel_preset_t *preset)
{
    return preset != nullptr ? preset->data : nullptr;
}

const char *mirel_preset_get_name(mirel_preset_t *preset)
{
    return preset != nullptr ? preset->get_name(preset) : nullptr;
}

int mirel_preset_get_banknum(mirel_preset_t *preset)
{
    return preset != nullptr ? preset->get_banknum(preset) : MIREL_FAILED;
}

int mirel_preset_get_num(mirel_preset_t *preset)
{
    return preset != nullptr ? preset->get_num(preset) : MIREL_FAILED;
}

mirel_sfont_t *mirel_preset_get_sfont(mirel_preset_t *preset)
{
    return preset != nullptr ? preset->sfont : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sample

mirel_sample_t *new_mirel_sample(void)
{
    auto *sample = static_cast<mirel_sample_t *>(std::malloc(sizeof(mirel_sample_t)));
    if (sample == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *sample = mirel_sample_t{};
    return sample;
}

void delete_mirel_sample(mirel_sample_t *sample)
{
    if (sample == nullptr)
        return;
    // auto_free is set by mirel_sample_set_sound_data only when it made copies, so borrowed
    // buffers are never freed here.
    if (sample->auto_free) {
        std::free(sample->data);
        std::free(sample->data24);
    }
    std::free(sample);
}

size_t mirel_sample_sizeof(void)
{
    return sizeof(mirel_sample_t);
}

int mirel_sample_set_name(mirel_sample_t *sample, const char *name)
{
    if (sample == nullptr || name == nullptr)
        return MIREL_FAILED;
    // strncpy writes no terminator when the name fills the buffer, so the last byte is set
    // explicitly and long names are cut short.
    std::strncpy(sample->name, name, sizeof sample->name - 1);
    sample->name[sizeof sample->name - 1] = '\0';
    return MIREL_OK;
}

int mirel_sample_set_sound_data(mirel_sample_t *sample, int16_t *data, uint8_t *data24, int nbframes,
                                unsigned int sample_rate, short copy_data)
{
    // A negative count would turn into a huge copy below.
    if (sample == nullptr || data == nullptr || nbframes <= 0)
        return MIREL_FAILED;

    // Earlier buffers are freed only when this record owns them; borrowed ones are merely dropped.
    // Either way both pointers are cleared, so a failure below leaves the sample without data
    // instead of with freed pointers.
    if ((sample->data != nullptr || sample->data24 != nullptr) && sample->auto_free) {
        std::free(sample->data);
        std::free(sample->data24);
    }
    sample->data = nullptr;
    sample->data24 = nullptr;

    if (copy_data != 0) {
        const size_t frames = static_cast<size_t>(nbframes);
        // The copy holds the guard, the data padded to at least copy_min_frames, and a second
        // guard. For example, 10 frames give max(10, 48) + 16 = 64 zeroed frames, with the data in
        // 8..17, start 8 and end 17, and silence in 18..63. With 100 frames, 116 frames are
        // allocated and end is 107.
        const size_t total = std::max(frames, static_cast<size_t>(copy_min_frames)) + 2 * copy_guard_frames;
        auto *copy16 = static_cast<int16_t *>(std::calloc(total, sizeof(int16_t)));
        uint8_t *copy24 = nullptr;
        // The 24-bit copy is made only when low bytes were passed and the 16-bit copy succeeded;
        // it uses the same layout, so one frame index serves both buffers.
        if (copy16 != nullptr && data24 != nullptr)
            copy24 = static_cast<uint8_t *>(std::calloc(total, 1));
        // If either allocation fails, both are released and the sample keeps the null data set
        // above.
        if (copy16 == nullptr || (data24 != nullptr && copy24 == nullptr)) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            std::free(copy16);
            std::free(copy24);
            return MIREL_FAILED;
        }
        std::memcpy(copy16 + copy_guard_frames, data, frames * sizeof(int16_t));
        if (copy24 != nullptr)
            std::memcpy(copy24 + copy_guard_frames, data24, frames);
        sample->data = copy16;
        sample->data24 = copy24;
        sample->start = copy_guard_frames;
        sample->end = static_cast<uint32_t>(nbframes) + copy_guard_frames - 1;
    } else {
        // Borrowed buffers are used as they are, with no guard frames, from frame 0 to nbframes -
        // 1. The caller must keep them alive for as long as the sample uses them.
        sample->data = data;
        sample->data24 = data24;
        sample->start = 0;
        sample->end = static_cast<uint32_t>(nbframes) - 1;
    }

    sample->sample_rate = sample_rate;
    // Every sample given data here becomes mono, whatever type it had before.
    sample->sample_type = 1; // mono
    sample->auto_free = copy_data;
    return MIREL_OK;
}

int mirel_sample_set_loop(mirel_sample_t *sample, unsigned int loop_start, unsigned int loop_end)
{
    if (sample == nullptr)
        return MIREL_FAILED;
    // The loop points are stored without checking them against start or end.
    sample->loop_start = loop_start;
    sample->loop_end = loop_end;
    return MIREL_OK;
}

int mirel_sample_set_pitch(mirel_sample_t *sample, int root_key, int fine_tune)
{
    // Only the root key is range-checked (0 to 127); fine_tune is stored as given.
    if (sample == nullptr || root_key < 0 || root_key > 127)
        return MIREL_FAILED;
    sample->original_pitch = root_key;
    sample->pitch_correction = fine_tune;
    return MIREL_OK;
}
