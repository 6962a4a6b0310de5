// mirelsynth: plays MIDI files with SoundFont 2 instruments.
//
//   mirelsynth [options] [SOUNDFONT ...] [MIDIFILE ...]
//
// Files are told apart by their contents. This file reads the command line, sorts the files
// and hands over to the mode the command line asks for; each mode has a source file of its own
// (render.cpp, play.cpp).
#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <mirelsynth.h>
#include <sndfile.h>

#include "program.h"

namespace mirelsynth_cli
{

// Set by on_signal on SIGINT, SIGTERM or SIGHUP and polled between steps by load_soundfonts and
// run_command_files. It is volatile sig_atomic_t so that the handler's write is seen by the main
// flow, and it is declared outside the anonymous namespace so code beyond this file can read it.
volatile std::sig_atomic_t interrupted = 0;

namespace
{

// Where General MIDI banks live on Debian-like systems, and the name the distribution's
// alternatives system gives to the preferred one.
constexpr const char *system_bank_dir = "/usr/share/sounds/sf2";
// find_default_soundfont tries this name first. It also leaves this name out of the directory
// scan, so the same bank is never tried twice.
constexpr const char *system_bank_alias = "default-GM.sf2";

// print_usage and print_help both print this text, so the two always show the same synopsis.
constexpr const char *usage_line = "mirelsynth [OPTION]... [SOUNDFONT]... [MIDIFILE]... [-F OUTFILE]";

// Only stores the flag, because little else may be done inside a signal handler. It has C linkage
// because sigaction takes a plain C handler.
extern "C" void on_signal(int)
{
    interrupted = 1;
}

// ---- Messages ----
//
// The library reports failures as a result plus a log message. The program collects error
// messages and names the first one as the reason when an operation fails, so that each
// failure reads as one line; errors that did not make anything fail are shown afterwards.
// While playing, the library also logs from its audio thread: the state below is shared
// under a lock.

// The audio output says so at info level when it plays into no device; the user should hear
// about that without -v.
constexpr const char *no_device_notice = "Audio output: no sound device";

// quiet and verbose are written while the command line is parsed. The lock guards progress_shown
// and errors, which log_sink may touch from the library's audio thread while the main thread
// prints.
struct message_state {
    bool quiet = false;   // set while reading the command line, read-only afterwards
    bool verbose = false; // likewise
    std::mutex lock;
    // True while a progress line with no newline is on stderr. Every printed line erases it first,
    // so that messages never run into it.
    bool progress_shown = false;
    // Error and fatal messages from the library, in arrival order, since the last clear.
    // take_reason uses only the first one and flush_library_errors prints them all.
    std::vector<std::string> errors;
};

message_state messages;

// The caller must hold messages.lock. "\r\033[K" moves to the start of the line and erases to its
// end with the ANSI erase-line sequence, removing the progress text.
void clear_progress_locked()
{
    if (messages.progress_shown) {
        std::fputs("\r\033[K", stderr);
        messages.progress_shown = false;
    }
}

// Caller holds the lock. The kind prefix follows the program name, so kind "warning: " with text
// "x" prints "mirelsynth: warning: x".
void print_line_locked(const char *kind, const char *text)
{
    clear_progress_locked();
    std::fprintf(stderr, "mirelsynth: %s%s\n", kind, text);
}

// The locking form of print_line_locked, for callers on the main thread.
void print_line(const char *kind, const char *text)
{
    std::lock_guard<std::mutex> hold(messages.lock);
    print_line_locked(kind, text);
}

// With MIREL_AUDIO_STATS set, the audio output reports its callback timing when it closes; that
// report is shown without -v, which would also print every voice stolen on the audio thread.
bool output_stats_asked()
{
    // A function-local static, so the environment is read once, on first use, and C++ makes that
    // first initialization thread-safe even when the audio thread gets there first.
    static const bool asked = std::getenv("MIREL_AUDIO_STATS") != nullptr;
    return asked;
}

// Sorts library messages by level. Errors are kept for take_reason instead of printed. Warnings
// are printed unless -q is given. Info is printed with -v, and without it only for the no-device
// notice (as a warning) or for "Audio output: " lines when MIREL_AUDIO_STATS is set. Any other
// level prints only with -v, as debug.
extern "C" void log_sink(int level, const char *message, void *)
{
    // Called from inside the library, on any of its threads: nothing may escape from here.
    try {
        std::lock_guard<std::mutex> hold(messages.lock);
        switch (level) {
        case MIREL_LOG_FATAL:
        // Kept but not printed, so that a failing call can show its first error as the single
        // reason line.
        case MIREL_LOG_ERROR: messages.errors.emplace_back(message); break;
        case MIREL_LOG_WARN:
            if (!messages.quiet)
                print_line_locked("warning: ", message);
            break;
        case MIREL_LOG_INFO:
            // A prefix match, so a notice that carries more text after no_device_notice still
            // counts as that notice.
            if (std::strncmp(message, no_device_notice, std::strlen(no_device_notice)) == 0) {
                if (!messages.quiet)
                    print_line_locked("warning: ", message);
            } else if (messages.verbose || (output_stats_asked() && std::strncmp(message, "Audio output: ", 14) == 0)) {
                print_line_locked("", message);
            }
            break;
        default:
            if (messages.verbose)
                print_line_locked("debug: ", message);
            break;
        }
    } catch (...) {
    }
}

// Registers log_sink for each level value from MIREL_LOG_FATAL up to, but not including,
// MIREL_LOG_LAST. run calls it before creating anything, so even a failure to create the settings
// has its reason collected.
void install_log_sinks()
{
    for (int level = MIREL_LOG_FATAL; level < MIREL_LOG_LAST; level++)
        mirel_set_log_function(level, log_sink, nullptr);
}

} // namespace

// Goes to stderr, unlike print_help, which writes to stdout.
void print_usage()
{
    std::fprintf(stderr, "Usage: %s\nTry 'mirelsynth --help' for more information.\n", usage_line);
}

// The empty braces zero the struct, so sa_flags is 0: SA_RESTART is not set, and blocking system
// calls interrupted by these signals return EINTR instead of resuming. No other signals are
// blocked while the handler runs.
void install_signal_handlers()
{
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool quiet()
{
    return messages.quiet;
}

// Printed even with -q, which silences only warnings and info.
void error(const std::string &text)
{
    print_line("error: ", text.c_str());
}

// With -q the warning is dropped entirely, not kept for later.
void warning(const std::string &text)
{
    if (!messages.quiet)
        print_line("warning: ", text.c_str());
}

// Returns the first collected library error, or fallback when there is none, and empties the list
// in both cases. For example, if the library logged "A" then "B", the result is "A" and "B" is
// discarded, so it cannot be blamed for a later failure.
std::string take_reason(const std::string &fallback)
{
    std::lock_guard<std::mutex> hold(messages.lock);
    std::string reason = messages.errors.empty() ? fallback : messages.errors.front();
    messages.errors.clear();
    return reason;
}

// Called just before a library operation so that take_reason afterwards reports only what that
// operation logged.
void clear_library_errors()
{
    std::lock_guard<std::mutex> hold(messages.lock);
    messages.errors.clear();
}

// Prints errors that did not cause a failure, without the "error: " prefix, then empties the list.
void flush_library_errors()
{
    std::lock_guard<std::mutex> hold(messages.lock);
    for (const std::string &text : messages.errors)
        print_line_locked("", text.c_str());
    messages.errors.clear();
}

// Leaves the line without a newline and marks it shown, so the next message erases it first.
// stderr is flushed because the text does not end a line.
void show_progress(const std::string &line)
{
    std::lock_guard<std::mutex> hold(messages.lock);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    messages.progress_shown = true;
}

void clear_progress()
{
    std::lock_guard<std::mutex> hold(messages.lock);
    clear_progress_locked();
}

// %g keeps short forms: 0.2 gives "0.2", 44100 gives "44100", and 1000000 gives "1e+06".
std::string format_number(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Minutes, two-digit seconds and truncated tenths: 125.37 gives whole 125, so 125/60 = 2, 125%60 =
// 5, and (0.37*10) truncates to 3, giving "2:05.3".
std::string clock_text(double seconds)
{
    char buf[32];
    long whole = static_cast<long>(seconds);
    std::snprintf(buf, sizeof buf, "%ld:%02ld.%01ld", whole / 60, whole % 60,
                  static_cast<long>((seconds - whole) * 10));
    return buf;
}

namespace
{

// ---- Command line ----

enum long_only { opt_quality = 1000, opt_list_settings };

// The leading colon tells a missing value apart from an unknown option.
const char short_options[] = ":F:T:e:a:z:r:g:p:R:C:c:I:l:o:f:iqvVh";

// Each long option returns the same value as its short letter, so one switch handles both
// spellings. --quality and --list-settings have no letter and use the enum values from 1000,
// beyond any character. The all-null entry ends the table, as getopt_long requires.
const option long_options[] = {
    {"fast-render", required_argument, nullptr, 'F'},
    {"file-type", required_argument, nullptr, 'T'},
    {"sample-format", required_argument, nullptr, 'e'},
    {"quality", required_argument, nullptr, opt_quality},
    {"audio-driver", required_argument, nullptr, 'a'},
    {"period-size", required_argument, nullptr, 'z'},
    {"sample-rate", required_argument, nullptr, 'r'},
    {"gain", required_argument, nullptr, 'g'},
    {"polyphony", required_argument, nullptr, 'p'},
    {"reverb", required_argument, nullptr, 'R'},
    {"chorus", required_argument, nullptr, 'C'},
    {"cpu-cores", required_argument, nullptr, 'c'},
    {"interpolation", required_argument, nullptr, 'I'},
    {"loop", required_argument, nullptr, 'l'},
    {"option", required_argument, nullptr, 'o'},
    {"commands", required_argument, nullptr, 'f'},
    {"no-shell", no_argument, nullptr, 'i'},
    {"list-settings", no_argument, nullptr, opt_list_settings},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Rejects empty text, trailing characters ("12abc" stops at 'a') and values outside 32-bit int.
// The explicit bounds matter where long is 64 bits, since strtol would then accept 3000000000.
// Leading spaces pass, because strtol skips them.
bool parse_int(const char *text, int &value)
{
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < -2147483647L - 1 || v > 2147483647L)
        return false;
    value = static_cast<int>(v);
    return true;
}

// strtod accepts "inf" and "nan", so isfinite refuses them. Trailing text and overflow are refused
// as in parse_int.
bool parse_double(const char *text, double &value)
{
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// Case-insensitive, so "YES" gives 1 and "Off" gives 0. Any other word, including "2", fails and
// leaves value untouched.
bool parse_switch(const char *text, int &value)
{
    static const char *const on[] = {"on", "yes", "true", "1"};
    static const char *const off[] = {"off", "no", "false", "0"};
    for (const char *word : on)
        if (strcasecmp(text, word) == 0) {
            value = 1;
            return true;
        }
    for (const char *word : off)
        if (strcasecmp(text, word) == 0) {
            value = 0;
            return true;
        }
    return false;
}

// Whether @p value is one of the options of the string setting @p name.
bool is_option(mirel_settings_t *settings, const std::string &name, const std::string &value)
{
    // The search state goes to the C callback through its void pointer. The lambda captures
    // nothing, so it converts to a plain function pointer.
    struct search {
        const std::string *value;
        bool found;
    } s{&value, false};
    mirel_settings_foreach_option(settings, name.c_str(), &s, [](void *data, const char *, const char *option) {
        auto *sp = static_cast<search *>(data); // compares only: cannot throw
        if (*sp->value == option)
            sp->found = true;
    });
    return s.found;
}

// "oboe, opensles"
std::string option_list(mirel_settings_t *settings, const std::string &name, const char *separator)
{
    // The joined list comes back as allocated memory, which is released with mirel_free once it
    // has been copied. A null result becomes an empty list.
    char *choices = mirel_settings_option_concat(settings, name.c_str(), separator);
    std::string list = choices ? choices : "";
    mirel_free(choices);
    return list;
}

// Sets one setting from text, by the setting's own type. The store decides about ranges.
bool apply_setting(mirel_settings_t *settings, const std::string &name, const std::string &value, std::string &problem)
{
    // Dispatches on the type the store reports for the name. Range checks are left to the set
    // calls, and the limits are only fetched afterwards, to word the message.
    const char *n = name.c_str();
    const char *v = value.c_str();
    switch (mirel_settings_get_type(settings, n)) {
    case MIREL_SETTINGS_TYPE_INT: {
        int hints = 0;
        mirel_settings_get_hints(settings, n, &hints);
        int parsed;
        // Integers hinted as boolean take on/off words, so "-R yes" stores 1. Other integers need
        // a whole number, so "-p 2.5" is refused here.
        bool ok = (hints & MIREL_HINT_BOOLEAN) ? parse_switch(v, parsed) : parse_int(v, parsed);
        if (!ok) {
            problem = "bad value '" + value + "' for " + name +
                      ((hints & MIREL_HINT_BOOLEAN) ? " (expected on or off)" : " (expected a whole number)");
            return false;
        }
        // A number that parses but falls outside the store's limits is refused by setint. The
        // message then quotes the setting's own limits, read with getint_range.
        if (mirel_settings_setint(settings, n, parsed) != MIREL_OK) {
            int lo = 0, hi = 0;
            mirel_settings_getint_range(settings, n, &lo, &hi);
            problem = "value " + value + " out of range for " + name + " (" + std::to_string(lo) + " to " +
                      std::to_string(hi) + ")";
            return false;
        }
        return true;
    }
    case MIREL_SETTINGS_TYPE_NUM: {
        double parsed;
        if (!parse_double(v, parsed)) {
            problem = "bad value '" + value + "' for " + name + " (expected a number)";
            return false;
        }
        if (mirel_settings_setnum(settings, n, parsed) != MIREL_OK) {
            double lo = 0, hi = 0;
            mirel_settings_getnum_range(settings, n, &lo, &hi);
            problem = "value " + value + " out of range for " + name + " (" + format_number(lo) + " to " +
                      format_number(hi) + ")";
            return false;
        }
        return true;
    }
    case MIREL_SETTINGS_TYPE_STR: {
        // The store takes any string; a setting with a fixed list of options should not.
        if (mirel_settings_option_count(settings, n) > 0 && !is_option(settings, name, value)) {
            problem = "bad value '" + value + "' for " + name + " (one of: " + option_list(settings, name, ", ") + ")";
            return false;
        }
        if (mirel_settings_setstr(settings, n, v) != MIREL_OK) {
            problem = "cannot set " + name;
            return false;
        }
        return true;
    }
    // Every type other than int, num and str lands here and is reported as an unknown setting.
    default: problem = "unknown setting '" + name + "' (see --list-settings)"; return false;
    }
}

// Accepts a name or its number, case-insensitively, and maps both to the method codes 0, 1, 4 and
// 7. Any other number, such as "2", is refused.
bool parse_interpolation(const char *text, int &method)
{
    struct name {
        const char *word;
        int method;
    };
    static const name names[] = {{"none", 0},  {"0", 0}, {"linear", 1}, {"1", 1},
                                 {"cubic", 4}, {"4", 4}, {"sinc", 7},   {"7", 7}};
    for (const name &n : names)
        if (strcasecmp(text, n.word) == 0) {
            method = n.method;
            return true;
        }
    return false;
}

// Shows a setting's default, not its current value: booleans as on/off, numbers through
// format_number. Every type other than int and num is read as a string default.
std::string setting_default_text(mirel_settings_t *settings, const char *name)
{
    switch (mirel_settings_get_type(settings, name)) {
    case MIREL_SETTINGS_TYPE_INT: {
        int hints = 0, v = 0;
        mirel_settings_get_hints(settings, name, &hints);
        mirel_settings_getint_default(settings, name, &v);
        if (hints & MIREL_HINT_BOOLEAN)
            return v ? "on" : "off";
        return std::to_string(v);
    }
    case MIREL_SETTINGS_TYPE_NUM: {
        double v = 0;
        mirel_settings_getnum_default(settings, name, &v);
        return format_number(v);
    }
    default: {
        char *v = nullptr;
        mirel_settings_getstr_default(settings, name, &v);
        return v ? v : "";
    }
    }
}

// "64 to 8192"
std::string range_text(mirel_settings_t *settings, const char *name)
{
    // Integer limits joined as "lo to hi", for example "64 to 8192".
    int lo = 0, hi = 0;
    mirel_settings_getint_range(settings, name, &lo, &hi);
    return std::to_string(lo) + " to " + std::to_string(hi);
}

// The driver shown as default is the current audio.driver value, so an -a given before -h appears
// there. Every other default comes from the store's defaults, not from options given earlier.
void print_help(mirel_settings_t *settings)
{
    auto def = [settings](const char *name) { return setting_default_text(settings, name); };
    char *driver = nullptr;
    mirel_settings_dupstr(settings, "audio.driver", &driver);
    std::string default_driver = driver ? driver : "";
    mirel_free(driver);
    // The thirteen %s in the text must match the thirteen arguments below in order. The c_str
    // temporaries live until the end of this statement, which is as long as printf needs them.
    std::printf("Usage: %s\n"
                "Play MIDI files with SoundFont 2 instruments in real time, or render them to an audio\n"
                "file faster than real time (-F). SoundFonts and MIDI files are told apart by their\n"
                "contents; MIDI files play in order.\n"
                "\n"
                "Without -F the program reads commands (noteon 0 60 100, prog 0 19, set synth.gain 0.5,\n"
                "help, quit) from its input while the MIDI files play, unless -i is given or MIDI\n"
                "files are given and the input is not a terminal; then it plays the files and ends.\n"
                "Before that it runs $HOME/.mirelsynth, then /etc/mirelsynth.conf, when present,\n"
                "then the file of -f.\n"
                "  -f, --commands=FILE        run the commands in FILE first\n"
                "  -i, --no-shell             read no commands from the input\n"
                "\n"
                "Playing (without -F):\n"
                "  -a, --audio-driver=NAME    %s (default %s)\n"
                "  -z, --period-size=N        frames per audio period, %s (default %s); also sets\n"
                "                             MIREL_AUDIO_BURST=N unless the environment has it\n"
                "  -e, --sample-format=FMT    s16 or float (default: audio.sample-format)\n"
                "  -l, --loop=N               play the MIDI files N times, -1 endlessly (default 1)\n"
                "\n"
                "Rendering to a file:\n"
                "  -F, --fast-render=FILE     render the MIDI files into FILE\n"
                "  -T, --file-type=TYPE       wav, flac, ogg or raw (default: from FILE's extension)\n"
                "  -e, --sample-format=FMT    s16, s24 or float (default: s16); WAV takes all three,\n"
                "                             FLAC s16 and s24, raw s16 only\n"
                "      --quality=Q            Ogg Vorbis quality, 0.0 (smallest) to 1.0 (best)\n"
                "  -z, --period-size=N        frames per rendered block (default 1024)\n"
                "  -l, --loop=N               play the MIDI files N times (default 1)\n"
                "\n"
                "Synthesizer:\n"
                "  -r, --sample-rate=HZ       sample rate (default %s)\n"
                "  -g, --gain=GAIN            master gain, 0 to 10 (default %s)\n"
                "  -p, --polyphony=N          most voices sounding at once (default %s)\n"
                "  -R, --reverb=on|off        reverb (default %s)\n"
                "  -C, --chorus=on|off        chorus (default %s)\n"
                "  -c, --cpu-cores=N          rendering threads (default %s); with more than one the\n"
                "                             output may differ between runs in the last bit\n"
                "  -I, --interpolation=METHOD none, linear, cubic or sinc (default cubic)\n"
                "  -o, --option NAME=VALUE    set any setting (repeatable)\n"
                "      --list-settings        list every setting with its value and range, and exit\n"
                "\n"
                "General:\n"
                "  -q, --quiet                print nothing but errors\n"
                "  -v, --verbose              print the synthesizer's events and debug messages\n"
                "  -V, --version              print the version and exit\n"
                "  -h, --help                 print this help and exit\n"
                "\n"
                "Without a SOUNDFONT, synth.default-soundfont (%s) is used,\n"
                "or else a General MIDI bank from %s.\n"
                "Playing ends at the end of the playlist, or at Ctrl-C. The sound goes to ALSA's\n"
                "device MIREL_AUDIO_DEVICE (default \"default\"); when none opens, the program plays\n"
                "silently in real time. MIREL_AUDIO_BACKEND=alsa or null forces either.\n"
                "Exit status: 0 success, 1 failure, 2 bad command line, 130 interrupted.\n",
                usage_line, option_list(settings, "audio.driver", " or ").c_str(), default_driver.c_str(),
                range_text(settings, "audio.period-size").c_str(), def("audio.period-size").c_str(),
                def("synth.sample-rate").c_str(), def("synth.gain").c_str(), def("synth.polyphony").c_str(),
                def("synth.reverb.active").c_str(), def("synth.chorus.active").c_str(), def("synth.cpu-cores").c_str(),
                def("synth.default-soundfont").c_str(), system_bank_dir);
}

void print_version()
{
    // Prints the library's version and the version of libsndfile, which writes the audio files.
    std::printf("mirelsynth %s\n", mirel_version_str());
    std::printf("audio files written with %s\n", sf_version_string());
}

// Lists names and types first inside the library's loop, then reads and formats each value outside
// it. A failed allocation inside the loop is rethrown afterwards as bad_alloc, which main reports
// as out of memory.
void list_settings(mirel_settings_t *settings)
{
    // Names first, text afterwards: nothing that can throw runs inside the library's loop.
    struct collected {
        std::vector<std::pair<std::string, int>> names;
        bool failed = false;
    } c;
    // The catch stops an exception from unwinding through the library's C frames; the failure is
    // recorded instead.
    mirel_settings_foreach(settings, &c, [](void *data, const char *name, int type) {
        auto *cp = static_cast<collected *>(data);
        try {
            cp->names.emplace_back(name, type);
        } catch (...) {
            cp->failed = true;
        }
    });
    if (c.failed)
        throw std::bad_alloc();
    // One line per setting, for example "synth.reverb.active = on  (on/off)" or "synth.gain = 0.5
    // (number, 0 to 10)". Strings are quoted, and their options are added when they have any.
    for (const auto &[setting, type] : c.names) {
        const char *name = setting.c_str();
        std::string line = setting + " = ";
        if (type == MIREL_SETTINGS_TYPE_INT) {
            int hints = 0, v = 0, lo = 0, hi = 0;
            mirel_settings_get_hints(settings, name, &hints);
            mirel_settings_getint(settings, name, &v);
            if (hints & MIREL_HINT_BOOLEAN) {
                line += v ? "on" : "off";
                line += "  (on/off)";
            } else {
                mirel_settings_getint_range(settings, name, &lo, &hi);
                line += std::to_string(v) + "  (integer, " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
            }
        } else if (type == MIREL_SETTINGS_TYPE_NUM) {
            double v = 0, lo = 0, hi = 0;
            mirel_settings_getnum(settings, name, &v);
            mirel_settings_getnum_range(settings, name, &lo, &hi);
            line += format_number(v) + "  (number, " + format_number(lo) + " to " + format_number(hi) + ")";
        } else {
            char *v = nullptr;
            mirel_settings_dupstr(settings, name, &v);
            line += "\"" + std::string(v ? v : "") + "\"";
            mirel_free(v);
            if (mirel_settings_option_count(settings, name) > 0) {
                char *choices = mirel_settings_option_concat(settings, name, ", ");
                line += "  (one of: " + std::string(choices ? choices : "") + ")";
                mirel_free(choices);
            }
        }
        std::printf("%s\n", line.c_str());
    }
}

// How the user wrote the option getopt_long just complained about.
std::string option_text(char **argv)
{
    // argv[optind - 1] is the argument getopt_long just read. A long option is cut at '=', so
    // "--frobnicate=3" reports "--frobnicate". A printable optopt reports only the bad letter, so
    // "-qx" reports "-x". Any other case reports the whole argument.
    const char *last = argv[optind - 1];
    if (std::strncmp(last, "--", 2) == 0)
        return std::string(last, std::strcspn(last, "="));
    if (optopt > ' ' && optopt < 127)
        return std::string("-") + static_cast<char>(optopt);
    return last;
}

// Parses the command line into @p opts, applying settings as they come so that a later
// option wins. Returns -1 to go on, or an exit status.
int parse_command_line(int argc, char **argv, mirel_settings_t *settings, options &opts)
{
    // Short options that are settings in disguise.
    struct alias {
        int option;
        const char *setting;
    };
    static const alias aliases[] = {
        {'r', "synth.sample-rate"},   {'g', "synth.gain"},          {'p', "synth.polyphony"},
        {'R', "synth.reverb.active"}, {'C', "synth.chorus.active"}, {'c', "synth.cpu-cores"},
    };

    // Stops getopt_long printing its own messages; the ':' and '?' cases below word them instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        std::string problem;
        const alias *a = nullptr;
        // Options listed in aliases go straight into the store by setting name. For example, "-g
        // 0.5" sets synth.gain, and a later "-o synth.gain=2" overrides it, because each option is
        // applied as it is read.
        for (const alias &candidate : aliases)
            if (candidate.option == c)
                a = &candidate;
        if (a != nullptr) {
            if (!apply_setting(settings, a->setting, optarg, problem)) {
                error(problem);
                return exit_usage;
            }
            continue;
        }
        switch (c) {
        case 'F':
            opts.output = optarg;
            if (opts.output.empty()) {
                error("empty output file name");
                return exit_usage;
            }
            break;
        // Stored unchecked here; the mode that uses them decides what they allow.
        case 'T': opts.file_type = optarg; break;
        case 'e': opts.sample_format = optarg; break;
        case opt_quality:
            // Any number from 0.0 to 1.0 inclusive; has_quality records that one was given at all.
            if (!parse_double(optarg, opts.quality) || opts.quality < 0.0 || opts.quality > 1.0) {
                error(std::string("bad quality '") + optarg + "' (expected 0.0 to 1.0)");
                return exit_usage;
            }
            opts.has_quality = true;
            break;
        case 'I':
            if (!parse_interpolation(optarg, opts.interpolation)) {
                error(std::string("bad interpolation '") + optarg + "' (none, linear, cubic or sinc)");
                return exit_usage;
            }
            break;
        case 'a':
            // Checked against the driver's option list before setting. If the list is empty, every
            // name is refused.
            if (!is_option(settings, "audio.driver", optarg)) {
                error(std::string("unknown audio driver '") + optarg +
                      "' (one of: " + option_list(settings, "audio.driver", ", ") + ")");
                return exit_usage;
            }
            mirel_settings_setstr(settings, "audio.driver", optarg);
            opts.audio_driver = optarg;
            break;
        case 'z':
            // The store applies its range check. Once the text has been accepted, it is parsed
            // again so opts keeps the number too.
            if (!apply_setting(settings, "audio.period-size", optarg, problem)) {
                error(problem);
                return exit_usage;
            }
            parse_int(optarg, opts.period_size);
            opts.period_size_set = true;
            break;
        case 'l':
            // Endless looping (-1) is for playing; the render mode refuses it.
            if (!parse_int(optarg, opts.loop) || (opts.loop < 1 && opts.loop != -1)) {
                error(std::string("bad loop count '") + optarg + "' (a whole number from 1, or -1 to play endlessly)");
                return exit_usage;
            }
            break;
        case 'o': {
            std::string arg = optarg;
            size_t eq = arg.find('=');
            // Splits at the first '=', so "a=b=c" sets a to "b=c". An empty name ("=5") is
            // refused, but an empty value ("name=") reaches apply_setting.
            if (eq == std::string::npos || eq == 0) {
                error("-o needs NAME=VALUE, not '" + arg + "'");
                return exit_usage;
            }
            if (!apply_setting(settings, arg.substr(0, eq), arg.substr(eq + 1), problem)) {
                error(problem);
                return exit_usage;
            }
            // compare matches only the exact name before '=', so these flags record that the user
            // set the setting by name, as -z does for the period size.
            if (arg.compare(0, eq, "audio.period-size") == 0)
                opts.period_size_set = true;
            if (arg.compare(0, eq, "synth.lock-memory") == 0)
                opts.lock_memory_set = true;
            break;
        }
        case 'f':
            opts.command_file = optarg;
            if (opts.command_file.empty()) {
                error("empty command file name");
                return exit_usage;
            }
            break;
        case 'i': opts.no_shell = true; break;
        case opt_list_settings: opts.list_settings = true; break;
        // Set only here, before any library thread runs, so log_sink may read these flags without
        // the lock.
        case 'q': messages.quiet = true; break;
        case 'v':
            messages.verbose = true;
            // -v also makes the synthesizer itself verbose, not only this program's log filter.
            mirel_settings_setint(settings, "synth.verbose", 1);
            break;
        // Both exit at once with exit_ok, so options after them are never checked: "-h --bogus"
        // prints help and succeeds.
        case 'V': print_version(); return exit_ok;
        case 'h': print_help(settings); return exit_ok;
        // The leading ':' in short_options makes getopt_long return ':' for a missing value and
        // '?' for an unknown option; the '?' case falls to default.
        case ':': error("option " + option_text(argv) + " needs a value (see --help)"); return exit_usage;
        default: error("unknown option " + option_text(argv) + " (see --help)"); return exit_usage;
        }
    }
    // GNU getopt_long moves non-option arguments to the end, so files may be mixed with options;
    // each one is kept in command-line order.
    for (int i = optind; i < argc; i++)
        opts.files.emplace_back(argv[i]);
    // -1 means go on; 0 and above are exit statuses, which run returns as they are.
    return -1;
}

// ---- Input files ----

// Sorts the command line's files into SoundFonts and MIDI files by their contents.
bool classify_files(const std::vector<std::string> &files, std::vector<std::string> &soundfonts,
                    std::vector<std::string> &midifiles)
{
    // Stops at the first file that fails, with one error. SoundFont detection is tried before MIDI
    // detection, and files keep their command-line order within each list.
    for (const std::string &f : files) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) {
            error("cannot open '" + f + "': " + std::strerror(errno));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error("'" + f + "' is a directory");
            return false;
        }
        // stat succeeding does not prove the file can be read, so read permission is checked
        // separately before the content tests.
        if (::access(f.c_str(), R_OK) != 0) {
            error("cannot read '" + f + "': " + std::strerror(errno));
            return false;
        }
        if (mirel_is_soundfont(f.c_str()))
            soundfonts.push_back(f);
        else if (mirel_is_midifile(f.c_str()))
            midifiles.push_back(f);
        else {
            error("'" + f + "' is neither a SoundFont nor a MIDI file");
            return false;
        }
    }
    return true;
}

// Requires a regular file, so directories, missing paths and dangling links fail. stat follows
// symbolic links, so a link to a bank counts.
bool is_regular_soundfont(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && mirel_is_soundfont(path.c_str());
}

// The SoundFont to use when none was given: the configured default, else a General MIDI bank
// of the system. Empty, with the places tried, when there is none.
std::string find_default_soundfont(mirel_settings_t *settings, std::string &tried)
{
    // Places that were tried and failed, kept to word the error when nothing is found.
    std::vector<std::string> looked;
    char *configured = nullptr;
    mirel_settings_dupstr(settings, "synth.default-soundfont", &configured);
    std::string def = configured ? configured : "";
    mirel_free(configured);
    // A configured default wins when it is a readable SoundFont. If it is set but unusable, it is
    // only recorded, and the search goes on.
    if (!def.empty()) {
        if (is_regular_soundfont(def))
            return def;
        looked.push_back(def);
    }

    std::vector<std::string> candidates;
    // The alias comes first. Then come the other names ending in ".sf2" (any case, longer than the
    // suffix alone), sorted by name so the choice does not depend on readdir's order.
    candidates.push_back(std::string(system_bank_dir) + "/" + system_bank_alias);
    if (DIR *dir = ::opendir(system_bank_dir)) {
        std::vector<std::string> names;
        while (dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".sf2") == 0 && name != system_bank_alias)
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            candidates.push_back(std::string(system_bank_dir) + "/" + name);
    }
    for (const std::string &c : candidates) {
        if (is_regular_soundfont(c))
            return c;
    }
    // All system candidates appear in the message as a single pattern instead of one entry per
    // file.
    looked.push_back(std::string(system_bank_dir) + "/*.sf2");

    for (size_t i = 0; i < looked.size(); i++)
        tried += (i ? ", " : "") + looked[i];
    return "";
}

} // namespace

