// The "opensles" driver through our OpenSL ES stand-in and the null output: the buffer it keeps
// queued, the format it asks for, what it plays, and clean-up after a failure at each step of
// its creation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"

namespace {

using mirel::platform::null_output_now;
using mirel::platform::pcm_format;
using mirel_test::SineSynth;

// use_opensles is static and has the settings-callback signature, so it can be passed straight to
// SineSynth or called from a lambda alongside other settings.
class OpenSlesDriverTest : public mirel_test::NullOutputTest {
protected:
    static void use_opensles(mirel_settings_t *settings) { mirel_settings_setstr(settings, "audio.driver", "opensles"); }
};

TEST_F(OpenSlesDriverTest, EachCallbackRefillsOnePeriod)
{
    // The bytes per enqueued buffer are the period times two channels times the sample size: 64 ×
    // 2 × 2 = 256 for 16-bit, 64 × 2 × 4 = 512 for float, and 1000 × 2 × 2 = 4000.
    struct Case {
        int period_size;
        const char *format;
        unsigned bytes;
        pcm_format output;
    };
    const Case cases[] = {
        {64, "16bits", 256, pcm_format::s16},
        {64, "float", 512, pcm_format::f32},
        {1000, "16bits", 4000, pcm_format::s16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.period_size) + " " + c.format);
        SineSynth s([&](mirel_settings_t *settings) {
            use_opensles(settings);
            mirel_settings_setint(settings, "audio.period-size", c.period_size);
            mirel_settings_setstr(settings, "audio.sample-format", c.format);
        });
        // Counting from this value rather than from zero keeps the enqueues of earlier cases out
        // of the total.
        uint64_t before = mirel::platform::opensles_enqueue_count();
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "Using OpenSLES driver."));
        // The first buffer is queued at creation, then one per callback.
        ASSERT_TRUE(mirel_test::wait_for([&] { return mirel::platform::opensles_enqueue_count() >= before + 10; }));
        EXPECT_EQ(mirel::platform::opensles_last_enqueue_bytes(), c.bytes);
        EXPECT_EQ(null_output_now().format, c.output);
        // Three objects are live while playing, matching the engine, output mix and player in the
        // creation journal. Deleting the driver must release all of them.
        EXPECT_EQ(mirel::platform::opensles_live_objects(), 3);
        delete_mirel_audio_driver(driver);
        EXPECT_EQ(mirel::platform::opensles_live_objects(), 0);
        EXPECT_EQ(null_output_now().open_streams, 0);
    }
}

// 22050.9 Hz becomes 22050, truncated rather than rounded to 22051.
TEST_F(OpenSlesDriverTest, FractionalSampleRateIsTruncatedToWholeHertz)
{
    SineSynth s([](mirel_settings_t *settings) {
        use_opensles(settings);
        mirel_settings_setnum(settings, "synth.sample-rate", 22050.9);
    });
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(1));
    EXPECT_EQ(null_output_now().sample_rate, 22050);
    delete_mirel_audio_driver(driver);
}

// For each format, a note captured from the driver's output is compared with a second synthesizer
// rendered directly. The left channel must be at 441 Hz within 1 Hz, and its RMS must be within 2%
// of the reference's.
TEST_F(OpenSlesDriverTest, PlaysTheSynthesizer)
{
    const char *formats[] = {"16bits", "float"};
    for (const char *format : formats) {
        SCOPED_TRACE(format);
        std::vector<unsigned char> captured(44100 * 8);
        SineSynth s([&](mirel_settings_t *settings) {
            use_opensles(settings);
            mirel_settings_setstr(settings, "audio.sample-format", format);
        });
        mirel_synth_noteon(s.synth, 0, 69, 100);
        mirel::platform::null_output_capture(captured.data(), captured.size());
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(mirel_test::wait_for([] { return mirel::platform::null_output_captured_bytes() >= 44100; }));
        delete_mirel_audio_driver(driver);
        size_t bytes = mirel::platform::null_output_captured_bytes();
        mirel::platform::null_output_capture(nullptr, 0);
        // The capture is decoded according to the format asked for in the settings.
        std::vector<double> audio = std::string(format) == "float" ? mirel_test::from_f32(captured.data(), bytes)
                                                                   : mirel_test::from_s16(captured.data(), bytes);
        std::vector<double> left = mirel_test::channel_of(audio, 0);
        ASSERT_GT(left.size(), 4000u);

        // The reference gets the same note and renders exactly as many frames as were captured on
        // the left.
        SineSynth reference;
        mirel_synth_noteon(reference.synth, 0, 69, 100);
        std::vector<float> l(left.size()), r(left.size());
        mirel_synth_write_float(reference.synth, static_cast<int>(l.size()), l.data(), 0, 1, r.data(), 0, 1);
        std::vector<double> expected(l.begin(), l.end());
        EXPECT_NEAR(mirel_test::frequency(left, 44100.0, 2000), 441.0, 1.0);
        EXPECT_NEAR(mirel_test::rms(left, 2000), mirel_test::rms(expected, 2000), 0.02 * mirel_test::rms(expected, 2000));
    }
}

