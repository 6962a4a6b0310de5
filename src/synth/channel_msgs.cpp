// Channel voice messages: notes, pressures, pitch bend, program selection, pinning, All Notes
// Off, All Sounds Off and the system reset.
#include <cstring>

#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "engine/voice.h"
#include "mirelsynth/synth.h"
#include "sfont/sfont.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"

namespace {

bool channel_enabled(const mirel_synth_t *synth, int chan)
{
    // Reads the channel's flags without a bounds check, so @p chan must already be validated.
    return (synth->channels[chan]->mode_flags & MIREL_CHANNEL_ENABLED) != 0;
}

// Steps 2 and 3 of every channel message: the channel exists and takes messages. Returns
// false (with the frame left) when it does not.
bool enter_channel(mirel_synth_t *synth, int chan)
{
    // The frame is entered before the checks, so the channel count and flags are read inside it.
    // On true the caller still holds the frame and must leave through mirel_synth_api_return().
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan)) {
        mirel_synth_api_exit(synth);
        return false;
    }
    if (!channel_enabled(synth, chan)) {
        mirel_log(MIREL_LOG_INFO, "Channel %d is disabled, event dropped!", chan);
        mirel_synth_api_exit(synth);
        return false;
    }
    return true;
}

bool plays_mono(const mirel_channel_t *channel)
{
    // Mono is chosen by Poly Off mode or by the legato switch at 64 or above, as in
    // mirel_channel_is_playing_mono().
    return (channel->mode_flags & MIREL_CHANNEL_POLY_OFF) || channel->cc[MIREL_CC_LEGATO_SWITCH] >= 64;
}

int noteoff_locked(mirel_synth_t *synth, int chan, int key)
{
    // Runs inside the frame on a validated channel. In poly mode, releasing the newest held note
    // empties the mono list, so a later legato note does not start from it.
    mirel_channel_t *channel = synth->channels[chan];
    int result;
    if (plays_mono(channel)) {
        result = mirel_synth_noteoff_mono(synth, chan, key);
    } else {
        if (channel->mono_count > 0 && key == channel->mono_list[channel->mono_last].note)
            mirel_channel_mono_list_clear(channel);
        result = mirel_synth_noteoff_monopoly(synth, chan, key, 0);
    }
    // Without legato playing and with the portamento switch off, nothing remains for the next note
    // to glide or tie from.
    if (!(channel->mode_flags & MIREL_CHANNEL_LEGATO_PLAYING) && channel->cc[MIREL_CC_PORTAMENTO_SWITCH] < 64)
        channel->prev_note = MIREL_CHANNEL_INVALID_NOTE;
    return result;
}

// Finds the preset for (bank, prog) of a SoundFont by id; null when there is none.
mirel_preset_t *preset_by_id(mirel_synth_t *synth, int sfont_id, int bank, int prog)
{
    return mirel_synth_get_preset(synth, sfont_id, bank, prog);
}

} // namespace

int mirel_synth_voices_in_use(const mirel_synth_t *synth)
{
    // A voice counts while its status is neither clean nor off. It also counts while
    // can_access_rvoice is false, so a voice still handed to the rendering side is in use whatever
    // its status.
    int count = 0;
    for (int i = 0; i < synth->polyphony; i++) {
        const mirel_voice_t *voice = synth->voices[i];
        if ((voice->status != MIREL_VOICE_CLEAN && voice->status != MIREL_VOICE_OFF) || !voice->can_access_rvoice)
            count++;
    }
    return count;
}

void mirel_synth_release_voice_on_same_note(mirel_synth_t *synth, int chan, int key)
{
    // Every call takes a new note id: start_id receives the counter's current value and the
    // counter advances. The invalid key only takes the id.
    synth->start_id = synth->next_note_id;
    synth->next_note_id++;
    if (key == MIREL_CHANNEL_INVALID_NOTE)
        return;
    const mirel_channel_t *channel = synth->channels[chan];
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!mirel_voice_is_playing(voice) || voice->chan != chan || voice->key != key ||
            voice->id == synth->next_note_id)
            continue;
        // A note held by sostenuto lends its id, so that releasing sostenuto ends both.
        if (voice->status == MIREL_VOICE_HELD_BY_SOSTENUTO)
            synth->start_id = voice->id;
        // Note cut mode 0 releases every earlier voice of the key. Mode 1 releases them on melodic
        // channels but cuts them at once on drum channels. Any other mode always cuts.
        if (synth->note_cut_mode == 0 ||
            (synth->note_cut_mode == 1 && channel->channel_type == MIREL_CHANNEL_TYPE_MELODIC))
            mirel_voice_noteoff(voice, synth->min_note_ticks);
        else
            mirel_voice_stop_now(voice);
    }
}

