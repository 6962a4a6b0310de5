// Poly/mono modes, legato, portamento, breath control and basic-channel groups.
//
// In mono mode, and in poly mode while the legato switch is held, note-ons and note-offs go
// through the channel's list of held notes: a new note while another is held plays legato
// (the sounding voices are re-pitched and, by legato mode, retriggered or released), and
// releasing the newest note goes back to the one still held.
#include <cmath>

#include "engine/conv.h"
#include "engine/voice.h"
#include "mirelsynth/synth.h"
#include "sfont/sfont.h"
#include "sfont/zone_range.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"


namespace {

// True while breath sync is on and the breath controller MSB is 0. In that state notes are still
// recorded in the held list, but nothing sounds until breath rises.
bool breath_sync_waits(const mirel_channel_t *channel)
{
    return (channel->mode_flags & MIREL_CHANNEL_BREATH_SYNC) && channel->cc[MIREL_CC_BREATH_MSB] == 0;
}

// Held-note handling applies in mono mode, or in poly mode while the legato switch is at 64 or
// above (63 counts as off, 64 as on).
bool plays_mono(const mirel_channel_t *channel)
{
    return (channel->mode_flags & MIREL_CHANNEL_POLY_OFF) || channel->cc[MIREL_CC_LEGATO_SWITCH] >= 64;
}

// Fails when the channel has no preset or the preset has no note-on handler; otherwise the
// preset's handler produces the result.
int call_preset_noteon(mirel_synth_t *synth, int chan, int key, int vel)
{
    mirel_preset_t *preset = synth->channels[chan]->preset;
    if (preset == nullptr || preset->noteon == nullptr)
        return MIREL_FAILED;
    return preset->noteon(preset, synth, chan, key, vel);
}

// Enters the API and stays inside on success, so the caller must leave through
// mirel_synth_api_return. On failure it leaves by itself. A null synth or negative channel fails
// before entering.
int get_channel_checked(mirel_synth_t *synth, int chan)
{
    if (synth == nullptr || chan < 0)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan)) {
        mirel_synth_api_exit(synth);
        return MIREL_FAILED;
    }
    return MIREL_OK;
}

} // namespace

// ---- Legato and portamento ----

int mirel_synth_get_fromkey_portamento_legato(mirel_channel_t *chan, int fromkey)
{
    // Produces two results: it sets synth->portamento_from_key to the key a glide starts from (or
    // MIREL_CHANNEL_INVALID_NOTE), and it returns the key whose voices play legato into the new
    // note.
    mirel_synth_t *synth = chan->synth;
    int ptc = chan->cc[MIREL_CC_PORTAMENTO_CTRL];
    if (ptc != MIREL_CHANNEL_INVALID_NOTE) {
        // A key announced by controller 84 is the portamento source once.
        synth->portamento_from_key = ptc;
        // Cleared so the next note goes back to the normal rules. This key overrides the
        // portamento switch and mode, and becomes the legato source unless the caller gave one.
        chan->cc[MIREL_CC_PORTAMENTO_CTRL] = MIREL_CHANNEL_INVALID_NOTE;
        return fromkey != MIREL_CHANNEL_INVALID_NOTE ? fromkey : ptc;
    }

    int p = MIREL_CHANNEL_INVALID_NOTE;
    if (mirel_channel_portamento(chan)) {
        // The glide starts from the caller's key, or else the previous note. Mode 1 drops the
        // glide unless legato is playing, and mode 2 drops it while legato is playing. For
        // example, with mode 1, previous note 60 and no legato, p becomes invalid and no glide is
        // made.
        p = fromkey != MIREL_CHANNEL_INVALID_NOTE ? fromkey : chan->prev_note;
        bool legato_playing = (chan->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING) != 0;
        if ((chan->portamento_mode == 1 && !legato_playing) || (chan->portamento_mode == 2 && legato_playing))
            p = MIREL_CHANNEL_INVALID_NOTE;
    }
    synth->portamento_from_key = p;

    // An explicit source always wins. Otherwise, mono mode uses the previous note while legato
    // plays, and poly mode additionally needs the legato switch held at 64 or above.
    if (fromkey != MIREL_CHANNEL_INVALID_NOTE)
        return fromkey;
    bool legato_playing = (chan->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING) != 0;
    if (chan->mode_flags & MIREL_CHANNEL_POLY_OFF)
        return legato_playing ? chan->prev_note : MIREL_CHANNEL_INVALID_NOTE;
    return legato_playing && chan->cc[MIREL_CC_LEGATO_SWITCH] >= 64 ? chan->prev_note : MIREL_CHANNEL_INVALID_NOTE;
}

