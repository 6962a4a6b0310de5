// Damaged files: a valid generated file truncated and bit-flipped at many positions, each variant
// opened, parsed and read the way a SoundFont loader would. Any variant may be rejected with a
// message; none may crash, read outside a buffer, allocate without bound or leak (the test run
// uses the address and undefined-behaviour sanitizers).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "sfont/sf2_reader.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::sf2_gen;
using mirel_test::sf2_range;
using mirel_test::Sf2Builder;
using mirel_test::Sf2Mod;
using mirel_test::Sf2Sample;
using image_t = std::vector<uint8_t>;

mirel_sfont_t *load_nothing(mirel_sfloader_t *, const char *)
{
    return nullptr;
}

// Small, but with every kind of chunk and record: INFO texts and DMOD, 24-bit data, global
// zones, modulators on both levels, several samples.
image_t base_image()
{
    Sf2Builder sf2;
    sf2.set_version(2, 4).set_rom_version(1, 0).set_sm24(true).add_info("ICMT", "damaged on purpose");
    sf2.set_default_modulators({{0x0502, MIREL_GEN_ATTENUATION, 960, 0, 0}});
    Sf2Sample a;
    a.name = "a";
    a.frames = mirel_test::sf2_sine(12);
    a.loop_start = 2;
    a.loop_end = 10;
    Sf2Sample b;
    b.name = "b";
    b.frames = mirel_test::sf2_ramp(9);
    b.low_bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    b.loop_start = 7;
    b.loop_end = 3;
    const int sa = sf2.add_sample(a);
    const int sb = sf2.add_sample(b);
    const Sf2Mod mod{0x0081, MIREL_GEN_PAN, 40, 0, 0};
    const int i0 = sf2.add_instrument({"i0",
                                       {{{sf2_gen(MIREL_GEN_PAN, 30)}, {mod}},
                                        {{sf2_range(MIREL_GEN_KEYRANGE, 0, 60), sf2_gen(MIREL_GEN_SAMPLEID, sa)}, {}},
                                        {{sf2_gen(MIREL_GEN_SAMPLEID, sb)}, {mod}}}});
    const int i1 = sf2.add_instrument({"i1", {{{sf2_gen(MIREL_GEN_SAMPLEID, sb)}, {}}}});
    sf2.add_preset({"p0", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i0)}, {mod}}}});
    sf2.add_preset({"p1",
                    5,
                    8,
                    {{{sf2_gen(MIREL_GEN_REVERBSEND, 100)}, {}},
                     {{sf2_range(MIREL_GEN_VELRANGE, 10, 90), sf2_gen(MIREL_GEN_INSTRUMENT, i1)}, {mod}}}});
    return sf2.build();
}

// Opens, parses and reads every usable sample of @p image as a loader would. Returns true when
// the hydra was parsed.
bool exercise(const image_t &image, mirel_sfloader_t *loader)
{
    mirel_test::MemoryFile file("damaged.sf2", image);
    mirel_sf2_file_t *sf = mirel_sf2_open(file.name().c_str(), &loader->file_callbacks);
    if (sf == nullptr)
        return false;
    const bool parsed = mirel_sf2_parse_hydra(sf) == MIREL_OK;
    if (parsed) {
        // Touch every record so that the sanitizers see any read of bad memory.
        unsigned long sum = 0;
        for (const auto &p : sf->presets)
            for (const auto &z : p.zones) {
                for (const auto &g : z.gens)
                    sum += g.id + g.amount;
                for (const auto &m : z.mods)
                    sum += m.src + m.dest + m.amtsrc + m.trans + static_cast<unsigned long>(m.amount);
            }
        for (const auto &i : sf->insts)
            for (const auto &z : i.zones)
                for (const auto &g : z.gens)
                    sum += g.id + g.amount;
        for (const auto &h : sf->samples) {
            mirel_sample_t sample{};
            std::memcpy(sample.name, h.name, sizeof sample.name);
            sample.start = h.start;
            sample.end = h.end > 0 ? h.end - 1 : 0;
            sample.loop_start = h.loopstart;
            sample.loop_end = h.loopend;
            sample.sample_type = h.sampletype;
            if (mirel_sf2_check_sample(&sample, sf->samplesize) != MIREL_OK)
                continue;
            mirel_sf2_fix_loop(&sample, sf->samplesize);
            int16_t *data16 = nullptr;
            uint8_t *data24 = nullptr;
            const int frames =
                mirel_sf2_read_frames(sf, sample.start, sample.end, sample.sample_type, &data16, &data24);
            for (int f = 0; f < frames; f++)
                sum += static_cast<uint16_t>(data16[f]) + (data24 ? data24[f] : 0);
            std::free(data16);
            std::free(data24);
        }
        for (const auto &t : sf->info)
            sum += t.data.size();
        EXPECT_GE(sum, 0u);
    }
    mirel_sf2_close(sf);
    return parsed;
}

class Sf2Damage : public mirel_test::LogTest
{
  protected:
    void SetUp() override
    {
        loader = new_mirel_sfloader(load_nothing, delete_mirel_sfloader);
        ASSERT_NE(loader, nullptr);
        ASSERT_EQ(mirel_test::use_memory_files(loader), MIREL_OK);
        base = base_image();
        ASSERT_TRUE(exercise(base, loader));
        ASSERT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
    }
    void TearDown() override
    {
        delete_mirel_sfloader(loader);
        EXPECT_EQ(mirel_test::open_memory_handles(), 0);
    }

    mirel_sfloader_t *loader = nullptr;
    image_t base;
};

void set_riff_size(image_t &image)
{
    if (image.size() < 8)
        return;
    const uint32_t size = static_cast<uint32_t>(image.size() - 8);
    for (int i = 0; i < 4; i++)
        image[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
}

TEST_F(Sf2Damage, TruncatedFilesAreRejectedCleanly)
{
    int parsed = 0;
    for (size_t len = 0; len < base.size(); len++) {
        SCOPED_TRACE(len);
        image_t cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len));
        // Without its RIFF size repaired a cut file fails at once; with it, the parse runs
        // into the missing bytes wherever they are.
        if (len % 16 == 0) {
            EXPECT_FALSE(exercise(cut, loader));
        }
        set_riff_size(cut);
        parsed += exercise(cut, loader);
        log.clear();
    }
    // Only cuts inside the trailing sample headers or beyond can still parse.
    EXPECT_LT(parsed, 100);
}

TEST_F(Sf2Damage, BitFlipsAnywhereNeverBreakTheReader)
{
    // A fixed linear congruential sequence keeps the variants the same on every run.
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int parsed = 0;
    for (int variant = 0; variant < 2500; variant++) {
        image_t image = base;
        const int flips = 1 + static_cast<int>(next() % 3);
        for (int f = 0; f < flips; f++) {
            const size_t at = next() % image.size();
            image[at] = static_cast<uint8_t>(image[at] ^ (1u << (next() % 8)));
        }
        SCOPED_TRACE(variant);
        parsed += exercise(image, loader);
        log.clear();
    }
    // Most flips land in sample data, names or amounts, which the reader takes as they are.
    EXPECT_GT(parsed, 0);
}

TEST_F(Sf2Damage, WholeBytesSetToExtremes)
{
    // 0x00 and 0xFF in every byte position reach the size fields' extremes directly.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
        for (size_t at = 0; at < base.size(); at++) {
            image_t image = base;
            if (image[at] == value)
                continue;
            image[at] = value;
            SCOPED_TRACE(at);
            exercise(image, loader);
            log.clear();
        }
    }
}

} // namespace
