// System exclusive messages: GM/GM2/XG system on, the Roland GS mode set and rhythm part
// parameters, and the MIDI Tuning Standard with its bulk dump replies. Control side only.
//
// Everything the synthesizer does not understand is ignored without error, because a MIDI
// stream routinely carries messages meant for other devices. Every length is checked before a
// byte is read, and a reply is written only when it fits the caller's buffer.
#include <cstdint>

#include "engine/voice.h"
#include "mirelsynth/log.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/voice.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"

namespace
{

// Manufacturer and universal ids, and the sub-ids we answer to.
constexpr uint8_t sysex_universal_non_realtime = 0x7E;
constexpr uint8_t sysex_universal_realtime = 0x7F;
constexpr uint8_t sysex_roland = 0x41;
constexpr uint8_t sysex_yamaha = 0x43;
constexpr uint8_t sysex_all_devices = 0x7F;
constexpr uint8_t sysex_midi_tuning = 0x08;
constexpr uint8_t sysex_general_midi = 0x09;
constexpr uint8_t sysex_gs_model = 0x42;
constexpr uint8_t sysex_gs_dt1 = 0x12;
constexpr uint8_t sysex_xg_model = 0x4C;

// MIDI Tuning Standard message types.
enum {
    MTS_BULK_DUMP_REQ = 0x00,
    MTS_BULK_DUMP_REPLY = 0x01,
    MTS_NOTE_TUNE = 0x02,
    MTS_BULK_DUMP_REQ_BANK = 0x03,
    MTS_NOTE_TUNE_BANK = 0x07,
    MTS_SETUP_TUNE_SCALE = 0x08,
    MTS_SETUP_TUNE_SCALE_2 = 0x09,
};

constexpr int mts_dump_reply_len = 406;      // without the bank byte
constexpr int mts_dump_reply_bank_len = 407; // with it
constexpr int mts_name_len = 16;
constexpr int mts_octave_1byte_len = 19;
constexpr int mts_octave_2byte_len = 31;

// GS addresses, three bytes packed.
constexpr uint32_t gs_mode_set_addr = 0x40007F;
constexpr uint32_t gs_rhythm_part_mask = 0xFFF0FF;
constexpr uint32_t gs_rhythm_part_addr = 0x401015;

struct sysex_call {
    mirel_synth_t *synth;
    const uint8_t *data;
    int len;
    char *response;
    int *response_len;
    int capacity; // of the response buffer, as given on entry
    int *handled;
    bool dryrun;
};

// Truncates toward zero and limits to lo..hi, doing the limiting in double so that huge
// pitches (or NaN, which goes to lo) never reach an integer conversion out of range.
int clamp_trunc(double x, int lo, int hi)
{
    if (!(x > lo))
        return lo;
    if (x >= hi)
        return hi;
    return static_cast<int>(x);
}

void system_on(mirel_synth_t *synth, int style)
{
    synth->bank_select_style = style;
    mirel_synth_system_reset(synth);
}

// ---- General MIDI ----

int general_midi(const sysex_call &call)
{
    *call.handled = 1;
    // GM System Off (2) is recognised, but there is nothing to switch off.
    uint8_t sub_id = call.data[3];
    if (call.dryrun || (sub_id != 1 && sub_id != 3))
        return MIREL_OK;
    mirel_synth_t *synth = call.synth;
    mirel_synth_api_enter(synth);
    system_on(synth, MIREL_BANK_STYLE_GM);
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "Processing SysEX GM / GM2 System ON message, bank selection mode is now gm.");
    return mirel_synth_api_return(synth, MIREL_OK);
}

// ---- Yamaha XG ----

int yamaha_xg_locked(const sysex_call &call)
{
    const uint8_t *data = call.data;
    if (call.len < 7)
        return MIREL_FAILED;
    // 00 00 7E is XG System On and 00 00 7F All Parameter Reset; both put the synthesizer in
    // XG bank selection and reset it.
    if (data[3] != 0 || data[4] != 0 || (data[5] != 0x7E && data[5] != 0x7F))
        return MIREL_OK;
    if (call.len != 7 || data[6] != 0)
        return MIREL_FAILED;
    *call.handled = 1;
    if (call.dryrun)
        return MIREL_OK;
    system_on(call.synth, MIREL_BANK_STYLE_XG);
    if (call.synth->verbose)
        mirel_log(MIREL_LOG_INFO, "Processing SysEX XG message, bank selection mode is now xg.");
    return MIREL_OK;
}

