// The play mode (no -F, no shell): plays the MIDI files in real time through the library's audio
// driver. Also the setting up of what plays in real time, which the shell mode shares.
//
// The driver's audio thread renders the synthesizer and, with it, runs the player's clock; this
// thread only starts everything, watches the player and ends. The order of deletion matters:
// the driver goes first, so that nothing pulls audio any more, then the command handler, the
// player, the router, the synthesizer and (in main) the settings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <mirelsynth.h>

#include "output.h"
#include "program.h"

namespace mirelsynth_cli
{
namespace
{

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// How often the player and the interruption flag are looked at: well within the half second
// that an interruption may take.
constexpr auto poll_interval = 10ms;
// After an interruption: long enough for the stopped notes to fade without a click.
constexpr auto release_time = 150ms;
// Then the master gain goes down to silence in these steps (each ramped within a block).
constexpr int fade_steps = 8;
// After the last event of the playlist: the reverb rings on at least this long, and the last
// notes' releases at most this long, before the sound is faded out.
constexpr auto reverb_tail_time = 150ms;
constexpr auto max_release_time = 750ms;
constexpr auto fade_step_time = 5ms;
// Like the render mode: the player itself plays on for two seconds after the last voice fell
// silent, and voices that never end are cut off after this bound.
constexpr double max_tail_seconds = 30.0;

} // namespace

int apply_play_options(mirel_settings_t *settings, const options &opts)
{
    if (!opts.file_type.empty()) {
        error("--file-type applies to rendering with -F only");
        return exit_usage;
    }
    if (opts.has_quality) {
        error("--quality applies to rendering with -F only");
        return exit_usage;
    }
    if (!opts.sample_format.empty()) {
        sample_format format;
        if (!parse_sample_format(opts.sample_format, format) || format == sample_format::s24) {
            error("sample format '" + opts.sample_format + "' cannot be played (s16 or float)");
            return exit_usage;
        }
        mirel_settings_setstr(settings, "audio.sample-format", format == sample_format::f32 ? "float" : "16bits");
    }
    return exit_ok;
}

namespace
{

// Sleeps one poll interval; false once the program was interrupted.
bool wait_a_moment()
{
    if (interrupted)
        return false;
    std::this_thread::sleep_for(poll_interval);
    return !interrupted;
}

// The playing line on a terminal: song number, how far into it, time since the start.
class play_meter
{
  public:
    play_meter(bool show, int songs) : show_(show), songs_(songs), start_(steady::now()) {}

    void update(mirel_player_t *player)
    {
        int tick = mirel_player_get_current_tick(player);
        if (tick < last_tick_)
            song_++; // the next song started from tick 0
        last_tick_ = tick;
        if (!show_)
            return;
        double now = std::chrono::duration<double>(steady::now() - start_).count();
        if (now - last_draw_ < 0.2)
            return;
        last_draw_ = now;
        int total = mirel_player_get_total_ticks(player);
        double percent = total > 0 ? std::min(100.0, 100.0 * tick / total) : 0.0;
        std::string song =
            songs_ > 1 ? "song " + std::to_string(song_ % songs_ + 1) + " of " + std::to_string(songs_) + "  " : "";
        show_progress("playing " + song + std::to_string(static_cast<int>(percent)) + "%  " + clock_text(now) +
                      "  (Ctrl-C stops)");
    }

    // Songs begun so far, the first included.
    int songs_started() const { return song_ + 1; }

