// The SoundFont 2 file reader: structure checks with their messages, INFO and sdta handling, the
// zone rules for generators, preset order, sample data reading, sample header checks and loop
// repair. Files are built in memory with the SoundFont builder and served through memory file
// callbacks.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "sfont/sf2_reader.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::ByteWriter;
using mirel_test::LogTest;
using mirel_test::sf2_gen;
using mirel_test::sf2_range;
using mirel_test::Sf2Builder;
using mirel_test::Sf2Gen;
using mirel_test::Sf2Mod;
using mirel_test::Sf2Sample;
using mirel_test::Sf2Zone;

using image_t = std::vector<uint8_t>;

// Deleter for sf2_ptr that closes the reader through mirel_sf2_close, which releases its file
// handle. std::unique_ptr calls a deleter only for a non-null pointer, so a failed open never
// reaches mirel_sf2_close. Every sf2_ptr must be gone before TearDown, because TearDown expects no
// memory handle to be left open.
struct sf2_closer {
    void operator()(mirel_sf2_file_t *sf) const { mirel_sf2_close(sf); }
};
using sf2_ptr = std::unique_ptr<mirel_sf2_file_t, sf2_closer>;

// Font-loading callback that returns null for any name. The loader exists only for its
// file_callbacks table, which the reader is given directly, so no font is ever loaded through it.
mirel_sfont_t *load_nothing(mirel_sfloader_t *, const char *)
{
    return nullptr;
}

// Failure injection around the memory callbacks: the nth call (counted from 1) of a kind fails.
struct failures {
    // Which call of each kind should fail, counted from 1. Each counter is pre-incremented before
    // the compare, so it is at least 1 there. A target of 0 therefore never matches and that kind
    // of call always goes through.
    int seek_end = 0; // seeks from the end
    int seek_set = 0; // seeks from the start
    int tell = 0;
    // Running counts of calls per kind. They start at zero whenever the whole struct is replaced:
    // by failures{} in SetUp, or by a case's brace list such as {0, 2, 0}, which sets only the
    // three targets.
    int seek_end_calls = 0, seek_set_calls = 0, tell_calls = 0;
} inject;

// Copy of the memory callbacks taken in SetUp. The failing wrappers forward to it once they decide
// not to fail. The mapping test also installs it as a table whose handles are not real files.
mirel_file_callbacks_t memory_callbacks;

// Origin 2 counts only seeks from the end and origin 0 only seeks from the start, the stdio
// SEEK_END and SEEK_SET values; seeks from the current position pass uncounted. The &&
// short-circuits, so a counter moves only on its own origin. With seek_set = 2, the first seek
// from the start succeeds and the second returns MIREL_FAILED.
int failing_seek(void *handle, int64_t offset, int origin)
{
    if (origin == 2 && ++inject.seek_end_calls == inject.seek_end)
        return MIREL_FAILED;
    if (origin == 0 && ++inject.seek_set_calls == inject.seek_set)
        return MIREL_FAILED;
    return memory_callbacks.seek(handle, offset, origin);
}

// Fails the nth position query by returning -1 instead of an offset. Every other query is
// forwarded to the memory callbacks.
int64_t failing_tell(void *handle)
{
    if (++inject.tell_calls == inject.tell)
        return -1;
    return memory_callbacks.tell(handle);
}

// Fixture for tests that read files from memory. It installs the memory file callbacks on a fresh
// loader, serves one image at a time under the name "test.sf2", and counts warnings and errors
// through the captured log.
class Sf2Reader : public LogTest
{
  protected:
    void SetUp() override
    {
        loader = new_mirel_sfloader(load_nothing, delete_mirel_sfloader);
        ASSERT_NE(loader, nullptr);
        ASSERT_EQ(mirel_test::use_memory_files(loader), MIREL_OK);
        // Taken after use_memory_files has installed the memory callbacks. The wrappers must
        // forward to those, not to the loader's defaults.
        memory_callbacks = loader->file_callbacks;
        // Clears targets and counters left by an earlier test, so a plain open in this test never
        // hits an injected failure.
        inject = failures{};
    }

    void TearDown() override
    {
        // Test-body locals such as sf2_ptr are destroyed before TearDown runs, so every reader is
        // closed by now. The served MemoryFile member is still alive, and its handles must all
        // have been closed through the reader.
        delete_mirel_sfloader(loader);
        EXPECT_EQ(mirel_test::open_memory_handles(), 0);
    }

    // Serves @p image as "test.sf2" for the rest of the test.
    void serve(const image_t &image)
    {
        // Destroys the previously served file first, so two MemoryFile objects named "test.sf2"
        // never exist at the same time.
        file.reset();
        file = std::make_unique<mirel_test::MemoryFile>("test.sf2", image);
    }

    sf2_ptr open(const image_t &image)
    {
        serve(image);
        // A null result from mirel_sf2_open becomes an empty sf2_ptr; callers test it against
        // nullptr.
        return sf2_ptr(mirel_sf2_open("test.sf2", &loader->file_callbacks));
    }

    // Opens and parses the hydra; null when either step fails.
    sf2_ptr parse(const image_t &image)
    {
        sf2_ptr sf = open(image);
        // On a failed hydra parse, returning nullptr destroys sf and closes the file here. Callers
        // only see null and cannot inspect the half-parsed reader.
        if (sf == nullptr || mirel_sf2_parse_hydra(sf.get()) != MIREL_OK)
            return nullptr;
        return sf;
    }

    // Warnings plus errors, but not info or debug lines. Tests compare it with the exact number of
    // messages they expect, so any extra complaint fails the test.
    int problems() const { return log.count_at_or_above(MIREL_LOG_WARN); }

    mirel_sfloader_t *loader = nullptr;
    std::unique_ptr<mirel_test::MemoryFile> file;
};

// Two samples, two instruments (one with a global zone) and three presets (one with a global
// zone), with modulators on both levels.
Sf2Builder rich_sf2()
{
    // Builds the same small but complete bank for each test that calls it. Callers may change the
    // returned builder before build().
    Sf2Builder sf2;
    Sf2Sample sine;
    sine.name = "sine";
    sine.frames = mirel_test::sf2_sine(64);
    sine.loop_start = 8;
    sine.loop_end = 56;
    sine.original_pitch = 69;
    // A negative pitch correction checks that the reader keeps the sign of this one-byte field;
    // the first test expects pitchadj of -7.
    sine.pitch_correction = -7;
    sine.rate = 22050;
    Sf2Sample ramp;
    ramp.name = "ramp";
    ramp.frames = mirel_test::sf2_ramp(40);
    // Type 2 is read back unchanged as sampletype 2 in the first test. The sine keeps the
    // builder's default type, which reads back as 1.
    ramp.type = 2;
    const int s0 = sf2.add_sample(sine);
    const int s1 = sf2.add_sample(ramp);

    // Sf2Mod fields run source, destination, amount, amount source, transform. The
    // default-modulator test checks them in that order.
    Sf2Mod vel_to_attenuation{0x0502, MIREL_GEN_ATTENUATION, 960, 0, 0};
    Sf2Mod cc1_to_vibrato{0x0081, MIREL_GEN_VIBLFOTOPITCH, 50, 0, 0};
    // The first zone has no SAMPLEID, which makes it a global zone. The two zones after it split
    // the keyboard at 63/64, and the upper one also overrides the root key.
    const int i0 = sf2.add_instrument(
        {"lead",
         {{{sf2_gen(MIREL_GEN_PAN, -100)}, {cc1_to_vibrato}},
          {{sf2_range(MIREL_GEN_KEYRANGE, 0, 63), sf2_gen(MIREL_GEN_SAMPLEID, s0)}, {vel_to_attenuation}},
          {{sf2_range(MIREL_GEN_KEYRANGE, 64, 127), sf2_gen(MIREL_GEN_OVERRIDEROOTKEY, 60),
            sf2_gen(MIREL_GEN_SAMPLEID, s1)},
           {}}}});
    const int i1 = sf2.add_instrument({"pad", {{{sf2_gen(MIREL_GEN_SAMPLEID, s1)}, {}}}});

    // Presets are added out of bank/program order. The fields are name, program, bank, then zones.
    // In file order they are (bank 128, prog 0), (0, 3), (0, 1); the reader must return them as
    // pad, lead, drums.
    sf2.add_preset({"drums", 0, 128, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i1)}, {}}}});
    sf2.add_preset({"lead",
                    3,
                    0,
                    {{{sf2_gen(MIREL_GEN_REVERBSEND, 200)}, {cc1_to_vibrato}},
                     {{sf2_range(MIREL_GEN_VELRANGE, 1, 100), sf2_gen(MIREL_GEN_INSTRUMENT, i0)}, {}}}});
    sf2.add_preset({"pad", 1, 0, {{{sf2_gen(MIREL_GEN_COARSETUNE, -12), sf2_gen(MIREL_GEN_INSTRUMENT, i1)}, {}}}});
    // Together with the INAM text the builder writes by default, this makes the two INFO entries
    // the first test expects.
    sf2.add_info("ICOP", "nobody");
    return sf2;
}