int mirel_synth_noteoff_monopoly(mirel_synth_t *synth, int chan, int key, int mono)
{
    mirel_channel_t *channel = synth->channels[chan];
    // In mono use the sustained key is cleared first and set again only if a released voice stays
    // sounding through sustain or sostenuto.
    if (mono)
        channel->sustained_mono_key = MIREL_CHANNEL_INVALID_NOTE;
    int result = MIREL_FAILED;
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (!mirel_voice_is_on(voice) || voice->chan != chan || voice->key != key)
            continue;
        if (synth->verbose) {
            float elapsed = static_cast<float>(mirel_clock_msec() - synth->start_msec) / 1000.0f;
            mirel_log(MIREL_LOG_INFO, "noteoff\t%d\t%d\t%d\t%05d\t%.3f\t%d", chan, key, 0,
                      static_cast<int>(voice->id), elapsed, mirel_synth_voices_in_use(synth));
        }
        mirel_voice_noteoff(voice, synth->min_note_ticks);
        if (mono && (voice->status == MIREL_VOICE_SUSTAINED || voice->status == MIREL_VOICE_HELD_BY_SOSTENUTO))
            channel->sustained_mono_key = static_cast<uint8_t>(key);
        // The result is MIREL_OK as soon as one voice of the key was on; with none it stays
        // MIREL_FAILED.
        result = MIREL_OK;
    }
    return result;
}

void mirel_synth_release_channel_voices(mirel_synth_t *synth, int chan)
{
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        // Channel -1 selects every channel. Voices get a note-off, which keeps their release
        // phase.
        if (mirel_voice_is_playing(voice) && (chan == -1 || voice->chan == chan))
            mirel_voice_noteoff(voice, synth->min_note_ticks);
    }
}

void mirel_synth_stop_channel_voices(mirel_synth_t *synth, int chan)
{
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        // Unlike the release above, this ends the matching voices at once.
        if (mirel_voice_is_playing(voice) && (chan == -1 || voice->chan == chan))
            mirel_voice_stop_now(voice);
    }
}

// ---- Notes ----

