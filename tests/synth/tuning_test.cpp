// The tuning table on a real synthesizer: storing, replacing and dumping tunings, iteration,
// activation on channels with their reference counts, and sounding voices following a tuning
// change when it is applied.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "engine/voice.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"
#include "synth/tuning.h"

namespace
{

// Key k at 100·k cents, so key 69 sits at 6900 and key 127 at 12700; this is the pitch table that
// a tuning stored without pitches is compared against, and the pitch of a key on a channel with no
// tuning.
std::vector<double> equal_temperament()
{
    std::vector<double> pitch(128);
    for (int k = 0; k < 128; k++)
        pitch[static_cast<size_t>(k)] = 100.0 * k;
    return pitch;
}

// Each test gets its own settings and synth, with one host SoundFont holding a single sine preset,
// so that tuning tables and channel states never carry over from one test to the next.
class TuningTest : public mirel_test::LogTest
{
  protected:
    // The order matters: the synth is created from the settings, then the font is added to it;
    // clearing the log last means log counts in a test cover only its own calls, not the setup.
    void SetUp() override
    {
        settings = new_mirel_settings();
        ASSERT_NE(settings, nullptr);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset preset;
        preset.name = "sine";
        preset.data = mirel_test::sine_period(100); // 441 Hz at key 69
        font->add_preset(preset);
        ASSERT_NE(mirel_synth_add_sfont(synth, font->sfont()), MIREL_FAILED);
        log.clear();
    }

    // Freed in reverse order of creation: the synth first, then the font whose sfont() it was
    // given, then the settings it was made from.
    void TearDown() override
    {
        delete_mirel_synth(synth);
        font.reset();
        delete_mirel_settings(settings);
    }

    // Prefilled with -1 so that a key the dump did not write shows up in a comparison; a null name
    // with length 0 asks for the pitches only.
    std::vector<double> dump_pitch(int bank, int prog)
    {
        std::vector<double> pitch(128, -1.0);
        EXPECT_EQ(mirel_synth_tuning_dump(synth, bank, prog, nullptr, 0, pitch.data()), MIREL_OK);
        return pitch;
    }

    // Filled with 'x' so that only what the dump wrote can make the result match, not bytes left
    // on the stack.
    std::string dump_name(int bank, int prog)
    {
        char name[64];
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(mirel_synth_tuning_dump(synth, bank, prog, name, static_cast<int>(sizeof name), nullptr), MIREL_OK);
        return name;
    }

    // Restarts the iteration, then collects pairs until next returns 0, so each call reports the
    // whole table from its beginning.
    std::vector<std::pair<int, int>> iterate()
    {
        std::vector<std::pair<int, int>> found;
        mirel_synth_tuning_iteration_start(synth);
        int bank = -1, prog = -1;
        while (mirel_synth_tuning_iteration_next(synth, &bank, &prog))
            found.emplace_back(bank, prog);
        return found;
    }

    // Indexes the table directly, so it may be called only after some tuning was stored; before
    // that tuning_banks is null.
    mirel_tuning_t *table_entry(int bank, int prog) { return synth->tuning_banks[bank][prog]; }
    // Null when the channel has no tuning active, as after a deactivation or a system reset.
    mirel_tuning_t *channel_tuning(int chan) { return synth->channels[chan]->tuning; }

    // Without a tuning this is the equal-tempered value, for example 6900 for key 69.
    double key_pitch(int chan, int key) { return mirel_channel_get_key_pitch(synth->channels[chan], key); }

    // The pitch generator of the held voices of a channel.
    std::vector<double> voice_pitches(int chan)
    {
        // A voice still in its release counts as playing, so a released note stays in the list
        // with the pitch it had.
        std::vector<double> pitches;
        for (int i = 0; i < synth->polyphony; i++) {
            mirel_voice_t *voice = synth->voices[i];
            if (mirel_voice_is_playing(voice) && mirel_voice_get_channel(voice) == chan)
                pitches.push_back(voice->gens[MIREL_GEN_PITCH].val);
        }
        return pitches;
    }

