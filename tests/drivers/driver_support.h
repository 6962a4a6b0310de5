// What the audio driver tests share: a fixture that sends the drivers to the null output (or to
// an ALSA device the test names), a synthesizer that plays a looped sine without any file, a
// way to wait for the output's thread, and the analysis of captured audio.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "platform/opensles/opensles_layer.h"
#include "platform/pcm_output.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "support/render_probe.h"

namespace mirel_test {

// Whether this is a ThreadSanitizer build, whose rendering may fall far behind real time.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif
#else
inline constexpr bool thread_sanitizer = false;
#endif

// Sets an environment variable for the life of the object, restoring the previous state after.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// A synthesizer with its own settings and a looped 441 Hz sine (one period of 100 frames at
// 44.1 kHz, root key 69) on bank 0, program 0, and as the drum kit (bank 128).
struct SineSynth {
    explicit SineSynth(const std::function<void(mirel_settings_t *)> &configure = {})
    {
        settings = new_mirel_settings();
        mirel_settings_setnum(settings, "synth.gain", 1.0);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        if (configure)
            configure(settings);
        synth = new_mirel_synth(settings);
        HostPreset sine;
        sine.name = "sine";
        sine.data = sine_period(100);
        font.add_preset(sine);
        sine.bank = 128;
        font.add_preset(sine);
        mirel_synth_add_sfont(synth, font.sfont());
    }
    ~SineSynth()
    {
        mirel_synth_remove_sfont(synth, font.sfont());
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    SineSynth(const SineSynth &) = delete;
    SineSynth &operator=(const SineSynth &) = delete;

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    HostSoundFont font;
};

// Drivers play through the null output, which tests can watch and steer.
class NullOutputTest : public LogTest {
protected:
    void SetUp() override
    {
        mirel::platform::null_output_set_controls({});
        mirel::platform::opensles_fail_call(0, SL_RESULT_SUCCESS);
        mirel::platform::opensles_take_journal();
    }
    void TearDown() override
    {
        mirel::platform::null_output_capture(nullptr, 0);
        mirel::platform::null_output_set_controls({});
    }

    ScopedEnv backend_{"MIREL_AUDIO_BACKEND", "null"};
    ScopedEnv stats_{"MIREL_AUDIO_STATS", nullptr};
};

// Waits up to @p seconds for @p done; true when it came.
inline bool wait_for(const std::function<bool()> &done, double seconds = 5.0)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until the null output has played @p count more periods.
inline bool wait_periods(uint64_t count, double seconds = 5.0)
{
    uint64_t start = mirel::platform::null_output_now().periods;
    return wait_for([&] { return mirel::platform::null_output_now().periods >= start + count; }, seconds);
}

// Captured interleaved stereo, decoded from 16-bit or float samples, and one channel of it.
inline std::vector<float> decode(const unsigned char *bytes, size_t size, bool is_float)
{
    std::vector<float> out(size / (is_float ? 4 : 2));
    for (size_t i = 0; i < out.size(); i++) {
        if (is_float) {
            std::memcpy(&out[i], bytes + 4 * i, 4);
        } else {
            int16_t v;
            std::memcpy(&v, bytes + 2 * i, 2);
            out[i] = static_cast<float>(v / 32768.0);
        }
    }
    return out;
}

inline std::vector<float> channel_of(const std::vector<float> &interleaved, int channel)
{
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += 2)
        out.push_back(interleaved[i]);
    return out;
}

// The left channel of note 69 at velocity 100, rendered directly by a fresh SineSynth.
inline std::vector<float> reference_note(size_t frames)
{
    SineSynth reference;
    mirel_synth_noteon(reference.synth, 0, 69, 100);
    std::vector<float> left(frames), right(frames);
    mirel_synth_write_float(reference.synth, static_cast<int>(frames), left.data(), 0, 1, right.data(), 0, 1);
    return left;
}

// @p left, played through a driver, holds that note: its pitch and the synthesizer's level
// (past the first @p skip frames, the attack).
inline void expect_sine_note(const std::vector<float> &left, size_t skip)
{
    ASSERT_GT(left.size(), skip + 2000);
    std::vector<float> expected = reference_note(left.size());
    EXPECT_NEAR(zero_crossing_frequency(left, 44100.0, skip), 441.0, 1.0);
    EXPECT_NEAR(rms(left, skip), rms(expected, skip), 0.02 * rms(expected, skip));
}

} // namespace mirel_test
