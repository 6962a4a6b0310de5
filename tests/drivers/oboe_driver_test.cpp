// The "oboe" driver through our Oboe stand-in and the null output: what it asks the builder
// for, callbacks with the output's frame count at real-time pace, rendering in the format the
// stream was granted, creation failures, and recovery from a lost device in both modes.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"
#include "platform/oboe/oboe_layer.h"

namespace {

using mirel::platform::null_output_now;
using mirel::platform::pcm_format;
using mirel_test::ScopedEnv;
using mirel_test::SineSynth;

// These are the exact warning logged when the output is lost in the default recovery mode, and the
// error logged instead in Stop mode. The tests count them to tell one recovery from two.
const char *const recovering = "Oboe driver encountered an error (such as earphone unplugged). Recovering...";
const char *const stopped = "Oboe driver encountered an error (such as earphone unplugged). Stopped.";

class OboeDriverTest : public mirel_test::NullOutputTest {};

TEST_F(OboeDriverTest, BuilderGetsWhatTheSettingsSay)
{
    // Each case gives the four strings and two numbers put into the settings, along with the
    // builder fields they must produce.
    struct Case {
        const char *sharing, *performance, *format, *quality;
        int device_id;
        double sample_rate;
        oboe::SharingMode want_sharing;
        oboe::PerformanceMode want_performance;
        oboe::AudioFormat want_format;
        oboe::SampleRateConversionQuality want_quality;
        int want_rate;
    };
    // The third case shows that the strings are matched case-sensitively, with "exclusive" giving
    // Shared, and that 22050.5 Hz is truncated to 22050. The fourth shows that unknown performance
    // and format strings fall back to None and to 16-bit.
    const Case cases[] = {
        {"Shared", "None", "16bits", "Medium", 0, 44100.0, oboe::SharingMode::Shared, oboe::PerformanceMode::None,
         oboe::AudioFormat::I16, oboe::SampleRateConversionQuality::Medium, 44100},
        {"Exclusive", "LowLatency", "float", "Best", 7, 48000.0, oboe::SharingMode::Exclusive,
         oboe::PerformanceMode::LowLatency, oboe::AudioFormat::Float, oboe::SampleRateConversionQuality::Best, 48000},
        // Values outside the options (setstr does not check them) fall back as documented.
        {"exclusive", "PowerSaving", "16bits", "None", 1, 22050.5, oboe::SharingMode::Shared,
         oboe::PerformanceMode::PowerSaving, oboe::AudioFormat::I16, oboe::SampleRateConversionQuality::None, 22050},
        {"Shared", "Fast", "Float", "Fastest", 0, 96000.0, oboe::SharingMode::Shared, oboe::PerformanceMode::None,
         oboe::AudioFormat::I16, oboe::SampleRateConversionQuality::Fastest, 96000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sharing) + " " + c.performance + " " + c.format);
        SineSynth s([&](mirel_settings_t *settings) {
            mirel_settings_setstr(settings, "audio.oboe.sharing-mode", c.sharing);
            mirel_settings_setstr(settings, "audio.oboe.performance-mode", c.performance);
            mirel_settings_setstr(settings, "audio.sample-format", c.format);
            mirel_settings_setstr(settings, "audio.oboe.sample-rate-conversion-quality", c.quality);
            mirel_settings_setint(settings, "audio.oboe.id", c.device_id);
            mirel_settings_setnum(settings, "synth.sample-rate", c.sample_rate);
        });
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        // These are the parameters the driver passed to the builder when it opened its stream.
        oboe::StreamParameters p = mirel::platform::oboe_last_request();
        EXPECT_EQ(p.direction, oboe::Direction::Output);
        EXPECT_EQ(p.sharingMode, c.want_sharing);
        EXPECT_EQ(p.performanceMode, c.want_performance);
        EXPECT_EQ(p.format, c.want_format);
        // Two channels are requested whatever the settings say.
        EXPECT_EQ(p.channelCount, 2);
        EXPECT_EQ(p.sampleRate, c.want_rate);
        EXPECT_EQ(p.deviceId, c.device_id);
        EXPECT_EQ(p.usage, oboe::Usage::Media);
        EXPECT_EQ(p.contentType, oboe::ContentType::Music);
        EXPECT_EQ(p.conversionQuality, c.want_quality);
        EXPECT_EQ(p.framesPerCallback, oboe::kUnspecified); // left to the output
        EXPECT_NE(p.dataCallback, nullptr);
        EXPECT_NE(p.errorCallback, nullptr);
        EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "Using Oboe driver"));
        delete_mirel_audio_driver(driver);
        // Deleting the driver must close its stream before the next case starts.
        EXPECT_EQ(null_output_now().open_streams, 0);
    }
}