    // Owned by the fixture and freed in TearDown.
    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
};

// Each call is made while the cases array is built, before any expectation runs, so the later
// calls also show that earlier rejected ones left nothing behind.
TEST_F(TuningTest, RejectsBadArguments)
{
    const double pitch[128] = {};
    const int keys[1] = {60};
    int bank = 0, prog = 0;
    struct call_case {
        const char *what;
        int result;
    };
    // Banks and programs must lie in 0..127 and channels in 0..15. Key tuning has no null-pitch
    // case because a null pitch array is accepted there and gives equal temperament; a dump of an
    // empty slot fails as well.
    const call_case cases[] = {
        {"key tuning, null synth", mirel_synth_activate_key_tuning(nullptr, 0, 0, "a", pitch, 0)},
        {"key tuning, null name", mirel_synth_activate_key_tuning(synth, 0, 0, nullptr, pitch, 0)},
        {"key tuning, bank -1", mirel_synth_activate_key_tuning(synth, -1, 0, "a", pitch, 0)},
        {"key tuning, bank 128", mirel_synth_activate_key_tuning(synth, 128, 0, "a", pitch, 0)},
        {"key tuning, prog -1", mirel_synth_activate_key_tuning(synth, 0, -1, "a", pitch, 0)},
        {"key tuning, prog 128", mirel_synth_activate_key_tuning(synth, 0, 128, "a", pitch, 0)},
        {"octave tuning, null synth", mirel_synth_activate_octave_tuning(nullptr, 0, 0, "a", pitch, 0)},
        {"octave tuning, null name", mirel_synth_activate_octave_tuning(synth, 0, 0, nullptr, pitch, 0)},
        {"octave tuning, null pitch", mirel_synth_activate_octave_tuning(synth, 0, 0, "a", nullptr, 0)},
        {"octave tuning, bank 128", mirel_synth_activate_octave_tuning(synth, 128, 0, "a", pitch, 0)},
        {"tune notes, null synth", mirel_synth_tune_notes(nullptr, 0, 0, 1, keys, pitch, 0)},
        {"tune notes, len 0", mirel_synth_tune_notes(synth, 0, 0, 0, keys, pitch, 0)},
        {"tune notes, null keys", mirel_synth_tune_notes(synth, 0, 0, 1, nullptr, pitch, 0)},
        {"tune notes, null pitch", mirel_synth_tune_notes(synth, 0, 0, 1, keys, nullptr, 0)},
        {"tune notes, prog 128", mirel_synth_tune_notes(synth, 0, 128, 1, keys, pitch, 0)},
        {"activate, null synth", mirel_synth_activate_tuning(nullptr, 0, 0, 0, 0)},
        {"activate, channel -1", mirel_synth_activate_tuning(synth, -1, 0, 0, 0)},
        {"activate, channel 16", mirel_synth_activate_tuning(synth, 16, 0, 0, 0)},
        {"activate, bank 128", mirel_synth_activate_tuning(synth, 0, 128, 0, 0)},
        {"activate, prog -1", mirel_synth_activate_tuning(synth, 0, 0, -1, 0)},
        {"deactivate, null synth", mirel_synth_deactivate_tuning(nullptr, 0, 0)},
        {"deactivate, channel -1", mirel_synth_deactivate_tuning(synth, -1, 0)},
        {"deactivate, channel 16", mirel_synth_deactivate_tuning(synth, 16, 0)},
        {"dump, null synth", mirel_synth_tuning_dump(nullptr, 0, 0, nullptr, 0, nullptr)},
        {"dump, bank 128", mirel_synth_tuning_dump(synth, 128, 0, nullptr, 0, nullptr)},
        {"dump, nothing stored", mirel_synth_tuning_dump(synth, 0, 0, nullptr, 0, nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, MIREL_FAILED);
    }
    // None of the failures stored anything.
    EXPECT_EQ(synth->tuning_banks, nullptr);

    // With a null synth, starting does nothing and next returns 0.
    mirel_synth_tuning_iteration_start(nullptr);
    EXPECT_EQ(mirel_synth_tuning_iteration_next(nullptr, &bank, &prog), 0);
    // One stored tuning gives next an entry to report, so the 0 results below come from the null
    // output pointers alone.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "a", nullptr, 0), MIREL_OK);
    mirel_synth_tuning_iteration_start(synth);
    EXPECT_EQ(mirel_synth_tuning_iteration_next(synth, nullptr, &prog), 0);
    EXPECT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, nullptr), 0);
    // The rejected calls log nothing at debug level or above.
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_DEBUG), 0);
}