// Each step of the creation is made to fail in turn: its message names the result code, and
// exactly the objects created before it are destroyed again, newest first.
TEST_F(OpenSlesDriverTest, FailureAtEachStepDestroysWhatWasCreated)
{
    // Each case gives the step made to fail, its message pattern, and the expected creation
    // journal.
    struct Case {
        int call; // the stand-in's call that fails
        const char *message;
        std::vector<std::string> journal;
    };
    // The journals follow how far the build got. A failure at steps 2 to 4 leaves only the engine
    // to destroy, at steps 5 and 6 the engine and output mix, and from step 7 on all three
    // objects, each destroyed newest first.
    const std::vector<std::string> none;
    const std::vector<std::string> engine = {"create engine", "destroy engine"};
    const std::vector<std::string> engine_mix = {"create engine", "create output mix", "destroy output mix",
                                                 "destroy engine"};
    const std::vector<std::string> all = {"create engine",  "create output mix",  "create player",
                                          "destroy player", "destroy output mix", "destroy engine"};
    const Case cases[] = {
        {1, "Failed to create the OpenSL ES engine, error code 0x%lx", none},
        {2, "Failed to realize the OpenSL ES engine, error code 0x%lx", engine},
        {3, "Failed to retrieve the OpenSL ES engine interface, error code 0x%lx", engine},
        {4, "Failed to create the OpenSL ES output mix object, error code 0x%lx", engine},
        {5, "Failed to realize the OpenSL ES output mix object, error code 0x%lx", engine_mix},
        {6, "Failed to create the OpenSL ES audio player object, error code 0x%lx", engine_mix},
        {7, "Failed to realize the OpenSL ES audio player object, error code 0x%lx", all},
        {8, "Failed to retrieve the OpenSL ES audio player interface, error code 0x%lx", all},
        {9, "Failed to retrieve the OpenSL ES buffer queue interface, error code 0x%lx", all},
        {10, "Failed to register the opensles_callback, error code 0x%lx", all},
        {11, "Failed to add a buffer to the queue, error code 0x%lx", all},
        {12, "Failed to set OpenSL ES audio player callback events, error code 0x%lx", all},
        {13, "Failed to set OpenSL ES audio player play state to playing, error code 0x%lx", all},
    };
    SineSynth s(use_opensles);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        // Draining the journal first leaves only this case's entries in it.
        mirel::platform::opensles_take_journal();
        // Each step fails with its own code, 0x10 plus its number, so the logged code also
        // identifies the step. For example, step 5 fails with 0x15 and must log "Failed to realize
        // the OpenSL ES output mix object, error code 0x15".
        SLresult code = static_cast<SLresult>(0x10 + c.call);
        mirel::platform::opensles_fail_call(c.call, code);
        EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
        char expected[160];
        // The expected text is formatted from the same pattern and code, at most 159 characters.
        std::snprintf(expected, sizeof expected, c.message, static_cast<unsigned long>(code));
        EXPECT_EQ(log.count(MIREL_LOG_ERROR, expected), 1);
        // That error must be the only message at error level or above.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 1);
        EXPECT_FALSE(log.contains(MIREL_LOG_INFO, "Using OpenSLES driver."));
        EXPECT_EQ(mirel::platform::opensles_take_journal(), c.journal);
        EXPECT_EQ(mirel::platform::opensles_live_objects(), 0);
        EXPECT_EQ(null_output_now().open_streams, 0);
    }
    // Call 0 with a success code disarms the failure, so the last creation succeeds.
    mirel::platform::opensles_fail_call(0, SL_RESULT_SUCCESS);

    // With nothing failing, the same synthesizer plays.
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    delete_mirel_audio_driver(driver);
}

// When the output refuses to open, creation gets as far as realizing the player. That step fails
// with SL_RESULT_RESOURCE_ERROR, and every object created so far is released.
TEST_F(OpenSlesDriverTest, NoDeviceFailsAtThePlayerRealization)
{
    mirel::platform::null_output_controls controls;
    controls.refuse_open = true;
    mirel::platform::null_output_set_controls(controls);
    SineSynth s(use_opensles);
    EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
    char expected[160];
    std::snprintf(expected, sizeof expected, "Failed to realize the OpenSL ES audio player object, error code 0x%lx",
                  static_cast<unsigned long>(SL_RESULT_RESOURCE_ERROR));
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, expected));
    EXPECT_EQ(mirel::platform::opensles_live_objects(), 0);
}

} // namespace
