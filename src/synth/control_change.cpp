// Control change: the public controller call with the global channel of omni-off mono groups,
// and the controller processor behind it (bank select, pedals, legato and breath hooks, the
// RPN/NRPN data-entry state machine, the channel mode messages and the reset messages), plus
// the voice updates other messages share with it. Control side only, inside the frame.
#include <algorithm>

#include "engine/conv.h"
#include "engine/gen.h"
#include "engine/mod.h"
#include "engine/voice.h"
#include "mirelsynth/log.h"
#include "mirelsynth/synth.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"

namespace
{

// NRPN MSB values that select an NRPN set.
constexpr int nrpn_msb_roland_gs = 1;
constexpr int nrpn_msb_soundfont = 120;
constexpr int nrpn_msb_awe32 = 127;

// Roland GS vibrato NRPNs 8, 9, 10 are the same as the sound controllers 76, 77, 78.
constexpr int gs_nrpn_vibrato_first = 8;
constexpr int gs_nrpn_vibrato_last = 10;
constexpr int gs_vibrato_cc_first = 76;

// The generator each AWE32 NRPN LSB addresses.
constexpr int awe32_nrpn_gens[] = {
    MIREL_GEN_MODLFODELAY,      MIREL_GEN_MODLFOFREQ,    MIREL_GEN_VIBLFODELAY,
    MIREL_GEN_VIBLFOFREQ,       MIREL_GEN_MODENVDELAY,   MIREL_GEN_MODENVATTACK,
    MIREL_GEN_MODENVHOLD,       MIREL_GEN_MODENVDECAY,   MIREL_GEN_MODENVSUSTAIN,
    MIREL_GEN_MODENVRELEASE,    MIREL_GEN_VOLENVDELAY,   MIREL_GEN_VOLENVATTACK,
    MIREL_GEN_VOLENVHOLD,       MIREL_GEN_VOLENVDECAY,   MIREL_GEN_VOLENVSUSTAIN,
    MIREL_GEN_VOLENVRELEASE,    MIREL_GEN_PITCH,         MIREL_GEN_MODLFOTOPITCH,
    MIREL_GEN_VIBLFOTOPITCH,    MIREL_GEN_MODENVTOPITCH, MIREL_GEN_MODLFOTOVOL,
    MIREL_GEN_FILTERFC,         MIREL_GEN_FILTERQ,       MIREL_GEN_MODLFOTOFILTERFC,
    MIREL_GEN_MODENVTOFILTERFC, MIREL_GEN_CHORUSSEND,    MIREL_GEN_REVERBSEND,
};
constexpr int awe32_nrpn_count = static_cast<int>(sizeof awe32_nrpn_gens / sizeof awe32_nrpn_gens[0]);
static_assert(awe32_nrpn_count == 27, "the AWE32 NRPN set has 27 entries");

bool is_basic_channel(const mirel_channel_t *chan)
{
    return (chan->mode_flags & MIREL_CHANNEL_BASIC) != 0;
}

// A basic channel in omni-off mono mode: its group answers to the channel below it as well.
bool is_omni_off_mono_basic(const mirel_channel_t *chan)
{
    constexpr int bits = MIREL_CHANNEL_POLY_OFF | MIREL_CHANNEL_OMNI_OFF | MIREL_CHANNEL_BASIC;
    return (chan->mode_flags & bits) == bits;
}

bool voice_on_channel(const mirel_voice_t *voice, int chan)
{
    return mirel_voice_get_channel(voice) == chan;
}

// ---- AWE32 NRPNs ----

// The default modulator that feeds @p dest from controller @p cc, copied so that mapping a
// value through it can never touch the shared table.
bool default_cc_mod(int cc, int dest, mirel_mod_t *out)
{
    int count = 0;
    const mirel_mod_t *mods = mirel_synth_default_mod_table(&count);
    for (int i = 0; i < count; i++) {
        const mirel_mod_t &mod = mods[i];
        if (mod.src1 == cc && (mod.flags1 & MIREL_MOD_CC) && mod.dest == dest) {
            *out = mod;
            out->next = nullptr;
            return true;
        }
    }
    return false;
}

// An effect send level as the default send modulator of @p cc would produce it from a value of
// 0..255, so that AWE32 sends and the effect depth controllers agree in scale.
double awe32_send_level(int cc, int dest, int d)
{
    mirel_mod_t mod{};
    if (!default_cc_mod(cc, dest, &mod))
        return 0.0;
    mirel_real_t mapped = mirel_mod_map_source(&mod, 1, std::clamp(d, 0, 255), 256);
    return mapped * mod.amount;
}

// Absolute cents of an LFO frequency. A zero frequency (LSB 0) has no logarithm: it becomes the
// generator's lowest value, which is where the voice would clamp any lower pitch anyway.
double awe32_lfo_cents(int gen, int lsb)
{
    double hz = lsb * 0.084;
    if (hz <= 0.0)
        return mirel_gen_info[gen].min;
    return mirel_conv_hz_to_cents(hz);
}

// Converts AWE32 NRPN data for generator @p gen into the generator's own unit. Sets
// @p realtime when sounding voices take the new value at once as well.
double awe32_convert(int gen, int data, int lsb, bool *realtime)
{
    const int d = data - 8192;
    double value = 0.0;
    *realtime = false;
    switch (gen) {
    case MIREL_GEN_MODLFODELAY:
    case MIREL_GEN_VIBLFODELAY:
    case MIREL_GEN_MODENVDELAY:
    case MIREL_GEN_VOLENVDELAY: value = mirel_conv_sec_to_tc(std::clamp(d, 0, 5900) * 0.004); break;
    case MIREL_GEN_MODLFOFREQ:
    case MIREL_GEN_VIBLFOFREQ:
        value = awe32_lfo_cents(gen, lsb);
        *realtime = true;
        break;
    case MIREL_GEN_MODENVATTACK:
    case MIREL_GEN_VOLENVATTACK: value = mirel_conv_sec_to_tc(std::clamp(d, 0, 5940) * 0.001); break;
    case MIREL_GEN_MODENVHOLD:
    case MIREL_GEN_VOLENVHOLD: value = mirel_conv_sec_to_tc(std::clamp(d, 0, 8191) * 0.001); break;
    case MIREL_GEN_MODENVDECAY:
    case MIREL_GEN_MODENVRELEASE:
    case MIREL_GEN_VOLENVDECAY:
    case MIREL_GEN_VOLENVRELEASE: value = mirel_conv_sec_to_tc(std::clamp(d, 0, 5940) * 0.004); break;
    case MIREL_GEN_MODENVSUSTAIN:
    case MIREL_GEN_VOLENVSUSTAIN: value = lsb * 7.5; break;
    case MIREL_GEN_MODLFOTOPITCH:
    case MIREL_GEN_VIBLFOTOPITCH:
        value = std::clamp(d, -127, 127) * 9.375;
        *realtime = true;
        break;
    case MIREL_GEN_MODENVTOPITCH: value = std::clamp(d, -127, 127) * 9.375; break;
    case MIREL_GEN_MODLFOTOVOL:
        value = lsb * 1.875;
        *realtime = true;
        break;
    case MIREL_GEN_FILTERFC:
        value = lsb * 59 + 4500;
        mirel_log(MIREL_LOG_DEBUG, "AWE32 IIR Fc: %f cents", value);
        *realtime = true;
        break;
    case MIREL_GEN_FILTERQ:
        value = lsb * 1.7322834645669292;
        mirel_log(MIREL_LOG_DEBUG, "AWE32 IIR Q: %f cB", value);
        *realtime = true;
        break;
    case MIREL_GEN_MODLFOTOFILTERFC:
        value = std::clamp(d, -64, 63) * 56.25;
        mirel_log(MIREL_LOG_DEBUG, "AWE32 MOD LFO TO FILTER Fc: %f cents", value);
        *realtime = true;
        break;
    case MIREL_GEN_MODENVTOFILTERFC:
        value = std::clamp(d, -127, 127) * 56.25;
        mirel_log(MIREL_LOG_DEBUG, "AWE32 MOD ENV TO FILTER Fc: %f cents", value);
        break;
    case MIREL_GEN_CHORUSSEND:
        value = awe32_send_level(93, MIREL_GEN_CHORUSSEND, d);
        mirel_log(MIREL_LOG_DEBUG, "AWE32 Chorus: %f", value);
        break;
    case MIREL_GEN_REVERBSEND:
        value = awe32_send_level(91, MIREL_GEN_REVERBSEND, d);
        mirel_log(MIREL_LOG_DEBUG, "AWE32 Reverb: %f", value);
        break;
    default: break;
    }
    return value;
}

// AWE32 NRPN LSB @p n (0..26) on @p chan. The value overrides the instrument's generator for
// notes started later; LFO, pitch-modulation and filter settings also reach sounding voices,
// as the original hardware changed them in real time.
void awe32_nrpn(mirel_synth_t *synth, int chan, int n, int data, int lsb)
{
    const int gen = awe32_nrpn_gens[n];
    if (gen == MIREL_GEN_PITCH) {
        // The AWE32 coarse pitch NRPN is a pitch bend in disguise.
        mirel_synth_pitch_bend(synth, chan, data);
        return;
    }
    bool realtime = false;
    const double value = awe32_convert(gen, data, lsb, &realtime);
    mirel_channel_set_override_gen(synth->channels[chan], gen, value);
    if (!realtime)
        return;
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!mirel_voice_is_playing(voice) || !voice_on_channel(voice, chan))
            continue;
        mirel_log(MIREL_LOG_DEBUG, "AWE32 Realtime: adjusting voice id %d, generator %d, chan %d",
                  static_cast<int>(mirel_voice_get_id(voice)), gen, chan);
        mirel_voice_gen_set(voice, gen, static_cast<float>(value));
        mirel_voice_update_param(voice, gen);
    }
}