// Generator ids of a zone in stored order. Tests compare whole vectors, so both a dropped
// generator and a reordered one show up.
std::vector<uint16_t> gen_ids(const mirel_sf2_zone_record_t &zone)
{
    std::vector<uint16_t> ids;
    for (const auto &g : zone.gens)
        ids.push_back(g.id);
    return ids;
}

// ---- A valid file ----

TEST_F(Sf2Reader, ReadsAValidFileCompletely)
{
    Sf2Builder sf2 = rich_sf2();
    // Without a ROM version set, the romver fields below would not read 1.2.
    sf2.set_rom_version(1, 2);
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(problems(), 0);

    EXPECT_EQ(sf->version_major, 2);
    // 2.1 is the builder's version when set_version is not called, as the debug line below also
    // shows.
    EXPECT_EQ(sf->version_minor, 1);
    EXPECT_EQ(sf->romver_major, 1);
    EXPECT_EQ(sf->romver_minor, 2);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "SF Version: 2.1"));
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "ROM Version: 1.2"));
    // "Test bank" is 9 characters, and the reported 10 bytes include its terminator.
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "INFO chunk INAM (10 bytes) -> Test bank"));
    ASSERT_EQ(sf->info.size(), 2u);
    EXPECT_EQ(std::string(sf->info[1].id, 4), "ICOP");
    EXPECT_STREQ(sf->info[1].data.c_str(), "nobody");
    // Size is in bytes, two per 16-bit frame. With no sm24 chunk, sample24size stays 0.
    EXPECT_EQ(sf->samplesize, sf2.sample_data_frames() * 2);
    EXPECT_EQ(sf->sample24size, 0u);
    EXPECT_STREQ(sf->filename, "test.sf2");

    // Presets come sorted by bank and program.
    ASSERT_EQ(sf->presets.size(), 3u);
    // Sorted by bank, then program: pad (0, 1), lead (0, 3), drums (128, 0). Their file order was
    // drums, lead, pad.
    EXPECT_STREQ(sf->presets[0].name, "pad");
    EXPECT_STREQ(sf->presets[1].name, "lead");
    EXPECT_STREQ(sf->presets[2].name, "drums");
    EXPECT_EQ(sf->presets[2].bank, 128);
    EXPECT_EQ(sf->presets[1].prenum, 3);

    const mirel_sf2_preset_header_t &lead = sf->presets[1];
    ASSERT_EQ(lead.zones.size(), 2u);
    EXPECT_EQ(gen_ids(lead.zones[0]), (std::vector<uint16_t>{MIREL_GEN_REVERBSEND}));
    ASSERT_EQ(lead.zones[0].mods.size(), 1u);
    EXPECT_EQ(lead.zones[0].mods[0].src, 0x0081);
    EXPECT_EQ(lead.zones[0].mods[0].amount, 50);
    ASSERT_EQ(lead.zones[1].gens.size(), 2u);
    // The range accessors split a range generator's amount into its low and high bytes, giving the
    // 1 and 100 the builder wrote.
    EXPECT_EQ(mirel_sf2_gen_range_low(lead.zones[1].gens[0]), 1);
    EXPECT_EQ(mirel_sf2_gen_range_high(lead.zones[1].gens[0]), 100);
    // Amount 0 is the index of the first instrument added, "lead". It is not a sorted position.
    EXPECT_EQ(lead.zones[1].gens[1].amount, 0); // instrument 0
    // pad is presets[0] after sorting, and its COARSETUNE of -12 only comes back through the
    // signed accessor.
    EXPECT_EQ(mirel_sf2_gen_signed(sf->presets[0].zones[0].gens[0]), -12);

    ASSERT_EQ(sf->insts.size(), 2u);
    EXPECT_STREQ(sf->insts[0].name, "lead");
    // idx keeps the instrument's position in the inst chunk.
    EXPECT_EQ(sf->insts[1].idx, 1);
    ASSERT_EQ(sf->insts[0].zones.size(), 3u);
    EXPECT_EQ(mirel_sf2_gen_signed(sf->insts[0].zones[0].gens[0]), -100);
    EXPECT_EQ(sf->insts[0].zones[1].mods[0].dest, MIREL_GEN_ATTENUATION);
    EXPECT_EQ(sf->insts[0].zones[1].mods[0].amount, 960);
    // The instrument zone keeps its three generators in file order, and SAMPLEID stays last.
    EXPECT_EQ(gen_ids(sf->insts[0].zones[2]),
              (std::vector<uint16_t>{MIREL_GEN_KEYRANGE, MIREL_GEN_OVERRIDEROOTKEY, MIREL_GEN_SAMPLEID}));

    // Sample headers come in reverse file order.
    ASSERT_EQ(sf->samples.size(), 2u);
    // The samples vector is reversed, so the sine, added first, sits at index 1 while its idx
    // still says 0.
    const mirel_sf2_sample_header_t &sine = sf->samples[1];
    EXPECT_STREQ(sine.name, "sine");
    EXPECT_EQ(sine.idx, 0);
    EXPECT_EQ(sf->samples[0].idx, 1);
    // The builder reports where it placed the sample, so these checks do not depend on how it lays
    // out data and gaps.
    const mirel_test::Sf2SamplePositions pos = sf2.sample_positions(0);
    EXPECT_EQ(sine.start, pos.start);
    EXPECT_EQ(sine.end, pos.end);
    EXPECT_EQ(sine.loopstart, pos.loop_start);
    EXPECT_EQ(sine.loopend, pos.loop_end);
    EXPECT_EQ(sine.samplerate, 22050u);
    EXPECT_EQ(sine.origpitch, 69);
    EXPECT_EQ(sine.pitchadj, -7);
    EXPECT_EQ(sine.sampletype, 1);
    EXPECT_EQ(sf->samples[0].sampletype, 2);
    EXPECT_EQ(sf->samples[0].start, sf2.sample_positions(1).start);
}

TEST_F(Sf2Reader, FileOnDiskThroughTheDefaultCallbacks)
{
    // Written to a real file so that the loader's default callbacks, not the memory ones, do the
    // reading.
    mirel_test::TempFile disk(rich_sf2().build());
    mirel_sfloader_t *disk_loader = new_mirel_sfloader(load_nothing, delete_mirel_sfloader);
    sf2_ptr sf(mirel_sf2_open(disk.path().c_str(), &disk_loader->file_callbacks));
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(mirel_sf2_parse_hydra(sf.get()), MIREL_OK);
    EXPECT_EQ(sf->presets.size(), 3u);
    // Closed here, before the second open, so only the failed open's messages follow.
    sf.reset();

    // A nonexistent path logs twice: once from the loader's default open and once from
    // mirel_sf2_open. That makes the problem count exactly 2.
    EXPECT_EQ(mirel_sf2_open("/nonexistent/bank.sf2", &disk_loader->file_callbacks), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "mirel_sfloader_load(): Failed to open '/nonexistent/bank.sf2': File does not exist."));
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open file '/nonexistent/bank.sf2'"));
    EXPECT_EQ(problems(), 2);
    // This loader is the test's own, not the fixture's, so it is deleted here.
    delete_mirel_sfloader(disk_loader);
}

// ---- Structural errors ----

