// SoundFont management through a loader of the test's own, built on the plug-in interface:
// ids, lookup priority, reload in place, unload with and without preset reset, deferred
// freeing while a SoundFont refuses, and cleanup at deletion.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"

namespace {

using mirel_test::LogTest;

// What the test loader knows: file name → presets as (bank, program, name).
struct font_def {
    // Each tuple is (bank, program, name); load turns every tuple into one plugin preset in this
    // order, so font_preset returns the first one listed when two share bank and program.
    std::vector<std::tuple<int, int, std::string>> presets;
};

// Shared by the fixture and every SoundFont the loader creates; as a fixture member it is still
// alive while TearDown deletes the synthesizer and its SoundFonts are freed.
struct loader_state {
    std::map<std::string, font_def> files;
    // Counts only loads of names found in files; an unknown name returns before the increment.
    int loads = 0;
    std::atomic<int> frees{0}; // SoundFonts actually destroyed (also from the unload timer's thread)
    // Each refusal decrements this; with 3, the first three font_free calls return 1 and the
    // fourth frees, so free_calls ends at 4.
    std::atomic<int> refuse_next_frees{0}; // how many free calls say "still in use" first
    // Empty means any SoundFont refuses while refuse_next_frees is above zero; a file name limits
    // refusals to that file, and the others free on their first call.
    std::string refuse_only;   // when set, only that file's SoundFont refuses
    // Counts every font_free call, refused or not, unlike frees.
    std::atomic<int> free_calls{0};
};

struct preset_info {
    int bank, prog;
    std::string name;
};

// Per-SoundFont data attached with mirel_sfont_set_data; load creates its presets and font_free
// destroys them.
struct test_font {
    loader_state *state;
    std::string name;
    std::vector<mirel_preset_t *> presets;
    std::vector<std::string> preset_names;
};

const char *font_name(mirel_sfont_t *sfont)
{
    return static_cast<test_font *>(mirel_sfont_get_data(sfont))->name.c_str();
}

// Linear search that reads bank and program back through the preset's own callbacks, so it sees
// the values stored in preset_info; returns null when nothing matches, e.g. bank 0 program 5 in
// b.sf2.
mirel_preset_t *font_preset(mirel_sfont_t *sfont, int bank, int prog)
{
    auto *font = static_cast<test_font *>(mirel_sfont_get_data(sfont));
    for (mirel_preset_t *p : font->presets)
        if (mirel_preset_get_banknum(p) == bank && mirel_preset_get_num(p) == prog)
            return p;
    return nullptr;
}

// Returning 1 tells the synthesizer the SoundFont is still in use; 0 means it and all its presets
// are gone. Each preset_info is deleted before its preset because it is reachable only through
// that preset, and the test_font before the sfont for the same reason.
int font_free(mirel_sfont_t *sfont)
{
    auto *font = static_cast<test_font *>(mirel_sfont_get_data(sfont));
    font->state->free_calls++;
    bool refuses = font->state->refuse_only.empty() || font->state->refuse_only == font->name;
    if (refuses && font->state->refuse_next_frees > 0) {
        font->state->refuse_next_frees--;
        return 1;
    }
    font->state->frees++;
    for (mirel_preset_t *p : font->presets) {
        delete static_cast<preset_info *>(mirel_preset_get_data(p));
        delete_mirel_preset(p);
    }
    delete font;
    delete_mirel_sfont(sfont);
    return 0;
}


// The preset callbacks read everything from the preset_info attached in load; preset_noteon
// reports success without starting a voice, and preset_free does nothing because font_free owns
// the presets.
const char *preset_name(mirel_preset_t *p) { return static_cast<preset_info *>(mirel_preset_get_data(p))->name.c_str(); }
int preset_bank(mirel_preset_t *p) { return static_cast<preset_info *>(mirel_preset_get_data(p))->bank; }
int preset_num(mirel_preset_t *p) { return static_cast<preset_info *>(mirel_preset_get_data(p))->prog; }
int preset_noteon(mirel_preset_t *, mirel_synth_t *, int, int, int) { return MIREL_OK; }
void preset_free(mirel_preset_t *) {}

// Returns null for names not in state.files, which the synthesizer reports as a failed load. The
// data pointer is set on each preset right after creation so every callback above finds it.
mirel_sfont_t *load(mirel_sfloader_t *loader, const char *filename)
{
    auto *state = static_cast<loader_state *>(mirel_sfloader_get_data(loader));
    auto it = state->files.find(filename);
    if (it == state->files.end())
        return nullptr;
    state->loads++;
    auto *font = new test_font{state, filename, {}, {}};
    mirel_sfont_t *sfont = new_mirel_sfont(font_name, font_preset, nullptr, nullptr, font_free);
    mirel_sfont_set_data(sfont, font);
    for (const auto &p : it->second.presets) {
        mirel_preset_t *preset = new_mirel_preset(sfont, preset_name, preset_bank, preset_num, preset_noteon, preset_free);
        mirel_preset_set_data(preset, new preset_info{std::get<0>(p), std::get<1>(p), std::get<2>(p)});
        font->presets.push_back(preset);
    }
    return sfont;
}

// Frees only the loader object; the loader_state it points to belongs to the fixture.
void loader_free(mirel_sfloader_t *loader)
{
    delete_mirel_sfloader(loader);
}

class SfontManagement : public LogTest {
protected:
    void SetUp() override
    {
        // a.sf2 and b.sf2 both have bank 0 program 0, so tests can see which SoundFont wins; only
        // a.sf2 has a drum preset in bank 128.
        state.files["a.sf2"] = {{{0, 0, "a-piano"}, {0, 5, "a-epiano"}, {128, 0, "a-drums"}}};
        state.files["b.sf2"] = {{{0, 0, "b-piano"}, {0, 7, "b-clav"}}};
        state.files["c.sf2"] = {{{0, 200, "c-odd"}}}; // a program number no program change reaches
        settings = new_mirel_settings();
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        // The loader carries a pointer to the fixture's state, so counters a test sets are the
        // ones font_free reads.
        mirel_sfloader_t *loader = new_mirel_sfloader(load, loader_free);
        mirel_sfloader_set_data(loader, &state);
        mirel_synth_add_sfloader(synth, loader);
        // Drops messages from creation so each test counts only its own.
        log.clear();
    }
    void TearDown() override
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }

    // Reports "(none)" when the channel holds no preset, which is how an unload without reset
    // shows up.
    std::string channel_preset_name(int chan)
    {
        mirel_preset_t *p = mirel_synth_get_channel_preset(synth, chan);
        return p ? mirel_preset_get_name(p) : "(none)";
    }

    loader_state state;
    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
};

TEST_F(SfontManagement, IdsCountUpAndTheNewestWinsTheLookup)
{
    // Ids start at 1 and count up per load; index 0 of mirel_synth_get_sfont is the newest
    // SoundFont, and index 2 is past the two loaded.
    EXPECT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    EXPECT_EQ(mirel_synth_sfload(synth, "b.sf2", 1), 2);
    EXPECT_EQ(mirel_synth_sfcount(synth), 2);
    EXPECT_STREQ(mirel_sfont_get_name(mirel_synth_get_sfont(synth, 0)), "b.sf2");
    // A negative index gives the newest SoundFont here, as index 0 does.
    EXPECT_STREQ(mirel_sfont_get_name(mirel_synth_get_sfont(synth, -3)), "b.sf2");
    EXPECT_STREQ(mirel_sfont_get_name(mirel_synth_get_sfont(synth, 1)), "a.sf2");
    EXPECT_EQ(mirel_synth_get_sfont(synth, 2), nullptr);
    EXPECT_EQ(mirel_synth_get_sfont_by_id(synth, 1), mirel_synth_get_sfont_by_name(synth, "a.sf2"));
    EXPECT_EQ(mirel_synth_get_sfont_by_name(synth, "c.sf2"), nullptr);

    EXPECT_EQ(channel_preset_name(0), "b-piano") << "both have bank 0 program 0: the newer wins";
    // Channel 9 starts on bank 128, which only a.sf2 has, so the lookup passes over b.sf2 to the
    // older font.
    EXPECT_EQ(channel_preset_name(9), "a-drums");
    // b.sf2 has no bank 0 program 5, so both the preset and the id reported by get_program come
    // from a.sf2, id 1.
    mirel_synth_program_change(synth, 1, 5);
    EXPECT_EQ(channel_preset_name(1), "a-epiano");
    int sfont_id, bank, prog;
    mirel_synth_get_program(synth, 1, &sfont_id, &bank, &prog);
    EXPECT_EQ(sfont_id, 1);
}

