// Voice allocation from the fixed pool, with the overflow policy that steals the least
// important voice, the default modulators of new voices, and the start of a voice.
#include "engine/mod.h"
#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "engine/voice.h"
#include "mirelsynth/synth.h"
#include "sfont/sample.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "synth/voice_alloc.h"

namespace {

// A voice can be handed out only while the control side may still touch its rvoice and it is clean
// or off.
bool available(const mirel_voice_t *voice)
{
    return voice->can_access_rvoice &&
           (voice->status == MIREL_VOICE_CLEAN || voice->status == MIREL_VOICE_OFF);
}

// Scores at or above this are never stolen.
constexpr float unstealable_score = 999998.0f;

// Steals the voice with the lowest steal score below unstealable_score and stops it at once.
// Returns null when every voice scores at or above that limit.
mirel_voice_t *free_voice_by_kill(mirel_synth_t *synth, unsigned int ticks)
{
    float best_score = unstealable_score;
    int best = -1;
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        // An available voice met during the scan is returned as is, with nothing stolen.
        if (available(voice))
            return voice;
        float score = mirel_voice_steal_score(voice, &synth->overflow_weights, ticks);
        // Strict less-than keeps the lowest index on ties: scores 5, 3, 3 pick index 1.
        if (score < best_score) {
            best_score = score;
            best = i;
        }
    }
    if (best < 0)
        return nullptr;
    mirel_voice_t *voice = synth->voices[best];
    mirel_log(MIREL_LOG_DEBUG, "Killing voice %d, index %d, chan %d, key %d ", static_cast<int>(voice->id), best,
              voice->chan, voice->key);
    mirel_voice_stop_now(voice);
    return voice;
}

// The effective value of a generator: base, modulation and offset.
double gen_value(const mirel_voice_t *voice, int gen)
{
    const mirel_gen_t &g = voice->gens[gen];
    return g.val + g.mod + g.nrpn;
}

bool channel_plays_mono(const mirel_channel_t *chan)
{
    // The channel counts as mono when poly mode is off or the legato pedal is at 64 or more.
    return (chan->mode_flags & MIREL_CHANNEL_POLY_OFF) || chan->cc[MIREL_CC_LEGATO_SWITCH] >= 64;
}

} // namespace

mirel_voice_t *mirel_synth_alloc_voice_locked(mirel_synth_t *synth, mirel_sample_t *sample, int chan, int key,
                                              int vel, mirel_key_vel_range_t *zone_range)
{
    mirel_voice_t *voice = nullptr;
    // Takes the first available voice in pool order.
    for (int i = 0; i < synth->polyphony; i++) {
        if (available(synth->voices[i])) {
            voice = synth->voices[i];
            break;
        }
    }
    // Ticks are read on both paths: stealing scores against them and voice init receives them.
    unsigned int ticks;
    if (voice == nullptr) {
        mirel_log(MIREL_LOG_DEBUG, "Polyphony exceeded, trying to kill a voice");
        ticks = mirel_atomic_uint_get(&synth->tick_count);
        voice = free_voice_by_kill(synth, ticks);
        if (voice == nullptr) {
            mirel_log(MIREL_LOG_WARN, "Failed to allocate a synthesis process. (chan=%d,key=%d)", chan, key);
            return nullptr;
        }
    } else {
        ticks = mirel_atomic_uint_get(&synth->tick_count);
    }

    if (synth->verbose) {
        // Ticks over sample rate: 88200 ticks at 44100 gives 2.000.
        float seconds = static_cast<float>(ticks) / static_cast<float>(synth->sample_rate);
        float elapsed = static_cast<float>(mirel_clock_msec() - synth->start_msec) / 1000.0f;
        mirel_log(MIREL_LOG_INFO, "noteon\t%d\t%d\t%d\t%05d\t%.3f\t%.3f\t%.3f\t%d", chan, key, vel,
                  static_cast<int>(synth->start_id), seconds, elapsed, 0.0, mirel_synth_voices_in_use(synth));
    }

    mirel_channel_t *channel = synth->channels[chan];
    if (mirel_voice_init(voice, sample, zone_range, channel, key, vel, synth->start_id, ticks, synth->gain,
                         synth->audio_group_count, synth->effects_channel_count, synth->effects_group_count) != 0) {
        mirel_log(MIREL_LOG_WARN, "Failed to initialize voice");
        return nullptr;
    }

    // A sample carrying its SoundFont's default modulators uses those instead of ours.
    const mirel_mod_t *mods = sample->default_modulators ? sample->default_modulators : synth->default_mods;
    // With neither sample nor synth modulators, the voice starts with none added.
    if (mods == nullptr)
        return voice;
    // Mono and poly channels each have their own breath flag, so only the flag for the current
    // mode counts.
    int breath_bit = channel_plays_mono(channel) ? MIREL_CHANNEL_BREATH_MONO : MIREL_CHANNEL_BREATH_POLY;
    bool breath = (channel->mode_flags & breath_bit) != 0;
    int count = 0;
    // The first entry of the default table is the modulator that breath mode replaces.
    const mirel_mod_t *velocity_to_attenuation = &mirel_synth_default_mod_table(&count)[0];
    for (const mirel_mod_t *mod = mods; mod; mod = mod->next) {
        // With breath on, a modulator identical to that entry is swapped for the breath modulator;
        // all others are added unchanged.
        if (breath && mirel_mod_test_identity(mod, velocity_to_attenuation))
            mirel_voice_add_mod_local(voice, mirel_synth_breath_mod(), MIREL_VOICE_DEFAULT, 0);
        else
            mirel_voice_add_mod_local(voice, mod, MIREL_VOICE_DEFAULT, 0);
    }
    return voice;
}