// Overwrites the 4 bytes at @p at with a little-endian value.
void poke32(image_t &image, size_t at, uint32_t value)
{
    // Little-endian: byte at holds the lowest 8 bits. For example 0x12345678 is written as 78 56
    // 34 12.
    for (int i = 0; i < 4; i++)
        image[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads a little-endian 32-bit value. The loop starts at the highest byte and shifts each earlier
// byte in below it, so 78 56 34 12 gives back 0x12345678.
uint32_t peek32(const image_t &image, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | image[at + static_cast<size_t>(i)];
    return v;
}

// One structural defect with the single message it must produce. Damage is applied either to the
// builder before build() or to the finished bytes, and a case may use either hook. fails_at_open
// says whether mirel_sf2_open itself must return null; otherwise the open must succeed and the
// hydra parse must fail.
struct structure_case {
    const char *message;
    int level;
    bool fails_at_open; // else the hydra parse fails
    std::function<void(Sf2Builder &)> damage;
    std::function<void(image_t &)> damage_bytes;
};

// Empty chunk contents for replace_chunk, for cases where a chunk must exist with size 0.
const std::vector<uint8_t> empty_content;

std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

const std::vector<structure_case> &structure_cases()
{
    // Built once on first call and kept as a static, so the loop below only reads it.
    static const std::vector<structure_case> cases = {
        {"Not a RIFF file", MIREL_LOG_ERROR, true, nullptr, [](image_t &im) { im[0] = 'X'; }},
        {"Not a SoundFont file", MIREL_LOG_ERROR, true, nullptr, [](image_t &im) { im[11] = 'x'; }},
        {"SoundFont file size mismatch", MIREL_LOG_ERROR, true, nullptr,
         [](image_t &im) { poke32(im, 4, peek32(im, 4) - 1); }},
        {"SoundFont file size mismatch", MIREL_LOG_ERROR, true, [](Sf2Builder &b) { b.truncate(200); }, nullptr},
        {"Invalid ID found when expecting INFO chunk", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.swap_chunks("INFO", "sdta"); }, nullptr},
        {"Invalid ID found when expecting SAMPLE chunk", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.swap_chunks("sdta", "pdta"); }, nullptr},
        {"Invalid ID found when expecting HYDRA chunk", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) {
             // The pdta list is removed and replaced by a LIST whose list type is "pdtx", so the
             // third list has the right chunk id but the wrong list type.
             b.omit_chunk("pdta").add_raw_chunk("RIFF", "LIST", {'p', 'd', 't', 'x'});
         },
         nullptr},
        {"INFO chunk size mismatch", MIREL_LOG_ERROR, true, [](Sf2Builder &b) { b.set_chunk_size("ICOP", 10); },
         nullptr},
        {"Sound font version info chunk has invalid size", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) {
             // ifil must hold two 16-bit numbers, 4 bytes in all. Six bytes triggers the size
             // message.
             b.replace_chunk("ifil", {2, 0, 1, 0, 0, 0});
         },
         nullptr},
        {"Sound font version is 1.0 which is not supported, convert to version 2.0x", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.set_version(1, 0); }, nullptr},
        {"Sound font version is 3.1 but mirelsynth was compiled without support for (v3.x)", MIREL_LOG_WARN, true,
         [](Sf2Builder &b) { b.set_version(3, 1); }, nullptr},
        {"Sound font version is 4.0 which is newer than what this version of mirelsynth was designed for (v2.0x)",
         MIREL_LOG_WARN, true, [](Sf2Builder &b) { b.set_version(4, 0); }, nullptr},
        {"ROM version info chunk has invalid size", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) {
             // The ROM version is set first so the iver chunk exists to be replaced, then cut to 2
             // bytes.
             b.set_rom_version(1, 0).replace_chunk("iver", {1, 0});
         },
         nullptr},
        {"DMOD chunk has invalid size (0 bytes)", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.set_default_modulators({}).replace_chunk("DMOD", empty_content); }, nullptr},
        {"DMOD chunk has invalid size (25 bytes)", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.set_default_modulators({}).replace_chunk("DMOD", zeros(25)); }, nullptr},
        {"INFO sub chunk INAM has odd size of 33 bytes, in violation of RIFF spec. Rejecting file as structurally "
         "defective.",
         MIREL_LOG_ERROR, true, [](Sf2Builder &b) { b.add_raw_chunk("INFO", "INAM", std::vector<uint8_t>(33, 'a')); },
         nullptr},
        {"Expected SMPL chunk found invalid id instead", MIREL_LOG_ERROR, true,
         [](Sf2Builder &b) { b.add_raw_chunk("sdta", "junk", zeros(4)).swap_chunks("smpl", "junk"); }, nullptr},
        {"SDTA chunk size mismatch", MIREL_LOG_ERROR, true, [](Sf2Builder &b) { b.set_chunk_size("smpl", 100000); },
         nullptr},

        // Hydra sub-chunk headers.
        {"Expected PDTA sub-chunk 'pbag' found invalid id instead", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.swap_chunks("pbag", "pmod"); }, nullptr},
        {"Expected PDTA sub-chunk 'shdr' found invalid id instead", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.omit_chunk("shdr").add_raw_chunk("pdta", "shdX", zeros(46)); }, nullptr},
        {"'phdr' chunk size is not a multiple of 38 bytes", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("phdr", zeros(2)); }, nullptr},
        {"'igen' chunk size is not a multiple of 4 bytes", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("igen", zeros(1)); }, nullptr},
        {"'shdr' chunk size exceeds remaining PDTA chunk size", MIREL_LOG_ERROR, false, nullptr,
         // The pdta list claims 46 bytes less than it holds: the last chunk no longer fits.
         [](image_t &im) {
             // Looks for the pdta list header by scanning. at starts at 12, past the RIFF id, size
             // and form type. at + 12 <= size keeps all three fields of a candidate header
             // ("LIST", size, list type) inside the image.
             for (size_t at = 12; at + 12 <= im.size(); at++)
                 if (std::memcmp(&im[at], "LIST", 4) == 0 && std::memcmp(&im[at + 8], "pdta", 4) == 0) {
                     // Takes one 46-byte sample-header record off the list size. The list then
                     // ends before its last sub-chunk does, and that last chunk is shdr.
                     poke32(im, at + 4, peek32(im, at + 4) - 46);
                     return;
                 }
         }},

        // Preset level.
        {"Preset header chunk size is invalid", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("phdr", empty_content); }, nullptr},
        {"Preset header indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // Each phdr record is a 20-byte name, then program, bank and bag index (three u16),
             // then three u32: 38 bytes. The bag indices here run 0, 2, 1, so the terminal record
             // goes backwards.
             ByteWriter w;
             w.text("a", 20).u16(0).u16(0).u16(0).u32(0).u32(0).u32(0);
             w.text("b", 20).u16(1).u16(0).u16(2).u32(0).u32(0).u32(0);
             w.text("EOP", 20).u16(0).u16(0).u16(1).u32(0).u32(0).u32(0);
             b.replace_chunk("phdr", w);
         },
         nullptr},
        {"Preset bag chunk size is invalid", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("pbag", empty_content); }, nullptr},
        {"Preset bag chunk size mismatch", MIREL_LOG_ERROR, false, [](Sf2Builder &b) { b.drop_terminal("pbag"); },
         nullptr},
        {"Preset bag chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("pbag", zeros(4)); }, nullptr},
        {"Preset bag chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("pbag", ByteWriter().u16(0).u16(0)); }, nullptr},
        {"Preset bag generator indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // Four preset zones in the rich file; the third starts before the second.
             b.replace_chunk("pbag",
                             ByteWriter().u16(0).u16(0).u16(2).u16(1).u16(1).u16(1).u16(3).u16(1).u16(5).u16(2));
         },
         nullptr},
        {"Preset bag modulator indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // pbag holds (generator index, modulator index) pairs for four zones plus the
             // terminal. Generators run 0,1,2,3,5 and stay ordered; modulators run 0,1,1,2,1 and
             // drop at the terminal.
             b.replace_chunk("pbag",
                             ByteWriter().u16(0).u16(0).u16(1).u16(1).u16(2).u16(1).u16(3).u16(2).u16(5).u16(1));
         },
         nullptr},
        {"Preset modulator chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("pmod", empty_content); }, nullptr},
        {"Preset modulator chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("pmod", zeros(10)); }, nullptr},
        {"Preset generator chunk size mismatch, rejecting SoundFont as structurally defective.", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("pgen", ByteWriter().u16(MIREL_GEN_INSTRUMENT).u16(0)); }, nullptr},
        {"Preset generator chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("pgen", zeros(4)); }, nullptr},

        // Instrument level.
        {"Instrument header has invalid size", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("inst", empty_content); }, nullptr},
        {"Instrument header indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // Each inst record is a 20-byte name and a u16 bag index: 22 bytes. The indices 0, 3,
             // 2 go backwards at the terminal.
             b.replace_chunk("inst", ByteWriter().text("a", 20).u16(0).text("b", 20).u16(3).text("EOI", 20).u16(2));
         },
         nullptr},
        {"Instrument bag chunk size is invalid", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("ibag", empty_content); }, nullptr},
        {"Instrument bag chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("ibag", ByteWriter().u16(0).u16(0)); }, nullptr},
        {"Instrument chunk size mismatch", MIREL_LOG_ERROR, false, [](Sf2Builder &b) { b.drop_terminal("ibag"); },
         nullptr},
        {"Instrument generator indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // Generator indices run 0, 1, 0, 6, 7: the third zone starts before the second. The
             // modulator indices 0,1,2,2,2 stay ordered, so only the generator message applies.
             b.replace_chunk("ibag",
                             ByteWriter().u16(0).u16(0).u16(1).u16(1).u16(0).u16(2).u16(6).u16(2).u16(7).u16(2));
         },
         nullptr},
        {"Instrument modulator indices not monotonic", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) {
             // Generator indices 0,1,3,6,7 are ordered. Modulator indices 0,1,2,2,1 fall back at
             // the terminal entry.
             b.replace_chunk("ibag",
                             ByteWriter().u16(0).u16(0).u16(1).u16(1).u16(3).u16(2).u16(6).u16(2).u16(7).u16(1));
         },
         nullptr},
        {"Instrument modulator chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("imod", zeros(10)); }, nullptr},
        {"Instrument modulator chunk size mismatch", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.append_to_chunk("imod", zeros(20)); }, nullptr},
        {"IGEN chunk size mismatch, rejecting SoundFont as structurally defective.", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("igen", empty_content); }, nullptr},
        {"IGEN chunk size mismatch", MIREL_LOG_ERROR, false, [](Sf2Builder &b) { b.append_to_chunk("igen", zeros(8)); },
         nullptr},
        {"Sample header has invalid size", MIREL_LOG_ERROR, false,
         [](Sf2Builder &b) { b.replace_chunk("shdr", empty_content); }, nullptr},
    };
    return cases;
}

