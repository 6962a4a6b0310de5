// The built-in commands and the argument helpers they share. Every command has the shape of
// mirel_command_func_t: it writes its text to the output descriptor and returns a command
// result (MIREL_CMD_DONE, MIREL_CMD_ERROR, MIREL_CMD_QUIT).
#pragma once

#include <string>

#include "shell/cmd_handler.h"

// ---- Arguments ----

// True when every character of @p word is a digit, '+', '-' or '.'; this is how commands tell
// numbers from other words (so "", "-" and "1.5" pass and convert like atoi would).
bool mirel_cmd_is_number(const char *word);

// The leading integer of @p word as atoi reads it, 0 when there is none. Values beyond the int
// range saturate instead of wrapping, so that a huge number never turns into a small valid one.
int mirel_cmd_to_int(const char *word);

// The leading floating-point number of @p word as atof reads it.
double mirel_cmd_to_double(const char *word);

// @p value narrowed to single precision; values beyond its range become infinities (NaN stays
// NaN), without the undefined conversion of an out-of-range double.
float mirel_cmd_to_float(double value);

// A file name with a leading "~/" replaced by the value of HOME when that is set.
std::string mirel_cmd_expand_home(const char *name);

// Writes @p text followed by @p suffix in pieces, so that texts longer than the stream's
// formatting buffer arrive whole.
void mirel_cmd_write_text(int out, const char *text, const char *suffix);


// ---- General ----
int mirel_cmd_help(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_quit(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_source(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_load(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_unload(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_reload(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_fonts(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_inst(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_channels(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_interp(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_interpc(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_gain(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_voice_count(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_reset(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_echo(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_sleep(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Events ----
int mirel_cmd_noteon(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_noteoff(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_pitch_bend(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_pitch_bend_range(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_cc(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_prog(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_select(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Settings ----
int mirel_cmd_set(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_get(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_info(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_settings(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Poly/mono, legato, portamento, breath ----
int mirel_cmd_basicchannels(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_resetbasicchannels(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_setbasicchannels(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_channelsmode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_legatomode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_setlegatomode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_portamentomode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_setportamentomode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_breathmode(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_setbreathmode(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Tuning ----
int mirel_cmd_tuning(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_tune(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_settuning(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_resettuning(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_tunings(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_dumptuning(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Router ----
int mirel_cmd_router_clear(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_default(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_begin(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_chan(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_par1(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_par2(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_router_end(mirel_cmd_handler_t *handler, int ac, char **av, int out);

// ---- Player ----
int mirel_cmd_player_start(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_stop(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_cont(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_seek(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_next(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_loop(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_tempo_bpm(mirel_cmd_handler_t *handler, int ac, char **av, int out);
int mirel_cmd_player_tempo_int(mirel_cmd_handler_t *handler, int ac, char **av, int out);