int mirel_synth_noteon_monopoly_legato(mirel_synth_t *synth, int chan, int fromkey, int key, int vel)
{
    mirel_channel_t *channel = synth->channels[chan];
    // This call must come first, because it sets portamento_from_key before the voice loop reads
    // it.
    int source = mirel_synth_get_fromkey_portamento_legato(channel, fromkey);
    if (source != MIREL_CHANNEL_INVALID_NOTE) {
        for (int i = 0; i < synth->polyphony; i++) {
            mirel_voice_t *voice = synth->voices[i];
            // Only sounding voices of this channel on the source key are moved to the new note;
            // all others are untouched.
            if (!mirel_voice_is_on(voice) || voice->chan != chan || voice->key != source)
                continue;
            // A voice whose zone does not cover the new key and velocity cannot carry the note, so
            // it is released and the preset below starts whatever fits.
            if (voice->zone_range == nullptr || !mirel_zone_range_contains(voice->zone_range, key, vel)) {
                mirel_voice_release(voice, synth->min_note_ticks);
            } else if (channel->legato_mode == 1) {
                // Legato mode 1 re-pitches the same voice, and glides it from the portamento key
                // when one was chosen.
                mirel_voice_retrigger(voice, key, vel);
                if (synth->portamento_from_key != MIREL_CHANNEL_INVALID_NOTE)
                    mirel_voice_glide(voice, synth->portamento_from_key, key,
                                      mirel_synth_portamento_time(synth, channel, synth->portamento_from_key, key));
                // The voice carries on for this zone: the SoundFont must not start another one.
                mirel_zone_range_set_ignore(voice->zone_range);
            } else if (channel->legato_mode == 0) {
                // Legato mode 0 releases the old voice, and the preset note-on below starts a
                // fresh one.
                mirel_voice_release(voice, synth->min_note_ticks);
            } else {
                return mirel_log(MIREL_LOG_WARN, "Failed to execute legato mode: %d", channel->legato_mode);
            }
        }
    }
    // Runs even when no source key was found, so the first note of a phrase starts normally.
    return call_preset_noteon(synth, chan, key, vel);
}

int mirel_synth_noteon_mono_staccato(mirel_synth_t *synth, int chan, int key, int vel)
{
    mirel_channel_t *channel = synth->channels[chan];
    // A mono note kept sounding by the pedals ends when a new detached note comes.
    mirel_synth_release_voice_on_same_note(synth, chan, channel->sustained_mono_key);
    // Called only for its side effect: with no explicit source, it sets the glide start from the
    // previous note when the mode allows. The legato result is discarded.
    mirel_synth_get_fromkey_portamento_legato(channel, MIREL_CHANNEL_INVALID_NOTE);
    return call_preset_noteon(synth, chan, key, vel);
}

int mirel_synth_noteon_mono_legato(mirel_synth_t *synth, int chan, int key, int vel)
{
    mirel_channel_t *channel = synth->channels[chan];
    // The note is added before anything else, so it is remembered even when breath sync holds it
    // back and it only sounds later.
    mirel_channel_mono_list_add(channel, static_cast<uint8_t>(key), static_cast<uint8_t>(vel), 0);
    if (breath_sync_waits(channel))
        return MIREL_OK;
    // If a note is already sounding legato, the new note takes over from the previous note;
    // otherwise it starts detached.
    if (channel->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING)
        return mirel_synth_noteon_monopoly_legato(synth, chan, channel->prev_note, key, vel);
    return mirel_synth_noteon_mono_staccato(synth, chan, key, vel);
}

