// The default SoundFont's note-on with generated files: which zones sound for a key and
// velocity, what generators and modulators their voices get from the instrument and preset
// levels and from the channel, in which order they start, exclusive classes, drum versus tuned
// key matching; loading failures, naming, iteration, and freeing while voices play.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "defsfont_support.h"
#include "engine/gen.h"
#include "engine/voice.h"
#include "mirelsynth.h"
#include "sfont/sample_cache.h"
#include "sfont/sf2_font.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"
#include "synth/channel.h"
#include "synth/synth.h"

namespace
{

using mirel_test::sf2_gen;
using mirel_test::sf2_range;
using mirel_test::Sf2Builder;
using mirel_test::Sf2Mod;
using mirel_test::Sf2Sample;
using mirel_test::Sf2Zone;
using mirel_test::TempFile;
using mirel_test::TestSynth;

// A looped sine of @p frames frames (one period), root key 60.
int add_sine(Sf2Builder &sf2, const std::string &name, int frames = 100, uint16_t type = 1)
{
    // Builds the sample record the builder stores: the frames of sf2_sine, a loop over all of them
    // and the given SoundFont 2 sample type, where the default 1 is a mono sample and the ROM test
    // below passes 0x8001.
    Sf2Sample s;
    s.name = name;
    s.frames = mirel_test::sf2_sine(frames);
    s.loop_start = 0;
    // The loop ends one past the last frame, so a one-period sine repeats without a jump; a
    // 100-frame period at 44100 Hz sounds 441 Hz at root key 60, which the pitch test relies on.
    s.loop_end = static_cast<uint32_t>(frames);
    s.type = type;
    return sf2.add_sample(s);
}

// A zone playing sample @p sample in a loop, over keys @p lo..@p hi, with more generators.
Sf2Zone sample_zone(int sample, int lo = 0, int hi = 127, std::vector<mirel_test::Sf2Gen> gens = {},
                    std::vector<Sf2Mod> mods = {})
{
    Sf2Zone z;
    // The key range goes first and the sample ID last, the order SoundFont 2 requires of an
    // instrument zone's generators; the caller's extra generators land between them, so a velocity
    // range added later must be inserted right after the key range.
    z.gens.push_back(sf2_range(MIREL_GEN_KEYRANGE, lo, hi));
    z.gens.insert(z.gens.end(), gens.begin(), gens.end());
    // Sample mode 1 loops continuously, so a note keeps sounding for the whole render instead of
    // stopping after one period.
    z.gens.push_back(sf2_gen(MIREL_GEN_SAMPLEMODE, 1));
    z.gens.push_back(sf2_gen(MIREL_GEN_SAMPLEID, sample));
    z.mods = std::move(mods);
    return z;
}

Sf2Zone inst_zone(int inst, std::vector<mirel_test::Sf2Gen> gens = {}, std::vector<Sf2Mod> mods = {})
{
    Sf2Zone z;
    z.gens = std::move(gens);
    // The instrument generator goes last, as SoundFont 2 requires of a preset zone; the given
    // generators keep their order before it.
    z.gens.push_back(sf2_gen(MIREL_GEN_INSTRUMENT, inst));
    z.mods = std::move(mods);
    return z;
}

// A SoundFont 2 modulator record from a MIDI controller (linear, unipolar, positive).
Sf2Mod cc_mod(int cc, int dest, int amount)
{
    // Bit 0x80 marks the source as a MIDI controller whose number is in the low bits, e.g.
    // controller 1 gives 0x81; with every other bit zero the shape is linear, unipolar and
    // positive, and the last two fields stay zero.
    return Sf2Mod{static_cast<uint16_t>(0x80 | cc), static_cast<uint16_t>(dest), static_cast<int16_t>(amount), 0, 0};
}

// The voice's modulator from controller @p cc to @p dest, or null.
const mirel_mod_t *find_mod(const mirel_voice_t *voice, int cc, int dest)
{
    // Scans the voice's first mod_count modulators and returns the first match; requiring the CC
    // flag keeps a general-controller source with the same number from matching a controller
    // query.
    for (int i = 0; i < voice->mod_count; i++) {
        const mirel_mod_t *m = &voice->mods[i];
        if (m->src1 == cc && (m->flags1 & MIREL_MOD_CC) && m->dest == dest)
            return m;
    }
    return nullptr;
}

// Each test gets a fresh fixture: a synthesizer with default settings and no SoundFont, plus the
// captured log from LogTest.
class DefSfontTest : public mirel_test::LogTest
{
  protected:
    // Loads @p sf2 from a temporary file kept for the test; the SoundFont id or MIREL_FAILED.
    int load(const Sf2Builder &sf2, mirel_synth_t *into = nullptr)
    {
        // The temporary file stays in files_ until the test ends, so its path remains valid for
        // last_path() and for anything that reads the file after loading.
        files_.push_back(std::make_unique<TempFile>(sf2.build()));
        // Loads into the fixture's synthesizer unless another one, such as a synthesizer with its
        // own settings, is passed.
        return mirel_synth_sfload(into ? into : synth.get(), files_.back()->path().c_str(), 1);
    }
    // Meaningful only after at least one load(); it names the file of the latest call, also when
    // that load failed.
    const std::string &last_path() const { return files_.back()->path(); }

    // The voices a note-on starts, in pool order (so in the order they were started).
    std::vector<mirel_voice_t *> play(int chan, int key, int vel = 100, int expected_result = MIREL_OK)
    {
        // Voices already playing are noted first; a voice counts as started by this note-on only
        // when its pointer is not among them, so earlier notes still sounding or releasing are
        // left out.
        std::vector<mirel_voice_t *> before = synth.voices();
        // Callers pass expected_result when the note-on is meant to fail; whatever voices it did
        // start are returned all the same.
        EXPECT_EQ(mirel_synth_noteon(synth, chan, key, vel), expected_result);
        std::vector<mirel_voice_t *> out;
        for (mirel_voice_t *v : synth.voices()) {
            bool old = false;
            for (mirel_voice_t *b : before)
                old = old || b == v;
            if (!old)
                out.push_back(v);
        }
        return out;
    }