// The stretch adds a quarter cent per key, so key 127 stores 12731.75; an exact vector comparison
// works because the dump must return exactly the stored values.
TEST_F(TuningTest, KeyTuningStoresNameAndPitches)
{
    std::vector<double> pitch(128);
    for (int k = 0; k < 128; k++)
        pitch[static_cast<size_t>(k)] = 100.0 * k + 0.25 * k;
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 2, 3, "stretched", pitch.data(), 0), MIREL_OK);
    EXPECT_EQ(dump_name(2, 3), "stretched");
    EXPECT_EQ(dump_pitch(2, 3), pitch);

    // Without pitches the tuning starts equal-tempered.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 127, 127, "plain", nullptr, 0), MIREL_OK);
    EXPECT_EQ(dump_pitch(127, 127), equal_temperament());
    EXPECT_EQ(table_entry(127, 127)->bank, 127);
    EXPECT_EQ(table_entry(127, 127)->program, 127);
    // Only the table holds this tuning; no channel has activated it.
    EXPECT_EQ(table_entry(127, 127)->refcount, 1);
}

TEST_F(TuningTest, OctaveTuningRepeatsOffsetsEveryOctave)
{
    // Key k gets 100·k plus offsets[k % 12]: key 61 gives 6100 − 10 = 6090, and key 127 (127 % 12
    // = 7) gives 12700 + 2 = 12702.
    const double offsets[12] = {0.0, -10.0, 4.0, -6.0, 8.0, -2.0, -12.0, 2.0, -8.0, 6.0, -4.0, 10.0};
    ASSERT_EQ(mirel_synth_activate_octave_tuning(synth, 0, 1, "octave", offsets, 0), MIREL_OK);
    std::vector<double> pitch = dump_pitch(0, 1);
    for (int k = 0; k < 128; k++) {
        SCOPED_TRACE(k);
        EXPECT_DOUBLE_EQ(pitch[static_cast<size_t>(k)], 100.0 * k + offsets[k % 12]);
    }
    EXPECT_EQ(dump_name(0, 1), "octave");
}

TEST_F(TuningTest, TuneNotesOnEmptySlotCreatesUnnamedTuning)
{
    // Keys and pitches pair by index: 60 gets 6050, 61 gets 6075.5, and keys 200 and 128 are out
    // of range and skipped.
    const int keys[] = {60, 200, 61, 128};
    const double pitch[] = {6050.0, 1.0, 6075.5, 2.0};
    ASSERT_EQ(mirel_synth_tune_notes(synth, 4, 9, 4, keys, pitch, 0), MIREL_OK);
    // A slot that tune_notes creates gets the name "Unnamed" and an equal-tempered start.
    EXPECT_EQ(dump_name(4, 9), "Unnamed");
    std::vector<double> expected = equal_temperament();
    expected[60] = 6050.0;
    expected[61] = 6075.5;
    // Keys above 127 changed nothing.
    EXPECT_EQ(dump_pitch(4, 9), expected);
}

