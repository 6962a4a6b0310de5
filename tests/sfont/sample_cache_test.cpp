// The sample data cache and the two loading modes of the default SoundFont: sharing between
// synthesizers, new entries for files changed on disk, dynamic loading on selection and
// pinning with unloading after the last voice, disabled samples, memory locking.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "defsfont_support.h"
#include "mirelsynth.h"
#include "sfont/sample_cache.h"
#include "sfont/sf2_font.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::sf2_gen;
using mirel_test::Sf2Builder;
using mirel_test::Sf2Sample;
using mirel_test::TempFile;
using mirel_test::TestSynth;

// Two presets with a sample each: program 0 plays "a", program 1 plays "b"; program 2 plays
// "c", which a build may mark compressed.
Sf2Builder two_presets(uint16_t c_type = 1)
{
    Sf2Builder sf2;
    int idx[3];
    const char *names[3] = {"a", "b", "c"};
    for (int k = 0; k < 3; k++) {
        Sf2Sample s;
        s.name = names[k];
        s.frames = mirel_test::sf2_sine(100 + 10 * k);
        s.loop_start = 10;
        s.loop_end = 90;
        s.type = k == 2 ? c_type : 1;
        idx[k] = sf2.add_sample(s);
        const int inst =
            sf2.add_instrument({std::string("i") + names[k],
                                {{{sf2_gen(MIREL_GEN_SAMPLEMODE, 1), sf2_gen(MIREL_GEN_SAMPLEID, idx[k])}, {}}}});
        sf2.add_preset(
            {std::string("p") + names[k], static_cast<uint16_t>(k), 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, inst)}, {}}}});
    }
    return sf2;
}

mirel_sample_t *sample_named(mirel_sf2_font_t *font, const char *name)
{
    for (mirel_sample_t *s : font->samples)
        if (std::string(s->name) == name)
            return s;
    return nullptr;
}

class SampleCacheTest : public mirel_test::LogTest
{
  protected:
    void SetUp() override { baseline_ = mirel_samplecache_count(); }
    void TearDown() override { EXPECT_EQ(mirel_samplecache_count(), baseline_) << "cache entries left behind"; }

    // Finishes every voice: stops them, renders until the mixer lets them go, and makes a
    // public call that takes them back.
    static void finish_voices(TestSynth &synth)
    {
        mirel_synth_all_sounds_off(synth, -1);
        synth.render(256);
        synth.voices();
    }

    int baseline_ = 0;
};

TEST_F(SampleCacheTest, SynthesizersShareOneCopyOfAnUnchangedFile)
{
    TempFile file(mirel_test::basic_sf2().build());
    auto first = std::make_unique<TestSynth>();
    TestSynth second;
    const int id1 = mirel_synth_sfload(*first, file.path().c_str(), 1);
    const int id2 = mirel_synth_sfload(second, file.path().c_str(), 1);
    ASSERT_GE(id1, 1);
    ASSERT_GE(id2, 1);

    const int16_t *data = mirel_test::sf2_font(*first, id1)->sampledata;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mirel_test::sf2_font(second, id2)->sampledata, data);
    EXPECT_EQ(mirel_samplecache_count(), baseline_ + 1);
    EXPECT_EQ(mirel_samplecache_use_count(data), 2);
    // Every sample points into the shared block.
    EXPECT_EQ(mirel_test::sf2_font(second, id2)->samples[0]->data, data);

    first.reset();
    EXPECT_EQ(mirel_samplecache_use_count(data), 1);
    ASSERT_EQ(mirel_synth_noteon(second, 0, 60, 100), MIREL_OK);
    EXPECT_GT(mirel_test::peak(second.render(2048)), 0.01);
}