    // Declared before synth, so it is destroyed after it: the synthesizer and its SoundFonts go
    // first, then the temporary files are removed.
    std::vector<std::unique_ptr<TempFile>> files_;
    TestSynth synth;
};

// ---- Which zones sound ----

TEST_F(DefSfontTest, KeyAndVelocityRangesOfBothLevelsIntersect)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    Sf2Zone iz = sample_zone(s, 50, 70);
    // Inserted at position 1, right after the key range, because SoundFont 2 allows only a key
    // range before a velocity range.
    iz.gens.insert(iz.gens.begin() + 1, sf2_range(MIREL_GEN_VELRANGE, 50, 127));
    const int i = sf2.add_instrument({"i", {iz}});
    sf2.add_preset(
        {"p", 0, 0, {inst_zone(i, {sf2_range(MIREL_GEN_KEYRANGE, 40, 60), sf2_range(MIREL_GEN_VELRANGE, 0, 100)})}});
    ASSERT_GE(load(sf2), 1);

    struct note_case {
        int key, vel;
        size_t voices;
    };
    // The instrument allows keys 50..70 and velocities 50..127, the preset keys 40..60 and
    // velocities 0..100, so only keys 50..60 at velocities 50..100 sound: keys 40 and 49 lie in
    // the preset range alone, 61 and 70 in the instrument range alone, and velocities 49 and 101
    // each fall outside one level.
    const note_case cases[] = {{39, 80, 0}, {40, 80, 0}, {49, 80, 0}, {50, 80, 1}, {55, 80, 1},  {60, 80, 1},
                               {61, 80, 0}, {70, 80, 0}, {55, 49, 0}, {55, 50, 1}, {55, 100, 1}, {55, 101, 0}};
    for (const note_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " vel " << c.vel);
        std::vector<mirel_voice_t *> started = play(0, c.key, c.vel);
        ASSERT_EQ(started.size(), c.voices);
        if (c.voices) {
            // The voice reports the key that was played.
            EXPECT_EQ(mirel_voice_get_key(started[0]), c.key);
        }
        // Released before the next case; play() counts only voices new since its own call, so a
        // voice still fading does not disturb the next case.
        mirel_synth_noteoff(synth, 0, c.key);
    }
}

TEST_F(DefSfontTest, LegatoIgnoreFlagSkipsTheZoneOnce)
{
    // The assertion below checks that the generated file's one preset has one zone with a single
    // range.
    Sf2Builder sf2 = mirel_test::basic_sf2();
    const int id = load(sf2);
    ASSERT_GE(id, 1);
    mirel_sf2_font_t *font = mirel_test::sf2_font(synth, id);
    auto *preset = mirel_sf2_preset_data(font->presets[0]);
    ASSERT_EQ(preset->zones->ranges.size(), 1u);
    // Marks that only range to be ignored, so the next note-on finds no zone to play.
    mirel_zone_range_set_ignore(&preset->zones->ranges[0]);

    EXPECT_TRUE(play(0, 60).empty());
    // The following note starts a voice again, which shows the flag was used up by the first note.
    std::vector<mirel_voice_t *> started = play(0, 62);
    ASSERT_EQ(started.size(), 1u);
    // The voice remembers the range it came from, for later legato decisions.
    EXPECT_EQ(started[0]->zone_range, &preset->zones->ranges[0]);
}

// Zones are tried from the last in the file to the first, on both levels.
TEST_F(DefSfontTest, ZonesStartInReverseFileOrder)
{
    Sf2Builder sf2;
    // Three identical sines differing only by name, so the voice's sample name tells which zone
    // started it.
    const int a = add_sine(sf2, "a"), b = add_sine(sf2, "b"), c = add_sine(sf2, "c");
    const int i1 = sf2.add_instrument({"i1", {sample_zone(a), sample_zone(b)}});
    const int i2 = sf2.add_instrument({"i2", {sample_zone(c)}});
    sf2.add_preset({"p", 0, 0, {inst_zone(i1), inst_zone(i2)}});
    ASSERT_GE(load(sf2), 1);

    // Traced: the preset's second zone (i2, sample c) comes first, then i1's zones from last to
    // first, b and then a.
    std::vector<mirel_voice_t *> started = play(0, 60);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_STREQ(started[0]->sample->name, "c");
    EXPECT_STREQ(started[1]->sample->name, "b");
    EXPECT_STREQ(started[2]->sample->name, "a");
    // One note-on, one note id.
    EXPECT_EQ(mirel_voice_get_id(started[0]), mirel_voice_get_id(started[2]));
}

TEST_F(DefSfontTest, RomSampleNeverPlays)
{
    Sf2Builder sf2;
    const int ok = add_sine(sf2, "ok");
    // Type 0x8001 has the ROM bit of the SoundFont 2 sample type set, so the loader drops the
    // sample with the warning checked below and its zone has nothing to play.
    const int rom = add_sine(sf2, "rom", 100, 0x8001);
    // The ROM zone covers every key, the good one only keys 0..59.
    const int i = sf2.add_instrument({"i", {sample_zone(ok, 0, 59), sample_zone(rom)}});
    sf2.add_preset({"p", 0, 0, {inst_zone(i)}});
    ASSERT_GE(load(sf2), 1);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Sample 'rom': ROM sample ignored"));

    // Key 70 lies only in the ROM zone, so nothing starts; key 40 lies in both zones, and only the
    // good sample sounds.
    EXPECT_TRUE(play(0, 70).empty());
    std::vector<mirel_voice_t *> started = play(0, 40);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_STREQ(started[0]->sample->name, "ok");
}