int mirel_synth_noteoff_mono(mirel_synth_t *synth, int chan, int key)
{
    mirel_channel_t *channel = synth->channels[chan];
    int prev = -1;
    int index = mirel_channel_mono_list_find(channel, static_cast<uint8_t>(key), &prev);
    // A key that is not in the held list is handled as an ordinary note-off with flag 0.
    if (index < 0)
        return mirel_synth_noteoff_monopoly(synth, chan, key, 0);
    // Checked before removal, because after removal mono_last is read as the newest note still
    // held.
    bool was_newest = index == channel->mono_last;
    mirel_channel_mono_list_remove(channel, index, &prev);
    // While breath sync waits nothing is sounding, so only the list changes.
    if (breath_sync_waits(channel))
        return MIREL_OK;
    if ((channel->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING) && channel->preset) {
        // Releasing an older held note leaves the newest sounding. Releasing the newest plays
        // legato from the released key to the newest note still held: hold 60 then 64, release 64,
        // and the voices on 64 move back to 60.
        if (!was_newest)
            return MIREL_OK;
        const mirel_mono_note_t &held = channel->mono_list[channel->mono_last];
        return mirel_synth_noteon_monopoly_legato(synth, chan, key, held.note, held.vel);
    }
    // All other cases end the note with flag 1.
    return mirel_synth_noteoff_monopoly(synth, chan, key, 1);
}

void mirel_synth_legato_switch(mirel_synth_t *synth, int chan, int value)
{
    mirel_channel_t *channel = synth->channels[chan];
    // Acts only on poly channels that have held notes; a mono channel keeps its list across the
    // switch.
    if ((channel->mode_flags & MIREL_CHANNEL_POLY_OFF) || channel->mono_count == 0)
        return;
    if (value < 64) {
        // Releasing the switch keeps only the newest held note in the list, so a later note-off
        // cannot return to older ones.
        channel->mono_count = 1;
        channel->mono_first = channel->mono_last;
    } else if (breath_sync_waits(channel)) {
        // Pressing the switch while breath sync waits stops the newest held note's voices.
        mirel_synth_noteoff_monopoly(synth, chan, channel->mono_list[channel->mono_last].note, 1);
    }
}

void mirel_synth_breath_sync(mirel_synth_t *synth, int chan, int value)
{
    mirel_channel_t *channel = synth->channels[chan];
    // Only edges of the breath value act: a rise from 0 starts the newest held note detached, and
    // a fall to 0 ends it. For example, the sequence 0, 40, 90, 0 starts the note at 40, does
    // nothing at 90 and ends it at the final 0.
    if ((channel->mode_flags & MIREL_CHANNEL_BREATH_SYNC) && plays_mono(channel) && channel->mono_count > 0) {
        const mirel_mono_note_t &newest = channel->mono_list[channel->mono_last];
        if (value > 0 && channel->prev_breath == 0)
            mirel_synth_noteon_mono_staccato(synth, chan, newest.note, newest.vel);
        else if (value == 0 && channel->prev_breath > 0)
            mirel_synth_noteoff_monopoly(synth, chan, newest.note, 1);
    }
    // Stored on every call, even when nothing acted, so the next edge is measured from the latest
    // value.
    channel->prev_breath = static_cast<uint8_t>(value);
}