TEST_F(SampleCacheTest, FileChangedOnDiskGetsANewEntry)
{
    TempFile file(mirel_test::basic_sf2().build());
    TestSynth first, second;
    const int id1 = mirel_synth_sfload(first, file.path().c_str(), 1);
    ASSERT_GE(id1, 1);

    struct stat st;
    ASSERT_EQ(stat(file.path().c_str(), &st), 0);
    struct utimbuf times;
    times.actime = st.st_atime;
    times.modtime = st.st_mtime + 100;
    ASSERT_EQ(utime(file.path().c_str(), &times), 0);

    const int id2 = mirel_synth_sfload(second, file.path().c_str(), 1);
    ASSERT_GE(id2, 1);
    const int16_t *old_data = mirel_test::sf2_font(first, id1)->sampledata;
    const int16_t *new_data = mirel_test::sf2_font(second, id2)->sampledata;
    EXPECT_NE(old_data, new_data);
    EXPECT_EQ(mirel_samplecache_count(), baseline_ + 2);
    EXPECT_EQ(mirel_samplecache_use_count(old_data), 1);
    EXPECT_EQ(mirel_samplecache_use_count(new_data), 1);
}

TEST_F(SampleCacheTest, DynamicLoadingFollowsSelectionsAndVoices)
{
    TempFile file(two_presets().build());
    TestSynth synth({{"synth.dynamic-sample-loading", 1}});
    const int id = mirel_synth_sfload(synth, file.path().c_str(), 0);
    ASSERT_GE(id, 1);
    mirel_sf2_font_t *font = mirel_test::sf2_font(synth, id);
    mirel_sample_t *a = sample_named(font, "a");
    mirel_sample_t *b = sample_named(font, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Nothing is in memory until a preset needs it.
    EXPECT_EQ(font->sampledata, nullptr);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(mirel_samplecache_count(), baseline_);

    // Selected on two channels: loaded once.
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_program_select(synth, 1, id, 0, 0), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Selected preset 'pa' on channel 0"));
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Selected preset 'pa' on channel 1"));
    ASSERT_NE(a->data, nullptr);
    EXPECT_EQ(a->preset_count, 2);
    EXPECT_EQ(mirel_samplecache_count(), baseline_ + 1);
    EXPECT_EQ(mirel_samplecache_use_count(a->data), 1);
    EXPECT_EQ(b->data, nullptr);
    // The sample's own buffer, with its loop moved along.
    EXPECT_EQ(a->start, 0u);
    EXPECT_EQ(a->end, 99u);
    EXPECT_EQ(a->loop_start, 10u);
    EXPECT_EQ(a->loop_end, 90u);
    EXPECT_TRUE(a->amplitude_valid);

    // Deselected from one channel: still needed by the other.
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 1), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Deselected preset 'pa' from channel 0"));
    EXPECT_NE(a->data, nullptr);
    EXPECT_NE(b->data, nullptr);

    // Deselected from the second while a note plays: kept until the voice ends.
    ASSERT_EQ(mirel_synth_noteon(synth, 1, 60, 100), MIREL_OK);
    EXPECT_GT(mirel_test::peak(synth.render(1024)), 0.01);
    ASSERT_EQ(mirel_synth_program_select(synth, 1, id, 0, 1), MIREL_OK);
    EXPECT_EQ(a->preset_count, 0);
    EXPECT_NE(a->data, nullptr);
    EXPECT_FALSE(log.contains(MIREL_LOG_DEBUG, "Unloading sample 'a'"));
    finish_voices(synth);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Unloading sample 'a'"));
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(mirel_samplecache_count(), baseline_ + 1); // b's entry

    // Selecting it again loads it again.
    ASSERT_EQ(mirel_synth_program_select(synth, 2, id, 0, 0), MIREL_OK);
    EXPECT_NE(a->data, nullptr);
    EXPECT_EQ(mirel_samplecache_use_count(a->data), 1);
}

// A preset deselected while its note sounds and selected again before the note ends: the
// sample stays loaded throughout and holds one use of its cache entry.
TEST_F(SampleCacheTest, ReselectingWhileAVoiceStillPlaysDoesNotLoadTwice)
{
    TempFile file(two_presets().build());
    TestSynth synth({{"synth.dynamic-sample-loading", 1}});
    const int id = mirel_synth_sfload(synth, file.path().c_str(), 0);
    ASSERT_GE(id, 1);
    mirel_sample_t *a = sample_named(mirel_test::sf2_font(synth, id), "a");
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 1), MIREL_OK);
    const int16_t *data = a->data;
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 0), MIREL_OK);
    EXPECT_EQ(a->data, data);
    EXPECT_EQ(mirel_samplecache_use_count(data), 1);
    finish_voices(synth);
    EXPECT_NE(a->data, nullptr); // still selected
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 1), MIREL_OK);
    EXPECT_EQ(a->data, nullptr);
}

