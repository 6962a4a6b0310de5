// Router commands, which build rules step by step that then change the events routed through
// the router, and player commands, which move the MIDI file player through a song.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_fixture.h"
#include "shell/shell_support.h"
#include "support/log_capture.h"
#include "support/smf_builder.h"

namespace
{

using mirel_test::CommandRunner;
using mirel_test::CommandTest;
using mirel_test::RoutedEvent;

constexpr int note_on = 0x90;
constexpr int control = 0xB0;
constexpr int program = 0xC0;
constexpr int pressure = 0xD0;
constexpr int bend = 0xE0;

class RouterCommands : public CommandTest
{
  protected:
    // Routes one event and returns what came out of the router.
    std::vector<RoutedEvent> through(int type, int chan, int par1, int par2 = 0)
    {
        routed.clear();
        route(type, chan, par1, par2);
        return routed;
    }

    mirel_test::LogCapture log;
};

TEST_F(RouterCommands, ArgumentsAndTheRuleUnderConstructionAreChecked)
{
    const std::string begin_usage = "router_begin requires [note|cc|prog|pbend|cpress|kpress]\n";
    expect({
        {"router_clear now", "router_clear needs no arguments.\n", -1},
        {"router_default now", "router_default needs no arguments.\n", -1},
        {"router_begin", begin_usage, -1},
        {"router_begin notes", begin_usage, -1},
        {"router_begin NOTE", begin_usage, -1},
        {"router_begin note cc", begin_usage, -1},
        {"router_chan 0 15 1 0", "No active router_begin command.\n", -1},
        {"router_par1 0 127 1 0", "No active router_begin command.\n", -1},
        {"router_par2 0 127 1 0", "No active router_begin command.\n", -1},
        {"router_end", "No active router_begin command.\n", -1},
        // The four-argument messages end without a newline.
        {"router_chan 0 15 1", "router_chan needs four args: min, max, mul, add.", -1},
        {"router_par1 0 127 1", "router_par1 needs four args: min, max, mul, add.", -1},
        {"router_par2 0 127 1 0 0", "router_par2 needs four args: min, max, mul, add.", -1},
        {"router_end now", "router_end needs no arguments.\n", -1},
        {"router_begin kpress", "", 0},
        {"router_end", "", 0},
        {"router_end", "No active router_begin command.\n", -1},
    });
}

TEST_F(RouterCommands, WithoutARouterTheCommandsRefuse)
{
    CommandRunner no_router(settings, synth, nullptr, player);
    const std::vector<std::vector<std::string>> lines = {
        {"router_clear"},  {"router_default"}, {"router_begin", "note"}, {"router_chan", "0", "15", "1", "0"},
        {"router_par1", "0", "127", "1", "0"}, {"router_par2", "0", "127", "1", "0"}, {"router_end"},
    };
    for (const auto &words : lines) {
        SCOPED_TRACE(words[0]);
        const auto result = no_router.call(words);
        EXPECT_EQ(result.output, "cannot execute router command without a midi router.\n");
        EXPECT_EQ(result.result, -1);
    }
    // Argument counts are checked first.
    EXPECT_EQ(no_router.call({"router_end", "now"}).output, "router_end needs no arguments.\n");
}

TEST_F(RouterCommands, RulesBuiltByCommandsMapTheRoutedEvents)
{
    // A new router passes everything unchanged; a cleared one passes nothing.
    EXPECT_EQ(through(note_on, 0, 60, 100), (std::vector<RoutedEvent>{{note_on, 0, 60, 100}}));
    expect({{"router_clear", "", 0}});
    EXPECT_TRUE(through(note_on, 0, 61, 100).empty());

    // Keys 60..72 an octave up; other keys are filtered out.
    expect({
        {"router_begin note", "", 0},
        {"router_par1 60 72 1 12", "", 0},
        {"router_end", "", 0},
    });
    EXPECT_EQ(through(note_on, 0, 60, 100), (std::vector<RoutedEvent>{{note_on, 0, 72, 100}}));
    EXPECT_EQ(through(note_on, 3, 72, 90), (std::vector<RoutedEvent>{{note_on, 3, 84, 90}}));
    EXPECT_TRUE(through(note_on, 0, 59, 100).empty());

    // Controllers of every channel onto channel 5 at half their value.
    expect({
        {"router_begin cc", "", 0},
        {"router_chan 0 15 0 5", "", 0},
        {"router_par2 0 127 0.5 0", "", 0},
        {"router_end", "", 0},
    });
    EXPECT_EQ(through(control, 3, 7, 100), (std::vector<RoutedEvent>{{control, 5, 7, 50}}));

    // Programs of channel 0 only, onto channel 9; pitch bends inverted; pressure doubled.
    expect({
        {"router_begin prog", "", 0},
        {"router_chan 0 0 1 9", "", 0},
        {"router_end", "", 0},
        {"router_begin pbend", "", 0},
        {"router_par1 0 16383 -1 16383", "", 0},
        {"router_end", "", 0},
        {"router_begin cpress", "", 0},
        {"router_par1 0 127 2 0", "", 0},
        {"router_end", "", 0},
    });
    EXPECT_EQ(through(program, 0, 5), (std::vector<RoutedEvent>{{program, 9, 5, 0}}));
    EXPECT_TRUE(through(program, 1, 5).empty());
    // 16383 + the integer part of (1000 * -1 + 0.5).
    EXPECT_EQ(through(bend, 2, 1000), (std::vector<RoutedEvent>{{bend, 2, 15384, 0}}));
    EXPECT_EQ(through(pressure, 2, 40), (std::vector<RoutedEvent>{{pressure, 2, 80, 0}}));

    // Back to the router's first state.
    expect({{"router_default", "", 0}});
    EXPECT_EQ(through(control, 3, 7, 100), (std::vector<RoutedEvent>{{control, 3, 7, 100}}));
    EXPECT_EQ(through(note_on, 0, 59, 100), (std::vector<RoutedEvent>{{note_on, 0, 59, 100}}));
}

// The usual way to set up routing: a command file, run with mirel_source() before playing.
TEST_F(RouterCommands, ACommandFileBuildsRulesThatChangeTheRoutedEvents)
{
    const std::string commands = "# drums from channel 0 onto channel 9, a fifth down; the rest unchanged\n"
                                 "router_clear\n"
                                 "router_begin note\n"
                                 "router_chan 0 0 1 9\n"
                                 "router_par1 0 127 1 -7\n"
                                 "router_end\n"
                                 "router_begin note\n"
                                 "router_chan 1 15 1 0\n"
                                 "router_end\n"
                                 "router_begin cc\n"
                                 "router_end\n";
    mirel_test::TempFile file(std::vector<uint8_t>(commands.begin(), commands.end()));
    std::string answers;
    int result;
    {
        shell_test::redirect stdout_capture;
        result = mirel_source(runner->handler(), file.path().c_str());
        answers = stdout_capture.text();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(answers, "");
    EXPECT_EQ(through(note_on, 0, 67, 100), (std::vector<RoutedEvent>{{note_on, 9, 60, 100}}));
    EXPECT_EQ(through(note_on, 4, 67, 100), (std::vector<RoutedEvent>{{note_on, 4, 67, 100}}));
    EXPECT_EQ(through(control, 2, 7, 90), (std::vector<RoutedEvent>{{control, 2, 7, 90}}));
    EXPECT_TRUE(through(program, 2, 5).empty()) << "no rule for program changes";
    EXPECT_EQ(through(note_on, 0, 3, 100), (std::vector<RoutedEvent>{{note_on, 9, 0, 100}}))
        << "a key mapped below 0 is clamped";
}

TEST_F(RouterCommands, ASecondBeginDiscardsTheRuleNotEnded)
{
    expect({
        {"router_clear", "", 0},
        {"router_begin note", "", 0},
        {"router_par1 0 127 1 1", "", 0},
        {"router_begin note", "", 0},
        {"router_par1 0 127 1 2", "", 0},
        {"router_end", "", 0},
    });
    EXPECT_EQ(through(note_on, 0, 60, 100), (std::vector<RoutedEvent>{{note_on, 0, 62, 100}}));
    // A rule begun and never ended is released with the handler (the sanitizer checks).
    expect({{"router_begin cc", "", 0}});
}

// A song of four quarter notes at 120 beats per minute, 480 ticks each: 1920 ticks, 2 s.
std::vector<uint8_t> four_quarters()
{
    mirel_test::SmfBuilder smf(0, 480);
    auto &track = smf.add_track();
    track.tempo(0, 500000);
    for (int i = 0; i < 4; i++)
        track.note_on(0, 0, 60 + i, 100).note_off(480, 0, 60 + i, 0);
    track.end_of_track();
    return smf.build();
}

class PlayerCommands : public CommandTest
{
  protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        const std::vector<uint8_t> song = four_quarters();
        ASSERT_EQ(mirel_player_add_mem(player, song.data(), song.size()), MIREL_OK);
    }

    // Renders @p msec of audio, which moves the player along.
    void render(int msec)
    {
        std::vector<float> left(64), right(64);
        for (int frames = 0; frames < msec * 44100 / 1000; frames += 64)
            ASSERT_EQ(mirel_synth_write_float(synth, 64, left.data(), 0, 1, right.data(), 0, 1), MIREL_OK);
    }

    static std::string position(int tick, int end, int bpm)
    {
        return "player current pos:" + std::to_string(tick) + ", end:" + std::to_string(end) +
               ", bpm:" + std::to_string(bpm) + "\n\n";
    }

    mirel_test::LogCapture log;
};

TEST_F(PlayerCommands, StartStopContinueAndSeek)
{
    expect({
        {"player_start", position(0, 0, 120), 0},
        {"player_cont", "", 0},
    });
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_PLAYING);
    render(500);
    const auto stopped = run("player_stop");
    const int tick = mirel_player_get_current_tick(player);
    EXPECT_GT(tick, 400);
    EXPECT_LT(tick, 600);
    EXPECT_EQ(stopped.output, position(tick, 1920, 120));
    EXPECT_EQ(stopped.result, 0);
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);

    expect({
        {"player_seek", "player_seek: invalid argument\n", -1},
        {"player_seek ahead", "player_seek: invalid argument\n", -1},
        {"player_seek 1 2", "player_seek: invalid argument\n", -1},
        {"player_seek 100", position(tick + 100, 1920, 120), 0},
        // Before the start of the song: its start.
        {"player_seek -100000", position(0, 1920, 120), 0},
        // Beyond the end of a stopped song the player cannot go, and says so.
        {"player_seek 100000", "player_seek: cannot move to tick " + std::to_string(tick + 100000) +
                                   " (the song has 1920)\n",
         -1},
        {"player_stop", position(tick, 1920, 120), 0},
    });
}

