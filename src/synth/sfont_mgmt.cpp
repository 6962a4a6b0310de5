// The synthesizer's SoundFonts: loading through the loaders, unloading (deferred while samples
// are in use), reloading in place, host-made SoundFonts, the queries and the preset lookups.
//
// A SoundFont's reference count holds one reference for the font list and one per channel
// whose preset comes from it. Unloading drops the list's reference; the SoundFont is freed
// once no channel uses it and its free operation accepts, which it refuses while voices still
// play its samples. A refused free is retried by a 100 ms timer until it succeeds; deleting
// the synthesizer waits for those timers.
#include <cstdlib>
#include <cstring>

#include "mirelsynth/synth.h"
#include "sfont/sfont.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "engine/voice.h"

namespace {

// Scans the font list from its head and returns the first SoundFont with this id, or nullptr. When
// @p position is given and a match is found, it receives the match's zero-based index in the list;
// on no match it is left unchanged.
mirel_sfont_t *find_by_id(mirel_synth_t *synth, int id, int *position = nullptr)
{
    int index = 0;
    for (mirel_slist_t *cell = synth->font_list; cell; cell = cell->next, index++) {
        auto *sfont = static_cast<mirel_sfont_t *>(cell->data);
        if (sfont->id == id) {
            if (position)
                *position = index;
            return sfont;
        }
    }
    return nullptr;
}

// Asks each loader in list order and returns the first SoundFont produced. Loaders without a load
// operation are skipped. Loaders are pushed at the front, so the one added last is tried first. An
// empty list, or every loader refusing, gives nullptr.
mirel_sfont_t *load_through_loaders(mirel_synth_t *synth, const char *filename)
{
    for (mirel_slist_t *cell = synth->loader_list; cell; cell = cell->next) {
        auto *loader = static_cast<mirel_sfloader_t *>(cell->data);
        if (loader->load == nullptr)
            continue;
        mirel_sfont_t *sfont = loader->load(loader, filename);
        if (sfont)
            return sfont;
    }
    return nullptr;
}

// Converts the synthesizer's bank number to the font's own by subtracting its bank offset. For
// example, with offset 100, bank 101 asks the font for its bank 1. A font without a preset lookup
// has no presets.
mirel_preset_t *sfont_preset(mirel_sfont_t *sfont, int bank, int prog)
{
    if (sfont->get_preset == nullptr)
        return nullptr;
    return sfont->get_preset(sfont, bank - sfont->bank_offset, prog);
}

// What the deferred-unload timer needs: it runs on its own thread, and takes the
// synthesizer's lock around each attempt so that the control side cannot be finishing a voice
// of this SoundFont (and releasing its sample) at the same moment.
struct deferred_unload {
    // Used only for its API lock around each free attempt.
    mirel_synth_t *synth;
    // The SoundFont whose free was refused; the record does not free it itself.
    mirel_sfont_t *sfont;
};

// Timer callback. Returning 1 keeps the timer running for another try; returning 0 ends it. The
// elapsed time is ignored.
int retry_free(void *data, unsigned int)
{
    auto *unload = static_cast<deferred_unload *>(data);
    mirel_synth_t *synth = unload->synth;
    mirel_sfont_t *sfont = unload->sfont;
    // Always locked, whatever the host's threading setting: this thread is the library's own.
    mirel_rec_mutex_lock(synth->api_lock);
    // A missing free operation counts as success, as in the first attempt in mirel_synth_sfunload.
    bool refused = sfont->free && sfont->free(sfont) != 0;
    mirel_rec_mutex_unlock(synth->api_lock);
    if (refused)
        return 1;
    mirel_log(MIREL_LOG_DEBUG, "Unloaded SoundFont");
    // The record is freed only on success, because every retry reads it.
    std::free(unload);
    return 0;
}

} // namespace

