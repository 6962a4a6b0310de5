// The player's song loader: songs read and parsed ahead of their turn must play, log and time
// exactly as songs read by the callback itself at their boundary. The synthesizer runs at
// 64 kHz, so one 64-frame block is one millisecond of the player's clock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "midi/player.h"
#include "mirelsynth.h"
#include "support/log_capture.h"
#include "support/smf_builder.h"

namespace {

using mirel_test::LogCapture;
using mirel_test::SmfBuilder;
using mirel_test::SmfTrack;
using bytes = std::vector<uint8_t>;

constexpr int block = 64;
constexpr int loader_timeout_msec = 20000; // only reached when the loader hangs

// A format 0 song at 120 bpm; with the default division a tick is half a millisecond.
bytes song(const std::function<void(SmfTrack &)> &fill, int division = 1000)
{
    SmfBuilder smf(0, division);
    SmfTrack &track = smf.add_track();
    fill(track);
    track.end_of_track();
    return smf.build();
}

// One note of @p key for @p msec milliseconds.
bytes one_note(int key, int msec = 100)
{
    return song([=](SmfTrack &t) {
        t.program_change(0, 0, key % 8).note_on(0, 0, key, 100).note_off(static_cast<uint32_t>(2 * msec), 0, key, 0);
    });
}

bool write_bytes(const std::string &path, const bytes &image)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out);
}

// Files written for a test and removed after it.
class TempFiles {
public:
    ~TempFiles()
    {
        for (const auto &path : paths_)
            std::remove(path.c_str());
    }
    std::string write(const bytes &image)
    {
        std::string path = name();
        EXPECT_TRUE(write_bytes(path, image));
        return path;
    }
    // A name in the temporary directory that is never written.
    std::string name()
    {
        paths_.push_back(::testing::TempDir() + "player_loader_test_" + std::to_string(paths_.size()) + "_" +
                         std::to_string(reinterpret_cast<uintptr_t>(this)) + ".mid");
        return paths_.back();
    }

private:
    std::vector<std::string> paths_;
};

// What a host sees of a playback: each event and tick report with the frame of the block it
// arrived in, and every log message.
struct heard {
    int64_t frame;
    int type, channel, param1, param2; // type -1: a tick report, param1 the tick
    bool operator==(const heard &o) const
    {
        return frame == o.frame && type == o.type && channel == o.channel && param1 == o.param1 && param2 == o.param2;
    }
};

struct playback {
    std::vector<heard> heard_events;
    std::vector<mirel_test::log_entry> log;
    int status = -1;
    int division = -1;
    int total_ticks = -1;
    int read_in_callback = -1;
};

class SongLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = new_mirel_settings();
        mirel_settings_setnum(settings, "synth.sample-rate", 64000.0);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
    }

    void TearDown() override
    {
        delete_mirel_player(player);
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }

    void create_player(bool loader)
    {
        delete_mirel_player(player);
        heard_events.clear();
        frames = 0;
        player = new_mirel_player(synth);
        ASSERT_NE(player, nullptr);
        mirel_player_enable_loader(player, loader ? 1 : 0);
        mirel_player_set_playback_callback(player, record_event, this);
        mirel_player_set_tick_callback(player, record_tick, this);
    }

    static int record_event(void *data, mirel_midi_event_t *evt)
    {
        auto *self = static_cast<SongLoaderTest *>(data);
        self->heard_events.push_back({self->frames, mirel_midi_event_get_type(evt), mirel_midi_event_get_channel(evt),
                                      mirel_midi_event_get_key(evt), mirel_midi_event_get_velocity(evt)});
        return MIREL_OK;
    }

    static int record_tick(void *data, int tick)
    {
        auto *self = static_cast<SongLoaderTest *>(data);
        self->heard_events.push_back({self->frames, -1, 0, tick, 0});
        return MIREL_OK;
    }

    void render(int blocks)
    {
        float left[block], right[block];
        for (int i = 0; i < blocks; i++) {
            mirel_synth_write_float(synth, block, left, 0, 1, right, 0, 1);
            frames += block;
        }
    }

    int render_until_done(int max_blocks)
    {
        int n = 0;
        while (n < max_blocks && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING) {
            render(1);
            n++;
        }
        return n;
    }

    std::vector<int> note_on_keys() const
    {
        std::vector<int> keys;
        for (const auto &e : heard_events)
            if (e.type == 0x90)
                keys.push_back(e.param1);
        return keys;
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    mirel_player_t *player = nullptr;
    int64_t frames = 0;
    std::vector<heard> heard_events;
};

// ---------------------------------------------------------------------------------------------
// With and without the loader

// A playlist entry: a file (or a name that is not a MIDI file) or a memory image.
struct entry {
    std::string path; // empty for a memory entry
    bytes image;
};

