// The exported MIDI event record: accessors, payload ownership, and the MIDI file test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "midi/midi_event.h"
#include "mirelsynth/log.h"
#include "support/log_capture.h"
#include "support/smf_builder.h"

namespace {

using mirel_test::LogTest;

// Lets unique_ptr release events through delete_mirel_midi_event, so an event is freed even when
// an ASSERT leaves the test early.
struct event_deleter {
    void operator()(mirel_midi_event_t *evt) const { delete_mirel_midi_event(evt); }
};
using event_ptr = std::unique_ptr<mirel_midi_event_t, event_deleter>;

event_ptr make_event()
{
    return event_ptr(new_mirel_midi_event());
}

// LogTest supplies the captured log whose entries several tests expect to be empty.
class MidiEvent : public LogTest {};

TEST_F(MidiEvent, NewEventHasEveryFieldCleared)
{
    event_ptr evt = make_event();
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->next, nullptr);
    EXPECT_EQ(evt->payload, nullptr);
    EXPECT_EQ(evt->dtime, 0u);
    EXPECT_EQ(evt->param1, 0u);
    EXPECT_EQ(evt->param2, 0u);
    EXPECT_EQ(mirel_midi_event_get_type(evt.get()), 0);
    EXPECT_EQ(mirel_midi_event_get_channel(evt.get()), 0);
    EXPECT_TRUE(log.entries().empty());
}

// Each setter writes one of the two parameters; every getter of that parameter must see it.
TEST_F(MidiEvent, AccessorsShareTheTwoParameters)
{
    using setter = int (*)(mirel_midi_event_t *, int);
    using getter = int (*)(const mirel_midi_event_t *);
    struct accessor {
        const char *name;
        setter set;
        // Pointer to the member (param1 or param2) that this setter is expected to write.
        uint32_t mirel_midi_event_t::*field;
    };
    const accessor setters[] = {
        {"key", mirel_midi_event_set_key, &mirel_midi_event_t::param1},
        {"control", mirel_midi_event_set_control, &mirel_midi_event_t::param1},
        {"program", mirel_midi_event_set_program, &mirel_midi_event_t::param1},
        {"pitch", mirel_midi_event_set_pitch, &mirel_midi_event_t::param1},
        {"velocity", mirel_midi_event_set_velocity, &mirel_midi_event_t::param2},
        {"value", mirel_midi_event_set_value, &mirel_midi_event_t::param2},
    };
    const getter param1_getters[] = {mirel_midi_event_get_key, mirel_midi_event_get_control,
                                     mirel_midi_event_get_program, mirel_midi_event_get_pitch};
    const getter param2_getters[] = {mirel_midi_event_get_velocity, mirel_midi_event_get_value};

    for (const accessor &a : setters) {
        SCOPED_TRACE(a.name);
        // Values are stored as given, without range checks.
        for (int value : {0, 127, 8192, 16383, 500000, -1}) {
            SCOPED_TRACE(value);
            event_ptr evt = make_event();
            EXPECT_EQ(a.set(evt.get(), value), MIREL_OK);
            EXPECT_EQ((*evt).*(a.field), static_cast<uint32_t>(value));
            // A setter writes only its own parameter, so for a param1 setter every param1 getter
            // returns the value and every param2 getter returns 0, and the other way round for a
            // param2 setter.
            bool first = a.field == &mirel_midi_event_t::param1;
            for (getter g : param1_getters)
                EXPECT_EQ(g(evt.get()), first ? value : 0);
            for (getter g : param2_getters)
                EXPECT_EQ(g(evt.get()), first ? 0 : value);
        }
    }
}