TEST_F(SampleCacheTest, PinningLoadsUntilUnpinned)
{
    TempFile file(two_presets().build());
    TestSynth synth({{"synth.dynamic-sample-loading", 1}});
    const int id = mirel_synth_sfload(synth, file.path().c_str(), 0);
    ASSERT_GE(id, 1);
    mirel_sample_t *b = sample_named(mirel_test::sf2_font(synth, id), "b");

    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 1), MIREL_OK);
    EXPECT_NE(b->data, nullptr);
    EXPECT_EQ(b->preset_count, 1);
    // Pinning twice does nothing more.
    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 1), MIREL_OK);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Pinning preset 'pb'"), 1);
    EXPECT_EQ(b->preset_count, 1);

    EXPECT_EQ(mirel_synth_unpin_preset(synth, id, 0, 1), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Unpinning preset 'pb'"));
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(mirel_synth_unpin_preset(synth, id, 0, 1), MIREL_OK);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Unpinning preset 'pb'"), 1);

    // A SoundFont freed with a pinned preset gives its data back (the fixture checks the cache).
    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 1), MIREL_OK);
    EXPECT_EQ(mirel_synth_sfunload(synth, id, 1), MIREL_OK);
}

// A sample whose data cannot be read (here: a compressed one, which this library does not
// decode) is disabled and never played, in both loading modes.
TEST_F(SampleCacheTest, SampleThatCannotBeLoadedIsDisabled)
{
    TempFile file(two_presets(0x11).build());
    for (int dynamic : {0, 1}) {
        SCOPED_TRACE(dynamic);
        log.clear();
        TestSynth synth({{"synth.dynamic-sample-loading", dynamic}});
        const int id = mirel_synth_sfload(synth, file.path().c_str(), 0);
        ASSERT_GE(id, 1);
        mirel_sample_t *c = sample_named(mirel_test::sf2_font(synth, id), "c");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 2), MIREL_OK);
        EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Unable to load sample 'c', disabling"), 1);
        EXPECT_EQ(c->start, 0u);
        EXPECT_EQ(c->end, 0u);
        EXPECT_EQ(c->data, nullptr);
        // Later selections skip it without trying again.
        ASSERT_EQ(mirel_synth_program_select(synth, 1, id, 0, 2), MIREL_OK);
        EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Unable to load sample 'c', disabling"), 1);
        EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
        EXPECT_TRUE(synth.voices().empty());
        // The other samples play.
        ASSERT_EQ(mirel_synth_program_select(synth, 2, id, 0, 0), MIREL_OK);
        EXPECT_EQ(mirel_synth_noteon(synth, 2, 60, 100), MIREL_OK);
        EXPECT_EQ(synth.voices().size(), 1u);
    }
}

// The file vanished after loading: selecting fails, and the counts it took come back, so
// that the file can still be used once it is there again.
TEST_F(SampleCacheTest, UnreadableFileAtSelectionKeepsCountsBalanced)
{
    const std::vector<uint8_t> image = two_presets().build();
    auto file = std::make_unique<TempFile>(image);
    const std::string path = file->path();
    TestSynth synth({{"synth.dynamic-sample-loading", 1}});
    const int id = mirel_synth_sfload(synth, path.c_str(), 0);
    ASSERT_GE(id, 1);
    mirel_sample_t *a = sample_named(mirel_test::sf2_font(synth, id), "a");
    ASSERT_EQ(std::remove(path.c_str()), 0);

    mirel_synth_program_select(synth, 0, id, 0, 0);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open Soundfont file"));
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    EXPECT_TRUE(synth.voices().empty());
    mirel_sample_t *b = sample_named(mirel_test::sf2_font(synth, id), "b");
    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 1), MIREL_FAILED);
    EXPECT_EQ(b->preset_count, 0);
    mirel_synth_program_select(synth, 0, id, 0, 2);
    EXPECT_EQ(a->preset_count, 0);

    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    ASSERT_EQ(mirel_synth_program_select(synth, 0, id, 0, 0), MIREL_OK);
    EXPECT_NE(a->data, nullptr);
    EXPECT_EQ(a->preset_count, 1);
}