// ---- Data entry ----

void data_entry_rpn(mirel_synth_t *synth, int chan_num, int data, int msb, int lsb)
{
    mirel_channel_t *chan = synth->channels[chan_num];
    // RPN MSB 0 is the only registered page in use; anything else is a null or unknown RPN.
    if (chan->cc[MIREL_CC_RPN_MSB] != 0)
        return;
    switch (chan->cc[MIREL_CC_RPN_LSB]) {
    case 0: // pitch bend range: semitones in the MSB, cents in the LSB
        chan->pitch_wheel_sensitivity = static_cast<float>(lsb) / 100.0f + static_cast<float>(msb);
        mirel_synth_update_voices_controller(synth, chan_num, 0, MIREL_MOD_PITCHWHEELSENS);
        break;
    case 1: // fine tune: 14 bits spanning -100..+100 cents
        mirel_synth_set_gen_locked(synth, chan_num, MIREL_GEN_FINETUNE,
                                   static_cast<float>(data - 8192) * 0.01220703125f);
        break;
    case 2: // coarse tune in semitones around 64
        mirel_synth_set_gen_locked(synth, chan_num, MIREL_GEN_COARSETUNE, static_cast<float>(msb - 64));
        break;
    case 3: // tuning program, from the bank chosen earlier by RPN 4
        chan->tuning_program = msb;
        // An unknown tuning leaves the channel as it was; the controller itself still succeeds.
        (void)mirel_synth_activate_tuning_locked(synth, chan_num, chan->tuning_bank, msb, 1);
        break;
    case 4: // tuning bank
        chan->tuning_bank = msb;
        break;
    default: break;
    }
}