// Loads each MIDI file once into a scratch player, so that a damaged file is refused before
// anything is rendered (the player itself would skip it silently).
bool check_midi_files(const std::vector<std::string> &midifiles)
{
    // A throwaway synthesizer with one voice and no effects, so checking files costs as little as
    // possible. If the settings cannot be created, the synthesizer is not created either, and the
    // error path below is taken.
    mirel_settings_t *settings = new_mirel_settings();
    if (settings != nullptr) {
        // Only the player's loading runs here: the smallest synthesizer does.
        mirel_settings_setint(settings, "synth.polyphony", 1);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
    }
    mirel_synth_t *synth = settings ? new_mirel_synth(settings) : nullptr;
    if (synth == nullptr) {
        error("cannot create a synthesizer: " + take_reason("out of memory"));
        delete_mirel_settings(settings);
        return false;
    }
    bool ok = true;
    // Scratch output for the single 64-frame block below; the frame count passed there must not
    // exceed these arrays.
    float left[64], right[64];
    for (const std::string &f : midifiles) {
        // Cleared for each file, so take_reason reports only what loading this file logged.
        clear_library_errors();
        mirel_player_t *player = new_mirel_player(synth);
        if (player == nullptr) {
            error("cannot create a MIDI player: " + take_reason("out of memory"));
            ok = false;
            break;
        }
        // Events go nowhere: only loading matters here.
        mirel_player_set_playback_callback(player, nullptr, nullptr);
        mirel_player_add(player, f.c_str());
        mirel_player_play(player);
        // The first block runs the player's clock once, which loads the file; a file that
        // fails to load ends the one-entry playlist at once.
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
        // DONE right after one block means the one-entry playlist ended without playing, which is
        // how a failed load shows.
        bool loaded = mirel_player_get_status(player) != MIREL_PLAYER_DONE;
        mirel_player_stop(player);
        delete_mirel_player(player);
        if (!loaded) {
            error("cannot play '" + f + "': " + take_reason("not a valid Standard MIDI File"));
            ok = false;
            break;
        }
        // Messages from a file that did load are dropped, not shown later as leftover errors.
        clear_library_errors();
    }
    // The synthesizer is deleted before the settings it was created from.
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
    return ok;
}

