// Every key a new settings object holds: type, default, range or options, and hints.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/driver_registry.h"
#include "support/log_capture.h"
#include "utils/settings.h"

namespace {

// One expected row per key. def, min and max are doubles for both numeric and integer keys, so
// integer rows store their values widened and the test narrows them back; str_def and options
// apply only to string keys.
struct key_case {
    const char *name;
    int type;
    double def;      // numeric and integer keys
    double min, max; // numeric and integer keys
    int hints;
    const char *str_def;                    // string keys
    std::vector<std::string> options;        // string keys, sorted
};

// Short aliases keep each row of the key table on one line.
constexpr int NUM = MIREL_SETTINGS_TYPE_NUM;
constexpr int INT = MIREL_SETTINGS_TYPE_INT;
constexpr int STR = MIREL_SETTINGS_TYPE_STR;
// Every numeric and integer key carries both range hints; boolean switches add the boolean hint on
// top of them.
constexpr int MM = MIREL_HINT_HAS_MIN | MIREL_HINT_HAS_MAX;
constexpr int BOOL = MM | MIREL_HINT_BOOLEAN;

// Numeric rows always expect the min and max hints.
key_case num(const char *name, double def, double min, double max)
{
    return {name, NUM, def, min, max, MM, nullptr, {}};
}
// Integer rows default to range hints; switches pass BOOL instead.
key_case integer(const char *name, int def, int min, int max, int hints = MM)
{
    return {name, INT, static_cast<double>(def), static_cast<double>(min), static_cast<double>(max), hints, nullptr, {}};
}
// A string row expects HAS_OPTIONS only when it lists options, and no hints otherwise.
key_case str(const char *name, const char *def, std::vector<std::string> options = {})
{
    return {name, STR, 0, 0, 0, options.empty() ? 0 : MIREL_HINT_HAS_OPTIONS, def, options};
}

const std::vector<key_case> &all_keys()
{
    // Built once on the first call and shared by every test in this file. Options are listed
    // sorted because foreach_option reports them sorted; the order of the rows themselves does not
    // matter, since the enumeration test sorts the names first. Fractional defaults are written
    // with full double digits so EXPECT_EQ can compare them exactly.
    static const std::vector<key_case> keys = {
        integer("synth.verbose", 0, 0, 1, BOOL),
        integer("synth.reverb.active", 1, 0, 1, BOOL),
        num("synth.reverb.room-size", 0.5, 0.0, 1.0),
        num("synth.reverb.damp", 0.30000001192092896, 0.0, 1.0),
        num("synth.reverb.width", 0.800000011920929, 0.0, 100.0),
        num("synth.reverb.level", 0.699999988079071, 0.0, 1.0),
        integer("synth.chorus.active", 1, 0, 1, BOOL),
        integer("synth.chorus.nr", 3, 0, 99),
        num("synth.chorus.level", 0.6000000238418579, 0.0, 10.0),
        num("synth.chorus.speed", 0.20000000298023224, 0.1, 5.0),
        num("synth.chorus.depth", 4.25, 0.0, 256.0),
        integer("synth.ladspa.active", 0, 0, 1, BOOL),
        integer("synth.lock-memory", 1, 0, 1, BOOL),
        str("midi.portname", ""),
        str("synth.default-soundfont", MIREL_DEFAULT_SOUNDFONT),
        integer("synth.polyphony", 256, 1, 65535),
        integer("synth.midi-channels", 16, 16, 256),
        num("synth.gain", 0.2, 0.0, 10.0),
        integer("synth.audio-channels", 1, 1, 128),
        integer("synth.audio-groups", 1, 1, 128),
        integer("synth.effects-channels", 2, 2, 2),
        integer("synth.effects-groups", 1, 1, 128),
        num("synth.sample-rate", 44100.0, 8000.0, 96000.0),
        integer("synth.device-id", 16, 0, 127),
        integer("synth.cpu-cores", 1, 1, 256),
        integer("synth.min-note-length", 10, 0, 65535),
        integer("synth.threadsafe-api", 1, 0, 1, BOOL),
        num("synth.overflow.percussion", 4000.0, -10000.0, 10000.0),
        num("synth.overflow.sustained", -1000.0, -10000.0, 10000.0),
        num("synth.overflow.released", -2000.0, -10000.0, 10000.0),
        num("synth.overflow.age", 1000.0, -10000.0, 10000.0),
        num("synth.overflow.volume", 500.0, -10000.0, 10000.0),
        num("synth.overflow.important", 5000.0, -50000.0, 50000.0),
        str("synth.overflow.important-channels", ""),
        str("synth.midi-bank-select", "gs", {"gm", "gs", "mma", "xg"}),
        integer("synth.dynamic-sample-loading", 0, 0, 1, BOOL),
        integer("synth.note-cut", 0, 0, 2),
        str("synth.portamento-time", "auto", {"auto", "linear", "xg-gs"}),
        str("shell.prompt", ""),
        integer("shell.port", 9800, 1, 65535),
        str("player.timing-source", "sample", {"sample", "system"}),
        integer("player.reset-synth", 1, 0, 1, BOOL),
        str("audio.file.name", "mirelsynth.raw"),
        str("audio.file.type", "raw", {"raw"}),
        str("audio.file.format", "s16", {"s16"}),
        str("audio.file.endian", "cpu", {"cpu"}),
        str("audio.sample-format", "16bits", {"16bits", "float"}),
        integer("audio.period-size", 64, 64, 8192),
        integer("audio.periods", 16, 2, 64),
        integer("audio.realtime-prio", 60, 0, 99),
        str("audio.driver", "", {"oboe", "opensles"}),
        integer("audio.oboe.id", 0, 0, 2147483647),
        str("audio.oboe.sharing-mode", "Shared", {"Exclusive", "Shared"}),
        str("audio.oboe.performance-mode", "None", {"LowLatency", "None", "PowerSaving"}),
        str("audio.oboe.sample-rate-conversion-quality", "Medium", {"Best", "Fastest", "High", "Low", "Medium", "None"}),
        str("audio.oboe.error-recovery-mode", "Reconnect", {"Reconnect", "Stop"}),
        integer("midi.autoconnect", 0, 0, 1, BOOL),
        integer("midi.realtime-prio", 50, 0, 99),
        str("midi.driver", ""),
    };
    return keys;
}

// Collects the options that foreach_option reports for one key, ignoring the name argument; a key
// without options yields an empty vector.
std::vector<std::string> options_of(mirel_settings_t *settings, const char *name)
{
    std::vector<std::string> options;
    mirel_settings_foreach_option(settings, name, &options, [](void *data, const char *, const char *option) {
        static_cast<std::vector<std::string> *>(data)->push_back(option);
    });
    return options;
}

// Each test gets a freshly created store, deleted in TearDown; log comes from LogTest and holds
// the messages logged during the test.
class SettingsKeys : public mirel_test::LogTest {
protected:
    void SetUp() override { settings = new_mirel_settings(); }
    void TearDown() override { delete_mirel_settings(settings); }
    mirel_settings_t *settings = nullptr;
};

TEST_F(SettingsKeys, EveryKeyWithItsTypeDefaultRangeAndHints)
{
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(log.entries().empty()) << "creating settings logs nothing";
    for (const auto &k : all_keys()) {
        SCOPED_TRACE(k.name);
        // ASSERT inside the loop ends the whole test at the first key with the wrong type, since
        // the branches below depend on the type.
        ASSERT_EQ(mirel_settings_get_type(settings, k.name), k.type);
        int hints = -1;
        EXPECT_EQ(mirel_settings_get_hints(settings, k.name, &hints), MIREL_OK);
        EXPECT_EQ(hints, k.hints);
        // A fresh store has no change callbacks, so no key reports itself as realtime.
        EXPECT_EQ(mirel_settings_is_realtime(settings, k.name), 0);
        if (k.type == NUM) {
            double v, d, lo, hi;
            ASSERT_EQ(mirel_settings_getnum(settings, k.name, &v), MIREL_OK);
            ASSERT_EQ(mirel_settings_getnum_default(settings, k.name, &d), MIREL_OK);
            ASSERT_EQ(mirel_settings_getnum_range(settings, k.name, &lo, &hi), MIREL_OK);
            EXPECT_EQ(v, k.def); // exact: single-precision defaults are stored widened
            EXPECT_EQ(d, k.def);
            EXPECT_EQ(lo, k.min);
            EXPECT_EQ(hi, k.max);
        } else if (k.type == INT) {
            int v, d, lo, hi;
            ASSERT_EQ(mirel_settings_getint(settings, k.name, &v), MIREL_OK);
            ASSERT_EQ(mirel_settings_getint_default(settings, k.name, &d), MIREL_OK);
            ASSERT_EQ(mirel_settings_getint_range(settings, k.name, &lo, &hi), MIREL_OK);
            // The expected values were widened to double in the table and are narrowed back here;
            // every integer in the table converts exactly.
            EXPECT_EQ(v, static_cast<int>(k.def));
            EXPECT_EQ(d, static_cast<int>(k.def));
            EXPECT_EQ(lo, static_cast<int>(k.min));
            EXPECT_EQ(hi, static_cast<int>(k.max));
        } else {
            char *def = nullptr;
            ASSERT_EQ(mirel_settings_getstr_default(settings, k.name, &def), MIREL_OK);
            EXPECT_STREQ(def, k.str_def);
            EXPECT_EQ(options_of(settings, k.name), k.options);
            // option_count must agree with the enumerated options, giving 0 for string keys
            // without options.
            EXPECT_EQ(mirel_settings_option_count(settings, k.name), static_cast<int>(k.options.size()));
        }
    }
}

TEST_F(SettingsKeys, NoOtherKeysExist)
{
    std::vector<std::string> seen;
    // The enumeration reports names in byte order, so comparing with the sorted table catches both
    // missing and extra keys.
    mirel_settings_foreach(settings, &seen, [](void *data, const char *name, int) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
    });
    std::vector<std::string> expected;
    for (const auto &k : all_keys())
        expected.push_back(k.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST_F(SettingsKeys, CurrentValuesThatDifferFromDefaults)
{
    // The audio driver key names the first driver as its value while its default stays empty.
    char buf[32];
    // buf holds 32 bytes including the terminator.
    ASSERT_EQ(mirel_settings_copystr(settings, "audio.driver", buf, sizeof buf), MIREL_OK);
    EXPECT_STREQ(buf, "oboe");
    // String values start as copies of their defaults.
    for (const auto &k : all_keys()) {
        if (k.type != STR || std::string(k.name) == "audio.driver")
            continue;
        SCOPED_TRACE(k.name);
        ASSERT_EQ(mirel_settings_copystr(settings, k.name, buf, sizeof buf), MIREL_OK);
        // copystr keeps at most 31 characters in a 32-byte buffer, so the expected default is cut
        // the same way; this matters for longer defaults such as the soundfont path.
        EXPECT_EQ(std::string(buf), std::string(k.str_def).substr(0, sizeof buf - 1));
    }
    // Only the end of the built-in soundfont path is checked; everything before the suffix is left
    // open.
    std::string def_sf = MIREL_DEFAULT_SOUNDFONT;
    const std::string suffix = "share/soundfonts/default.sf2";
    ASSERT_GE(def_sf.size(), suffix.size());
    EXPECT_EQ(def_sf.substr(def_sf.size() - suffix.size()), suffix);
}

TEST_F(SettingsKeys, DisabledDriverDeclaresNoKeys)
{
    // The mask applies while the store is created, and it is restored immediately afterwards,
    // before any ASSERT could end the test and leave later tests with it changed.
    mirel_audio_driver_set_enabled_mask(0x2); // only the second row
    mirel_settings_t *other = new_mirel_settings();
    mirel_audio_driver_set_enabled_mask(0x3);
    ASSERT_NE(other, nullptr);
    // With that row disabled there is neither an audio.oboe node nor any of its keys, yet
    // audio.driver still lists both drivers as options and holds "oboe" as its value.
    EXPECT_EQ(mirel_settings_get_type(other, "audio.oboe"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(other, "audio.oboe.id"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(options_of(other, "audio.driver"), (std::vector<std::string>{"oboe", "opensles"}));
    EXPECT_EQ(mirel_settings_str_equal(other, "audio.driver", "oboe"), 1);
    delete_mirel_settings(other);
}

} // namespace
