// The SoundFont plug-in records: loaders and their default file callbacks, SoundFonts with
// their default modulators, presets and samples.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mod.h"
#include "mirelsynth/settings.h"
#include "sfont/sfont.h"
#include "support/log_capture.h"
#include "support/sf2_builder.h"

namespace
{

using mirel_test::LogTest;

// Load callback that accepts no file and returns null; it only has to be non-null so that
// new_mirel_sfloader will build a loader.
mirel_sfont_t *load_nothing(mirel_sfloader_t *, const char *)
{
    return nullptr;
}
// Free callback that hands the loader to delete_mirel_sfloader. The tests compare loader->free
// against this function to check that the pointer is stored as given.
void free_loader(mirel_sfloader_t *loader)
{
    delete_mirel_sfloader(loader);
}

// The five fake file callbacks fail whenever they are called, but the tests only store them and
// compare them as pointers. Each one just needs to be a distinct non-null function.
void *fake_open(const char *)
{
    return nullptr;
}
int fake_read(void *, int64_t, void *)
{
    return MIREL_FAILED;
}
int fake_seek(void *, int64_t, int)
{
    return MIREL_FAILED;
}
int64_t fake_tell(void *)
{
    return -1;
}
int fake_close(void *)
{
    return MIREL_FAILED;
}

// A SoundFont with two presets whose callbacks answer from static tables.
const char *font_name(mirel_sfont_t *)
{
    return "font.sf2";
}
// The preset callbacks ignore their sfont argument, so every SoundFont built from them shares this
// table. SoundFont::SetUp fills it and TearDown nulls it again.
mirel_preset_t *font_presets[2];
// Iteration position shared in the same way. font_iter_start sets it back to 0, and font_iter_next
// advances it.
int font_cursor = 0;
mirel_preset_t *font_get_preset(mirel_sfont_t *, int bank, int prenum)
{
    // Only bank 0, programs 0 and 1 resolve. For example (0, 1) gives font_presets[1], while (1,
    // 1) or (0, 2) give null.
    return bank == 0 && prenum >= 0 && prenum < 2 ? font_presets[prenum] : nullptr;
}
void font_iter_start(mirel_sfont_t *)
{
    font_cursor = 0;
}
mirel_preset_t *font_iter_next(mirel_sfont_t *)
{
    // Returns the current slot and then steps past it. After two calls the cursor is 2, and every
    // later call returns null until the next start.
    return font_cursor < 2 ? font_presets[font_cursor++] : nullptr;
}
int font_free(mirel_sfont_t *sfont)
{
    // Passes on delete_mirel_sfont's result, which TearDown expects to be 0.
    return delete_mirel_sfont(sfont);
}

const char *preset_name(mirel_preset_t *)
{
    return "Piano";
}
int preset_bank(mirel_preset_t *)
{
    // Bank 8 and program 5 differ from the indices font_get_preset uses. The accessor test
    // therefore shows that the values come from these callbacks and not from where the preset sits
    // in the table.
    return 8;
}
int preset_num(mirel_preset_t *)
{
    return 5;
}
// Reports success without sounding anything; the tests only check that this pointer is stored.
int preset_noteon(mirel_preset_t *, mirel_synth_t *, int, int, int)
{
    return MIREL_OK;
}
void preset_free(mirel_preset_t *preset)
{
    delete_mirel_preset(preset);
}

// ---- Loader ----

class Loader : public LogTest
{
};

TEST_F(Loader, BothCallbacksAreRequired)
{
    // A loader needs both load and free. Leaving out either one gives null and writes no log
    // entry.
    EXPECT_EQ(new_mirel_sfloader(nullptr, free_loader), nullptr);
    EXPECT_EQ(new_mirel_sfloader(load_nothing, nullptr), nullptr);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Loader, StartsWithNullDataAndTheDefaultFileCallbacks)
{
    mirel_sfloader_t *loader = new_mirel_sfloader(load_nothing, free_loader);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(mirel_sfloader_get_data(loader), nullptr);
    EXPECT_EQ(loader->load, load_nothing);
    EXPECT_EQ(loader->free, free_loader);
    // The default open callback is mirel_sfloader_load, the same function that the
    // DefaultFileCallbacks tests call directly.
    EXPECT_EQ(loader->file_callbacks.open, mirel_sfloader_load);
    EXPECT_EQ(loader->file_callbacks.read, mirel_sfloader_default_read);
    EXPECT_EQ(loader->file_callbacks.seek, mirel_sfloader_default_seek);
    EXPECT_EQ(loader->file_callbacks.tell, mirel_sfloader_default_tell);
    EXPECT_EQ(loader->file_callbacks.close, mirel_sfloader_default_close);

    int token = 0;
    // The data slot stores the pointer as given. token serves only as a distinct address.
    EXPECT_EQ(mirel_sfloader_set_data(loader, &token), MIREL_OK);
    EXPECT_EQ(mirel_sfloader_get_data(loader), &token);
    // The loader is released through its own free callback, free_loader, which deletes it.
    loader->free(loader);
}

TEST_F(Loader, SetCallbacksNeedsAllFive)
{
    mirel_sfloader_t *loader = new_mirel_sfloader(load_nothing, free_loader);
    ASSERT_NE(loader, nullptr);
    // Snapshot used to prove that a rejected call changes none of the five slots, not even the
    // ones it was given.
    const mirel_file_callbacks_t before = loader->file_callbacks;

    struct {
        const char *missing;
        mirel_sfloader_callback_open_t open;
        mirel_sfloader_callback_read_t read;
        mirel_sfloader_callback_seek_t seek;
        mirel_sfloader_callback_tell_t tell;
        mirel_sfloader_callback_close_t close;
    } cases[] = {
        {"open", nullptr, fake_read, fake_seek, fake_tell, fake_close},
        {"read", fake_open, nullptr, fake_seek, fake_tell, fake_close},
        {"seek", fake_open, fake_read, nullptr, fake_tell, fake_close},
        {"tell", fake_open, fake_read, fake_seek, nullptr, fake_close},
        {"close", fake_open, fake_read, fake_seek, fake_tell, nullptr},
    };
    // Each case leaves out exactly one callback. memcmp compares the whole callback struct byte
    // for byte with the snapshot.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.missing);
        EXPECT_EQ(mirel_sfloader_set_callbacks(loader, c.open, c.read, c.seek, c.tell, c.close), MIREL_FAILED);
        EXPECT_EQ(std::memcmp(&loader->file_callbacks, &before, sizeof before), 0);
    }

