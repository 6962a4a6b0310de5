// The synthesizer object: creation and deletion, the interface frame, the small accessors,
// render timers and MIDI event dispatch.
#include "synth/synth.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/conv.h"
#include "engine/gen.h"
#include "engine/mod.h"
#include "engine/rvoice.h"
#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "engine/voice.h"
#include "midi/midi_event.h"
#include "mirelsynth/synth.h"
#include "mirelsynth/version.h"
#include "sfont/sfont.h"
#include "synth/channel.h"
#include "synth/synth_private.h"
#include "synth/tuning.h"
#include "utils/rt_log.h"
#include "utils/settings.h"

namespace {

// The default modulators, in the order every synthesizer installs them.
struct default_mod_def {
    // One modulator per entry: a first and second source, each with its flag bits, the generator
    // it drives and its amount; MIREL_MOD_NONE with flags 0 leaves the second source unused.
    int src1, flags1, src2, flags2, dest;
    double amount;
};

// Entries whose flags include MIREL_MOD_CC take their source as a controller number, and the
// others name a general source; fill_mod copies each entry, in this order, into default_mods.
constexpr default_mod_def default_mod_defs[] = {
    {MIREL_MOD_VELOCITY, MIREL_MOD_GC | MIREL_MOD_CONCAVE | MIREL_MOD_UNIPOLAR | MIREL_MOD_NEGATIVE, MIREL_MOD_NONE, 0,
     MIREL_GEN_ATTENUATION, 960.0},
    {MIREL_MOD_VELOCITY, MIREL_MOD_GC | MIREL_MOD_LINEAR | MIREL_MOD_UNIPOLAR | MIREL_MOD_NEGATIVE, MIREL_MOD_VELOCITY,
     MIREL_MOD_GC | MIREL_MOD_SWITCH | MIREL_MOD_UNIPOLAR | MIREL_MOD_POSITIVE, MIREL_GEN_FILTERFC, -2400.0},
    {MIREL_MOD_CHANNELPRESSURE, MIREL_MOD_GC, MIREL_MOD_NONE, 0, MIREL_GEN_VIBLFOTOPITCH, 50.0},
    {1, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_VIBLFOTOPITCH, 50.0},
    {7, MIREL_MOD_CC | MIREL_MOD_CONCAVE | MIREL_MOD_NEGATIVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, 960.0},
    {10, MIREL_MOD_CC | MIREL_MOD_BIPOLAR, MIREL_MOD_NONE, 0, MIREL_GEN_PAN, 500.0},
    {11, MIREL_MOD_CC | MIREL_MOD_CONCAVE | MIREL_MOD_NEGATIVE, MIREL_MOD_NONE, 0, MIREL_GEN_ATTENUATION, 960.0},
    {91, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_REVERBSEND, 200.0},
    {93, MIREL_MOD_CC, MIREL_MOD_NONE, 0, MIREL_GEN_CHORUSSEND, 200.0},
    {MIREL_MOD_PITCHWHEEL, MIREL_MOD_GC | MIREL_MOD_BIPOLAR, MIREL_MOD_PITCHWHEELSENS, MIREL_MOD_GC,
     MIREL_GEN_FINETUNE, 12700.0},
    {8, MIREL_MOD_CC | MIREL_MOD_BIPOLAR | MIREL_MOD_CONCAVE, MIREL_MOD_NONE, 0, MIREL_GEN_CUSTOM_BALANCE, 960.0},
};
// Derived from the array size, so adding or removing an entry above also changes the loop bounds
// and the count that mirel_synth_default_mod_table reports.
constexpr int default_mod_count = sizeof default_mod_defs / sizeof default_mod_defs[0];

// Shared by every synthesizer in the process; written only by init_process, and each new
// synthesizer is handed pointers into it through mirel_synth_add_default_mod.
mirel_mod_t default_mods[default_mod_count];
// Filled with the default modulators but kept out of default_mods, so it is never installed at
// creation; it is reachable only through mirel_synth_breath_mod.
mirel_mod_t breath_mod;
// Read and set only under mirel_atomic_lock, so exactly one caller sees it as 0 and does the
// setup.
int process_initialised = 0;

void fill_mod(mirel_mod_t *mod, const default_mod_def &def)
{
    // Zeroing first leaves every field that the four setters below do not touch at 0.
    std::memset(mod, 0, sizeof *mod);
    mirel_mod_set_source1(mod, def.src1, def.flags1);
    mirel_mod_set_source2(mod, def.src2, def.flags2);
    mirel_mod_set_dest(mod, def.dest);
    mirel_mod_set_amount(mod, def.amount);
}

// Done once per process, before the first synthesizer is used; the flag is set first so that
// a second creation on another thread does not repeat the work.
void init_process()
{
    // The test and the set happen inside one lock, so two creations that race here cannot both
    // take the first-time path.
    mirel_atomic_lock();
    bool first = !process_initialised;
    process_initialised = 1;
    mirel_atomic_unlock();
    if (!first)
        return;

    // Passing 1 as the last argument overwrites any value already in the environment; a failure
    // only logs a warning and creation goes on.
    if (setenv("KMP_AFFINITY", "disabled", 1) != 0)
        mirel_log(MIREL_LOG_WARN, "Failed to disable KMP_AFFINITY, OpenMP crashes may occur on some devices!");
    mirel_synth_init_dither();
    for (int i = 0; i < default_mod_count; i++)
        fill_mod(&default_mods[i], default_mod_defs[i]);
    // Built from the same kind of definition as the table entries, but stored apart from
    // default_mods.
    fill_mod(&breath_mod, {2, MIREL_MOD_CC | MIREL_MOD_CONCAVE | MIREL_MOD_NEGATIVE, MIREL_MOD_NONE, 0,
                           MIREL_GEN_ATTENUATION, 960.0});
}

// The result starts as the fallback and the return code of the lookup is ignored, so whatever the
// lookup leaves in the variable is returned.
int setting_int(mirel_settings_t *settings, const char *name, int fallback = 0)
{
    int value = fallback;
    mirel_settings_getint(settings, name, &value);
    return value;
}

// Same scheme as setting_int, for floating-point settings.
double setting_num(mirel_settings_t *settings, const char *name, double fallback = 0.0)
{
    double value = fallback;
    mirel_settings_getnum(settings, name, &value);
    return value;
}

// Count repairs at creation, each with its warning, written back to the settings where the
// host should see the value in force.
void repair_counts(mirel_synth_t *synth)
{
    // Rounds up to the next multiple of 16: 20 becomes (20 / 16 + 1) * 16 = 32, while 32 stays.
    // Only this repair and the audio-channel one below are written back to the settings.
    if (synth->midi_channel_count % 16 != 0) {
        synth->midi_channel_count = (synth->midi_channel_count / 16 + 1) * 16;
        mirel_settings_setint(synth->settings, "synth.midi-channels", synth->midi_channel_count);
        mirel_log(MIREL_LOG_WARN, "Requested number of MIDI channels is not a multiple of 16. I'll increase the "
                                  "number of channels to the next multiple.");
    }
    // Audio channels and audio groups are each clamped to 1..128; these clamps only log and change
    // the synthesizer field, not the stored setting.
    if (synth->audio_channel_count < 1) {
        mirel_log(MIREL_LOG_WARN, "Requested number of audio channels is smaller than 1. Changing this setting to 1.");
        synth->audio_channel_count = 1;
    } else if (synth->audio_channel_count > 128) {
        mirel_log(MIREL_LOG_WARN, "Requested number of audio channels is too big (%d). Limiting this setting to 128.",
                  synth->audio_channel_count);
        synth->audio_channel_count = 128;
    }
    if (synth->audio_group_count < 1) {
        mirel_log(MIREL_LOG_WARN, "Requested number of audio groups is smaller than 1. Changing this setting to 1.");
        synth->audio_group_count = 1;
    } else if (synth->audio_group_count > 128) {
        mirel_log(MIREL_LOG_WARN, "Requested number of audio groups is too big (%d). Limiting this setting to 128.",
                  synth->audio_group_count);
        synth->audio_group_count = 128;
    }
    // Only a lower bound of 2 is applied here; no upper bound is applied, and the effects group
    // count is not checked at all.
    if (synth->effects_channel_count < 2) {
        mirel_log(MIREL_LOG_WARN, "Invalid number of effects channels (%d).Setting effects channels to 2.",
                  synth->effects_channel_count);
        synth->effects_channel_count = 2;
    }
    // Runs after the group clamp, so a clamped group count bounds the channels: 4 channels with 2
    // groups end up as 2 channels, and 2 is written back to synth.audio-channels.
    if (synth->audio_channel_count > synth->audio_group_count) {
        synth->audio_channel_count = synth->audio_group_count;
        mirel_settings_setint(synth->settings, "synth.audio-channels", synth->audio_channel_count);
        mirel_log(MIREL_LOG_WARN, "Requested audio-channels to high. Limiting this setting to audio-groups.");
    }
}

// Compares the setting with three names in turn; any other value, including one that is missing,
// selects the GS style.
int bank_select_style(mirel_settings_t *settings)
{
    if (mirel_settings_str_equal(settings, "synth.midi-bank-select", "gm"))
        return MIREL_BANK_STYLE_GM;
    if (mirel_settings_str_equal(settings, "synth.midi-bank-select", "xg"))
        return MIREL_BANK_STYLE_XG;
    if (mirel_settings_str_equal(settings, "synth.midi-bank-select", "mma"))
        return MIREL_BANK_STYLE_MMA;
    return MIREL_BANK_STYLE_GS;
}

// Hands back the rendering voices the mixer has finished with: each belongs to a voice, as
// its main or its overflow rendering voice.
void drain_finished_voices(mirel_synth_t *synth, bool flush_log)
{
    // Each finished rendering voice needs a linear search of the voice array. If no voice matches,
    // the report is consumed without changing active_voices.
    while (mirel_rvoice_t *rvoice = mirel_evq_get_finished(synth->event_queue)) {
        // All voices, not only those under the current limit: voices stopped when the
        // polyphony was lowered come back here too, and must be counted off.
        for (int i = 0; i < synth->voice_capacity; i++) {
            mirel_voice_t *voice = synth->voices[i];
            if (voice->rvoice == rvoice) {
                // The flag is set before mirel_voice_finish, so the voice may touch its rendering
                // voice again while it finishes.
                voice->can_access_rvoice = 1;
                mirel_voice_finish(voice);
                synth->active_voices--;
                break;
            }
            // The main rendering voice is checked first and the loop stops at the first match, so
            // one report releases at most one voice slot.
            if (voice->overflow_rvoice == rvoice) {
                mirel_voice_overflow_done(voice);
                synth->active_voices--;
                break;
            }
        }
    }
    // Messages raised on the rendering side reach the log sinks from here (from a host thread).
    if (flush_log)
        mirel_log_rt_flush();
}

} // namespace