// Returns the first font in list order that has the preset, so the most recently loaded font wins.
// Each font's own bank offset is applied before asking it.
mirel_preset_t *mirel_synth_find_preset(mirel_synth_t *synth, int banknum, int prognum)
{
    for (mirel_slist_t *cell = synth->font_list; cell; cell = cell->next) {
        mirel_preset_t *preset = sfont_preset(static_cast<mirel_sfont_t *>(cell->data), banknum, prognum);
        if (preset)
            return preset;
    }
    return nullptr;
}

mirel_preset_t *mirel_synth_get_preset(mirel_synth_t *synth, int sfont_id, int banknum, int prognum)
{
    // A program number of 128 yields no preset without any font being asked.
    if (prognum == 128)
        return nullptr;
    mirel_sfont_t *sfont = find_by_id(synth, sfont_id);
    return sfont ? sfont_preset(sfont, banknum, prognum) : nullptr;
}

// Re-resolves every channel's preset from the font id, bank and program the channel keeps. A
// channel whose font is no longer in the list gets nullptr. Unloading and reloading call this so
// that no channel is left on a preset of a font that has left the list.
void mirel_synth_update_presets(mirel_synth_t *synth)
{
    for (int chan = 0; chan < synth->midi_channel_count; chan++) {
        mirel_channel_t *channel = synth->channels[chan];
        int sfont_id, bank, prog;
        mirel_channel_get_sfont_bank_prog(channel, &sfont_id, &bank, &prog);
        mirel_channel_set_preset(channel, mirel_synth_get_preset(synth, sfont_id, bank, prog));
    }
}

void mirel_synth_add_sfloader(mirel_synth_t *synth, mirel_sfloader_t *loader)
{
    if (synth == nullptr || loader == nullptr)
        return;
    mirel_synth_api_enter(synth);
    // Loaders only matter for files loaded later; once a SoundFont is in, the list is fixed.
    if (synth->font_list == nullptr) {
        mirel_slist_t *grown = mirel_slist_push_front(synth->loader_list, loader);
        if (grown == synth->loader_list) {
            // The synthesizer took the loader over: it goes now that there is no room for it.
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            if (loader->free)
                loader->free(loader);
        }
        // On failure grown equals the old list, so this assignment leaves the list as it was.
        synth->loader_list = grown;
    }
    // When a SoundFont is already loaded, the loader is neither added nor freed.
    mirel_synth_api_exit(synth);
}

int mirel_synth_sfload(mirel_synth_t *synth, const char *filename, int reset_presets)
{
    if (synth == nullptr || filename == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // An id of -1 would read as failure: the id space ends one before it.
    mirel_sfont_t *sfont = synth->last_font_id == -2 ? nullptr : load_through_loaders(synth, filename);
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Failed to load SoundFont \"%s\"", filename);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // mirel_slist_push_front returns the unchanged list when it cannot allocate a cell, which is
    // how failure is detected here.
    mirel_slist_t *grown = mirel_slist_push_front(synth->font_list, sfont);
    if (grown == synth->font_list) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        if (sfont->free)
            sfont->free(sfont);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // The id is taken only after the font is in the list, so a failed load uses up no id. For
    // example, if last_font_id is 4, this font gets 5.
    sfont->id = ++synth->last_font_id;
    // The list's reference to the font.
    mirel_atomic_int_inc(&sfont->refcount);
    synth->font_list = grown;
    if (reset_presets)
        mirel_synth_program_reset(synth);
    return mirel_synth_api_return(synth, sfont->id);
}