// SoundFonts named on the command line always win. Otherwise one found default is added, and if
// none is found the error lists every place tried.
bool choose_soundfonts(mirel_settings_t *settings, inputs &in)
{
    if (!in.soundfonts.empty())
        return true;
    std::string tried;
    std::string found = find_default_soundfont(settings, tried);
    if (found.empty()) {
        error("no SoundFont given and none found (tried " + tried + "); name a .sf2 file");
        return false;
    }
    in.soundfonts.push_back(found);
    return true;
}

// Loads in command-line order. A negative result is a failure and stops at once with its first
// library error as the reason. After each success, leftover messages are printed. Ctrl-C is only
// noticed between loads, so it takes effect after the current file finishes loading.
int load_soundfonts(mirel_synth_t *synth, const std::vector<std::string> &soundfonts)
{
    for (const std::string &sf : soundfonts) {
        clear_library_errors();
        if (mirel_synth_sfload(synth, sf.c_str(), 1) < 0) {
            error("cannot load SoundFont '" + sf + "': " + take_reason("not a usable SoundFont 2 file"));
            return exit_failure;
        }
        flush_library_errors();
        if (interrupted) {
            error("interrupted");
            return exit_interrupted;
        }
    }
    return exit_ok;
}

// Keeps the part after the last '/': rfind gives npos when there is none, and npos + 1 wraps to 0,
// so "a.sf2" stays whole while "/usr/share/sounds/sf2/a.sf2" gives "a.sf2".
std::string soundfont_names(const std::vector<std::string> &soundfonts)
{
    std::string names;
    for (const std::string &sf : soundfonts)
        names += (names.empty() ? "" : ", ") + sf.substr(sf.rfind('/') + 1);
    return names;
}