void add_entry(mirel_player_t *player, const entry &e)
{
    int result = e.path.empty() ? mirel_player_add_mem(player, e.image.data(), e.image.size())
                                : mirel_player_add(player, e.path.c_str());
    ASSERT_EQ(result, MIREL_OK);
}

struct host_action {
    int block; // before rendering this block
    std::function<void(mirel_player_t *)> act;
};

struct scenario {
    std::string name;
    std::vector<entry> playlist;
    int loop;
    int max_blocks;
    std::vector<host_action> actions;
    // Songs that end as soon as they start cross several boundaries in one block, faster than
    // any loader: the callback reads some of them itself.
    bool boundaries_within_a_block = false;
};

// Memory entries are logged with the address of the player's copy, which differs from player
// to player: the texts get the entry's place in the playlist instead.
void name_memory_entries(mirel_player_t *player, std::vector<mirel_test::log_entry> &log)
{
    int index = 0;
    for (mirel_slist_t *cell = player->playlist; cell != nullptr; cell = cell->next, index++) {
        auto *e = static_cast<mirel_playlist_entry_t *>(cell->data);
        if (e->filename != nullptr)
            continue;
        char address[64];
        std::snprintf(address, sizeof address, "(%p)", e->buffer);
        for (auto &m : log) {
            size_t at = m.text.find(address);
            if (at != std::string::npos)
                m.text.replace(at, std::string(address).size(), "(entry " + std::to_string(index) + ")");
        }
    }
}

class SongLoaderScenarios : public SongLoaderTest {
protected:
    playback run(const scenario &s, bool loader)
    {
        playback result;
        LogCapture log;
        create_player(loader);
        for (const auto &e : s.playlist)
            add_entry(player, e);
        mirel_player_set_loop(player, s.loop);
        mirel_player_play(player);
        for (int b = 0; b < s.max_blocks; b++) {
            bool actions_ahead = false;
            for (const auto &a : s.actions) {
                if (a.block == b)
                    a.act(player);
                actions_ahead = actions_ahead || a.block > b;
            }
            if (mirel_player_get_status(player) != MIREL_PLAYER_PLAYING && !actions_ahead)
                break;
            render(1);
            // A song lasts far longer than its preparation in real life: let the loader finish
            // before the next block, so that every boundary finds its song prepared.
            if (loader)
                mirel_player_wait_for_loader(player, loader_timeout_msec);
        }
        result.heard_events = heard_events;
        result.log = log.entries();
        name_memory_entries(player, result.log);
        result.status = mirel_player_get_status(player);
        result.division = mirel_player_get_division(player);
        result.total_ticks = mirel_player_get_total_ticks(player);
        result.read_in_callback = player->songs_read_in_callback;
        delete_mirel_player(player);
        player = nullptr;
        return result;
    }
};

