// The synthesizer's tuning table and the public tuning calls. Control side only, inside the
// interface frame.
//
// Tunings are shared by reference count: every entry of the 128 x 128 table holds one
// reference, every channel using a tuning holds one more. Replacing an entry hands the channels
// of the old tuning over to the new one, so a tuning change sent for (bank, program) reaches the
// channels that play it without the host activating it again. The rendering side never sees a
// tuning; sounding voices receive their recomputed pitch as events.
#include <cstdlib>
#include <cstring>

#include "engine/gen.h"
#include "engine/voice.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/voice.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "synth/tuning.h"
#include "utils/threads.h"

namespace
{

constexpr int tuning_table_size = 128;

// Iteration positions are bank * 256 + program; bit 15 set means past the last bank.
constexpr intptr_t cursor_end_bit = 0x8000;

bool valid_bank_prog(int bank, int prog)
{
    return bank >= 0 && bank < tuning_table_size && prog >= 0 && prog < tuning_table_size;
}

mirel_tuning_t *table_entry(const mirel_synth_t *synth, int bank, int prog)
{
    if (synth->tuning_banks == nullptr || synth->tuning_banks[bank] == nullptr)
        return nullptr;
    return synth->tuning_banks[bank][prog];
}

// Voices that are still held take the channel's new key pitches at once; released ones finish
// at the pitch they had.
void update_voice_tuning(mirel_synth_t *synth, const mirel_channel_t *chan)
{
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!mirel_voice_is_on(voice) || mirel_voice_get_channel(voice) != chan->number)
            continue;
        voice->gens[MIREL_GEN_PITCH].val = mirel_voice_key_pitch(voice, mirel_voice_get_actual_key(voice));
        mirel_voice_update_param(voice, MIREL_GEN_PITCH);
    }
}

// Stores @p tuning at (bank, prog); the table takes over the caller's creation reference. On
// failure nothing changes and the caller still owns its reference.
int store_tuning(mirel_synth_t *synth, int bank, int prog, mirel_tuning_t *tuning, int apply)
{
    if (synth->tuning_banks == nullptr) {
        synth->tuning_banks =
            static_cast<mirel_tuning_t ***>(std::calloc(tuning_table_size, sizeof(mirel_tuning_t **)));
        if (synth->tuning_banks == nullptr) {
            mirel_log(MIREL_LOG_FATAL, "Out of memory");
            return MIREL_FAILED;
        }
    }
    if (synth->tuning_banks[bank] == nullptr) {
        synth->tuning_banks[bank] =
            static_cast<mirel_tuning_t **>(std::calloc(tuning_table_size, sizeof(mirel_tuning_t *)));
        if (synth->tuning_banks[bank] == nullptr) {
            mirel_log(MIREL_LOG_FATAL, "Out of memory");
            return MIREL_FAILED;
        }
    }

    mirel_tuning_t *old = synth->tuning_banks[bank][prog];
    synth->tuning_banks[bank][prog] = tuning;
    if (old == nullptr || old == tuning)
        return MIREL_OK;
    // Only channels can still hold the old tuning once the table lets go of it.
    if (mirel_tuning_unref(old, 1))
        return MIREL_OK;

    int moved = 0;
    for (int i = 0; i < synth->midi_channel_count; i++) {
        mirel_channel_t *chan = synth->channels[i];
        if (chan->tuning != old)
            continue;
        mirel_tuning_ref(tuning);
        chan->tuning = tuning;
        if (apply)
            update_voice_tuning(synth, chan);
        moved++;
    }
    if (moved > 0)
        mirel_tuning_unref(old, moved);
    return MIREL_OK;
}

// Stores a freshly made tuning, releasing it when the table cannot take it.
int store_new_tuning(mirel_synth_t *synth, int bank, int prog, mirel_tuning_t *tuning, int apply)
{
    if (tuning == nullptr)
        return MIREL_FAILED;
    if (store_tuning(synth, bank, prog, tuning, apply) != MIREL_OK) {
        mirel_tuning_unref(tuning, 1);
        return MIREL_FAILED;
    }
    return MIREL_OK;
}

// The channel's reference moves to @p tuning (null: no tuning).
void set_channel_tuning(mirel_synth_t *synth, mirel_channel_t *chan, mirel_tuning_t *tuning, int apply)
{
    mirel_tuning_t *old = chan->tuning;
    if (tuning)
        mirel_tuning_ref(tuning);
    chan->tuning = tuning;
    if (apply)
        update_voice_tuning(synth, chan);
    if (old)
        mirel_tuning_unref(old, 1);
}

} // namespace

