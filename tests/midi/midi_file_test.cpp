// The Standard MIDI File parser, driven by files built in memory.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi/midi_file.h"
#include "support/log_capture.h"
#include "support/smf_builder.h"

namespace {

using mirel_test::LogTest;
using mirel_test::SmfBuilder;
using mirel_test::SmfTrack;
using bytes = std::vector<uint8_t>;

// The outcome of opening an image and loading its tracks, as the player does it.
struct parsed_file {
    bool opened = false;
    int result = MIREL_FAILED;
    int division = 0;
    int count = 0;
    // Filled by mirel_smf_reader_load_tracks. Only the first count entries are valid and owned
    // here, and that holds after a failed load too. The 129-track test expects the load to stop at
    // 128 entries.
    mirel_midi_track_t *tracks[mirel_midi_max_tracks] = {};

    parsed_file() = default;
    // Copying is deleted because the destructor deletes the tracks, so a copy would delete them a
    // second time; parse hands the object out through a unique_ptr for the same reason.
    parsed_file(const parsed_file &) = delete;
    parsed_file &operator=(const parsed_file &) = delete;
    // Frees every track counted by the load, including the tracks kept before a load failed
    // partway, as in the tests where a bad chunk leaves count at 1.
    ~parsed_file()
    {
        for (int i = 0; i < count; i++)
            delete_mirel_midi_track(tracks[i]);
    }

    // Walks the track's list from first through next and returns the events in file order. The
    // index is not checked against count, and the pointers stay owned by the track, so they are
    // usable only while this object lives.
    std::vector<const mirel_midi_event_t *> events(int track) const
    {
        std::vector<const mirel_midi_event_t *> list;
        for (const mirel_midi_event_t *e = tracks[track]->first; e != nullptr; e = e->next)
            list.push_back(e);
        return list;
    }
};

// Follows the player's order: open the image, read the division, load the tracks, then delete the
// reader. The tracks are used after the reader is gone, so they must not depend on it.
std::unique_ptr<parsed_file> parse(const bytes &image)
{
    auto parsed = std::make_unique<parsed_file>();
    mirel_smf_reader_t *reader = new_mirel_smf_reader(image.data(), image.size());
    // A refused image returns with opened false, result still MIREL_FAILED and count 0, so the
    // destructor has nothing to free.
    if (reader == nullptr)
        return parsed;
    parsed->opened = true;
    // Read before loading; DivisionIsKnownBeforeTracksAreRead checks that the division is
    // available without any load.
    parsed->division = mirel_smf_reader_get_division(reader);
    parsed->result = mirel_smf_reader_load_tracks(reader, parsed->tracks, &parsed->count);
    delete_mirel_smf_reader(reader);
    return parsed;
}

// A format 0 file of one track whose body is the given bytes.
bytes single_track(const SmfTrack &track)
{
    // Format 0 with a division of 96 ticks; the event tests use this wrapper when only the track
    // body matters.
    SmfBuilder smf(0, 96);
    smf.add_track(track);
    return smf.build();
}

// An expected outcome: the message, or an empty text when nothing may be logged at warning
// level or above.
struct expected_log {
    // Compared with the logged entry's level only when text is non-empty; an empty-text case
    // ignores it.
    int level;
    const char *text;
};

// With an empty text, it checks that nothing was logged at warning level or above. Otherwise the
// text must appear exactly once at the given level. The expected level is then tested with <=
// MIREL_LOG_WARN: the error cases here pass that test, so their message must also be the only one
// at warning or above, while a debug message is only counted.
void expect_only_message(const mirel_test::LogCapture &log, expected_log expected)
{
    if (expected.text[0] == '\0') {
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
        return;
    }
    EXPECT_EQ(log.count(expected.level, expected.text), 1) << expected.text;
    if (expected.level <= MIREL_LOG_WARN) {
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 1);
    }
}