TEST_F(TuningTest, TuneNotesChangesACopyOfTheStoredTuning)
{
    // Every key is shifted up 5 cents, so after only key 69 is retuned its neighbours keep 6800 +
    // 5 and 7000 + 5.
    const double offsets[12] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    ASSERT_EQ(mirel_synth_activate_octave_tuning(synth, 0, 0, "shifted", offsets, 0), MIREL_OK);
    mirel_tuning_t *before = table_entry(0, 0);
    const int keys[] = {69};
    const double pitch[] = {6950.0};
    ASSERT_EQ(mirel_synth_tune_notes(synth, 0, 0, 1, keys, pitch, 0), MIREL_OK);

    EXPECT_NE(table_entry(0, 0), before); // a new record replaced the old one
    // The copy keeps the name of the tuning it replaced.
    EXPECT_EQ(dump_name(0, 0), "shifted");
    std::vector<double> got = dump_pitch(0, 0);
    EXPECT_DOUBLE_EQ(got[69], 6950.0);
    EXPECT_DOUBLE_EQ(got[68], 6805.0);
    EXPECT_DOUBLE_EQ(got[70], 7005.0);
}

// Stored out of order, yet reported bank by bank and by program within a bank.
TEST_F(TuningTest, IterationVisitsStoredTuningsBankMajor)
{
    EXPECT_TRUE(iterate().empty()); // no table at all

    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 3, 0, "c", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 127, "b", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 127, 127, "d", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 5, "a", nullptr, 0), MIREL_OK);
    const std::vector<std::pair<int, int>> expected = {{0, 5}, {0, 127}, {3, 0}, {127, 127}};
    EXPECT_EQ(iterate(), expected);

    // Once exhausted it stays exhausted until restarted.
    int bank = -1, prog = -1;
    EXPECT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, &prog), 0);
    mirel_synth_tuning_iteration_start(synth);
    ASSERT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, &prog), 1);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(prog, 5);
}

// The position of an iteration is kept per thread.
TEST_F(TuningTest, IterationPositionIsPrivateToEachThread)
{
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 127, "a", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 3, 0, "b", nullptr, 0), MIREL_OK);

    int bank = -1, prog = -1;
    mirel_synth_tuning_iteration_start(synth);
    ASSERT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, &prog), 1);
    EXPECT_EQ(std::make_pair(bank, prog), std::make_pair(0, 127));

    // Another thread starts from the beginning and runs to the end.
    std::vector<std::pair<int, int>> other;
    // The worker calls iteration_start in its own thread; if that reset a shared position, this
    // thread's next call would report (0, 127) again, or nothing.
    std::thread worker([&] { other = iterate(); });
    worker.join();
    const std::vector<std::pair<int, int>> all = {{0, 127}, {3, 0}};
    EXPECT_EQ(other, all);

    // This thread continues where it was.
    ASSERT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, &prog), 1);
    EXPECT_EQ(std::make_pair(bank, prog), std::make_pair(3, 0));
    EXPECT_EQ(mirel_synth_tuning_iteration_next(synth, &bank, &prog), 0);
}

