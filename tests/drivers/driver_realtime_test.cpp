// The drivers' audio callbacks allocate nothing and never wait for the synthesizer's lock:
// allocations are counted with the sanitizer allocator's hooks on every thread but the test's
// own (which keeps playing notes meanwhile), and the output must keep calling back while the
// test holds the synthesizer's lock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_support.h"
#include "synth/synth.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIREL_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIREL_HAVE_ASAN 1
#endif

#ifdef MIREL_HAVE_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

using mirel_test::SineSynth;

#ifdef MIREL_HAVE_ASAN
thread_local bool control_thread = false;
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void on_malloc(const volatile void *, size_t)
{
    if (counting && !control_thread)
        allocations++;
}

void on_free(const volatile void *)
{
    if (counting && !control_thread)
        allocations++;
}
#endif

class DriverRealTimeTest : public mirel_test::NullOutputTest {};

TEST_F(DriverRealTimeTest, CallbacksNeitherAllocateNorLock)
{
    struct Case {
        const char *driver;
        const char *format;
        bool grant_s16_only;
    };
    const Case cases[] = {{"oboe", "16bits", false},
                          {"oboe", "float", false},
                          {"oboe", "float", true},
                          {"opensles", "16bits", false},
                          {"opensles", "float", false}};
#ifdef MIREL_HAVE_ASAN
    static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(installed);
#endif
    mirel_test::ScopedEnv burst("MIREL_AUDIO_BURST", "64");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.format);
        mirel::platform::null_output_controls controls;
        controls.grant_s16_only = c.grant_s16_only;
        mirel::platform::null_output_set_controls(controls);
        SineSynth s([&](mirel_settings_t *settings) {
            mirel_settings_setstr(settings, "audio.driver", c.driver);
            mirel_settings_setstr(settings, "audio.sample-format", c.format);
            mirel_settings_setint(settings, "synth.polyphony", 24);
            mirel_settings_setint(settings, "synth.cpu-cores", 2);
            mirel_settings_setint(settings, "synth.reverb.active", 1);
            mirel_settings_setint(settings, "synth.chorus.active", 1);
        });
        mirel_audio_driver_t *driver = new_mirel_audio_driver(s.settings, s.synth);
        ASSERT_NE(driver, nullptr);
        // Threads that are still starting allocate inside the runtime; let them settle.
        ASSERT_TRUE(mirel_test::wait_periods(20));

#ifdef MIREL_HAVE_ASAN
        control_thread = true;
        allocations = 0;
        counting = true;
#endif
        uint64_t periods_before = mirel::platform::null_output_now().periods;
        for (int step = 0; step < 300; step++) {
            int chan = step % 16;
            mirel_synth_noteon(s.synth, chan, 30 + step % 60, 40 + step % 80);
            if (step % 3 == 0)
                mirel_synth_noteoff(s.synth, (step + 5) % 16, 30 + (step + 20) % 60);
            if (step % 7 == 0)
                mirel_synth_cc(s.synth, chan, 7, step % 128);
            if (step % 11 == 0)
                mirel_synth_pitch_bend(s.synth, chan, (step * 97) % 16384);
            if (step % 101 == 0)
                mirel_synth_set_chorus(s.synth, step % 20, 2.0, 0.3, 8.0, step % 2);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The output keeps playing while a host thread holds the synthesizer's lock.
        mirel_synth_api_enter(s.synth);
        bool played_while_locked = mirel_test::wait_periods(10, 2.0);
        mirel_synth_api_exit(s.synth);
#ifdef MIREL_HAVE_ASAN
        counting = false;
        control_thread = false;
        EXPECT_EQ(allocations.load(), 0);
#endif
        EXPECT_TRUE(played_while_locked);
        EXPECT_GT(mirel::platform::null_output_now().periods, periods_before + 20);
        delete_mirel_audio_driver(driver);
    }
}

} // namespace