// Counts the entries at exactly the given level whose text both starts with prefix and ends with
// suffix. The size test keeps the two compares inside the text and stops a prefix and suffix from
// overlapping. An empty suffix matches every text with the prefix, so it counts all of that
// source's messages. Example: a sysex body of 4 bytes with F7 is matched by ", len = 5".
int count_prefixed(const mirel_test::LogCapture &log, int level, const std::string &prefix, const std::string &suffix)
{
    int n = 0;
    for (const auto &e : log.entries())
        if (e.level == level && e.text.size() >= prefix.size() + suffix.size() &&
            e.text.compare(0, prefix.size(), prefix) == 0 &&
            e.text.compare(e.text.size() - suffix.size(), suffix.size(), suffix) == 0)
            n++;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Header

class SmfHeader : public LogTest {};

TEST_F(SmfHeader, AcceptsAndRefusesHeaders)
{
    // Builds one track holding only end-of-track and returns the builder unbuilt, so each case can
    // change a header field before build().
    auto file = [](int format, uint16_t division) {
        SmfBuilder smf(format, division);
        smf.add_track().end_of_track();
        return smf;
    };
    // The header is 14 bytes: a 4-byte id, a 4-byte length and a 6-byte body. The 13-byte case
    // cuts its last division byte, and together with the empty image it is refused with no message
    // at warning level or above.
    struct {
        const char *name;
        bytes image;
        bool opened;
        expected_log message;
    } const cases[] = {
        {"format 0", file(0, 480).build(), true, {MIREL_LOG_DEBUG, "Division=480"}},
        {"format 1", file(1, 96).build(), true, {MIREL_LOG_DEBUG, "Division=96"}},
        // Only the low bytes of the header length and of the format are examined.
        {"high length bytes ignored", file(1, 96).set_header_length(0x01000006).build(), true,
         {MIREL_LOG_DEBUG, "Division=96"}},
        {"high format byte ignored", file(0x0100, 96).build(), true, {MIREL_LOG_DEBUG, "Division=96"}},
        {"format 2", file(2, 96).build(), false,
         {MIREL_LOG_ERROR, "Sorry, but MIDI Format 2 is not supported by this player"}},
        {"format 3", file(3, 96).build(), false,
         {MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header"}},
        {"SMPTE division", file(1, 0).set_division_word(0xE728).build(), false,
         {MIREL_LOG_ERROR, "File uses SMPTE timing -- Not implemented yet"}},
        {"wrong id", file(1, 96).set_header_id("RIFF").build(), false,
         {MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header"}},
        {"header length 7", file(1, 96).set_header_length(7).build(), false,
         {MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header"}},
        {"13 bytes", file(1, 96).truncate(13).build(), false, {MIREL_LOG_ERROR, ""}},
        {"empty", bytes{}, false, {MIREL_LOG_ERROR, ""}},
    };
    // The log is cleared for each case so that every case's message count starts at zero.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto parsed = parse(c.image);
        EXPECT_EQ(parsed->opened, c.opened);
        expect_only_message(log, c.message);
        // An image that opens must also load, since its one track holds nothing but end-of-track.
        if (c.opened) {
            EXPECT_EQ(parsed->result, MIREL_OK);
        }
    }
}

TEST_F(SmfHeader, DivisionIsKnownBeforeTracksAreRead)
{
    // 0x7FFF is the largest tick division with the top bit clear; the SMPTE case above sets that
    // bit (0xE728) and is refused. No tracks are added, and no load is needed to read the
    // division.
    bytes image = SmfBuilder(1, 0x7FFF).build();
    mirel_smf_reader_t *reader = new_mirel_smf_reader(image.data(), image.size());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(mirel_smf_reader_get_division(reader), 0x7FFF);
    delete_mirel_smf_reader(reader);
}

TEST_F(SmfHeader, RefusesImagesOf2GiBBeforeReadingThem)
{
    // The size is checked first, so the small buffer is never read.
    bytes image = SmfBuilder().build();
    // A size of exactly 2^31 is passed alongside a buffer of a few bytes, so exactly 2 GiB is
    // already refused.
    EXPECT_EQ(new_mirel_smf_reader(image.data(), size_t(1) << 31), nullptr);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "Refusing to open a MIDI file which is bigger than 2GiB"));
}

TEST_F(SmfHeader, ZeroTracksLoadAsAnEmptyTable)
{
    // A builder with no tracks announces zero tracks, and loading succeeds with an empty table.
    auto parsed = parse(SmfBuilder(1, 96).build());
    ASSERT_TRUE(parsed->opened);
    EXPECT_EQ(parsed->result, MIREL_OK);
    EXPECT_EQ(parsed->count, 0);
    // Even with chunks present: only the announced count is read.
    SmfBuilder smf(1, 96);
    smf.add_track().note_on(0, 0, 60, 1).end_of_track();
    // The header count is forced to 0 while the track chunk stays in the image, so the chunk is
    // never read.
    auto ignored = parse(smf.set_track_count(0).build());
    EXPECT_EQ(ignored->result, MIREL_OK);
    EXPECT_EQ(ignored->count, 0);
}

// ---------------------------------------------------------------------------------------------
// Chunks and tracks

class SmfChunks : public LogTest {};

TEST_F(SmfChunks, ForeignChunksAreSkippedAndDoNotCount)
{
    SmfBuilder smf(1, 96);
    // Foreign chunks before, between and after the tracks are skipped. The tracks are still
    // numbered 0 and 1, so skipped chunks take no track number.
    smf.add_chunk("XFIH", {1, 2, 3, 4, 5});
    smf.add_track().track_name(0, "piano").note_on(0, 0, 60, 100).end_of_track();
    // The body bytes 0x80 and 0xFF are never parsed as events, because the whole chunk is skipped.
    smf.add_chunk("AB\0\0", {0x80, 0xFF}); // an id is examined only up to a zero byte
    smf.add_chunk("junk", {});
    smf.add_track().note_on(0, 1, 62, 100).end_of_track();
    auto parsed = parse(smf.build());
    ASSERT_EQ(parsed->result, MIREL_OK);
    ASSERT_EQ(parsed->count, 2);
    EXPECT_STREQ(parsed->tracks[0]->name, "piano");
    EXPECT_EQ(parsed->tracks[0]->number, 0u);
    EXPECT_EQ(parsed->tracks[1]->number, 1u);
    EXPECT_EQ(parsed->events(1)[0]->channel, 1);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
}

TEST_F(SmfChunks, NonAsciiChunkIdFailsTheFile)
{
    // Every id has a byte of 0x80 or above before any zero byte. In the third id, 0x90 follows 'A'
    // ahead of the zeros, so the check must reach it before the zeros end the id.
    const std::string ids[] = {std::string("MT\x80k", 4), std::string("\xFFXYZ", 4), std::string("A\x90\0\0", 4)};
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        log.clear();
        SmfBuilder smf(1, 96);
        smf.add_track().end_of_track();
        smf.add_chunk(id, {1, 2});
        smf.add_track().end_of_track();
        auto parsed = parse(smf.build());
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        // The track read before the bad chunk stays for its owner to delete.
        EXPECT_EQ(parsed->count, 1);
        expect_only_message(log, {MIREL_LOG_ERROR, "A non-ascii track header found, corrupt file"});
    }
}

TEST_F(SmfChunks, TrackTableHolds128Tracks)
{
    // Exactly 128 tracks load; with 129, loading fails yet keeps the first 128. Channel and key
    // are taken modulo 16 and 128 so that every data byte stays below 0x80.
    for (int tracks : {128, 129}) {
        SCOPED_TRACE(tracks);
        SmfBuilder smf(1, 96);
        for (int i = 0; i < tracks; i++)
            smf.add_track().note_on(0, i % 16, i % 128, 1).end_of_track();
        auto parsed = parse(smf.build());
        EXPECT_EQ(parsed->result, tracks <= 128 ? MIREL_OK : MIREL_FAILED);
        EXPECT_EQ(parsed->count, 128);
        EXPECT_EQ(parsed->tracks[127]->number, 127u);
    }
}

TEST_F(SmfChunks, BytesAfterEndOfTrackAreSkipped)
{
    SmfBuilder smf(1, 96);
    // The trailing bytes hold a 0xF1 status that fails a file when parsed (see
    // SystemStatusBytesFailTheFile), so success here shows that the chunk's remainder is skipped.
    smf.add_track().note_on(0, 0, 60, 100).end_of_track().raw({0x00, 0xF1, 0x00, 0x00, 0x90});
    smf.add_track().note_on(0, 2, 64, 90).end_of_track();
    auto parsed = parse(smf.build());
    ASSERT_EQ(parsed->result, MIREL_OK);
    ASSERT_EQ(parsed->count, 2);
    EXPECT_EQ(parsed->events(0).size(), 2u);
    EXPECT_EQ(parsed->events(0).back()->type, MIREL_MIDI_END_OF_TRACK);
    EXPECT_EQ(parsed->events(1)[0]->channel, 2);
}

// Running status makes the chunk position count a data byte once even though it is read twice.
TEST_F(SmfChunks, ChunkWithoutEndOfTrackEndsWithItsLength)
{
    SmfBuilder smf(1, 96);
    // true makes the builder write running status. Five note-ons (keys 60 to 64) and no
    // end-of-track follow, so only the chunk length ends the track.
    SmfTrack &notes = smf.add_track(true);
    for (int key = 60; key < 65; key++)
        notes.note_on(10, 3, key, 100);
    // The second track also lacks end-of-track, so both tracks end by their length.
    smf.add_track().note_on(5, 4, 67, 80);
    auto parsed = parse(smf.build());
    ASSERT_EQ(parsed->result, MIREL_OK);
    ASSERT_EQ(parsed->count, 2);
    auto first = parsed->events(0);
    // Exactly five events: nothing is appended when the chunk ends without end-of-track, and last
    // points at the final note-on.
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[4]->param1, 64u);
    EXPECT_EQ(first[4]->channel, 3);
    EXPECT_EQ(parsed->tracks[0]->last, first[4]);
    EXPECT_EQ(parsed->events(1).size(), 1u);
}

TEST_F(SmfChunks, DamagedFiles)
{
    // Track 0 is 00 90 3C 64, then 60 80 3C 00 (delta 96 = 0x60), then end-of-track. Track 1 holds
    // one note-on and end-of-track. The damaged cases below cut or mislabel these bytes at known
    // offsets.
    auto two_tracks = [] {
        SmfBuilder smf(1, 96);
        smf.add_track().note_on(0, 0, 60, 100).note_off(96, 0, 60, 0).end_of_track();
        smf.add_track().note_on(0, 1, 60, 100).end_of_track();
        return smf;
    };
    struct {
        const char *name;
        bytes image;
        int loaded;
        expected_log message;
    } const cases[] = {
        // Fewer chunks than announced: the missing chunk id ends the load without a message.
        {"missing track", two_tracks().set_track_count(3).build(), 2, {MIREL_LOG_ERROR, ""}},
        // A length beyond the image: the rest of the first chunk is skipped to the end of the
        // image, where the next chunk id is missing.
        {"chunk length too long", two_tracks().set_chunk_length(0, 1000).build(), 1, {MIREL_LOG_ERROR, ""}},
        // A length that cuts the track after its first event: the next chunk id is read from
        // the note-off that follows (60 80 3C 00).
        {"chunk length too short", two_tracks().set_chunk_length(0, 4).build(), 1,
         {MIREL_LOG_ERROR, "A non-ascii track header found, corrupt file"}},
        // Cut inside the second event of the first track (00 90 3C 64 | 60 80 ...).
        {"cut in an event", two_tracks().truncate(14 + 8 + 6).build(), 0, {MIREL_LOG_ERROR, "Unexpected end of file"}},
        // Cut between "MTrk" and its length: the empty track is added, then the end is reported.
        {"cut in a chunk header", two_tracks().truncate(14 + 4).build(), 1,
         {MIREL_LOG_ERROR, "Unexpected end of file"}},
        // A foreign chunk claiming (as a signed number) a negative length must not move backwards.
        {"foreign chunk of 4 GiB",
         SmfBuilder(1, 96).add_chunk("XXXX", {}).set_chunk_length(0, 0xFFFFFFF8).set_track_count(1).build(), 0,
         {MIREL_LOG_ERROR, ""}},
        {"track chunk of 4 GiB",
         [] {
             // A track chunk whose length covers far more than the image, with no end-of-track;
             // the event reader runs off the end of the image, and the track is not kept.
             SmfBuilder smf(1, 96);
             smf.add_track().note_on(0, 0, 60, 100);
             return smf.set_chunk_length(0, 0xFFFFFFFF).build();
         }(),
         0, {MIREL_LOG_ERROR, "Unexpected end of file"}},
    };
    // Every case keeps an intact header, so the image opens, but the load fails. loaded is the
    // number of tracks kept before the failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto parsed = parse(c.image);
        ASSERT_TRUE(parsed->opened);
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        EXPECT_EQ(parsed->count, c.loaded);
        expect_only_message(log, c.message);
    }
}

// Whatever prefix of a file is given, the parser fails or succeeds without reading past it
// (AddressSanitizer watches the reads: each prefix is copied into a buffer of exactly its size).
TEST_F(SmfChunks, EveryPrefixOfAFileParsesSafely)
{
    // Covers many event kinds with running status: meta, sysex, pitch bend, program change, and a
    // 300-byte meta large enough to need its own buffer. A foreign chunk and a second track
    // follow, so the cut points fall in every part of the file.
    SmfBuilder smf(1, 96);
    smf.add_track(true)
        .track_name(0, "lead")
        .tempo(0, 400000)
        .time_signature(0, 3, 2, 24, 8)
        .note_on(0, 0, 60, 100)
        .note_on(10, 0, 64, 100)
        .sysex(0, {0x7E, 0x7F, 0x09, 0x01})
        .meta(0, 0x01, bytes(300, 'a'))
        .pitch_bend(5, 0, 8192)
        .program_change(0, 1, 5)
        .end_of_track();
    smf.add_chunk("XYZW", {1, 2, 3});
    smf.add_track().lyrics(0, "la").channel_pressure(1, 0, 3).end_of_track();
    bytes full = smf.build();
    // Sizes run from 0 to the full length inclusive. memcpy of zero bytes copies nothing, and the
    // buffer is never smaller than one byte.
    for (size_t size = 0; size <= full.size(); size++) {
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[size ? size : 1]);
        std::memcpy(prefix.get(), full.data(), size);
        mirel_smf_reader_t *reader = new_mirel_smf_reader(prefix.get(), size);
        // Prefixes too short to open are refused at open and skipped; only prefixes past the
        // header reach the loader.
        if (reader == nullptr)
            continue;
        // Declared inside the loop, so each prefix's tracks are freed at the end of its iteration,
        // including the tracks kept by a failed load.
        parsed_file parsed;
        int result = mirel_smf_reader_load_tracks(reader, parsed.tracks, &parsed.count);
        delete_mirel_smf_reader(reader);
        // Only the whole image may load; every shorter prefix that opens must fail, because the
        // header still announces two tracks.
        EXPECT_EQ(result == MIREL_OK, size == full.size()) << size;
    }
}