TEST_F(Sf2Reader, StructuralErrorsRejectTheFileWithOneMessage)
{
    for (const structure_case &c : structure_cases()) {
        SCOPED_TRACE(c.message);
        // Cleared per case, so the one-message check sees only this case's log.
        log.clear();
        Sf2Builder sf2 = rich_sf2();
        if (c.damage)
            c.damage(sf2);
        image_t image = sf2.build();
        if (c.damage_bytes)
            c.damage_bytes(image);

        sf2_ptr sf = open(image);
        if (c.fails_at_open) {
            EXPECT_EQ(sf, nullptr);
        } else {
            ASSERT_NE(sf, nullptr);
            EXPECT_EQ(mirel_sf2_parse_hydra(sf.get()), MIREL_FAILED);
        }
        // Each case names its level: version 3.x and 4.x only warn, yet are still rejected at
        // open.
        EXPECT_TRUE(log.contains(c.level, c.message));
        // Exactly one warning or error per defect. A second complaint about the same damage fails
        // the case.
        EXPECT_EQ(problems(), 1);
        // Closed before the handle count is checked. Otherwise this case's handle would still be
        // open.
        sf.reset();
        EXPECT_EQ(mirel_test::open_memory_handles(), 0);
    }
}

TEST_F(Sf2Reader, ForeignChunkAtListLevelNamesItsIdAndSize)
{
    image_t image = rich_sf2().build();
    // Offset 12 is the id of the first chunk after the RIFF header, so the first list now has an
    // id the parser does not know. Its size field at 16 is left as built and must appear in the
    // message.
    std::memcpy(&image[12], "JUNK", 4);
    const uint32_t size = peek32(image, 16);
    EXPECT_EQ(open(image), nullptr);
    // The message spells the four id bytes in hex, followed by the size as a decimal byte count.
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Invalid chunk id '0x4A 0x55 0x4E 0x4B' (" + std::to_string(size) +
                                                  " bytes) in level 0 parse"));
    EXPECT_EQ(problems(), 1);
}

TEST_F(Sf2Reader, FailingFileCallbacksEndTheirStep)
{
    struct {
        const char *message;
        failures inject;
        bool at_open;
    } cases[] = {
        {"Seek to end of file failed", {1, 0, 0}, true},
        {"Get end of file position failed", {0, 0, 1}, true},
        {"Rewind to start of file failed", {0, 1, 0}, true},
        {"Failed to seek to HYDRA position", {0, 2, 0}, false},
    };
    const image_t image = rich_sf2().build();
    // A private copy of the callback table with the wrappers swapped in; the loader's own table
    // stays untouched for the open at the end.
    mirel_file_callbacks_t callbacks = loader->file_callbacks;
    callbacks.seek = failing_seek;
    callbacks.tell = failing_tell;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        // Assigning the case's struct also resets all three call counters to zero.
        inject = c.inject;
        // Served again for each case so that every open starts from a fresh memory file.
        serve(image);
        sf2_ptr sf(mirel_sf2_open("test.sf2", &callbacks));
        if (c.at_open) {
            EXPECT_EQ(sf, nullptr);
        } else {
            ASSERT_NE(sf, nullptr);
            EXPECT_EQ(mirel_sf2_parse_hydra(sf.get()), MIREL_FAILED);
        }
        EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, c.message));
        EXPECT_EQ(problems(), 1);
    }

    log.clear();
    // Uses the loader's memory callbacks unwrapped. A name that was never served still fails with
    // the reader's message.
    EXPECT_EQ(mirel_sf2_open("missing.sf2", &loader->file_callbacks), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Unable to open file 'missing.sf2'"));
}

TEST_F(Sf2Reader, ShortReadsRejectWithoutAMessageOfTheirOwn)
{
    // The memory callbacks fail silently: a file whose RIFF size is right but whose lists
    // claim more than there is ends at the first read that cannot be served.
    Sf2Builder sf2 = rich_sf2();
    // The RIFF size stays right, so open accepts the file. The pdta list and the shdr chunk (one
    // million 46-byte records) now claim far more than the image holds, and only the read itself
    // fails.
    sf2.set_chunk_size("pdta", 0x7FFFFFF0).set_chunk_size("shdr", 46 * 1000000);
    sf2_ptr sf = open(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(mirel_sf2_parse_hydra(sf.get()), MIREL_FAILED);
    // Zero problems: the parse fails, but no message comes from the reader or the callbacks.
    EXPECT_EQ(problems(), 0);
}

// ---- INFO ----

TEST_F(Sf2Reader, InfoTextsBeyondTheirLimitAreSkipped)
{
    Sf2Builder sf2 = rich_sf2();
    // The byte counts in the messages include the terminator that the builder adds to each text.
    sf2.add_info("ICMT", std::string(69999, 'c')); // 70000 bytes with the terminator
    sf2.add_info("INAM", std::string(257, 'n'));   // 258 bytes
    // 256 bytes is kept while 258 is refused. This case pins the limit for the well-known texts at
    // 256.
    sf2.add_info("ICRD", std::string(255, 'd'));   // 256 bytes: the largest allowed
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_TRUE(log.contains(
        MIREL_LOG_WARN, "Well known INFO sub chunk ICMT has invalid chunk size of 70000 bytes, discarding chunk."));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN,
                             "Well known INFO sub chunk INAM has invalid chunk size of 258 bytes, discarding chunk."));
    EXPECT_EQ(problems(), 2);
    // The ICMT and INAM texts added above are both refused, which leaves ICOP and ICRD.
    ASSERT_EQ(sf->info.size(), 2u); // ICOP and ICRD
    EXPECT_EQ(std::string(sf->info[1].id, 4), "ICRD");
    EXPECT_EQ(std::string(sf->info[1].data.c_str()), std::string(255, 'd'));
}

TEST_F(Sf2Reader, UnexpectedAndUnknownInfoChunksAreIgnored)
{
    Sf2Builder sf2 = rich_sf2();
    // smpl is a known chunk id but has no place in INFO, while abcd is not known at all. Each gets
    // its own message, and both are skipped without failing the parse.
    sf2.add_raw_chunk("INFO", "smpl", zeros(6)).add_raw_chunk("INFO", "abcd", zeros(2));
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ignoring unexpected chunk ID 'smpl' in INFO chunk"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ignoring unknown chunk ID 'abcd' in INFO chunk"));
    EXPECT_EQ(problems(), 2);
}

TEST_F(Sf2Reader, FileWithoutVersionReadsAsZero)
{
    Sf2Builder sf2 = rich_sf2();
    // No ifil chunk is written, and the parse still succeeds with both version fields at 0.
    sf2.omit_version();
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->version_major, 0);
    EXPECT_EQ(sf->version_minor, 0);
}

TEST_F(Sf2Reader, DefaultModulatorsComeInReverseFileOrder)
{
    Sf2Builder sf2 = rich_sf2();
    // Written in this order, and read back in the reverse: dmod[0] is the second modulator, which
    // carries a non-zero amount source and transform.
    sf2.set_default_modulators({{0x0502, MIREL_GEN_ATTENUATION, 960, 0, 0}, {0x0081, MIREL_GEN_PAN, -50, 0x0102, 2}});
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Detected the DMOD chunk with 2 modulators"));
    ASSERT_EQ(sf->dmod.size(), 2u);
    EXPECT_EQ(sf->dmod[0].src, 0x0081);
    EXPECT_EQ(sf->dmod[0].dest, MIREL_GEN_PAN);
    EXPECT_EQ(sf->dmod[0].amount, -50);
    EXPECT_EQ(sf->dmod[0].amtsrc, 0x0102);
    EXPECT_EQ(sf->dmod[0].trans, 2);
    EXPECT_EQ(sf->dmod[1].src, 0x0502);
    EXPECT_EQ(sf->dmod[1].amount, 960);
    EXPECT_EQ(problems(), 0);
}

// ---- sdta and 24-bit data ----

