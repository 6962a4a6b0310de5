// Renders a few short songs with a SoundFont built here and compares the audio with renders
// stored in tests/data/reference/, made by the synthesizer as it stood before its rendering
// was reworked for speed. The output must stay the same: bit for bit, or, where a change
// legitimately reorders floating-point sums, within 2^-20 of full scale. The largest difference
// is printed either way.
//
// MIREL_WRITE_REFERENCE=DIR writes the renders into DIR instead of comparing them (that is how
// the stored files were made: raw little-endian 32-bit floats, stereo interleaved). When
// TimGM6mb is installed, the start of the demo song rendered with it is compared as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirelsynth.h"
#include "reference/reference_songs.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::ReferenceSong;

// 32-bit floats as stored: little-endian, stereo interleaved.
std::vector<float> read_floats(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); i++) {
        uint32_t bits = 0;
        for (int b = 3; b >= 0; b--)
            bits = (bits << 8) | static_cast<uint8_t>(bytes[4 * i + static_cast<size_t>(b)]);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

bool write_floats(const std::string &path, const std::vector<float> &samples)
{
    std::vector<char> bytes(samples.size() * 4);
    for (size_t i = 0; i < samples.size(); i++) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        for (int b = 0; b < 4; b++)
            bytes[4 * i + static_cast<size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Writes the render (MIREL_WRITE_REFERENCE) or compares it with the stored one.
void check_against_reference(const std::string &name, const std::vector<float> &audio)
{
    ASSERT_EQ(audio.size(), 2u * static_cast<size_t>(mirel_test::reference_frames)) << name << " did not render";
    // A render of (nearly) silence would compare equal to anything silent.
    float loudest = 0.0f;
    for (float v : audio)
        loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.01f) << name << " is nearly silent";

    const std::string file = name + ".f32";
    if (const char *dir = std::getenv("MIREL_WRITE_REFERENCE")) {
        ASSERT_TRUE(write_floats(std::string(dir) + "/" + file, audio));
        std::printf("[ reference] wrote %s/%s (peak %.4f)\n", dir, file.c_str(), loudest);
        return;
    }

    const std::vector<float> reference = read_floats(std::string(MIREL_REFERENCE_DIR) + "/" + file);
    ASSERT_EQ(reference.size(), audio.size()) << file << " is missing or has another length";
    double largest = 0.0;
    size_t where = 0, differing = 0;
    for (size_t i = 0; i < audio.size(); i++) {
        const double d = std::fabs(static_cast<double>(audio[i]) - static_cast<double>(reference[i]));
        if (std::memcmp(&audio[i], &reference[i], 4) != 0)
            differing++;
        if (d > largest) {
            largest = d;
            where = i;
        }
    }
    std::printf("[ reference] %s: %zu of %zu samples differ, largest difference %.3g (2^%.1f) at frame %zu\n",
                name.c_str(), differing, audio.size(), largest, largest > 0 ? std::log2(largest) : -INFINITY,
                where / 2);
    EXPECT_LT(largest, std::ldexp(1.0, -20)) << name << ": frame " << where / 2 << " channel " << where % 2 << " is "
                                             << audio[where] << ", the reference " << reference[where];
}

class ReferenceRender : public ::testing::TestWithParam<ReferenceSong>
{
  protected:
    static void SetUpTestSuite() { font_ = new mirel_test::TempFile(mirel_test::reference_soundfont()); }
    static void TearDownTestSuite()
    {
        delete font_;
        font_ = nullptr;
    }
    static mirel_test::TempFile *font_;
};

mirel_test::TempFile *ReferenceRender::font_ = nullptr;

TEST_P(ReferenceRender, MatchesTheStoredRender)
{
    const ReferenceSong &song = GetParam();
    check_against_reference(song.name, mirel_test::render_reference_song(font_->path(), song));
}

// The demo song with the General MIDI bank that most systems have, when it is installed.
TEST(ReferenceRenderGm, DemoSongWithTimGm6mb)
{
    const char *timgm = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (FILE *f = std::fopen(timgm, "rb"))
        std::fclose(f);
    else
        GTEST_SKIP() << timgm << " is not installed";
    check_against_reference("timgm_demo", mirel_test::render_reference_file(timgm, MIREL_DEMO_MIDI));
}

INSTANTIATE_TEST_SUITE_P(Songs, ReferenceRender, ::testing::ValuesIn(mirel_test::reference_songs()),
                         [](const ::testing::TestParamInfo<ReferenceSong> &info) { return std::string(info.param.name); });

} // namespace