// ---------------------------------------------------------------------------------------------
// Events

class SmfEvents : public LogTest {};

// Each byte carries 7 bits, and a set top bit means another byte follows. For example, 81 00 is
// 1*128 + 0 = 128; FF 7F is 127*128 + 127 = 16383; and four bytes reach at most 0x0FFFFFFF =
// 268435455. A fifth byte, or a fourth byte with its top bit set, is refused.
TEST_F(SmfEvents, VariableLengthQuantities)
{
    struct {
        const char *name;
        bytes delta;
        int32_t value; // expected delta time, or -1 for a failure
        const char *message;
    } const cases[] = {
        {"0", {0x00}, 0, ""},
        {"127", {0x7F}, 127, ""},
        {"128", {0x81, 0x00}, 128, ""},
        {"16383", {0xFF, 0x7F}, 16383, ""},
        {"16384", {0x81, 0x80, 0x00}, 16384, ""},
        {"largest", {0xFF, 0xFF, 0xFF, 0x7F}, 268435455, ""},
        {"five bytes", {0x80, 0x80, 0x80, 0x80, 0x00}, -1, "Invalid variable length number"},
        {"four continued", {0xFF, 0xFF, 0xFF, 0xFF}, -1, "Invalid variable length number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SmfTrack track;
        // The quantity under test is the delta of a note-on. A failed delta leaves no track in the
        // table, so the expected count is 0.
        track.raw(c.delta).raw({0x90, 0x3C, 0x40}).end_of_track();
        auto parsed = parse(single_track(track));
        if (c.value < 0) {
            EXPECT_EQ(parsed->result, MIREL_FAILED);
            EXPECT_EQ(parsed->count, 0);
            expect_only_message(log, {MIREL_LOG_ERROR, c.message});
            EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Reading delta-time failed unexpectedly (track=0)"));
        } else {
            ASSERT_EQ(parsed->result, MIREL_OK);
            EXPECT_EQ(parsed->events(0)[0]->dtime, static_cast<uint32_t>(c.value));
            // The builder's encoder must produce the same bytes, so each valid case checks both
            // the decoding and the encoding.
            EXPECT_EQ(mirel_test::smf_quantity(static_cast<uint32_t>(c.value)), c.delta);
        }
    }
}

TEST_F(SmfEvents, QuantityCutByTheEndOfTheImage)
{
    SmfBuilder smf(0, 96);
    // 0x81 promises a further byte, but the image ends right after it.
    smf.add_track().raw({0x81});
    auto parsed = parse(smf.build());
    EXPECT_EQ(parsed->result, MIREL_FAILED);
    expect_only_message(log, {MIREL_LOG_ERROR, "Unexpected end of file"});
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Reading delta-time failed unexpectedly (track=0)"));
}

// The type is the status byte's high nibble and the channel its low nibble. Pitch bend joins its
// two data bytes LSB first into param1, keeping 7 bits of each and leaving param2 at 0. For
// example, 00 40 gives 0 + 64*128 = 8192, and 81 C0 masks to 01 and 40, giving 8193.
TEST_F(SmfEvents, ChannelMessages)
{
    struct {
        const char *name;
        bytes message;
        int type, channel;
        uint32_t param1, param2;
    } const cases[] = {
        {"note-off", {0x80, 60, 64}, 0x80, 0, 60, 64},
        {"note-on", {0x9F, 127, 1}, 0x90, 15, 127, 1},
        {"key pressure", {0xA2, 61, 99}, 0xA0, 2, 61, 99},
        {"control change", {0xB5, 7, 100}, 0xB0, 5, 7, 100},
        {"program change", {0xC9, 42}, 0xC0, 9, 42, 0},
        {"channel pressure", {0xD1, 77}, 0xD0, 1, 77, 0},
        {"pitch bend centre", {0xE0, 0x00, 0x40}, 0xE0, 0, 8192, 0},
        {"pitch bend top", {0xE3, 0x7F, 0x7F}, 0xE0, 3, 16383, 0},
        {"pitch bend masks data", {0xE0, 0x81, 0xC0}, 0xE0, 0, 8193, 0},
        // Other data bytes are stored as read.
        {"note-on unmasked", {0x90, 0x3C, 0x85}, 0x90, 0, 60, 0x85},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SmfTrack track;
        track.raw({0x00}).raw(c.message).end_of_track();
        auto parsed = parse(single_track(track));
        ASSERT_EQ(parsed->result, MIREL_OK);
        auto events = parsed->events(0);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]->type, c.type);
        EXPECT_EQ(events[0]->channel, c.channel);
        EXPECT_EQ(events[0]->param1, c.param1);
        EXPECT_EQ(events[0]->param2, c.param2);
        // Channel messages carry no payload; only sysex and text-like meta events get one.
        EXPECT_EQ(events[0]->payload, nullptr);
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_INFO), 0);
    }
}