    // With all five present the call succeeds and replaces every slot.
    EXPECT_EQ(mirel_sfloader_set_callbacks(loader, fake_open, fake_read, fake_seek, fake_tell, fake_close), MIREL_OK);
    EXPECT_EQ(loader->file_callbacks.open, fake_open);
    EXPECT_EQ(loader->file_callbacks.read, fake_read);
    EXPECT_EQ(loader->file_callbacks.seek, fake_seek);
    EXPECT_EQ(loader->file_callbacks.tell, fake_tell);
    EXPECT_EQ(loader->file_callbacks.close, fake_close);
    EXPECT_TRUE(log.entries().empty());
    delete_mirel_sfloader(loader);
}

TEST_F(Loader, DefaultLoaderNeedsSettingsAndLoadsSoundFont2Files)
{
    // The default loader cannot be built without settings.
    EXPECT_EQ(new_mirel_defsfloader(nullptr), nullptr);

    mirel_settings_t *settings = new_mirel_settings();
    ASSERT_NE(settings, nullptr);
    mirel_sfloader_t *loader = new_mirel_defsfloader(settings);
    ASSERT_NE(loader, nullptr);
    // The default loader's data is the settings pointer itself. The test deletes the settings only
    // after freeing the loader, so they must outlive it.
    EXPECT_EQ(mirel_sfloader_get_data(loader), settings);
    EXPECT_EQ(loader->free, delete_mirel_sfloader);
    EXPECT_EQ(loader->file_callbacks.open, mirel_sfloader_load);

    // basic_sf2() builds a small SoundFont 2 image, which TempFile writes to disk so the loader
    // has a real path to open.
    mirel_test::TempFile file(mirel_test::basic_sf2().build());
    mirel_sfont_t *sfont = loader->load(loader, file.path().c_str());
    ASSERT_NE(sfont, nullptr);
    // The loaded font reports the path it was loaded from as its name.
    EXPECT_STREQ(mirel_sfont_get_name(sfont), file.path().c_str());
    EXPECT_NE(mirel_sfont_get_preset(sfont, 0, 0), nullptr);
    EXPECT_EQ(sfont->free(sfont), 0);
    // Anything else is not for this loader.
    mirel_test::TempFile text({'h', 'e', 'l', 'l', 'o', '!', '!', '!', '!', '!', '!', '!'});
    // Twelve bytes of text are not a SoundFont 2 file, so load returns null instead of a font.
    EXPECT_EQ(loader->load(loader, text.path().c_str()), nullptr);
    loader->free(loader);
    delete_mirel_settings(settings);
}

