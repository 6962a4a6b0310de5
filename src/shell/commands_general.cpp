// General commands: help, quitting, command files, SoundFonts, channels, interpolation, gain,
// voices, reset, echo and sleep.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mirelsynth/sfont.h"
#include "mirelsynth/shell.h"
#include "mirelsynth/synth.h"
#include "shell/commands.h"
#include "utils/sys.h"
#include "utils/threads.h"

namespace
{

// Command files may source others, but a file that sources itself (directly or through
// others) must not recurse until the stack runs out.
constexpr int max_source_depth = 16;
// Per-thread count of mirel_cmd_source calls still running on this thread. A source command raises
// it while the nested file runs and lowers it afterwards, so each nested file sees the depth of
// the files around it. Being thread_local, each thread has its own count.
thread_local int source_depth = 0;

// Exclusive upper bound used by interp and interpc: 0 through 7 are accepted and 8 is refused.
constexpr int interp_methods = 8; // interpolation methods 0..7

// True only when both strings have the same bytes. Both pointers are handed straight to strcmp, so
// neither may be null.
bool same(const char *a, const char *b)
{
    return std::strcmp(a, b) == 0;
}

// Lets a name that may be null go to printf's %s or to mirel_cmd_write_text; null becomes the
// empty literal.
const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

} // namespace

// With no argument the topic is "help", which lists each distinct topic once. The word "all"
// prints the help text of every definition. Any other word prints the text of every definition
// whose topic equals it, so commands sharing a topic are shown together. Extra arguments are
// ignored.
int mirel_cmd_help(mirel_cmd_handler_t *, int ac, char **av, int out)
{
    const char *topic = ac >= 1 ? av[0] : "help";
    int count = 0;
    // The table's length comes back through count, and every loop below stays under it.
    const mirel_command_def_t *defs = mirel_builtin_commands(&count);

    mirel_ostream_printf(out, "\n");
    if (same(topic, "help")) {
        mirel_ostream_printf(out, "*** Help topics:***\nhelp all (prints all topics)\n");
        // Each entry is printed only if no earlier entry has the same topic, so topics appear
        // once, in table order. For example, the topics general, general, player print "help
        // general" and then "help player". The inner scan makes this quadratic in the table size.
        for (int i = 0; i < count; i++) {
            bool seen = false;
            for (int j = 0; j < i && !seen; j++)
                seen = same(defs[j].topic, defs[i].topic);
            if (!seen)
                mirel_ostream_printf(out, "help %s\n", defs[i].topic);
        }
        return MIREL_CMD_DONE;
    }

    const bool all = same(topic, "all");
    bool listed = false;
    for (int i = 0; i < count; i++) {
        // With "all" every definition matches, so listed becomes true whenever the table is not
        // empty.
        if (all || same(defs[i].topic, topic)) {
            mirel_ostream_printf(out, "%s\n", defs[i].help);
            listed = true;
        }
    }
    // An unknown topic is reported but still returns MIREL_CMD_DONE, not an error.
    if (!listed)
        mirel_ostream_printf(out, "Unknown help topic. Try 'help help'.\n");
    return MIREL_CMD_DONE;
}

int mirel_cmd_quit(mirel_cmd_handler_t *, int, char **, int out)
{
    // Returns MIREL_CMD_QUIT instead of DONE, which is how the caller can tell quitting apart from
    // an ordinary command.
    mirel_ostream_printf(out, "cheers!\n");
    return MIREL_CMD_QUIT;
}

