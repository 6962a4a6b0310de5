// The MIDI file player, driven by rendering: the synthesizer runs at 64 kHz, so one 64-frame
// block is exactly one millisecond of the player's clock and every expected time below is a
// whole block. A recording playback callback notes the first frame of the block in which each
// event arrived.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "midi/player.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "support/smf_builder.h"
#include "synth/synth.h"

namespace {

using mirel_test::LogTest;
using mirel_test::SmfBuilder;
using mirel_test::SmfTrack;
using bytes = std::vector<uint8_t>;

constexpr int block = 64;
constexpr double sample_rate = 64000.0; // one block per millisecond
constexpr int end_wait_ms = 2000;       // how long the last song rings out after falling silent

int64_t frame_of_ms(double ms)
{
    return static_cast<int64_t>(std::llround(ms * sample_rate / 1000.0));
}

struct recorded_event {
    int64_t frame;
    int type, channel, param1, param2;
};

// Files written for a test and removed after it.
class TempFiles {
public:
    ~TempFiles()
    {
        for (const auto &path : paths_)
            std::remove(path.c_str());
    }
    std::string write(const SmfBuilder &smf)
    {
        std::string path = ::testing::TempDir() + "player_test_" + std::to_string(paths_.size()) + "_" +
                           std::to_string(reinterpret_cast<uintptr_t>(this)) + ".mid";
        EXPECT_TRUE(smf.write_file(path));
        paths_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> paths_;
};

// A format 0 song at 120 bpm with 1000 ticks per quarter note (half a millisecond per tick)
// whose single track is filled by @p fill.
bytes song(const std::function<void(SmfTrack &)> &fill, int division = 1000)
{
    SmfBuilder smf(0, division);
    SmfTrack &track = smf.add_track();
    fill(track);
    track.end_of_track();
    return smf.build();
}

// A song that plays one note of @p key for 100 ms.
bytes one_note(int key)
{
    return song([key](SmfTrack &t) { t.note_on(0, 0, key, 100).note_off(200, 0, key, 0); });
}

class PlayerTest : public LogTest {
protected:
    void SetUp() override { create_synth(); }

    void TearDown() override
    {
        delete_mirel_player(player);
        delete_mirel_synth(synth);
        font.reset();
        delete_mirel_settings(settings);
    }

    void create_synth()
    {
        settings = new_mirel_settings();
        mirel_settings_setnum(settings, "synth.sample-rate", sample_rate);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset sine;
        sine.name = "sine";
        sine.data = mirel_test::sine_period(200);
        font->add_preset(sine);
        mirel_synth_add_sfont(synth, font->sfont());
    }

    // A player whose events go to the recorder (and on to the synthesizer when forward is set).
    void create_player()
    {
        player = new_mirel_player(synth);
        ASSERT_NE(player, nullptr);
        mirel_player_set_playback_callback(player, record_event, this);
    }

    static int record_event(void *data, mirel_midi_event_t *evt)
    {
        auto *self = static_cast<PlayerTest *>(data);
        if (self->on_event)
            self->on_event(evt);
        self->events.push_back({self->frames, mirel_midi_event_get_type(evt), mirel_midi_event_get_channel(evt),
                                mirel_midi_event_get_key(evt), mirel_midi_event_get_velocity(evt)});
        return self->forward ? mirel_synth_handle_midi_event(self->synth, evt) : MIREL_OK;
    }

    void add(const bytes &image) { ASSERT_EQ(mirel_player_add_mem(player, image.data(), image.size()), MIREL_OK); }

    // Renders @p blocks blocks, one call each, so that each call runs the player exactly once.
    void render(int blocks)
    {
        float left[block], right[block];
        for (int i = 0; i < blocks; i++) {
            mirel_synth_write_float(synth, block, left, 0, 1, right, 0, 1);
            frames += block;
        }
    }

    // Renders while the player plays, at most @p max_blocks; returns the blocks rendered.
    int render_until_done(int max_blocks)
    {
        int n = 0;
        while (n < max_blocks && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING) {
            render(1);
            n++;
        }
        return n;
    }

    std::vector<recorded_event> of_type(int type) const
    {
        std::vector<recorded_event> list;
        for (const auto &e : events)
            if (e.type == type)
                list.push_back(e);
        return list;
    }

