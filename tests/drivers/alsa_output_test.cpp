// The drivers through the real ALSA path, into ALSA's "file" device (which writes what it
// plays to a file and needs no sound card): the captured audio of a note has the note's pitch
// and the synthesizer's level. Also the choice between ALSA and the null output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_support.h"

namespace {

using mirel_test::ScopedEnv;
using mirel_test::SineSynth;

long file_size(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

class AlsaOutputTest : public mirel_test::LogTest {
protected:
    void SetUp() override
    {
#if !defined(MIREL_HAVE_ALSA)
        GTEST_SKIP() << "built without ALSA";
#endif
        // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created directory's path once it
        // returns non-null.
        char tmpl[] = "/tmp/mirel_alsa_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_ = dir_ + "/played.raw";
    }
    void TearDown() override
    {
        // dir_ stays empty when SetUp skipped or failed before mkdtemp succeeded, and then nothing
        // is removed.
        if (!dir_.empty()) {
            // The capture file goes first because rmdir only removes an empty directory.
            std::remove(capture_.c_str());
            ::rmdir(dir_.c_str());
        }
    }

    std::string dir_, capture_;
};

TEST_F(AlsaOutputTest, PlayedNoteReachesTheDeviceWithItsPitchAndLevel)
{
    struct Case {
        const char *driver;
        const char *format;
        size_t delay; // frames of silence before the synthesizer's first frame
    };
    // The OpenSL ES driver queues one empty period ("audio.period-size", 64) at creation.
    const Case cases[] = {
        {"oboe", "16bits", 0}, {"oboe", "float", 0}, {"opensles", "16bits", 64}, {"opensles", "float", 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.format);
        log.clear();
        // ALSA's file plugin writes the raw interleaved samples it plays into capture_; the two
        // environment variables make the driver open this device through ALSA.
        std::string device = "file:FILE=" + capture_ + ",FORMAT=raw";
        ScopedEnv backend("MIREL_AUDIO_BACKEND", "alsa");
        ScopedEnv name("MIREL_AUDIO_DEVICE", device.c_str());
        SineSynth s([&](mirel_settings_t *settings) {
            mirel_settings_setstr(settings, "audio.driver", c.driver);
            mirel_settings_setstr(settings, "audio.sample-format", c.format);
        });
        // The note is started before the driver exists, so the driver's first rendered frame
        // already carries it.
        mirel_synth_noteon(s.synth, 0, 69, 100);
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        // The device said which format it took.
        bool took_float = false;
        // The last matching log line decides; if none matches, took_float stays false and the
        // capture is read as 16-bit.
        for (const auto &entry : log.entries())
            if (entry.text.rfind("Audio output: ALSA device", 0) == 0)
                took_float = entry.text.find(", float,") != std::string::npos;
        const size_t sample_bytes = took_float ? 4 : 2;
        // 44100 / 2 = 22050 frames, times 2 channels, times sample_bytes: 88200 bytes for 16-bit,
        // 176400 for float.
        const long wanted = static_cast<long>(44100 / 2 * 2 * sample_bytes); // half a second
        // file_size returns -1 until the device creates the file, so the wait keeps polling until
        // enough audio has been written or the 20.0 limit passes.
        ASSERT_TRUE(mirel_test::wait_for([&] { return file_size(capture_) >= wanted; }, 20.0));
        // The driver is deleted before the file is read, so the read does not race further writes
        // from playback.
        delete_mirel_audio_driver(driver);

        std::ifstream in(capture_, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<double> audio = took_float ? mirel_test::from_f32(bytes.data(), bytes.size())
                                               : mirel_test::from_s16(bytes.data(), bytes.size());
        std::vector<double> left = mirel_test::channel_of(audio, 0);
        // Needs the leading silence plus half a second of left-channel frames, e.g. 64 + 22050 =
        // 22114 for the OpenSL ES cases.
        ASSERT_GE(left.size(), 22050 + c.delay);
        for (size_t i = 0; i < c.delay; i++)
            EXPECT_EQ(left[i], 0.0);
        // Dropping the silence aligns sample i of left with sample i of the reference; resize then
        // keeps exactly 22050 frames.
        left.erase(left.begin(), left.begin() + static_cast<long>(c.delay));
        left.resize(22050);

        // A second synthesizer with the same note renders the expected signal offline, frame for
        // frame against what the driver played.
        SineSynth reference;
        mirel_synth_noteon(reference.synth, 0, 69, 100);
        std::vector<float> l(left.size()), r(left.size());
        mirel_synth_write_float(reference.synth, static_cast<int>(l.size()), l.data(), 0, 1, r.data(), 0, 1);
        std::vector<double> expected(l.begin(), l.end());

        EXPECT_NEAR(mirel_test::frequency(left, 44100.0, 4000), 441.0, 1.0);
        // The captured level must match the reference's within 2 percent.
        EXPECT_NEAR(mirel_test::rms(left, 4000), mirel_test::rms(expected, 4000),
                    0.02 * mirel_test::rms(expected, 4000));
        // The device received the synthesizer's own samples, not a resampled or rescaled copy.
        double worst = 0.0;
        for (size_t i = 0; i < left.size(); i++)
            worst = std::max(worst, std::abs(left[i] - expected[i]));
        // A 16-bit sample is quantized to steps of 1/32768, so a few steps of difference are
        // allowed; float samples must match within 1e-6.
        EXPECT_LT(worst, took_float ? 1e-6 : 4.0 / 32768.0);
    }
}

TEST_F(AlsaOutputTest, DeviceThatCannotOpen)
{
    // The device name holds for both blocks below; only the backend variable changes between them.
    ScopedEnv name("MIREL_AUDIO_DEVICE", "mirel_no_such_device");
    {
        ScopedEnv backend("MIREL_AUDIO_BACKEND", "alsa");
        SineSynth s;
        // With ALSA named as the backend, an unopenable device makes creation fail, and both the
        // ALSA error naming the device and the Oboe stream error are logged.
        EXPECT_EQ(new_mirel_audio_driver(s.settings, s.synth), nullptr);
        bool named = false;
        for (const auto &entry : log.entries())
            named |= entry.level == MIREL_LOG_ERROR &&
                     entry.text.rfind("Audio output: cannot open ALSA device 'mirel_no_such_device': ", 0) == 0;
        EXPECT_TRUE(named);
        EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open Oboe audio stream"));
    }
    {
        // Without a backend named, the null output stands in and says so.
        log.clear();
        // With no backend named, the same failure falls back to the null output: creation succeeds
        // and the reason is logged at info level only.
        ScopedEnv backend("MIREL_AUDIO_BACKEND", nullptr);
        SineSynth s;
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        bool said = false;
        for (const auto &entry : log.entries())
            said |= entry.level == MIREL_LOG_INFO &&
                    entry.text.rfind("Audio output: no sound device could be opened (ALSA 'mirel_no_such_device': ",
                                     0) == 0;
        EXPECT_TRUE(said);
        // The fallback must log nothing at warning level or above.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
        delete_mirel_audio_driver(driver);
    }
}

} // namespace
