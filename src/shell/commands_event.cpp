// Event commands: MIDI channel messages sent straight to the synthesizer. The synthesizer
// checks the ranges; a message it refuses makes the command fail without further text.
#include "mirelsynth/synth.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// Checks that the first @p needed words exist and are numbers, and converts them.
bool numeric_args(int ac, char **av, int needed, const char *name, int out, int *values)
{
    if (ac < needed) {
        mirel_ostream_printf(out, "%s: too few arguments\n", name);
        return false;
    }
    for (int i = 0; i < needed; i++) {
        if (!mirel_cmd_is_number(av[i])) {
            mirel_ostream_printf(out, "%s: invalid argument\n", name);
            return false;
        }
    }
    for (int i = 0; i < needed; i++)
        values[i] = mirel_cmd_to_int(av[i]);
    return true;
}

int result_of(int synth_result)
{
    return synth_result == MIREL_OK ? MIREL_CMD_DONE : MIREL_CMD_ERROR;
}

} // namespace

int mirel_cmd_noteon(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[3];
    if (!numeric_args(ac, av, 3, "noteon", out, v))
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_noteon(handler->synth, v[0], v[1], v[2]));
}

int mirel_cmd_noteoff(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[2];
    if (!numeric_args(ac, av, 2, "noteoff", out, v))
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_noteoff(handler->synth, v[0], v[1]));
}

int mirel_cmd_pitch_bend(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[2];
    if (!numeric_args(ac, av, 2, "pitch_bend", out, v))
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_pitch_bend(handler->synth, v[0], v[1]));
}

int mirel_cmd_pitch_bend_range(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[2];
    if (!numeric_args(ac, av, 2, "pitch_bend_range", out, v))
        return MIREL_CMD_ERROR;
    // Through the synthesizer, which checks the channel and the range and retunes the notes
    // that sound.
    return result_of(mirel_synth_pitch_wheel_sens(handler->synth, v[0], v[1]));
}

int mirel_cmd_cc(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[3];
    if (!numeric_args(ac, av, 3, "cc", out, v))
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_cc(handler->synth, v[0], v[1], v[2]));
}

int mirel_cmd_prog(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[2];
    if (!numeric_args(ac, av, 2, "prog", out, v))
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_program_change(handler->synth, v[0], v[1]));
}

int mirel_cmd_select(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    int v[4];
    if (!numeric_args(ac, av, 4, "preset", out, v))
        return MIREL_CMD_ERROR;
    const int chan = v[0], sfont = v[1], bank = v[2], prog = v[3];
    if (sfont != 0)
        return result_of(mirel_synth_program_select(handler->synth, chan, sfont, bank, prog));
    // SoundFont 0: whichever SoundFont has the bank and program first.
    if (mirel_synth_bank_select(handler->synth, chan, bank) != MIREL_OK)
        return MIREL_CMD_ERROR;
    return result_of(mirel_synth_program_change(handler->synth, chan, prog));
}