void data_entry_nrpn(mirel_synth_t *synth, int chan_num, int num, int data, int msb, int lsb)
{
    mirel_channel_t *chan = synth->channels[chan_num];
    const int nrpn_lsb = chan->cc[MIREL_CC_NRPN_LSB];
    switch (chan->cc[MIREL_CC_NRPN_MSB]) {
    case nrpn_msb_soundfont: {
        // SoundFont NRPNs carry their 14-bit value in the MSB message; an LSB 100..102 is still
        // part of the generator number being accumulated.
        if (num != MIREL_CC_DATA_ENTRY_MSB || nrpn_lsb >= 100)
            break;
        const int gen = chan->nrpn_param;
        if (gen < MIREL_GEN_LAST) {
            const double value = mirel_gen_nrpn_offset(gen, std::min(data, 16384));
            if (synth->verbose)
                mirel_log(MIREL_LOG_INFO, "NRPN\t%d\t%d\t%d\t%f", chan_num, gen, data, value);
            mirel_synth_set_gen_locked(synth, chan_num, gen, static_cast<float>(value));
        }
        chan->nrpn_param = 0;
        break;
    }
    case nrpn_msb_roland_gs:
        if (synth->bank_select_style != MIREL_BANK_STYLE_GS)
            break;
        if (nrpn_lsb >= gs_nrpn_vibrato_first && nrpn_lsb <= gs_nrpn_vibrato_last) {
            const int cc = gs_vibrato_cc_first + (nrpn_lsb - gs_nrpn_vibrato_first);
            if (synth->verbose)
                mirel_log(MIREL_LOG_INFO, "Translating Roland GS NRPN %d to CC %d", nrpn_lsb, cc);
            mirel_synth_cc(synth, chan_num, cc, msb);
        } else if (synth->verbose) {
            mirel_log(MIREL_LOG_INFO, "Ignoring unknown Roland GS NRPN %d", nrpn_lsb);
        }
        break;
    case nrpn_msb_awe32:
        if (synth->verbose)
            mirel_log(MIREL_LOG_INFO, "AWE32 NRPN RAW: Chan %d, Gen %d, data %d | 0x%X, MSB: %d, LSB: %d", chan_num,
                      nrpn_lsb, data, static_cast<unsigned>(data), msb, lsb);
        if (nrpn_lsb >= awe32_nrpn_count) {
            mirel_log(MIREL_LOG_INFO, "Ignoring unknown AWE32 NRPN targeting effect %d", nrpn_lsb);
            break;
        }
        awe32_nrpn(synth, chan_num, nrpn_lsb, data, lsb);
        break;
    default: break;
    }
}