TEST_F(SampleCacheTest, LockingMemoryNeverFailsALoad)
{
    // Whether this process may lock memory at all decides what to expect. (The system call, as
    // the cache makes it: sanitizers turn the library function into a no-op.)
    std::vector<int16_t> probe(4096);
    const bool can_lock = syscall(SYS_mlock, probe.data(), probe.size() * sizeof(int16_t)) == 0;
    if (can_lock)
        syscall(SYS_munlock, probe.data(), probe.size() * sizeof(int16_t));

    TempFile file(mirel_test::basic_sf2().build());
    for (int lock : {0, 1}) {
        SCOPED_TRACE(lock);
        log.clear();
        TestSynth synth({{"synth.lock-memory", lock}});
        const int id = mirel_synth_sfload(synth, file.path().c_str(), 1);
        ASSERT_GE(id, 1);
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
        EXPECT_FALSE(log.contains(MIREL_LOG_WARN, "Failed to pin the sample data to RAM; swapping is possible."));
        EXPECT_EQ(mirel_samplecache_is_locked(mirel_test::sf2_font(synth, id)->sampledata), lock && can_lock ? 1 : 0);
    }
}

// Makes this process unable to lock more than @p bytes of memory: no privilege to ignore the
// limit, and the limit itself. Only for a child process of a death test: it cannot be undone.
void restrict_memory_locking(rlim_t bytes)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) == 0) {
        caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        syscall(SYS_capset, &header, caps);
    }
    struct rlimit limit {
        bytes, bytes
    };
    setrlimit(RLIMIT_MEMLOCK, &limit);
}

// Loads a whole-block file of 40000 16-bit frames with 24-bit data while locking at most
// @p limit bytes; exits with 0 when the outcome matches.
[[noreturn]] void load_with_lock_limit(rlim_t limit, bool expect_warning)
{
    restrict_memory_locking(limit);
    mirel_test::LogCapture log;
    Sf2Builder sf2;
    sf2.set_version(2, 4).set_sm24(true);
    Sf2Sample s;
    s.name = "long";
    s.frames = mirel_test::sf2_sine(40000);
    const int idx = sf2.add_sample(s);
    const int inst = sf2.add_instrument({"i", {{{sf2_gen(MIREL_GEN_SAMPLEID, idx)}, {}}}});
    sf2.add_preset({"p", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, inst)}, {}}}});
    int failures = 0;
    {
        TempFile file(sf2.build());
        TestSynth synth({{"synth.lock-memory", 1}});
        const int id = mirel_synth_sfload(synth, file.path().c_str(), 0);
        failures += id < 1;
        if (id >= 1) {
            mirel_sf2_font_t *font = mirel_test::sf2_font(synth, id);
            failures += font->sample24data == nullptr;
            failures += mirel_samplecache_is_locked(font->sampledata) != 0;
        }
        failures += log.contains(MIREL_LOG_WARN, "Failed to pin the sample data to RAM; swapping is possible.") !=
                    expect_warning;
        failures += log.count_at_or_above(MIREL_LOG_WARN) != (expect_warning ? 1 : 0);
    }
    _exit(failures == 0 ? 0 : 1);
}

using SampleCacheDeathTest = SampleCacheTest;

// Without the right to lock the 16-bit data the load succeeds silently; when only the 24-bit
// data cannot be locked, the 16-bit lock is undone and a warning says so.
TEST_F(SampleCacheDeathTest, MemoryThatCannotBeLockedNeverFailsALoad)
{
#if defined(MIREL_TEST_EMULATED)
    // The emulator cannot start the test program afresh (which is what "threadsafe" does), so
    // the child is a plain fork; each test runs in a process of its own under ctest.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_EXIT(load_with_lock_limit(0, false), ::testing::ExitedWithCode(0), "");
    // Room for the 16-bit buffer (80092 bytes: 20 or 21 pages) but not for both buffers.
    EXPECT_EXIT(load_with_lock_limit(22 * 4096, true), ::testing::ExitedWithCode(0), "");
}