TEST_F(SmfEvents, SystemStatusBytesFailTheFile)
{
    // Every system status other than F0 (sysex) and FF (meta) fails the file, F7 included. The
    // message prints the status in upper-case hex through %X.
    for (int status : {0xF1, 0xF2, 0xF7, 0xF8, 0xFE}) {
        SCOPED_TRACE(status);
        log.clear();
        SmfTrack track;
        track.message(0, status, {0x00, 0x00}).end_of_track();
        auto parsed = parse(single_track(track));
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        char text[64];
        std::snprintf(text, sizeof text, "Unrecognized MIDI event 0x%X", status);
        expect_only_message(log, {MIREL_LOG_ERROR, text});
    }
}

// Running status set by a note-on on channel 5 survives a tempo, a sysex and a text event. A
// program change then replaces it, so the one data byte after it is read as program 9 on channel
// 2.
TEST_F(SmfEvents, RunningStatusSurvivesMetaAndSysex)
{
    SmfBuilder smf(0, 96);
    smf.add_track()
        .note_on(0, 5, 60, 100)
        .data_only(1, {62, 101})
        .tempo(2, 600000)
        .data_only(3, {64, 102})
        .sysex(4, {0x41, 0x10})
        .data_only(5, {65, 103})
        .text(6, "x")
        .data_only(7, {67, 0})
        .program_change(8, 2, 7)
        .data_only(9, {9})
        .end_of_track();
    auto parsed = parse(smf.build());
    ASSERT_EQ(parsed->result, MIREL_OK);
    struct {
        int type, channel;
        uint32_t dtime, param1, param2;
    } const expected[] = {
        {0x90, 5, 0, 60, 100}, {0x90, 5, 1, 62, 101}, {0x51, 0, 2, 600000, 0}, {0x90, 5, 3, 64, 102},
        {0xF0, 0, 4, 2, 1},    {0x90, 5, 5, 65, 103}, {0x01, 0, 6, 2, 1},      {0x90, 5, 7, 67, 0},
        {0xC0, 2, 8, 7, 0},    {0xC0, 2, 9, 9, 0},    {0x2F, 0, 0, 0, 0},
    };
    auto events = parsed->events(0);
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->type, expected[i].type);
        EXPECT_EQ(events[i]->channel, expected[i].channel);
        EXPECT_EQ(events[i]->dtime, expected[i].dtime);
        EXPECT_EQ(events[i]->param1, expected[i].param1);
        EXPECT_EQ(events[i]->param2, expected[i].param2);
    }
}