// ---- Default file callbacks ----

class DefaultFileCallbacks : public LogTest
{
};

TEST_F(DefaultFileCallbacks, OpenLogsWhyAMissingFileCannotBeOpened)
{
    // The error names the function, the path and the reason, and it is the only log entry written.
    EXPECT_EQ(mirel_sfloader_load("/nonexistent/bank.sf2"), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "mirel_sfloader_load(): Failed to open '/nonexistent/bank.sf2': File does not exist."));
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(DefaultFileCallbacks, ReadSeekTellAndCloseAStream)
{
    // An eight-byte file whose byte at each offset is that offset's digit, so a value read back
    // shows where the stream stood.
    mirel_test::TempFile file({'0', '1', '2', '3', '4', '5', '6', '7'});
    void *handle = mirel_sfloader_load(file.path().c_str());
    ASSERT_NE(handle, nullptr);

    char buf[4] = {};
    // Note the argument order: read takes the buffer and count first and the handle last, while
    // seek and tell take the handle first.
    EXPECT_EQ(mirel_sfloader_default_read(buf, 3, handle), MIREL_OK);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(mirel_sfloader_default_tell(handle), 3);
    // Whence 2 counts from the end: 8 - 2 = 6.
    EXPECT_EQ(mirel_sfloader_default_seek(handle, -2, 2), MIREL_OK); // from the end
    EXPECT_EQ(mirel_sfloader_default_tell(handle), 6);
    // Whence 0 is absolute, giving offset 1. The next call uses whence 1, relative to the current
    // position, so 1 + 2 = 3, and the read then returns '3'.
    EXPECT_EQ(mirel_sfloader_default_seek(handle, 1, 0), MIREL_OK);
    EXPECT_EQ(mirel_sfloader_default_seek(handle, 2, 1), MIREL_OK);
    EXPECT_EQ(mirel_sfloader_default_read(buf, 1, handle), MIREL_OK);
    EXPECT_EQ(buf[0], '3');
    EXPECT_TRUE(log.entries().empty());

    // A read that cannot be satisfied in full fails.
    EXPECT_EQ(mirel_sfloader_default_seek(handle, 6, 0), MIREL_OK);
    // At offset 6 only two bytes remain, so asking for four fails and logs an EOF error.
    EXPECT_EQ(mirel_sfloader_default_read(buf, 4, handle), MIREL_FAILED);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "EOF while attempting to read 4 bytes"));
    // A negative absolute offset is rejected.
    EXPECT_EQ(mirel_sfloader_default_seek(handle, -100, 0), MIREL_FAILED);

    EXPECT_EQ(mirel_sfloader_default_close(handle), MIREL_OK);
}

// ---- SoundFont ----

class SoundFont : public LogTest
{
  protected:
    void SetUp() override
    {
        // The font is built from the static callbacks above. Its presets are created next and
        // point back to it.
        sfont = new_mirel_sfont(font_name, font_get_preset, font_iter_start, font_iter_next, font_free);
        ASSERT_NE(sfont, nullptr);
        for (int i = 0; i < 2; i++) {
            // Each preset is stored in the shared table so that font_get_preset and font_iter_next
            // can hand it out.
            font_presets[i] = new_mirel_preset(sfont, preset_name, preset_bank, preset_num, preset_noteon, preset_free);
            ASSERT_NE(font_presets[i], nullptr);
        }
    }
    void TearDown() override
    {
        // Presets are deleted before their font. p is a reference, so the shared table is nulled
        // as well and the next test starts without stale pointers.
        for (mirel_preset_t *&p : font_presets) {
            delete_mirel_preset(p);
            p = nullptr;
        }
        // sfont stays null if new_mirel_sfont failed in SetUp, and then there is nothing to free.
        if (sfont != nullptr) {
            EXPECT_EQ(sfont->free(sfont), 0);
        }
    }