TEST_F(Sf2Reader, Sm24IsUsedFromVersion204WhenItsSizeMatches)
{
    struct {
        const char *name;
        uint16_t minor;
        std::function<void(Sf2Builder &)> damage;
        bool has_24bit;
        const char *warning;
    } cases[] = {
        {"2.04", 4, nullptr, true, nullptr},
        {"2.01 ignores it", 1, nullptr, false, nullptr},
        {"wrong size", 4, [](Sf2Builder &b) { b.replace_chunk("sm24", zeros(148)); }, false,
         "SM24 not equal to half the size of SMPL chunk (0x94 != 0x92), ignoring SM24"},
        {"beyond sdta", 4, [](Sf2Builder &b) { b.set_chunk_size("sm24", 1000); }, false,
         "SM24 exceeds SDTA chunk, ignoring SM24"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // basic_sf2 holds 146 frames (100 + 46): 292 bytes of 16-bit data and 146 bytes of low
        // bytes.
        Sf2Builder sf2 = mirel_test::basic_sf2(); // 100 + 46 frames
        // The minor version decides whether sm24 is looked at. 2.04 reads it, while 2.01 passes
        // over it without a message.
        sf2.set_version(2, c.minor).set_sm24(true);
        if (c.damage)
            c.damage(sf2);
        sf2_ptr sf = parse(sf2.build());
        ASSERT_NE(sf, nullptr);
        // The 16-bit data is read in every case. Only the low bytes are kept or dropped.
        EXPECT_EQ(sf->samplesize, 292u);
        EXPECT_EQ(sf->sample24size, c.has_24bit ? 146u : 0u);
        // "Found SM24 chunk" is logged for every 2.04 case, including those where the chunk is
        // then ignored.
        EXPECT_EQ(log.contains(MIREL_LOG_DEBUG, "Found SM24 chunk"), c.minor >= 4);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(MIREL_LOG_WARN, c.warning));
        }
        EXPECT_EQ(problems(), c.warning != nullptr ? 1 : 0);
    }
}

TEST_F(Sf2Reader, Sm24OfAnOddFrameCountIsPaddedToEven)
{
    Sf2Builder sf2;
    Sf2Sample s;
    s.name = "odd";
    // 955 frames plus the 46-frame gap gives 1001 frames. That is 2002 bytes of 16-bit data and
    // 1001 low bytes, which are padded to the even 1002 counted as sample24size.
    s.frames = mirel_test::sf2_ramp(955); // 1001 frames with the gap
    sf2.add_sample(s);
    sf2.set_version(2, 4).set_sm24(true);
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->samplesize, 2002u);
    EXPECT_EQ(sf->sample24size, 1002u);
}

TEST_F(Sf2Reader, FileWithoutSampleData)
{
    Sf2Builder sf2;
    // An empty builder without an smpl chunk. The missing presets, instruments and samples each
    // give one warning, three in all.
    sf2.omit_chunk("smpl");
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->samplesize, 0u);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "File contains no presets"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "File contains no instruments"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "File contains no samples"));
    EXPECT_EQ(problems(), 3);
}

// ---- Hydra warnings ----

TEST_F(Sf2Reader, TerminalIndicesWithoutZonesOnlyWarn)
{
    Sf2Builder sf2;
    // With no presets or instruments, the bag chunks hold only their terminal pairs. pbag (1,2)
    // has both indices non-zero, so it warns twice. ibag (0,3) warns only about modulators.
    sf2.replace_chunk("pbag", ByteWriter().u16(1).u16(2)).replace_chunk("ibag", ByteWriter().u16(0).u16(3));
    ASSERT_NE(parse(sf2.build()), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "No preset generators and terminal index not 0"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "No preset modulators and terminal index not 0"));
    EXPECT_FALSE(log.contains(MIREL_LOG_WARN, "No instrument generators and terminal index not 0"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "No instrument modulators and terminal index not 0"));
}

TEST_F(Sf2Reader, ZonesBeforeTheFirstHeaderAreDiscarded)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    ByteWriter phdr;
    // The single preset points at bag 1, so the zone at bag 0 belongs to no preset. The single
    // instrument points at bag 3, leaving three instrument zones before it unreferenced.
    phdr.text("late", 20).u16(0).u16(0).u16(1).u32(0).u32(0).u32(0);
    phdr.text("EOP", 20).u16(0).u16(0).u16(2).u32(0).u32(0).u32(0);
    sf2.replace_chunk("phdr", phdr).replace_chunk("inst", ByteWriter().text("late", 20).u16(3).text("EOI", 20).u16(4));
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "1 preset zones not referenced, discarding"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "3 instrument zones not referenced, discarding"));
    // The zones are read from the start of the bag chunks all the same.
    ASSERT_EQ(sf->presets.size(), 1u);
    ASSERT_EQ(sf->presets[0].zones.size(), 1u);
    EXPECT_EQ(gen_ids(sf->presets[0].zones[0]), (std::vector<uint16_t>{MIREL_GEN_INSTRUMENT}));
    ASSERT_EQ(sf->insts[0].zones.size(), 1u);
    EXPECT_EQ(gen_ids(sf->insts[0].zones[0]), (std::vector<uint16_t>{MIREL_GEN_SAMPLEID}));
}

// ---- Zone rules ----

struct zone_rule_case {
    const char *name;
    bool preset; // the zone is a preset zone, else an instrument zone
    std::vector<Sf2Gen> gens;
    std::vector<uint16_t> kept;
    std::vector<std::pair<int, std::string>> messages;
    bool discarded_warning;
};

// The 'p' and 'i' in these summaries are the names the loop below gives its preset and instrument.
const char *const preset_warning =
    "Preset 'p': Some invalid generators were discarded, potentially resulting in a different timbre. Run "
    "mirelsynth in verbose mode for detailed information.";
const char *const inst_warning = "Instrument 'i': Some invalid generators were discarded, audible glitches are to "
                                 "be expected! Run mirelsynth in verbose mode for detailed information.";

TEST_F(Sf2Reader, ZoneRulesDropGeneratorsInTheWrongPlace)
{
    const Sf2Gen keys = sf2_range(MIREL_GEN_KEYRANGE, 40, 60);
    const Sf2Gen vels = sf2_range(MIREL_GEN_VELRANGE, 1, 127);
    // Amount 0 points at the only instrument and sample the loop builds.
    const Sf2Gen inst = sf2_gen(MIREL_GEN_INSTRUMENT, 0);
    const Sf2Gen sample = sf2_gen(MIREL_GEN_SAMPLEID, 0);
    const Sf2Gen pan = sf2_gen(MIREL_GEN_PAN, 10);
    const std::string key_order_p = "Discarding out of order generator KeyRange in preset 'p' of zone 0 (must be "
                                    "the first generator per SoundFont spec 8.1.2).";
    const std::string vel_order_p = "Discarding out of order generator VelRange in preset 'p' of zone 0 (must only "
                                    "be preceded by the KeyRange generator per SoundFont spec 8.1.2).";

    const zone_rule_case cases[] = {
        {"ranges in order", true, {keys, vels, pan, inst}, {43, 44, 17, 41}, {}, false},
        {"key range after velocity range", true, {vels, keys, inst}, {44, 41}, {{MIREL_LOG_DEBUG, key_order_p}}, true},
        {"second key range", true, {keys, keys, inst}, {43, 41}, {{MIREL_LOG_DEBUG, key_order_p}}, true},
        {"velocity range after another generator",
         true,
         {pan, vels, inst},
         {17, 41},
         {{MIREL_LOG_DEBUG, vel_order_p}},
         true},
        {"duplicate",
         true,
         {pan, sf2_gen(MIREL_GEN_PAN, 20), inst},
         {17, 41},
         {{MIREL_LOG_DEBUG, "Duplicate generator PAN in preset 'p' of zone 0 found. Only the last occurrence is "
                            "kept, previous one(s) will be dropped."}},
         false},
        {"sample generator in a preset",
         true,
         {sample, inst},
         {41},
         {{MIREL_LOG_ERROR, "Generator SAMPLEID encountered in preset 'p' of zone 0 is either not valid for a "
                            "preset zone or unknown; discarding."}},
         true},
        {"sample offset in a preset",
         true,
         {sf2_gen(MIREL_GEN_STARTADDROFS, 5), inst},
         {41},
         {{MIREL_LOG_ERROR, "Generator STARTADDROFS encountered in preset 'p' of zone 0 is either not valid for a "
                            "preset zone or unknown; discarding."}},
         true},
        {"unknown generator",
         true,
         {sf2_gen(99, 1), inst},
         {41},
         {{MIREL_LOG_ERROR, "Generator 99 encountered in preset 'p' of zone 0 is either not valid for a preset zone "
                            "or unknown; discarding."}},
         true},
        {"after the instrument",
         true,
         {inst, pan},
         {41},
         {{MIREL_LOG_DEBUG, "Empty generator in preset 'p' of zone 0; discarding."}},
         true},

        {"instrument generators",
         false,
         {keys, sf2_gen(MIREL_GEN_OVERRIDEROOTKEY, 60), sf2_gen(MIREL_GEN_EXCLUSIVECLASS, 1), sample},
         {43, 58, 57, 53},
         {},
         false},
        {"after the sample",
         false,
         {sample, pan},
         {53},
         {{MIREL_LOG_DEBUG, "Generator SampleID in instrument 'i' of zone 0 is followed by additional generators. "
                            "Per SoundFont spec 8.1.2, SampleID must be the last generator in the zone. All "
                            "subsequent generators will be discarded."},
          {MIREL_LOG_DEBUG, "Empty generator in instrument 'i' of zone 0; discarding."}},
         true},
        {"instrument generator in an instrument",
         false,
         {inst, sample},
         {53},
         {{MIREL_LOG_ERROR, "Generator INSTRUMENT in instrument 'i' of zone 0 is invalid for instruments per "
                            "SoundFont spec 8.1.2. Discarding."}},
         true},
        {"reserved generator",
         false,
         {sf2_gen(MIREL_GEN_RESERVED2, 0), sample},
         {53},
         {{MIREL_LOG_ERROR, "Generator RESERVED2 in instrument 'i' of zone 0 is invalid for instruments per "
                            "SoundFont spec 8.1.2. Discarding."}},
         true},
        {"instrument key range out of order",
         false,
         {vels, keys, sample},
         {44, 53},
         {{MIREL_LOG_DEBUG, "Discarding out of order generator KeyRange in instrument 'i' of zone 0 (must be the "
                            "first generator per SoundFont spec 8.1.2)."}},
         true},
        {"instrument duplicate",
         false,
         {pan, sf2_gen(MIREL_GEN_PAN, -30), sample},
         {17, 53},
         {{MIREL_LOG_DEBUG, "Duplicate generator PAN in instrument 'i' of zone 0 found. Only the last occurrence is "
                            "kept, previous one(s) will be dropped."},
          {MIREL_LOG_DEBUG, "Dropping previous instance of generator PAN in instrument 'i' of zone 0 due to "
                            "duplicate definition (last one kept)."}},
         false},
    };

    // Each case is a fresh bank with one sample, one instrument and one preset. Only the zone
    // under test carries c.gens; the other level gets a plain valid zone.
    for (const zone_rule_case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Sf2Builder sf2;
        Sf2Sample s;
        s.name = "s";
        s.frames = mirel_test::sf2_sine(32);
        sf2.add_sample(s);
        if (c.preset) {
            sf2.add_instrument({"i", {{{sample}, {}}}});
            sf2.add_preset({"p", 0, 0, {{c.gens, {}}}});
        } else {
            sf2.add_instrument({"i", {{c.gens, {}}}});
            sf2.add_preset({"p", 0, 0, {{{inst}, {}}}});
        }
        sf2_ptr sf = parse(sf2.build());
        ASSERT_NE(sf, nullptr);

        // .at(0) throws, and so fails the case, if the zone under test was not kept at all.
        const mirel_sf2_zone_record_t &zone = c.preset ? sf->presets[0].zones.at(0) : sf->insts[0].zones.at(0);
        EXPECT_EQ(gen_ids(zone), c.kept);
        for (const auto &m : c.messages)
            EXPECT_TRUE(log.contains(m.first, m.second)) << m.second;
        EXPECT_EQ(log.contains(MIREL_LOG_WARN, c.preset ? preset_warning : inst_warning), c.discarded_warning);
        // Debug messages are not counted. The only warning allowed is the summary, and every error
        // message adds one.
        EXPECT_EQ(problems(), (c.discarded_warning ? 1 : 0) + log.count_at_or_above(MIREL_LOG_ERROR));
    }
}