TEST_F(SmfEvents, BuilderWritesRunningStatusOnlyWhenAsked)
{
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        SmfTrack track(running);
        track.note_on(0, 0, 60, 100).note_on(0, 0, 62, 100).tempo(0, 500000).note_on(0, 0, 64, 100);
        // With running status the second note-on goes without its status byte; the meta event
        // cancels running status, so the third one has it again.
        EXPECT_EQ(track.bytes().size(), running ? 4u + 3u + 7u + 4u : 4u + 4u + 7u + 4u);
        auto parsed = parse(single_track(track));
        ASSERT_EQ(parsed->result, MIREL_OK);
        auto events = parsed->events(0);
        ASSERT_EQ(events.size(), 4u);
        // Both encodings must parse to the same events: the second note-on keeps its key, and the
        // one after the tempo is still a note-on.
        EXPECT_EQ(events[1]->param1, 62u);
        EXPECT_EQ(events[3]->type, 0x90);
    }
}

TEST_F(SmfEvents, DataByteWithoutRunningStatus)
{
    // At the start of a file, and at the start of a later track: running status does not carry
    // over from one track to the next.
    SmfBuilder first(0, 96);
    first.add_track().raw({0x00, 0x3C, 0x40});
    SmfBuilder second(1, 96);
    second.add_track().note_on(0, 0, 60, 100).end_of_track();
    second.add_track().raw({0x00, 0x3C, 0x40}).end_of_track();
    struct {
        const char *name;
        bytes image;
        int loaded;
    } const cases[] = {{"first track", first.build(), 0}, {"second track", second.build(), 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto parsed = parse(c.image);
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        EXPECT_EQ(parsed->count, c.loaded);
        expect_only_message(log, {MIREL_LOG_ERROR, "Undefined status and invalid running status (0x3C, 0x0)"});
    }
}

// param1 counts the body without a final F7, and param2 is 1. The debug length message counts the
// F7 as well: for example, a 4-byte body with F7 logs ", len = 5".
TEST_F(SmfEvents, SystemExclusiveSizes)
{
    struct {
        const char *name;
        bytes body;
        bool final_f7;
        uint32_t size;
    } const cases[] = {
        {"length 5 with F7", {0x7E, 0x7F, 0x09, 0x01}, true, 4},
        {"length 5 without F7", {0x7E, 0x7F, 0x09, 0x01, 0x02}, false, 5},
        {"F7 only", {}, true, 0},
        {"one byte", {0x43}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SmfTrack track;
        track.sysex(7, c.body, c.final_f7).end_of_track();
        auto parsed = parse(single_track(track));
        ASSERT_EQ(parsed->result, MIREL_OK);
        auto events = parsed->events(0);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]->type, MIREL_MIDI_SYSEX);
        EXPECT_EQ(events[0]->dtime, 7u);
        EXPECT_EQ(events[0]->param1, c.size);
        EXPECT_EQ(events[0]->param2, 1u);
        ASSERT_NE(events[0]->payload, nullptr);
        // An empty body may have no data pointer, so the compare is skipped when the size is 0;
        // the payload itself must still be non-null.
        if (c.size > 0) {
            EXPECT_EQ(std::memcmp(events[0]->payload, c.body.data(), c.size), 0);
        }
        EXPECT_EQ(count_prefixed(log, MIREL_LOG_DEBUG, "mirel_midi: ",
                                 ", len = " + std::to_string(c.body.size() + c.final_f7)),
                  1);
    }
}

