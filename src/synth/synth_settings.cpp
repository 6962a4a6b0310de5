// The synthesizer's keys, declared into every new settings object.
#include "utils/settings.h"
#include "utils/settings_registry.h"

#ifndef MIREL_DEFAULT_SOUNDFONT
#define MIREL_DEFAULT_SOUNDFONT "/usr/local/share/soundfonts/default.sf2"
#endif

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
    mirel_settings_declare_int(settings, "synth.midi-channels", 16, 16, 256, 0);
    mirel_settings_declare_num(settings, "synth.gain", 0.2, 0.0, 10.0, 0);
    mirel_settings_declare_int(settings, "synth.audio-channels", 1, 1, 128, 0);
    mirel_settings_declare_int(settings, "synth.audio-groups", 1, 1, 128, 0);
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
    mirel_settings_declare_str(settings, "synth.midi-bank-select", "gs", 0);
    mirel_settings_add_option(settings, "synth.midi-bank-select", "gm");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "gs");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "xg");
    mirel_settings_add_option(settings, "synth.midi-bank-select", "mma");
    mirel_settings_declare_int(settings, "synth.dynamic-sample-loading", 0, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "synth.note-cut", 0, 0, 2, 0);
    mirel_settings_declare_str(settings, "synth.portamento-time", "auto", 0);
    mirel_settings_add_option(settings, "synth.portamento-time", "auto");
    mirel_settings_add_option(settings, "synth.portamento-time", "xg-gs");
    mirel_settings_add_option(settings, "synth.portamento-time", "linear");
}