// The table stays valid for the life of the process; count may be null when the caller only wants
// the pointer.
const mirel_mod_t *mirel_synth_default_mod_table(int *count)
{
    if (count)
        *count = default_mod_count;
    return default_mods;
}

const mirel_mod_t *mirel_synth_breath_mod()
{
    return &breath_mod;
}

// ---- The interface frame ----

void mirel_synth_api_enter(mirel_synth_t *synth)
{
    // The recursive mutex lets one thread nest calls: a public function can call another public
    // function without deadlocking.
    if (synth->thread_safe)
        mirel_rec_mutex_lock(synth->api_lock);
    // Only the outermost entry drains finished voices and flushes the realtime log, so nested
    // calls do not do this work again.
    if (synth->api_depth == 0)
        drain_finished_voices(synth, true);
    synth->api_depth++;
}

// Fails only when the synthesizer is thread-safe and the lock is held by another thread. It drains
// like the blocking entry, but with false, so the realtime log is not flushed here.
bool mirel_synth_api_try_enter(mirel_synth_t *synth)
{
    if (synth->thread_safe && !mirel_rec_mutex_trylock(synth->api_lock))
        return false;
    if (synth->api_depth == 0)
        drain_finished_voices(synth, false);
    synth->api_depth++;
    return true;
}