TEST_F(SongLoaderScenarios, PlaylistsPlayAndLogAsWhenTheCallbackReadsEverySong)
{
    TempFiles files;
    const entry song60{files.write(one_note(60)), {}};
    const entry song61{"", one_note(61)};
    const entry song62{files.write(one_note(62, 50)), {}};
    const entry long63{"", one_note(63, 1000)};
    // A tempo map and another division, so that the tick clock changes between songs.
    const entry tempo_song{"", song(
                                   [](SmfTrack &t) {
                                       t.time_signature(0, 3, 2, 24, 8)
                                           .tempo(0, 250000)
                                           .note_on(0, 1, 70, 90)
                                           .tempo(96, 1000000)
                                           .note_off(24, 1, 70, 0);
                                   },
                                   96)};
    SmfBuilder bad_header(0, 96);
    bad_header.set_header_id("RIFF").add_track().end_of_track();
    const entry bad_header_file{files.write(bad_header.build()), {}};
    const entry missing{files.name(), {}};
    const entry directory{::testing::TempDir(), {}};
    SmfBuilder format2(2, 96);
    format2.add_track().end_of_track();
    const entry format2_memory{"", format2.build()};
    // The header is fine (and brings division 480), the second track is cut short: the division
    // and its tempo message come before the track's complaint.
    SmfBuilder truncated(1, 480);
    truncated.add_track().tempo(0, 400000).end_of_track();
    truncated.add_track().note_on(0, 2, 50, 100).note_off(480, 2, 50, 0).end_of_track();
    truncated.truncate(truncated.build().size() - 3);
    const entry truncated_file{files.write(truncated.build()), {}};
    const entry garbage_memory{"", {'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', 0, 0, 0, 0, 0, 0, 0, 0}};
    SmfBuilder no_tracks(1, 96);
    no_tracks.set_track_count(0);
    const entry empty_song{"", no_tracks.build()};
    const entry instant_song{"", song([](SmfTrack &t) { t.note_on(0, 0, 64, 100); })};
    const entry added_file{files.write(one_note(65, 60)), {}};
    const entry added_memory{"", one_note(66, 60)};

    const scenario cases[] = {
        {"files and memory, once", {song60, song61, song62}, 1, 3000, {}},
        {"files and memory, twice", {song60, song61, song62}, 2, 3000, {}},
        {"endless", {song60, song61, song62}, -1, 1000, {}},
        {"a single song, endless", {song62}, -1, 400, {}},
        {"broken entries between good ones, twice",
         {song60, bad_header_file, missing, song61, format2_memory, truncated_file, directory, tempo_song},
         2,
         5000,
         {}},
        {"broken entries first and last", {truncated_file, garbage_memory, song61, missing, bad_header_file}, 1, 3000, {}},
        {"endless with broken entries", {missing, song60, format2_memory, song61, truncated_file}, -1, 800, {}},
        {"endless with nothing loadable", {missing, garbage_memory, directory, truncated_file}, -1, 50, {}},
        {"tempo and division change between songs", {tempo_song, song61, tempo_song}, 2, 5000, {}},
        {"songs added while playing",
         {song60},
         1,
         3000,
         {{20, [&](mirel_player_t *p) { add_entry(p, added_file); }},
          {100, [&](mirel_player_t *p) { add_entry(p, added_memory); }},
          {150, [&](mirel_player_t *p) { add_entry(p, missing); }}}},
        {"songs added at the last block",
         {song62},
         1,
         3000,
         {{49, [&](mirel_player_t *p) { add_entry(p, added_file); }},
          {109, [&](mirel_player_t *p) { add_entry(p, added_memory); }}}},
        {"loop count raised during the last song",
         {song60, song61},
         1,
         3000,
         {{150, [](mirel_player_t *p) { mirel_player_set_loop(p, 1); }}}},
        {"loop count dropped after the wrap was prepared",
         {song60, song61},
         3,
         3000,
         {{150, [](mirel_player_t *p) { mirel_player_set_loop(p, 0); }}}},
        {"seek to the end moves on",
         {long63, song61, long63},
         1,
         3000,
         {{30, [](mirel_player_t *p) { mirel_player_seek(p, mirel_player_get_total_ticks(p)); }},
          {200, [](mirel_player_t *p) { mirel_player_seek(p, mirel_player_get_total_ticks(p)); }}}},
        {"stop and play again across a boundary",
         {song60, song61, song62},
         1,
         3000,
         {{50, [](mirel_player_t *p) { mirel_player_stop(p); }},
          {70, [](mirel_player_t *p) { mirel_player_play(p); }},
          {120, [](mirel_player_t *p) { mirel_player_stop(p); }},
          {125, [](mirel_player_t *p) { mirel_player_play(p); }}}},
        {"endless songs that end at once", {empty_song, instant_song, song62}, -1, 300, {}, true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        playback without = run(c, false);
        playback with = run(c, true);

        EXPECT_EQ(with.heard_events, without.heard_events);
        ASSERT_EQ(with.log.size(), without.log.size());
        for (size_t i = 0; i < with.log.size(); i++) {
            SCOPED_TRACE("message " + std::to_string(i) + ": " + without.log[i].text);
            EXPECT_EQ(with.log[i].level, without.log[i].level);
            EXPECT_EQ(with.log[i].text, without.log[i].text);
        }
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.division, without.division);
        EXPECT_EQ(with.total_ticks, without.total_ticks);

        // The comparison means something only if both ways were taken: without the loader every
        // entry is read by the callback, with it none (unless songs end faster than anything
        // can be prepared).
        EXPECT_GT(without.read_in_callback, 0);
        if (!c.boundaries_within_a_block)
            EXPECT_EQ(with.read_in_callback, 0);
        else
            EXPECT_LT(with.read_in_callback, without.read_in_callback);
    }
}

// ---------------------------------------------------------------------------------------------
// No file access at the boundary