// Events that are not stored pass their delta on to the next stored event. The note-on gets
// 10+20+30+40+50+5 = 155 and end-of-track gets 1+2 = 3, so the duration is 158. A sysex of length
// 0 is not stored, unlike the F7-only sysex above, whose length of 1 is stored with size 0.
TEST_F(SmfEvents, UnstoredEventsPassTheirDeltaOn)
{
    SmfTrack track;
    track.sysex(10, {}, false) // length 0: nothing stored
        .meta(20, 0x06, {'m'})  // marker
        .meta(30, 0x21, {0})    // unknown
        .time_signature(40, 6, 3, 24, 8)
        .track_name(50, "name")
        .note_on(5, 0, 60, 100)
        .meta(1, 0x7F, {1, 2})
        .end_of_track(2);
    auto parsed = parse(single_track(track));
    ASSERT_EQ(parsed->result, MIREL_OK);
    auto events = parsed->events(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->dtime, 155u);
    EXPECT_EQ(events[1]->dtime, 3u);
    EXPECT_EQ(mirel_midi_track_get_duration(parsed->tracks[0]), 158u);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "Ignoring unrecognized meta event type 0x21"));
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "signature=6/8, metronome=24, 32nd-notes=8"));
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
}

// Ten deltas of 0x0FFFFFFF add up to 2684354550, which is more than 0x7FFFFFFF = 2147483647. The
// note-on must get exactly 0x7FFFFFFF, so the pending sum stops at the 31-bit maximum instead of
// wrapping.
TEST_F(SmfEvents, PendingDeltaIsHeldWithin31Bits)
{
    SmfTrack track;
    for (int i = 0; i < 9; i++)
        track.meta(0x0FFFFFFF, 0x06, {});
    track.note_on(0x0FFFFFFF, 0, 60, 100).end_of_track();
    auto parsed = parse(single_track(track));
    ASSERT_EQ(parsed->result, MIREL_OK);
    EXPECT_EQ(parsed->events(0)[0]->dtime, 0x7FFFFFFFu);
}