int mirel_synth_activate_tuning_locked(mirel_synth_t *synth, int chan, int bank, int prog, int apply)
{
    if (!mirel_synth_valid_channel(synth, chan) || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_tuning_t *tuning = table_entry(synth, bank, prog);
    if (tuning == nullptr) {
        // A channel may select a tuning nobody defined yet: it plays equal temperament until
        // a tuning for that slot arrives and replaces this one on the channel.
        tuning = new_mirel_tuning("Unnamed", bank, prog);
        if (store_new_tuning(synth, bank, prog, tuning, 0) != MIREL_OK)
            return MIREL_FAILED;
    }
    set_channel_tuning(synth, synth->channels[chan], tuning, apply);
    return MIREL_OK;
}

int mirel_synth_activate_key_tuning(mirel_synth_t *synth, int bank, int prog, const char *name, const double *pitch,
                                    int apply)
{
    if (synth == nullptr || name == nullptr || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_tuning_t *tuning = new_mirel_tuning(name, bank, prog);
    if (tuning && pitch)
        mirel_tuning_set_all(tuning, pitch);
    int result = store_new_tuning(synth, bank, prog, tuning, apply);
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_activate_octave_tuning(mirel_synth_t *synth, int bank, int prog, const char *name, const double *pitch,
                                       int apply)
{
    if (synth == nullptr || name == nullptr || pitch == nullptr || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_tuning_t *tuning = new_mirel_tuning(name, bank, prog);
    if (tuning)
        mirel_tuning_set_octave(tuning, pitch);
    int result = store_new_tuning(synth, bank, prog, tuning, apply);
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_tune_notes(mirel_synth_t *synth, int bank, int prog, int len, const int *keys, const double *pitch,
                           int apply)
{
    if (synth == nullptr || len <= 0 || keys == nullptr || pitch == nullptr || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // The stored tuning may be in use by channels, so the change is made on a copy that then
    // replaces it as a whole.
    const mirel_tuning_t *old = table_entry(synth, bank, prog);
    mirel_tuning_t *tuning = old ? mirel_tuning_duplicate(old) : new_mirel_tuning("Unnamed", bank, prog);
    if (tuning) {
        for (int i = 0; i < len; i++)
            mirel_tuning_set_pitch(tuning, keys[i], pitch[i]);
    }
    int result = store_new_tuning(synth, bank, prog, tuning, apply);
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_activate_tuning(mirel_synth_t *synth, int chan, int bank, int prog, int apply)
{
    if (synth == nullptr || chan < 0 || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    int result = mirel_synth_activate_tuning_locked(synth, chan, bank, prog, apply);
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_deactivate_tuning(mirel_synth_t *synth, int chan, int apply)
{
    if (synth == nullptr || chan < 0)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    set_channel_tuning(synth, synth->channels[chan], nullptr, apply);
    return mirel_synth_api_return(synth, MIREL_OK);
}

void mirel_synth_tuning_iteration_start(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return;
    mirel_synth_api_enter(synth);
    mirel_thread_slot_set(&synth->tuning_cursor, 0);
    mirel_synth_api_exit(synth);
}

int mirel_synth_tuning_iteration_next(mirel_synth_t *synth, int *bank, int *prog)
{
    if (synth == nullptr || bank == nullptr || prog == nullptr)
        return 0;
    mirel_synth_api_enter(synth);
    // Each thread keeps its own position, so two threads listing the tunings at the same time
    // each see the whole table.
    intptr_t pos = mirel_thread_slot_get(&synth->tuning_cursor);
    if ((pos & cursor_end_bit) || synth->tuning_banks == nullptr)
        return mirel_synth_api_return(synth, 0);

    int b = static_cast<int>((pos >> 8) & 0x7F);
    int p = static_cast<int>(pos & 0xFF);
    for (; b < tuning_table_size; b++, p = 0) {
        mirel_tuning_t **programs = synth->tuning_banks[b];
        if (programs == nullptr)
            continue;
        for (; p < tuning_table_size; p++) {
            if (programs[p] == nullptr)
                continue;
            *bank = b;
            *prog = p;
            intptr_t next = (p == tuning_table_size - 1) ? (b + 1) * 256 : b * 256 + p + 1;
            mirel_thread_slot_set(&synth->tuning_cursor, next);
            return mirel_synth_api_return(synth, 1);
        }
    }
    return mirel_synth_api_return(synth, 0);
}

int mirel_synth_tuning_dump(mirel_synth_t *synth, int bank, int prog, char *name, int len, double *pitch)
{
    if (synth == nullptr || !valid_bank_prog(bank, prog))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    const mirel_tuning_t *tuning = table_entry(synth, bank, prog);
    if (tuning == nullptr)
        return mirel_synth_api_return(synth, MIREL_FAILED);

    // A buffer of len bytes receives at most len - 2 characters and the terminating zero, and
    // its last byte is always zero. Without room for even the terminator nothing is written.
    if (name && len > 0) {
        const char *tuning_name = mirel_tuning_get_name(tuning);
        size_t max_chars = len >= 2 ? static_cast<size_t>(len - 2) : 0;
        size_t n = tuning_name ? std::strlen(tuning_name) : 0;
        if (n > max_chars)
            n = max_chars;
        if (n > 0)
            std::memcpy(name, tuning_name, n);
        name[n] = '\0';
        name[len - 1] = '\0';
    }
    if (pitch)
        std::memcpy(pitch, tuning->pitch, sizeof tuning->pitch);
    return mirel_synth_api_return(synth, MIREL_OK);
}
