// The driver registry: the table's keys and options, choosing a driver by "audio.driver" with
// its messages, enabling drivers, the latency warning, and the entry points of features this
// platform does not have.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"

namespace {

using mirel_test::SineSynth;

class AudioDriverRegistryTest : public mirel_test::NullOutputTest {
protected:
    void TearDown() override
    {
        // Registering null restores the full driver table, so a registration made in one test does
        // not carry into the next.
        mirel_audio_driver_register(nullptr);
        NullOutputTest::TearDown();
    }

    static std::string value_of(mirel_settings_t *settings, const char *key)
    {
        // Starts empty so that a copy that fails, e.g. for a missing key, compares as "".
        char buffer[256] = "";
        mirel_settings_copystr(settings, key, buffer, sizeof buffer);
        return buffer;
    }
    static std::string options_of(mirel_settings_t *settings, const char *key)
    {
        // The joined string is allocated by the library and released with mirel_free; a null
        // result is shown as "(null)" so a missing key is visible in the comparison.
        char *joined = mirel_settings_option_concat(settings, key, ",");
        std::string text = joined ? joined : "(null)";
        mirel_free(joined);
        return text;
    }
};

// Settings keys that exist only while the oboe driver is registered; the tests use their presence
// as the sign that oboe is enabled.
const char *const oboe_keys[] = {"audio.oboe.id", "audio.oboe.sharing-mode", "audio.oboe.performance-mode",
                                 "audio.oboe.sample-rate-conversion-quality", "audio.oboe.error-recovery-mode"};

TEST_F(AudioDriverRegistryTest, NewSettingsNameTheFirstDriverAndOfferBoth)
{
    mirel_settings_t *settings = new_mirel_settings();
    // The value names the first driver while the stored default stays the empty string.
    EXPECT_EQ(value_of(settings, "audio.driver"), "oboe");
    char *def = nullptr;
    ASSERT_EQ(mirel_settings_getstr_default(settings, "audio.driver", &def), MIREL_OK);
    EXPECT_STREQ(def, "");
    EXPECT_EQ(options_of(settings, "audio.driver"), "oboe,opensles");
    for (const char *key : oboe_keys)
        EXPECT_NE(mirel_settings_get_type(settings, key), MIREL_SETTINGS_TYPE_NONE) << key;
    delete_mirel_settings(settings);
}

TEST_F(AudioDriverRegistryTest, RegisteringOneDriverHidesTheOthersKeysAndChoice)
{
    const char *only_opensles[] = {"opensles", nullptr};
    ASSERT_EQ(mirel_audio_driver_register(only_opensles), MIREL_OK);
    SineSynth s;
    for (const char *key : oboe_keys)
        EXPECT_EQ(mirel_settings_get_type(s.settings, key), MIREL_SETTINGS_TYPE_NONE) << key;
    EXPECT_EQ(options_of(s.settings, "audio.driver"), "oboe,opensles");
    EXPECT_EQ(value_of(s.settings, "audio.driver"), "oboe");

    EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Couldn't find the requested audio driver 'oboe'."));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "This build of mirelsynth supports the following audio drivers: oboe, "
                                             "opensles"));

    log.clear();
    mirel_settings_setstr(s.settings, "audio.driver", "opensles");
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Using 'opensles' audio driver"));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "Using OpenSLES driver."));
    delete_mirel_audio_driver(driver);

    // Settings made before the next registration keep what they declared.
    ASSERT_EQ(mirel_audio_driver_register(nullptr), MIREL_OK);
    // s.settings was made while only opensles was registered and keeps lacking the oboe key after
    // the reset; only settings created afterwards declare it.
    EXPECT_EQ(mirel_settings_get_type(s.settings, "audio.oboe.id"), MIREL_SETTINGS_TYPE_NONE);
    mirel_settings_t *later = new_mirel_settings();
    EXPECT_EQ(mirel_settings_get_type(later, "audio.oboe.id"), MIREL_SETTINGS_TYPE_INT);
    delete_mirel_settings(later);
}

TEST_F(AudioDriverRegistryTest, RegisteringAnUnknownNameChangesNothing)
{
    const char *only_oboe[] = {"oboe", nullptr};
    ASSERT_EQ(mirel_audio_driver_register(only_oboe), MIREL_OK);
    // Registration is all or nothing and exact: one unknown name ("alsa") sinks the whole list,
    // and "Oboe", "" and "oboe " (trailing space) are unknown names.
    const std::vector<std::vector<const char *>> bad_lists = {
        {"opensles", "alsa", nullptr}, {"Oboe", nullptr}, {"", nullptr}, {"oboe ", nullptr}};
    for (const auto &list : bad_lists) {
        SCOPED_TRACE(list[0]);
        // data() of a const vector gives const char *const *; the cast only drops the outer const
        // to match the parameter type.
        EXPECT_EQ(mirel_audio_driver_register(const_cast<const char **>(list.data())), MIREL_FAILED);
    }
    // Still only "oboe": "opensles" cannot be chosen.
    SineSynth s([](mirel_settings_t *settings) { mirel_settings_setstr(settings, "audio.driver", "opensles"); });
    // Fails because the failed registrations left only "oboe" enabled.
    EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Couldn't find the requested audio driver 'opensles'."));
}