TEST_F(TuningTest, DumpNameFitsTheBuffer)
{
    // Twenty-six characters, longer than most of the buffers below.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr, 0), MIREL_OK);
    struct dump_case {
        int len;
        const char *expected;
    };
    // With len 17 the name gets 15 letters and both bytes 15 and 16 are zero; len 3 leaves room
    // for "A" only, and len 2 or 1 for none.
    const dump_case cases[] = {
        {17, "ABCDEFGHIJKLMNO"}, // at most len - 2 characters
        {3, "A"},
        {2, ""},
        {1, ""},
        {64, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // An exactly sized heap buffer, so that a write past its end is caught.
        std::unique_ptr<char[]> name(new char[static_cast<size_t>(c.len)]);
        std::memset(name.get(), 'x', static_cast<size_t>(c.len));
        ASSERT_EQ(mirel_synth_tuning_dump(synth, 0, 0, name.get(), c.len, nullptr), MIREL_OK);
        EXPECT_STREQ(name.get(), c.expected);
        // The last byte of the buffer is always zero, even when the name ends earlier, as with len
        // 64 and a 26-letter name.
        EXPECT_EQ(name[static_cast<size_t>(c.len - 1)], '\0');
    }

    // A buffer without room even for the terminator is left alone.
    char untouched[4] = {'x', 'x', 'x', '\0'};
    // Lengths 0 and -5 still report success but write nothing; the -5 case passes a pointer into
    // the middle of the array so that a write there would show.
    EXPECT_EQ(mirel_synth_tuning_dump(synth, 0, 0, untouched, 0, nullptr), MIREL_OK);
    EXPECT_EQ(mirel_synth_tuning_dump(synth, 0, 0, untouched + 1, -5, nullptr), MIREL_OK);
    EXPECT_STREQ(untouched, "xxx");
}

// Activating an empty slot stores an unnamed, equal-tempered tuning and activates it at once.
TEST_F(TuningTest, ActivateTuningOfEmptySlotStoresUnnamed)
{
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 2, 5, 6, 0), MIREL_OK);
    EXPECT_EQ(dump_name(5, 6), "Unnamed");
    EXPECT_EQ(dump_pitch(5, 6), equal_temperament());
    const std::vector<std::pair<int, int>> expected = {{5, 6}};
    EXPECT_EQ(iterate(), expected);
    EXPECT_EQ(channel_tuning(2), table_entry(5, 6));
    EXPECT_EQ(table_entry(5, 6)->refcount, 2); // the table's and the channel's
}

TEST_F(TuningTest, ChannelKeyPitchFollowsItsTuning)
{
    // Only offsets[9] is set, so keys with k % 12 == 9, such as 57 and 69, move up 13.5 cents, and
    // key 60 stays put.
    const double offsets[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 13.5, 0, 0};
    ASSERT_EQ(mirel_synth_activate_octave_tuning(synth, 1, 2, "a", offsets, 0), MIREL_OK);
    // Storing a tuning alone changes no channel; only activation does.
    EXPECT_DOUBLE_EQ(key_pitch(3, 69), 6900.0);

    ASSERT_EQ(mirel_synth_activate_tuning(synth, 3, 1, 2, 0), MIREL_OK);
    EXPECT_DOUBLE_EQ(key_pitch(3, 69), 6913.5);
    EXPECT_DOUBLE_EQ(key_pitch(3, 57), 5713.5);
    EXPECT_DOUBLE_EQ(key_pitch(3, 60), 6000.0);
    EXPECT_DOUBLE_EQ(key_pitch(4, 69), 6900.0); // other channels are untouched

    ASSERT_EQ(mirel_synth_deactivate_tuning(synth, 3, 0), MIREL_OK);
    EXPECT_EQ(channel_tuning(3), nullptr);
    EXPECT_DOUBLE_EQ(key_pitch(3, 69), 6900.0);
    // Back to the table's own reference alone.
    EXPECT_EQ(table_entry(1, 2)->refcount, 1);
    // Deactivating a channel without a tuning is harmless.
    EXPECT_EQ(mirel_synth_deactivate_tuning(synth, 3, 1), MIREL_OK);
}

TEST_F(TuningTest, ReferenceCountsFollowChannels)
{
    // Each tuning starts with the table's single reference.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "a", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 1, "b", nullptr, 0), MIREL_OK);
    mirel_tuning_t *a = table_entry(0, 0);
    mirel_tuning_t *b = table_entry(0, 1);

    ASSERT_EQ(mirel_synth_activate_tuning(synth, 0, 0, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 1, 0, 0, 0), MIREL_OK);
    // The table plus channels 0 and 1.
    EXPECT_EQ(a->refcount, 3);
    // Activating the same tuning again keeps one reference per channel.
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 1, 0, 0, 0), MIREL_OK);
    EXPECT_EQ(a->refcount, 3);
    // Switching a channel moves its reference.
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 1, 0, 1, 0), MIREL_OK);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(b->refcount, 2);
    ASSERT_EQ(mirel_synth_deactivate_tuning(synth, 0, 0), MIREL_OK);
    EXPECT_EQ(a->refcount, 1);

    // A system reset drops every channel's reference but keeps the table.
    ASSERT_EQ(mirel_synth_system_reset(synth), MIREL_OK);
    // Channel 1 was the last channel on a tuning, having moved to b.
    EXPECT_EQ(channel_tuning(1), nullptr);
    EXPECT_EQ(b->refcount, 1);
    EXPECT_EQ(iterate().size(), 2u);
}