    std::vector<int> note_on_keys() const
    {
        std::vector<int> keys;
        for (const auto &e : of_type(0x90))
            keys.push_back(e.param1);
        return keys;
    }

    int cc(int chan, int num)
    {
        int value = -1;
        mirel_synth_get_cc(synth, chan, num, &value);
        return value;
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
    mirel_player_t *player = nullptr;
    int64_t frames = 0;
    bool forward = false;
    std::function<void(const mirel_midi_event_t *)> on_event;
    std::vector<recorded_event> events;
};

// ---------------------------------------------------------------------------------------------
// Timing

struct tempo_change {
    uint32_t tick;
    uint32_t tempo; // µs per quarter note
};

// Milliseconds from the start of a song to @p tick: each stretch between tempo changes lasts
// its ticks times the tempo in force over it. A change at @p tick itself does not count yet.
double ms_at(const std::vector<tempo_change> &map, int division, uint32_t tick)
{
    double ms = 0.0;
    uint32_t pos = 0;
    uint32_t tempo = 500000;
    for (const auto &change : map) {
        if (change.tick >= tick)
            break;
        ms += (change.tick - pos) * static_cast<double>(tempo) / division / 1000.0;
        pos = change.tick;
        tempo = change.tempo;
    }
    return ms + (tick - pos) * static_cast<double>(tempo) / division / 1000.0;
}

TEST_F(PlayerTest, EventsFollowTheTempoMap)
{
    const int division = 1000;
    const std::vector<tempo_change> map = {{0, 500000}, {2000, 250000}, {4000, 1000000}, {6000, 750000}};
    const std::vector<uint32_t> note_ticks = {0, 1000, 2000, 2400, 3000, 4000, 4500, 6000, 6400, 7200};

    // Format 1: the tempo map on its own track, the notes on the second.
    SmfBuilder smf(1, division);
    SmfTrack &tempo_track = smf.add_track();
    uint32_t at = 0;
    for (const auto &change : map) {
        tempo_track.tempo(change.tick - at, change.tempo);
        at = change.tick;
    }
    tempo_track.end_of_track();
    SmfTrack &notes = smf.add_track();
    at = 0;
    for (size_t i = 0; i < note_ticks.size(); i++) {
        notes.note_on(note_ticks[i] - at, 0, 40 + static_cast<int>(i), 100);
        at = note_ticks[i];
    }
    notes.end_of_track();

    create_player();
    add(smf.build());
    ASSERT_EQ(mirel_player_play(player), MIREL_OK);
    render(static_cast<int>(ms_at(map, division, note_ticks.back())) + 10);

    auto notes_seen = of_type(0x90);
    ASSERT_EQ(notes_seen.size(), note_ticks.size());
    for (size_t i = 0; i < note_ticks.size(); i++) {
        SCOPED_TRACE("note at tick " + std::to_string(note_ticks[i]));
        EXPECT_EQ(notes_seen[i].param1, 40 + static_cast<int>(i));
        EXPECT_EQ(notes_seen[i].frame, frame_of_ms(ms_at(map, division, note_ticks[i])));
    }
    // The set-tempo events reach the callback too, each at its own time.
    auto tempos_seen = of_type(0x51);
    ASSERT_EQ(tempos_seen.size(), map.size());
    for (size_t i = 0; i < map.size(); i++) {
        SCOPED_TRACE("tempo change at tick " + std::to_string(map[i].tick));
        EXPECT_EQ(tempos_seen[i].param1, static_cast<int>(map[i].tempo));
        EXPECT_EQ(tempos_seen[i].frame, frame_of_ms(ms_at(map, division, map[i].tick)));
    }
    EXPECT_EQ(mirel_player_get_division(player), division);
    EXPECT_EQ(mirel_player_get_total_ticks(player), 7200);
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 750000);
    EXPECT_EQ(mirel_player_get_bpm(player), 80);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "tempo=250000, tick time=0.250000 msec, cur time=1000 msec, cur tick=2000"));
}

// Notes every 1000 ticks; the file says 250000 µs per quarter note (a quarter of a millisecond per tick).
bytes fast_song()
{
    return song([](SmfTrack &t) {
        t.tempo(0, 250000).note_on(0, 0, 60, 100).note_on(1000, 0, 61, 100).note_on(1000, 0, 62, 100);
    });
}