// MIREL_AUDIO_BURST sets the frame count the output asks for in each callback, and the status must
// report it back unchanged.
TEST_F(OboeDriverTest, CallbacksComeWithTheBurstAtRealTimePace)
{
    const int bursts[] = {64, 256, 1024};
    for (int burst : bursts) {
        SCOPED_TRACE(burst);
        ScopedEnv env("MIREL_AUDIO_BURST", std::to_string(burst).c_str());
        SineSynth s;
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        // Timing starts only after the first period has played, so stream start-up is not counted.
        ASSERT_TRUE(mirel_test::wait_periods(1));
        auto begin = std::chrono::steady_clock::now();
        uint64_t first = null_output_now().periods;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t played = null_output_now().periods - first;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // The status is read before the driver is deleted, while the stream still exists.
        mirel::platform::null_output_status status = null_output_now();
        delete_mirel_audio_driver(driver);

        EXPECT_EQ(status.frames, burst);
        EXPECT_EQ(status.sample_rate, 44100);
        EXPECT_EQ(status.format, pcm_format::s16);
        // Never ahead of the clock (one period may be waiting to be due), and not far behind.
        // Under ThreadSanitizer on a busy machine rendering itself falls behind real time, so
        // there only progress is asked for.
        double audio = static_cast<double>(played) * burst / 44100.0;
        double period = burst / 44100.0;
        // With a burst of 256, one period is about 5.8 ms. Over 300 ms the output may have played
        // at most 53 periods (0.3116 s of audio). Outside ThreadSanitizer it must have played at
        // least 25 periods, which is half the elapsed time less one period (0.1442 s).
        EXPECT_LE(audio, elapsed + 2 * period);
        if (mirel_test::thread_sanitizer)
            EXPECT_GT(played, 0u);
        else
            EXPECT_GE(audio, 0.5 * elapsed - period);
    }
}

// A note played through the driver and captured from the null output has the sine's pitch and
// the synthesizer's level, in the sample format the output granted.
TEST_F(OboeDriverTest, RendersInTheGrantedFormat)
{
    // Each case gives the format asked for, whether the output grants only 16-bit, and the format
    // that must result. The third case asks for float but is refused, so the driver must render
    // 16-bit.
    struct Case {
        const char *asked;
        bool grant_s16_only;
        pcm_format granted;
    };
    const Case cases[] = {
        {"16bits", false, pcm_format::s16},
        {"float", false, pcm_format::f32},
        {"float", true, pcm_format::s16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.asked) + (c.grant_s16_only ? " granted 16-bit" : ""));
        mirel::platform::null_output_controls controls;
        controls.grant_s16_only = c.grant_s16_only;
        mirel::platform::null_output_set_controls(controls);
        // The buffer has room for one second of stereo float, 44100 × 8 bytes, while the wait
        // below needs only 44100 bytes.
        std::vector<unsigned char> captured(44100 * 8);
        SineSynth s([&](mirel_settings_t *settings) { mirel_settings_setstr(settings, "audio.sample-format", c.asked); });
        // The note is started before the driver exists, so the first captured callbacks already
        // hold sound.
        mirel_synth_noteon(s.synth, 0, 69, 100);
        mirel::platform::null_output_capture(captured.data(), captured.size());
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(mirel_test::wait_for([] { return mirel::platform::null_output_captured_bytes() >= 44100; }, 30.0));
        delete_mirel_audio_driver(driver);
        size_t bytes = mirel::platform::null_output_captured_bytes();
        // Capture is switched off only after its byte count has been read.
        mirel::platform::null_output_capture(nullptr, 0);
        EXPECT_EQ(null_output_now().format, c.granted);

        // The capture is decoded according to the format that was granted, not the one asked for.
        std::vector<float> audio = mirel_test::decode(captured.data(), bytes, c.granted == pcm_format::f32);
        mirel_test::expect_sine_note(mirel_test::channel_of(audio, 0), 2000);
    }
}