unsigned int mirel_synth_portamento_time(void *data, const mirel_channel_t *channel, int from_key, int to_key)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    int style = synth->portamento_time_style;
    // Style 0 picks style 2 once a portamento-time LSB has been seen, and style 1 otherwise.
    if (style == 0)
        style = synth->portamento_lsb_seen ? 2 : 1;
    int msb = channel->cc[MIREL_CC_PORTAMENTO_TIME_MSB];
    int lsb = channel->cc[MIREL_CC_PORTAMENTO_TIME_LSB];
    // Style 2 joins the two 7-bit controllers into one 14-bit value, e.g. MSB 10 and LSB 5 give
    // 10*128+5 = 1285, with no dependence on the keys.
    if (style == 2)
        return static_cast<unsigned int>(msb * 128 + lsb);
    if (style == 1) {
        double c = mirel_conv_concave(msb);
        // Style 1 uses only the MSB, passed through the concave and convex curves. The result is
        // capped at 480000, then scaled by the key distance over 36 and rounded to nearest, so a
        // 12-key glide gets a third of the capped value.
        double t = std::trunc(600000.0 * c * mirel_conv_concave(128.0 * c) + 400.0 * mirel_conv_convex(msb / 4.0));
        if (t > 480000.0)
            t = 480000.0;
        int distance = std::abs(to_key - from_key);
        return static_cast<unsigned int>(static_cast<float>(t) * static_cast<float>(distance) / 36.0f + 0.5f);
    }
    // Any other style is logged and yields 0.
    mirel_log(MIREL_LOG_ERROR, "THIS SHOULD NEVER HAPPEN! unknown portamento time mode %d", style);
    return 0;
}

// ---- Per-channel modes ----