TEST_F(Sf2Reader, DuplicateKeepsTheLastAmountInThePlaceOfTheFirst)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    // Program 0 of bank 1 sorts after basic_sf2's own preset, so this one is presets[1].
    sf2.add_preset({"p",
                    0,
                    1,
                    {{{sf2_gen(MIREL_GEN_PAN, 10), sf2_gen(MIREL_GEN_CHORUSSEND, 5), sf2_gen(MIREL_GEN_PAN, -20),
                       sf2_gen(MIREL_GEN_INSTRUMENT, 0)},
                      {}}}});
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    // PAN -20 replaces PAN 10 in the first PAN's slot, which leaves PAN, CHORUSSEND, INSTRUMENT.
    const auto &gens = sf->presets[1].zones[0].gens;
    ASSERT_EQ(gens.size(), 3u);
    EXPECT_EQ(gens[0].id, MIREL_GEN_PAN);
    EXPECT_EQ(mirel_sf2_gen_signed(gens[0]), -20);
    EXPECT_EQ(gens[1].id, MIREL_GEN_CHORUSSEND);
}

TEST_F(Sf2Reader, OnlyTheFirstZoneMayBeGlobal)
{
    const Sf2Gen inst = sf2_gen(MIREL_GEN_INSTRUMENT, 0);
    const Sf2Gen pan = sf2_gen(MIREL_GEN_PAN, 10);
    const Sf2Mod mod{0x0081, MIREL_GEN_PAN, 5, 0, 0};
    Sf2Builder sf2 = mirel_test::basic_sf2();
    // Banks 1 to 4 place these four presets at indices 1 to 4, after basic_sf2's preset.
    sf2.add_preset({"global first", 0, 1, {{{pan}, {mod}}, {{inst}, {}}}});
    sf2.add_preset(
        {"global later", 0, 2, {{{inst}, {}}, {{pan}, {mod, mod}}, {{sf2_gen(MIREL_GEN_PAN, 3), inst}, {mod}}}});
    sf2.add_preset({"empty later", 0, 3, {{{inst}, {}}, {}}});
    sf2.add_preset({"empty first", 0, 4, {{}, {{inst}, {}}}});
    sf2.add_instrument({"i", {{{sf2_gen(MIREL_GEN_SAMPLEID, 0)}, {}}, {{pan}, {}}}});
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);

    ASSERT_EQ(sf->presets.size(), 5u);
    // A global zone in first place is kept with its modulator.
    EXPECT_EQ(sf->presets[1].zones.size(), 2u);
    EXPECT_EQ(gen_ids(sf->presets[1].zones[0]), (std::vector<uint16_t>{MIREL_GEN_PAN}));
    EXPECT_EQ(sf->presets[1].zones[0].mods.size(), 1u);

    // The misplaced zone goes with its modulators; the zones around it keep theirs.
    const auto &later = sf->presets[2].zones;
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].mods.size(), 0u);
    EXPECT_EQ(gen_ids(later[1]), (std::vector<uint16_t>{MIREL_GEN_PAN, MIREL_GEN_INSTRUMENT}));
    EXPECT_EQ(later[1].mods.size(), 1u);
    // An empty zone after the first is dropped like any other late global zone, leaving one zone.
    EXPECT_EQ(sf->presets[3].zones.size(), 1u);
    // An empty first zone is kept as the global zone, and it needs no warning.
    EXPECT_EQ(sf->presets[4].zones.size(), 2u);
    EXPECT_TRUE(sf->presets[4].zones[0].gens.empty());

    // The instrument added here follows basic_sf2's instrument. Its second zone has no SAMPLEID,
    // so that zone is dropped.
    EXPECT_EQ(sf->insts[1].zones.size(), 1u);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Preset 'global later': Discarding invalid global zone (global zones "
                                             "must appear first in presets per SoundFont spec 7.3)"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Preset 'empty later': Discarding invalid global zone (global zones "
                                             "must appear first in presets per SoundFont spec 7.3)"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Instrument 'i': Discarding invalid global zone (global zones must "
                                             "appear first in instruments per SoundFont spec 7.7)."));
    // Three warnings: two for the presets and one for the instrument. The kept empty first zone
    // adds none.
    EXPECT_EQ(problems(), 3);
}

TEST_F(Sf2Reader, PresetsAreSortedByBankThenProgram)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    sf2.add_preset({"drums", 0, 128, {}});
    sf2.add_preset({"five", 5, 0, {}});
    sf2.add_preset({"one", 1, 0, {}});
    sf2.add_preset({"also five", 5, 0, {}});
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    std::vector<std::pair<int, int>> order;
    for (const auto &p : sf->presets)
        order.push_back({p.bank, p.prenum});
    // Equal (bank, program) pairs are both kept. The test does not say which of the two fives
    // comes first.
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 5}, {0, 5}, {128, 0}}));
    EXPECT_STREQ(sf->presets[4].name, "drums");
}

TEST_F(Sf2Reader, NamesOfTwentyCharactersAreTerminated)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    // The builder writes at most 20 name bytes, with no room for a terminator. The reader must
    // still hand back a terminated 20-character name.
    sf2.add_preset({"abcdefghijklmnopqrstuvwxyz", 0, 9, {}});
    sf2_ptr sf = parse(sf2.build());
    ASSERT_NE(sf, nullptr);
    EXPECT_STREQ(sf->presets[1].name, "abcdefghijklmnopqrst");
}

// ---- Reading frames ----