TEST_F(PlayerTest, MultiplierScalesTheFileTempo)
{
    create_player();
    add(fast_song());
    ASSERT_EQ(mirel_player_set_tempo(player, MIREL_PLAYER_TEMPO_INTERNAL, 2.0), MIREL_OK);
    mirel_player_play(player);
    render(600);

    auto notes = of_type(0x90);
    ASSERT_EQ(notes.size(), 3u);
    // 0.25 ms per tick halved: 1000 ticks take 125 ms.
    EXPECT_EQ(notes[1].frame, frame_of_ms(125));
    EXPECT_EQ(notes[2].frame, frame_of_ms(250));
    EXPECT_FLOAT_EQ(player->tick_msec, 0.125f);
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 125000);
}

TEST_F(PlayerTest, ExternalTempoOverridesTheFileUntilTheMultiplierReturns)
{
    create_player();
    add(fast_song());
    ASSERT_EQ(mirel_player_set_tempo(player, MIREL_PLAYER_TEMPO_EXTERNAL_BPM, 120.0), MIREL_OK);
    mirel_player_play(player);
    // 120 bpm is half a millisecond per tick whatever the file says: the second note at 500 ms.
    render(501);
    ASSERT_EQ(note_on_keys(), (std::vector<int>{60, 61}));
    EXPECT_EQ(of_type(0x90)[1].frame, frame_of_ms(500));
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 500000);

    // Back to the file's tempo from where the clock stands: the last 1000 ticks take 250 ms.
    ASSERT_EQ(mirel_player_set_tempo(player, MIREL_PLAYER_TEMPO_INTERNAL, 1.0), MIREL_OK);
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 250000);
    render(300);
    ASSERT_EQ(note_on_keys(), (std::vector<int>{60, 61, 62}));
    EXPECT_EQ(of_type(0x90)[2].frame, frame_of_ms(750));
}

TEST_F(PlayerTest, TempoSettersCheckTheirRanges)
{
    create_player();
    struct tempo_case {
        int type;
        double tempo;
        int result;
        int midi_tempo; // mirel_player_get_midi_tempo afterwards
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const tempo_case cases[] = {
        {0, 2.0, MIREL_OK, 250000},
        {0, 0.001, MIREL_FAILED, 250000},
        {0, static_cast<double>(0.001f), MIREL_OK, 499999968}, // 500000 / 0.001 in single precision
        {0, 1000.0, MIREL_OK, 500},
        {0, 1000.5, MIREL_FAILED, 500},
        {0, nan, MIREL_FAILED, 500},
        {1, 120.0, MIREL_OK, 500000},
        {1, 0.5, MIREL_FAILED, 500000},
        {1, 7.0, MIREL_OK, 8571428},
        {2, 60000000.0, MIREL_OK, 60000000},
        {2, 60000001.0, MIREL_FAILED, 60000000},
        {2, 400000.9, MIREL_OK, 400000},
        {2, nan, MIREL_FAILED, 400000},
        {3, 1.0, MIREL_FAILED, 400000},
        {-1, 1.0, MIREL_FAILED, 400000},
        {0, 1.0, MIREL_OK, 500000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.tempo));
        EXPECT_EQ(mirel_player_set_tempo(player, c.type, c.tempo), c.result);
        EXPECT_EQ(mirel_player_get_midi_tempo(player), c.midi_tempo);
    }

    EXPECT_EQ(mirel_player_set_bpm(player, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_bpm(player, -5), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_bpm(player, 100), MIREL_OK);
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 600000);
    EXPECT_EQ(mirel_player_get_bpm(player), 100);
    ASSERT_EQ(mirel_player_set_tempo(player, 0, 2.0), MIREL_OK);
    EXPECT_EQ(mirel_player_set_midi_tempo(player, 500000), MIREL_OK);
    EXPECT_EQ(mirel_player_get_bpm(player), 240);
    // A tempo set by hand far beyond any file still reads back within range.
    mirel_player_set_tempo(player, 0, static_cast<double>(0.001f));
    mirel_player_set_midi_tempo(player, std::numeric_limits<int>::max());
    EXPECT_EQ(mirel_player_get_midi_tempo(player), std::numeric_limits<int>::max());
    EXPECT_EQ(mirel_player_get_bpm(player), 0);
}