// Must pair with exactly one successful enter or try_enter.
void mirel_synth_api_exit(mirel_synth_t *synth)
{
    // The depth is lowered before the test, so events posted by nested calls are published
    // together when the outermost call leaves, and the lock is released only after that publish.
    synth->api_depth--;
    if (synth->api_depth == 0)
        mirel_evq_publish(synth->event_queue);
    if (synth->thread_safe)
        mirel_rec_mutex_unlock(synth->api_lock);
}

// ---- Creation and deletion ----

mirel_synth_t *new_mirel_synth(mirel_settings_t *settings)
{
    // A null settings object is refused before the process-wide setup or any allocation.
    if (settings == nullptr)
        return nullptr;
    init_process();

    // calloc zeroes every field, so each pointer that has not been created yet is null;
    // delete_mirel_synth depends on this to clean up after a failure at any step below.
    auto *synth = static_cast<mirel_synth_t *>(std::calloc(1, sizeof(mirel_synth_t)));
    if (synth == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    // The lock is created first because every failure path below goes through delete_mirel_synth,
    // which takes it.
    mirel_rec_mutex_init(synth->api_lock);
    synth->settings = settings;

    synth->thread_safe = setting_int(settings, "synth.threadsafe-api");
    synth->reverb_enabled = setting_int(settings, "synth.reverb.active");
    synth->chorus_enabled = setting_int(settings, "synth.chorus.active");
    synth->verbose = setting_int(settings, "synth.verbose");
    synth->polyphony = setting_int(settings, "synth.polyphony", 256);
    synth->sample_rate = setting_num(settings, "synth.sample-rate", 44100.0);
    // If the range lookup leaves them unchanged, the maximum stays at the current sample rate. The
    // event handler is given both the maximum and the current rate.
    double sample_rate_min = 0.0, sample_rate_max = synth->sample_rate;
    mirel_settings_getnum_range(settings, "synth.sample-rate", &sample_rate_min, &sample_rate_max);
    synth->midi_channel_count = setting_int(settings, "synth.midi-channels", 16);
    synth->audio_channel_count = setting_int(settings, "synth.audio-channels", 1);
    synth->audio_group_count = setting_int(settings, "synth.audio-groups", 1);
    synth->effects_channel_count = setting_int(settings, "synth.effects-channels", 2);
    synth->effects_group_count = setting_int(settings, "synth.effects-groups", 1);
    synth->gain = static_cast<float>(setting_num(settings, "synth.gain", 0.2));
    synth->device_id = setting_int(settings, "synth.device-id", 16);
    synth->core_count = setting_int(settings, "synth.cpu-cores", 1);
    // These lookups write straight into the weight fields, which calloc zeroed, so a weight the
    // lookup does not fill stays 0.
    mirel_settings_getnum_float(settings, "synth.overflow.percussion", &synth->overflow_weights.percussion);
    mirel_settings_getnum_float(settings, "synth.overflow.released", &synth->overflow_weights.released);
    mirel_settings_getnum_float(settings, "synth.overflow.sustained", &synth->overflow_weights.sustained);
    mirel_settings_getnum_float(settings, "synth.overflow.volume", &synth->overflow_weights.volume);
    mirel_settings_getnum_float(settings, "synth.overflow.age", &synth->overflow_weights.age);
    mirel_settings_getnum_float(settings, "synth.overflow.important", &synth->overflow_weights.important);
    synth->note_cut_mode = setting_int(settings, "synth.note-cut");
    synth->api_depth = 0;

    mirel_synth_register_live_settings(synth);
    // Runs before any count is used for sizing, so the queue, the channel array and the event
    // handler all see the repaired values.
    repair_counts(synth);

    {
        char *channels = nullptr;
        // The string may stay null when the setting is missing, and it is passed on as it is; the
        // copy is released whatever the result.
        mirel_settings_dupstr(settings, "synth.overflow.important-channels", &channels);
        if (mirel_synth_set_important_channels(synth, channels) != MIREL_OK)
            mirel_log(MIREL_LOG_WARN, "Failed to set overflow important channels");
        mirel_free(channels);
    }

    synth->portamento_from_key = MIREL_CHANNEL_INVALID_NOTE;
    {
        char *style = nullptr;
        mirel_settings_dupstr(settings, "synth.portamento-time", &style);
        // A missing setting and a negative parse result both fall back to style 0.
        int parsed = style ? mirel_synth_parse_portamento_time_str(style) : -1;
        synth->portamento_time_style = parsed < 0 ? 0 : parsed;
        mirel_free(style);
    }
    synth->portamento_lsb_seen = 0;
    mirel_atomic_uint_set(&synth->tick_count, 0);
    synth->tuning_banks = nullptr;
    mirel_thread_slot_init(&synth->tuning_cursor);

    int prio_level = 0;
    // With one core, 0 extra threads are passed to the event handler below (core_count - 1), and
    // the priority setting is not read at all.
    if (synth->core_count >= 2)
        prio_level = setting_int(settings, "audio.realtime-prio");
    // The finished-voice ring is sized for the largest polyphony rather than the current one:
    // the polyphony can grow later, and a finished report that does not fit would lose its
    // voice for good. Each voice has two rendering voices (its own and its overflow one) that
    // can be out at the same time. Untouched pages of the ring cost nothing.
    synth->event_queue = new_mirel_rvoice_eventhandler(
        synth->polyphony * 64, 2 * MIREL_MIXER_MAX_POLYPHONY, synth->audio_group_count, synth->effects_channel_count,
        synth->effects_group_count, synth->core_count - 1, prio_level, sample_rate_max, synth->sample_rate);
    if (synth->event_queue == nullptr) {
        delete_mirel_synth(synth);
        return nullptr;
    }

    synth->default_mods = nullptr;
    // Installed in table order from the process-wide table, which init_process filled before this
    // point.
    for (int i = 0; i < default_mod_count; i++)
        mirel_synth_add_default_mod(synth, &default_mods[i], 1);

    // Enabling the setting has no effect other than this warning.
    if (setting_int(settings, "synth.ladspa.active"))
        mirel_log(MIREL_LOG_WARN, "MirelSynth has not been compiled with LADSPA support");

    // Without its default loader the synthesizer could load no SoundFont file.
    mirel_sfloader_t *loader = new_mirel_defsfloader(settings);
    // Success is judged by loader_list being non-null after the add, not by checking the loader
    // pointer itself.
    mirel_synth_add_sfloader(synth, loader);
    if (synth->loader_list == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_synth(synth);
        return nullptr;
    }

    synth->filter_sincos_table =
        static_cast<mirel_filter_sincos_t *>(std::calloc(MIREL_SINCOS_SIZE, sizeof(mirel_filter_sincos_t)));
    // One pointer per MIDI channel, zeroed, so a channel that fails to be created leaves nulls
    // that deletion skips.
    synth->channels =
        static_cast<mirel_channel_t **>(std::calloc(static_cast<size_t>(synth->midi_channel_count), sizeof(void *)));
    if (synth->channels == nullptr || synth->filter_sincos_table == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_synth(synth);
        return nullptr;
    }
    // The voices are given the table now; it is filled below, before any voice can sound.
    for (int i = 0; i < synth->midi_channel_count; i++) {
        synth->channels[i] = new_mirel_channel(synth, i);
        if (synth->channels[i] == nullptr) {
            delete_mirel_synth(synth);
            return nullptr;
        }
    }

    // The capacity starts equal to the polyphony. Later it only grows, in
    // mirel_synth_set_polyphony, while the polyphony can drop below it.
    synth->voice_capacity = synth->polyphony;
    synth->voices =
        static_cast<mirel_voice_t **>(std::calloc(static_cast<size_t>(synth->voice_capacity), sizeof(void *)));
    if (synth->voices == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_synth(synth);
        return nullptr;
    }
    // The voices created here come from this pool with their index. Voices added later by
    // mirel_synth_set_polyphony use new_mirel_voice instead, and deletion frees each one with
    // delete_mirel_voice before the pool itself.
    synth->voice_pool = mirel_voice_pool_new(synth->voice_capacity);
    for (int i = 0; i < synth->voice_capacity; i++) {
        synth->voices[i] = new_mirel_voice_in(synth->voice_pool, i, synth->event_queue, synth->filter_sincos_table,
                                              synth->sample_rate);
        if (synth->voices[i] == nullptr) {
            delete_mirel_synth(synth);
            return nullptr;
        }
    }

    // Sets up a single basic channel group that starts at channel 0 and covers every MIDI channel.
    mirel_synth_setup_basic_channel_group(synth, 0, 0, synth->midi_channel_count);

    unsigned int min_note_ms = static_cast<unsigned int>(setting_int(settings, "synth.min-note-length", 10));
    // Converts milliseconds to samples: 10 ms at 44100 Hz gives 44100 * 10 / 1000 = 441 ticks,
    // which note-offs later receive as their minimum length.
    synth->min_note_ticks = static_cast<uint32_t>(synth->sample_rate * min_note_ms / 1000.0);

    {
        // The mixer is resized through the event queue, not directly; the event takes effect when
        // mirel_evq_run_all runs at the end of creation.
        mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
        param[0].i = synth->polyphony;
        mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_resize, synth->event_queue->mixer, param);
    }

    mirel_synth_reverb_on(synth, -1, synth->reverb_enabled);
    mirel_synth_chorus_on(synth, -1, synth->chorus_enabled);
    synth->dither_pos = 0;
    // Together with block_end and dither_pos, this resets the render position state before the
    // first block is rendered.
    synth->block_pos = MIREL_BUFSIZE;
    synth->block_end = 0;

    mirel_synth_set_reverb(synth, setting_num(settings, "synth.reverb.room-size"),
                           setting_num(settings, "synth.reverb.damp"), setting_num(settings, "synth.reverb.width"),
                           setting_num(settings, "synth.reverb.level"));
    mirel_synth_set_chorus(synth, setting_int(settings, "synth.chorus.nr"), setting_num(settings, "synth.chorus.level"),
                           setting_num(settings, "synth.chorus.speed"), setting_num(settings, "synth.chorus.depth"),
                           0);

    synth->bank_select_style = bank_select_style(settings);
    // Filled after the voices already hold the table pointer.
    mirel_filter_sincos_fill(synth->filter_sincos_table, synth->sample_rate);
    // The voices' filters look their cutoffs up in this table; it is built here, not while rendering.
    mirel_conv_cutoff_cents(0.0);

    // Every event queued so far has been published by the frame exits above: apply them now so
    // that the settings are in force before the first block.
    mirel_evq_run_all(synth->event_queue);
    mirel_log_rt_flush();
    // The clock is read last, so the time spent on setup is not counted.
    synth->start_msec = mirel_clock_msec();
    return synth;
}