TEST_F(SfontManagement, FailedLoadLeavesTheListsAlone)
{
    EXPECT_EQ(mirel_synth_sfload(synth, "missing.sf2", 1), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Failed to load SoundFont \"missing.sf2\""), 1);
    EXPECT_EQ(mirel_synth_sfcount(synth), 0);
    // The failed load used up no id: the next successful load still gets 1.
    EXPECT_EQ(mirel_synth_sfload(synth, "a.sf2", 0), 1);
}

TEST_F(SfontManagement, LoaderAddedAfterALoadIsIgnored)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    // The synthesizer keeps only loaders added before the first load; the late one is not taken,
    // so the test deletes it itself.
    int before = mirel_slist_length(synth->loader_list);
    mirel_sfloader_t *late = new_mirel_sfloader(load, loader_free);
    mirel_synth_add_sfloader(synth, late);
    EXPECT_EQ(mirel_slist_length(synth->loader_list), before);
    delete_mirel_sfloader(late);
}

TEST_F(SfontManagement, ReloadKeepsIdAndPosition)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    ASSERT_EQ(mirel_synth_sfload(synth, "b.sf2", 1), 2);
    // The reload calls the loader again (loads goes from 2 to 3) but keeps id 1 and index 1 behind
    // b.sf2.
    EXPECT_EQ(mirel_synth_sfreload(synth, 1), 1);
    EXPECT_EQ(state.loads, 3);
    EXPECT_STREQ(mirel_sfont_get_name(mirel_synth_get_sfont(synth, 1)), "a.sf2");
    EXPECT_EQ(mirel_sfont_get_id(mirel_synth_get_sfont(synth, 1)), 1);
    EXPECT_EQ(channel_preset_name(0), "b-piano") << "the newer SoundFont still wins";
    EXPECT_EQ(channel_preset_name(9), "a-drums") << "the channel found its preset in the reloaded copy";
    EXPECT_EQ(mirel_synth_sfload(synth, "b.sf2", 0), 3) << "reload does not advance the id counter";

    // An id that was never loaded fails and logs that id.
    EXPECT_EQ(mirel_synth_sfreload(synth, 42), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "No SoundFont with id = 42"), 1);
}

TEST_F(SfontManagement, UnloadWithoutResetLeavesChannelsWithoutPreset)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    EXPECT_EQ(channel_preset_name(0), "a-piano");
    // Without reset the channel is left with no preset, so a note-on has nothing to play;
    // font_free accepts at once, so frees is already 1.
    EXPECT_EQ(mirel_synth_sfunload(synth, 1, 0), MIREL_OK);
    EXPECT_EQ(channel_preset_name(0), "(none)");
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_FAILED);
    EXPECT_EQ(state.frees, 1);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Unloaded SoundFont"), 1);
    // The id is gone after the first unload, so a second one fails.
    EXPECT_EQ(mirel_synth_sfunload(synth, 1, 0), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "No SoundFont with id = 1"), 1);
}

TEST_F(SfontManagement, UnloadWithResetFallsBackToTheRemainingFont)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    ASSERT_EQ(mirel_synth_sfload(synth, "b.sf2", 1), 2);
    EXPECT_EQ(channel_preset_name(0), "b-piano");
    // With reset, channel 0 looks up bank 0 program 0 again and finds it in a.sf2.
    EXPECT_EQ(mirel_synth_sfunload(synth, 2, 1), MIREL_OK);
    EXPECT_EQ(channel_preset_name(0), "a-piano");
}

TEST_F(SfontManagement, RefusedFreeIsRetriedByTheTimer)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    // Three refusals: the unload returns before the SoundFont is gone and leaves one entry on the
    // timer list.
    state.refuse_next_frees = 3;
    EXPECT_EQ(mirel_synth_sfunload(synth, 1, 1), MIREL_OK);
    EXPECT_EQ(state.frees, 0);
    ASSERT_EQ(mirel_slist_length(synth->unload_timer_list), 1);
    // The timer retries every 100 ms; wait for it without asserting on time. The message comes
    // after the free, on the timer's thread.
    while (log.count(MIREL_LOG_DEBUG, "Unloaded SoundFont") == 0)
        mirel_sleep_msec(10);
    EXPECT_EQ(state.frees, 1);
    EXPECT_EQ(state.free_calls.load(), 4);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Unloaded SoundFont"), 1);
}

