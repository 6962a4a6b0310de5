// Damaged files through the whole default SoundFont: a valid generated file truncated and
// bit-flipped at many positions, each variant loaded through mirel_synth_sfload in both sample
// loading modes and, when it loads, played on every preset. A variant may fail with messages;
// none may crash, read outside a buffer or leak (the test run uses the sanitizers), and the
// sample cache must be empty again at the end.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "defsfont_support.h"
#include "engine/gen.h"
#include "mirelsynth.h"
#include "sfont/sample_cache.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::sf2_gen;
using mirel_test::sf2_range;
using mirel_test::Sf2Builder;
using mirel_test::Sf2Mod;
using mirel_test::Sf2Sample;
using mirel_test::TestSynth;
using image_t = std::vector<uint8_t>;

// Small, but with every kind of chunk and record: INFO and DMOD, 24-bit data, global zones on
// both levels, modulators, ranges, several samples with loops.
image_t base_image()
{
    Sf2Builder sf2;
    sf2.set_version(2, 4).set_sm24(true);
    sf2.set_default_modulators({{0x0502, MIREL_GEN_ATTENUATION, 960, 0, 0}, {0x0081, MIREL_GEN_PAN, 100, 0, 0}});
    Sf2Sample a;
    a.name = "a";
    a.frames = mirel_test::sf2_sine(24);
    a.loop_start = 2;
    a.loop_end = 20;
    Sf2Sample b;
    b.name = "b";
    b.frames = mirel_test::sf2_ramp(16);
    b.low_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    b.loop_start = 12;
    b.loop_end = 3;
    const int sa = sf2.add_sample(a);
    const int sb = sf2.add_sample(b);
    const Sf2Mod mod{0x0081, MIREL_GEN_PAN, 40, 0, 0};
    const int i0 = sf2.add_instrument({"i0",
                                       {{{sf2_gen(MIREL_GEN_PAN, 30), sf2_gen(MIREL_GEN_SAMPLEMODE, 1)}, {mod}},
                                        {{sf2_range(MIREL_GEN_KEYRANGE, 0, 60), sf2_gen(MIREL_GEN_EXCLUSIVECLASS, 2),
                                          sf2_gen(MIREL_GEN_SAMPLEID, sa)},
                                         {}},
                                        {{sf2_gen(MIREL_GEN_SAMPLEID, sb)}, {mod}}}});
    const int i1 = sf2.add_instrument({"i1", {{{sf2_gen(MIREL_GEN_SAMPLEID, sb)}, {}}}});
    sf2.add_preset({"p0", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i0)}, {mod}}}});
    sf2.add_preset({"p1",
                    1,
                    0,
                    {{{sf2_gen(MIREL_GEN_REVERBSEND, 100)}, {}},
                     {{sf2_range(MIREL_GEN_VELRANGE, 10, 90), sf2_gen(MIREL_GEN_INSTRUMENT, i1)}, {mod}},
                     {{sf2_gen(MIREL_GEN_INSTRUMENT, i0)}, {}}}});
    sf2.add_preset({"drums", 0, 128, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i1)}, {}}}});
    return sf2.build();
}

class DefSfontDamageTest : public mirel_test::LogTest
{
  protected:
    // Loads @p image as a memory file into @p synth; when it loads, plays each preset it has on
    // a channel and renders a little, then stops everything and unloads it. True when it loaded.
    static bool exercise(TestSynth &synth, const image_t &image)
    {
        mirel_test::MemoryFile file("damaged.sf2", image);
        const int id = mirel_synth_sfload(synth, file.name().c_str(), 0);
        if (id == MIREL_FAILED)
            return false;
        mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
        mirel_sfont_iteration_start(sfont);
        int chan = 0;
        while (mirel_preset_t *preset = mirel_sfont_iteration_next(sfont)) {
            if (chan >= 16)
                break;
            // Damage may give a preset any number; a MIDI host can only select 0..127.
            if (mirel_preset_get_num(preset) > 127)
                continue;
            mirel_synth_program_select(synth, chan, id, mirel_preset_get_banknum(preset), mirel_preset_get_num(preset));
            for (int key : {0, 60, 127})
                mirel_synth_noteon(synth, chan, key, 64);
            chan++;
        }
        synth.render(64);
        mirel_synth_all_sounds_off(synth, -1);
        synth.render(64);
        EXPECT_EQ(mirel_synth_sfunload(synth, id, 1), MIREL_OK);
        return true;
    }
};

TEST_F(DefSfontDamageTest, DamagedFilesNeverCrashTheSynthesizer)
{
    const image_t base = base_image();
    const int entries = mirel_samplecache_count();
    {
        // Variants take turns between whole-block loading and dynamic loading.
        TestSynth whole_block({{"synth.dynamic-sample-loading", 0}});
        TestSynth dynamic({{"synth.dynamic-sample-loading", 1}});
        TestSynth *synths[2] = {&whole_block, &dynamic};
        for (TestSynth *synth : synths) {
            // Files come from memory through a default loader of its own, tried first.
            mirel_sfloader_t *loader = new_mirel_defsfloader(synth->settings());
            ASSERT_EQ(mirel_test::use_memory_files(loader), MIREL_OK);
            mirel_synth_add_sfloader(*synth, loader);
            ASSERT_TRUE(exercise(*synth, base));
        }

        std::vector<image_t> variants;
        // Truncations at an odd step, so that every region of the file is cut somewhere.
        for (size_t len = 0; len < base.size(); len += 7)
            variants.emplace_back(base.begin(), base.begin() + static_cast<long>(len));
        // A flipped bit in every byte, the bit moving along.
        for (size_t pos = 0; pos < base.size(); pos++) {
            variants.push_back(base);
            variants.back()[pos] ^= static_cast<uint8_t>(1u << (pos % 8));
        }
        // Whole bytes set to extremes inside the hydra, where numbers become indices, ranges
        // and sample positions.
        size_t hydra = 0;
        for (size_t pos = 0; pos + 4 <= base.size(); pos++)
            if (std::equal(base.begin() + static_cast<long>(pos), base.begin() + static_cast<long>(pos + 4), "pdta"))
                hydra = pos;
        ASSERT_GT(hydra, 0u);
        for (size_t pos = hydra; pos < base.size(); pos++) {
            for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
                variants.push_back(base);
                variants.back()[pos] = value;
            }
        }

        int loaded = 0;
        for (size_t k = 0; k < variants.size(); k++) {
            loaded += exercise(*synths[k % 2], variants[k]);
            if (k % 256 == 255)
                log.clear();
        }
        EXPECT_GT(loaded, 0);
        EXPECT_LT(loaded, static_cast<int>(variants.size()));
        EXPECT_EQ(mirel_test::open_memory_handles(), 0);
    }
    EXPECT_EQ(mirel_samplecache_count(), entries);
}

} // namespace
