// Audio file output of the mirelsynth program: the file types and sample formats it writes,
// the temporary file that becomes the target only when rendering succeeded, and the writers
// that pull blocks from the synthesizer (libsndfile for WAV, FLAC and Ogg Vorbis; the
// library's own file renderer for raw output).
#pragma once

#include <memory>
#include <string>

#include <mirelsynth.h>

namespace mirelsynth_cli
{

enum class file_type { wav, flac, ogg, raw };
enum class sample_format { s16, s24, f32 };

// "wav", "flac", "ogg" (or "oga"), "raw" (or "pcm"); false for anything else.
bool parse_file_type(const std::string &name, file_type &type);
// The type a file name's extension stands for (letter case ignored); false when unknown.
bool file_type_from_path(const std::string &path, file_type &type);
// "s16" (or "16"), "s24" (or "24"), "float" (or "f32").
bool parse_sample_format(const std::string &name, sample_format &format);

const char *file_type_name(file_type type);           // "WAV", "FLAC", "Ogg Vorbis", "raw"
const char *sample_format_name(sample_format format); // "16-bit", "24-bit", "32-bit float"

// Whether @p type can hold @p format; otherwise an explanation.
bool format_allowed(file_type type, sample_format format, std::string &why);

struct output_spec {
    std::string path;
    file_type type = file_type::wav;
    sample_format format = sample_format::s16;
    bool has_quality = false;
    double quality = 0.0; // 0..1, Ogg Vorbis only
    int sample_rate = 44100;
    int block_frames = 1024; // frames per render call ("audio.period-size")
};

// A temporary file next to the target, created with the permissions a new file would get.
// It replaces the target in commit(); otherwise the destructor removes it, so a failed or
// interrupted render never leaves a partial file behind.
class temp_file
{
  public:
    temp_file() = default;
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;

    bool create(const std::string &target, std::string &error);
    // Hands the open descriptor over to a new owner (which closes it).
    int release_fd();
    void close_fd();
    const std::string &path() const { return path_; }
    bool commit(std::string &error);
    void discard();

  private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool live_ = false;
};

class audio_output
{
  public:
    virtual ~audio_output() = default;
    // Renders target.block_frames frames from the synthesizer and appends them to the file.
    virtual bool render_block(std::string &error) = 0;
    // Completes the file (headers, encoder flush) and closes it.
    virtual bool finish(std::string &error) = 0;
};

// Opens the writer for @p target on the temporary file. Null with @p error set on failure.
std::unique_ptr<audio_output> open_output(const output_spec &target, mirel_synth_t *synth, temp_file &file,
                                          std::string &error);

} // namespace mirelsynth_cli