    mirel_sfont_t *sfont = nullptr;
};

TEST_F(SoundFont, NameGetNameAndFreeAreRequired)
{
    // name, get_preset and free are required. The two iteration callbacks may be null, as the
    // other tests show.
    EXPECT_EQ(new_mirel_sfont(nullptr, font_get_preset, nullptr, nullptr, font_free), nullptr);
    EXPECT_EQ(new_mirel_sfont(font_name, nullptr, nullptr, nullptr, font_free), nullptr);
    EXPECT_EQ(new_mirel_sfont(font_name, font_get_preset, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(SoundFont, StartsEmptyAndForwardsToItsCallbacks)
{
    // A new font starts with id 0, refcount 0, no default modulators and no user data.
    EXPECT_EQ(mirel_sfont_get_id(sfont), 0);
    EXPECT_EQ(sfont->refcount, 0);
    EXPECT_EQ(sfont->default_mods, nullptr);
    EXPECT_EQ(mirel_sfont_get_data(sfont), nullptr);

    int token = 0;
    EXPECT_EQ(mirel_sfont_set_data(sfont, &token), MIREL_OK);
    EXPECT_EQ(mirel_sfont_get_data(sfont), &token);
    // The id is written straight into the field, and get_id reads it back.
    sfont->id = 7;
    EXPECT_EQ(mirel_sfont_get_id(sfont), 7);

    EXPECT_STREQ(mirel_sfont_get_name(sfont), "font.sf2");
    EXPECT_EQ(mirel_sfont_get_preset(sfont, 0, 1), font_presets[1]);
    // Bank 1 lies outside font_get_preset's table, so the lookup is forwarded and answers null.
    EXPECT_EQ(mirel_sfont_get_preset(sfont, 1, 1), nullptr);

    mirel_sfont_iteration_start(sfont);
    EXPECT_EQ(mirel_sfont_iteration_next(sfont), font_presets[0]);
    EXPECT_EQ(mirel_sfont_iteration_next(sfont), font_presets[1]);
    EXPECT_EQ(mirel_sfont_iteration_next(sfont), nullptr);
    // Starting again resets the shared cursor, so iteration restarts at preset 0.
    mirel_sfont_iteration_start(sfont);
    EXPECT_EQ(mirel_sfont_iteration_next(sfont), font_presets[0]);
}

TEST_F(SoundFont, IterationWithoutCallbacksYieldsNothing)
{
    // With both iteration callbacks null, start does nothing and next yields null.
    mirel_sfont_t *bare = new_mirel_sfont(font_name, font_get_preset, nullptr, nullptr, font_free);
    ASSERT_NE(bare, nullptr);
    mirel_sfont_iteration_start(bare);
    EXPECT_EQ(mirel_sfont_iteration_next(bare), nullptr);
    EXPECT_EQ(delete_mirel_sfont(bare), MIREL_OK);
}

mirel_mod_t make_mod(int src, int dest, double amount)
{
    // Value-initialisation zeroes every field, so next is null and the untouched flags are 0.
    mirel_mod_t mod{};
    mirel_mod_set_source1(&mod, src, MIREL_MOD_CC);
    mirel_mod_set_source2(&mod, MIREL_MOD_NONE, 0);
    mirel_mod_set_dest(&mod, dest);
    mirel_mod_set_amount(&mod, amount);
    return mod;
}

TEST_F(SoundFont, DefaultModulatorsAreCopiedInAndOutInOrder)
{
    mirel_mod_t mods[3] = {make_mod(1, 17, 10.0), make_mod(7, 48, -20.0), make_mod(10, 8, 30.0)};
    // Set only to show that set_default_mod takes count entries from the array and ignores the
    // links between them.
    mods[0].next = &mods[1]; // the input's links are not followed
    ASSERT_EQ(mirel_sfont_set_default_mod(sfont, mods, 3), MIREL_OK);
    // Changed after storing. The stored copy keeps -20, as the loop below checks.
    mods[1].amount = 99.0; // the SoundFont holds copies

    mirel_mod_t *out = nullptr;
    // get_default_mod returns the count and allocates a fresh array, which the caller frees with
    // mirel_free.
    ASSERT_EQ(mirel_sfont_get_default_mod(sfont, &out), 3);
    ASSERT_NE(out, nullptr);
    const int src[3] = {1, 7, 10};
    const double amounts[3] = {10.0, -20.0, 30.0};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mirel_mod_get_source1(&out[i]), src[i]);
        EXPECT_EQ(mirel_mod_get_amount(&out[i]), amounts[i]);
        // The entries handed out are plain array elements with no links.
        EXPECT_EQ(out[i].next, nullptr);
    }
    mirel_free(out);

    // Replacing frees the old chain (checked by the leak checker) and keeps the new order.
    ASSERT_EQ(mirel_sfont_set_default_mod(sfont, &mods[2], 1), MIREL_OK);
    ASSERT_EQ(mirel_sfont_get_default_mod(sfont, &out), 1);
    EXPECT_EQ(mirel_mod_get_source1(&out[0]), 10);
    mirel_free(out);
}

TEST_F(SoundFont, DefaultModulatorEdgeCases)
{
    mirel_mod_t mod = make_mod(1, 17, 10.0);
    // A negative count is rejected, and so is a null font.
    EXPECT_EQ(mirel_sfont_set_default_mod(sfont, &mod, -1), MIREL_FAILED);
    EXPECT_EQ(mirel_sfont_set_default_mod(nullptr, &mod, 1), MIREL_FAILED);
    ASSERT_EQ(mirel_sfont_set_default_mod(sfont, &mod, 1), MIREL_OK);

    // A null array or a zero count clears the chain.
    EXPECT_EQ(mirel_sfont_set_default_mod(sfont, nullptr, 5), MIREL_OK);
    EXPECT_EQ(sfont->default_mods, nullptr);
    ASSERT_EQ(mirel_sfont_set_default_mod(sfont, &mod, 1), MIREL_OK);
    EXPECT_EQ(mirel_sfont_set_default_mod(sfont, &mod, 0), MIREL_OK);
    EXPECT_EQ(sfont->default_mods, nullptr);

    // An empty chain still hands out an array to free.
    mirel_mod_t *out = nullptr;
    // The count is 0, but a non-null array is still returned and must be freed.
    EXPECT_EQ(mirel_sfont_get_default_mod(sfont, &out), 0);
    EXPECT_NE(out, nullptr);
    mirel_free(out);

    // Both a null output pointer and a null font fail, and neither writes a log entry.
    EXPECT_EQ(mirel_sfont_get_default_mod(sfont, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_sfont_get_default_mod(nullptr, &out), MIREL_FAILED);
    EXPECT_TRUE(log.entries().empty());
}

// ---- Preset ----

class Preset : public LogTest
{
};

TEST_F(Preset, AllSixArgumentsAreRequired)
{
    // A preset needs an owning font, and this one leaves out the optional iteration callbacks.
    mirel_sfont_t *sfont = new_mirel_sfont(font_name, font_get_preset, nullptr, nullptr, font_free);
    ASSERT_NE(sfont, nullptr);
    // Each of the six arguments is nulled in turn, and every such call returns null.
    EXPECT_EQ(new_mirel_preset(nullptr, preset_name, preset_bank, preset_num, preset_noteon, preset_free), nullptr);
    EXPECT_EQ(new_mirel_preset(sfont, nullptr, preset_bank, preset_num, preset_noteon, preset_free), nullptr);
    EXPECT_EQ(new_mirel_preset(sfont, preset_name, nullptr, preset_num, preset_noteon, preset_free), nullptr);
    EXPECT_EQ(new_mirel_preset(sfont, preset_name, preset_bank, nullptr, preset_noteon, preset_free), nullptr);
    EXPECT_EQ(new_mirel_preset(sfont, preset_name, preset_bank, preset_num, nullptr, preset_free), nullptr);
    EXPECT_EQ(new_mirel_preset(sfont, preset_name, preset_bank, preset_num, preset_noteon, nullptr), nullptr);
    EXPECT_TRUE(log.entries().empty());
    delete_mirel_sfont(sfont);
}

TEST_F(Preset, ForwardsToItsCallbacksAndHasNoNotifyOfItsOwn)
{
    mirel_sfont_t *sfont = new_mirel_sfont(font_name, font_get_preset, nullptr, nullptr, font_free);
    ASSERT_NE(sfont, nullptr);
    mirel_preset_t *preset = new_mirel_preset(sfont, preset_name, preset_bank, preset_num, preset_noteon, preset_free);
    ASSERT_NE(preset, nullptr);

    // The preset's notify slot starts null, and noteon is the callback it was given.
    EXPECT_EQ(preset->notify, nullptr);
    EXPECT_EQ(preset->noteon, preset_noteon);
    // get_sfont returns the font passed at construction.
    EXPECT_EQ(mirel_preset_get_sfont(preset), sfont);
    EXPECT_STREQ(mirel_preset_get_name(preset), "Piano");
    EXPECT_EQ(mirel_preset_get_banknum(preset), 8);
    EXPECT_EQ(mirel_preset_get_num(preset), 5);
    EXPECT_EQ(mirel_preset_get_data(preset), nullptr);
    int token = 0;
    EXPECT_EQ(mirel_preset_set_data(preset, &token), MIREL_OK);
    EXPECT_EQ(mirel_preset_get_data(preset), &token);

    // The preset is released through its own callback before the font that owns it.
    preset->free(preset);
    sfont->free(sfont);
}

// ---- Sample ----

class Sample : public LogTest
{
  protected:
    void SetUp() override
    {
        sample = new_mirel_sample();
        ASSERT_NE(sample, nullptr);
    }
    void TearDown() override { delete_mirel_sample(sample); }

    mirel_sample_t *sample = nullptr;
};

TEST_F(Sample, StartsZeroFilled)
{
    mirel_sample_t zero{};
    // new_mirel_sample returns a struct equal byte for byte to a value-initialised one.
    // mirel_sample_sizeof reports the size of that type.
    EXPECT_EQ(std::memcmp(sample, &zero, sizeof zero), 0);
    EXPECT_EQ(mirel_sample_sizeof(), sizeof(mirel_sample_t));
}

TEST_F(Sample, NameKeepsAtMostTwentyCharacters)
{
    // A 30-character name keeps only its first 20 characters.
    EXPECT_EQ(mirel_sample_set_name(sample, "abcdefghijklmnopqrstuvwxyz0123"), MIREL_OK);
    EXPECT_STREQ(sample->name, "abcdefghijklmnopqrst");
    EXPECT_EQ(mirel_sample_set_name(sample, "short"), MIREL_OK);
    EXPECT_STREQ(sample->name, "short");
    // A null name fails and leaves the previous name in place.
    EXPECT_EQ(mirel_sample_set_name(sample, nullptr), MIREL_FAILED);
    EXPECT_STREQ(sample->name, "short");
}

TEST_F(Sample, CopiedDataIsFramedBySilence)
{
    std::vector<int16_t> data16(10);
    std::vector<uint8_t> data24(10);
    for (int i = 0; i < 10; i++) {
        // Distinct values (1000 + i, 200 + i) show where each input frame lands in the copy.
        data16[i] = static_cast<int16_t>(1000 + i);
        data24[i] = static_cast<uint8_t>(200 + i);
    }
    // Loop points set before the copy come through unchanged.
    sample->loop_start = 3;
    sample->loop_end = 7;
    // The last argument is the copy flag. A nonzero value copies the data into a new buffer that
    // the sample frees itself.
    ASSERT_EQ(mirel_sample_set_sound_data(sample, data16.data(), data24.data(), 10, 32000, 1), MIREL_OK);

    // Copied data starts after eight silent frames, so start = 8 and end = 8 + 10 - 1 = 17.
    EXPECT_EQ(sample->start, 8u);
    EXPECT_EQ(sample->end, 17u);
    EXPECT_EQ(sample->sample_rate, 32000u);
    EXPECT_EQ(sample->sample_type, 1);
    EXPECT_EQ(sample->auto_free, 1);
    EXPECT_EQ(sample->loop_start, 3u); // loops are the caller's business
    EXPECT_EQ(sample->loop_end, 7u);
    ASSERT_NE(sample->data, data16.data());
    ASSERT_NE(sample->data24, nullptr);
    // max(10, 48) + 16 = 64 frames; reading all of them stays inside the copy.
    for (int i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        // Frames 8 to 17 hold the input, with frame i holding input i - 8. Every other frame in
        // both buffers is zero.
        const bool inside = i >= 8 && i <= 17;
        EXPECT_EQ(sample->data[i], inside ? 1000 + i - 8 : 0);
        EXPECT_EQ(sample->data24[i], inside ? 200 + i - 8 : 0);
    }
}

TEST_F(Sample, LongCopiesKeepEightSilentFramesAfterTheData)
{
    std::vector<int16_t> data16(100, 5);
    ASSERT_EQ(mirel_sample_set_sound_data(sample, data16.data(), nullptr, 100, 44100, 1), MIREL_OK);
    EXPECT_EQ(sample->data24, nullptr);
    // end = 8 + 100 - 1 = 107. The eight frames from 108 to 115 are silent, and without 24-bit
    // input data24 stays null.
    EXPECT_EQ(sample->end, 107u);
    for (int i = 108; i < 116; i++)
        EXPECT_EQ(sample->data[i], 0) << i;
}

TEST_F(Sample, UncopiedDataIsUsedInPlace)
{
    std::vector<int16_t> data16(10, 3);
    std::vector<uint8_t> data24(10, 4);
    // With flag 0 the caller's buffers are used as they are: start 0, end = count - 1 = 9,
    // auto_free 0.
    ASSERT_EQ(mirel_sample_set_sound_data(sample, data16.data(), data24.data(), 10, 22050, 0), MIREL_OK);
    EXPECT_EQ(sample->data, data16.data());
    EXPECT_EQ(sample->data24, data24.data());
    EXPECT_EQ(sample->start, 0u);
    EXPECT_EQ(sample->end, 9u);
    EXPECT_EQ(sample->auto_free, 0);
    // The caller's buffers must survive the sample.
    mirel_sample_t *other = new_mirel_sample();
    ASSERT_EQ(mirel_sample_set_sound_data(other, data16.data(), nullptr, 10, 22050, 0), MIREL_OK);
    delete_mirel_sample(other);
    EXPECT_EQ(data16[9], 3);
}

TEST_F(Sample, ASecondCopyReplacesTheFirst)
{
    std::vector<int16_t> a(20, 1), b(30, 2);
    ASSERT_EQ(mirel_sample_set_sound_data(sample, a.data(), nullptr, 20, 44100, 1), MIREL_OK);
    // The first copy is freed here; the leak checker would report it otherwise.
    ASSERT_EQ(mirel_sample_set_sound_data(sample, b.data(), nullptr, 30, 44100, 1), MIREL_OK);
    // The new copy gives end = 8 + 30 - 1 = 37, and data[8] is the first frame of b.
    EXPECT_EQ(sample->end, 37u);
    EXPECT_EQ(sample->data[8], 2);

    // Switching to the caller's buffer frees the copy too.
    ASSERT_EQ(mirel_sample_set_sound_data(sample, a.data(), nullptr, 20, 44100, 0), MIREL_OK);
    // With flag 0 the sample points straight at a.
    EXPECT_EQ(sample->data, a.data());
}

TEST_F(Sample, CopyFlagIsSixteenBitsWide)
{
    std::vector<int16_t> data16(4, 9);
    // -1 is nonzero, so the data is copied, and auto_free keeps the flag exactly as passed.
    ASSERT_EQ(mirel_sample_set_sound_data(sample, data16.data(), nullptr, 4, 44100, -1), MIREL_OK);
    EXPECT_NE(sample->data, data16.data());
    EXPECT_EQ(sample->auto_free, -1);
}

TEST_F(Sample, SoundDataRejectsMissingOrEmptyData)
{
    std::vector<int16_t> data16(4, 9);
    ASSERT_EQ(mirel_sample_set_sound_data(sample, data16.data(), nullptr, 4, 44100, 1), MIREL_OK);
    // Kept so the test can check that each rejected call below leaves the sample's data in place.
    int16_t *kept = sample->data;
    // A null sample, null data, a zero count and a negative count all fail without logging.
    EXPECT_EQ(mirel_sample_set_sound_data(nullptr, data16.data(), nullptr, 4, 44100, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_sample_set_sound_data(sample, nullptr, nullptr, 4, 44100, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_sample_set_sound_data(sample, data16.data(), nullptr, 0, 44100, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_sample_set_sound_data(sample, data16.data(), nullptr, -5, 44100, 1), MIREL_FAILED);
    EXPECT_EQ(sample->data, kept);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Sample, LoopIsStoredUnchecked)
{
    // Loop points are stored without checks, even when the start lies after the end.
    EXPECT_EQ(mirel_sample_set_loop(sample, 900, 100), MIREL_OK);
    EXPECT_EQ(sample->loop_start, 900u);
    EXPECT_EQ(sample->loop_end, 100u);
    EXPECT_EQ(mirel_sample_set_loop(nullptr, 1, 2), MIREL_FAILED);
}

TEST_F(Sample, PitchNeedsAMidiKey)
{
    struct {
        int key;
        int result;
    } cases[] = {{0, MIREL_OK}, {127, MIREL_OK}, {128, MIREL_FAILED}, {-1, MIREL_FAILED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Reset before each case so that a rejected key shows up as unchanged values of 64 and 0.
        ASSERT_EQ(mirel_sample_set_pitch(sample, 64, 0), MIREL_OK);
        // Keys 0 to 127 are accepted. 128 and -1 fail and leave both pitch and correction as they
        // were.
        EXPECT_EQ(mirel_sample_set_pitch(sample, c.key, -12), c.result);
        EXPECT_EQ(sample->original_pitch, c.result == MIREL_OK ? c.key : 64);
        EXPECT_EQ(sample->pitch_correction, c.result == MIREL_OK ? -12 : 0);
    }
    EXPECT_EQ(mirel_sample_set_pitch(nullptr, 60, 0), MIREL_FAILED);
}

// ---- Null handles ----

TEST(SfontNullHandles, EveryCallAnswersWithItsNeutralValue)
{
    // A plain LogCapture is used here, with no fixture, to check that none of the calls below
    // logs.
    mirel_test::LogCapture log;
    // Deleters accept null. delete_mirel_sfont alone reports MIREL_OK, while setters and integer
    // getters report MIREL_FAILED and pointer getters return null.
    delete_mirel_sfloader(nullptr);
    EXPECT_EQ(mirel_sfloader_set_data(nullptr, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_sfloader_get_data(nullptr), nullptr);
    EXPECT_EQ(mirel_sfloader_set_callbacks(nullptr, fake_open, fake_read, fake_seek, fake_tell, fake_close),
              MIREL_FAILED);

    EXPECT_EQ(delete_mirel_sfont(nullptr), MIREL_OK);
    EXPECT_EQ(mirel_sfont_set_data(nullptr, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_sfont_get_data(nullptr), nullptr);
    EXPECT_EQ(mirel_sfont_get_id(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_sfont_get_name(nullptr), nullptr);
    EXPECT_EQ(mirel_sfont_get_preset(nullptr, 0, 0), nullptr);
    mirel_sfont_iteration_start(nullptr);
    EXPECT_EQ(mirel_sfont_iteration_next(nullptr), nullptr);

    delete_mirel_preset(nullptr);
    EXPECT_EQ(mirel_preset_set_data(nullptr, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_preset_get_data(nullptr), nullptr);
    EXPECT_EQ(mirel_preset_get_name(nullptr), nullptr);
    EXPECT_EQ(mirel_preset_get_banknum(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_preset_get_num(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_preset_get_sfont(nullptr), nullptr);

    delete_mirel_sample(nullptr);
    EXPECT_EQ(mirel_sample_set_name(nullptr, "x"), MIREL_FAILED);
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