// Melodic channels match zones by the tuned pitch of the key, drum channels by the key itself.
TEST_F(DefSfontTest, TunedMelodicKeysMatchOtherZonesButDrumKeysDoNot)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    // Each of the two keys has its own zone, told apart by pan: key 60 hard left, key 62 hard
    // right.
    const int i = sf2.add_instrument({"i",
                                      {sample_zone(s, 60, 60, {sf2_gen(MIREL_GEN_PAN, -100)}),
                                       sample_zone(s, 62, 62, {sf2_gen(MIREL_GEN_PAN, 100)})}});
    sf2.add_preset({"melodic", 0, 0, {inst_zone(i)}});
    sf2.add_preset({"drums", 0, 128, {inst_zone(i)}});
    ASSERT_GE(load(sf2), 1);

    std::vector<mirel_voice_t *> untuned = play(0, 60);
    ASSERT_EQ(untuned.size(), 1u);
    EXPECT_FLOAT_EQ(mirel_voice_gen_get(untuned[0], MIREL_GEN_PAN), -100.0f);
    mirel_synth_noteoff(synth, 0, 60);

    // An equal-tempered table, 100 cents per key, except that key 60 is retuned to sound as 61.5
    // semitones.
    double pitch[128];
    for (int k = 0; k < 128; k++)
        pitch[k] = 100.0 * k;
    pitch[60] = 6150.0; // trunc(61.5 + 0.5) = 62
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "up", pitch, 1), MIREL_OK);
    // Channel 9 gets the same tuning as channel 0, so only its being a drum channel can explain
    // why it still matches key 60's zone.
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 0, 0, 0, 1), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 9, 0, 0, 1), MIREL_OK);

    std::vector<mirel_voice_t *> melodic = play(0, 60);
    ASSERT_EQ(melodic.size(), 1u);
    // The tuned pitch rounds to 62, so key 60 on a melodic channel starts the key-62 zone.
    EXPECT_FLOAT_EQ(mirel_voice_gen_get(melodic[0], MIREL_GEN_PAN), 100.0f);
    EXPECT_EQ(mirel_voice_get_key(melodic[0]), 60); // the voice keeps the key it was played with

    std::vector<mirel_voice_t *> drum = play(9, 60);
    ASSERT_EQ(drum.size(), 1u);
    EXPECT_FLOAT_EQ(mirel_voice_gen_get(drum[0], MIREL_GEN_PAN), -100.0f);
}

// ---- What the voices get ----

TEST_F(DefSfontTest, GeneratorsComeFromBothLevelsAndTheChannel)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    Sf2Zone global;
    global.gens = {sf2_gen(MIREL_GEN_PAN, 100), sf2_gen(MIREL_GEN_ATTENUATION, 100),
                   sf2_gen(MIREL_GEN_CHORUSSEND, 200)};
    const int i = sf2.add_instrument(
        {"i", {global, sample_zone(s, 0, 59), sample_zone(s, 60, 127, {sf2_gen(MIREL_GEN_PAN, -50)})}});
    sf2.add_preset({"plain", 0, 0, {inst_zone(i)}});
    Sf2Zone pglobal;
    pglobal.gens = {sf2_gen(MIREL_GEN_REVERBSEND, 100), sf2_gen(MIREL_GEN_ATTENUATION, 50)};
    sf2.add_preset({"layered", 1, 0, {pglobal, inst_zone(i, {sf2_gen(MIREL_GEN_PAN, 20)})}});
    ASSERT_GE(load(sf2), 1);
    // Channels 1 and 2 play the layered preset (program 1); channel 0 stays on program 0, the
    // plain one.
    ASSERT_EQ(mirel_synth_program_change(synth, 1, 1), MIREL_OK);
    ASSERT_EQ(mirel_synth_program_change(synth, 2, 1), MIREL_OK);
    // An AWE32-style override on channel 2 replaces the file's value, whatever both levels say.
    mirel_channel_set_override_gen(synth.get()->channels[2], MIREL_GEN_PAN, 333.0);

    // No level sets the filter cutoff, so the voice must carry the generator table's default.
    const float filter_default = mirel_gen_info[MIREL_GEN_FILTERFC].def;
    struct gen_case {
        int chan, key, gen;
        float expected;
    };
    // Traced for channel 1: attenuation (100 + 50) x 0.4 = 60, both levels scaled alike; pan is
    // the instrument's 100 or -50 plus the preset zone's 20, giving 120 and -30. Channel 2 has the
    // same preset, but its override gives 333 for either key.
    const gen_case cases[] = {
        // No preset global zone: the instrument's values as they are; the global zone's PAN is
        // inherited, a zone's own PAN replaces it.
        {0, 40, MIREL_GEN_PAN, 100.0f},
        {0, 80, MIREL_GEN_PAN, -50.0f},
        {0, 40, MIREL_GEN_ATTENUATION, 40.0f}, // 100 cB in the file, times 0.4
        {0, 40, MIREL_GEN_CHORUSSEND, 200.0f},
        {0, 40, MIREL_GEN_REVERBSEND, 0.0f},
        {0, 40, MIREL_GEN_FILTERFC, filter_default},
        // The preset level adds: its zone's PAN, its global zone's reverb and attenuation.
        {1, 40, MIREL_GEN_PAN, 120.0f},
        {1, 80, MIREL_GEN_PAN, -30.0f},
        {1, 40, MIREL_GEN_ATTENUATION, 60.0f},
        {1, 40, MIREL_GEN_REVERBSEND, 100.0f},
        {1, 40, MIREL_GEN_CHORUSSEND, 200.0f},
        {2, 40, MIREL_GEN_PAN, 333.0f},
        {2, 80, MIREL_GEN_PAN, 333.0f},
        {2, 40, MIREL_GEN_REVERBSEND, 100.0f},
    };
    for (const gen_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "chan " << c.chan << " key " << c.key << " gen " << c.gen);
        std::vector<mirel_voice_t *> started = play(c.chan, c.key);
        ASSERT_EQ(started.size(), 1u);
        // Each case plays its note alone and releases it afterwards, so exactly one voice is
        // compared per case.
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(started[0], c.gen), c.expected);
        mirel_synth_noteoff(synth, c.chan, c.key);
    }
}