// ---- Roland GS DT1 ----

// The address numbers the parts with the rhythm part first: in MIDI channel numbers counted
// from 1, part 0 is channel 10, parts 1..9 are channels 1..9 and parts 10..15 channels 11..16.
int gs_part_to_channel(int part)
{
    if (part == 0)
        return 9;
    if (part < 10)
        return part - 1;
    return part;
}

int gs_mode_set(const sysex_call &call, int value)
{
    if (call.len != 9 || (value != 0 && value != 127)) {
        mirel_log(MIREL_LOG_INFO, "SysEx GS DT1: dropping invalid mode set message");
        return MIREL_FAILED;
    }
    *call.handled = 1;
    mirel_synth_t *synth = call.synth;
    if (call.dryrun) {
        if (synth->verbose)
            mirel_log(MIREL_LOG_INFO, "%sSysEX GS DT1: bank selection mode is now %s", "[DRYRUN] ",
                      value == 0 ? "GS" : "GM");
        return MIREL_OK;
    }
    // 0 is the GS reset, 127 leaves GS for plain GM.
    system_on(synth, value == 0 ? MIREL_BANK_STYLE_GS : MIREL_BANK_STYLE_GM);
    return MIREL_OK;
}

int gs_rhythm_part(const sysex_call &call, int part, int value)
{
    mirel_synth_t *synth = call.synth;
    // Only a synthesizer in GS mode has parts that can be switched to rhythm.
    if (synth->bank_select_style != MIREL_BANK_STYLE_GS)
        return MIREL_OK;
    if (call.len != 9 || value < 0 || value > 2) {
        mirel_log(MIREL_LOG_INFO, "SysEx GS DT1: dropping invalid rhythm part message");
        return MIREL_FAILED;
    }
    *call.handled = 1;
    if (call.dryrun)
        return MIREL_OK;

    int chan_num = gs_part_to_channel(part);
    mirel_channel_t *chan = synth->channels[chan_num];
    // Values 1 and 2 select one of the two drum maps; we have one kind of drum channel.
    int type = value != 0 ? MIREL_CHANNEL_TYPE_DRUM : MIREL_CHANNEL_TYPE_MELODIC;
    chan->channel_type = type;
    mirel_log(MIREL_LOG_DEBUG, "SysEx GS DT1: setting MIDI channel %d to type %d", chan_num, type);
    mirel_synth_reset_all_controllers(synth, chan_num);
    mirel_channel_set_sfont_bank_prog(chan, -1, type == MIREL_CHANNEL_TYPE_DRUM ? 128 : 0, -1);
    mirel_synth_program_change(synth, chan_num, 0);
    return MIREL_OK;
}

int roland_gs_dt1_locked(const sysex_call &call)
{
    const uint8_t *data = call.data;
    int len = call.len;
    if (len < 9) {
        mirel_log(MIREL_LOG_INFO, "SysEx GS DT1: message too short, dropping it.");
        return MIREL_FAILED;
    }
    uint32_t addr = (static_cast<uint32_t>(data[4]) << 16) | (static_cast<uint32_t>(data[5]) << 8) | data[6];
    // The checksum covers address and data: all of them plus the checksum sum to 0 mod 128.
    int sum = 0;
    for (int i = 4; i < len - 1; i++)
        sum += data[i];
    int expected = (128 - sum % 128) % 128;
    if (data[len - 1] != expected) {
        mirel_log(MIREL_LOG_INFO,
                  "SysEx GS DT1: dropping message on addr 0x%x due to incorrect checksum 0x%x. Correct checksum: 0x%x",
                  addr, static_cast<unsigned int>(data[len - 1]), static_cast<unsigned int>(128 - sum % 128));
        return MIREL_FAILED;
    }
    if (addr == gs_mode_set_addr)
        return gs_mode_set(call, data[7]);
    if ((addr & gs_rhythm_part_mask) == gs_rhythm_part_addr)
        return gs_rhythm_part(call, data[5] % 16, data[7]);
    return MIREL_OK;
}

// ---- MIDI Tuning Standard ----