TEST_F(TuningTest, ReplacingAnEntryMovesItsChannels)
{
    // After the setup (0, 0) has 3 references (the table, channels 0 and 5) and (0, 1) has 2 (the
    // table, channel 7).
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "old", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 1, "other", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 0, 0, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 5, 0, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 7, 0, 1, 0), MIREL_OK);

    // Each way of storing a tuning replaces the entry and carries the channels along; the old
    // record must be freed exactly once (the sanitizers see a leak or a double free).
    struct replace_case {
        const char *what;
        double expected_pitch_60;
        // Captureless lambdas, so they convert to this plain function pointer.
        int (*store)(mirel_synth_t *);
    };
    // The cases share one synth and run in order, so tune notes copies the octave tuning that the
    // case before it stored.
    const replace_case cases[] = {
        {"key tuning", 6010.0,
         [](mirel_synth_t *s) {
             std::vector<double> pitch = equal_temperament();
             pitch[60] = 6010.0;
             return mirel_synth_activate_key_tuning(s, 0, 0, "new", pitch.data(), 0);
         }},
        {"octave tuning", 6020.0,
         [](mirel_synth_t *s) {
             const double offsets[12] = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
             return mirel_synth_activate_octave_tuning(s, 0, 0, "new", offsets, 0);
         }},
        {"tune notes", 6030.0,
         [](mirel_synth_t *s) {
             const int keys[] = {60};
             const double pitch[] = {6030.0};
             return mirel_synth_tune_notes(s, 0, 0, 1, keys, pitch, 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.store(synth), MIREL_OK);
        mirel_tuning_t *now = table_entry(0, 0);
        EXPECT_EQ(channel_tuning(0), now);
        EXPECT_EQ(channel_tuning(5), now);
        EXPECT_EQ(now->refcount, 3);
        EXPECT_DOUBLE_EQ(key_pitch(0, 60), c.expected_pitch_60);
        EXPECT_DOUBLE_EQ(key_pitch(5, 60), c.expected_pitch_60);
        // The channel on another tuning stays where it was.
        EXPECT_EQ(channel_tuning(7), table_entry(0, 1));
        EXPECT_DOUBLE_EQ(key_pitch(7, 60), 6000.0);
    }
    // Three replacements of (0, 0) took nothing from the other entry.
    EXPECT_EQ(table_entry(0, 1)->refcount, 2);
}

TEST_F(TuningTest, AppliedChangeRetunesHeldVoicesOnly)
{
    // Channels 0, 5 and 6 use (0, 0); channel 1 stays equal-tempered; channel 6's note is released
    // at once.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "a", nullptr, 0), MIREL_OK);
    for (int chan : {0, 5, 6})
        ASSERT_EQ(mirel_synth_activate_tuning(synth, chan, 0, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 5, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 6, 60, 100), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 1, 60, 100), MIREL_OK); // no tuning
    ASSERT_EQ(mirel_synth_noteoff(synth, 6, 60), MIREL_OK);     // released: keeps its pitch
    // The new tuning is equal-tempered, so key 60 starts at 6000.
    ASSERT_EQ(voice_pitches(0), std::vector<double>{6000.0});

    const int keys[] = {60};
    const double first[] = {6040.0};
    // The last argument 0 stores the change without touching sounding voices.
    ASSERT_EQ(mirel_synth_tune_notes(synth, 0, 0, 1, keys, first, 0), MIREL_OK);
    // Not applied: the sounding voices keep their pitch, new notes get the new one.
    EXPECT_EQ(voice_pitches(0), std::vector<double>{6000.0});
    EXPECT_EQ(voice_pitches(5), std::vector<double>{6000.0});

    const double second[] = {6080.0};
    // With apply set, only held voices on channels using this tuning follow: channels 0 and 5 go
    // to 6080, the released voice on 6 and the untuned channel 1 keep 6000.
    ASSERT_EQ(mirel_synth_tune_notes(synth, 0, 0, 1, keys, second, 1), MIREL_OK);
    EXPECT_EQ(voice_pitches(0), std::vector<double>{6080.0});
    EXPECT_EQ(voice_pitches(5), std::vector<double>{6080.0});
    EXPECT_EQ(voice_pitches(6), std::vector<double>{6000.0});
    EXPECT_EQ(voice_pitches(1), std::vector<double>{6000.0});

    // Deactivating with apply brings the held voice back to equal temperament.
    ASSERT_EQ(mirel_synth_deactivate_tuning(synth, 5, 1), MIREL_OK);
    // Channel 0 keeps its tuning while channel 5 drops it.
    EXPECT_EQ(voice_pitches(5), std::vector<double>{6000.0});
    EXPECT_EQ(voice_pitches(0), std::vector<double>{6080.0});
    // Activating with apply retunes at once as well.
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 5, 0, 0, 1), MIREL_OK);
    EXPECT_EQ(voice_pitches(5), std::vector<double>{6080.0});
}

