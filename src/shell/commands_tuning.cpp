// Tuning commands: creating, changing, assigning and printing tunings. Banks and programs
// count 0..127, keys 0..127, channels up to the synthesizer's MIDI channel count.
#include <cmath>

#include "mirelsynth/synth.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// Size of the buffers that receive a tuning's name from mirel_synth_tuning_dump, terminator
// included.
constexpr int tuning_name_size = 256;

// Indexed by the argument's position. checked_arg is called here with positions 0 to 2, which
// these four entries cover.
const char *const ordinals[] = {"1st", "2nd", "3rd", "4th"};

// Checks that word @p index is a number and lies in 0..max - 1; writes the command's messages.
bool checked_arg(char **av, int index, int max, const char *name, const char *what, int out, int *value)
{
    // The message names the position, e.g. index 1 gives "2nd argument should be a number."
    if (!mirel_cmd_is_number(av[index])) {
        mirel_ostream_printf(out, "%s: %s argument should be a number.\n", name, ordinals[index]);
        return false;
    }
    *value = mirel_cmd_to_int(av[index]);
    // The range is half-open: with max 128, values 0 to 127 pass and 128 fails.
    if (*value < 0 || *value >= max) {
        mirel_ostream_printf(out, "%s: invalid %s number.\n", name, what);
        return false;
    }
    return true;
}

// The channel is always the first word. Its upper bound comes from the synth, e.g. 16 MIDI
// channels admit 0 to 15.
bool checked_channel(mirel_synth_t *synth, char **av, const char *name, int out, int *chan)
{
    if (!mirel_cmd_is_number(av[0])) {
        mirel_ostream_printf(out, "%s: 1st argument should be a number.\n", name);
        return false;
    }
    *chan = mirel_cmd_to_int(av[0]);
    if (*chan < 0 || *chan >= mirel_synth_count_midi_channels(synth)) {
        mirel_ostream_printf(out, "tune: invalid channel number.\n");
        return false;
    }
    return true;
}

} // namespace

// av[0] is the tuning's name, which is not checked; av[1] and av[2] are the bank and program. Both
// numbers are checked before the synth is touched. The synth call's result is ignored, so valid
// arguments always give done.
int mirel_cmd_tuning(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "tuning";
    if (ac < 3) {
        mirel_ostream_printf(out, "tuning: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    int bank, prog;
    if (!checked_arg(av, 1, 128, name, "bank", out, &bank) || !checked_arg(av, 2, 128, name, "program", out, &prog))
        return MIREL_CMD_ERROR;
    mirel_synth_activate_key_tuning(handler->synth, bank, prog, av[0], nullptr, 0);
    return MIREL_CMD_DONE;
}

int mirel_cmd_tune(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "tune";
    if (ac < 4) {
        mirel_ostream_printf(out, "tune: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    int bank, prog, key;
    if (!checked_arg(av, 0, 128, name, "bank", out, &bank) || !checked_arg(av, 1, 128, name, "program", out, &prog) ||
        !checked_arg(av, 2, 128, name, "key", out, &key))
        return MIREL_CMD_ERROR;
    // !(pitch >= 0.0) rejects negative values and also NaN, because every comparison with NaN is
    // false. isinf then removes +infinity; -infinity already failed the first test.
    const double pitch = mirel_cmd_to_double(av[3]);
    // NaN and infinities would reach the voices' pitch.
    if (!(pitch >= 0.0) || std::isinf(pitch)) {
        mirel_ostream_printf(out, "tune: invalid pitch.\n");
        return MIREL_CMD_ERROR;
    }
    // A count of 1 with the addresses of single variables retunes exactly one key.
    mirel_synth_tune_notes(handler->synth, bank, prog, 1, &key, &pitch, 0);
    return MIREL_CMD_DONE;
}

// The channel is checked first, then the bank and program at positions 1 and 2. The first failure
// stops the command before anything changes.
int mirel_cmd_settuning(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "settuning";
    if (ac < 3) {
        mirel_ostream_printf(out, "settuning: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    int chan, bank, prog;
    if (!checked_channel(handler->synth, av, name, out, &chan) ||
        !checked_arg(av, 1, 128, name, "bank", out, &bank) || !checked_arg(av, 2, 128, name, "program", out, &prog))
        return MIREL_CMD_ERROR;
    mirel_synth_activate_tuning(handler->synth, chan, bank, prog, 0);
    return MIREL_CMD_DONE;
}

int mirel_cmd_resettuning(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "resettuning: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    int chan;
    if (!checked_channel(handler->synth, av, "resettuning", out, &chan))
        return MIREL_CMD_ERROR;
    mirel_synth_deactivate_tuning(handler->synth, chan, 0);
    return MIREL_CMD_DONE;
}

// The iteration is started once, and next is called until it returns false. Each line shows bank
// and program zero-padded to three digits, e.g. bank 0 and program 5 print "000-005" before the
// name. The count tells an empty list apart.
int mirel_cmd_tunings(mirel_cmd_handler_t *handler, int, char **, int out)
{
    int bank, prog, count = 0;
    mirel_synth_tuning_iteration_start(handler->synth);
    while (mirel_synth_tuning_iteration_next(handler->synth, &bank, &prog)) {
        // The name buffer is reset each round, so a dump that writes nothing prints an empty name
        // rather than the previous one.
        char name[tuning_name_size] = "";
        mirel_synth_tuning_dump(handler->synth, bank, prog, name, tuning_name_size, nullptr);
        mirel_ostream_printf(out, "%03d-%03d %s\n", bank, prog, name);
        count++;
    }
    if (count == 0)
        mirel_ostream_printf(out, "No tunings available\n");
    return MIREL_CMD_DONE;
}

int mirel_cmd_dumptuning(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "dumptuning";
    if (ac < 2) {
        mirel_ostream_printf(out, "dumptuning: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    int bank, prog;
    if (!checked_arg(av, 0, 128, name, "bank", out, &bank) || !checked_arg(av, 1, 128, name, "program", out, &prog))
        return MIREL_CMD_ERROR;
    char tuning_name[tuning_name_size] = "";
    // One pitch per key 0 to 127, filled by the dump. It is read only when the dump returns
    // MIREL_OK; any other result is reported as a tuning that does not exist.
    double pitch[128];
    if (mirel_synth_tuning_dump(handler->synth, bank, prog, tuning_name, tuning_name_size, pitch) != MIREL_OK) {
        mirel_ostream_printf(out, "Tuning %03d-%03d does not exist.\n", bank, prog);
        return MIREL_CMD_ERROR;
    }
    mirel_ostream_printf(out, "%03d-%03d %s:\n", bank, prog, tuning_name);
    for (int key = 0; key < 128; key++)
        mirel_ostream_printf(out, "key %03d, pitch %5.2f\n", key, pitch[key]);
    return MIREL_CMD_DONE;
}