bool all_7bit(const uint8_t *bytes, int count)
{
    for (int i = 0; i < count; i++)
        if (bytes[i] >= 128)
            return false;
    return true;
}

int mts_dump_request(const sysex_call &call, int bank, int prog, bool with_bank)
{
    mirel_synth_t *synth = call.synth;
    int reply_len = with_bank ? mts_dump_reply_bank_len : mts_dump_reply_len;
    *call.response_len = reply_len;
    if (call.dryrun) {
        *call.handled = 1;
        return MIREL_OK;
    }
    if (call.capacity < reply_len)
        return MIREL_FAILED;

    char name[mts_name_len + 1] = {};
    double pitch[128];
    if (mirel_synth_tuning_dump(synth, bank, prog, name, static_cast<int>(sizeof name), pitch) != MIREL_OK) {
        *call.response_len = 0;
        return MIREL_OK;
    }

    auto *out = reinterpret_cast<uint8_t *>(call.response);
    int pos = 0;
    out[pos++] = sysex_universal_non_realtime;
    out[pos++] = static_cast<uint8_t>(synth->device_id);
    out[pos++] = sysex_midi_tuning;
    out[pos++] = MTS_BULK_DUMP_REPLY;
    if (with_bank)
        out[pos++] = static_cast<uint8_t>(bank);
    out[pos++] = static_cast<uint8_t>(prog);
    for (int i = 0; i < mts_name_len; i++)
        out[pos++] = static_cast<uint8_t>(name[i]);

    // The checksum of the reply without bank leaves out the device id and the name.
    uint8_t chksum = sysex_universal_non_realtime ^ sysex_midi_tuning ^ MTS_BULK_DUMP_REPLY ^ prog;
    for (int key = 0; key < 128; key++) {
        int semitone = clamp_trunc(pitch[key] / 100.0, 0, 127);
        int fraction = clamp_trunc(((pitch[key] - 100.0 * semitone) * 16384.0 + 50.0) / 100.0, 0, 16383);
        uint8_t bytes[3] = {static_cast<uint8_t>(semitone), static_cast<uint8_t>(fraction / 128),
                            static_cast<uint8_t>(fraction % 128)};
        for (uint8_t b : bytes) {
            out[pos++] = b;
            chksum ^= b;
        }
    }
    if (with_bank) {
        chksum = 0;
        for (int i = 1; i < pos; i++)
            chksum ^= out[i];
    }
    out[pos++] = chksum & 0x7F;

    *call.handled = 1;
    return MIREL_OK;
}

int mts_note_tune(const sysex_call &call, int bank, int prog, int count, const uint8_t *entries, int realtime)
{
    if (call.dryrun || count == 0) {
        *call.handled = 1;
        return MIREL_OK;
    }
    if (!all_7bit(entries, 4 * count))
        return MIREL_OK;

    int keys[128];
    double pitches[128];
    int n = 0;
    for (int i = 0; i < count; i++) {
        const uint8_t *e = entries + 4 * i;
        // Semitone 127 with fraction 0x3FFF is the "no change" entry.
        if (e[1] == 127 && e[2] == 127 && e[3] == 127)
            continue;
        keys[n] = e[0];
        pitches[n] = 100.0 * e[1] + 100.0 * (e[2] * 128 + e[3]) / 16384.0;
        n++;
    }
    if (n > 0 && mirel_synth_tune_notes(call.synth, bank, prog, n, keys, pitches, realtime) != MIREL_OK)
        return MIREL_FAILED;
    *call.handled = 1;
    return MIREL_OK;
}

int mts_octave_tune(const sysex_call &call, bool two_bytes, int realtime)
{
    const uint8_t *data = call.data;
    if (call.dryrun) {
        *call.handled = 1;
        return MIREL_OK;
    }
    double offsets[12];
    if (two_bytes) {
        if (!all_7bit(data + 7, 24))
            return MIREL_OK;
        for (int i = 0; i < 12; i++)
            offsets[i] = ((data[7 + 2 * i] * 128 + data[8 + 2 * i]) - 8192) * 0.01220703125;
    } else {
        if (!all_7bit(data + 7, 12))
            return MIREL_OK;
        for (int i = 0; i < 12; i++)
            offsets[i] = data[7 + i] - 64;
    }

    mirel_synth_t *synth = call.synth;
    if (mirel_synth_activate_octave_tuning(synth, 0, 0, "SYSEX", offsets, realtime) != MIREL_OK)
        return MIREL_FAILED;
    int mask = (data[4] % 4) * 16384 + data[5] * 128 + data[6];
    for (int chan = 0; chan < 16; chan++)
        if (mask & (1 << chan))
            mirel_synth_activate_tuning(synth, chan, 0, 0, realtime);
    *call.handled = 1;
    return MIREL_OK;
}