namespace
{

// Why @p path cannot be read as a command file; empty when it can.
std::string unreadable(const std::string &path)
{
    // access succeeds on a directory, so the directory test is still needed after it. A failing
    // stat or access is reported with its errno text.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    return "";
}

} // namespace

// Runs the user file, then the system file, then the -f file. The first two are skipped silently
// when absent or unreadable, but an unreadable -f file is an error before anything runs. Ctrl-C is
// checked after each file.
int run_command_files(mirel_cmd_handler_t *handler, const options &opts)
{
    char name[4096];
    std::vector<std::string> files;
    // A non-null result is taken to mean name now holds the path; the same buffer is reused for
    // the system file after the first path has been copied out.
    if (mirel_get_userconf(name, sizeof name) != nullptr && unreadable(name).empty())
        files.emplace_back(name);
    if (mirel_get_sysconf(name, sizeof name) != nullptr && unreadable(name).empty())
        files.emplace_back(name);
    if (!opts.command_file.empty()) {
        std::string why = unreadable(opts.command_file);
        if (!why.empty()) {
            error("cannot read the command file '" + opts.command_file + "': " + why);
            return exit_failure;
        }
        files.push_back(opts.command_file);
    }
    for (const std::string &f : files) {
        // A failing command has said why on standard output; the others still ran.
        std::fflush(stdout);
        mirel_source(handler, f.c_str());
        flush_library_errors();
        if (interrupted) {
            error("interrupted");
            return exit_interrupted;
        }
    }
    return exit_ok;
}

