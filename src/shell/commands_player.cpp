// Player commands: starting, stopping and moving through the current song, looping and tempo.
#include <climits>

#include "mirelsynth/player.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// Inclusive bounds for player_tempo_bpm, compared in double precision.
constexpr double bpm_min = 1.0;
constexpr double bpm_max = 600.0;
// The multiplier's bounds hold in single precision: 0.1 as typed is its smallest value.
constexpr float multiplier_min = 0.1f;
// Inclusive upper bound for player_tempo_int. Both bounds are compared only after narrowing to
// float in in_range.
constexpr float multiplier_max = 10.0f;

bool is_playing(mirel_player_t *player)
{
    // Only the PLAYING status counts. Any other status leaves commands from stopping and
    // restarting the player.
    return mirel_player_get_status(player) == MIREL_PLAYER_PLAYING;
}

void write_position(mirel_player_t *player, int tick, int out)
{
    // Prints the tick handed in rather than asking the player, so the seek commands report the
    // tick they moved to. The total ticks and the bpm come from the player.
    mirel_ostream_printf(out, "player current pos:%d, end:%d, bpm:%d\n\n", tick, mirel_player_get_total_ticks(player),
                         mirel_player_get_bpm(player));
}

bool one_number(int ac, char **av, const char *name, int out)
{
    // Exactly one numeric argument is required. Zero words, two words or a non-number all give the
    // same "invalid argument" message.
    if (ac == 1 && mirel_cmd_is_number(av[0]))
        return true;
    mirel_ostream_printf(out, "%s: %s", name, "invalid argument\n");
    return false;
}

// Moves to @p target (ticks from the start of the song), stopping the player around the jump
// when it plays.
int seek_to(mirel_player_t *player, long long target, const char *name, int out)
{
    // Negative targets become 0. Targets past the end are clamped to the total only while playing.
    // A stopped player gets the target as is, and mirel_player_seek's result decides.
    const bool playing = is_playing(player);
    const int total = mirel_player_get_total_ticks(player);
    if (target < 0)
        target = 0;
    if (playing && target > total)
        target = total;
    // The target is held as long long so that current tick plus offset cannot overflow. Here it is
    // limited to INT_MAX before narrowing to int.
    if (target > INT_MAX)
        target = INT_MAX;
    const int tick = static_cast<int>(target);

    // The player is stopped around the seek and started again even when the seek fails, so the
    // play state is the same afterwards.
    if (playing)
        mirel_player_stop(player);
    const int result = mirel_player_seek(player, tick);
    if (playing)
        mirel_player_play(player);
    if (result != MIREL_OK) {
        mirel_ostream_printf(out, "%s: cannot move to tick %d (the song has %d)\n", name, tick, total);
        return MIREL_CMD_ERROR;
    }
    write_position(player, tick, out);
    return MIREL_CMD_DONE;
}

bool in_range(double value, double min, double max, bool single_precision)
{
    // Both the value and the bounds are narrowed. Typed 0.1 as a double is about 0.1, while 0.1f
    // widened is about 0.10000000149, so a double comparison would refuse it. As floats the two
    // are equal.
    if (single_precision) {
        const float narrow = mirel_cmd_to_float(value);
        return narrow >= static_cast<float>(min) && narrow <= static_cast<float>(max);
    }
    return value >= min && value <= max; // false for NaN
}

int set_tempo(mirel_player_t *player, int ac, char **av, int out, const char *name, int type, const char *word,
              double min, double max, bool single_precision)
{
    if (!one_number(ac, av, name, out))
        return MIREL_CMD_ERROR;
    // The unnarrowed double is both reported on error and passed to mirel_player_set_tempo.
    const double tempo = mirel_cmd_to_double(av[0]);
    if (!in_range(tempo, min, max, single_precision)) {
        mirel_ostream_printf(out, "%s: %s %f must be in range [%f..%f]\n", name, word, tempo, min, max);
        return MIREL_CMD_ERROR;
    }
    mirel_player_set_tempo(player, type, tempo);
    return MIREL_CMD_DONE;
}

} // namespace

int mirel_cmd_player_start(mirel_cmd_handler_t *handler, int, char **, int out)
{
    mirel_player_t *player = handler->player;
    const bool playing = is_playing(player);
    if (playing)
        mirel_player_stop(player);
    // The seek result is ignored, and position 0 is always printed.
    mirel_player_seek(player, 0);
    if (playing)
        mirel_player_play(player);
    write_position(player, 0, out);
    return MIREL_CMD_DONE;
}

int mirel_cmd_player_stop(mirel_cmd_handler_t *handler, int, char **, int out)
{
    mirel_player_t *player = handler->player;
    if (is_playing(player))
        mirel_player_stop(player);
    // The position is read after stopping, so it is where the player actually came to rest.
    write_position(player, mirel_player_get_current_tick(player), out);
    return MIREL_CMD_DONE;
}

int mirel_cmd_player_cont(mirel_cmd_handler_t *handler, int, char **, int)
{
    // Calls play without checking the status first.
    mirel_player_play(handler->player);
    return MIREL_CMD_DONE;
}

int mirel_cmd_player_seek(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "player_seek";
    if (!one_number(ac, av, name, out))
        return MIREL_CMD_ERROR;
    // Relative move: the argument is added to the current tick. For example, at tick 100,
    // "player_seek -250" gives -150, which seek_to turns into 0.
    const long long target =
        static_cast<long long>(mirel_player_get_current_tick(handler->player)) + mirel_cmd_to_int(av[0]);
    return seek_to(handler->player, target, name, out);
}

int mirel_cmd_player_next(mirel_cmd_handler_t *handler, int, char **, int out)
{
    // Moves to the song's total tick count, which is its end.
    return seek_to(handler->player, mirel_player_get_total_ticks(handler->player), "player_next", out);
}

int mirel_cmd_player_loop(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (!one_number(ac, av, "player_loop", out))
        return MIREL_CMD_ERROR;
    // The number is passed to the player as given.
    mirel_player_set_loop(handler->player, mirel_cmd_to_int(av[0]));
    return MIREL_CMD_DONE;
}

int mirel_cmd_player_tempo_bpm(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_tempo(handler->player, ac, av, out, "player_tempo_bpm", MIREL_PLAYER_TEMPO_EXTERNAL_BPM, "bpm", bpm_min,
                     bpm_max, false);
}

int mirel_cmd_player_tempo_int(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // With no argument the multiplier goes back to 1.0. With one argument it must lie in 0.1..10.
    if (ac == 0) {
        // Back to the file's own tempo.
        mirel_player_set_tempo(handler->player, MIREL_PLAYER_TEMPO_INTERNAL, 1.0);
        return MIREL_CMD_DONE;
    }
    return set_tempo(handler->player, ac, av, out, "player_tempo_int", MIREL_PLAYER_TEMPO_INTERNAL, "multiplier",
                     multiplier_min, multiplier_max, true);
}