TEST_F(PlayerTest, TickCallbackOnlyWhenTheTickChanged)
{
    create_player();
    // 4 ms per tick: four blocks per tick.
    add(song([](SmfTrack &t) { t.tempo(0, 4000000).note_on(100, 0, 60, 100); }));
    std::vector<int> ticks;
    mirel_player_set_tick_callback(
        player,
        [](void *data, int tick) {
            static_cast<std::vector<int> *>(data)->push_back(tick);
            return 0;
        },
        &ticks);
    mirel_player_play(player);
    render(100);

    ASSERT_FALSE(ticks.empty());
    for (size_t i = 0; i < ticks.size(); i++)
        EXPECT_EQ(ticks[i], static_cast<int>(i));
    EXPECT_EQ(ticks.back(), mirel_player_get_current_tick(player));
    EXPECT_EQ(ticks.size(), 26u); // 0..25 in 100 ms, not one per block

    // Disabled: no further calls.
    mirel_player_set_tick_callback(player, nullptr, nullptr);
    render(20);
    EXPECT_EQ(ticks.size(), 26u);
}

// ---------------------------------------------------------------------------------------------
// Playlist

TEST_F(PlayerTest, LoopCountsOverThreeFiles)
{
    struct loop_case {
        int loop;
        int blocks;
        std::vector<int> keys; // the note-ons heard, in order (a prefix when still playing)
        int status;
    };
    const loop_case cases[] = {
        {1, 3000, {60, 61, 62}, MIREL_PLAYER_DONE},
        {2, 3000, {60, 61, 62, 60, 61, 62}, MIREL_PLAYER_DONE},
        {-1, 1050, {60, 61, 62, 60, 61, 62, 60, 61, 62, 60, 61}, MIREL_PLAYER_PLAYING},
    };
    TempFiles files;
    std::vector<std::string> paths;
    for (int key : {60, 61, 62}) {
        SmfBuilder smf(0, 1000);
        smf.add_track().note_on(0, 0, key, 100).note_off(200, 0, key, 0).end_of_track();
        paths.push_back(files.write(smf));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loop);
        create_player();
        for (const auto &path : paths)
            ASSERT_EQ(mirel_player_add(player, path.c_str()), MIREL_OK);
        mirel_player_set_loop(player, c.loop);
        mirel_player_play(player);
        render_until_done(c.blocks);
        EXPECT_EQ(note_on_keys(), c.keys);
        EXPECT_EQ(mirel_player_get_status(player), c.status);
        // Each song starts in the block its predecessor ended in: 100 ms apart.
        auto notes = of_type(0x90);
        for (size_t i = 1; i < notes.size(); i++)
            EXPECT_EQ(notes[i].frame - notes[i - 1].frame, frame_of_ms(100));
        delete_mirel_player(player);
        player = nullptr;
        events.clear();
    }
}