// Zones keep only the generators they set: whatever their numbers and their order in the file,
// each comes back with its own value, a zone's own before its global zone's.
TEST_F(DefSfontTest, ScatteredGeneratorNumbersKeepTheirValues)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    Sf2Zone global;
    // The global zone's generators are spread over the generator table; STARTADDROFS is also set
    // by the zone itself, whose value must win.
    global.gens = {sf2_gen(MIREL_GEN_SCALETUNE, 90), sf2_gen(MIREL_GEN_STARTADDROFS, 2),
                   sf2_gen(MIREL_GEN_MODLFOTOPITCH, -7), sf2_gen(MIREL_GEN_VOLENVRELEASE, -1234)};
    const int i = sf2.add_instrument(
        {"i",
         {global, sample_zone(s, 0, 127,
                              {sf2_gen(MIREL_GEN_OVERRIDEROOTKEY, 61), sf2_gen(MIREL_GEN_FINETUNE, -33),
                               sf2_gen(MIREL_GEN_STARTADDROFS, 5), sf2_gen(MIREL_GEN_FILTERFC, 9000),
                               sf2_gen(MIREL_GEN_MODENVHOLD, -555)})}});
    Sf2Zone pglobal;
    pglobal.gens = {sf2_gen(MIREL_GEN_FINETUNE, 4), sf2_gen(MIREL_GEN_VIBLFOFREQ, 21)};
    // The preset level adds to the instrument's values: FILTERFC -100 and PAN 7 from its zone,
    // FINETUNE 4 and VIBLFOFREQ 21 from its global zone.
    sf2.add_preset({"p", 0, 0, {pglobal, inst_zone(i, {sf2_gen(MIREL_GEN_FILTERFC, -100), sf2_gen(MIREL_GEN_PAN, 7)})}});
    ASSERT_GE(load(sf2), 1);
    std::vector<mirel_voice_t *> started = play(0, 60);
    ASSERT_EQ(started.size(), 1u);
    const struct {
        int gen;
        float expected;
    } cases[] = {
        {MIREL_GEN_STARTADDROFS, 5.0f},    // the zone's own over its global zone's
        {MIREL_GEN_MODLFOTOPITCH, -7.0f},  // from the global zone
        {MIREL_GEN_FILTERFC, 8900.0f},     // 9000, plus the preset zone's -100
        {MIREL_GEN_PAN, 7.0f},             // the preset level only
        {MIREL_GEN_VIBLFOFREQ, 21.0f},     // the preset's global zone
        {MIREL_GEN_MODENVHOLD, -555.0f},
        {MIREL_GEN_VOLENVRELEASE, -1234.0f},
        {MIREL_GEN_FINETUNE, -29.0f},      // -33 plus 4
        {MIREL_GEN_SCALETUNE, 90.0f},
        {MIREL_GEN_OVERRIDEROOTKEY, 61.0f},
        {MIREL_GEN_CHORUSSEND, 0.0f},      // set nowhere: the default
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gen);
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(started[0], c.gen), c.expected);
    }
}

TEST_F(DefSfontTest, ModulatorsMergeAcrossZonesAndLevels)
{
    // Same source and destination as the synthesizer's default velocity modulator; the check below
    // confirms the default's amount differs from 480, so finding 480 later proves the replacement.
    const Sf2Mod velocity_to_attenuation{0x0502, MIREL_GEN_ATTENUATION, 480, 0, 0}; // as the default one
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    Sf2Zone global;
    global.mods = {cc_mod(1, MIREL_GEN_PAN, 100), cc_mod(2, MIREL_GEN_FILTERFC, 500)};
    const int plain = sf2.add_instrument({"plain", {sample_zone(s)}});
    const int modded = sf2.add_instrument(
        {"modded", {global, sample_zone(s, 0, 127, {}, {cc_mod(1, MIREL_GEN_PAN, 300), velocity_to_attenuation})}});
    sf2.add_preset({"plain", 0, 0, {inst_zone(plain)}});
    sf2.add_preset({"modded",
                    1,
                    0,
                    {inst_zone(modded, {},
                               {cc_mod(1, MIREL_GEN_PAN, 50), cc_mod(11, MIREL_GEN_REVERBSEND, 0),
                                cc_mod(4, MIREL_GEN_CHORUSSEND, 77)})}});
    ASSERT_GE(load(sf2), 1);

    // Channel 0 plays the plain preset, whose voice carries only the synthesizer's default
    // modulators; their count and the default velocity modulator are the baseline for the layered
    // voice.
    std::vector<mirel_voice_t *> base = play(0, 60);
    ASSERT_EQ(base.size(), 1u);
    const int default_count = base[0]->mod_count;
    const mirel_mod_t *default_velocity = nullptr;
    for (int i = 0; i < default_count; i++)
        if (base[0]->mods[i].src1 == MIREL_MOD_VELOCITY && base[0]->mods[i].dest == MIREL_GEN_ATTENUATION)
            default_velocity = &base[0]->mods[i];
    ASSERT_NE(default_velocity, nullptr);
    EXPECT_NE(default_velocity->amount, 480.0);

    ASSERT_EQ(mirel_synth_program_change(synth, 1, 1), MIREL_OK);
    std::vector<mirel_voice_t *> started = play(1, 60);
    ASSERT_EQ(started.size(), 1u);
    const mirel_voice_t *v = started[0];
    // The zone's own CC1 modulator replaces the global zone's; the preset's identical one adds.
    ASSERT_NE(find_mod(v, 1, MIREL_GEN_PAN), nullptr);
    // 350 is the zone's own 300 plus the preset's 50; the global zone's 100 takes no part because
    // the zone's modulator replaced it.
    EXPECT_DOUBLE_EQ(find_mod(v, 1, MIREL_GEN_PAN)->amount, 350.0);
    ASSERT_NE(find_mod(v, 2, MIREL_GEN_FILTERFC), nullptr);
    EXPECT_DOUBLE_EQ(find_mod(v, 2, MIREL_GEN_FILTERFC)->amount, 500.0);
    ASSERT_NE(find_mod(v, 4, MIREL_GEN_CHORUSSEND), nullptr);
    EXPECT_DOUBLE_EQ(find_mod(v, 4, MIREL_GEN_CHORUSSEND)->amount, 77.0);
    // A preset modulator with amount 0 adds nothing.
    EXPECT_EQ(find_mod(v, 11, MIREL_GEN_REVERBSEND), nullptr);
    // The instrument's velocity-to-attenuation modulator overwrites the default one in place.
    int velocity_mods = 0;
    for (int i = 0; i < v->mod_count; i++) {
        // Matching flags1 as well counts only modulators whose source shape equals the default's,
        // so the one velocity modulator found must be the overwritten default.
        if (v->mods[i].src1 == MIREL_MOD_VELOCITY && v->mods[i].dest == MIREL_GEN_ATTENUATION &&
            v->mods[i].flags1 == default_velocity->flags1) {
            velocity_mods++;
            EXPECT_DOUBLE_EQ(v->mods[i].amount, 480.0);
        }
    }
    EXPECT_EQ(velocity_mods, 1);
    // Three more than the defaults: CC1 to pan, CC2 to filter cutoff and CC4 to chorus; the
    // velocity modulator reuses the default's slot and the amount-0 CC11 one is dropped.
    EXPECT_EQ(v->mod_count, default_count + 3);
}