void data_entry(mirel_synth_t *synth, int chan_num, int num)
{
    mirel_channel_t *chan = synth->channels[chan_num];
    const int msb = chan->cc[MIREL_CC_DATA_ENTRY_MSB];
    const int lsb = chan->cc[MIREL_CC_DATA_ENTRY_LSB];
    const int data = msb * 128 + lsb;
    if (chan->nrpn_active)
        data_entry_nrpn(synth, chan_num, num, data, msb, lsb);
    else
        data_entry_rpn(synth, chan_num, data, msb, lsb);
}

// ---- Channel mode messages ----

const char *mode_message_name(int num)
{
    switch (num) {
    case MIREL_CC_OMNI_OFF: return "OMNI_OFF";
    case MIREL_CC_OMNI_ON: return "OMNI_ON";
    case MIREL_CC_POLY_OFF: return "POLY_OFF";
    default: return "POLY_ON";
    }
}

int mode_message(mirel_synth_t *synth, int chan_num, int num, int value)
{
    mirel_channel_t *chan = synth->channels[chan_num];
    // Mode messages reconfigure a whole group, so only the group's basic channel may send them.
    if (!is_basic_channel(chan)) {
        mirel_log(MIREL_LOG_WARN,
                  "Failed to set channel %d to %s: Operation illegal, because channel is currently no basic channel.",
                  chan_num, mode_message_name(num));
        return MIREL_FAILED;
    }
    const int m = chan->mode_flags & MIREL_CHANNEL_MODE_MASK;
    int mode = 0;
    switch (num) {
    case MIREL_CC_OMNI_OFF: mode = (m & MIREL_CHANNEL_MODE_MASK) | MIREL_CHANNEL_OMNI_OFF; break;
    case MIREL_CC_OMNI_ON: mode = m & MIREL_CHANNEL_POLY_OFF; break;
    case MIREL_CC_POLY_OFF: mode = (m & MIREL_CHANNEL_MODE_MASK) | MIREL_CHANNEL_POLY_OFF; break;
    default: mode = m & MIREL_CHANNEL_OMNI_OFF; break;
    }
    const int n = mirel_synth_check_basic_channel_group(synth, chan_num, mode, value);
    if (n == -1)
        return MIREL_FAILED;

    // The old group is dissolved first so that channels the new group leaves out end up disabled.
    const int old_size = chan->group_size;
    for (int c = chan_num; c < chan_num + old_size && c < synth->midi_channel_count; c++) {
        synth->channels[c]->mode_flags &= ~0x0F;
        synth->channels[c]->group_size = 0;
    }
    mirel_synth_setup_basic_channel_group(synth, chan_num, mode, n);
    mirel_log(MIREL_LOG_INFO,
              "Successfully configured channel group, from channel %d up to including chan %d to mode 0x%X", chan_num,
              chan_num + n - 1, static_cast<unsigned>(mode));
    return MIREL_OK;
}