TEST_F(Sf2Reader, ReadFramesHandsBackTheRequestedRange)
{
    Sf2Builder sf2;
    Sf2Sample s;
    s.name = "ramp";
    s.frames = mirel_test::sf2_ramp(50, -1000, 1000);
    for (int i = 0; i < 50; i++)
        s.low_bytes.push_back(static_cast<uint8_t>(i * 5));
    Sf2Sample before;
    before.name = "before";
    before.frames = mirel_test::sf2_sine(50);
    // Added first so that the sample under test starts in the middle of the data, not at frame 0.
    sf2.add_sample(before);
    sf2.add_sample(s);
    sf2.set_version(2, 4).set_sm24(true);
    // Only opened, not parsed. Reading frames needs nothing from the hydra.
    sf2_ptr sf = open(sf2.build());
    ASSERT_NE(sf, nullptr);

    const mirel_test::Sf2SamplePositions pos = sf2.sample_positions(1);
    int16_t *data16 = nullptr;
    uint8_t *data24 = nullptr;
    // The end argument is inclusive, which makes it pos.end - 1. Type 1 asks for ordinary samples,
    // and all 50 frames come back with their low bytes.
    ASSERT_EQ(mirel_sf2_read_frames(sf.get(), pos.start, pos.end - 1, 1, &data16, &data24), 50);
    ASSERT_NE(data24, nullptr);
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(data16[i], s.frames[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(data24[i], s.low_bytes[static_cast<size_t>(i)]) << i;
    }
    free(data16);
    free(data24);

    // The last frame of the data is the last one that can be read.
    const unsigned last = sf2.sample_data_frames() - 1;
    ASSERT_EQ(mirel_sf2_read_frames(sf.get(), last, last, 1, &data16, &data24), 1);
    free(data16);
    free(data24);
    EXPECT_EQ(problems(), 0);

    // One frame past the data fails with an error and leaves data16 null.
    EXPECT_EQ(mirel_sf2_read_frames(sf.get(), last, last + 1, 1, &data16, &data24), -1);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Sample offsets exceed sample data chunk"));
    EXPECT_EQ(data16, nullptr);

    log.clear();
    // A reversed range and type 0x11 are both refused with -1, and neither logs anything.
    EXPECT_EQ(mirel_sf2_read_frames(sf.get(), 10, 9, 1, &data16, &data24), -1);
    EXPECT_EQ(mirel_sf2_read_frames(sf.get(), 0, 9, 0x11, &data16, &data24), -1);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Sf2Reader, ReadFramesFailures)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    sf2.set_version(2, 4).set_sm24(true);
    sf2_ptr sf = open(sf2.build());
    ASSERT_NE(sf, nullptr);
    int16_t *data16 = nullptr;
    uint8_t *data24 = nullptr;

    // Low bytes that cannot be had cost 24-bit resolution only.
    sf->sample24size = 50;
    ASSERT_EQ(mirel_sf2_read_frames(sf.get(), 0, 99, 1, &data16, &data24), 100);
    EXPECT_NE(data16, nullptr);
    EXPECT_EQ(data24, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Sample offsets exceed 24-bit sample data chunk"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ignoring 24-bit sample data, sound quality might suffer"));
    free(data16);

    log.clear();
    // basic_sf2 has 146 frames, so frames up to 999 lie beyond the 16-bit data and the whole read
    // fails.
    sf->sample24size = 1000;
    ASSERT_EQ(mirel_sf2_read_frames(sf.get(), 0, 999, 1, &data16, &data24), -1);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Sample offsets exceed sample data chunk"));

    // A data chunk that claims more than the file holds.
    log.clear();
    // 100000 bytes claims 50000 frames, so frames 40000 to 49999 pass the size check. The file
    // ends long before them, and only the read reports the failure.
    sf->samplesize = 100000;
    EXPECT_EQ(mirel_sf2_read_frames(sf.get(), 40000, 49999, 1, &data16, &data24), -1);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Failed to read sample data"));
    EXPECT_EQ(problems(), 1);

    log.clear();
    // The sizes return to the real 292 and 146, while the low bytes now lie past the end of the
    // file. The 16-bit read succeeds and the 24-bit read fails alone.
    sf->sample24pos = sf->filesize + 100;
    sf->samplesize = 292;
    sf->sample24size = 146;
    ASSERT_EQ(mirel_sf2_read_frames(sf.get(), 0, 9, 1, &data16, &data24), 10);
    EXPECT_EQ(data24, nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Failed to read 24-bit sample data"));
    free(data16);

    log.clear();
    // A negative position makes the seek fail before anything is read.
    sf->samplepos = -10;
    EXPECT_EQ(mirel_sf2_read_frames(sf.get(), 0, 0, 1, &data16, &data24), -1);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Failed to seek to sample position"));
}

// ---- Mapping frames ----

// A file on disk (default callbacks) with a short sample and a long one, 24-bit from 2.04.
struct mapped_file {
    Sf2Builder sf2;
    std::unique_ptr<mirel_test::TempFile> disk;
    // The loader gets its default callbacks because use_memory_files is never called, so the bank
    // is read from the temporary file on disk.
    mirel_sfloader_t *loader = new_mirel_sfloader(load_nothing, delete_mirel_sfloader);
    sf2_ptr sf;

    explicit mapped_file(bool with_24bit)
    {
        Sf2Sample short_one;
        short_one.name = "short";
        short_one.frames = mirel_test::sf2_sine(77);
        Sf2Sample long_one;
        long_one.name = "long";
        long_one.frames = mirel_test::sf2_ramp(9000, -30000, 30000);
        // i * 7 wraps modulo 256 in the cast, which gives varied low bytes over all 9000 frames.
        for (int i = 0; i < 9000; i++)
            long_one.low_bytes.push_back(static_cast<uint8_t>(i * 7));
        sf2.add_sample(short_one);
        sf2.add_sample(long_one);
        if (with_24bit)
            sf2.set_version(2, 4).set_sm24(true);
        disk = std::make_unique<mirel_test::TempFile>(sf2.build());
        // open may fail and leave sf empty; each test asserts it is not null.
        sf.reset(mirel_sf2_open(disk->path().c_str(), &loader->file_callbacks));
    }
    ~mapped_file()
    {
        // sf holds a pointer to loader->file_callbacks, so it is closed before the loader is
        // deleted.
        sf.reset();
        delete_mirel_sfloader(loader);
    }
};