// Accepts null. It also accepts a synthesizer that was only partly built, because every array and
// list it frees is checked or walked from a zeroed start.
void delete_mirel_synth(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return;
    // Done before anything is freed, so changes to the settings no longer refer back to this
    // object.
    mirel_synth_unregister_live_settings(synth);

    // A deferred-unload timer may free its SoundFont as soon as the last voice lets go of its
    // samples: finishing the voices holds the lock it takes, so it waits until they are done.
    mirel_rec_mutex_lock(synth->api_lock);
    // Goes up to voice_capacity, not polyphony, so voices above a lowered limit are released too.
    // The overflow rendering voice is let go for every voice, and the main one only for voices
    // still playing.
    if (synth->voices) {
        for (int i = 0; i < synth->voice_capacity; i++) {
            mirel_voice_t *voice = synth->voices[i];
            if (voice == nullptr)
                continue;
            voice->can_access_rvoice = 1;
            mirel_voice_overflow_done(voice);
            if (mirel_voice_is_playing(voice)) {
                mirel_voice_stop_now(voice);
                mirel_voice_finish(voice);
            }
        }
    }
    // Channel presets are cleared while the fonts still exist; the fonts are freed further down.
    if (synth->channels) {
        for (int i = 0; i < synth->midi_channel_count; i++)
            if (synth->channels[i])
                mirel_channel_set_preset(synth->channels[i], nullptr);
    }
    mirel_rec_mutex_unlock(synth->api_lock);

    // The event handler is deleted only after all voices are stopped. The log flush afterwards
    // delivers any messages still held from the rendering side.
    delete_mirel_rvoice_eventhandler(synth->event_queue);
    synth->event_queue = nullptr;
    mirel_log_rt_flush();

    // A font without a free callback is not freed here, although its list cell is.
    for (mirel_slist_t *cell = synth->font_list; cell; cell = cell->next) {
        auto *sfont = static_cast<mirel_sfont_t *>(cell->data);
        if (sfont->free)
            sfont->free(sfont);
    }
    mirel_slist_free(synth->font_list);

    // A SoundFont whose samples were in use is freed by its timer; joining waits for that.
    for (mirel_slist_t *cell = synth->unload_timer_list; cell; cell = cell->next) {
        auto *timer = static_cast<mirel_timer_t *>(cell->data);
        mirel_timer_join(timer);
        delete_mirel_timer(timer);
    }
    mirel_slist_free(synth->unload_timer_list);

    // Loaders are freed after the fonts and after the unload timers have been joined.
    for (mirel_slist_t *cell = synth->loader_list; cell; cell = cell->next) {
        auto *loader = static_cast<mirel_sfloader_t *>(cell->data);
        if (loader->free)
            loader->free(loader);
    }
    mirel_slist_free(synth->loader_list);

    if (synth->channels) {
        for (int i = 0; i < synth->midi_channel_count; i++) {
            // The channel's tuning reference is dropped and the pointer cleared before
            // delete_mirel_channel runs, so the channel deletion does not see it.
            if (synth->channels[i] && synth->channels[i]->tuning) {
                mirel_tuning_unref(synth->channels[i]->tuning, 1);
                synth->channels[i]->tuning = nullptr;
            }
            delete_mirel_channel(synth->channels[i]);
        }
        std::free(synth->channels);
    }
    if (synth->voices) {
        for (int i = 0; i < synth->voice_capacity; i++)
            delete_mirel_voice(synth->voices[i]);
        std::free(synth->voices);
    }

    // The tuning banks form a 128 by 128 grid whose rows are allocated lazily: a null row means no
    // tuning was stored in that bank.
    if (synth->tuning_banks) {
        for (int bank = 0; bank < 128; bank++) {
            mirel_tuning_t **programs = synth->tuning_banks[bank];
            if (programs == nullptr)
                continue;
            for (int prog = 0; prog < 128; prog++)
                if (programs[prog])
                    mirel_tuning_unref(programs[prog], 1);
            std::free(programs);
        }
        std::free(synth->tuning_banks);
    }

    mirel_thread_slot_free(&synth->tuning_cursor);
    mirel_mod_free_list(synth->default_mods);
    std::free(synth->overflow_weights.important_channels);
    std::free(synth->filter_sincos_table);
    mirel_render_timers_release(synth);
    // The lock is destroyed only after every step that takes it, including those in the voice and
    // timer teardown above.
    mirel_rec_mutex_destroy(synth->api_lock);
    mirel_voice_pool_delete(synth->voice_pool);
    std::free(synth);
}