  private:
    bool show_;
    int songs_;
    steady::time_point start_;
    double last_draw_ = -1.0;
    int last_tick_ = 0;
    int song_ = 0;
};

// Fades the master gain down to silence over a few blocks, so that closing the device cuts
// nothing audible (long releases, the reverb's tail).
void fade_out(mirel_synth_t *synth)
{
    float gain = mirel_synth_get_gain(synth);
    for (int step = fade_steps - 1; step >= 0; step--) {
        mirel_synth_set_gain(synth, gain * static_cast<float>(step) / fade_steps);
        std::this_thread::sleep_for(fade_step_time);
    }
}

// Stops the notes that sound and lets them fade before the device is closed.
int end_interrupted(mirel_synth_t *synth, mirel_player_t *player)
{
    if (player != nullptr)
        mirel_player_stop(player);
    std::this_thread::sleep_for(release_time);
    if (synth != nullptr)
        fade_out(synth);
    clear_progress();
    error("interrupted");
    return exit_interrupted;
}

} // namespace

live_session::~live_session()
{
    delete_mirel_audio_driver(driver);
    delete_mirel_cmd_handler(handler);
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
    delete_mirel_synth(synth);
}

int open_live_session(mirel_settings_t *settings, const options &opts, inputs &in, live_session &s)
{
    clear_library_errors();
    s.synth = new_mirel_synth(settings);
    if (s.synth == nullptr) {
        error("cannot create the synthesizer: " + take_reason("out of memory"));
        return exit_failure;
    }
    flush_library_errors();
    if (opts.interpolation >= 0)
        mirel_synth_set_interp_method(s.synth, -1, opts.interpolation);
    if (int status = load_soundfonts(s.synth, in.soundfonts); status != exit_ok)
        return status;

    // The player's events pass the router on their way to the synthesizer, so that router
    // rules made by commands apply to the music.
    s.router = new_mirel_midi_router(settings, mirel_synth_handle_midi_event, s.synth);
    s.player = s.router != nullptr ? new_mirel_player(s.synth) : nullptr;
    if (s.player == nullptr) {
        error("cannot create the MIDI player: " + take_reason("out of memory"));
        return exit_failure;
    }
    mirel_player_set_playback_callback(s.player, mirel_midi_router_handle_midi_event, s.router);
    for (const std::string &f : in.midifiles)
        if (mirel_player_add(s.player, f.c_str()) != MIREL_OK) {
            error("cannot add '" + f + "' to the playlist: " + take_reason("out of memory"));
            return exit_failure;
        }
    mirel_player_set_loop(s.player, opts.loop);

    // The output layer takes its frames per callback from the environment.
    if (opts.period_size > 0)
        ::setenv("MIREL_AUDIO_BURST", std::to_string(opts.period_size).c_str(), 0);
    clear_library_errors();
    s.driver = new_mirel_audio_driver(settings, s.synth);
    if (s.driver == nullptr) {
        std::string reason = take_reason("no reason given");
        const std::string prefix = "Audio output: "; // the output layer's, said once is enough
        if (reason.compare(0, prefix.size(), prefix) == 0)
            reason.erase(0, prefix.size());
        error("cannot open the audio output: " + reason);
        return exit_failure;
    }
    flush_library_errors();

    s.handler = new_mirel_cmd_handler2(settings, s.synth, s.router, s.player);
    if (s.handler == nullptr) {
        error("cannot create the command handler: " + take_reason("out of memory"));
        return exit_failure;
    }
    return run_command_files(s.handler, opts);
}

void quiet_down(live_session &s)
{
    if (s.player != nullptr)
        mirel_player_stop(s.player);
    if (s.synth == nullptr)
        return;
    std::this_thread::sleep_for(release_time);
    fade_out(s.synth);
}

int play_files(mirel_settings_t *settings, const options &opts, inputs &in)
{
    if (int status = apply_play_options(settings, opts); status != exit_ok)
        return status;
    if (in.midifiles.empty() && opts.command_file.empty()) {
        error("nothing to play: no MIDI files given");
        print_usage();
        return exit_usage;
    }

    install_signal_handlers();
    if (!check_midi_files(in.midifiles) || !choose_soundfonts(settings, in))
        return exit_failure;

    live_session s;
    if (int status = open_live_session(settings, opts, in, s); status != exit_ok)
        return status;
    if (interrupted)
        return end_interrupted(nullptr, nullptr);

    if (!quiet() && !in.midifiles.empty()) {
        std::string what = in.midifiles.size() == 1 ? "'" + in.midifiles[0] + "'"
                                                    : std::to_string(in.midifiles.size()) + " MIDI files";
        char *driver = nullptr;
        mirel_settings_dupstr(settings, "audio.driver", &driver);
        double rate = 0.0;
        mirel_settings_getnum(settings, "synth.sample-rate", &rate);
        std::printf("Playing %s with %s (%s audio driver, %s Hz)\n", what.c_str(),
                    soundfont_names(in.soundfonts).c_str(), driver ? driver : "?", format_number(rate).c_str());
        std::fflush(stdout);
        mirel_free(driver);
    }

    play_meter meter(!quiet() && !in.midifiles.empty() && ::isatty(STDERR_FILENO), static_cast<int>(in.midifiles.size()));
    // The music is over once the last song has sent all its events: the last notes get a
    // moment to die away (the player itself would go on for two seconds of silence before it
    // says it is done).
    const long songs_to_play = opts.loop > 0 ? static_cast<long>(in.midifiles.size()) * opts.loop : -1;
    bool ended_early = false;
    steady::time_point last_event_sent{};
    // Without MIDI files only the notes of the command files play out.
    if (!in.midifiles.empty())
        mirel_player_play(s.player);
    while (!in.midifiles.empty() && mirel_player_get_status(s.player) != MIREL_PLAYER_DONE) {
        if (!wait_a_moment())
            return end_interrupted(s.synth, s.player);
        meter.update(s.player);
        flush_library_errors();
        int total = mirel_player_get_total_ticks(s.player);
        bool all_sent = songs_to_play > 0 && meter.songs_started() >= songs_to_play && total > 0 &&
                        mirel_player_get_current_tick(s.player) >= total;
        if (!all_sent)
            continue;
        if (last_event_sent == steady::time_point{})
            last_event_sent = steady::now();
        auto since = steady::now() - last_event_sent;
        if ((since >= reverb_tail_time && mirel_synth_get_active_voice_count(s.synth) == 0) ||
            since >= max_release_time) {
            ended_early = true;
            break;
        }
    }

    // The end of the playlist: the release and reverb of the last notes play out.
    auto tail_end =
        steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(max_tail_seconds));
    while (!ended_early && mirel_synth_get_active_voice_count(s.synth) > 0 && steady::now() < tail_end)
        if (!wait_a_moment())
            return end_interrupted(s.synth, s.player);
    clear_progress();
    if (!ended_early && mirel_synth_get_active_voice_count(s.synth) > 0)
        warning("voices still sounding " + format_number(max_tail_seconds) + " s after the end; cut off");
    if (ended_early)
        fade_out(s.synth); // long releases and the reverb are faded rather than cut

    flush_library_errors();
    return exit_ok;
}

} // namespace mirelsynth_cli
