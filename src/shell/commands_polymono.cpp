// Poly/mono commands: basic channels and the channels' mono, legato, portamento and breath
// modes. Commands that take a list of channels check the whole list before doing anything;
// a channel the synthesizer refuses is reported and the others are still done, and the
// command then fails.
#include <cstdio>
#include <cstring>

#include "mirelsynth/synth.h"
#include "shell/commands.h"
#include "utils/sys.h"

namespace
{

// Indexed by a mode masked with & 3, so any mode value maps to one of these four texts.
const char *const mode_texts[] = {"poly omni on (0)", "mono omni on (1)", "poly omni off(2)", "mono omni off(3)"};
// The names setbasicchannels accepts in place of a mode number. Each name's index is its mode
// number.
const char *const mode_names[] = {"poly_omnion", "mono_omnion", "poly_omnioff", "mono_omnioff"};
// Indexed by the legato mode the synth reports. Values outside 0..1 print as "unknown".
const char *const legato_texts[] = {"(0)retrigger", "(1)multi-retrigger"};
// Indexed by the portamento mode. Values outside 0..2 print as "unknown".
const char *const portamento_texts[] = {"(0)each note", "(1)legato only", "(2)staccato only"};

// Breath mode flag bits. setbreathmode sets one bit for each nonzero on/off word, and breathmode
// tests them. For example, "3 1 0 1" gives 0x10 | 0x40 = 0x50 for channel 3.
constexpr int breath_poly = 0x10;
constexpr int breath_mono = 0x20;
constexpr int breath_sync = 0x40;

const char *const invalid_argument = "invalid argument\n";
const char *const too_few_basic = "too few argument, chan mode val [chan mode val]...\n";
const char *const too_few_pairs = "too few argument, chan mode [chan mode]...\n";
const char *const too_few_breath = "too few argument:\nchan 1/0(breath poly) 1/0(breath mono) 1/0(breath sync mono)[..]\n";

// Index of a basic channel mode name, or -1.
int mode_by_name(const char *word)
{
    // Returns 0 to 3 for a known name, or -1 when the word is not a mode name.
    for (int i = 0; i < 4; i++)
        if (std::strcmp(word, mode_names[i]) == 0)
            return i;
    return -1;
}

bool check_channel_list(int ac, char **av, const char *name, int out)
{
    // Every word must be numeric. The first bad one stops the command before any channel is
    // changed or listed. An empty list passes.
    for (int i = 0; i < ac; i++) {
        if (!mirel_cmd_is_number(av[i])) {
            mirel_ostream_printf(out, "%s: %s", name, invalid_argument);
            return false;
        }
    }
    return true;
}

void write_outside(mirel_synth_t *synth, const char *name, int chan, int out)
{
    // Used whenever the synth refuses a channel. It also prints the synth's current channel count.
    mirel_ostream_printf(out, "%s: channel %3d is outside MIDI channel count(%d)\n", name, chan,
                         mirel_synth_count_midi_channels(synth));
}

// The channels a listing command shows: those listed, or all.
int listed_count(mirel_synth_t *synth, int ac)
{
    // With no arguments the listing covers every channel, and index i is channel i. With arguments
    // it covers the listed words in order. For example, "legatomode 3 5" lists channels 3 and 5.
    return ac > 0 ? ac : mirel_synth_count_midi_channels(synth);
}

int listed_channel(int ac, char **av, int i)
{
    return ac > 0 ? mirel_cmd_to_int(av[i]) : i;
}

int write_basic_channels(mirel_synth_t *synth, int out)
{
    // Lists only channels that are their own basic channel, meaning the first channel of their
    // group.
    const int count = mirel_synth_count_midi_channels(synth);
    bool any = false;
    for (int chan = 0; chan < count; chan++) {
        int basic, mode, val;
        // A failed query ends the listing with an error at once, and the lines already printed
        // stay on the output.
        if (mirel_synth_get_basic_channel(synth, chan, &basic, &mode, &val) != MIREL_OK)
            return MIREL_CMD_ERROR;
        if (basic == chan) {
            mirel_ostream_printf(out, "Basic channel:%3d, %s, nbr:%3d\n", chan, mode_texts[mode & 3], val);
            any = true;
        }
    }
    // Shown when no channel is its own basic channel.
    if (!any)
        mirel_ostream_printf(out, "Warning: no basic channels. All MIDI channels are disabled.\n"
                                  "Make use of setbasicchannels to set at least a default basic channel.\n");
    return MIREL_CMD_DONE;
}

// legatomode and portamentomode.
int write_channel_modes(mirel_cmd_handler_t *handler, int ac, char **av, int out, const char *name,
                        const char *header, int (*get)(mirel_synth_t *, int, int *), const char *const *texts,
                        int text_count)
{
    // Channels are checked before the header is printed. A refused channel is reported and the
    // rest are still listed. Any refusal makes the whole command return an error.
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    mirel_ostream_printf(out, "%s", header);
    const int n = listed_count(handler->synth, ac);
    bool refused = false;
    for (int i = 0; i < n; i++) {
        const int chan = listed_channel(ac, av, i);
        int mode;
        if (get(handler->synth, chan, &mode) == MIREL_OK) {
            mirel_ostream_printf(out, "%s: channel %3d, %s\n", name, chan,
                                 mode >= 0 && mode < text_count ? texts[mode] : "unknown");
        } else {
            write_outside(handler->synth, name, chan, out);
            refused = true;
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

// setlegatomode and setportamentomode.
int set_channel_modes(mirel_cmd_handler_t *handler, int ac, char **av, int out, const char *name,
                      int (*set)(mirel_synth_t *, int, int))
{
    // Takes channel/mode pairs. An empty list and a list with a non-numeric word are refused
    // before any pair is applied.
    if (ac == 0) {
        mirel_ostream_printf(out, "%s: %s", name, too_few_pairs);
        return MIREL_CMD_ERROR;
    }
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    // An odd count names the last word as the channel missing its mode. For example,
    // "setlegatomode 0 1 2" reports channel 2.
    if (ac % 2 != 0) {
        mirel_ostream_printf(out, "%s: channel %d, %s\n", name, mirel_cmd_to_int(av[ac - 1]), too_few_pairs);
        return MIREL_CMD_ERROR;
    }
    bool refused = false;
    // Each pair is applied even after an earlier pair was refused. Changes that succeeded are kept
    // when the command returns an error.
    for (int i = 0; i < ac; i += 2) {
        const int chan = mirel_cmd_to_int(av[i]);
        const int mode = mirel_cmd_to_int(av[i + 1]);
        if (set(handler->synth, chan, mode) != MIREL_OK) {
            mirel_ostream_printf(out, "%s: channel %3d, mode %3d, %s", name, chan, mode, invalid_argument);
            refused = true;
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

} // namespace

int mirel_cmd_basicchannels(mirel_cmd_handler_t *handler, int, char **, int out)
{
    // Prints the synth's basic channel listing.
    return write_basic_channels(handler->synth, out);
}

int mirel_cmd_resetbasicchannels(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "resetbasicchannels";
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    bool refused = false;
    if (ac == 0) {
        // Passes -1 in place of a channel when no channels are listed.
        mirel_synth_reset_basic_channel(handler->synth, -1);
    } else {
        for (int i = 0; i < ac; i++) {
            const int chan = mirel_cmd_to_int(av[i]);
            if (mirel_synth_reset_basic_channel(handler->synth, chan) != MIREL_OK) {
                mirel_ostream_printf(out, "%s: channel %3d, %s", name, chan, invalid_argument);
                refused = true;
            }
        }
    }
    // The listing is printed even after a refusal. A refusal wins over the listing's own result.
    const int result = write_basic_channels(handler->synth, out);
    return refused ? MIREL_CMD_ERROR : result;
}

int mirel_cmd_setbasicchannels(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "setbasicchannels";
    // An empty argument list skips validation entirely.
    if (ac == 0) {
        // The default: one basic channel 0 in omni-on poly mode covering every channel.
        mirel_synth_reset_basic_channel(handler->synth, -1);
        mirel_synth_set_basic_channel(handler->synth, 0, 0, 0);
        return MIREL_CMD_DONE;
    }
    for (int i = 0; i < ac; i++) {
        // A mode name is accepted only in the middle word of each chan/mode/val triple. For
        // example, "0 mono_omnioff 4" is valid, but a name in a channel or count position is
        // refused.
        const bool mode_word = i % 3 == 1 && mode_by_name(av[i]) >= 0;
        if (!mode_word && !mirel_cmd_is_number(av[i])) {
            mirel_ostream_printf(out, "%s: %s", name, invalid_argument);
            return MIREL_CMD_ERROR;
        }
    }
    // If the count is not a multiple of three, av[ac - ac % 3] is the first word of the unfinished
    // triple. With five words that is av[3].
    if (ac % 3 != 0) {
        mirel_ostream_printf(out, "%s: channel %d, %s\n", name, mirel_cmd_to_int(av[ac - ac % 3]), too_few_basic);
        return MIREL_CMD_ERROR;
    }
    bool refused = false;
    for (int i = 0; i < ac; i += 3) {
        const int chan = mirel_cmd_to_int(av[i]);
        const int by_name = mode_by_name(av[i + 1]);
        // A word that is not a mode name is read as a number. It passed the numeric check above.
        const int mode = by_name >= 0 ? by_name : mirel_cmd_to_int(av[i + 1]);
        const int val = mirel_cmd_to_int(av[i + 2]);
        if (mirel_synth_set_basic_channel(handler->synth, chan, mode, val) != MIREL_OK) {
            mirel_ostream_printf(out, "%s: channel %3d, mode %3d, nbr %3d, %s", name, chan, mode, val,
                                 invalid_argument);
            refused = true;
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

int mirel_cmd_channelsmode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "channelsmode";
    const char *header = "Channel    , Status , Type         , Mode            , Nbr of channels\n";
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    mirel_ostream_printf(out, "%s", header);
    const int n = listed_count(handler->synth, ac);
    bool refused = false;
    for (int i = 0; i < n; i++) {
        const int chan = listed_channel(ac, av, i);
        int basic, mode, val;
        // A refused channel is reported and the header is printed again when more rows follow, so
        // those rows are headed. A negative basic channel means the channel is disabled.
        if (mirel_synth_get_basic_channel(handler->synth, chan, &basic, &mode, &val) != MIREL_OK) {
            write_outside(handler->synth, name, chan, out);
            if (i < n - 1)
                mirel_ostream_printf(out, "%s", header);
            refused = true;
        } else if (basic < 0) {
            mirel_ostream_printf(out, "channel:%3d, disabled\n", chan);
        } else if (basic == chan) {
            char nbr[32];
            // The count is formatted into a string first, so the last column is a %s in both the
            // basic and member rows.
            std::snprintf(nbr, sizeof nbr, "nbr:%3d", val);
            mirel_ostream_printf(out, "channel:%3d, enabled, %-13s, %-16s, %s\n", chan, "basic channel",
                                 mode_texts[mode & 3], nbr);
        } else {
            mirel_ostream_printf(out, "channel:%3d, enabled, %-13s, %-16s, %s\n", chan, "--",
                                 (mode & 1) ? "mono" : "poly", "--");
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

int mirel_cmd_legatomode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // Passes the legato getter with its two texts, so modes 0 and 1 have names.
    return write_channel_modes(handler, ac, av, out, "legatomode", "Channel    , legato mode\n",
                               mirel_synth_get_legato_mode, legato_texts, 2);
}

int mirel_cmd_setlegatomode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_channel_modes(handler, ac, av, out, "setlegatomode", mirel_synth_set_legato_mode);
}

int mirel_cmd_portamentomode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    // Passes the portamento getter with its three texts.
    return write_channel_modes(handler, ac, av, out, "portamentomode", "Channel    , portamento mode\n",
                               mirel_synth_get_portamento_mode, portamento_texts, 3);
}

int mirel_cmd_setportamentomode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    return set_channel_modes(handler, ac, av, out, "setportamentomode", mirel_synth_set_portamento_mode);
}

int mirel_cmd_breathmode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "breathmode";
    const char *header = "Channel    , poly breath , mono breath , breath sync\n";
    // Shares the listing rules of channelsmode: validate, header, one row per channel, and the
    // header repeated after a refused channel that is not the last.
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    mirel_ostream_printf(out, "%s", header);
    const int n = listed_count(handler->synth, ac);
    bool refused = false;
    for (int i = 0; i < n; i++) {
        const int chan = listed_channel(ac, av, i);
        int mode;
        if (mirel_synth_get_breath_mode(handler->synth, chan, &mode) == MIREL_OK) {
            // Each column is on or off according to one flag bit of the mode the synth returns.
            mirel_ostream_printf(out, "channel:%3d, %-12s, %-12s, %-11s\n", chan, (mode & breath_poly) ? "on" : "off",
                                 (mode & breath_mono) ? "on" : "off", (mode & breath_sync) ? "on" : "off");
        } else {
            write_outside(handler->synth, name, chan, out);
            if (i < n - 1)
                mirel_ostream_printf(out, "%s", header);
            refused = true;
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}

int mirel_cmd_setbreathmode(mirel_cmd_handler_t *handler, int ac, char **av, int out)
{
    const char *name = "setbreathmode";
    // Takes groups of four words: a channel and three on/off words.
    if (ac == 0) {
        mirel_ostream_printf(out, "%s: %s", name, too_few_breath);
        return MIREL_CMD_ERROR;
    }
    if (!check_channel_list(ac, av, name, out))
        return MIREL_CMD_ERROR;
    // With an incomplete last group, av[ac - ac % 4] is the channel that starts it. With six words
    // that is av[4].
    if (ac % 4 != 0) {
        mirel_ostream_printf(out, "%s: channel %d, %s\n", name, mirel_cmd_to_int(av[ac - ac % 4]), too_few_breath);
        return MIREL_CMD_ERROR;
    }
    bool refused = false;
    for (int i = 0; i < ac; i += 4) {
        const int chan = mirel_cmd_to_int(av[i]);
        int flags = 0;
        if (mirel_cmd_to_int(av[i + 1]) != 0)
            flags |= breath_poly;
        if (mirel_cmd_to_int(av[i + 2]) != 0)
            flags |= breath_mono;
        if (mirel_cmd_to_int(av[i + 3]) != 0)
            flags |= breath_sync;
        // A refused channel is reported with write_outside, and the remaining groups are still
        // applied.
        if (mirel_synth_set_breath_mode(handler->synth, chan, flags) != MIREL_OK) {
            write_outside(handler->synth, name, chan, out);
            refused = true;
        }
    }
    return refused ? MIREL_CMD_ERROR : MIREL_CMD_DONE;
}
