// The raw file renderer: block sizes and bytes per call, the file's contents against the
// synthesizer's own 16-bit output, creation failures with their messages, the multi-channel
// warning, short writes, and the encoder-quality call.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"

namespace
{

// Reads the whole file and pairs its bytes into little-endian signed 16-bit samples, low byte
// first: the bytes 0x34, 0x12 give 0x1234. A trailing odd byte is dropped by the halving, and a
// file that cannot be opened yields an empty vector.
std::vector<int16_t> read_samples(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Returns the size in bytes from stat, or -1 when stat fails, so a missing file is told apart from
// an empty one.
long file_size(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A synthesizer with a looped sine preset on bank 0, program 0, made from its own settings.
struct SineSynth {
    // Audio groups and channels both take the count given, so 2 makes the synthesizer produce two
    // stereo pairs. A gain of 1 with reverb and chorus switched off leaves only the dry note in
    // the output, which the tests compare sample by sample.
    explicit SineSynth(int period_size = 64, int audio_channels = 1)
    {
        settings = new_mirel_settings();
        mirel_settings_setint(settings, "audio.period-size", period_size);
        mirel_settings_setint(settings, "synth.audio-groups", audio_channels);
        mirel_settings_setint(settings, "synth.audio-channels", audio_channels);
        mirel_settings_setnum(settings, "synth.gain", 1.0);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        synth = new_mirel_synth(settings);
        mirel_test::HostPreset sine;
        sine.name = "sine";
        sine.data = mirel_test::sine_period(100);
        font.add_preset(sine);
        mirel_synth_add_sfont(synth, font.sfont());
    }
    // The handles are freed in the destructor body, which runs before the member font is
    // destroyed, so the sound font outlives the synthesizer that uses it.
    ~SineSynth()
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    // A copy would free the same raw handles a second time.
    SineSynth(const SineSynth &) = delete;
    SineSynth &operator=(const SineSynth &) = delete;

    // A note panned hard left, so that the right channel holds nothing but dither.
    void play_left()
    {
        // Controller 10 is MIDI pan, and value 0 puts the note fully left. Note 69 is then started
        // at the highest velocity, 127.
        mirel_synth_cc(synth, 0, 10, 0);
        mirel_synth_noteon(synth, 0, 69, 127);
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    mirel_test::HostSoundFont font;
};

// Each test works in its own directory made by mkdtemp. Files are named through path(), which
// records them so TearDown can delete them before rmdir, and rmdir only removes an empty
// directory. A file made under any other name would leave the directory behind.
class FileRendererTest : public mirel_test::LogTest
{
  protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/mirel_file_renderer_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &f : created)
            std::remove(f.c_str());
        ::rmdir(dir.c_str());
    }
    std::string path(const std::string &name)
    {
        created.push_back(dir + "/" + name);
        return created.back();
    }

    std::string dir;
    std::vector<std::string> created;
};

// Each frame is two interleaved 16-bit channels, which is 4 bytes. With a period of 100 the file
// grows by 400 bytes per call and reaches 1200 after three calls. The size of 0 right after
// creation shows that the file is created, and emptied, when the renderer is made.
TEST_F(FileRendererTest, EachCallAppendsOnePeriod)
{
    const int period_sizes[] = {64, 100, 1000, 8192};
    for (int period : period_sizes) {
        SCOPED_TRACE(period);
        SineSynth s(period);
        std::string out = path("p" + std::to_string(period) + ".raw");
        mirel_settings_setstr(s.settings, "audio.file.name", out.c_str());
        mirel_file_renderer_t *dev = new_mirel_file_renderer(s.synth);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(file_size(out), 0);
        for (int call = 1; call <= 3; call++) {
            ASSERT_EQ(mirel_file_renderer_process_block(dev), MIREL_OK);
            // Nothing waits in a buffer: the bytes are in the file when the call returns.
            EXPECT_EQ(file_size(out), static_cast<long>(call) * period * 4);
        }
        delete_mirel_file_renderer(dev);
        EXPECT_EQ(file_size(out), 3L * period * 4);
    }
}

TEST_F(FileRendererTest, FileHoldsTheSynthesizersInterleavedSixteenBitOutput)
{
    const int period = 100;
    const int calls = 7;
    // Two synthesizers are built the same way and given the same events. One feeds the renderer,
    // and the other is rendered directly to give the expected output.
    SineSynth rendered(period), reference(period);
    std::string out = path("sine.raw");
    mirel_settings_setstr(rendered.settings, "audio.file.name", out.c_str());
    mirel_file_renderer_t *dev = new_mirel_file_renderer(rendered.synth);
    ASSERT_NE(dev, nullptr);
    rendered.play_left();
    reference.play_left();
    for (int i = 0; i < calls; i++)
        ASSERT_EQ(mirel_file_renderer_process_block(dev), MIREL_OK);
    delete_mirel_file_renderer(dev);

    std::vector<int16_t> left(period * calls), right(period * calls);
    // Renders all 700 frames of the reference into separate left and right buffers. The file must
    // hold the same values interleaved, left first, which makes 1400 samples. Exact equality also
    // requires both synthesizers to produce identical dither.
    ASSERT_EQ(mirel_synth_write_s16(reference.synth, period * calls, left.data(), 0, 1, right.data(), 0, 1), MIREL_OK);
    std::vector<int16_t> samples = read_samples(out);
    ASSERT_EQ(samples.size(), static_cast<size_t>(2 * period * calls));
    int loud_left = 0;
    for (int f = 0; f < period * calls; f++) {
        ASSERT_EQ(samples[2 * f], left[f]) << "frame " << f;
        ASSERT_EQ(samples[2 * f + 1], right[f]) << "frame " << f;
        EXPECT_LE(std::abs(samples[2 * f + 1]), 1) << "frame " << f; // right: dither only
        // More than a quarter of the 700 frames, that is more than 175, must exceed 1000 in
        // magnitude, so the left channel holds the note and not just silence.
        if (std::abs(samples[2 * f]) > 1000)
            loud_left++;
    }
    EXPECT_GT(loud_left, period * calls / 4);
}

// A null synthesizer returns null without logging anything. A missing directory and an absent name
// each fail with an error that names the cause.
TEST_F(FileRendererTest, CreationFailures)
{
    SineSynth s;
    log.clear();
    EXPECT_EQ(new_mirel_file_renderer(nullptr), nullptr);
    for (const auto &e : log.entries())
        ADD_FAILURE() << e.level << ": " << e.text;

    std::string missing = dir + "/no-such-dir/out.raw";
    mirel_settings_setstr(s.settings, "audio.file.name", missing.c_str());
    EXPECT_EQ(new_mirel_file_renderer(s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Failed to open the file '" + missing + "'"));

    log.clear();
    mirel_settings_setstr(s.settings, "audio.file.name", nullptr);
    EXPECT_EQ(new_mirel_file_renderer(s.synth), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "No file name specified"));
    // Counting from the last clear, the missing name produces exactly one message at warning level
    // or above.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 1);
}

TEST_F(FileRendererTest, DefaultFileNameIsTheRawDefault)
{
    char *name = nullptr;
    SineSynth s;
    ASSERT_EQ(mirel_settings_getstr_default(s.settings, "audio.file.name", &name), MIREL_OK);
    EXPECT_STREQ(name, "mirelsynth.raw");
}

// With two stereo pairs the renderer still opens and warns with the pair count, but it writes only
// one pair: 4 calls of 64 frames give 512 samples.
TEST_F(FileRendererTest, SeveralStereoPairsWarnAndWriteTheFirst)
{
    SineSynth s(64, 2);
    std::string out = path("two.raw");
    mirel_settings_setstr(s.settings, "audio.file.name", out.c_str());
    mirel_file_renderer_t *dev = new_mirel_file_renderer(s.synth);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "The file-renderer currently only supports a single stereo channel. "
                                             "You have provided 2 stereo channels. Audio may sound strange or "
                                             "incomplete."));
    s.play_left();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(mirel_file_renderer_process_block(dev), MIREL_OK);
    delete_mirel_file_renderer(dev);
    std::vector<int16_t> samples = read_samples(out);
    ASSERT_EQ(samples.size(), 4u * 64 * 2);
    int loud = 0;
    for (size_t f = 0; f < samples.size() / 2; f++)
        loud += std::abs(samples[2 * f]) > 1000;
    EXPECT_GT(loud, 0); // the note on MIDI channel 0 sounds in the first pair
}

TEST_F(FileRendererTest, ShortWriteIsReportedPerBlock)
{
    // /dev/full accepts the open but fails every write with ENOSPC. This gives a short write on
    // each block without filling a real disk.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    SineSynth s;
    mirel_settings_setstr(s.settings, "audio.file.name", "/dev/full");
    mirel_file_renderer_t *dev = new_mirel_file_renderer(s.synth);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(mirel_file_renderer_process_block(dev), MIREL_FAILED);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Audio output file write error: No space left on device"));
    // Still usable: the next block is attempted and reported the same way.
    EXPECT_EQ(mirel_file_renderer_process_block(dev), MIREL_FAILED);
    // One error is logged per failed block, so a failure does not disable the renderer.
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Audio output file write error: No space left on device"), 2);
    delete_mirel_file_renderer(dev);
}

// Setting an encoding quality fails for every value, whether in range or not, and for a null
// renderer too.
TEST_F(FileRendererTest, EncodingQualityAlwaysFails)
{
    SineSynth s;
    std::string out = path("q.raw");
    mirel_settings_setstr(s.settings, "audio.file.name", out.c_str());
    mirel_file_renderer_t *dev = new_mirel_file_renderer(s.synth);
    ASSERT_NE(dev, nullptr);
    const double qualities[] = {-1.0, 0.0, 0.5, 1.0, 10.0};
    for (double q : qualities) {
        SCOPED_TRACE(q);
        EXPECT_EQ(mirel_file_set_encoding_quality(dev, q), MIREL_FAILED);
        EXPECT_EQ(mirel_file_set_encoding_quality(nullptr, q), MIREL_FAILED);
    }
    delete_mirel_file_renderer(dev);
}

// A null renderer fails processing, is accepted by delete, and leaves the log empty.
TEST_F(FileRendererTest, NullRendererIsHarmless)
{
    EXPECT_EQ(mirel_file_renderer_process_block(nullptr), MIREL_FAILED);
    delete_mirel_file_renderer(nullptr);
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