// ---- The program ----

namespace
{

// The mode the command line asks for: a render with -F; otherwise the shell, unless -i says no
// or MIDI files are given while the input is not a terminal (a song list alone plays).
run_mode choose_mode(const options &opts, const inputs &in)
{
    // Worked cases: "-F out.wav" always renders; "song.mid" typed at a terminal opens the shell;
    // "song.mid < /dev/null" plays and ends; no MIDI files without -i opens the shell; -i alone
    // gives play_files with an empty list.
    if (!opts.output.empty())
        return render_files;
    if (!opts.no_shell && (in.midifiles.empty() || ::isatty(STDIN_FILENO)))
        return run_shell;
    return play_files;
}

int run(int argc, char **argv)
{
    // Installed before the first library call, so even a failed settings creation has a reason to
    // report.
    install_log_sinks();
    mirel_settings_t *settings = new_mirel_settings();
    if (settings == nullptr) {
        error("cannot create the settings: " + take_reason("out of memory"));
        return exit_failure;
    }
    // Frees the settings on every return below, including early exits for errors, help and
    // version.
    std::unique_ptr<mirel_settings_t, void (*)(mirel_settings_t *)> settings_guard(settings, delete_mirel_settings);

    options opts;
    int status = parse_command_line(argc, argv, settings, opts);
    if (status >= 0)
        return status;
    // Runs after the whole command line is parsed, so the listing shows values set by -o and the
    // alias options.
    if (opts.list_settings) {
        list_settings(settings);
        return exit_ok;
    }
    inputs in;
    if (!classify_files(opts.files, in.soundfonts, in.midifiles))
        return exit_failure;
    // Classification runs before any mode starts, so an unusable file ends the program before any
    // playing or rendering begins.
    return choose_mode(opts, in)(settings, opts, in);
}

} // namespace
} // namespace mirelsynth_cli

int main(int argc, char **argv)
{
    // bad_alloc and other standard exceptions become a single error line and exit status 1, the
    // same status as other failures.
    try {
        return mirelsynth_cli::run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("mirelsynth: error: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mirelsynth: error: %s\n", e.what());
    }
    return 1;
}
