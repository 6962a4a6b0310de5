// The synthesizer's keys, declared into every new settings object, and the callbacks through
// which a running synthesizer follows later changes of some of them.
#include <cstdlib>
#include <cstring>

#include "mirelsynth/synth.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "utils/settings.h"
#include "utils/settings_registry.h"

#ifndef MIREL_DEFAULT_SOUNDFONT
// Used only as the default value of synth.default-soundfont; a build that defines
// MIREL_DEFAULT_SOUNDFONT beforehand replaces it.
#define MIREL_DEFAULT_SOUNDFONT "/usr/local/share/soundfonts/default.sf2"
#endif

// Declares each synthesizer key with its default, lower and upper bound and hint, plus the option
// lists of the two string keys. It installs no callbacks; a running synthesizer follows only the
// keys that install() below wires up.
void mirel_synth_settings(mirel_settings_t *settings)
{
    // Several effect defaults are single-precision constants: the store holds them widened to
    // double (0.30000001192092896 rather than 0.3), as the effects units compute in float.
    mirel_settings_declare_int(settings, "synth.verbose", 0, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "synth.reverb.active", 1, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_num(settings, "synth.reverb.room-size", 0.5, 0.0, 1.0, 0);
    mirel_settings_declare_num(settings, "synth.reverb.damp", 0.3f, 0.0, 1.0, 0);
    mirel_settings_declare_num(settings, "synth.reverb.width", 0.8f, 0.0, 100.0, 0);
    mirel_settings_declare_num(settings, "synth.reverb.level", 0.7f, 0.0, 1.0, 0);
    mirel_settings_declare_int(settings, "synth.chorus.active", 1, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "synth.chorus.nr", 3, 0, 99, 0);
    mirel_settings_declare_num(settings, "synth.chorus.level", 0.6f, 0.0, 10.0, 0);
    mirel_settings_declare_num(settings, "synth.chorus.speed", 0.2f, 0.1, 5.0, 0);
    mirel_settings_declare_num(settings, "synth.chorus.depth", 4.25, 0.0, 256.0, 0);
    mirel_settings_declare_int(settings, "synth.ladspa.active", 0, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "synth.lock-memory", 1, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_str(settings, "midi.portname", "", 0);
    mirel_settings_declare_str(settings, "synth.default-soundfont", MIREL_DEFAULT_SOUNDFONT, 0);
    mirel_settings_declare_int(settings, "synth.polyphony", 256, 1, 65535, 0);
    // The lower bound equals the default, so a synthesizer never has fewer than 16 MIDI channels.
    mirel_settings_declare_int(settings, "synth.midi-channels", 16, 16, 256, 0);
    mirel_settings_declare_num(settings, "synth.gain", 0.2, 0.0, 10.0, 0);
    mirel_settings_declare_int(settings, "synth.audio-channels", 1, 1, 128, 0);
    mirel_settings_declare_int(settings, "synth.audio-groups", 1, 1, 128, 0);
    // Minimum, maximum and default are all 2, so this key cannot take any other value.
    mirel_settings_declare_int(settings, "synth.effects-channels", 2, 2, 2, 0);
    mirel_settings_declare_int(settings, "synth.effects-groups", 1, 1, 128, 0);
    mirel_settings_declare_num(settings, "synth.sample-rate", 44100.0, 8000.0, 96000.0, 0);
    mirel_settings_declare_int(settings, "synth.device-id", 16, 0, 127, 0);
    mirel_settings_declare_int(settings, "synth.cpu-cores", 1, 1, 256, 0);
    mirel_settings_declare_int(settings, "synth.min-note-length", 10, 0, 65535, 0);
    mirel_settings_declare_int(settings, "synth.threadsafe-api", 1, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_num(settings, "synth.overflow.percussion", 4000.0, -10000.0, 10000.0, 0);
    mirel_settings_declare_num(settings, "synth.overflow.sustained", -1000.0, -10000.0, 10000.0, 0);
    mirel_settings_declare_num(settings, "synth.overflow.released", -2000.0, -10000.0, 10000.0, 0);
    mirel_settings_declare_num(settings, "synth.overflow.age", 1000.0, -10000.0, 10000.0, 0);
    mirel_settings_declare_num(settings, "synth.overflow.volume", 500.0, -10000.0, 10000.0, 0);
    mirel_settings_declare_num(settings, "synth.overflow.important", 5000.0, -50000.0, 50000.0, 0);
    mirel_settings_declare_str(settings, "synth.overflow.important-channels", "", 0);
    // Stored as a string, not a number; the four options added below are the names the key offers,
    // with gs as the default.
    mirel_settings_declare_str(settings, "synth.midi-bank-select", "gs", 0);
    mirel_settings_add_option(settings, "synth.midi-bank-select", "gm");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "gs");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "xg");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "mma");
    mirel_settings_declare_int(settings, "synth.dynamic-sample-loading", 0, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "synth.note-cut", 0, 0, 2, 0);
    // Stored as a name; mirel_synth_parse_portamento_time_str turns these three options into
    // styles 0, 1 and 2.
    mirel_settings_declare_str(settings, "synth.portamento-time", "auto", 0);
    mirel_settings_add_option(settings, "synth.portamento-time", "auto");
    mirel_settings_add_option(settings, "synth.portamento-time", "xg-gs");
    mirel_settings_add_option(settings, "synth.portamento-time", "linear");
}