// ---- The processor ----

int process_cc(mirel_synth_t *synth, int chan_num, int num)
{
    mirel_channel_t *chan = synth->channels[chan_num];
    const int value = chan->cc[num];

    switch (num) {
    case MIREL_CC_BANK_SELECT_MSB: mirel_channel_set_bank_msb(chan, value); break;
    case MIREL_CC_BANK_SELECT_LSB: mirel_channel_set_bank_lsb(chan, value); break;
    case MIREL_CC_BREATH_MSB:
        mirel_synth_breath_sync(synth, chan_num, value);
        mirel_synth_update_voices_controller(synth, chan_num, 1, num);
        break;
    case MIREL_CC_PORTAMENTO_TIME_LSB:
        // In the automatic style a sender that uses the LSB at all wants linear times.
        if (synth->portamento_time_style == 0)
            synth->portamento_lsb_seen = 1;
        mirel_synth_update_voices_controller(synth, chan_num, 1, num);
        break;
    case MIREL_CC_DATA_ENTRY_MSB:
    case MIREL_CC_DATA_ENTRY_LSB: data_entry(synth, chan_num, num); break;
    case MIREL_CC_SUSTAIN_SWITCH:
        if (value < 64)
            mirel_synth_release_sustained(synth, chan_num);
        break;
    case MIREL_CC_PORTAMENTO_SWITCH:
        // Without a held legato note there is nothing left to glide from.
        if (!(chan->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING) && value < 64)
            chan->prev_note = MIREL_CHANNEL_INVALID_NOTE;
        break;
    case MIREL_CC_SOSTENUTO_SWITCH:
        if (value >= 64) {
            // Sostenuto holds only the notes started before it was pressed: those have lower ids.
            chan->sostenuto_order_id = synth->next_note_id;
        } else {
            mirel_synth_release_sostenuto(synth, chan_num);
        }
        break;
    case MIREL_CC_LEGATO_SWITCH: mirel_synth_legato_switch(synth, chan_num, value); break;
    case MIREL_CC_NRPN_LSB:
        chan->cc[MIREL_CC_DATA_ENTRY_MSB] = 0;
        chan->cc[MIREL_CC_DATA_ENTRY_LSB] = 0;
        if (chan->cc[MIREL_CC_NRPN_MSB] == nrpn_msb_soundfont) {
            // SoundFont generator numbers above 99 are spelled as several LSBs: 100, 101 and
            // 102 add hundreds, thousands and tens of thousands to the digits sent below 100.
            if (value == 100)
                chan->nrpn_param += 100;
            else if (value == 101)
                chan->nrpn_param += 1000;
            else if (value == 102)
                chan->nrpn_param += 10000;
            else if (value < 100)
                chan->nrpn_param += value;
        }
        chan->nrpn_active = 1;
        break;
    case MIREL_CC_NRPN_MSB:
        chan->cc[MIREL_CC_NRPN_LSB] = 0;
        chan->cc[MIREL_CC_DATA_ENTRY_MSB] = 0;
        chan->cc[MIREL_CC_DATA_ENTRY_LSB] = 0;
        chan->nrpn_param = 0;
        chan->nrpn_active = 1;
        break;
    case MIREL_CC_RPN_LSB:
    case MIREL_CC_RPN_MSB:
        chan->nrpn_active = 0;
        chan->cc[MIREL_CC_DATA_ENTRY_MSB] = 0;
        chan->cc[MIREL_CC_DATA_ENTRY_LSB] = 0;
        break;
    case MIREL_CC_ALL_SOUND_OFF: mirel_synth_stop_channel_voices(synth, chan_num); break;
    case MIREL_CC_ALL_CTRL_OFF: mirel_synth_reset_all_controllers(synth, chan_num); break;
    case MIREL_CC_LOCAL_CONTROL: break;
    case MIREL_CC_ALL_NOTES_OFF: mirel_synth_release_channel_voices(synth, chan_num); break;
    case MIREL_CC_OMNI_OFF:
    case MIREL_CC_OMNI_ON:
    case MIREL_CC_POLY_OFF:
    case MIREL_CC_POLY_ON: return mode_message(synth, chan_num, num, value);
    default: mirel_synth_update_voices_controller(synth, chan_num, 1, num); break;
    }
    return MIREL_OK;
}

