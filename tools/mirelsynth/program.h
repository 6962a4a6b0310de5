// What the modes of the mirelsynth program share: exit statuses, messages, the command line's
// options and input files, and the steps that set up a synthesizer with its SoundFonts.
//
// main.cpp reads the command line, sorts the files and hands over to one mode; each mode lives
// in a source file of its own and has the signature of run_mode.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <mirelsynth.h>

namespace mirelsynth_cli
{

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_interrupted = 130;

// Set by SIGINT, SIGTERM and SIGHUP once install_signal_handlers() ran.
extern volatile std::sig_atomic_t interrupted;
void install_signal_handlers();

// ---- Messages ----
//
// Every message goes to standard error as "mirelsynth: KIND: TEXT". The library's error
// messages are collected (from any thread) so that a failing operation can name the first one
// as its reason; take_reason() returns it and forgets the rest.

bool quiet();
// The usage line and a pointer to --help, on standard error.
void print_usage();
void error(const std::string &text);
void warning(const std::string &text);
std::string take_reason(const std::string &fallback);
void clear_library_errors();
// Prints the library errors that did not make anything fail.
void flush_library_errors();

// A line that is redrawn in place on a terminal; any other message clears it first.
void show_progress(const std::string &line);
void clear_progress();

std::string format_number(double v);
// "m:ss.t"
std::string clock_text(double seconds);

// ---- Command line ----

struct options {
    std::string output; // -F; empty when playing
    std::string file_type;
    std::string sample_format;
    bool has_quality = false;
    double quality = 0.0;
    int interpolation = -1;       // unset
    int loop = 1;                 // -1: endlessly
    std::string audio_driver;     // -a, a driver of the library's
    int period_size = 0;          // -z; 0 when not given
    bool period_size_set = false; // by -z or -o audio.period-size
    bool lock_memory_set = false; // by -o synth.lock-memory
    bool list_settings = false;
    std::string command_file;     // -f: commands to run before playing
    bool no_shell = false;        // -i
    std::vector<std::string> files;
};

// The command line's files, told apart by their contents.
struct inputs {
    std::vector<std::string> soundfonts;
    std::vector<std::string> midifiles;
};

// ---- Steps the modes share ----

// Refuses MIDI files that cannot be loaded, before anything plays.
bool check_midi_files(const std::vector<std::string> &midifiles);

// Adds the default SoundFont when the command line named none. False (after an error) when
// there is none.
bool choose_soundfonts(mirel_settings_t *settings, inputs &in);

// Loads the SoundFonts in order (later ones take precedence for presets both have). Returns
// exit_ok, or the status to end with after an error.
int load_soundfonts(mirel_synth_t *synth, const std::vector<std::string> &soundfonts);

// "TimGM6mb.sf2, MyBank.sf2"
std::string soundfont_names(const std::vector<std::string> &soundfonts);

// The options that only mean something for the render mode, and the sample format, which the
// audio output takes as "16bits" or "float". Returns exit_ok or exit_usage.
int apply_play_options(mirel_settings_t *settings, const options &opts);

// Runs the command files with @p handler: the user's configuration file and then the system's,
// each when it exists, then -f's file, which must. Their commands answer on standard output.
// Returns exit_ok, or exit_failure after an error when -f's file cannot be read.
int run_command_files(mirel_cmd_handler_t *handler, const options &opts);

// What plays in real time: the synthesizer, a router between the MIDI file player and the
// synthesizer, the audio driver, the player and a command handler over all of them. Deleted in
// the order that keeps the audio thread and the handler away from freed objects.
struct live_session {
    mirel_synth_t *synth = nullptr;
    mirel_midi_router_t *router = nullptr;
    mirel_audio_driver_t *driver = nullptr;
    mirel_player_t *player = nullptr;
    mirel_cmd_handler_t *handler = nullptr;

    live_session() = default;
    live_session(const live_session &) = delete;
    live_session &operator=(const live_session &) = delete;
    ~live_session();
};

// Sets up @p s for the MIDI files of @p in (none is fine: the player is there for the shell's
// player commands), starts the audio and runs the command files. Returns exit_ok, or the status
// to end with after an error.
int open_live_session(mirel_settings_t *settings, const options &opts, inputs &in, live_session &s);

// Stops the player and lets the sounding notes die away, then fades the master gain to
// silence, so that closing the audio output cuts nothing audible.
void quiet_down(live_session &s);

// ---- Modes ----

using run_mode = int (*)(mirel_settings_t *settings, const options &opts, inputs &in);

int render_files(mirel_settings_t *settings, const options &opts, inputs &in); // render.cpp
int play_files(mirel_settings_t *settings, const options &opts, inputs &in);   // play.cpp
int run_shell(mirel_settings_t *settings, const options &opts, inputs &in);    // shell.cpp

} // namespace mirelsynth_cli