// ---- Live changes ----
//
// Twenty-one keys follow a running synthesizer. Each callback runs on the thread that changed
// the setting, after the settings store has released its own lock, and enters the
// synthesizer's interface frame itself (directly or through the public call it makes).


namespace {

// Narrows the double setting to the float the gain setter takes; the null check covers a callback
// reached with no synthesizer as data.
void on_gain(void *data, const char *, double value)
{
    if (data)
        mirel_synth_set_gain(static_cast<mirel_synth_t *>(data), static_cast<float>(value));
}

void on_polyphony(void *data, const char *, int value)
{
    if (data)
        mirel_synth_set_polyphony(static_cast<mirel_synth_t *>(data), value);
}

// No public setter is used here, so the callback brackets the plain field write with the frame
// itself, serialising it with public calls on other threads.
void on_device_id(void *data, const char *, int value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr)
        return;
    mirel_synth_api_enter(synth);
    synth->device_id = value;
    mirel_synth_api_exit(synth);
}

// The key's last token names the weight.
void on_overflow(void *data, const char *name, double value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr)
        return;
    // Keeps the text after the last dot, e.g. synth.overflow.age gives age; a name without a dot
    // is compared whole.
    const char *last = std::strrchr(name, '.');
    last = last ? last + 1 : name;
    // The frame is entered before the token is matched, so an unknown token still enters and
    // leaves it but changes no weight.
    mirel_synth_api_enter(synth);
    mirel_overflow_weights_t &w = synth->overflow_weights;
    float v = static_cast<float>(value);
    if (std::strcmp(last, "percussion") == 0)
        w.percussion = v;
    else if (std::strcmp(last, "released") == 0)
        w.released = v;
    else if (std::strcmp(last, "sustained") == 0)
        w.sustained = v;
    else if (std::strcmp(last, "volume") == 0)
        w.volume = v;
    else if (std::strcmp(last, "age") == 0)
        w.age = v;
    else if (std::strcmp(last, "important") == 0)
        w.important = v;
    mirel_synth_api_exit(synth);
}

// Runs the flag rebuild inside the frame because mirel_synth_set_important_channels does not enter
// it on its own.
void on_important_channels(void *data, const char *, const char *value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr)
        return;
    mirel_synth_api_enter(synth);
    mirel_synth_set_important_channels(synth, value);
    mirel_synth_api_exit(synth);
}

void on_reverb(void *data, const char *name, double value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr)
        return;
    // Same token extraction as on_overflow: synth.reverb.damp gives damp. Reverb and chorus get
    // separate callbacks, so the shared token level never decides between the two effects.
    const char *last = std::strrchr(name, '.');
    last = last ? last + 1 : name;
    // Each branch calls a public setter with group -1, and that setter enters the frame, so this
    // callback does not enter it itself. A token matching no branch does nothing.
    if (std::strcmp(last, "room-size") == 0)
        mirel_synth_set_reverb_group_roomsize(synth, -1, value);
    else if (std::strcmp(last, "damp") == 0)
        mirel_synth_set_reverb_group_damp(synth, -1, value);
    else if (std::strcmp(last, "width") == 0)
        mirel_synth_set_reverb_group_width(synth, -1, value);
    else if (std::strcmp(last, "level") == 0)
        mirel_synth_set_reverb_group_level(synth, -1, value);
}

void on_chorus(void *data, const char *name, double value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr)
        return;
    const char *last = std::strrchr(name, '.');
    last = last ? last + 1 : name;
    if (std::strcmp(last, "level") == 0)
        mirel_synth_set_chorus_group_level(synth, -1, value);
    else if (std::strcmp(last, "speed") == 0)
        mirel_synth_set_chorus_group_speed(synth, -1, value);
    else if (std::strcmp(last, "depth") == 0)
        mirel_synth_set_chorus_group_depth(synth, -1, value);
}

void on_chorus_nr(void *data, const char *, int value)
{
    if (data)
        mirel_synth_set_chorus_group_nr(static_cast<mirel_synth_t *>(data), -1, value);
}

void on_reverb_active(void *data, const char *, int value)
{
    if (data)
        mirel_synth_reverb_on(static_cast<mirel_synth_t *>(data), -1, value);
}

void on_chorus_active(void *data, const char *, int value)
{
    if (data)
        mirel_synth_chorus_on(static_cast<mirel_synth_t *>(data), -1, value);
}

// A null string is ignored. An unknown name is logged by the parser, which returns -1, and the
// synthesizer keeps its current style.
void on_portamento_time(void *data, const char *, const char *value)
{
    auto *synth = static_cast<mirel_synth_t *>(data);
    if (synth == nullptr || value == nullptr)
        return;
    int style = mirel_synth_parse_portamento_time_str(value);
    if (style >= 0)
        mirel_synth_set_portamento_time_mode(synth, style);
}