// For text and lyrics, param1 is the data length plus a terminating zero: "hello" gives 6 and 300
// bytes give 301. Tempo reads three big-endian bytes: 07 A1 20 = 500000. End-of-track has param1
// 0.
TEST_F(SmfEvents, MetaEventsThatAreStored)
{
    const std::string long_text(300, 'q');
    struct {
        const char *name;
        int type;
        bytes data;
        int stored_type;
        uint32_t param1;
    } const cases[] = {
        {"text", 0x01, {'h', 'e', 'l', 'l', 'o'}, 0x01, 6},
        {"empty text", 0x01, {}, 0x01, 1},
        {"lyrics", 0x05, {'l', 'a'}, 0x05, 3},
        {"text with a zero", 0x01, {'a', 0, 'b'}, 0x01, 4},
        {"254-byte text", 0x01, bytes(254, 't'), 0x01, 255},
        {"300-byte lyrics", 0x05, bytes(long_text.begin(), long_text.end()), 0x05, 301},
        {"tempo", 0x51, {0x07, 0xA1, 0x20}, 0x51, 500000},
        {"end of track", 0x2F, {}, 0x2F, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SmfTrack track;
        // The meta event is followed by a note-on and end-of-track, so three events are expected,
        // unless the meta event is itself end-of-track.
        track.meta(3, c.type, c.data).note_on(0, 0, 60, 1).end_of_track();
        auto parsed = parse(single_track(track));
        ASSERT_EQ(parsed->result, MIREL_OK);
        const mirel_midi_event_t *evt = parsed->events(0)[0];
        EXPECT_EQ(evt->type, c.stored_type);
        EXPECT_EQ(evt->dtime, 3u);
        EXPECT_EQ(evt->channel, 0);
        EXPECT_EQ(evt->param1, c.param1);
        bool text = c.type == 0x01 || c.type == 0x05;
        EXPECT_EQ(evt->param2, text ? 1u : 0u);
        if (text) {
            ASSERT_NE(evt->payload, nullptr);
            bytes with_zero = c.data;
            with_zero.push_back(0);
            EXPECT_EQ(std::memcmp(evt->payload, with_zero.data(), with_zero.size()), 0);
            void *data = nullptr;
            int size = 0;
            // Both accessors must return the stored payload and a size equal to param1, so the
            // size includes the terminating zero.
            auto get = c.type == 0x01 ? mirel_midi_event_get_text : mirel_midi_event_get_lyrics;
            EXPECT_EQ(get(const_cast<mirel_midi_event_t *>(evt), &data, &size), MIREL_OK);
            EXPECT_EQ(data, evt->payload);
            EXPECT_EQ(size, static_cast<int>(c.param1));
        } else {
            EXPECT_EQ(evt->payload, nullptr);
        }
        // The end-of-track event ends the track even with events left in the chunk.
        EXPECT_EQ(parsed->events(0).size(), c.type == 0x2F ? 1u : 3u);
        // Only meta data over 254 bytes needs its own buffer.
        int allocs = count_prefixed(log, MIREL_LOG_DEBUG, "mirel_midi: ", ": alloc metadata, len = 300");
        int frees = count_prefixed(log, MIREL_LOG_DEBUG, "mirel_midi: ", ": free metadata");
        // Only the 300-byte case logs an allocation. Both counts are taken while parsed still
        // holds its tracks, so that buffer is already released before parse returns, even though
        // the payload compared above is still readable.
        EXPECT_EQ(allocs, c.data.size() > 254 ? 1 : 0);
        EXPECT_EQ(frees, allocs);
    }
}

TEST_F(SmfEvents, LastTrackNameWins)
{
    SmfTrack track;
    // Track names are not stored as events; each name replaces the previous one, even after an
    // empty name, so only end-of-track remains in the list.
    track.track_name(0, "first").track_name(0, "").track_name(0, "second").end_of_track();
    auto parsed = parse(single_track(track));
    ASSERT_EQ(parsed->result, MIREL_OK);
    EXPECT_STREQ(parsed->tracks[0]->name, "second");
    EXPECT_EQ(parsed->events(0).size(), 1u);
}

// The first track loads and is kept; the second fails on a meta event whose length differs from
// the one its type requires.
TEST_F(SmfEvents, WrongMetaLengthsFailTheFile)
{
    struct {
        int type;
        size_t length;
        const char *message;
    } const cases[] = {
        {0x2F, 1, "Invalid length for EndOfTrack event"},
        {0x51, 4, "Invalid length for SetTempo meta event"},
        {0x51, 2, "Invalid length for SetTempo meta event"},
        {0x54, 4, "Invalid length for SMPTE Offset meta event"},
        {0x58, 5, "Invalid length for TimeSignature meta event"},
        {0x59, 1, "Invalid length for KeySignature meta event"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        SmfBuilder smf(1, 96);
        smf.add_track().note_on(0, 0, 60, 100).end_of_track();
        smf.add_track().meta(0, c.type, bytes(c.length, 0)).end_of_track();
        auto parsed = parse(smf.build());
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        EXPECT_EQ(parsed->count, 1);
        expect_only_message(log, {MIREL_LOG_ERROR, c.message});
    }
}

TEST_F(SmfEvents, RightLengthsOfIgnoredMetaEvents)
{
    SmfTrack track;
    // The same types with the lengths they require, plus two text types that are not stored, pass
    // without a single message at info level. This sets them apart from the unknown type 0x21,
    // which logs at info.
    track.meta(0, 0x54, bytes(5, 0)).meta(0, 0x59, {0, 0}).meta(0, 0x02, bytes(9, 'c')).meta(0, 0x04, {'i'});
    track.end_of_track();
    auto parsed = parse(single_track(track));
    EXPECT_EQ(parsed->result, MIREL_OK);
    EXPECT_EQ(parsed->events(0).size(), 1u);
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_INFO), 0);
}