TEST_F(DefSfontTest, IdenticalModulatorsInAZoneKeepTheLast)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    // Two modulators that differ only in amount; the preset level repeats the pattern with
    // controller 2.
    const int i = sf2.add_instrument(
        {"", {sample_zone(s, 0, 127, {}, {cc_mod(1, MIREL_GEN_PAN, 10), cc_mod(1, MIREL_GEN_PAN, 20)})}});
    sf2.add_preset({"", 5, 0, {inst_zone(i, {}, {cc_mod(2, MIREL_GEN_PAN, 1), cc_mod(2, MIREL_GEN_PAN, 2)})}});
    const int id = load(sf2);
    ASSERT_GE(id, 1);
    // Unnamed instruments and presets get names of their own, which the messages use.
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ignoring identical modulator iz:<untitled>/0/mod0"));
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ignoring identical modulator pz:Bank0,Pre5/0/mod0"));
    mirel_preset_t *preset = mirel_sfont_get_preset(mirel_synth_get_sfont_by_id(synth, id), 0, 5);
    ASSERT_NE(preset, nullptr);
    EXPECT_STREQ(mirel_preset_get_name(preset), "Bank0,Pre5");

    // Program 5 in bank 0 is the only preset.
    ASSERT_EQ(mirel_synth_program_change(synth, 0, 5), MIREL_OK);
    std::vector<mirel_voice_t *> started = play(0, 60);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_NE(find_mod(started[0], 1, MIREL_GEN_PAN), nullptr);
    // The later modulator of each identical pair is kept: amount 20 on the instrument level, 2 on
    // the preset level.
    EXPECT_DOUBLE_EQ(find_mod(started[0], 1, MIREL_GEN_PAN)->amount, 20.0);
    ASSERT_NE(find_mod(started[0], 2, MIREL_GEN_PAN), nullptr);
    EXPECT_DOUBLE_EQ(find_mod(started[0], 2, MIREL_GEN_PAN)->amount, 2.0);
}

// Controllers that may drive a modulator, in order: enough for 70 distinct modulators.
std::vector<int> usable_controllers(size_t n)
{
    // Walks controllers 1..119, skipping 6, 32, 38 and 98..101, which MIDI uses for data entry,
    // bank select LSB and the NRPN/RPN numbers; 112 remain, so a request for more than that
    // returns a shorter list.
    std::vector<int> out;
    for (int cc = 1; cc < 120 && out.size() < n; cc++)
        if (cc != 6 && cc != 32 && cc != 38 && (cc < 98 || cc > 101))
            out.push_back(cc);
    return out;
}