TEST_F(MidiEvent, TypeAndChannelKeepTheirLowEightBits)
{
    struct {
        int in, out;
    } const cases[] = {{0x90, 0x90}, {0x1B0, 0xB0}, {0xFF, 0xFF}, {-1, 0xFF}, {0x100, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        event_ptr evt = make_event();
        EXPECT_EQ(mirel_midi_event_set_type(evt.get(), c.in), MIREL_OK);
        EXPECT_EQ(mirel_midi_event_set_channel(evt.get(), c.in), MIREL_OK);
        EXPECT_EQ(mirel_midi_event_get_type(evt.get()), c.out);
        EXPECT_EQ(mirel_midi_event_get_channel(evt.get()), c.out);
        EXPECT_EQ(evt->param1, 0u);
    }
}

TEST_F(MidiEvent, PayloadSettersSetTypeSizeAndFlag)
{
    using payload_setter = int (*)(mirel_midi_event_t *, void *, int, int);
    struct {
        const char *name;
        payload_setter set;
        int type;
    } const cases[] = {
        {"sysex", mirel_midi_event_set_sysex, 0xF0},
        {"text", mirel_midi_event_set_text, 0x01},
        {"lyrics", mirel_midi_event_set_lyrics, 0x05},
    };
    char first[] = "first";
    char second[] = "second";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        event_ptr evt = make_event();
        // The arguments after the event are data, size and the ownership flag, here 0.
        EXPECT_EQ(c.set(evt.get(), first, 5, 0), MIREL_OK);
        // A second payload replaces the first without touching it (the caller owns both here).
        EXPECT_EQ(c.set(evt.get(), second, 6, 0), MIREL_OK);
        EXPECT_EQ(mirel_midi_event_get_type(evt.get()), c.type);
        EXPECT_EQ(evt->payload, second);
        // The size is kept in param1 and the flag in param2.
        EXPECT_EQ(evt->param1, 6u);
        EXPECT_EQ(evt->param2, 0u);
        // With flag 0 the replaced buffer is neither freed nor written, so it still reads "first".
        EXPECT_STREQ(first, "first");
    }
}