TEST_F(PlayerTest, UnloadableSongsAreSkippedWithTheirMessage)
{
    TempFiles files;
    SmfBuilder format2(2, 96);
    format2.add_track().end_of_track();
    SmfBuilder smpte(0, 96);
    smpte.set_division_word(0xE728).add_track().end_of_track();
    SmfBuilder bad_header(0, 96);
    bad_header.set_header_id("RIFF").add_track().end_of_track();

    struct broken_case {
        const char *name;
        std::function<void(mirel_player_t *)> add;
        int level;
        std::string message;
    };
    const std::string missing = ::testing::TempDir() + "player_test_no_such_file.mid";
    const broken_case cases[] = {
        {"missing file", [&](mirel_player_t *p) { mirel_player_add(p, missing.c_str()); }, MIREL_LOG_ERROR,
         "Couldn't open the MIDI file"},
        {"directory", [&](mirel_player_t *p) { mirel_player_add(p, ::testing::TempDir().c_str()); },
         MIREL_LOG_ERROR, "Couldn't open the MIDI file"},
        {"bad header file", [&](mirel_player_t *p) { mirel_player_add(p, files.write(bad_header).c_str()); },
         MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header"},
        {"format 2 in memory",
         [&](mirel_player_t *p) {
             bytes image = format2.build();
             mirel_player_add_mem(p, image.data(), image.size());
         },
         MIREL_LOG_ERROR, "Sorry, but MIDI Format 2 is not supported by this player"},
        {"SMPTE in memory",
         [&](mirel_player_t *p) {
             bytes image = smpte.build();
             mirel_player_add_mem(p, image.data(), image.size());
         },
         MIREL_LOG_ERROR, "File uses SMPTE timing -- Not implemented yet"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool broken_last : {false, true}) {
            SCOPED_TRACE(broken_last ? "broken song last" : "broken song in the middle");
            log.clear();
            create_player();
            add(one_note(60));
            c.add(player);
            if (!broken_last)
                add(one_note(61));
            mirel_player_play(player);
            render_until_done(3000);
            EXPECT_EQ(note_on_keys(), (broken_last ? std::vector<int>{60} : std::vector<int>{60, 61}));
            EXPECT_EQ(log.count(c.level, c.message), 1);
            EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
            delete_mirel_player(player);
            player = nullptr;
            events.clear();
        }
    }
}

TEST_F(PlayerTest, EndlessLoopWithNothingLoadableEndsDone)
{
    create_player();
    const std::string missing = ::testing::TempDir() + "player_test_no_such_file.mid";
    ASSERT_EQ(mirel_player_add(player, missing.c_str()), MIREL_OK);
    const bytes garbage = {'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', 0, 0, 0, 0, 0, 0, 0, 0};
    add(garbage);
    mirel_player_set_loop(player, -1);
    mirel_player_play(player);
    render(1);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    // One pass over the playlist, then it gives up.
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Couldn't open the MIDI file"), 1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header"), 1);
    render(10);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Couldn't open the MIDI file"), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(mirel_player_join(player), MIREL_OK);
}

TEST_F(PlayerTest, EndlessLoopOfSongsThatEndAtOnceKeepsRendering)
{
    create_player();
    // A file of no tracks, and one whose only note is at tick 0: both are over as soon as they start.
    SmfBuilder empty(1, 96);
    empty.set_track_count(0);
    add(empty.build());
    add(song([](SmfTrack &t) { t.note_on(0, 0, 60, 100); }));
    mirel_player_set_loop(player, -1);
    mirel_player_play(player);
    render(5);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_PLAYING);
    // At most one round of the playlist per block.
    EXPECT_GE(events.size(), 5u);
    EXPECT_LE(events.size(), 10u);
    mirel_player_stop(player);
}

TEST_F(PlayerTest, ResetBetweenSongs)
{
    struct reset_case {
        int at_creation;
        int changed_to; // -1: left alone
        int volume_in_second_song;
    };
    const reset_case cases[] = {{1, -1, 100}, {0, -1, 10}, {1, 0, 10}, {0, 1, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.at_creation) + " -> " + std::to_string(c.changed_to));
        mirel_settings_setint(settings, "player.reset-synth", c.at_creation);
        create_player();
        if (c.changed_to >= 0)
            mirel_settings_setint(settings, "player.reset-synth", c.changed_to);
        forward = true;
        int volume = -1;
        on_event = [&](const mirel_midi_event_t *evt) {
            if (mirel_midi_event_get_type(evt) == 0x90 && mirel_midi_event_get_key(evt) == 99)
                volume = cc(0, 7);
        };
        add(song([](SmfTrack &t) { t.control_change(0, 0, 7, 10).note_on(0, 0, 60, 100).note_off(100, 0, 60, 0); }));
        add(song([](SmfTrack &t) { t.note_on(0, 0, 99, 100).note_off(100, 0, 99, 0); }));
        mirel_player_play(player);
        render_until_done(3000);
        EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
        EXPECT_EQ(volume, c.volume_in_second_song);
        delete_mirel_player(player);
        player = nullptr;
        on_event = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Seeking, stopping and resuming

// Channel 0: program 5 and volume 100 with note 60 at tick 0; volume 50, a bend and note 62 at
// tick 200; note 64 and pan 20 at tick 400; note 65 at 800; the song ends at 1000.
bytes seek_song()
{
    return song([](SmfTrack &t) {
        t.program_change(0, 0, 5)
            .control_change(0, 0, 7, 100)
            .note_on(0, 0, 60, 100)
            .control_change(200, 0, 7, 50)
            .pitch_bend(0, 0, 1000)
            .note_off(0, 0, 60, 0)
            .note_on(0, 0, 62, 100)
            .note_on(200, 0, 64, 100)
            .control_change(0, 0, 10, 20)
            .note_off(200, 0, 62, 0)
            .note_off(0, 0, 64, 0)
            .note_on(200, 0, 65, 100)
            .note_off(200, 0, 65, 0);
    });
}

TEST_F(PlayerTest, SeekBackwardsReplaysControllersButNotEarlierNotes)
{
    create_player();
    add(seek_song());
    mirel_player_play(player);
    render(350); // tick 698
    ASSERT_EQ(mirel_player_get_current_tick(player), 698);
    events.clear();

    ASSERT_EQ(mirel_player_seek(player, 400), MIREL_OK);
    // Another jump while one is pending fails; so does one beyond the song.
    EXPECT_EQ(mirel_player_seek(player, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_player_seek(player, -1), MIREL_FAILED);
    render(1);
    EXPECT_EQ(mirel_player_get_current_tick(player), 400);
    EXPECT_EQ(mirel_player_seek(player, 1001), MIREL_FAILED);

    struct expected_event {
        int type, channel, param1, param2;
    };
    // All sound off for the channel that sounded, the state before the target, and what lies on it.
    const expected_event expected[] = {
        {0xB0, 0, 120, 1}, {0xC0, 0, 5, 0}, {0xB0, 0, 7, 100}, {0xB0, 0, 7, 50},
        {0xE0, 0, 1000, 0}, {0x90, 0, 64, 100}, {0xB0, 0, 10, 20},
    };
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].channel, expected[i].channel);
        EXPECT_EQ(events[i].param1, expected[i].param1);
        EXPECT_EQ(events[i].param2, expected[i].param2);
    }
    // And on from there at the song's pace: tick 600 is 100 ms after the jump.
    const int64_t jump = events.front().frame;
    events.clear();
    render(101);
    ASSERT_EQ(of_type(0x80).size(), 2u);
    EXPECT_EQ(of_type(0x80)[0].frame - jump, frame_of_ms(100));
}