// Whole-block data of a file on disk is mapped from it rather than copied: the same frames,
// the same sound as data read through other file callbacks, and the same accounting. A loop's
// peak (which decides when a released voice is inaudible) is measured when the sample first
// plays, not at loading.
TEST_F(SampleCacheTest, DataMappedFromTheFilePlaysAsDataRead)
{
    Sf2Builder sf2;
    sf2.set_version(2, 4).set_sm24(true);
    Sf2Sample s;
    s.name = "long";
    s.frames = mirel_test::sf2_ramp(40000, -20000, 20000);
    for (int i = 0; i < 40000; i++)
        s.low_bytes.push_back(static_cast<uint8_t>(i * 3));
    s.loop_start = 1000;
    s.loop_end = 39000;
    const int idx = sf2.add_sample(s);
    const int inst = sf2.add_instrument(
        {"i", {{{sf2_gen(MIREL_GEN_SAMPLEMODE, 1), sf2_gen(MIREL_GEN_VOLENVRELEASE, -2000), sf2_gen(MIREL_GEN_SAMPLEID, idx)},
                {}}}});
    sf2.add_preset({"p", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, inst)}, {}}}});
    const std::vector<uint8_t> image = sf2.build();
    TempFile file(image);
    mirel_test::MemoryFile memory("memory.sf2", image);

    TestSynth mapped, read;
    mirel_sfloader_t *loader = new_mirel_defsfloader(read.settings());
    ASSERT_EQ(mirel_test::use_memory_files(loader), MIREL_OK);
    mirel_synth_add_sfloader(read, loader);
    const int64_t bytes_before = mirel_samplecache_bytes();
    const int id_mapped = mirel_synth_sfload(mapped, file.path().c_str(), 1);
    const int id_read = mirel_synth_sfload(read, memory.name().c_str(), 1);
    ASSERT_GE(id_mapped, 1);
    ASSERT_GE(id_read, 1);
    mirel_sf2_font_t *font_mapped = mirel_test::sf2_font(mapped, id_mapped);
    mirel_sf2_font_t *font_read = mirel_test::sf2_font(read, id_read);
    const size_t frames = sf2.sample_data_frames();
    ASSERT_NE(font_mapped->sample24data, nullptr);
    EXPECT_EQ(std::memcmp(font_mapped->sampledata, font_read->sampledata, frames * 2), 0);
    EXPECT_EQ(std::memcmp(font_mapped->sample24data, font_read->sample24data, frames), 0);
    EXPECT_EQ(mirel_samplecache_bytes() - bytes_before, static_cast<int64_t>(2 * frames * 3));

    mirel_sample_t *sample = font_mapped->samples[0];
    EXPECT_EQ(sample->amplitude_valid, 0);
    for (TestSynth *synth : {&mapped, &read})
        ASSERT_EQ(mirel_synth_noteon(*synth, 0, 67, 100), MIREL_OK);
    EXPECT_EQ(sample->amplitude_valid, 1);
    EXPECT_EQ(sample->amplitude_that_reaches_noise_floor, font_read->samples[0]->amplitude_that_reaches_noise_floor);
    std::vector<float> a = mapped.render(4096), b = read.render(4096);
    for (TestSynth *synth : {&mapped, &read})
        mirel_synth_noteoff(*synth, 0, 67);
    for (int block = 0; block < 20; block++) {
        std::vector<float> more_a = mapped.render(4096), more_b = read.render(4096);
        a.insert(a.end(), more_a.begin(), more_a.end());
        b.insert(b.end(), more_b.begin(), more_b.end());
    }
    EXPECT_GT(mirel_test::peak(a), 0.01);
    EXPECT_EQ(a, b);
    EXPECT_EQ(mapped.voices().size(), read.voices().size());
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

TEST_F(SampleCacheTest, ReleasingUnknownDataFails)
{
    int16_t unknown[4] = {};
    EXPECT_EQ(mirel_samplecache_release(unknown), MIREL_FAILED);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Trying to free sample data not found in cache."));
}

} // namespace