TEST_F(MidiEvent, TextAndLyricsGettersMatchOnlyTheirType)
{
    using payload_setter = int (*)(mirel_midi_event_t *, void *, int, int);
    using payload_getter = int (*)(mirel_midi_event_t *, void **, int *);
    char data[] = "la la";
    struct {
        const char *name;
        payload_setter set;
        int text_result;
        int lyrics_result;
    } const cases[] = {
        {"text", mirel_midi_event_set_text, MIREL_OK, MIREL_FAILED},
        {"lyrics", mirel_midi_event_set_lyrics, MIREL_FAILED, MIREL_OK},
        {"sysex", mirel_midi_event_set_sysex, MIREL_FAILED, MIREL_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        event_ptr evt = make_event();
        c.set(evt.get(), data, 6, 0);
        const std::pair<payload_getter, int> getters[] = {{mirel_midi_event_get_text, c.text_result},
                                                          {mirel_midi_event_get_lyrics, c.lyrics_result}};
        for (const auto &g : getters) {
            void *out = nullptr;
            // -7 is a marker: a failing getter must leave it, and out, as they were.
            int size = -7;
            EXPECT_EQ(g.first(evt.get(), &out, &size), g.second);
            EXPECT_EQ(out, g.second == MIREL_OK ? data : nullptr);
            EXPECT_EQ(size, g.second == MIREL_OK ? 6 : -7);
        }
    }
}

// A null out argument is skipped rather than written, and the call still succeeds.
TEST_F(MidiEvent, PayloadGettersFillOnlyTheGivenOutArguments)
{
    char data[] = "words";
    event_ptr evt = make_event();
    mirel_midi_event_set_lyrics(evt.get(), data, 6, 0);
    void *out = nullptr;
    int size = 0;
    EXPECT_EQ(mirel_midi_event_get_lyrics(evt.get(), &out, nullptr), MIREL_OK);
    EXPECT_EQ(out, data);
    EXPECT_EQ(mirel_midi_event_get_lyrics(evt.get(), nullptr, &size), MIREL_OK);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(mirel_midi_event_get_lyrics(evt.get(), nullptr, nullptr), MIREL_OK);
}

TEST_F(MidiEvent, NullHandles)
{
    // out points at itself as a marker that a failing call must not overwrite.
    void *out = &out;
    int size = 3;
    EXPECT_EQ(mirel_midi_event_get_text(nullptr, &out, &size), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_event_get_lyrics(nullptr, &out, &size), MIREL_FAILED);
    EXPECT_EQ(out, &out);
    EXPECT_EQ(size, 3);
    // Deleting null must be a no-op that logs nothing.
    delete_mirel_midi_event(nullptr);
    EXPECT_TRUE(log.entries().empty());
}

// Deleting the head of a chain deletes every member and each payload it owns. Under
// AddressSanitizer a leak, a double release or a release of caller memory fails the test.
TEST_F(MidiEvent, DeletingTheFirstEventReleasesTheChainAndOwnedPayloads)
{
    // Static storage, not heap memory: if delete tried to free it, AddressSanitizer would report
    // an invalid free.
    static char caller_text[] = "caller keeps this";
    mirel_midi_event_t *sysex = new_mirel_midi_event();
    mirel_midi_event_t *text = new_mirel_midi_event();
    mirel_midi_event_t *lyrics = new_mirel_midi_event();
    mirel_midi_event_t *note = new_mirel_midi_event();
    ASSERT_TRUE(sysex && text && lyrics && note);

    // These are handed over with flag 1, so deleting the chain must free them; the text gets flag
    // 0 and stays with the caller.
    void *owned_sysex = std::malloc(4);
    void *owned_lyrics = std::malloc(8);
    mirel_midi_event_set_sysex(sysex, owned_sysex, 4, 1);
    mirel_midi_event_set_text(text, caller_text, sizeof caller_text, 0);
    mirel_midi_event_set_lyrics(lyrics, owned_lyrics, 8, 1);
    // The second parameter of a note is its velocity, not an ownership flag: a payload left on a
    // reused record must not be released through it.
    mirel_midi_event_set_type(note, 0x90);
    mirel_midi_event_set_velocity(note, 100);
    // Set directly, not through a setter, so param2 holds the velocity 100 and no ownership flag.
    note->payload = caller_text;

    // The chain is linked by hand through next; only the head is deleted below, and the other
    // three must not be deleted again.
    sysex->next = text;
    text->next = lyrics;
    lyrics->next = note;
    delete_mirel_midi_event(sysex);

    EXPECT_STREQ(caller_text, "caller keeps this");
}

TEST_F(MidiEvent, DynamicFlagWithoutPayloadIsHarmless)
{
    mirel_midi_event_t *evt = new_mirel_midi_event();
    ASSERT_NE(evt, nullptr);
    // Flag 1 with a null payload: deleting the event must not try to free anything.
    mirel_midi_event_set_sysex(evt, nullptr, 0, 1);
    delete_mirel_midi_event(evt);
}

// ---------------------------------------------------------------------------------------------

class IsMidifile : public LogTest {
protected:
    void SetUp() override
    {
        // A directory per process under the test temp directory, so concurrent test processes do
        // not share files.
        dir_ = ::testing::TempDir() + "mirel_is_midifile_" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override
    {
        // Only files recorded by write() are removed, then the directory; rmdir's result is not
        // checked.
        for (const std::string &path : files_)
            ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
    }
    // Records each path for TearDown and returns it, so a case can pass it straight to
    // mirel_is_midifile.
    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

// Only the first four bytes count: "MThd" alone gives 1, three bytes or an empty file give 0, and
// the match is case-sensitive, since "mthd" gives 0.
TEST_F(IsMidifile, RecognisesTheHeaderIdOnly)
{
    std::vector<uint8_t> smf = mirel_test::SmfBuilder(0, 96).build();
    struct {
        const char *name;
        std::string bytes;
        int expected;
    } const cases[] = {
        {"song.mid", std::string(smf.begin(), smf.end()), 1},
        {"id_only.mid", "MThd", 1},
        {"short.mid", "MTh", 0},
        {"empty.mid", "", 0},
        {"track.mid", "MTrk\0\0\0\6", 0},
        {"riff.sf2", "RIFF\0\0\0\0sfbk", 0},
        {"lower.mid", "mthd\0\0\0\6", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mirel_is_midifile(write(c.name, c.bytes).c_str()), c.expected);
    }
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(IsMidifile, MissingDirectoryAndNullGiveZeroSilently)
{
    // A missing file, a directory and a null path each give 0, and none of them logs anything.
    EXPECT_EQ(mirel_is_midifile((dir_ + "/missing.mid").c_str()), 0);
    EXPECT_EQ(mirel_is_midifile(dir_.c_str()), 0);
    EXPECT_EQ(mirel_is_midifile(nullptr), 0);
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
