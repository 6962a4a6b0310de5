// MIDI channel state: the two resets, preset selection with its reference counts, bank select
// by style, key pitch and the ring of held mono notes.
#include "synth/channel.h"

#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"
#include "sfont/sfont.h"
#include "synth/synth.h"
#include "synth/tuning.h"
#include "utils/threads.h"

namespace {

constexpr int sfont_shift = 22;
constexpr uint32_t sfont_mask = 0xFFC00000u;
constexpr int bank_shift = 8;
constexpr uint32_t bank_mask = 0x003FFF00u;
constexpr uint32_t prog_mask = 0x000000FFu;

bool is_drum(const mirel_channel_t *chan)
{
    return chan->channel_type == MIREL_CHANNEL_TYPE_DRUM;
}

// Follows the ring link of entry @p i. The link array is never reordered by add; only remove
// relinks entries.
int mono_next(const mirel_channel_t *chan, int i)
{
    return chan->mono_list[i].next;
}

} // namespace

mirel_channel_t *new_mirel_channel(mirel_synth_t *synth, int number)
{
    // calloc leaves every field zero, selection and mono_list included. preset and tuning must be
    // null before mirel_channel_init(), because it compares against and releases them. A stale
    // preset would lose a SoundFont reference it never took.
    auto *chan = static_cast<mirel_channel_t *>(std::calloc(1, sizeof(mirel_channel_t)));
    if (chan == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    chan->synth = synth;
    chan->number = number;
    chan->tuning = nullptr;
    chan->preset = nullptr;
    // The full controller reset (argument 0) runs after init so that every controller gets its
    // default rather than calloc's zero.
    mirel_channel_init(chan);
    mirel_channel_init_ctrl(chan, 0);
    return chan;
}

void delete_mirel_channel(mirel_channel_t *chan)
{
    std::free(chan);
}

void mirel_channel_init(mirel_channel_t *chan)
{
    // Resets everything but the controllers. mode_flags 0 clears MIREL_CHANNEL_ENABLED, so the
    // channel drops channel messages until a basic-channel group enables it again.
    chan->sostenuto_order_id = 0;
    // Disabled until a basic-channel group takes the channel in.
    chan->mode_flags = 0;
    chan->group_size = 0;

    // Links the entries into a ring 0→1→…→9→0. With mono_last 0 and mono_first 1 the list is
    // empty. The first add then writes entry 1, which is already mono_first.
    for (int k = 0; k < MIREL_CHANNEL_MONO_LIST_SIZE; k++)
        chan->mono_list[k].next = static_cast<uint8_t>((k + 1) % MIREL_CHANNEL_MONO_LIST_SIZE);
    chan->mono_last = 0;
    chan->mono_first = chan->mono_list[0].next;
    chan->mono_count = 0;
    chan->prev_note = MIREL_CHANNEL_INVALID_NOTE;
    chan->sustained_mono_key = MIREL_CHANNEL_INVALID_NOTE;

    // Channel number 9, the tenth channel counting from zero, starts as the drum channel.
    chan->channel_type = chan->number == 9 ? MIREL_CHANNEL_TYPE_DRUM : MIREL_CHANNEL_TYPE_MELODIC;
    chan->legato_mode = 1;
    chan->portamento_mode = 0;

    int bank = is_drum(chan) ? 128 : 0;
    mirel_channel_set_sfont_bank_prog(chan, 0, bank, 0);
    // The bank and program part of the selection is stored even when no preset is found. Without a
    // synth the preset becomes null, which still releases any preset the channel held.
    mirel_channel_set_preset(chan, chan->synth ? mirel_synth_find_preset(chan->synth, bank, 0) : nullptr);

    chan->tuning_bank = 0;
    chan->tuning_program = 0;
    chan->interp_method = 4;
    chan->nrpn_param = 0;
    chan->nrpn_active = 0;

    // Drops the channel's counted tuning reference, so after a reset every key uses the default of
    // 100 cents per key.
    if (chan->tuning) {
        mirel_tuning_unref(chan->tuning, 1);
        chan->tuning = nullptr;
    }
}

void mirel_channel_init_ctrl(mirel_channel_t *chan, int is_all_ctrl_off)
{
    // Generator offsets and overrides are cleared by both kinds of reset.
    chan->channel_pressure = 0;
    chan->pitch_bend = 8192;
    for (int i = 0; i < MIREL_GEN_LAST; i++) {
        chan->gen_offset[i] = 0.0;
        chan->gen_override[i].set = 0;
        chan->gen_override[i].value = 0.0;
    }

    if (is_all_ctrl_off) {
        // Reset All Controllers keeps bank, volume, balance, pan, sound controllers and effect
        // depths, and leaves the mode messages alone.
        for (int n = 0; n < MIREL_CC_ALL_SOUND_OFF; n++) {
            // The loop stops below controller 120, so the mode messages 120..127 keep their values
            // as well as the kept controllers listed here.
            bool keep = n == MIREL_CC_BANK_SELECT_MSB || n == MIREL_CC_VOLUME_MSB || n == MIREL_CC_BALANCE_MSB ||
                        n == MIREL_CC_PAN_MSB || n == MIREL_CC_BANK_SELECT_LSB || n == MIREL_CC_VOLUME_LSB ||
                        n == MIREL_CC_BALANCE_LSB || n == MIREL_CC_PAN_LSB ||
                        (n >= MIREL_CC_SOUND_CTRL1 && n <= MIREL_CC_SOUND_CTRL10) ||
                        (n >= MIREL_CC_EFFECTS_DEPTH1 && n <= MIREL_CC_EFFECTS_DEPTH5);
            if (!keep)
                chan->cc[n] = 0;
        }
    } else {
        chan->prev_breath = 0;
        std::memset(chan->cc, 0, sizeof chan->cc);
    }

    // These hold after both kinds of reset. Portamento control 255 means no pending key. 127 in
    // both halves of the RPN and NRPN numbers selects no parameter, so data entry changes nothing
    // until one is chosen.
    chan->cc[MIREL_CC_PORTAMENTO_CTRL] = 255;
    chan->cc[MIREL_CC_EXPRESSION_MSB] = 127;
    chan->cc[MIREL_CC_EXPRESSION_LSB] = 127;
    std::memset(chan->key_pressure, 0, sizeof chan->key_pressure);
    chan->cc[MIREL_CC_NRPN_LSB] = 127;
    chan->cc[MIREL_CC_NRPN_MSB] = 127;
    chan->cc[MIREL_CC_RPN_LSB] = 127;
    chan->cc[MIREL_CC_RPN_MSB] = 127;

    if (!is_all_ctrl_off) {
        // Full reset only: volume 100, balance, pan and the ten sound controllers centred at 64,
        // and a pitch wheel range of 2 semitones.
        chan->cc[MIREL_CC_VOLUME_LSB] = 0;
        chan->cc[MIREL_CC_BALANCE_LSB] = 0;
        chan->pitch_wheel_sensitivity = 2.0f;
        chan->cc[MIREL_CC_VOLUME_MSB] = 100;
        chan->cc[MIREL_CC_BALANCE_MSB] = 64;
        for (int n = MIREL_CC_SOUND_CTRL1; n <= MIREL_CC_SOUND_CTRL10; n++)
            chan->cc[n] = 64;
        chan->cc[MIREL_CC_PAN_MSB] = 64;
        chan->cc[MIREL_CC_PAN_LSB] = 0;
    }
}

int mirel_channel_set_preset(mirel_channel_t *chan, mirel_preset_t *preset)
{
    // Reselecting the same preset returns early, so its SoundFont count is not dropped and raised
    // again and no deselect or select notification is sent. The old preset's reference goes before
    // the new one's is taken. The result is always 0.
    if (preset == chan->preset)
        return 0;
    mirel_preset_t *old = chan->preset;
    if (old) {
        mirel_atomic_int_add(&old->sfont->refcount, -1);
        if (old->notify)
            old->notify(old, MIREL_NOTIFY_PRESET_DESELECTED, chan->number);
    }
    chan->preset = preset;
    if (preset) {
        mirel_atomic_int_inc(&preset->sfont->refcount);
        if (preset->notify)
            preset->notify(preset, MIREL_NOTIFY_PRESET_SELECTED, chan->number);
    }
    return 0;
}

void mirel_channel_set_sfont_bank_prog(mirel_channel_t *chan, int sfont_id, int bank, int prog)
{
    // A value of -1 leaves that field alone. Other values are shifted and masked, so bits beyond a
    // field are dropped. Bank 16384 gives (16384 << 8) & bank_mask = 0, which is bank 0. Program
    // 128, the unset marker, still fits in 8 bits.
    uint32_t sel = chan->selection;
    if (sfont_id != -1)
        sel = (sel & ~sfont_mask) | ((static_cast<uint32_t>(sfont_id) << sfont_shift) & sfont_mask);
    if (bank != -1)
        sel = (sel & ~bank_mask) | ((static_cast<uint32_t>(bank) << bank_shift) & bank_mask);
    if (prog != -1)
        sel = (sel & ~prog_mask) | (static_cast<uint32_t>(prog) & prog_mask);
    chan->selection = sel;
}

void mirel_channel_get_sfont_bank_prog(const mirel_channel_t *chan, int *sfont_id, int *bank, int *prog)
{
    // Null outputs are skipped, so callers ask for only the fields they need.
    uint32_t sel = chan->selection;
    if (sfont_id)
        *sfont_id = static_cast<int>((sel & sfont_mask) >> sfont_shift);
    if (bank)
        *bank = static_cast<int>((sel & bank_mask) >> bank_shift);
    if (prog)
        *prog = static_cast<int>(sel & prog_mask);
}

void mirel_channel_set_bank_msb(mirel_channel_t *chan, int value)
{
    int bank;
    mirel_channel_get_sfont_bank_prog(chan, nullptr, &bank, nullptr);
    // Without a synth the channel behaves as in GS style. GM ignores the MSB. In GS the MSB is the
    // bank, plus 128 on drum channels, so MSB 1 on a drum channel gives bank 129. In MMA the MSB
    // sets the upper seven bits and keeps the lower ones: bank 5 with MSB 2 gives 2 * 128 + 5 =
    // 261.
    switch (chan->synth ? chan->synth->bank_select_style : MIREL_BANK_STYLE_GS) {
    case MIREL_BANK_STYLE_GM:
        return;
    case MIREL_BANK_STYLE_GS:
        bank = is_drum(chan) ? 128 + value : value;
        break;
    case MIREL_BANK_STYLE_XG:
        // MSB 120, 126 and 127 are the drum banks; any other MSB makes the channel melodic.
        if (value == 120 || value == 126 || value == 127) {
            chan->channel_type = MIREL_CHANNEL_TYPE_DRUM;
            bank = 128;
        } else {
            // An XG melodic MSB changes only the channel type and leaves the stored bank as it
            // was.
            chan->channel_type = MIREL_CHANNEL_TYPE_MELODIC;
            return;
        }
        break;
    case MIREL_BANK_STYLE_MMA:
        bank = value * 128 + bank % 128;
        break;
    default:
        return;
    }
    mirel_channel_set_sfont_bank_prog(chan, -1, bank, -1);
}

void mirel_channel_set_bank_lsb(mirel_channel_t *chan, int value)
{
    int bank;
    mirel_channel_get_sfont_bank_prog(chan, nullptr, &bank, nullptr);
    // Only XG and MMA use the LSB. XG on a melodic channel replaces the whole bank with the LSB,
    // and XG drum channels ignore it. MMA keeps the upper bits and replaces the lower seven: bank
    // 261 with LSB 3 gives 256 + 3 = 259.
    switch (chan->synth ? chan->synth->bank_select_style : MIREL_BANK_STYLE_GS) {
    case MIREL_BANK_STYLE_XG:
        if (is_drum(chan))
            return;
        bank = value;
        break;
    case MIREL_BANK_STYLE_MMA:
        bank = (bank & ~0x7F) + value;
        break;
    default:
        return;
    }
    mirel_channel_set_sfont_bank_prog(chan, -1, bank, -1);
}

double mirel_channel_get_key_pitch(const mirel_channel_t *chan, int key)
{
    // Without a tuning, key 60 gives 6000 cents, and the coarse and fine tune offsets are not
    // added. With a tuning, a coarse offset of 2 adds 200 cents to the table value of the key,
    // masked to 0..127.
    if (chan->tuning == nullptr)
        return static_cast<float>(key) * 100.0f;
    return chan->tuning->pitch[key & 127] + 100.0 * chan->gen_offset[MIREL_GEN_COARSETUNE] +
           chan->gen_offset[MIREL_GEN_FINETUNE];
}

int mirel_channel_get_override_gen(const mirel_channel_t *chan, int gen, double *value)
{
    // Out-of-range generator numbers read as not set. @p value may be null when only the flag is
    // wanted.
    if (gen < 0 || gen >= MIREL_GEN_LAST || !chan->gen_override[gen].set)
        return 0;
    if (value)
        *value = chan->gen_override[gen].value;
    return 1;
}

void mirel_channel_set_override_gen(mirel_channel_t *chan, int gen, double value)
{
    // An override stays set until mirel_channel_init_ctrl() clears the overrides.
    if (gen < 0 || gen >= MIREL_GEN_LAST)
        return;
    chan->gen_override[gen].set = 1;
    chan->gen_override[gen].value = value;
}

void mirel_channel_set_tuning(mirel_channel_t *chan, mirel_tuning_t *tuning)
{
    // The old tuning's reference is released. The new one is stored without taking a reference, so
    // the caller hands over the one it holds.
    if (chan->tuning)
        mirel_tuning_unref(chan->tuning, 1);
    chan->tuning = tuning;
}

void mirel_channel_mono_list_add(mirel_channel_t *chan, uint8_t note, uint8_t vel, int one_note)
{
    // When a note is already held, the new one plays legato from the newest held note, which
    // becomes prev_note.
    if (chan->mono_count > 0) {
        chan->mode_flags |= MIREL_CHANNEL_LEGATO_PLAYING;
        chan->prev_note = chan->mono_list[chan->mono_last].note;
    } else {
        chan->mode_flags &= ~MIREL_CHANNEL_LEGATO_PLAYING;
    }
    // The new note goes into the entry after the newest one, which is the first free entry.
    chan->mono_last = static_cast<uint8_t>(mono_next(chan, chan->mono_last));
    chan->mono_list[chan->mono_last].note = note;
    chan->mono_list[chan->mono_last].vel = vel;
    if (one_note) {
        // With one_note the list collapses to just this note; the older entries become free.
        chan->mono_first = chan->mono_last;
        chan->mono_count = 1;
    } else if (chan->mono_count == MIREL_CHANNEL_MONO_LIST_SIZE) {
        // Full: the oldest note gives way.
        chan->mono_first = static_cast<uint8_t>(mono_next(chan, chan->mono_last));
    } else {
        chan->mono_count++;
    }
}

// Walks from the oldest to the newest held note and returns the entry index, or -1 when the note
// is not held. *prev receives the entry before the match, which mirel_channel_mono_list_remove()
// needs.
int mirel_channel_mono_list_find(mirel_channel_t *chan, uint8_t note, int *prev)
{
    int i = chan->mono_first;
    for (int n = 0; n < chan->mono_count; n++) {
        if (chan->mono_list[i].note == note) {
            if (i == chan->mono_first) {
                // The entry before the first one in the ring: past the free entries.
                int p = chan->mono_last;
                // Steps past the free entries to the entry whose link points at mono_first.
                // Example: 3 notes with mono_first 1 and mono_last 3 on a fresh ring take 7 steps
                // from 3, ending at 0, whose next is 1.
                for (int k = 0; k < MIREL_CHANNEL_MONO_LIST_SIZE - chan->mono_count; k++)
                    p = mono_next(chan, p);
                if (prev)
                    *prev = p;
            }
            return i;
        }
        if (prev)
            *prev = i;
        i = mono_next(chan, i);
    }
    return -1;
}

void mirel_channel_mono_list_remove(mirel_channel_t *chan, int index, int *prev)
{
    int p = prev ? *prev : -1;
    // Removing the newest note moves mono_last back to prev, and the removed note becomes
    // prev_note. The entry stays linked right after the new newest note, so it is already free.
    // When it was also the only note, mono_first is unchanged and equals mono_last's next again.
    if (index == chan->mono_last) {
        chan->mono_last = static_cast<uint8_t>(p);
        chan->prev_note = chan->mono_list[index].note;
    } else if (index == chan->mono_first) {
        // Removing the oldest note just advances mono_first. It then needs no predecessor, so
        // *prev becomes -1.
        chan->mono_first = static_cast<uint8_t>(mono_next(chan, index));
        p = -1;
    } else {
        // Unlink from inside the list and reuse as the first free entry after the newest.
        chan->mono_list[p].next = chan->mono_list[index].next;
        chan->mono_list[index].next = chan->mono_list[chan->mono_last].next;
        chan->mono_list[chan->mono_last].next = static_cast<uint8_t>(index);
        p = -1;
    }
    if (prev)
        *prev = p;
    // The legato flag follows whether any note is still held after the removal.
    chan->mono_count--;
    if (chan->mono_count)
        chan->mode_flags |= MIREL_CHANNEL_LEGATO_PLAYING;
    else
        chan->mode_flags &= ~MIREL_CHANNEL_LEGATO_PLAYING;
}

void mirel_channel_mono_list_clear(mirel_channel_t *chan)
{
    // Empties the list without touching the links: mono_first moves to the entry after the newest,
    // and the newest note is kept as prev_note for legato or portamento.
    chan->mono_count = 0;
    chan->prev_note = chan->mono_list[chan->mono_last].note;
    chan->mono_first = static_cast<uint8_t>(mono_next(chan, chan->mono_last));
    chan->mode_flags &= ~MIREL_CHANNEL_LEGATO_PLAYING;
}