TEST_F(SfontManagement, DeletionWaitsForPendingFrees)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    ASSERT_EQ(mirel_synth_sfload(synth, "b.sf2", 1), 2);
    // Only a.sf2 refuses, five times; b.sf2 stays loaded and frees on its first call when the
    // synthesizer is deleted.
    state.refuse_next_frees = 5;
    state.refuse_only = "a.sf2";
    ASSERT_EQ(mirel_synth_sfunload(synth, 1, 1), MIREL_OK);
    // Deletion returns only after a.sf2's timer has freed it, so frees is 2 right after; synth is
    // set to null so TearDown deletes null.
    delete_mirel_synth(synth);
    synth = nullptr;
    EXPECT_EQ(state.frees, 2) << "the unloaded one through its timer, the loaded one at deletion";
}

TEST_F(SfontManagement, HostSoundFontsAddAndRemove)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    // A SoundFont the host builds and owns: its free callback returns 0 without freeing anything,
    // so the test deletes the preset, its data, the test_font and the sfont itself at the end.
    mirel_sfont_t *host =
        new_mirel_sfont(font_name, font_preset, nullptr, nullptr, [](mirel_sfont_t *) { return 0; });
    auto *font = new test_font{&state, "host", {}, {}};
    mirel_sfont_set_data(host, font);
    mirel_preset_t *p = new_mirel_preset(host, preset_name, preset_bank, preset_num, preset_noteon, preset_free);
    mirel_preset_set_data(p, new preset_info{0, 0, "host-piano"});
    font->presets.push_back(p);

    // An added SoundFont takes the next id, 2, and as the newest wins bank 0 program 0 over a.sf2.
    EXPECT_EQ(mirel_synth_add_sfont(synth, host), 2);
    EXPECT_EQ(channel_preset_name(0), "host-piano");
    EXPECT_EQ(mirel_synth_remove_sfont(synth, host), MIREL_OK);
    EXPECT_EQ(channel_preset_name(0), "a-piano");
    // A second removal fails because the SoundFont is no longer listed.
    EXPECT_EQ(mirel_synth_remove_sfont(synth, host), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_sfcount(synth), 1);

    delete static_cast<preset_info *>(mirel_preset_get_data(p));
    delete_mirel_preset(p);
    delete font;
    delete_mirel_sfont(host);
}

TEST_F(SfontManagement, UnloadReleasesAPresetNumberedAbove127)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "a.sf2", 1), 1);
    ASSERT_EQ(mirel_synth_sfload(synth, "c.sf2", 1), 2);
    // program_select reaches program 200 directly by SoundFont id, bank and program.
    ASSERT_EQ(mirel_synth_program_select(synth, 0, 2, 0, 200), MIREL_OK);
    EXPECT_EQ(channel_preset_name(0), "c-odd");
    // Unload with reset must move channel 0 off c-odd; c.sf2 frees on its first font_free call, so
    // frees 1 shows nothing kept it in use.
    ASSERT_EQ(mirel_synth_sfunload(synth, 2, 1), MIREL_OK);
    EXPECT_EQ(channel_preset_name(0), "a-piano") << "program 200 falls back to program 0";
    EXPECT_EQ(state.frees, 1) << "no channel holds on to the unloaded SoundFont";
}

TEST_F(SfontManagement, BankOffsetShiftsLookups)
{
    ASSERT_EQ(mirel_synth_sfload(synth, "b.sf2", 1), 1);
    // Offset 3 on SoundFont 1 makes its bank 0 presets answer to bank 3: bank select 3 plus
    // program 7 reaches b-clav, stored at bank 0.
    EXPECT_EQ(mirel_synth_set_bank_offset(synth, 1, 3), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_bank_offset(synth, 1), 3);
    mirel_synth_bank_select(synth, 0, 3);
    mirel_synth_program_change(synth, 0, 7);
    EXPECT_EQ(channel_preset_name(0), "b-clav");
    EXPECT_EQ(mirel_synth_program_select(synth, 1, 1, 3, 7), MIREL_OK);
    EXPECT_EQ(channel_preset_name(1), "b-clav");
    // Once shifted, bank 0 no longer reaches that SoundFont; the error names the requested bank,
    // 0.
    EXPECT_EQ(mirel_synth_program_select(synth, 1, 1, 0, 7), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "There is no preset with bank number 0 and preset number 7 in SoundFont 1"), 1);
}

} // namespace