int midi_tuning_locked(const sysex_call &call)
{
    const uint8_t *data = call.data;
    int len = call.len;
    int realtime = data[0] == sysex_universal_realtime;
    switch (data[3]) {
    case MTS_BULK_DUMP_REQ:
        if (len != 5 || data[4] >= 128 || call.response == nullptr)
            return MIREL_OK;
        return mts_dump_request(call, 0, data[4], false);
    case MTS_BULK_DUMP_REQ_BANK:
        if (len != 6 || data[4] >= 128 || data[5] >= 128 || call.response == nullptr)
            return MIREL_OK;
        return mts_dump_request(call, data[4], data[5], true);
    case MTS_NOTE_TUNE:
        if (len < 10 || data[4] >= 128 || data[5] >= 128 || len != 6 + 4 * data[5])
            return MIREL_OK;
        return mts_note_tune(call, 0, data[4], data[5], data + 6, realtime);
    case MTS_NOTE_TUNE_BANK:
        if (len < 11 || data[4] >= 128 || data[5] >= 128 || data[6] >= 128 || len != 7 + 4 * data[6])
            return MIREL_OK;
        return mts_note_tune(call, data[4], data[5], data[6], data + 7, realtime);
    case MTS_SETUP_TUNE_SCALE:
        if (len != mts_octave_1byte_len || !all_7bit(data + 4, 3))
            return MIREL_OK;
        return mts_octave_tune(call, false, realtime);
    case MTS_SETUP_TUNE_SCALE_2:
        if (len != mts_octave_2byte_len || !all_7bit(data + 4, 3))
            return MIREL_OK;
        return mts_octave_tune(call, true, realtime);
    default: return MIREL_OK;
    }
}

// Runs a recognised family's handler inside the interface frame.
int under_frame(const sysex_call &call, int (*handler)(const sysex_call &))
{
    mirel_synth_api_enter(call.synth);
    int result = handler(call);
    return mirel_synth_api_return(call.synth, result);
}

} // namespace

int mirel_synth_sysex(mirel_synth_t *synth, const char *data, int len, char *response, int *response_len, int *handled,
                      int dryrun)
{
    int capacity = 0;
    int handled_unused = 0;
    int response_len_unused = 0;
    if (handled)
        *handled = 0;
    if (response_len) {
        capacity = *response_len;
        *response_len = 0;
    }
    if (synth == nullptr || data == nullptr || len < 1 || (response && response_len == nullptr))
        return MIREL_FAILED;
    // Too short to name a device and a message.
    if (len < 4)
        return MIREL_OK;

    sysex_call call;
    call.synth = synth;
    call.data = reinterpret_cast<const uint8_t *>(data);
    call.len = len;
    call.response = response;
    call.response_len = response_len ? response_len : &response_len_unused;
    call.capacity = capacity;
    call.handled = handled ? handled : &handled_unused;
    call.dryrun = dryrun != 0;

    const uint8_t *bytes = call.data;
    int device_id = synth->device_id;
    if (device_id != sysex_all_devices && bytes[1] != sysex_all_devices && bytes[1] != device_id)
        return MIREL_OK;

    if ((bytes[0] == sysex_universal_non_realtime || bytes[0] == sysex_universal_realtime) &&
        bytes[2] == sysex_midi_tuning)
        return under_frame(call, midi_tuning_locked);
    if (bytes[0] == sysex_universal_non_realtime && bytes[2] == sysex_general_midi)
        return general_midi(call);
    if (bytes[0] == sysex_yamaha && bytes[2] == sysex_xg_model)
        return under_frame(call, yamaha_xg_locked);
    if (bytes[0] == sysex_roland && bytes[2] == sysex_gs_model && bytes[3] == sysex_gs_dt1)
        return under_frame(call, roland_gs_dt1_locked);
    return MIREL_OK;
}