TEST_F(Sf2Reader, MappedFramesEqualReadFrames)
{
    struct {
        const char *name;
        bool with_24bit;
        // first 0 with last 0 means the whole data, and ~0u means the final frame. Both are
        // resolved against the frame count below.
        unsigned first, last; // frames
    } cases[] = {
        {"everything, 16 bit", false, 0, 0},
        {"everything, 24 bit", true, 0, 0},
        {"one sample at an odd frame", true, 123, 123 + 8999},
        {"a single frame", true, 5000, 5000},
        {"the last frame", false, ~0u, ~0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mapped_file file(c.with_24bit);
        ASSERT_NE(file.sf, nullptr);
        const unsigned frames = file.sf2.sample_data_frames();
        const unsigned first = c.first == ~0u ? frames - 1 : c.first;
        // For "everything", first = 0 and last = frames - 1, so count is the full frame count,
        // gaps included. "one sample at an odd frame" gives 123 to 9122: 9000 frames.
        const unsigned last = c.last == ~0u || (c.first == 0 && c.last == 0) ? frames - 1 : c.last;

        int16_t *read16 = nullptr, *mapped16 = nullptr;
        uint8_t *read24 = nullptr, *mapped24 = nullptr;
        mirel_sf2_mapping_t mapping;
        const int count = mirel_sf2_read_frames(file.sf.get(), first, last, 1, &read16, &read24);
        // The read and the mapping must agree on the count, and then on every byte.
        ASSERT_EQ(count, static_cast<int>(last - first + 1));
        ASSERT_EQ(mirel_sf2_map_frames(file.sf.get(), first, last, 1, &mapped16, &mapped24, &mapping), count);
        ASSERT_NE(mapped16, nullptr);
        // Two bytes per 16-bit frame.
        EXPECT_EQ(std::memcmp(read16, mapped16, static_cast<size_t>(count) * 2), 0);
        ASSERT_EQ(mapped24 != nullptr, c.with_24bit);
        ASSERT_EQ(read24 != nullptr, c.with_24bit);
        if (c.with_24bit) {
            EXPECT_EQ(std::memcmp(read24, mapped24, static_cast<size_t>(count)), 0);
        }
        // Mapped memory goes back through unmap, while the read buffers are released with free.
        mirel_sf2_unmap_frames(&mapping);
        free(read16);
        free(read24);
    }
    EXPECT_EQ(problems(), 0);
}

// Where mapping is not possible it says so without a word, and reading takes over.
TEST_F(Sf2Reader, MappingRefusesWhatItCannotServe)
{
    struct {
        const char *name;
        std::function<void(mirel_sf2_file_t *)> change;
        unsigned first, last;
        int type;
    } cases[] = {
        {"compressed samples", nullptr, 0, 99, 0x11},
        {"a reversed range", nullptr, 10, 9, 1},
        {"past the data chunk", nullptr, 0, 100000, 1},
        {"a chunk claiming more than the file", [](mirel_sf2_file_t *sf) { sf->samplesize = 1000000; }, 0, 200000, 1},
        {"16-bit data at an odd position", [](mirel_sf2_file_t *sf) { sf->samplepos += 1; }, 0, 99, 1},
        {"a position before the file", [](mirel_sf2_file_t *sf) { sf->samplepos = -10; }, 0, 99, 1},
        {"24-bit data shorter than the range", [](mirel_sf2_file_t *sf) { sf->sample24size = 50; }, 0, 99, 1},
        {"24-bit data beyond the file", [](mirel_sf2_file_t *sf) { sf->sample24pos = sf->filesize; }, 0, 99, 1},
        {"a handle that is not a file", [](mirel_sf2_file_t *sf) { sf->fcbs = &memory_callbacks; }, 0, 99, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mapped_file file(true);
        ASSERT_NE(file.sf, nullptr);
        // Saved because one case replaces fcbs. The file must later be closed through the
        // callbacks that opened it.
        const mirel_file_callbacks_t *own = file.sf->fcbs;
        if (c.change)
            c.change(file.sf.get());
        int16_t *data16 = nullptr;
        uint8_t *data24 = nullptr;
        mirel_sf2_mapping_t mapping;
        // mapping is not set up before the call. The test relies on the failing call leaving
        // base16 null.
        EXPECT_EQ(mirel_sf2_map_frames(file.sf.get(), c.first, c.last, c.type, &data16, &data24, &mapping), -1);
        EXPECT_EQ(data16, nullptr);
        EXPECT_EQ(data24, nullptr);
        EXPECT_EQ(mapping.base16, nullptr);
        // Restored before file is destroyed, so the close runs through the default callbacks that
        // own the handle.
        file.sf->fcbs = own; // closed through its own callbacks
    }
    EXPECT_EQ(problems(), 0);
}

// ---- Sample header check ----

TEST(Sf2CheckSample, AcceptsRepairsOrRejectsTypesAndPositions)
{
    struct {
        const char *name;
        int type;
        // start and end are frame indices and end is inclusive. size is in bytes, so 2000 bytes is
        // 1000 frames, 0 to 999.
        uint32_t start, end; // end inclusive
        unsigned int size;   // bytes of sample data
        int result;
        int type_after;
        int level;
        const char *message;
    } cases[] = {
        {"mono", 1, 0, 99, 2000, MIREL_OK, 1, -1, nullptr},
        {"no flags", 0, 0, 99, 2000, MIREL_OK, 1, MIREL_LOG_INFO, "Sample 's' has no flags set, assuming mono"},
        {"linked only", 8, 0, 99, 2000, MIREL_OK, 1, MIREL_LOG_INFO, "Sample 's' has no flags set, assuming mono"},
        {"rom", 0x8001, 0, 99, 2000, MIREL_FAILED, 0x8001, MIREL_LOG_WARN, "Sample 's': ROM sample ignored"},
        {"unknown flags", 0x21, 0, 99, 2000, MIREL_FAILED, 0x21, MIREL_LOG_WARN,
         "Sample 's' has unknown flags, possibly using an unsupported compression; sample ignored"},
        {"mono and right", 3, 0, 99, 2000, MIREL_OK, 3, MIREL_LOG_INFO,
         "Sample 's' should be either mono or left or right; using it anyway"},
        {"linked and left", 0xC, 0, 99, 2000, MIREL_OK, 0xC, MIREL_LOG_INFO,
         "Linked sample 's' should not be mono, left or right at the same time; using it anyway"},
        {"odd data size", 1, 0, 99, 2001, MIREL_FAILED, 1, MIREL_LOG_WARN, "Sample 's': invalid buffer size"},
        {"ends on the last frame", 1, 10, 999, 2000, MIREL_OK, 1, -1, nullptr},
        {"ends after the data", 1, 10, 1000, 2000, MIREL_FAILED, 1, MIREL_LOG_WARN,
         "Sample 's': invalid start/end file positions"},
        {"single frame", 1, 10, 10, 2000, MIREL_FAILED, 1, MIREL_LOG_WARN,
         "Sample 's': invalid start/end file positions"},
        {"reversed", 1, 50, 10, 2000, MIREL_FAILED, 1, MIREL_LOG_WARN, "Sample 's': invalid start/end file positions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A plain TEST with no fixture, so the log is captured per case.
        mirel_test::LogCapture log;
        mirel_sample_t sample{};
        std::strcpy(sample.name, "s");
        sample.sample_type = c.type;
        sample.start = c.start;
        sample.end = c.end;
        EXPECT_EQ(mirel_sf2_check_sample(&sample, c.size), c.result);
        // The type is changed only in the two cases that are assumed mono. A refused sample keeps
        // its type.
        EXPECT_EQ(sample.sample_type, c.type_after);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.level, c.message));
        }
        // Exactly one message at info level or above when one is expected, none otherwise.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_INFO), c.message != nullptr ? 1 : 0);
    }
}

// ---- Loop repair ----

TEST(Sf2FixLoop, RepairsLoopsOutsideTheSample)
{
    struct {
        const char *name;
        uint32_t start, end, loop_start, loop_end; // end inclusive
        // 2000 bytes is 1000 frames. A loop end of 1000, one past the last frame, is the largest
        // value the repair keeps.
        unsigned int size;                         // bytes
        uint32_t want_start, want_end;
        int changed;
        const char *message;
    } cases[] = {
        {"valid", 0, 999, 100, 500, 2000, 100, 500, 0, nullptr},
        {"reversed", 0, 999, 500, 100, 2000, 100, 500, 1,
         "Sample 's': reversed loop pointers '500' - '100', trying to fix"},
        {"zero length inside", 0, 999, 300, 300, 2000, 300, 300, 0,
         "Sample 's': zero length loop detected: loopstart == loopend == '300', sample start '0', using it anyway"},
        {"zero length at the start", 10, 999, 10, 10, 2000, 10, 10, 0, nullptr},
        {"start before the sample", 100, 999, 50, 500, 2000, 100, 500, 1,
         "Sample 's': invalid loop start '50', setting to sample start '100'"},
        {"start beyond the data", 0, 999, 1001, 1002, 2000, 0, 1000, 1,
         "Sample 's': invalid loop start '1001', setting to sample start '0'"},
        {"end beyond the data", 0, 999, 100, 1001, 2000, 100, 1000, 1,
         "Sample 's': invalid loop end '1001', setting to sample end '1000'"},
        {"end after the sample", 0, 499, 100, 800, 2000, 100, 800, 0,
         "Sample 's': loop range '100 - 800' after sample end '500', using it anyway"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mirel_test::LogCapture log;
        mirel_sample_t sample{};
        std::strcpy(sample.name, "s");
        sample.start = c.start;
        sample.end = c.end;
        sample.loop_start = c.loop_start;
        sample.loop_end = c.loop_end;
        // The return is 1 only when a loop point was changed.
        EXPECT_EQ(mirel_sf2_fix_loop(&sample, c.size), c.changed);
        EXPECT_EQ(sample.loop_start, c.want_start);
        EXPECT_EQ(sample.loop_end, c.want_end);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, c.message));
        } else {
            EXPECT_TRUE(log.entries().empty());
        }
        // Every repair message is at debug level, so none counts as info or above.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_INFO), 0);
    }
}

// ---- mirel_is_soundfont ----

TEST(IsSoundfont, LooksAtTheRiffIdAndFormType)
{
    struct {
        const char *name;
        image_t bytes;
        int result;
        const char *message;
    } cases[] = {
        {"sfbk", mirel_test::basic_sf2().build(), 1, nullptr},
        {"header only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 's', 'f', 'b', 'k'}, 1, nullptr},
        {"other form", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, 0, nullptr},
        {"other id",
         {'R', 'I', 'F', 'X', 0, 0, 0, 0, 's', 'f', 'b', 'k'},
         0,
         "mirel_is_soundfont(): expected RIFF chunk id '0x46464952' but got '0x58464952'."},
        {"too short for an id", {'R', 'I'}, 0, "mirel_is_soundfont(): failed to read RIFF chunk id."},
        {"no form type",
         {'R', 'I', 'F', 'F', 0, 0, 0, 0, 's'},
         0,
         "mirel_is_soundfont(): failed to read SFBK chunk id."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mirel_test::LogCapture log;
        mirel_test::TempFile file(c.bytes);
        // The bytes are written to disk because mirel_is_soundfont takes a path and opens it
        // itself.
        EXPECT_EQ(mirel_is_soundfont(file.path().c_str()), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, c.message));
        }
        // Each failure logs exactly one error, and a success logs nothing.
        EXPECT_EQ(log.entries().size(), c.message != nullptr ? 1u : 0u);
    }

    mirel_test::LogCapture log;
    EXPECT_EQ(mirel_is_soundfont("/nonexistent/bank.sf2"), 0);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "mirel_is_soundfont(): fopen() failed: 'File does not exist.'"));
    // A path that names no regular file, not a missing one, gets its own error text.
    EXPECT_EQ(mirel_is_soundfont("/tmp"), 0);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "mirel_is_soundfont(): fopen() failed: 'File is not regular, refusing to open it.'"));
}

} // namespace