TEST_F(PlayerTest, SeekRequestsWhileStopped)
{
    create_player();
    // Before the first play no song is loaded and any target is taken.
    EXPECT_EQ(mirel_player_seek(player, 5000), MIREL_OK);
    EXPECT_EQ(mirel_player_seek(player, 0), MIREL_OK);
    add(seek_song());
    mirel_player_play(player);
    render(100);
    mirel_player_stop(player);
    // While stopped a second request replaces the first.
    EXPECT_EQ(mirel_player_seek(player, 100), MIREL_OK);
    EXPECT_EQ(mirel_player_seek(player, 500), MIREL_OK);
    EXPECT_EQ(mirel_player_seek(player, 1001), MIREL_FAILED);
    render(1);
    events.clear();
    mirel_player_play(player);
    render(1);
    EXPECT_EQ(mirel_player_get_current_tick(player), 500);
    // Forward from tick 198: only what lies between is sent, without its notes.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, 0xB0);
    EXPECT_EQ(events[0].param1, 7);
    EXPECT_EQ(events[1].type, 0xE0);
    EXPECT_EQ(events[2].type, 0xB0);
    EXPECT_EQ(events[2].param1, 10);
}

TEST_F(PlayerTest, SeekToTheEndMovesToTheNextSong)
{
    create_player();
    add(seek_song());
    add(one_note(70));
    mirel_player_play(player);
    render(10);
    ASSERT_EQ(mirel_player_seek(player, mirel_player_get_total_ticks(player)), MIREL_OK);
    render(1);
    EXPECT_EQ(note_on_keys(), (std::vector<int>{60, 70}));
}

TEST_F(PlayerTest, StopSilencesOnlyTheChannelsThatSounded)
{
    create_player();
    add(song([](SmfTrack &t) {
        t.note_on(0, 0, 60, 100)
            .note_on(0, 3, 61, 100)
            .note_on(0, 5, 62, 0) // a note-off in disguise
            .control_change(0, 7, 7, 100)
            .note_on(500, 9, 63, 100);
    }));
    mirel_player_play(player);
    render(100);
    const int stopped_at = mirel_player_get_current_tick(player);
    events.clear();

    ASSERT_EQ(mirel_player_stop(player), MIREL_OK);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    render(50);
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, 0xB0);
        EXPECT_EQ(events[i].param1, 120);
        EXPECT_EQ(events[i].param2, 1);
        EXPECT_EQ(events[i].frame, events[0].frame);
    }
    EXPECT_EQ(events[0].channel, 0);
    EXPECT_EQ(events[1].channel, 3);
    EXPECT_EQ(mirel_player_get_current_tick(player), stopped_at);

    // Resuming carries on at the stopped tick: the last note is 500 - 198 ticks away.
    events.clear();
    const int64_t resumed = frames;
    ASSERT_EQ(mirel_player_play(player), MIREL_OK);
    render(200);
    ASSERT_EQ(note_on_keys(), std::vector<int>{63});
    EXPECT_EQ(of_type(0x90)[0].frame - resumed, frame_of_ms((500 - stopped_at) / 2.0));
    EXPECT_TRUE(of_type(0xB0).empty());
}