// ---- Version and plain accessors ----

void mirel_version(int *major, int *minor, int *micro)
{
    // Each output pointer may be null, and that part is then skipped.
    if (major)
        *major = MIRELSYNTH_VERSION_MAJOR;
    if (minor)
        *minor = MIRELSYNTH_VERSION_MINOR;
    if (micro)
        *micro = MIRELSYNTH_VERSION_MICRO;
}

const char *mirel_version_str(void)
{
    return MIRELSYNTH_VERSION;
}

mirel_settings_t *mirel_synth_get_settings(mirel_synth_t *synth)
{
    return synth ? synth->settings : nullptr;
}

// Returns the same constant string whatever synthesizer is passed.
const char *mirel_synth_error(mirel_synth_t *)
{
    return "";
}

void mirel_synth_set_gain(mirel_synth_t *synth, float gain)
{
    if (synth == nullptr)
        return;
    // The clamp happens before the frame is entered: 12.5 becomes 10 and -1 becomes 0.
    if (gain < 0.0f)
        gain = 0.0f;
    else if (gain > 10.0f)
        gain = 10.0f;
    mirel_synth_api_enter(synth);
    synth->gain = gain;
    // Only playing voices below the polyphony limit get the new gain at once; the stored field
    // holds it for later use.
    for (int i = 0; i < synth->polyphony; i++)
        if (mirel_voice_is_playing(synth->voices[i]))
            mirel_voice_set_gain(synth->voices[i], gain);
    mirel_synth_api_exit(synth);
}