// Lengths that cannot be satisfied by the image fail with the reading message and allocate
// nothing for the claimed size.
TEST_F(SmfEvents, TruncatedMetaAndSysexData)
{
    // A claimed length of 0x0FFFFFFF with only one byte left, 5 claimed bytes with 2 present, and
    // five-byte lengths for both meta and sysex. The count of "mirel_midi: " debug messages must
    // stay 0, so no allocation is logged.
    struct {
        const char *name;
        bytes event;
        expected_log message;
    } const cases[] = {
        {"meta length beyond the image", {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
         {MIREL_LOG_DEBUG, "Failed to read meta msg (track=0)"}},
        {"short meta data", {0x00, 0xFF, 0x01, 0x05, 'a', 'b'}, {MIREL_LOG_DEBUG, "Failed to read meta msg (track=0)"}},
        {"meta length of five bytes", {0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01},
         {MIREL_LOG_DEBUG, "Failed to read length of META msg (track=0)"}},
        {"meta type missing", {0x00, 0xFF}, {MIREL_LOG_ERROR, "Unexpected end of file"}},
        {"sysex length beyond the image", {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x01},
         {MIREL_LOG_DEBUG, "Failed to read data of SYSEX msg (track=0)"}},
        {"sysex length of five bytes", {0x00, 0xF0, 0x80, 0x80, 0x80, 0x80, 0x01},
         {MIREL_LOG_DEBUG, "Failed to read length of SYSEX msg (track=0)"}},
        {"second data byte missing", {0x00, 0x90, 0x3C}, {MIREL_LOG_ERROR, "Unexpected end of file"}},
        {"status missing", {0x00}, {MIREL_LOG_ERROR, "Unexpected end of file"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        SmfTrack track;
        track.raw(c.event);
        auto parsed = parse(single_track(track));
        EXPECT_EQ(parsed->result, MIREL_FAILED);
        EXPECT_EQ(parsed->count, 0);
        EXPECT_TRUE(log.contains(c.message.level, c.message.text));
        EXPECT_EQ(count_prefixed(log, MIREL_LOG_DEBUG, "mirel_midi: ", ""), 0);
    }
}

TEST_F(SmfEvents, TrackNumbersInMessages)
{
    SmfBuilder smf(1, 96);
    smf.add_track().end_of_track();
    smf.add_track().end_of_track();
    // A sysex claims 5 bytes but only 2 follow. The message names the track by its index (2), and
    // the two earlier tracks stay loaded.
    smf.add_track().raw({0x00, 0xF0, 0x05, 1, 2});
    auto parsed = parse(smf.build());
    EXPECT_EQ(parsed->result, MIREL_FAILED);
    EXPECT_EQ(parsed->count, 2);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Failed to read data of SYSEX msg (track=2)"));
}

TEST_F(SmfEvents, TrackListIsReadyForPlayback)
{
    SmfBuilder smf(0, 96);
    // Deltas 0, 96 and 48 give a duration of 144. No track-name event is written, so name stays
    // null.
    smf.add_track().note_on(0, 0, 60, 100).note_off(96, 0, 60, 0).end_of_track(48);
    auto parsed = parse(smf.build());
    ASSERT_EQ(parsed->result, MIREL_OK);
    mirel_midi_track_t *track = parsed->tracks[0];
    auto events = parsed->events(0);
    EXPECT_EQ(track->current, track->first);
    EXPECT_EQ(track->last, events.back());
    EXPECT_EQ(track->ticks, 0u);
    EXPECT_EQ(track->name, nullptr);
    EXPECT_EQ(mirel_midi_track_get_duration(track), 144u);

    // Moves the playback state off its start, so the reset below is seen to restore current to
    // first and ticks to 0.
    track->current = track->last;
    track->ticks = 96;
    mirel_midi_track_reset(track);
    EXPECT_EQ(track->current, track->first);
    EXPECT_EQ(track->ticks, 0u);
}

} // namespace