// Rising zero crossings of the left channel over @p frames rendered frames.
int rising_crossings(mirel_synth_t *synth, int frames)
{
    // Renders into separate left and right buffers, each with offset 0 and stride 1; only the left
    // is inspected.
    std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    EXPECT_EQ(mirel_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1), MIREL_OK);
    int crossings = 0;
    // Starts at 1 because each test compares a sample with the one before it; a crossing on the
    // first sample of a block is not counted.
    for (size_t i = 1; i < left.size(); i++)
        if (left[i - 1] < 0.0f && left[i] >= 0.0f)
            crossings++;
    return crossings;
}

// At 44100 frames per second, 11025 frames of a 441 Hz tone hold about 110 periods, so the counts
// are near 110 before and 220 after.
TEST_F(TuningTest, AppliedTuningChangesTheSoundingPitch)
{
    // The dry sine alone, so that every rising zero crossing is one period.
    ASSERT_EQ(mirel_synth_reverb_on(synth, -1, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_chorus_on(synth, -1, 0), MIREL_OK);
    // An equal-tempered tuning is active first, so the later retune replaces a tuning that the
    // sounding voice is already using.
    ASSERT_EQ(mirel_synth_activate_key_tuning(synth, 0, 0, "a", nullptr, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_activate_tuning(synth, 0, 0, 0, 0), MIREL_OK);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 69, 127), MIREL_OK);
    rising_crossings(synth, 4410); // past the attack
    // Counted over a quarter second.
    int before = rising_crossings(synth, 44100 / 4);

    // One octave up for key 69, applied while it sounds.
    const int keys[] = {69};
    // 8100 − 6900 = 1200 cents above the key's equal-tempered pitch.
    const double pitch[] = {8100.0};
    ASSERT_EQ(mirel_synth_tune_notes(synth, 0, 0, 1, keys, pitch, 1), MIREL_OK);
    // This block is thrown away so that the new pitch has settled before counting.
    rising_crossings(synth, 4410);
    int after = rising_crossings(synth, 44100 / 4);

    // An octave doubles the number of periods in the same time.
    ASSERT_GT(before, 50);
    // A tolerance of three crossings covers a period cut at either end of a block.
    EXPECT_NEAR(after, 2 * before, 3);
}

} // namespace