// Runs a command file through mirel_source with this same handler, so the file's commands act on
// the same synth, player and router state.
int mirel_cmd_source(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "source: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    // The depth is checked before it is raised, so depths 0 to 15 may enter. At most 16 files are
    // nested, and the 17th source fails before anything is opened.
    if (source_depth >= max_source_depth) {
        mirel_ostream_printf(out, "source: command files nested more than %d deep.\n", max_source_depth);
        return MIREL_CMD_ERROR;
    }

    // The expanded name is used for the open probe, the error message and mirel_source alike, so
    // all three refer to the same path.
    const std::string name = mirel_cmd_expand_home(av[0]);
    // Only asks whether the file can be opened (without waiting for the writer of a pipe).
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
    // The name goes out through mirel_cmd_write_text, with the closing quote as its suffix,
    // instead of through printf.
    if (fd < 0) {
        mirel_ostream_printf(out, "source: cannot open '");
        mirel_cmd_write_text(out, name.c_str(), "'\n");
        return MIREL_CMD_ERROR;
    }
    ::close(fd);

    // Raised just before mirel_source and lowered right after, whatever it returns. Any source
    // command inside the file therefore sees the raised value, and the count is back to its old
    // value when this call ends.
    source_depth++;
    const int result = mirel_source(handler, name.c_str());
    source_depth--;
    // The failing commands of the file have said what went wrong.
    return result < 0 ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

int mirel_cmd_load(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // Accepts "file", "file reset" or "file reset bankofs". With more than three words neither
    // branch runs, so the defaults apply and the extra words are ignored.
    if (ac < 1) {
        mirel_ostream_printf(out, "load: too few arguments\n");
        return MIREL_CMD_ERROR;
    }
    int reset = 1;
    int bankofs = 0;
    // For example, "load x.sf2 0" keeps the current presets. "load x.sf2 0 2" still resets,
    // because reset stays 1 in the three-word form, and it uses offset 2.
    if (ac == 2) {
        reset = mirel_cmd_to_int(av[1]);
        if (reset != 0 && reset != 1) {
            mirel_ostream_printf(out, "load: invalid reset argument %d, only 1 or 0 are allowed\n", reset);
            return MIREL_CMD_ERROR;
        }
    } else if (ac == 3) {
        // With a bank offset the reset word is not looked at: the presets are always selected
        // again, so that the channels see the offset.
        bankofs = mirel_cmd_to_int(av[2]);
        // Zero is refused here only because the three-word form was used. The two-word form
        // already means offset 0.
        if (bankofs == 0) {
            mirel_ostream_printf(out, "load: only non-zero bank offsets are allowed, omit this parameter if zero "
                                      "was intended\n");
            return MIREL_CMD_ERROR;
        }
    }

    const std::string name = mirel_cmd_expand_home(av[0]);
    // The third argument is passed as 0. A negative ID means the load failed and nothing below
    // runs.
    const int id = mirel_synth_sfload(handler->synth, name.c_str(), 0);
    if (id < 0) {
        mirel_ostream_printf(out, "failed to load the SoundFont\n");
        return MIREL_CMD_ERROR;
    }
    mirel_ostream_printf(out, "loaded SoundFont has ID %d and bankofs=%d\n", id, bankofs);
    // The offset is set before program_reset, so the presets that are selected again already
    // include it. Reversing these two calls would let the channels keep banks that ignore the
    // offset.
    if (bankofs != 0)
        mirel_synth_set_bank_offset(handler->synth, id, bankofs);
    if (reset == 1)
        mirel_synth_program_reset(handler->synth);
    return MIREL_CMD_DONE;
}

int mirel_cmd_unload(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // Takes an ID and an optional reset word, which defaults to 1. Unlike load, the reset word is
    // passed on without a 0/1 check, and a third word is ignored with the default kept.
    if (ac < 1) {
        mirel_ostream_printf(out, "unload: too few arguments\n");
        return MIREL_CMD_ERROR;
    }
    if (!mirel_cmd_is_number(av[0])) {
        mirel_ostream_printf(out, "unload: expected a number as argument\n");
        return MIREL_CMD_ERROR;
    }
    const int reset = ac == 2 ? mirel_cmd_to_int(av[1]) : 1;
    if (mirel_synth_sfunload(handler->synth, mirel_cmd_to_int(av[0]), reset) != MIREL_OK) {
        mirel_ostream_printf(out, "failed to unload the SoundFont\n");
        return MIREL_CMD_ERROR;
    }
    return MIREL_CMD_DONE;
}

int mirel_cmd_reload(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "reload: too few arguments\n");
        return MIREL_CMD_ERROR;
    }
    if (!mirel_cmd_is_number(av[0])) {
        mirel_ostream_printf(out, "reload: expected a number as argument\n");
        return MIREL_CMD_ERROR;
    }
    // Only MIREL_FAILED counts as failure here. unload, by contrast, treats any result other than
    // MIREL_OK as failure.
    if (mirel_synth_sfreload(handler->synth, mirel_cmd_to_int(av[0])) == MIREL_FAILED) {
        mirel_ostream_printf(out, "failed to reload the SoundFont\n");
        return MIREL_CMD_ERROR;
    }
    return MIREL_CMD_DONE;
}