TEST_F(PlayerTest, MaximumDurationEndsPlayback)
{
    create_player();
    add(song([](SmfTrack &t) { t.note_on(0, 2, 60, 100).note_off(1000, 2, 60, 0); }));
    mirel_player_play(player);
    render(10);
    events.clear();
    // The clock going backwards is what a wrapped frame counter looks like.
    mirel_render_timer_restart(synth, player->render_timer);
    render(1);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR, "The maximum playback duration has been reached. Terminating player!"));
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    EXPECT_EQ(mirel_player_get_current_tick(player), 0);
    // The sounding channel is silenced at once: no later clock step would do it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0xB0);
    EXPECT_EQ(events[0].channel, 2);
    EXPECT_EQ(events[0].param1, 120);

    events.clear();
    render(10);
    EXPECT_TRUE(events.empty());
    // Playing again starts the song over.
    mirel_player_play(player);
    render(1);
    EXPECT_EQ(note_on_keys(), std::vector<int>{60});
}

// ---------------------------------------------------------------------------------------------
// Into the synthesizer

TEST_F(PlayerTest, PlaysIntoTheSynthesizerAndReleasesHangingNotesAtTheEnd)
{
    player = new_mirel_player(synth);
    ASSERT_NE(player, nullptr);
    // Note 69 never gets its note-off; the sustain pedal is still down at the end.
    add(song([](SmfTrack &t) {
        t.control_change(0, 0, 64, 127).note_on(0, 0, 69, 100).note_on(0, 1, 72, 100).note_off(200, 1, 72, 0);
    }));
    mirel_player_play(player);
    render(10);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 2);

    int silent_at = -1;
    int done_at = -1;
    for (int b = 0; b < 4000 && done_at < 0; b++) {
        render(1);
        if (silent_at < 0 && mirel_synth_get_active_voice_count(synth) == 0)
            silent_at = b;
        if (mirel_player_get_status(player) == MIREL_PLAYER_DONE)
            done_at = b;
    }
    ASSERT_GE(silent_at, 0);
    ASSERT_GE(done_at, 0);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "End of the MIDI file reached, but not all notes have received a note off "
                                        "event! OFFing them now! Run with --verbose to spot pending voices."),
              1);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Voice is on! channel 0, key 69"));
    // The pedals were released on every channel, and the reset after the song leaves them up too.
    EXPECT_EQ(cc(0, 64), 0);
    // The song waits for its tails, then the status changes.
    EXPECT_GE(done_at - silent_at, end_wait_ms - 1);
    EXPECT_LE(done_at - silent_at, end_wait_ms + 1);
}

// ---------------------------------------------------------------------------------------------
// Waiting and the interface on its edges

TEST_F(PlayerTest, JoinReturnsForAnUnstartedPlayerAndWaitsForAPlayingOne)
{
    create_player();
    EXPECT_EQ(mirel_player_join(player), MIREL_OK);
    // Playing an empty playlist starts nothing.
    EXPECT_EQ(mirel_player_play(player), MIREL_OK);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_READY);
    EXPECT_EQ(mirel_player_join(player), MIREL_OK);

    add(one_note(60));
    mirel_player_play(player);
    std::thread renderer([this] { render_until_done(5000); });
    EXPECT_EQ(mirel_player_join(player), MIREL_OK);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    renderer.join();
    EXPECT_EQ(note_on_keys(), std::vector<int>{60});
}

TEST_F(PlayerTest, NullPlaybackCallbackStillFollowsTempo)
{
    create_player();
    add(song([](SmfTrack &t) { t.tempo(0, 250000).note_on(100, 0, 60, 100); }));
    mirel_player_set_playback_callback(player, nullptr, nullptr);
    mirel_player_play(player);
    render(10);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(mirel_player_get_midi_tempo(player), 250000);
    EXPECT_EQ(mirel_player_get_current_tick(player), 36);
}