TEST_F(AudioDriverRegistryTest, AnUnknownDriverNameFailsWithWhatTheBuildOffers)
{
    SineSynth s;
    // setstr checks no options: the value is whatever the host wrote.
    mirel_settings_setstr(s.settings, "audio.driver", "jack");
    EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Couldn't find the requested audio driver 'jack'."));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO,
                             "This build of mirelsynth supports the following audio drivers: oboe, opensles"));
    // Null settings are reported as a request for the driver 'NULL'.
    EXPECT_EQ(new_mirel_audio_driver(nullptr, s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Couldn't find the requested audio driver 'NULL'."));
}

TEST_F(AudioDriverRegistryTest, LongPeriodsAreWarnedAboutButPlay)
{
    struct Case {
        int period_size;
        double sample_rate;
        const char *latency; // null: no warning
    };
    // Latency is period-size / sample-rate in ms, and the cases bracket 50 ms: 4096 / 44100 = 92.9
    // and 1200 / 22050 = 54.4 warn, 2205 frames give exactly 50.0 and warn, 2204 give 49.98 and
    // 2048 give 46.4 and do not.
    const Case cases[] = {
        {4096, 44100.0, "92.9"},
        {2048, 44100.0, nullptr},
        {2205, 44100.0, "50.0"},
        {2204, 44100.0, nullptr},
        {1200, 22050.0, "54.4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period_size);
        log.clear();
        SineSynth s([&](mirel_settings_t *settings) {
            mirel_settings_setint(settings, "audio.period-size", c.period_size);
            mirel_settings_setnum(settings, "synth.sample-rate", c.sample_rate);
        });
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        delete_mirel_audio_driver(driver);
        char rate[32];
        // The message prints the rate with one decimal, as in "44100.0".
        std::snprintf(rate, sizeof rate, "%.1f", c.sample_rate);
        std::string expected = "You have chosen 'audio.period-size' to be " + std::to_string(c.period_size) +
                               " samples. Given a sample rate of " + rate + " this results in a latency of " +
                               (c.latency ? c.latency : "") +
                               " ms, which will cause MIDI events to be poorly quantized (=untimed) in the "
                               "synthesized audio (also known as the 'drunken-drummer' syndrome). To avoid that, "
                               "you're strongly advised to increase 'audio.periods' instead, while keeping "
                               "'audio.period-size' small enough to make this warning disappear.";
        // Exactly one warning per driver creation; without a latency no warning or error of any
        // kind may appear.
        if (c.latency)
            EXPECT_EQ(log.count(MIREL_LOG_WARN, expected), 1);
        else
            EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
    }
}

TEST_F(AudioDriverRegistryTest, CallbackModeIsNotOffered)
{
    SineSynth s;
    // Callback mode yields null for each driver, each refusal logged at debug level with the
    // driver's name; deleting a null driver is accepted.
    EXPECT_EQ(new_mirel_audio_driver2(s.settings, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Callback mode unsupported on 'oboe' audio driver"));
    mirel_settings_setstr(s.settings, "audio.driver", "opensles");
    EXPECT_EQ(new_mirel_audio_driver2(s.settings, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Callback mode unsupported on 'opensles' audio driver"));
    delete_mirel_audio_driver(nullptr);
}

TEST_F(AudioDriverRegistryTest, MidiDriversServerAndEffectsHostAreAbsent)
{
    SineSynth s;
    EXPECT_EQ(new_mirel_midi_driver(s.settings, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Couldn't find the requested midi driver."));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "This build of mirelsynth doesn't support any MIDI drivers."));
    delete_mirel_midi_driver(nullptr);

    log.clear();
    EXPECT_EQ(new_mirel_server(s.settings, s.synth, nullptr), nullptr);
    EXPECT_EQ(new_mirel_server2(s.settings, s.synth, nullptr, nullptr), nullptr);
    // Each of the two server constructors logs the same warning once, hence the count of 2.
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Network support disabled on this platform."), 2);
    delete_mirel_server(nullptr);
    EXPECT_EQ(mirel_server_join(nullptr), MIREL_FAILED);

    log.clear();
    // No effects host exists, so fx is null and every call below receives a null handle.
    void *fx = mirel_synth_get_ladspa_fx(s.synth);
    EXPECT_EQ(fx, nullptr);
    // err only satisfies mirel_ladspa_check's signature; its contents are not examined.
    char err[16];
    const int queries[] = {mirel_ladspa_is_active(fx), mirel_ladspa_host_port_exists(fx, "in"),
                           mirel_ladspa_buffer_exists(fx, "b"), mirel_ladspa_effect_can_mix(fx, "e"),
                           mirel_ladspa_effect_port_exists(fx, "e", "p")};
    // Every query answers 0 (false) for the null handle.
    for (int result : queries)
        EXPECT_EQ(result, 0);
    const int actions[] = {mirel_ladspa_activate(fx),
                           mirel_ladspa_deactivate(fx),
                           mirel_ladspa_reset(fx),
                           mirel_ladspa_check(fx, err, sizeof err),
                           mirel_ladspa_add_buffer(fx, "b"),
                           mirel_ladspa_add_effect(fx, "e", "lib.so", "plugin"),
                           mirel_ladspa_effect_set_mix(fx, "e", 1, 0.5f),
                           mirel_ladspa_effect_set_control(fx, "e", "p", 1.0f),
                           mirel_ladspa_effect_link(fx, "e", "p", "b")};
    // Every action answers MIREL_FAILED.
    for (int result : actions)
        EXPECT_EQ(result, MIREL_FAILED);
    // Unlike the MIDI and server entry points above, the effects calls log nothing.
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