TEST_F(DefSfontTest, ZoneModulatorsAreLimitedTo64)
{
    const std::vector<int> ccs = usable_controllers(70);
    std::vector<Sf2Mod> many, own, global_mods;
    // big's zone gets 70 distinct controllers with amounts 1..70; merged's zone gets the first 50
    // and its global zone the other 20, each with amount 1.
    for (size_t k = 0; k < 70; k++)
        many.push_back(cc_mod(ccs[k], MIREL_GEN_PAN, static_cast<int>(k + 1)));
    for (size_t k = 0; k < 50; k++)
        own.push_back(cc_mod(ccs[k], MIREL_GEN_PAN, 1));
    for (size_t k = 50; k < 70; k++)
        global_mods.push_back(cc_mod(ccs[k], MIREL_GEN_PAN, 1));

    Sf2Builder sf2;
    // The file's one default modulator replaces the synthesizer's and equals the zone's first.
    sf2.set_default_modulators({cc_mod(ccs[0], MIREL_GEN_PAN, 7)});
    const int s = add_sine(sf2, "s");
    const int big = sf2.add_instrument({"big", {sample_zone(s, 0, 127, {}, many)}});
    Sf2Zone global;
    global.mods = global_mods;
    const int merged = sf2.add_instrument({"merged", {global, sample_zone(s, 0, 127, {}, own)}});
    sf2.add_preset({"big", 0, 0, {inst_zone(big)}});
    sf2.add_preset({"merged", 1, 0, {inst_zone(merged)}});
    const int id = load(sf2);
    ASSERT_GE(id, 1);

    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "iz:big/0, modulators count limited to 64"));
    mirel_sf2_font_t *font = mirel_test::sf2_font(synth, id);
    // The first instrument added, big; its zone's modulators are read as a linked list through
    // next.
    const mirel_sf2_inst_zone_t *zone = font->instruments[0]->zones;
    int count = 0;
    const mirel_mod_t *last = nullptr;
    for (const mirel_mod_t *m = zone->mods; m != nullptr; m = m->next, count++)
        last = m;
    // The load keeps the first 64 of the 70 and drops the rest, so the last one kept is driven by
    // ccs[63].
    EXPECT_EQ(count, 64);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->src1, ccs[63]);

    // At note-on the zone's own 50 and the first 14 of the global zone's fill the list of 64;
    // the first own one replaces the default modulator instead of taking a slot of its own.
    ASSERT_EQ(mirel_synth_program_change(synth, 0, 1), MIREL_OK);
    log.clear();
    std::vector<mirel_voice_t *> started = play(0, 60);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->mod_count, 64);
    // Traced: ccs[50]..ccs[63] are the first 14 global ones, kept; ccs[64], the 15th, does not
    // fit.
    EXPECT_NE(find_mod(started[0], ccs[63], MIREL_GEN_PAN), nullptr);
    EXPECT_EQ(find_mod(started[0], ccs[64], MIREL_GEN_PAN), nullptr);
    ASSERT_NE(find_mod(started[0], ccs[0], MIREL_GEN_PAN), nullptr);
    // Amount 1 is the zone's own, not the file default's 7.
    EXPECT_DOUBLE_EQ(find_mod(started[0], ccs[0], MIREL_GEN_PAN)->amount, 1.0);
    // The log was cleared before the note-on, so only warnings from the note-on itself would count
    // here, not the load's truncation warning.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
}

// ---- Exclusive classes and polyphony ----

TEST_F(DefSfontTest, ExclusiveClassEndsEarlierNotesButNotItsOwnLayers)
{
    Sf2Builder sf2;
    const int a = add_sine(sf2, "a"), b = add_sine(sf2, "b");
    // Two layers in exclusive class 5, both over every key, so each note-on starts two voices.
    const int i = sf2.add_instrument({"hat",
                                      {sample_zone(a, 0, 127, {sf2_gen(MIREL_GEN_EXCLUSIVECLASS, 5)}),
                                       sample_zone(b, 0, 127, {sf2_gen(MIREL_GEN_EXCLUSIVECLASS, 5)})}});
    sf2.add_preset({"hat", 0, 0, {inst_zone(i)}});
    ASSERT_GE(load(sf2), 1);

    std::vector<mirel_voice_t *> first = play(0, 42);
    ASSERT_EQ(first.size(), 2u);
    // The same key on channel 1, to show that the exclusive class acts within one channel only.
    std::vector<mirel_voice_t *> other_channel = play(1, 42);
    ASSERT_EQ(other_channel.size(), 2u);
    for (mirel_voice_t *v : first) {
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(v, MIREL_GEN_EXCLUSIVECLASS), 5.0f);
        EXPECT_TRUE(mirel_voice_is_on(v));
    }

    // A new class-5 note on channel 0 ends the first note's two voices, while its own two layers,
    // started by the same note-on, survive.
    std::vector<mirel_voice_t *> second = play(0, 46);
    ASSERT_EQ(second.size(), 2u);
    for (mirel_voice_t *v : first) {
        // Ended with a fast release.
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(v, MIREL_GEN_EXCLUSIVECLASS), 0.0f);
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(v, MIREL_GEN_VOLENVRELEASE), -2000.0f);
    }
    for (mirel_voice_t *v : second)
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(v, MIREL_GEN_EXCLUSIVECLASS), 5.0f);
    for (mirel_voice_t *v : other_channel)
        EXPECT_FLOAT_EQ(mirel_voice_gen_get(v, MIREL_GEN_EXCLUSIVECLASS), 5.0f);
}

TEST_F(DefSfontTest, ExhaustedPolyphonyFailsTheNoteButKeepsStartedVoices)
{
    // A pool of one voice: the first zone tried takes it and the second finds none.
    TestSynth small({{"synth.polyphony", 1}});
    Sf2Builder sf2;
    const int a = add_sine(sf2, "a"), b = add_sine(sf2, "b");
    const int i = sf2.add_instrument({"i", {sample_zone(a), sample_zone(b)}});
    sf2.add_preset({"p", 0, 0, {inst_zone(i)}});
    ASSERT_GE(load(sf2, small), 1);

    // Zones are tried last to first, so b takes the only voice and a fails, which fails the whole
    // note-on.
    EXPECT_EQ(mirel_synth_noteon(small, 0, 60, 100), MIREL_FAILED);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Failed to allocate a synthesis process. (chan=0,key=60)"));
    std::vector<mirel_voice_t *> playing = small.voices();
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_STREQ(playing[0]->sample->name, "b");
    // The failure does not end b: it still sounds over 4096 frames.
    EXPECT_GT(mirel_test::peak(small.render(4096)), 0.01);
}

// ---- Sound ----

// Two samples of different periods side by side in the file: each zone plays its own sample
// at the pitch of its key, in both sample loading modes.
class DefSfontPitchTest : public mirel_test::LogTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(DefSfontPitchTest, ZonesPlayTheirOwnSampleAtTheKeysPitch)
{
    Sf2Builder sf2;
    const int slow = add_sine(sf2, "slow", 100); // 441 Hz at key 60
    const int fast = add_sine(sf2, "fast", 50);  // 882 Hz at key 60
    const int i = sf2.add_instrument({"i", {sample_zone(slow, 0, 63), sample_zone(fast, 64, 127)}});
    sf2.add_preset({"p", 0, 0, {inst_zone(i)}});
    TempFile file(sf2.build());
    // Parameter 0 loads all sample data at once, 1 loads it dynamically.
    TestSynth synth({{"synth.dynamic-sample-loading", GetParam()}});
    ASSERT_GE(mirel_synth_sfload(synth, file.path().c_str(), 1), 1);