TEST_F(SongLoaderTest, PreparedSongPlaysWhateverHappensToItsFileAfterwards)
{
    struct change_case {
        const char *name;
        std::function<void(const std::string &)> change;
    };
    const change_case changes[] = {
        {"removed", [](const std::string &path) { ASSERT_EQ(std::remove(path.c_str()), 0); }},
        {"replaced by another song", [](const std::string &path) { ASSERT_TRUE(write_bytes(path, one_note(99))); }},
        {"replaced by garbage", [](const std::string &path) { ASSERT_TRUE(write_bytes(path, {'x', 'y'})); }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        for (bool first_song : {false, true}) {
            SCOPED_TRACE(first_song ? "the first song, prepared by play" : "the next song, prepared by the loader");
            LogCapture log;
            TempFiles files;
            const std::string path = files.write(one_note(61));
            create_player(true);
            bytes opener = one_note(60);
            if (!first_song) {
                ASSERT_EQ(mirel_player_add_mem(player, opener.data(), opener.size()), MIREL_OK);
            }
            ASSERT_EQ(mirel_player_add(player, path.c_str()), MIREL_OK);
            mirel_player_play(player);
            if (!first_song) {
                render(1);
                ASSERT_TRUE(mirel_player_wait_for_loader(player, loader_timeout_msec));
            }

            c.change(path);
            render_until_done(3000);

            EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
            EXPECT_EQ(note_on_keys(), (first_song ? std::vector<int>{61} : std::vector<int>{60, 61}));
            EXPECT_EQ(player->songs_read_in_callback, 0);
            // The file was read once, before the change, and that was logged at its boundary.
            int loading = 0;
            for (const auto &m : log.entries())
                if (m.text.find("Loading midifile " + path) != std::string::npos)
                    loading++;
            EXPECT_EQ(loading, 1);
            EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
            delete_mirel_player(player);
            player = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threads

// Sixteen tracks of dense notes: megabytes of events, long enough to parse that the loader is
// still at it when the player goes.
const bytes &large_song()
{
    static const bytes image = [] {
        SmfBuilder smf(1, 480);
        for (int chan = 0; chan < 16; chan++) {
            SmfTrack &t = smf.add_track(true);
            for (int i = 0; i < 6000; i++)
                t.note_on(i == 0 ? 0 : 30, chan, 40 + i % 40, 90).note_off(30, chan, 40 + i % 40, 0);
            t.end_of_track();
        }
        return smf.build();
    }();
    return image;
}

TEST_F(SongLoaderTest, DeletingThePlayerWhileItsLoaderWorks)
{
    TempFiles files;
    const std::string large = files.write(large_song());
    for (int delay_msec : {0, 1, 5, 20}) {
        SCOPED_TRACE(delay_msec);
        LogCapture log;
        create_player(true);
        bytes opener = one_note(60);
        ASSERT_EQ(mirel_player_add_mem(player, opener.data(), opener.size()), MIREL_OK);
        ASSERT_EQ(mirel_player_add(player, large.c_str()), MIREL_OK);
        mirel_player_play(player);
        render(1); // asks the loader for the large file
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_msec));
        delete_mirel_player(player);
        player = nullptr;
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
    }
}

TEST_F(SongLoaderTest, DeletingAPlayerOnTheSystemTimerWhileItsLoaderWorks)
{
    TempFiles files;
    const std::string large = files.write(large_song());
    mirel_settings_setstr(settings, "player.timing-source", "system");
    for (int delay_msec : {0, 10, 30}) {
        SCOPED_TRACE(delay_msec);
        LogCapture log;
        std::atomic<int> notes{0};
        player = new_mirel_player(synth);
        ASSERT_NE(player, nullptr);
        mirel_player_set_playback_callback(
            player,
            [](void *data, mirel_midi_event_t *) {
                static_cast<std::atomic<int> *>(data)->fetch_add(1);
                return MIREL_OK;
            },
            &notes);
        // A short song, then the large one: the timer thread reaches the boundary on its own.
        bytes opener = one_note(60, 10);
        ASSERT_EQ(mirel_player_add_mem(player, opener.data(), opener.size()), MIREL_OK);
        ASSERT_EQ(mirel_player_add(player, large.c_str()), MIREL_OK);
        ASSERT_EQ(mirel_player_add(player, large.c_str()), MIREL_OK);
        mirel_player_play(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_msec));
        delete_mirel_player(player);
        player = nullptr;
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
    }
}

TEST_F(SongLoaderTest, HostAddsSongsWhileAnotherThreadRenders)
{
    LogCapture log;
    create_player(true);
    bytes first = one_note(60, 300);
    ASSERT_EQ(mirel_player_add_mem(player, first.data(), first.size()), MIREL_OK);
    mirel_player_play(player);

    std::atomic<bool> added{false};
    std::thread renderer([&] {
        render(100);
        while (!added.load())
            std::this_thread::yield();
        render_until_done(5000);
    });
    std::vector<bytes> images;
    for (int key = 61; key <= 64; key++)
        images.push_back(one_note(key, 20));
    for (const auto &image : images) {
        ASSERT_EQ(mirel_player_add_mem(player, image.data(), image.size()), MIREL_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    added = true;
    renderer.join();

    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    EXPECT_EQ(note_on_keys(), (std::vector<int>{60, 61, 62, 63, 64}));
    EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0);
}

} // namespace