TEST_F(PlayerCommands, StartingAgainAndSeekingWhilePlaying)
{
    expect({{"player_cont", "", 0}});
    render(500);
    // From the top while playing: the player goes on playing.
    expect({{"player_start", position(0, 1920, 120), 0}});
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_PLAYING);
    render(100);
    EXPECT_LT(mirel_player_get_current_tick(player), 200);

    // Seeking past the end while playing goes to the end: the song is over once its last notes
    // have died away.
    expect({{"player_seek 100000", position(1920, 1920, 120), 0}});
    // (Finished voices are counted off at the synthesizer's next call from the control side;
    // voice_count makes one.)
    for (int i = 0; i < 20 && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING; i++) {
        render(100);
        run("voice_count");
    }
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
}

TEST_F(PlayerCommands, NextEndsTheSongAndTheNextOneStarts)
{
    const std::vector<uint8_t> song = four_quarters();
    ASSERT_EQ(mirel_player_add_mem(player, song.data(), song.size()), MIREL_OK);
    expect({{"player_cont", "", 0}});
    render(200);
    expect({{"player_next", position(1920, 1920, 120), 0}});
    render(300);
    // The second song plays from its start.
    EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_PLAYING);
    EXPECT_LT(mirel_player_get_current_tick(player), 480);
}