    struct pitch_case {
        int key;
        double hz;
    };
    // Traced: key 48 is an octave below the slow sample's root, 441 / 2 = 220.5; key 72 an octave
    // above the fast one's, 882 x 2 = 1764; key 64 is the fast sample four semitones up, about
    // 1111 Hz.
    const pitch_case cases[] = {{60, 441.0}, {48, 220.5}, {72, 1764.0}, {64, 882.0 * std::pow(2.0, 4.0 / 12.0)}};
    for (const pitch_case &c : cases) {
        SCOPED_TRACE(c.key);
        // Silences the previous case's note and renders 512 frames so it has died out before the
        // next note starts.
        mirel_synth_all_sounds_off(synth, -1);
        synth.render(512);
        ASSERT_EQ(mirel_synth_noteon(synth, 0, c.key, 127), MIREL_OK);
        // The first 2048 frames, holding the attack, are skipped; the pitch is measured on the
        // 4096 after them.
        synth.render(2048);
        std::vector<float> sound = synth.render(4096);
        EXPECT_GT(mirel_test::peak(sound), 0.05);
        const double measured = mirel_test::estimate_pitch(sound, 44100.0, 100.0, 2000.0);
        // The error is expressed in cents and must stay within 2.
        EXPECT_NEAR(1200.0 * std::log2(measured / c.hz), 0.0, 2.0) << "measured " << measured;
    }
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DefSfontPitchTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // The test names say which loading mode each parameter stands for.
                             return info.param ? std::string("Dynamic") : std::string("WholeBlock");
                         });

// ---- Loading ----

TEST_F(DefSfontTest, LoadFailuresReportWhyAndLeaveNothingBehind)
{
    struct failure_case {
        const char *what;
        Sf2Builder sf2;
        // Only messages at error level are compared; the final "Failed to load SoundFont" message
        // is appended to every case's list below.
        std::vector<std::string> messages; // at error level, in order of appearance
    };
    std::vector<failure_case> cases;
    {
        Sf2Builder sf2;
        const int s = add_sine(sf2, "s");
        sf2.add_instrument({"i", {sample_zone(s)}});
        // The only instrument has index 0, so reference 7 points past the instrument list.
        sf2.add_preset({"p", 0, 0, {inst_zone(7)}});
        cases.push_back({"instrument reference", sf2, {"Preset zone pz:p/0: Invalid instrument reference"}});
    }
    {
        Sf2Builder sf2;
        add_sine(sf2, "s");
        // Sample 9 does not exist; only one sample was added.
        const int i = sf2.add_instrument({"i", {sample_zone(9)}});
        sf2.add_preset({"p", 0, 0, {inst_zone(i)}});
        cases.push_back({"sample reference",
                         sf2,
                         {"Instrument zone 'iz:i/0': Invalid sample reference",
                          "mirel_inst_zone_import_sfont() failed for instrument i"}});
    }
    {
        Sf2Builder sf2 = mirel_test::basic_sf2();
        // With pbag's terminal record dropped, the load fails with the size mismatch and then the
        // preset parsing message.
        sf2.drop_terminal("pbag");
        cases.push_back(
            {"hydra", sf2, {"Preset bag chunk size mismatch", "Couldn't parse presets from soundfont file"}});
    }
    {
        Sf2Builder sf2 = mirel_test::basic_sf2();
        // Without the sample data chunk this fixture's whole-block loading reads nothing and
        // fails; the dynamic loading test below loads the same kind of file.
        sf2.omit_chunk("smpl");
        cases.push_back(
            {"no sample data",
             sf2,
             {"Attempted to read 0 words of sample data, but got -1 instead", "Unable to load all sample data"}});
    }

    // The sample cache size before the cases; every failed load must leave it unchanged.
    const int entries = mirel_samplecache_count();
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // load() adds a new temporary file, so last_path() names this case's file in the expected
        // final message.
        EXPECT_EQ(load(c.sf2), MIREL_FAILED);
        std::vector<std::string> errors;
        for (const auto &e : log.entries())
            if (e.level == MIREL_LOG_ERROR)
                errors.push_back(e.text);
        std::vector<std::string> expected = c.messages;
        expected.push_back("Failed to load SoundFont \"" + last_path() + "\"");
        EXPECT_EQ(errors, expected);
        EXPECT_EQ(mirel_samplecache_count(), entries);
    }
    // None of the failed loads left a SoundFont behind.
    EXPECT_EQ(mirel_synth_sfcount(synth), 0);
}

TEST_F(DefSfontTest, FileWithoutSampleDataLoadsWithDynamicLoading)
{
    TestSynth dynamic({{"synth.dynamic-sample-loading", 1}});
    Sf2Builder sf2 = mirel_test::basic_sf2();
    sf2.omit_chunk("smpl");
    // With dynamic sample loading the missing chunk raises no error; only the sample is dropped.
    EXPECT_GE(load(sf2, dynamic), 1);
    // Its sample lies outside the (empty) data and is dropped.
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Sample 'sine': invalid start/end file positions"));
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_ERROR), 0);
    // The note-on succeeds, but the zone has no sample left, so no voice starts.
    EXPECT_EQ(mirel_synth_noteon(dynamic, 0, 60, 100), MIREL_OK);
    EXPECT_TRUE(dynamic.voices().empty());
}

