// The render mode (-F FILE): renders the MIDI files into an audio file, faster than real time.
//
// The MIDI file player runs on the synthesizer's sample clock, so the result depends only on
// the input files and the settings: rendering the same input twice gives the same bytes (with
// one rendering thread; the Ogg Vorbis container carries a random stream number).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <mirelsynth.h>

#include "output.h"
#include "program.h"

namespace mirelsynth_cli
{
namespace
{

// The player already renders two seconds after the last voice fell silent. The tail loop
// makes sure of a quiet end even when the player stopped earlier, and gives up on voices
// that never end (a looped sample held by a stuck controller) after a bound.
constexpr double silence_tail_seconds = 1.0;
constexpr double max_tail_seconds = 30.0;

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// ---- Progress ----

class progress_meter
{
  public:
    progress_meter(bool show, int songs) : show_(show), songs_(songs), start_(clock::now()) {}

    double elapsed() const { return std::chrono::duration<double>(clock::now() - start_).count(); }

    // Called after every block; draws at most five times a second.
    void update(mirel_player_t *player, double audio_seconds, bool tail)
    {
        int tick = mirel_player_get_current_tick(player);
        if (tick < last_tick_)
            song_++; // the next song started from tick 0
        last_tick_ = tick;
        if (!show_)
            return;
        double now = elapsed();
        if (now - last_draw_ < 0.2)
            return;
        last_draw_ = now;
        double percent = 100.0;
        if (!tail) {
            int total = mirel_player_get_total_ticks(player);
            double in_song = total > 0 ? std::min(1.0, static_cast<double>(tick) / total) : 0.0;
            percent = std::min(99.0, 100.0 * (std::min(song_, songs_ - 1) + in_song) / songs_);
        }
        char line[160];
        std::snprintf(line, sizeof line, "rendering %3.0f%%  %s of audio  %s elapsed  %.1fx real time", percent,
                      clock_text(audio_seconds).c_str(), clock_text(now).c_str(), now > 0 ? audio_seconds / now : 0.0);
        show_progress(line);
    }

