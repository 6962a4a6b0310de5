/*
 * Turns option strings and file extensions into file types and sample formats, checks which pairs
 * fit together, and writes the rendered audio to a temporary file that takes the target's name
 * only when commit() renames it into place. open_output chooses the writer. Raw output goes to the
 * library's own file renderer, which reopens the temporary file by its name. WAV, FLAC and Ogg
 * Vorbis go to libsndfile, which takes over the descriptor through release_fd. finish() has to
 * come before commit(), because the libsndfile writer only completes the file when it closes it;
 * on any failure, discard() or the destructor unlinks the temporary file.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sndfile.h>

namespace mirelsynth_cli
{

namespace
{

std::string lower(std::string s)
{
    // The lambda takes unsigned char, because std::tolower on a negative char value is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "out.wav" gives ".", "/out.wav" gives "/", and "a/b.wav" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool parse_file_type(const std::string &name, file_type &type)
{
    std::string n = lower(name);
    if (n == "wav")
        type = file_type::wav;
    else if (n == "flac")
        type = file_type::flac;
    else if (n == "ogg" || n == "oga")
        type = file_type::ogg;
    else if (n == "raw" || n == "pcm")
        type = file_type::raw;
    else
        return false;
    return true;
}

bool file_type_from_path(const std::string &path, file_type &type)
{
    std::string base = base_of(path);
    size_t dot = base.rfind('.');
    // A dot at index 0 is a hidden name such as ".wav", not an extension; "Song.Flac" yields
    // "Flac", which parse_file_type lowers to "flac".
    if (dot == std::string::npos || dot == 0)
        return false;
    return parse_file_type(base.substr(dot + 1), type);
}

bool parse_sample_format(const std::string &name, sample_format &format)
{
    std::string n = lower(name);
    if (n == "s16" || n == "16")
        format = sample_format::s16;
    else if (n == "s24" || n == "24")
        format = sample_format::s24;
    else if (n == "float" || n == "f32")
        format = sample_format::f32;
    else
        return false;
    return true;
}

const char *file_type_name(file_type type)
{
    switch (type) {
    case file_type::wav: return "WAV";
    case file_type::flac: return "FLAC";
    case file_type::ogg: return "Ogg Vorbis";
    case file_type::raw: return "raw";
    }
    return "?";
}

const char *sample_format_name(sample_format format)
{
    switch (format) {
    case sample_format::s16: return "16-bit";
    case sample_format::s24: return "24-bit";
    case sample_format::f32: return "32-bit float";
    }
    return "?";
}

// WAV takes every format, FLAC refuses only float, raw accepts only 16-bit, and Ogg refuses any
// explicit format.
bool format_allowed(file_type type, sample_format format, std::string &why)
{
    switch (type) {
    case file_type::wav: return true;
    case file_type::flac:
        if (format == sample_format::f32) {
            why = "FLAC holds 16-bit or 24-bit samples, not float";
            return false;
        }
        return true;
    case file_type::ogg: why = "Ogg Vorbis is compressed and has no sample format to choose"; return false;
    case file_type::raw:
        if (format != sample_format::s16) {
            why = "raw output is 16-bit only";
            return false;
        }
        return true;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// ---- Temporary file ----

temp_file::~temp_file()
{
    discard();
}

bool temp_file::create(const std::string &target, std::string &error)
{
    target_ = target;
    // Hidden, beside the target: the final rename stays on one file system and is atomic.
    std::string tmpl = dir_of(target) + "/." + base_of(target) + ".XXXXXX";
    // mkstemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = "cannot create '" + target + "': " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    path_ = name.data();
    // live_ is set before fchmod so that the failure path below still unlinks the file just made.
    live_ = true;
    // mkstemp makes the file private; the result should look like any new file of the user.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, so it is set to 0 and restored at once; with a
    // umask of 022, for example, the file gets 0644.
    if (::fchmod(fd_, 0666 & ~mask) != 0) {
        error = "cannot create '" + target + "': " + std::strerror(errno);
        discard();
        return false;
    }
    return true;
}

int temp_file::release_fd()
{
    // After this, fd_ is -1, so close_fd and discard leave alone a descriptor that now belongs to
    // libsndfile, while the file name stays live for commit or discard.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void temp_file::close_fd()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool temp_file::commit(std::string &error)
{
    // For the libsndfile writers the descriptor was already released, so this closes nothing; for
    // raw output it was closed in open_raw.
    close_fd();
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        error = "cannot write '" + target_ + "': " + std::strerror(errno);
        discard();
        return false;
    }
    // Once renamed, path_ names no file of ours, so a later discard or the destructor must not
    // unlink whatever may appear there.
    live_ = false;
    return true;
}

void temp_file::discard()
{
    close_fd();
    // Repeated calls do nothing more, because both fd_ and live_ are reset.
    if (live_)
        ::unlink(path_.c_str());
    live_ = false;
}

// ---- Writers ----

namespace
{

class sndfile_output : public audio_output
{
  public:
    sndfile_output(mirel_synth_t *synth, SNDFILE *file, const output_spec &target)
        : synth_(synth), file_(file), spec_(target)
    {
        // A WAV file's bytes do not depend on how the frames reach it, so blocks gather into
        // writes of about 16384 frames (one system call each instead of one per block); the
        // encoders get every block as it comes.
        if (target.type == file_type::wav)
            blocks_per_write_ = std::max(1, 16384 / std::max(1, target.block_frames));
        // Two interleaved channels per frame: 1024 frames × 2 × 16 blocks is 32768 samples.
        const size_t samples = static_cast<size_t>(target.block_frames) * 2 * static_cast<size_t>(blocks_per_write_);
        // Ogg always gets float samples, since it has no integer sample format of its own.
        if (target.format == sample_format::s16 && target.type != file_type::ogg)
            s16_.resize(samples);
        else
            f32_.resize(samples);
    }

    ~sndfile_output() override
    {
        if (file_ != nullptr)
            sf_close(file_);
    }

    bool render_block(std::string &error) override
    {
        const int n = spec_.block_frames;
        // The sample offset of the next block in the interleaved buffer. Left goes to offset 0 and
        // right to offset 1, both with stride 2, so the frames come out interleaved.
        const size_t at = static_cast<size_t>(pending_) * 2;
        // The 16-bit path takes the synthesizer's own dithered conversion; the others get
        // float samples and leave the conversion to the encoder.
        const int status = !s16_.empty() ? mirel_synth_write_s16(synth_, n, s16_.data() + at, 0, 2, s16_.data() + at, 1, 2)
                                         : mirel_synth_write_float(synth_, n, f32_.data() + at, 0, 2, f32_.data() + at, 1, 2);
        if (status != MIREL_OK) {
            error = "the synthesizer failed to render";
            return false;
        }
        pending_ += n;
        // pending_ grows by n each call and reaches n * blocks_per_write_ exactly, so the buffer
        // fills without overrunning. Outside WAV the factor is 1, so every block is written at
        // once.
        if (pending_ < n * blocks_per_write_)
            return true;
        return write_pending(error);
    }

    bool finish(std::string &error) override
    {
        const bool written = write_pending(error);
        // The file is closed even after a failed write; setting file_ to null keeps the destructor
        // from closing it a second time.
        int status = sf_close(file_);
        file_ = nullptr;
        if (!written)
            return false;
        if (status != 0) {
            error = std::string("cannot write '") + spec_.path + "': " + sf_error_number(status);
            return false;
        }
        return true;
    }

  private:
    bool write_pending(std::string &error)
    {
        if (pending_ == 0)
            return true;
        // Counts are in frames, not samples.
        const sf_count_t written = !s16_.empty() ? sf_writef_short(file_, s16_.data(), pending_)
                                                 : sf_writef_float(file_, f32_.data(), pending_);
        if (written != pending_) {
            error = std::string("cannot write '") + spec_.path + "': " + sf_strerror(file_);
            return false;
        }
        pending_ = 0;
        return true;
    }

    mirel_synth_t *synth_;
    SNDFILE *file_;
    output_spec spec_;
    int blocks_per_write_ = 1;
    int pending_ = 0; // frames rendered and not yet written
    std::vector<short> s16_;
    std::vector<float> f32_;
};

class raw_output : public audio_output
{
  public:
    raw_output(mirel_file_renderer_t *renderer, const output_spec &target) : renderer_(renderer), spec_(target) {}
    ~raw_output() override { delete_mirel_file_renderer(renderer_); }

    bool render_block(std::string &error) override
    {
        if (mirel_file_renderer_process_block(renderer_) != MIREL_OK) {
            error = "cannot write '" + spec_.path + "'";
            return false;
        }
        return true;
    }

    bool finish(std::string &) override
    {
        // Each block went to the file unbuffered when it was rendered; closing adds nothing.
        delete_mirel_file_renderer(renderer_);
        renderer_ = nullptr;
        return true;
    }

  private:
    mirel_file_renderer_t *renderer_;
    output_spec spec_;
};

// Float for FLAC maps to 16-bit here, a pair that format_allowed rejects. Raw never uses
// libsndfile, hence 0.
int sndfile_format(const output_spec &target)
{
    switch (target.type) {
    case file_type::wav:
        return SF_FORMAT_WAV | (target.format == sample_format::s16   ? SF_FORMAT_PCM_16
                                : target.format == sample_format::s24 ? SF_FORMAT_PCM_24
                                                                    : SF_FORMAT_FLOAT);
    case file_type::flac:
        return SF_FORMAT_FLAC | (target.format == sample_format::s24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    case file_type::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case file_type::raw: break;
    }
    return 0;
}

std::unique_ptr<audio_output> open_sndfile(const output_spec &target, mirel_synth_t *synth, temp_file &file,
                                           std::string &error)
{
    SF_INFO info{};
    info.samplerate = target.sample_rate;
    info.channels = 2;
    info.format = sndfile_format(target);
    // The rate, channel count and format are checked before the descriptor leaves the temporary
    // file's hands.
    if (!sf_format_check(&info)) {
        error = std::string("this libsndfile cannot write ") + file_type_name(target.type) + " at " +
                std::to_string(target.sample_rate) + " Hz";
        return nullptr;
    }
    // From here the descriptor belongs to libsndfile (SF_TRUE closes it in sf_close). If the open
    // fails, nobody else would close it, hence the close just below.
    int fd = file.release_fd();
    SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sf == nullptr) {
        ::close(fd);
        error = std::string("cannot write '") + target.path + "': " + sf_strerror(nullptr);
        return nullptr;
    }
    // The peak chunk of float WAV files carries the time of writing: without it, rendering
    // the same input twice gives the same bytes.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (target.format != sample_format::s16 || target.type == file_type::ogg) {
        // Integer formats fed with float samples saturate instead of wrapping around.
        sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    if (target.has_quality) {
        // For example, a quality of 0.8 becomes a compression level of 0.2.
        double level = 1.0 - target.quality; // libsndfile counts compression, not quality
        if (sf_command(sf, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
            error = "cannot set the encoder quality: " + std::string(sf_strerror(sf));
            // sf_close also closes the descriptor, since libsndfile owns it.
            sf_close(sf);
            return nullptr;
        }
    }
    // Stored as the file's software string where the format has room for one.
    std::string software = std::string("mirelsynth ") + mirel_version_str();
    sf_set_string(sf, SF_STR_SOFTWARE, software.c_str());
    return std::make_unique<sndfile_output>(synth, sf, target);
}

std::unique_ptr<audio_output> open_raw(const output_spec &target, mirel_synth_t *synth, temp_file &file,
                                       std::string &error)
{
    // The library's renderer opens the file itself, by the name in the settings.
    file.close_fd();
    // The temporary file's name goes into the settings, and the period size makes each
    // process_block render block_frames frames.
    mirel_settings_t *settings = mirel_synth_get_settings(synth);
    if (mirel_settings_setstr(settings, "audio.file.name", file.path().c_str()) != MIREL_OK ||
        mirel_settings_setint(settings, "audio.period-size", target.block_frames) != MIREL_OK) {
        error = "cannot configure the raw file renderer";
        return nullptr;
    }
    mirel_file_renderer_t *renderer = new_mirel_file_renderer(synth);
    if (renderer == nullptr) {
        error = "cannot write '" + target.path + "'";
        return nullptr;
    }
    // A requested quality is passed on, and the renderer's refusal turns into an error; the
    // renderer is deleted here because no raw_output owns it yet.
    if (target.has_quality && mirel_file_set_encoding_quality(renderer, target.quality) != MIREL_OK) {
        delete_mirel_file_renderer(renderer);
        error = "raw output has no encoder quality to set";
        return nullptr;
    }
    return std::make_unique<raw_output>(renderer, target);
}

} // namespace

std::unique_ptr<audio_output> open_output(const output_spec &target, mirel_synth_t *synth, temp_file &file,
                                          std::string &error)
{
    // Raw goes to the library's renderer; every other type goes through libsndfile.
    if (target.type == file_type::raw)
        return open_raw(target, synth, file, error);
    return open_sndfile(target, synth, file, error);
}

} // namespace mirelsynth_cli