int mirel_synth_sfunload(mirel_synth_t *synth, int id, int reset_presets)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_sfont_t *sfont = find_by_id(synth, id);
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "No SoundFont with id = %d", id);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // Taken out of the list before presets are re-resolved, so no channel can pick it again.
    synth->font_list = mirel_slist_erase_data(synth->font_list, sfont);

    if (reset_presets)
        mirel_synth_program_reset(synth);
    else
        mirel_synth_update_presets(synth);

    // Drops the list's reference. The font is freed here only when that was the last reference;
    // otherwise it is left to whatever still holds it.
    if (mirel_atomic_int_dec_and_test(&sfont->refcount)) {
        if (sfont->free == nullptr || sfont->free(sfont) == 0) {
            mirel_log(MIREL_LOG_DEBUG, "Unloaded SoundFont");
        } else {
            auto *unload = static_cast<deferred_unload *>(std::malloc(sizeof(deferred_unload)));
            mirel_timer_t *timer = nullptr;
            if (unload) {
                unload->synth = synth;
                unload->sfont = sfont;
                // Retries every 100 ms through retry_free, which also frees the record.
                timer = new_mirel_timer(100, retry_free, unload, 1, 0, 0);
            }
            // Kept on the synthesizer's list so that deleting the synthesizer can wait for the
            // timer.
            if (timer)
                synth->unload_timer_list = mirel_slist_push_front(synth->unload_timer_list, timer);
            else
                std::free(unload);
        }
    }
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_sfreload(mirel_synth_t *synth, int id)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    int position = 0;
    mirel_sfont_t *old = find_by_id(synth, id, &position);
    if (old == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "No SoundFont with id = %d", id);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // The name is copied before unloading, because it belongs to the old font, which
    // mirel_synth_sfunload may free.
    const char *old_name = old->get_name ? old->get_name(old) : nullptr;
    char *filename = old_name ? static_cast<char *>(std::malloc(std::strlen(old_name) + 1)) : nullptr;
    // Fails both when the font reports no name and when the copy cannot be allocated; only the
    // latter is logged.
    if (filename == nullptr) {
        if (old_name)
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    std::strcpy(filename, old_name);

    // Unloads without a program reset; channels are re-resolved inside mirel_synth_sfunload and
    // again after the new load.
    if (mirel_synth_sfunload(synth, id, 0) != MIREL_OK) {
        std::free(filename);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    mirel_sfont_t *sfont = load_through_loaders(synth, filename);
    // At this point the old font is already out of the list. On failure it stays unloaded, and the
    // id is left unused.
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Failed to load SoundFont \"%s\"", filename);
        std::free(filename);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    std::free(filename);
    // Reuses the old id instead of taking a new one, so references held by the host by id stay
    // valid.
    sfont->id = id;
    mirel_atomic_int_inc(&sfont->refcount);
    // Back at its old place, so that preset lookups keep their priority.
    synth->font_list = mirel_slist_insert_at(synth->font_list, position, sfont);
    // Channels that lost their preset in the unload find it again in the reloaded font.
    mirel_synth_update_presets(synth);
    return mirel_synth_api_return(synth, id);
}