int mirel_cmd_fonts(mirel_cmd_handler_t *handler, int, char **, int out)
{
    // The count is read once. The loop walks indices 0..count-1 and prints each font's ID, which
    // may differ from its index.
    const int count = mirel_synth_sfcount(handler->synth);
    if (count == 0) {
        mirel_ostream_printf(out, "no SoundFont loaded (try load)\n");
        return MIREL_CMD_DONE;
    }
    mirel_ostream_printf(out, "ID  Name\n");
    for (int i = 0; i < count; i++) {
        mirel_sfont_t *sfont = mirel_synth_get_sfont(handler->synth, i);
        if (sfont == nullptr) {
            // Another thread unloaded it meanwhile.
            mirel_ostream_printf(out, "sfont is \"NULL\" for index %d\n", i);
            continue;
        }
        // The ID is printed right-aligned in two columns to line up under the "ID" header.
        mirel_ostream_printf(out, "%2d  ", mirel_sfont_get_id(sfont));
        mirel_cmd_write_text(out, or_empty(mirel_sfont_get_name(sfont)), "\n");
    }
    return MIREL_CMD_DONE;
}

// The argument is a font ID, not a list index. Each preset's bank number is printed with the
// font's bank offset added, so with offset 2, bank 0 preset 5 prints as 002-005.
int mirel_cmd_inst(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "inst: too few arguments\n");
        return MIREL_CMD_ERROR;
    }
    if (!mirel_cmd_is_number(av[0])) {
        mirel_ostream_printf(out, "inst: invalid argument\n");
        return MIREL_CMD_ERROR;
    }
    const int id = mirel_cmd_to_int(av[0]);
    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(handler->synth, id);
    if (sfont == nullptr) {
        mirel_ostream_printf(out, "inst: invalid font number\n");
        return MIREL_CMD_ERROR;
    }
    const int offset = mirel_synth_get_bank_offset(handler->synth, id);
    // Starting the iteration resets the font's own cursor before the first call to
    // mirel_sfont_iteration_next. The loop ends when that call returns null.
    mirel_sfont_iteration_start(sfont);
    for (mirel_preset_t *preset = mirel_sfont_iteration_next(sfont); preset != nullptr;
         preset = mirel_sfont_iteration_next(sfont)) {
        mirel_ostream_printf(out, "%03d-%03d %s\n", mirel_preset_get_banknum(preset) + offset,
                             mirel_preset_get_num(preset), or_empty(mirel_preset_get_name(preset)));
    }
    return MIREL_CMD_DONE;
}

int mirel_cmd_channels(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // Verbose only when the first word is exactly "-verbose". Any other words are ignored, and the
    // short listing is shown.
    const bool verbose = ac >= 1 && same(av[0], "-verbose");
    const int count = mirel_synth_count_midi_channels(handler->synth);
    for (int chan = 0; chan < count; chan++) {
        mirel_preset_t *preset = mirel_synth_get_channel_preset(handler->synth, chan);
        if (preset == nullptr) {
            mirel_ostream_printf(out, "chan %d, no preset\n", chan);
        } else if (verbose) {
            // The bank here is the preset's own bank number, without the font's bank offset that
            // inst adds.
            mirel_ostream_printf(out, "chan %d, sfont %d, bank %d, preset %d, %s\n", chan,
                                 mirel_sfont_get_id(mirel_preset_get_sfont(preset)), mirel_preset_get_banknum(preset),
                                 mirel_preset_get_num(preset), or_empty(mirel_preset_get_name(preset)));
        } else {
            mirel_ostream_printf(out, "chan %d, %s\n", chan, or_empty(mirel_preset_get_name(preset)));
        }
    }
    return MIREL_CMD_DONE;
}