TEST_F(PlayerCommands, LoopAndTempo)
{
    expect({
        {"player_loop", "player_loop: invalid argument\n", -1},
        {"player_loop forever", "player_loop: invalid argument\n", -1},
        {"player_loop -1", "", 0},
        {"player_loop 2", "", 0},
        {"player_tempo_bpm", "player_tempo_bpm: invalid argument\n", -1},
        {"player_tempo_bpm fast", "player_tempo_bpm: invalid argument\n", -1},
        {"player_tempo_bpm 700", "player_tempo_bpm: bpm 700.000000 must be in range [1.000000..600.000000]\n", -1},
        {"player_tempo_bpm 0.5", "player_tempo_bpm: bpm 0.500000 must be in range [1.000000..600.000000]\n", -1},
        {"player_tempo_bpm 90", "", 0},
        {"player_stop", position(0, 0, 90), 0},
        {"player_tempo_int 2 3", "player_tempo_int: invalid argument\n", -1},
        {"player_tempo_int twice", "player_tempo_int: invalid argument\n", -1},
        {"player_tempo_int 0.05",
         "player_tempo_int: multiplier 0.050000 must be in range [0.100000..10.000000]\n", -1},
        {"player_tempo_int 10.5",
         "player_tempo_int: multiplier 10.500000 must be in range [0.100000..10.000000]\n", -1},
        // The smallest multiplier as the range shows it is accepted.
        {"player_tempo_int 0.1", "", 0},
        {"player_tempo_int 10", "", 0},
        {"player_tempo_int", "", 0},
    });
}

} // namespace