void mirel_synth_start_voice_locked(mirel_synth_t *synth, mirel_voice_t *voice)
{
    // Class 0 means no exclusive class; the summed value is truncated to int.
    int excl = static_cast<int>(gen_value(voice, MIREL_GEN_EXCLUSIVECLASS));
    if (excl != 0) {
        for (int i = 0; i < synth->polyphony; i++) {
            mirel_voice_t *other = synth->voices[i];
            // Only playing voices on the same channel with the same class are ended. Voices
            // sharing the new voice's id belong to the same note start and are kept.
            if (other != voice && mirel_voice_is_playing(other) && other->chan == voice->chan &&
                static_cast<int>(gen_value(other, MIREL_GEN_EXCLUSIVECLASS)) == excl &&
                other->id != voice->id)
                mirel_voice_end_exclusive(other, synth->min_note_ticks);
        }
    }
    mirel_voice_start(voice, synth->portamento_from_key, mirel_synth_portamento_time, synth);
    synth->active_voices++;
    // From here available() refuses this voice until its rvoice access is given back.
    voice->can_access_rvoice = 0;
    if (mirel_evq_post_ptr(synth->event_queue, mirel_rvoice_mixer_add_voice, synth->event_queue->mixer,
                           voice->rvoice) != 0) {
        // The start could not even wait for room in the event queue (out of memory): the mixer
        // will never see this voice, so it would never be reported finished. Take it back at
        // once; the note does not sound.
        voice->can_access_rvoice = 1;
        mirel_voice_finish(voice);
        synth->active_voices--;
    }
}

mirel_voice_t *mirel_synth_alloc_voice(mirel_synth_t *synth, mirel_sample_t *sample, int chan, int key, int vel)
{
    // A sample without data is rejected before the lock is taken.
    if (synth == nullptr || sample == nullptr || sample->data == nullptr || chan < 0)
        return nullptr;
    mirel_synth_api_enter(synth);
    mirel_voice_t *voice = nullptr;
    // The channel number is checked against the channel count only under the lock.
    if (mirel_synth_valid_channel(synth, chan))
        voice = mirel_synth_alloc_voice_locked(synth, sample, chan, key, vel, nullptr);
    mirel_synth_api_exit(synth);
    return voice;
}

void mirel_synth_start_voice(mirel_synth_t *synth, mirel_voice_t *voice)
{
    if (synth == nullptr || voice == nullptr)
        return;
    mirel_synth_api_enter(synth);
    mirel_synth_start_voice_locked(synth, voice);
    mirel_synth_api_exit(synth);
}