int mirel_cmd_interp(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "interp: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    const int method = mirel_cmd_to_int(av[0]);
    // The same 0..7 range as interpc. The method is checked before the synth is touched.
    if (method < 0 || method >= interp_methods) {
        mirel_ostream_printf(out, "interp: Bad value\n");
        return MIREL_CMD_ERROR;
    }
    // Passes -1 where interpc passes a channel number. The synth's status is mapped straight to
    // DONE or ERROR, with no message of its own.
    return mirel_synth_set_interp_method(handler->synth, -1, method) == MIREL_OK ? MIREL_CMD_DONE : MIREL_CMD_ERROR;
}

int mirel_cmd_interpc(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 2) {
        mirel_ostream_printf(out, "interpc: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    const int chan = mirel_cmd_to_int(av[0]);
    const int method = mirel_cmd_to_int(av[1]);
    // The channel is checked against the synth's current channel count before the method is
    // checked, so a bad channel is reported first.
    if (chan < 0 || chan >= mirel_synth_count_midi_channels(handler->synth)) {
        mirel_ostream_printf(out, "interp: Bad value for channel number.\n");
        return MIREL_CMD_ERROR;
    }
    if (method < 0 || method >= interp_methods) {
        mirel_ostream_printf(out, "interp: Bad value for interpolation method.\n");
        return MIREL_CMD_ERROR;
    }
    return mirel_synth_set_interp_method(handler->synth, chan, method) == MIREL_OK ? MIREL_CMD_DONE
                                                                                   : MIREL_CMD_ERROR;
}

int mirel_cmd_gain(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "gain: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    // Parsed as a double, then narrowed to float; the range test runs on the narrowed value.
    const float gain = mirel_cmd_to_float(mirel_cmd_to_double(av[0]));
    // Written so that NaN is refused too.
    if (!(gain >= 0.0f && gain <= 5.0f)) {
        mirel_ostream_printf(out, "gain: value should be between '0' and '5'.\n");
        return MIREL_CMD_ERROR;
    }
    mirel_synth_set_gain(handler->synth, gain);
    return MIREL_CMD_DONE;
}

int mirel_cmd_voice_count(mirel_cmd_handler_t *handler, int, char **, int out)
{
    // Prints the number of voices the synth reports as active at the moment of the call.
    mirel_ostream_printf(out, "voice_count: %d\n", mirel_synth_get_active_voice_count(handler->synth));
    return MIREL_CMD_DONE;
}

int mirel_cmd_reset(mirel_cmd_handler_t *handler, int, char **, int)
{
    // Arguments and the output stream are ignored, and the command always reports success.
    mirel_synth_system_reset(handler->synth);
    return MIREL_CMD_DONE;
}

int mirel_cmd_echo(mirel_cmd_handler_t *, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "echo: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    // Only the first argument is written. Any further words are ignored.
    mirel_cmd_write_text(out, av[0], "\n");
    return MIREL_CMD_DONE;
}

int mirel_cmd_sleep(mirel_cmd_handler_t *, int ac, char **av, int out)
{
    if (ac < 1) {
        mirel_ostream_printf(out, "sleep: too few arguments.\n");
        return MIREL_CMD_ERROR;
    }
    // The value is converted before the numeric check but used only after that check passes.
    const int msec = mirel_cmd_to_int(av[0]);
    // A negative duration would turn into weeks of sleep.
    if (!mirel_cmd_is_number(av[0]) || msec < 0) {
        mirel_ostream_printf(out, "sleep: argument should be a number in ms.\n");
        return MIREL_CMD_ERROR;
    }
    // The cast cannot wrap, because negative values were refused above.
    mirel_sleep_msec(static_cast<unsigned int>(msec));
    return MIREL_CMD_DONE;
}