// Adds a host-made SoundFont at the front, so it takes priority in preset lookups. It gets the
// next id under the same -2 limit as mirel_synth_sfload. Every channel's program is then reset.
int mirel_synth_add_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont)
{
    if (synth == nullptr || sfont == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (synth->last_font_id == -2)
        return mirel_synth_api_return(synth, MIREL_FAILED);
    sfont->id = ++synth->last_font_id;
    synth->font_list = mirel_slist_push_front(synth->font_list, sfont);
    mirel_synth_program_reset(synth);
    return mirel_synth_api_return(synth, sfont->id);
}

// mirel_slist_erase_data returns only the list, so success is judged by whether the length
// dropped. The font is not freed, and programs are reset even when it was not found.
int mirel_synth_remove_sfont(mirel_synth_t *synth, mirel_sfont_t *sfont)
{
    if (synth == nullptr || sfont == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    int before = mirel_slist_length(synth->font_list);
    synth->font_list = mirel_slist_erase_data(synth->font_list, sfont);
    int result = mirel_slist_length(synth->font_list) < before ? MIREL_OK : MIREL_FAILED;
    mirel_synth_program_reset(synth);
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_sfcount(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return 0;
    mirel_synth_api_enter(synth);
    return mirel_synth_api_return(synth, mirel_slist_length(synth->font_list));
}

// @p num is a zero-based position in list order, newest font first; a position beyond the end
// gives nullptr.
mirel_sfont_t *mirel_synth_get_sfont(mirel_synth_t *synth, int num)
{
    if (synth == nullptr)
        return nullptr;
    mirel_synth_api_enter(synth);
    mirel_slist_t *cell = mirel_slist_at(synth->font_list, num);
    mirel_sfont_t *sfont = cell ? static_cast<mirel_sfont_t *>(cell->data) : nullptr;
    mirel_synth_api_exit(synth);
    return sfont;
}

mirel_sfont_t *mirel_synth_get_sfont_by_id(mirel_synth_t *synth, int id)
{
    if (synth == nullptr)
        return nullptr;
    mirel_synth_api_enter(synth);
    mirel_sfont_t *sfont = find_by_id(synth, id);
    mirel_synth_api_exit(synth);
    return sfont;
}

// Returns the first font, in list order, whose reported name matches exactly. Fonts that report no
// name are skipped.
mirel_sfont_t *mirel_synth_get_sfont_by_name(mirel_synth_t *synth, const char *name)
{
    if (synth == nullptr || name == nullptr)
        return nullptr;
    mirel_synth_api_enter(synth);
    mirel_sfont_t *found = nullptr;
    for (mirel_slist_t *cell = synth->font_list; cell && !found; cell = cell->next) {
        auto *sfont = static_cast<mirel_sfont_t *>(cell->data);
        const char *sfont_name = sfont->get_name ? sfont->get_name(sfont) : nullptr;
        if (sfont_name && std::strcmp(sfont_name, name) == 0)
            found = sfont;
    }
    mirel_synth_api_exit(synth);
    return found;
}

mirel_preset_t *mirel_synth_get_channel_preset(mirel_synth_t *synth, int chan)
{
    if (synth == nullptr || chan < 0)
        return nullptr;
    mirel_synth_api_enter(synth);
    mirel_preset_t *preset = mirel_synth_valid_channel(synth, chan) ? synth->channels[chan]->preset : nullptr;
    mirel_synth_api_exit(synth);
    return preset;
}

// Fills @p buf with up to @p bufsize playing voices, all of them when @p id is negative, or only
// those with that id. A terminating nullptr is written only when there is room. For example, with
// bufsize 4 and four matches, all four slots hold voices and there is no terminator.
void mirel_synth_get_voicelist(mirel_synth_t *synth, mirel_voice_t **buf, int bufsize, int id)
{
    if (synth == nullptr || buf == nullptr || bufsize <= 0)
        return;
    mirel_synth_api_enter(synth);
    int count = 0;
    for (int i = 0; i < synth->polyphony && count < bufsize; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (mirel_voice_is_playing(voice) && (id < 0 || static_cast<int>(voice->id) == id))
            buf[count++] = voice;
    }
    if (count < bufsize)
        buf[count] = nullptr;
    mirel_synth_api_exit(synth);
}

int mirel_synth_set_bank_offset(mirel_synth_t *synth, int sfont_id, int offset)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_sfont_t *sfont = find_by_id(synth, sfont_id);
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "No SoundFont with id = %d", sfont_id);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // Applies only to later lookups through sfont_preset; presets the channels already hold stay
    // as they are until re-resolved.
    sfont->bank_offset = offset;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_bank_offset(mirel_synth_t *synth, int sfont_id)
{
    if (synth == nullptr)
        return 0;
    mirel_synth_api_enter(synth);
    mirel_sfont_t *sfont = find_by_id(synth, sfont_id);
    if (sfont == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "No SoundFont with id = %d", sfont_id);
        // An unknown id returns 0, the same value as a font whose offset is 0; only the log tells
        // the two apart.
        return mirel_synth_api_return(synth, 0);
    }
    return mirel_synth_api_return(synth, sfont->bank_offset);
}