TEST(PlayerNull, EveryFunctionIsNeutralOnNull)
{
    delete_mirel_player(nullptr);
    EXPECT_EQ(new_mirel_player(nullptr), nullptr);
    EXPECT_EQ(mirel_player_add(nullptr, "x.mid"), MIREL_FAILED);
    EXPECT_EQ(mirel_player_add_mem(nullptr, "x", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_player_play(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_stop(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_join(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_seek(nullptr, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_loop(nullptr, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_tempo(nullptr, 0, 1.0), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_midi_tempo(nullptr, 500000), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_bpm(nullptr, 120), MIREL_FAILED);
    EXPECT_EQ(mirel_player_get_status(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_get_current_tick(nullptr), 0);
    EXPECT_EQ(mirel_player_get_total_ticks(nullptr), 0);
    EXPECT_EQ(mirel_player_get_midi_tempo(nullptr), -1);
    EXPECT_EQ(mirel_player_get_bpm(nullptr), -1);
    EXPECT_EQ(mirel_player_get_division(nullptr), 0);
    EXPECT_EQ(mirel_player_set_playback_callback(nullptr, nullptr, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_set_tick_callback(nullptr, nullptr, nullptr), MIREL_FAILED);
}

TEST_F(PlayerTest, AddChecksItsArguments)
{
    create_player();
    EXPECT_EQ(mirel_player_add(player, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_player_add_mem(player, nullptr, 10), MIREL_FAILED);
    // The player keeps its own copy of a memory song.
    bytes image = one_note(60);
    ASSERT_EQ(mirel_player_add_mem(player, image.data(), image.size()), MIREL_OK);
    std::fill(image.begin(), image.end(), 0);
    mirel_player_play(player);
    render(1);
    EXPECT_EQ(note_on_keys(), std::vector<int>{60});
}

// ---------------------------------------------------------------------------------------------
// The system timer

TEST(PlayerSystemTimer, ShortSongReachesDoneAndCanBePlayedAgain)
{
    using clock = std::chrono::steady_clock;
    mirel_test::LogCapture log;
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setstr(settings, "player.timing-source", "system");
    mirel_synth_t *synth = new_mirel_synth(settings);
    ASSERT_NE(synth, nullptr);
    mirel_player_t *player = new_mirel_player(synth);
    ASSERT_NE(player, nullptr);
    EXPECT_NE(player->system_timer, nullptr);
    EXPECT_EQ(player->render_timer, nullptr);

    struct recorder {
        std::mutex mutex;
        clock::time_point started;
        std::vector<std::pair<int, double>> notes; // type, milliseconds after play
    } rec;
    mirel_player_set_playback_callback(
        player,
        [](void *data, mirel_midi_event_t *evt) {
            auto *r = static_cast<recorder *>(data);
            std::lock_guard<std::mutex> guard(r->mutex);
            r->notes.emplace_back(mirel_midi_event_get_type(evt),
                                  std::chrono::duration<double, std::milli>(clock::now() - r->started).count());
            return MIREL_OK;
        },
        &rec);
    // 300 ms: a note from the start to the end.
    bytes image = song([](SmfTrack &t) { t.note_on(0, 0, 60, 100).note_off(600, 0, 60, 0); });
    ASSERT_EQ(mirel_player_add_mem(player, image.data(), image.size()), MIREL_OK);

    {
        std::lock_guard<std::mutex> guard(rec.mutex);
        rec.started = clock::now();
    }
    ASSERT_EQ(mirel_player_play(player), MIREL_OK);
    ASSERT_EQ(mirel_player_join(player), MIREL_OK);
    double done_after = std::chrono::duration<double, std::milli>(clock::now() - rec.started).count();
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
    {
        std::lock_guard<std::mutex> guard(rec.mutex);
        ASSERT_EQ(rec.notes.size(), 2u);
        EXPECT_EQ(rec.notes[1].first, 0x80);
        EXPECT_GE(rec.notes[1].second, 150.0); // not absurdly early
        rec.notes.clear();
    }
    EXPECT_GE(done_after, 150.0);

    // The timer ended with the playlist; playing again starts the song over.
    ASSERT_EQ(mirel_player_play(player), MIREL_OK);
    bool heard = false;
    for (int i = 0; i < 500 && !heard; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(rec.mutex);
        heard = !rec.notes.empty();
    }
    EXPECT_TRUE(heard);
    mirel_player_stop(player);

    delete_mirel_player(player);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
}

} // namespace