// Three independent failures each return null, log why, and leave no stream open.
TEST_F(OboeDriverTest, CreationFailuresEndInNullWithTheirMessage)
{
    {
        // "Ultra" is not a known quality. The exception this raises inside the driver is caught
        // and logged with the setting name and value.
        SineSynth s([](mirel_settings_t *settings) {
            mirel_settings_setstr(settings, "audio.oboe.sample-rate-conversion-quality", "Ultra");
        });
        EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
        EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "oboe: std::exception caught: 'audio.oboe.sample-rate-conversion-"
                                                  "quality' has unexpected value 'Ultra'"));
        EXPECT_EQ(null_output_now().open_streams, 0);
    }
    {
        log.clear();
        mirel::platform::null_output_controls controls;
        controls.refuse_open = true;
        mirel::platform::null_output_set_controls(controls);
        SineSynth s;
        EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
        EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open Oboe audio stream"));
        // The info message comes only after the stream has opened, so it must be absent here.
        EXPECT_FALSE(log.contains(MIREL_LOG_INFO, "Using Oboe driver"));
        // The controls are reset so the refusal does not carry over into the next block.
        mirel::platform::null_output_set_controls({});
    }
    {
        log.clear();
        // An unknown backend in the environment is reported first, listing the known ones, and
        // then leads to the same open failure.
        ScopedEnv env("MIREL_AUDIO_BACKEND", "pulse");
        SineSynth s;
        EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
        EXPECT_TRUE(
            log.contains(MIREL_LOG_ERROR, "Audio output: unknown backend 'pulse' in MIREL_AUDIO_BACKEND (alsa, null)"));
        EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open Oboe audio stream"));
    }
}

// In the default mode each lost device produces one warning and a new stream. Counting exactly 1
// and then 2 shows that every loss is handled once.
TEST_F(OboeDriverTest, LostDeviceIsReconnected)
{
    SineSynth s;
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(2));
    mirel::platform::null_output_lose_device();
    ASSERT_TRUE(mirel_test::wait_for([&] { return log.count(MIREL_LOG_WARN, recovering) == 1; }));
    // The new stream plays on.
    EXPECT_TRUE(mirel_test::wait_periods(3));
    // The lost stream is closed when the new one opens, so only one stays open.
    EXPECT_EQ(null_output_now().open_streams, 1);

    // And it recovers again the next time.
    mirel::platform::null_output_lose_device();
    ASSERT_TRUE(mirel_test::wait_for([&] { return log.count(MIREL_LOG_WARN, recovering) == 2; }));
    EXPECT_TRUE(mirel_test::wait_periods(3));
    delete_mirel_audio_driver(driver);
    EXPECT_EQ(null_output_now().open_streams, 0);
    // No error is logged across both recoveries.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

// In Stop mode the loss is logged once as an error, and the stream is closed without a
// replacement.
TEST_F(OboeDriverTest, LostDeviceStopsTheDriverInStopMode)
{
    SineSynth s([](mirel_settings_t *settings) {
        mirel_settings_setstr(settings, "audio.oboe.error-recovery-mode", "Stop");
    });
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(2));
    mirel::platform::null_output_lose_device();
    ASSERT_TRUE(mirel_test::wait_for([&] { return log.count(MIREL_LOG_ERROR, stopped) == 1; }));
    ASSERT_TRUE(mirel_test::wait_for([] { return null_output_now().open_streams == 0; }));
    EXPECT_FALSE(mirel_test::wait_periods(1, 0.2)); // silent from now on
    // A second loss after stopping produces no further message. The 50 ms sleep gives any late
    // callback time to log.
    mirel::platform::null_output_lose_device();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, stopped), 1);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, recovering), 0);
    delete_mirel_audio_driver(driver);
}

// The output is made to refuse to open before the device is lost. The reconnect after the warning
// then fails with an error and leaves no stream.
TEST_F(OboeDriverTest, FailedReconnectLeavesTheDriverSilentButDeletable)
{
    SineSynth s;
    mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(mirel_test::wait_periods(1));
    mirel::platform::null_output_controls controls;
    controls.refuse_open = true;
    mirel::platform::null_output_set_controls(controls);
    mirel::platform::null_output_lose_device();
    ASSERT_TRUE(mirel_test::wait_for([&] { return log.contains(MIREL_LOG_ERROR, "Unable to reconnect Oboe audio stream"); }));
    EXPECT_EQ(log.count(MIREL_LOG_WARN, recovering), 1);
    EXPECT_EQ(null_output_now().open_streams, 0);
    // Deleting the driver must still succeed when there is no stream to close.
    delete_mirel_audio_driver(driver);
}

// Deleting the driver while an Oboe thread is reconnecting it must neither crash nor leave a
// stream behind (under the address sanitizer, a use after free would show here).
TEST_F(OboeDriverTest, DeletingDuringRecoveryIsSafe)
{
    SineSynth s;
    // The 30 rounds vary the timing against one synthesizer. Rounds not divisible by 3 wait for a
    // first period, so every third round loses the device before anything has played. Even rounds
    // then sleep 200 × (round % 7) µs: 800 µs in round 4 and none in round 0.
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        if (round % 3 != 0) {
            ASSERT_TRUE(mirel_test::wait_periods(1));
        }
        mirel::platform::null_output_lose_device();
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        delete_mirel_audio_driver(driver);
        // A reconnect that was under way has either been refused or closed again.
        ASSERT_TRUE(mirel_test::wait_for([] { return null_output_now().open_streams == 0; }, 10.0));
    }
}

} // namespace