int mirel_synth_set_legato_mode(mirel_synth_t *synth, int chan, int legatomode)
{
    // The mode range is checked before get_channel_checked, so a bad mode returns without entering
    // the API.
    if (legatomode < 0 || legatomode > 1 || get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    synth->channels[chan]->legato_mode = legatomode;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_legato_mode(mirel_synth_t *synth, int chan, int *legatomode)
{
    if (legatomode == nullptr || get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    *legatomode = synth->channels[chan]->legato_mode;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_portamento_mode(mirel_synth_t *synth, int chan, int portamentomode)
{
    // Accepts portamento modes 0 to 2; mirel_synth_get_fromkey_portamento_legato shows how 1 and 2
    // restrict gliding.
    if (portamentomode < 0 || portamentomode > 2 || get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    synth->channels[chan]->portamento_mode = portamentomode;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_portamento_mode(mirel_synth_t *synth, int chan, int *portamentomode)
{
    if (portamentomode == nullptr || get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    *portamentomode = synth->channels[chan]->portamento_mode;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_breath_mode(mirel_synth_t *synth, int chan, int breathmode)
{
    if (get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    mirel_channel_t *channel = synth->channels[chan];
    // Only the breath bits of mode_flags change. Bits of breathmode outside the mask are dropped,
    // and no range error is reported.
    channel->mode_flags = (channel->mode_flags & ~MIREL_CHANNEL_BREATH_MASK) | (breathmode & MIREL_CHANNEL_BREATH_MASK);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_breath_mode(mirel_synth_t *synth, int chan, int *breathmode)
{
    if (breathmode == nullptr || get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    *breathmode = synth->channels[chan]->mode_flags & MIREL_CHANNEL_BREATH_MASK;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_portamento_time_mode(mirel_synth_t *synth, int style)
{
    if (synth == nullptr || style < 0 || style > 2)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    synth->portamento_time_style = style;
    // Clearing the seen flag makes style 0 fall back to style 1 until a new LSB arrives.
    synth->portamento_lsb_seen = 0;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_portamento_time_mode(mirel_synth_t *synth, int *style)
{
    if (synth == nullptr || style == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    *style = synth->portamento_time_style;
    return mirel_synth_api_return(synth, MIREL_OK);
}

// ---- Basic channels ----

namespace {

// These are the bits a basic-channel group owns in mode_flags; all other flags survive clearing.
constexpr int low_mode_bits = MIREL_CHANNEL_MODE_MASK | MIREL_CHANNEL_BASIC | MIREL_CHANNEL_ENABLED;

void clear_channel_mode(mirel_channel_t *channel)
{
    channel->mode_flags &= ~low_mode_bits;
    channel->group_size = 0;
}

} // namespace

// Returns the group size to use, or -1 when the group cannot be formed. Mode 2 always gives one
// channel. A positive val asks for exactly val channels and fails if they run past the last
// channel or include another basic channel. A val of 0 runs to the last channel but stops before
// the next basic one, e.g. with 16 channels, chan 4 and a basic channel at 9, it returns 5.
int mirel_synth_check_basic_channel_group(mirel_synth_t *synth, int chan, int mode, int val)
{
    int n;
    if (mode == 2) {
        n = 1;
    } else {
        if (val > 0 && chan + val > synth->midi_channel_count)
            return -1;
        n = val > 0 ? val : synth->midi_channel_count - chan;
    }
    // chan itself is not tested here; the caller checks whether it is already enabled.
    for (int c = chan + 1; c < chan + n; c++) {
        if (synth->channels[c]->mode_flags & MIREL_CHANNEL_BASIC)
            return val > 0 ? -1 : c - chan;
    }
    return n;
}

void mirel_synth_setup_basic_channel_group(mirel_synth_t *synth, int chan, int mode, int n)
{
    for (int c = chan; c < chan + n; c++) {
        // Voices are released before the mode changes, so no note keeps sounding under the old
        // mode.
        mirel_synth_release_channel_voices(synth, c);
        mirel_channel_t *channel = synth->channels[c];
        int bits = (mode & MIREL_CHANNEL_MODE_MASK) | MIREL_CHANNEL_ENABLED | (c == chan ? MIREL_CHANNEL_BASIC : 0);
        channel->mode_flags = (channel->mode_flags & ~low_mode_bits) | bits;
        // Only the basic channel records the group size. Members hold 0 and find their basic
        // channel by searching downward.
        channel->group_size = c == chan ? n : 0;
    }
}

int mirel_synth_reset_basic_channel(mirel_synth_t *synth, int chan)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // A negative channel clears the group flags of every channel at once.
    if (chan < 0) {
        for (int c = 0; c < synth->midi_channel_count; c++)
            clear_channel_mode(synth->channels[c]);
        return mirel_synth_api_return(synth, MIREL_OK);
    }
    // Only a basic channel can be reset, and its whole group is cleared with it. The loop bound
    // also stops at the last channel.
    if (chan >= synth->midi_channel_count || !(synth->channels[chan]->mode_flags & MIREL_CHANNEL_BASIC))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    int n = synth->channels[chan]->group_size;
    for (int c = chan; c < chan + n && c < synth->midi_channel_count; c++)
        clear_channel_mode(synth->channels[c]);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_basic_channel(mirel_synth_t *synth, int chan, int mode, int val)
{
    if (synth == nullptr || chan < 0 || mode < 0 || mode > 3 || val < 0)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // chan + val is checked here as well, so an over-long group fails before the group check runs.
    if (chan >= synth->midi_channel_count || (val > 0 && chan + val > synth->midi_channel_count))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    int n = mirel_synth_check_basic_channel_group(synth, chan, mode, val);
    // A channel already in any group cannot start a new one; it must be reset first.
    if (n == -1 || (synth->channels[chan]->mode_flags & MIREL_CHANNEL_ENABLED)) {
        mirel_log(MIREL_LOG_INFO, "basic channel %d overlaps another group", chan);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    mirel_synth_setup_basic_channel_group(synth, chan, mode, n);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_basic_channel(mirel_synth_t *synth, int chan, int *basic_chan_out, int *mode_out, int *val_out)
{
    if (get_channel_checked(synth, chan) != MIREL_OK)
        return MIREL_FAILED;
    int basic = -1, mode = -1, val = -1;
    const mirel_channel_t *channel = synth->channels[chan];
    // A channel outside every group reports -1 for all three outputs and still returns MIREL_OK.
    // Null output pointers are skipped.
    if (channel->mode_flags & MIREL_CHANNEL_ENABLED) {
        int b = chan;
        // Walks down to the nearest basic channel; b stops at 0 even if channel 0 is not basic.
        while (b > 0 && !(synth->channels[b]->mode_flags & MIREL_CHANNEL_BASIC))
            b--;
        basic = b;
        mode = channel->mode_flags & MIREL_CHANNEL_MODE_MASK;
        val = synth->channels[b]->group_size;
    }
    if (basic_chan_out)
        *basic_chan_out = basic;
    if (mode_out)
        *mode_out = mode;
    if (val_out)
        *val_out = val;
    return mirel_synth_api_return(synth, MIREL_OK);
}