// Every key in one array shares one callback, which tells the keys apart by their last token, so
// the order within an array does not matter.
const char *const overflow_keys[] = {
    "synth.overflow.percussion", "synth.overflow.released", "synth.overflow.sustained",
    "synth.overflow.volume",     "synth.overflow.age",      "synth.overflow.important",
};
const char *const reverb_keys[] = {"synth.reverb.room-size", "synth.reverb.damp", "synth.reverb.width",
                                   "synth.reverb.level"};
const char *const chorus_keys[] = {"synth.chorus.level", "synth.chorus.speed", "synth.chorus.depth"};

// Installs the callbacks with @p synth as data, or removes them when it is null.
void install(mirel_settings_t *settings, mirel_synth_t *synth)
{
    // Registering and removing go through the same calls, so both always cover the same 21 keys.
    // When removing, each key gets a null callback and null data.
    bool on = synth != nullptr;
    mirel_settings_on_change_num(settings, "synth.gain", on ? on_gain : nullptr, synth);
    mirel_settings_on_change_int(settings, "synth.polyphony", on ? on_polyphony : nullptr, synth);
    mirel_settings_on_change_int(settings, "synth.device-id", on ? on_device_id : nullptr, synth);
    for (const char *key : overflow_keys)
        mirel_settings_on_change_num(settings, key, on ? on_overflow : nullptr, synth);
    mirel_settings_on_change_str(settings, "synth.overflow.important-channels", on ? on_important_channels : nullptr,
                                 synth);
    for (const char *key : reverb_keys)
        mirel_settings_on_change_num(settings, key, on ? on_reverb : nullptr, synth);
    for (const char *key : chorus_keys)
        mirel_settings_on_change_num(settings, key, on ? on_chorus : nullptr, synth);
    mirel_settings_on_change_int(settings, "synth.chorus.nr", on ? on_chorus_nr : nullptr, synth);
    mirel_settings_on_change_int(settings, "synth.reverb.active", on ? on_reverb_active : nullptr, synth);
    mirel_settings_on_change_int(settings, "synth.chorus.active", on ? on_chorus_active : nullptr, synth);
    mirel_settings_on_change_str(settings, "synth.portamento-time", on ? on_portamento_time : nullptr, synth);
}

} // namespace

void mirel_synth_register_live_settings(mirel_synth_t *synth)
{
    // Uses synth->settings, so the settings object must still be attached when unregistering
    // later.
    install(synth->settings, synth);
}

void mirel_synth_unregister_live_settings(mirel_synth_t *synth)
{
    install(synth->settings, nullptr);
}

// Grows the flag array to midi_channel_count and never shrinks it. If realloc fails, the old array
// and length stay as they were and the log call's result is returned.
int mirel_synth_set_important_channels(mirel_synth_t *synth, const char *channels)
{
    mirel_overflow_weights_t &w = synth->overflow_weights;
    int count = synth->midi_channel_count;
    if (w.important_channels_len < count) {
        auto *flags = static_cast<uint8_t *>(std::realloc(w.important_channels, static_cast<size_t>(count)));
        if (flags == nullptr)
            return mirel_log(MIREL_LOG_ERROR, "Out of memory");
        w.important_channels = flags;
        w.important_channels_len = count;
    }
    // Clears the whole allocated length, which can exceed the current channel count, so flags left
    // over from an earlier list never survive. A null list therefore leaves every channel
    // unimportant.
    std::memset(w.important_channels, 0, static_cast<size_t>(w.important_channels_len));
    if (channels == nullptr)
        return MIREL_OK;

    // A scratch buffer of one int per channel, with count passed to the parser as its limit.
    auto *values = static_cast<int *>(std::malloc(static_cast<size_t>(count) * sizeof(int)));
    if (values == nullptr)
        return mirel_log(MIREL_LOG_ERROR, "Out of memory");
    int n = mirel_settings_parse_int_list(channels, values, count);
    // Numbers are 1-based and out-of-range values are skipped. With 16 channels, "1,10,17" sets
    // flags 0 and 9 and ignores 17; 0 is ignored too. Duplicates simply set the same flag again.
    for (int i = 0; i < n; i++)
        if (values[i] >= 1 && values[i] <= count)
            w.important_channels[values[i] - 1] = 1;
    std::free(values);
    return MIREL_OK;
}

// Exact, case-sensitive matches only.
int mirel_synth_parse_portamento_time_str(const char *name)
{
    if (std::strcmp(name, "auto") == 0)
        return 0;
    if (std::strcmp(name, "xg-gs") == 0)
        return 1;
    if (std::strcmp(name, "linear") == 0)
        return 2;
    mirel_log(MIREL_LOG_ERROR, "Invalid portamento time mode '%s'. Valid modes: auto, xg-gs, linear", name);
    return -1;
}