int mirel_synth_noteon(mirel_synth_t *synth, int chan, int key, int vel)
{
    // The upper channel bound is left to enter_channel(), which checks it inside the frame.
    if (synth == nullptr || chan < 0 || key < 0 || key > 127 || vel < 0 || vel > 127)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    // Velocity 0 is taken as a note-off of the key.
    if (vel == 0)
        return mirel_synth_api_return(synth, noteoff_locked(synth, chan, key));

    mirel_channel_t *channel = synth->channels[chan];
    if (channel->preset == nullptr) {
        if (synth->verbose) {
            // Song time in seconds from rendered ticks: 44100 ticks at 44100 Hz log as 1.000.
            float seconds = static_cast<float>(mirel_atomic_uint_get(&synth->tick_count)) /
                            static_cast<float>(synth->sample_rate);
            float elapsed = static_cast<float>(mirel_clock_msec() - synth->start_msec) / 1000.0f;
            mirel_log(MIREL_LOG_INFO, "noteon\t%d\t%d\t%d\t%05d\t%.3f\t%.3f\t%.3f\t%d\t%s", chan, key, vel, 0,
                      seconds, elapsed, 0.0, 0, "channel has no preset");
        }
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    if (plays_mono(channel))
        return mirel_synth_api_return(synth, mirel_synth_noteon_mono_legato(synth, chan, key, vel));

    // Poly play records the key as the only held note, so a switch to mono later starts legato
    // from it. The same-key release then takes the new note id before the note starts.
    mirel_channel_mono_list_add(channel, static_cast<uint8_t>(key), static_cast<uint8_t>(vel), 1);
    mirel_synth_release_voice_on_same_note(synth, chan, key);
    return mirel_synth_api_return(synth,
                                  mirel_synth_noteon_monopoly_legato(synth, chan, MIREL_CHANNEL_INVALID_NOTE, key, vel));
}

int mirel_synth_noteoff(mirel_synth_t *synth, int chan, int key)
{
    if (synth == nullptr || chan < 0 || key < 0 || key > 127)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    return mirel_synth_api_return(synth, noteoff_locked(synth, chan, key));
}

// ---- Pressures and pitch ----

int mirel_synth_key_pressure(mirel_synth_t *synth, int chan, int key, int val)
{
    if (synth == nullptr || chan < 0 || key < 0 || key > 127 || val < 0 || val > 127)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "keypressure\t%d\t%d\t%d", chan, key, val);
    // The value is stored before the voices update, because they read it from the channel.
    synth->channels[chan]->key_pressure[key] = static_cast<uint8_t>(val);
    int result = MIREL_OK;
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        // Every voice of the key is updated whatever its status. The first failure stops the loop
        // and becomes the result.
        if (voice->chan == chan && voice->key == key) {
            result = mirel_voice_apply_controller(voice, 0, MIREL_MOD_KEYPRESSURE);
            if (result != MIREL_OK)
                break;
        }
    }
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_channel_pressure(mirel_synth_t *synth, int chan, int val)
{
    if (synth == nullptr || chan < 0 || val < 0 || val > 127)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "channelpressure\t%d\t%d", chan, val);
    synth->channels[chan]->channel_pressure = static_cast<uint8_t>(val);
    mirel_synth_update_voices_controller(synth, chan, 0, MIREL_MOD_CHANNELPRESSURE);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_pitch_bend(mirel_synth_t *synth, int chan, int val)
{
    if (synth == nullptr || chan < 0 || val < 0 || val > 16383)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "pitchb\t\t%d\t%d", chan, val);
    synth->channels[chan]->pitch_bend = static_cast<uint16_t>(val);
    mirel_synth_update_voices_controller(synth, chan, 0, MIREL_MOD_PITCHWHEEL);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_pitch_wheel_sens(mirel_synth_t *synth, int chan, int val)
{
    if (synth == nullptr || chan < 0 || val < 0 || val > 72)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "pitchsens\t%d\t%d", chan, val);
    // Accepted range is 0..72 semitones, stored as a float; the getter below truncates it back to
    // an int.
    synth->channels[chan]->pitch_wheel_sensitivity = static_cast<float>(val);
    mirel_synth_update_voices_controller(synth, chan, 0, MIREL_MOD_PITCHWHEELSENS);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_pitch_bend(mirel_synth_t *synth, int chan, int *ppitch_bend)
{
    if (synth == nullptr || chan < 0 || ppitch_bend == nullptr)
        return MIREL_FAILED;
    // Getters also go through enter_channel(), so a disabled channel fails them too.
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    *ppitch_bend = synth->channels[chan]->pitch_bend;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_pitch_wheel_sens(mirel_synth_t *synth, int chan, int *pval)
{
    if (synth == nullptr || chan < 0 || pval == nullptr)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    *pval = static_cast<int>(synth->channels[chan]->pitch_wheel_sensitivity);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_cc(mirel_synth_t *synth, int chan, int num, int *pval)
{
    if (synth == nullptr || chan < 0 || num < 0 || num > 127 || pval == nullptr)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    *pval = synth->channels[chan]->cc[num];
    return mirel_synth_api_return(synth, MIREL_OK);
}

// ---- Programs ----

int mirel_synth_program_change_locked(mirel_synth_t *synth, int chan, int prog)
{
    mirel_channel_t *channel = synth->channels[chan];
    int bank;
    // Runs inside the frame on a validated channel. The bank comes from the stored selection, as
    // set by bank select messages.
    mirel_channel_get_sfont_bank_prog(channel, nullptr, &bank, nullptr);
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "prog\t\t%d\t%d\t%d", chan, bank, prog);

    mirel_preset_t *preset = nullptr;
    int sfont_id = 0;
    // Program 128 unsets the channel: no preset, SoundFont id 0, and program 128 stored.
    if (prog != 128) {
        preset = mirel_synth_find_preset(synth, bank, prog);
        if (preset == nullptr) {
            // Fall back to the first bank of the channel's kind, then to its first program.
            int fallback_bank = channel->channel_type == MIREL_CHANNEL_TYPE_DRUM ? 128 : 0;
            int fallback_prog = prog;
            preset = mirel_synth_find_preset(synth, fallback_bank, prog);
            if (preset == nullptr) {
                fallback_prog = 0;
                preset = mirel_synth_find_preset(synth, fallback_bank, 0);
            }
            if (preset)
                mirel_log(MIREL_LOG_WARN,
                          "Instrument not found on channel %d [bank=%d prog=%d], substituted [bank=%d prog=%d]", chan,
                          bank, prog, fallback_bank, fallback_prog);
            else
                mirel_log(MIREL_LOG_WARN, "No preset found on channel %d [bank=%d prog=%d]", chan, bank, prog);
        }
        if (preset)
            sfont_id = preset->sfont->id;
    }
    // The requested program is stored even when a fallback preset was chosen, and the bank part is
    // left as it was. Only the SoundFont id follows the preset found.
    mirel_channel_set_sfont_bank_prog(channel, sfont_id, -1, prog);
    return mirel_channel_set_preset(channel, preset);
}

int mirel_synth_program_change(mirel_synth_t *synth, int chan, int prognum)
{
    // 128 is accepted here as the unset program; see mirel_synth_unset_program().
    if (synth == nullptr || chan < 0 || prognum < 0 || prognum > 128)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    return mirel_synth_api_return(synth, mirel_synth_program_change_locked(synth, chan, prognum));
}

int mirel_synth_bank_select(mirel_synth_t *synth, int chan, int bank)
{
    if (synth == nullptr || chan < 0 || bank < 0 || bank > 16383)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    // Only stored: the new bank takes effect at the next program change.
    mirel_channel_set_sfont_bank_prog(synth->channels[chan], -1, bank, -1);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_sfont_select(mirel_synth_t *synth, int chan, int sfont_id)
{
    if (synth == nullptr || chan < 0)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    // Only stored: a later program change replaces the id with the SoundFont of the preset it
    // finds. Ids beyond 10 bits are masked.
    mirel_channel_set_sfont_bank_prog(synth->channels[chan], sfont_id, -1, -1);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_unset_program(mirel_synth_t *synth, int chan)
{
    return mirel_synth_program_change(synth, chan, 128);
}

int mirel_synth_get_program(mirel_synth_t *synth, int chan, int *sfont_id, int *bank_num, int *preset_num)
{
    if (synth == nullptr || chan < 0 || sfont_id == nullptr || bank_num == nullptr || preset_num == nullptr)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    mirel_channel_get_sfont_bank_prog(synth->channels[chan], sfont_id, bank_num, preset_num);
    // An unset channel (program 128) reports program 0.
    if (*preset_num == 128)
        *preset_num = 0;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_program_select(mirel_synth_t *synth, int chan, int sfont_id, int bank_num, int preset_num)
{
    if (synth == nullptr || chan < 0 || bank_num < 0 || preset_num < 0)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    // Unlike a program change, there is no fallback: a missing preset fails and leaves the channel
    // as it was. Preset numbers above 127 are not rejected, but only their low 8 bits are stored.
    mirel_preset_t *preset = preset_by_id(synth, sfont_id, bank_num, preset_num);
    if (preset == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "There is no preset with bank number %d and preset number %d in SoundFont %d",
                  bank_num, preset_num, sfont_id);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    mirel_channel_t *channel = synth->channels[chan];
    mirel_channel_set_sfont_bank_prog(channel, sfont_id, bank_num, preset_num);
    return mirel_synth_api_return(synth, mirel_channel_set_preset(channel, preset));
}

int mirel_synth_program_select_by_sfont_name(mirel_synth_t *synth, int chan, const char *sfont_name, int bank_num,
                                             int preset_num)
{
    if (synth == nullptr || chan < 0 || sfont_name == nullptr)
        return MIREL_FAILED;
    if (!enter_channel(synth, chan))
        return MIREL_FAILED;
    mirel_sfont_t *sfont = nullptr;
    // Takes the first listed SoundFont whose name matches; fonts without a name function are
    // skipped.
    for (mirel_slist_t *cell = synth->font_list; cell; cell = cell->next) {
        auto *candidate = static_cast<mirel_sfont_t *>(cell->data);
        const char *name = candidate->get_name ? candidate->get_name(candidate) : nullptr;
        if (name && std::strcmp(name, sfont_name) == 0) {
            sfont = candidate;
            break;
        }
    }
    mirel_preset_t *preset = nullptr;
    if (sfont && sfont->get_preset && preset_num != 128)
        preset = sfont->get_preset(sfont, bank_num - sfont->bank_offset, preset_num);
    if (preset == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "There is no preset with bank number %d and preset number %d in SoundFont %s",
                  bank_num, preset_num, sfont_name);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    mirel_channel_t *channel = synth->channels[chan];
    mirel_channel_set_sfont_bank_prog(channel, sfont->id, bank_num, preset_num);
    return mirel_synth_api_return(synth, mirel_channel_set_preset(channel, preset));
}

namespace {

int pin_notify(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num, int event)
{
    // Pinning names no channel, so it enters the frame directly rather than through
    // enter_channel(). The notification gets channel -1, and a preset without a notify function
    // reports MIREL_OK.
    if (synth == nullptr || bank_num < 0 || preset_num < 0)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    mirel_preset_t *preset = preset_by_id(synth, sfont_id, bank_num, preset_num);
    if (preset == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "There is no preset with bank number %d and preset number %d in SoundFont %d",
                  bank_num, preset_num, sfont_id);
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    int result = preset->notify ? preset->notify(preset, event, -1) : MIREL_OK;
    return mirel_synth_api_return(synth, result);
}

} // namespace

int mirel_synth_pin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num)
{
    return pin_notify(synth, sfont_id, bank_num, preset_num, MIREL_NOTIFY_PRESET_PINNED);
}

int mirel_synth_unpin_preset(mirel_synth_t *synth, int sfont_id, int bank_num, int preset_num)
{
    return pin_notify(synth, sfont_id, bank_num, preset_num, MIREL_NOTIFY_PRESET_UNPINNED);
}

int mirel_synth_program_reset(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    for (int chan = 0; chan < synth->midi_channel_count; chan++) {
        int prog;
        mirel_channel_get_sfont_bank_prog(synth->channels[chan], nullptr, nullptr, &prog);
        // The stored program may lie beyond what a program change accepts (a program select
        // of a preset numbered above 127): select it again all the same, so that the channel
        // lets go of a SoundFont that is no longer listed.
        if (!channel_enabled(synth, chan)) {
            mirel_log(MIREL_LOG_INFO, "Channel %d is disabled, event dropped!", chan);
            continue;
        }
        // Uses the locked variant because the frame is already held. A stored program 128 keeps
        // the channel unset.
        mirel_synth_program_change_locked(synth, chan, prog);
    }
    return mirel_synth_api_return(synth, MIREL_OK);
}

// ---- Silencing and reset ----

int mirel_synth_all_notes_off(mirel_synth_t *synth, int chan)
{
    // Channel -1 addresses every channel. The upper bound is checked inside the frame against the
    // channel count.
    if (synth == nullptr || chan < -1)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (chan >= synth->midi_channel_count)
        return mirel_synth_api_return(synth, MIREL_FAILED);
    mirel_synth_release_channel_voices(synth, chan);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_all_sounds_off(mirel_synth_t *synth, int chan)
{
    if (synth == nullptr || chan < -1)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (chan >= synth->midi_channel_count)
        return mirel_synth_api_return(synth, MIREL_FAILED);
    mirel_synth_stop_channel_voices(synth, chan);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_system_reset(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (synth->verbose)
        mirel_log(MIREL_LOG_INFO, "=== systemreset ===");
    // All voices are cut before the channels are reset, so no voice outlives the state it was
    // started from.
    mirel_synth_stop_channel_voices(synth, -1);
    for (int chan = 0; chan < synth->midi_channel_count; chan++) {
        mirel_channel_init(synth->channels[chan]);
        mirel_channel_init_ctrl(synth->channels[chan], 0);
    }
    // The channel reset above clears MIREL_CHANNEL_ENABLED on every channel. Making channel 0 the
    // basic channel of a group covering all channels enables them again; without this every later
    // channel message would be dropped.
    mirel_synth_set_basic_channel(synth, 0, 0, synth->midi_channel_count);
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    // The effect units belong to the mixer, so clearing them is posted through the event queue
    // with empty parameters.
    mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_clear_reverb, synth->event_queue->mixer, param);
    mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_clear_chorus, synth->event_queue->mixer, param);
    // Only portamento time style 0 forgets that a portamento time LSB has been seen.
    if (synth->portamento_time_style == 0)
        synth->portamento_lsb_seen = 0;
    return mirel_synth_api_return(synth, MIREL_OK);
}