TEST_F(DefSfontTest, WholeBlockLoadingRepairsBrokenLoops)
{
    Sf2Builder sf2;
    Sf2Sample s;
    s.name = "broken";
    s.frames = mirel_test::sf2_sine(100);
    // Loop start after loop end, 70 and 20 frames into the sample.
    s.loop_start = 70;
    s.loop_end = 20;
    const int idx = sf2.add_sample(s);
    const int i = sf2.add_instrument({"i", {sample_zone(idx)}});
    sf2.add_preset({"p", 0, 0, {inst_zone(i)}});
    const int id = load(sf2);
    ASSERT_GE(id, 1);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN,
                             "Some invalid sample loops were sanitized! If you experience audible glitches, start "
                             "mirelsynth in verbose mode for detailed information."));
    const mirel_sample_t *sample = mirel_test::sf2_font(synth, id)->samples[0];
    const uint32_t first = sf2.sample_positions(idx).start;
    // Loop points are positions in the whole sample data, hence the sample's start is added: the
    // loop becomes start + 20 to start + 70, the two points swapped.
    EXPECT_EQ(sample->loop_start, first + 20);
    EXPECT_EQ(sample->loop_end, first + 70);
    EXPECT_TRUE(sample->amplitude_valid);
}

TEST_F(DefSfontTest, PresetLookupAndIterationFollowBankAndProgram)
{
    Sf2Builder sf2;
    const int s = add_sine(sf2, "s");
    const int i = sf2.add_instrument({"i", {sample_zone(s)}});
    // Added out of order: drums (bank 128, program 0), five (0, 5), one (0, 1).
    sf2.add_preset({"drums", 0, 128, {inst_zone(i)}});
    sf2.add_preset({"five", 5, 0, {inst_zone(i)}});
    sf2.add_preset({"one", 1, 0, {inst_zone(i)}});
    const int id = load(sf2);
    ASSERT_GE(id, 1);
    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
    EXPECT_STREQ(mirel_sfont_get_name(sfont), last_path().c_str());
    // Lookups take the bank first, then the program.
    EXPECT_STREQ(mirel_preset_get_name(mirel_sfont_get_preset(sfont, 128, 0)), "drums");
    EXPECT_STREQ(mirel_preset_get_name(mirel_sfont_get_preset(sfont, 0, 5)), "five");
    EXPECT_EQ(mirel_sfont_get_preset(sfont, 0, 2), nullptr);
    EXPECT_EQ(mirel_sfont_get_preset(sfont, 1, 5), nullptr);

    for (int round = 0; round < 2; round++) {
        mirel_sfont_iteration_start(sfont);
        std::vector<std::string> names;
        while (mirel_preset_t *p = mirel_sfont_iteration_next(sfont)) {
            names.push_back(mirel_preset_get_name(p));
            EXPECT_EQ(mirel_preset_get_sfont(p), sfont);
        }
        // Iteration goes by bank, then program, (0, 1), (0, 5), (128, 0), not in file order; the
        // second round shows that iteration_start rewinds.
        EXPECT_EQ(names, (std::vector<std::string>{"one", "five", "drums"}));
        EXPECT_EQ(mirel_sfont_iteration_next(sfont), nullptr);
    }
}

TEST_F(DefSfontTest, FreeIsRefusedWhileVoicesPlayItsSamples)
{
    const int id = load(mirel_test::basic_sf2());
    ASSERT_GE(id, 1);
    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
    ASSERT_EQ(play(0, 60).size(), 1u);
    // free() returns -1 while a voice still plays one of the SoundFont's samples.
    EXPECT_EQ(sfont->free(sfont), -1);
    // Refusing changed nothing.
    EXPECT_EQ(play(0, 64).size(), 1u);

    mirel_synth_all_sounds_off(synth, -1);
    // After all sounds off, 256 frames let the voices finish.
    synth.render(256);
    EXPECT_TRUE(synth.voices().empty()); // the public call took the finished voices back
    log.clear();
    // With no voice left the unload succeeds.
    EXPECT_EQ(mirel_synth_sfunload(synth, id, 1), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Unloaded SoundFont"));
}

// The file's default modulators replace the synthesizer's for its voices, also after the host
// changed them on the loaded SoundFont.
TEST_F(DefSfontTest, DefaultModulatorsOfTheFileReplaceTheSynthesizers)
{
    Sf2Builder sf2 = mirel_test::basic_sf2();
    sf2.set_default_modulators({cc_mod(1, MIREL_GEN_PAN, 11), cc_mod(2, MIREL_GEN_PAN, 22)});
    const int id = load(sf2);
    ASSERT_GE(id, 1);
    std::vector<mirel_voice_t *> started = play(0, 60);
    ASSERT_EQ(started.size(), 1u);
    // Only the file's two default modulators, none of the synthesizer's.
    EXPECT_EQ(started[0]->mod_count, 2);
    EXPECT_NE(find_mod(started[0], 1, MIREL_GEN_PAN), nullptr);
    EXPECT_NE(find_mod(started[0], 2, MIREL_GEN_PAN), nullptr);

    mirel_mod_t *mod = new_mirel_mod();
    mirel_mod_set_source1(mod, 3, MIREL_MOD_CC);
    mirel_mod_set_source2(mod, MIREL_MOD_NONE, 0);
    mirel_mod_set_dest(mod, MIREL_GEN_PAN);
    mirel_mod_set_amount(mod, 33);
    // Sets a default modulator on the SoundFont after it was loaded.
    ASSERT_EQ(mirel_sfont_set_default_mod(mirel_synth_get_sfont_by_id(synth, id), mod, 1), MIREL_OK);
    delete_mirel_mod(mod);
    started = play(0, 62);
    ASSERT_EQ(started.size(), 1u);
    // Later voices carry the CC3 modulator alone: the host's list replaced the file's two.
    EXPECT_EQ(started[0]->mod_count, 1);
    EXPECT_NE(find_mod(started[0], 3, MIREL_GEN_PAN), nullptr);
}

} // namespace