int store_and_process(mirel_synth_t *synth, int chan_num, int num, int value)
{
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "cc\t\t%d\t%d\t%d", chan_num, num, value);
    synth->channels[chan_num]->cc[num] = static_cast<uint8_t>(value);
    return process_cc(synth, chan_num, num);
}

} // namespace

int mirel_synth_cc(mirel_synth_t *synth, int chan, int num, int val)
{
    if (synth == nullptr || chan < 0 || num < 0 || num > 127 || val < 0 || val > 127)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan))
        return mirel_synth_api_return(synth, MIREL_FAILED);

    if (synth->channels[chan]->mode_flags & MIREL_CHANNEL_ENABLED)
        return mirel_synth_api_return(synth, store_and_process(synth, chan, num, val));

    // A group in omni-off mono mode listens on one channel per voice, and its global channel,
    // the channel just below its basic channel (wrapping around), speaks to all of them at once.
    const int basic = chan + 1 < synth->midi_channel_count ? chan + 1 : 0;
    mirel_channel_t *basic_chan = synth->channels[basic];
    if (!is_omni_off_mono_basic(basic_chan)) {
        mirel_log(MIREL_LOG_INFO, "Ignoring cc%d=%d - channel %d is disabled and not a valid global channel either!",
                  num, val, chan);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    int result = MIREL_OK;
    const int size = basic_chan->group_size;
    for (int c = basic; c < basic + size && c < synth->midi_channel_count; c++)
        result = store_and_process(synth, c, num, val);
    return mirel_synth_api_return(synth, result);
}

void mirel_synth_update_voices_controller(mirel_synth_t *synth, int chan, int is_cc, int ctrl)
{
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (voice_on_channel(voice, chan))
            mirel_voice_apply_controller(voice, is_cc, ctrl);
    }
}

int mirel_synth_set_gen_locked(mirel_synth_t *synth, int chan, int param, float value)
{
    synth->channels[chan]->gen_offset[param] = value;
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (voice_on_channel(voice, chan))
            mirel_voice_set_nrpn_offset(voice, param, value);
    }
    return MIREL_OK;
}

void mirel_synth_release_sustained(mirel_synth_t *synth, int chan)
{
    mirel_channel_t *channel = synth->channels[chan];
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!voice_on_channel(voice, chan) || !mirel_voice_is_sustained(voice))
            continue;
        // The mono note the pedal kept sounding is gone with it.
        if (mirel_voice_get_key(voice) == channel->sustained_mono_key)
            channel->sustained_mono_key = MIREL_CHANNEL_INVALID_NOTE;
        mirel_voice_release(voice, synth->min_note_ticks);
    }
}

void mirel_synth_release_sostenuto(mirel_synth_t *synth, int chan)
{
    mirel_channel_t *channel = synth->channels[chan];
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!voice_on_channel(voice, chan) || !mirel_voice_is_sostenuto(voice))
            continue;
        if (mirel_voice_get_key(voice) == channel->sustained_mono_key)
            channel->sustained_mono_key = MIREL_CHANNEL_INVALID_NOTE;
        mirel_voice_release(voice, synth->min_note_ticks);
    }
}

void mirel_synth_reset_all_controllers(mirel_synth_t *synth, int chan_num)
{
    mirel_channel_init_ctrl(synth->channels[chan_num], 1);
    mirel_synth_release_sustained(synth, chan_num);
    mirel_synth_release_sostenuto(synth, chan_num);
    // Every controller may have moved, so every modulator is evaluated afresh.
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (voice_on_channel(voice, chan_num))
            mirel_voice_apply_all_mods(voice);
    }
}