  private:
    using clock = std::chrono::steady_clock;
    bool show_;
    int songs_;
    clock::time_point start_;
    double last_draw_ = -1.0;
    int last_tick_ = 0;
    int song_ = 0;
};

// ---- Rendering ----

struct render_result {
    bool ok = false;
    uint64_t frames = 0;
};

render_result render(mirel_synth_t *synth, mirel_player_t *player, audio_output &out, const output_spec &target,
                     int songs)
{
    render_result result;
    progress_meter meter(!quiet() && ::isatty(STDERR_FILENO), songs);
    const uint64_t block = static_cast<uint64_t>(target.block_frames);
    const uint64_t silence_tail = static_cast<uint64_t>(silence_tail_seconds * target.sample_rate);
    const uint64_t max_tail = static_cast<uint64_t>(max_tail_seconds * target.sample_rate);
    uint64_t silent_frames = 0;
    uint64_t tail_frames = 0;
    std::string problem;

    mirel_player_play(player);
    for (;;) {
        bool playing = mirel_player_get_status(player) != MIREL_PLAYER_DONE;
        if (!playing) {
            // The voice count is read after every block in both phases, at the same points
            // in every run, so it never makes two renders differ.
            if (silent_frames >= silence_tail || tail_frames >= max_tail)
                break;
        }
        if (interrupted) {
            clear_progress();
            error("interrupted");
            return result;
        }
        if (!out.render_block(problem)) {
            std::string reason = take_reason("");
            error(problem + (reason.empty() ? "" : ": " + reason));
            return result;
        }
        result.frames += block;
        if (!playing)
            tail_frames += block;
        silent_frames = mirel_synth_get_active_voice_count(synth) == 0 ? silent_frames + block : 0;
        meter.update(player, static_cast<double>(result.frames) / target.sample_rate, !playing);
    }
    clear_progress();
    if (tail_frames >= max_tail && silent_frames < silence_tail)
        warning("voices still sounding " + format_number(max_tail_seconds) + " s after the end; cut off");
    result.ok = true;
    return result;
}

// The output file's type and sample format and the checks that need no rendering. Returns
// exit_ok, or the status to end with after an error.
int describe_output(mirel_settings_t *settings, const options &opts, output_spec &target)
{
    target.path = opts.output;
    if (!opts.file_type.empty()) {
        if (!parse_file_type(opts.file_type, target.type)) {
            error("unknown file type '" + opts.file_type + "' (wav, flac, ogg or raw)");
            return exit_usage;
        }
    } else if (!file_type_from_path(target.path, target.type)) {
        error("cannot tell the file type of '" + target.path +
              "' from its name; use --file-type (wav, flac, ogg or raw)");
        return exit_usage;
    }
    if (!opts.sample_format.empty()) {
        std::string why;
        if (!parse_sample_format(opts.sample_format, target.format)) {
            error("unknown sample format '" + opts.sample_format + "' (s16, s24 or float)");
            return exit_usage;
        }
        if (!format_allowed(target.type, target.format, why)) {
            error(why);
            return exit_usage;
        }
    } else if (mirel_settings_str_equal(settings, "audio.sample-format", "float") && target.type == file_type::wav) {
        target.format = sample_format::f32;
    }
    if (opts.has_quality && target.type != file_type::ogg && target.type != file_type::raw) {
        error("--quality applies to Ogg Vorbis output only");
        return exit_usage;
    }
    target.has_quality = opts.has_quality;
    target.quality = opts.quality;
    double rate = 44100.0;
    mirel_settings_getnum(settings, "synth.sample-rate", &rate);
    if (rate != std::floor(rate)) {
        error("the sample rate must be a whole number of hertz, not " + format_number(rate));
        return exit_usage;
    }
    target.sample_rate = static_cast<int>(rate);
    // A player on the system clock would run in wall-clock time, unrelated to the audio.
    if (!mirel_settings_str_equal(settings, "player.timing-source", "sample")) {
        error("rendering to a file needs player.timing-source=sample");
        return exit_usage;
    }
    mirel_settings_getint(settings, "audio.period-size", &target.block_frames);
    struct stat target_stat;
    if (::stat(target.path.c_str(), &target_stat) == 0 && S_ISDIR(target_stat.st_mode)) {
        error("'" + target.path + "' is a directory");
        return exit_failure;
    }
    for (const std::string &f : opts.files)
        if (same_file(f, target.path)) {
            error("the output file '" + target.path + "' is also an input file");
            return exit_failure;
        }
    return exit_ok;
}

} // namespace

int render_files(mirel_settings_t *settings, const options &opts, inputs &in)
{
    if (opts.loop < 1) {
        error("bad loop count '" + std::to_string(opts.loop) +
              "' (a whole number from 1; endless looping cannot be rendered to a file)");
        return exit_usage;
    }
    if (!opts.audio_driver.empty()) {
        error("--audio-driver applies to playing only, not to rendering with -F");
        return exit_usage;
    }
    // Larger blocks than a sound card's period: fewer calls, same audio.
    if (!opts.period_size_set)
        mirel_settings_setint(settings, "audio.period-size", 1024);
    // A render has no deadline that paging could make it miss: the sample data is not pinned
    // to memory, so that only the samples the songs play take any.
    if (!opts.lock_memory_set)
        mirel_settings_setint(settings, "synth.lock-memory", 0);
    if (in.midifiles.empty()) {
        error("no MIDI files to render (see --help)");
        return exit_usage;
    }
    output_spec target;
    if (int status = describe_output(settings, opts, target); status != exit_ok)
        return status;

    // From here on an interruption ends the program through its normal clean-up, so that no
    // temporary file stays behind.
    install_signal_handlers();
    if (!check_midi_files(in.midifiles) || !choose_soundfonts(settings, in))
        return exit_failure;

    clear_library_errors();
    mirel_synth_t *synth = new_mirel_synth(settings);
    if (synth == nullptr) {
        error("cannot create the synthesizer: " + take_reason("out of memory"));
        return exit_failure;
    }
    std::unique_ptr<mirel_synth_t, void (*)(mirel_synth_t *)> synth_guard(synth, delete_mirel_synth);
    flush_library_errors();
    if (opts.interpolation >= 0)
        mirel_synth_set_interp_method(synth, -1, opts.interpolation);
    if (target.type != file_type::raw && mirel_synth_count_audio_channels(synth) > 1) {
        // (The raw renderer says the same in its own words.)
        warning("only the first of " + std::to_string(mirel_synth_count_audio_channels(synth)) +
                " stereo channel pairs is written");
    }
    if (int status = load_soundfonts(synth, in.soundfonts); status != exit_ok)
        return status;
    // The configuration and -f's commands set up the synthesizer before the music starts.
    {
        mirel_cmd_handler_t *handler = new_mirel_cmd_handler2(settings, synth, nullptr, nullptr);
        if (handler == nullptr) {
            error("cannot create the command handler: " + take_reason("out of memory"));
            return exit_failure;
        }
        int status = run_command_files(handler, opts);
        delete_mirel_cmd_handler(handler);
        if (status != exit_ok)
            return status;
    }

    mirel_player_t *player = new_mirel_player(synth);
    if (player == nullptr) {
        error("cannot create the MIDI player: " + take_reason("out of memory"));
        return exit_failure;
    }
    std::unique_ptr<mirel_player_t, void (*)(mirel_player_t *)> player_guard(player, delete_mirel_player);
    for (const std::string &f : in.midifiles)
        if (mirel_player_add(player, f.c_str()) != MIREL_OK) {
            error("cannot add '" + f + "' to the playlist: " + take_reason("out of memory"));
            return exit_failure;
        }
    mirel_player_set_loop(player, opts.loop);

    temp_file file;
    std::string problem;
    if (!file.create(target.path, problem)) {
        error(problem);
        return exit_failure;
    }
    clear_library_errors();
    std::unique_ptr<audio_output> out = open_output(target, synth, file, problem);
    if (!out) {
        std::string reason = take_reason("");
        error(problem + (reason.empty() ? "" : ": " + reason));
        return exit_failure;
    }

    auto started = std::chrono::steady_clock::now();
    render_result result = render(synth, player, *out, target, static_cast<int>(in.midifiles.size()) * opts.loop);
    if (!result.ok)
        return interrupted ? exit_interrupted : exit_failure;
    if (!out->finish(problem)) {
        error(problem);
        return exit_failure;
    }
    out.reset();
    if (!file.commit(problem)) {
        error(problem);
        return exit_failure;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    flush_library_errors();

    if (!quiet()) {
        double seconds = static_cast<double>(result.frames) / target.sample_rate;
        std::string what = in.midifiles.size() == 1 ? "'" + in.midifiles[0] + "'"
                                                    : std::to_string(in.midifiles.size()) + " MIDI files";
        std::string format = target.type == file_type::ogg ? "" : std::string(", ") + sample_format_name(target.format);
        std::printf("Rendered %s with %s to '%s' (%s%s, %d Hz): %s of audio in %.2f s, %.1fx real time\n", what.c_str(),
                    soundfont_names(in.soundfonts).c_str(), target.path.c_str(), file_type_name(target.type),
                    format.c_str(), target.sample_rate, clock_text(seconds).c_str(), wall,
                    wall > 0 ? seconds / wall : 0.0);
    }
    return exit_ok;
}

} // namespace mirelsynth_cli