float mirel_synth_get_gain(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return 0.0f;
    mirel_synth_api_enter(synth);
    float gain = synth->gain;
    mirel_synth_api_exit(synth);
    return gain;
}

int mirel_synth_set_polyphony(mirel_synth_t *synth, int polyphony)
{
    // Bad arguments are rejected before the frame is entered, so a rejected call takes no lock.
    if (synth == nullptr || polyphony < 1 || polyphony > 65535)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (polyphony > synth->voice_capacity) {
        auto **voices = static_cast<mirel_voice_t **>(
            std::realloc(synth->voices, static_cast<size_t>(polyphony) * sizeof(mirel_voice_t *)));
        if (voices == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            return mirel_synth_api_return(synth, MIREL_FAILED);
        }
        synth->voices = voices;
        for (int i = synth->voice_capacity; i < polyphony; i++) {
            voices[i] = new_mirel_voice(synth->event_queue, synth->filter_sincos_table, synth->sample_rate);
            if (voices[i] == nullptr) {
                // The voices made so far stay for a later attempt; the capacity grows with them.
                synth->voice_capacity = i;
                return mirel_synth_api_return(synth, MIREL_FAILED);
            }
            // New voices take the filter last stored by mirel_synth_set_custom_filter, so they
            // match the voices that already exist.
            mirel_voice_set_custom_filter(voices[i], synth->custom_filter_type, synth->custom_filter_flags);
        }
        synth->voice_capacity = polyphony;
        synth->polyphony = polyphony;
    } else {
        // Shrinking keeps the capacity. With a capacity of 256, setting 128 stops voices 128..255
        // at once, and a later setting of 200 only raises the limit, without any allocation.
        synth->polyphony = polyphony;
        for (int i = polyphony; i < synth->voice_capacity; i++)
            if (mirel_voice_is_playing(synth->voices[i]))
                mirel_voice_stop_now(synth->voices[i]);
    }
    // Posted whether the polyphony grew or shrank, so the mixer tracks the new limit once the
    // frame exit publishes the event.
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = polyphony;
    mirel_evq_post(synth->event_queue, mirel_rvoice_mixer_resize, synth->event_queue->mixer, param);
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_get_polyphony(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    return mirel_synth_api_return(synth, synth->polyphony);
}

int mirel_synth_get_active_voice_count(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    return mirel_synth_api_return(synth, synth->active_voices);
}

int mirel_synth_get_internal_bufsize(mirel_synth_t *)
{
    return MIREL_BUFSIZE;
}

namespace {

// Reads any int field of the synthesizer through a pointer to member, inside the frame. A null
// synthesizer gives 0 here, whereas the polyphony and voice getters return MIREL_FAILED.
int count_under_frame(mirel_synth_t *synth, int mirel_synth_t::*field)
{
    if (synth == nullptr)
        return 0;
    mirel_synth_api_enter(synth);
    return mirel_synth_api_return(synth, synth->*field);
}

} // namespace

int mirel_synth_count_midi_channels(mirel_synth_t *synth)
{
    return count_under_frame(synth, &mirel_synth_t::midi_channel_count);
}

int mirel_synth_count_audio_channels(mirel_synth_t *synth)
{
    return count_under_frame(synth, &mirel_synth_t::audio_channel_count);
}

int mirel_synth_count_audio_groups(mirel_synth_t *synth)
{
    return count_under_frame(synth, &mirel_synth_t::audio_group_count);
}

int mirel_synth_count_effects_channels(mirel_synth_t *synth)
{
    return count_under_frame(synth, &mirel_synth_t::effects_channel_count);
}

int mirel_synth_count_effects_groups(mirel_synth_t *synth)
{
    return count_under_frame(synth, &mirel_synth_t::effects_group_count);
}

double mirel_synth_get_cpu_load(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return 0.0;
    // Read atomically without entering the frame, so this call never waits on the API lock.
    return mirel_atomic_float_get(&synth->cpu_load);
}

int mirel_synth_set_interp_method(mirel_synth_t *synth, int chan, int interp_method)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // The argument is checked in three steps inside the frame: it must not be too large, the
    // channels must exist, and it must not be below -1. A value of -1 applies the method to every
    // channel.
    if (chan >= synth->midi_channel_count) {
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    if (synth->channels == nullptr || synth->channels[0] == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Channels don't exist (yet)!");
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    if (chan < -1)
        return mirel_synth_api_return(synth, MIREL_FAILED);
    for (int i = 0; i < synth->midi_channel_count; i++)
        if (chan == -1 || i == chan)
            synth->channels[i]->interp_method = interp_method;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_channel_type(mirel_synth_t *synth, int chan, int type)
{
    // Only the melodic and drum types are accepted; the channel index is checked again inside the
    // frame against the channels that exist.
    if (synth == nullptr || chan < 0 || (type != MIREL_CHANNEL_TYPE_MELODIC && type != MIREL_CHANNEL_TYPE_DRUM))
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, chan))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    synth->channels[chan]->channel_type = type;
    return mirel_synth_api_return(synth, MIREL_OK);
}

int mirel_synth_set_custom_filter(mirel_synth_t *synth, int type, int flags)
{
    // Types outside 0..2 are rejected. The type and flags are stored so that voices created later
    // by mirel_synth_set_polyphony take them too.
    if (synth == nullptr || type < 0 || type > 2)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    synth->custom_filter_type = type;
    synth->custom_filter_flags = flags;
    // Applied only to the voices below the current polyphony limit.
    for (int i = 0; i < synth->polyphony; i++)
        mirel_voice_set_custom_filter(synth->voices[i], type, flags);
    return mirel_synth_api_return(synth, MIREL_OK);
}

void *mirel_synth_get_ladspa_fx(mirel_synth_t *)
{
    return nullptr;
}

// Always logs an error and fails, whatever arguments are given.
int mirel_synth_set_sample_rate(mirel_synth_t *, float)
{
    mirel_log(MIREL_LOG_ERROR, "mirel_synth_set_sample_rate() is no longer supported in this version of mirelsynth!");
    return MIREL_FAILED;
}

// ---- Voices by note id ----

int mirel_synth_start(mirel_synth_t *synth, unsigned int id, mirel_preset_t *preset, int /*audio_chan*/,
                      int midi_chan, int key, int vel)
{
    // Velocity must be within 1..127, and keys above 127 are refused. The audio channel argument
    // is ignored.
    if (synth == nullptr || preset == nullptr || midi_chan < 0 || key > 127 || vel < 1 || vel > 127)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    if (!mirel_synth_valid_channel(synth, midi_chan))
        return mirel_synth_api_return(synth, MIREL_FAILED);
    // The setting is read on every call; when it is enabled, the call fails before the preset is
    // touched.
    int dynamic = 0;
    mirel_settings_getint(synth->settings, "synth.dynamic-sample-loading", &dynamic);
    if (dynamic) {
        mirel_log(MIREL_LOG_ERROR,
                  "Calling mirel_synth_start() while synth.dynamic-sample-loading is enabled is not supported.");
        return mirel_synth_api_return(synth, MIREL_FAILED);
    }
    // The id is stored before the preset's noteon runs, and mirel_synth_stop later matches voices
    // by their id.
    synth->start_id = id;
    // A preset without a noteon callback fails without starting anything.
    int result = preset->noteon ? preset->noteon(preset, synth, midi_chan, key, vel) : MIREL_FAILED;
    return mirel_synth_api_return(synth, result);
}

int mirel_synth_stop(mirel_synth_t *synth, unsigned int id)
{
    if (synth == nullptr)
        return MIREL_FAILED;
    mirel_synth_api_enter(synth);
    // Every voice below the polyphony limit that is on and has this id gets a note-off, so one id
    // can release several voices. An unknown id still returns MIREL_OK.
    for (int i = 0; i < synth->polyphony; i++) {
        mirel_voice_t *voice = synth->voices[i];
        if (mirel_voice_is_on(voice) && mirel_voice_get_id(voice) == id)
            mirel_voice_noteoff(voice, synth->min_note_ticks);
    }
    return mirel_synth_api_return(synth, MIREL_OK);
}

// ---- MIDI event dispatch ----

int mirel_synth_handle_midi_event(void *data, mirel_midi_event_t *event)
{
    // The synthesizer arrives as an untyped pointer, so this function can act as an event handler
    // callback; each event type is passed on to the matching public call, which enters the frame
    // itself.
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr || event == nullptr)
        return MIREL_FAILED;
    int type = mirel_midi_event_get_type(event);
    int chan = mirel_midi_event_get_channel(event);
    switch (type) {
    case MIREL_MIDI_NOTE_OFF:
        return mirel_synth_noteoff(synth, chan, mirel_midi_event_get_key(event));
    case MIREL_MIDI_NOTE_ON:
        return mirel_synth_noteon(synth, chan, mirel_midi_event_get_key(event), mirel_midi_event_get_velocity(event));
    case MIREL_MIDI_KEY_PRESSURE:
        return mirel_synth_key_pressure(synth, chan, mirel_midi_event_get_key(event),
                                        mirel_midi_event_get_value(event));
    case MIREL_MIDI_CONTROL_CHANGE:
        return mirel_synth_cc(synth, chan, mirel_midi_event_get_control(event), mirel_midi_event_get_value(event));
    case MIREL_MIDI_PROGRAM_CHANGE:
        return mirel_synth_program_change(synth, chan, mirel_midi_event_get_program(event));
    case MIREL_MIDI_CHANNEL_PRESSURE:
        // The pressure value is read with the program accessor and passed on as the channel
        // pressure.
        return mirel_synth_channel_pressure(synth, chan, mirel_midi_event_get_program(event));
    case MIREL_MIDI_PITCH_BEND:
        return mirel_synth_pitch_bend(synth, chan, mirel_midi_event_get_pitch(event));
    case MIREL_MIDI_SYSEX:
        // The payload is passed as the message and param1 as its length, with null response
        // buffers, so no reply is produced.
        return mirel_synth_sysex(synth, static_cast<const char *>(event->payload), static_cast<int>(event->param1),
                                 nullptr, nullptr, nullptr, 0);
    case MIREL_MIDI_SYSTEM_RESET:
        return mirel_synth_system_reset(synth);
    // Text, lyrics and tempo events are accepted and ignored; any type not listed fails.
    case MIREL_MIDI_TEXT:
    case MIREL_MIDI_LYRICS:
    case MIREL_MIDI_SET_TEMPO:
        return MIREL_OK;
    default:
        return MIREL_FAILED;
    }
}

