// The ALSA output: a playback device in blocking interleaved mode, written one period at a time
// from the stream's thread. Underruns and suspends are recovered in place (and counted as late
// periods); an error that recovery cannot mend (the device was unplugged) ends the stream as a
// lost device.
//
// The ALSA library is loaded when the first device is opened, not with this library: programs
// that only render to files (or play on the null output) never map it, and a machine without it
// still runs everything else.
#include "platform/alsa_output.h"

#if defined(MIREL_HAVE_ALSA)

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "mirelsynth/log.h"

namespace mirel::platform {

namespace {

// The functions used, looked up by name in the loaded library. The header gives their types.
#define MIREL_ALSA_FUNCTIONS(X)                                                                                        \
    X(snd_strerror)                                                                                                    \
    X(snd_pcm_open)                                                                                                    \
    X(snd_pcm_close)                                                                                                   \
    X(snd_pcm_prepare)                                                                                                 \
    X(snd_pcm_writei)                                                                                                  \
    X(snd_pcm_recover)                                                                                                 \
    X(snd_pcm_drop)                                                                                                    \
    X(snd_pcm_hw_params_malloc)                                                                                        \
    X(snd_pcm_hw_params_free)                                                                                          \
    X(snd_pcm_hw_params_any)                                                                                           \
    X(snd_pcm_hw_params_set_rate_resample)                                                                             \
    X(snd_pcm_hw_params_set_access)                                                                                    \
    X(snd_pcm_hw_params_set_format)                                                                                    \
    X(snd_pcm_hw_params_set_channels)                                                                                  \
    X(snd_pcm_hw_params_set_rate_near)                                                                                 \
    X(snd_pcm_hw_params_set_period_size_near)                                                                          \
    X(snd_pcm_hw_params_set_buffer_size_near)                                                                          \
    X(snd_pcm_hw_params)                                                                                               \
    X(snd_pcm_hw_params_get_period_size)                                                                               \
    X(snd_pcm_hw_params_get_buffer_size)                                                                               \
    X(snd_pcm_sw_params_malloc)                                                                                        \
    X(snd_pcm_sw_params_free)                                                                                          \
    X(snd_pcm_sw_params_current)                                                                                       \
    X(snd_pcm_sw_params_set_start_threshold)                                                                           \
    X(snd_pcm_sw_params_set_avail_min)                                                                                 \
    X(snd_pcm_sw_params)

// Holds one pointer per function named in the list above, plus the error-handler setter, each
// typed from the header's own declaration so that a call through it is checked like a direct call.
struct alsa_library {
#define MIREL_ALSA_POINTER(name) decltype(&::name) name = nullptr;
    MIREL_ALSA_FUNCTIONS(MIREL_ALSA_POINTER)
#undef MIREL_ALSA_POINTER
    // Some versions of the header declare this one outside their C linkage block: its type is
    // written out.
    snd_local_error_handler_t (*snd_lib_error_set_local)(snd_local_error_handler_t func) = nullptr;
    // Records only the first missing function, because a lookup writes it only while it is still
    // empty; the remaining lookups still run.
    std::string problem; // empty when every function was found
};

// RTLD_NOW resolves every symbol of the library when it is loaded, so a broken installation fails
// here rather than in the middle of a stream. RTLD_LOCAL keeps its symbols out of the global
// namespace.
alsa_library load_alsa()
{
    alsa_library lib;
    // Never unloaded: streams and their threads may use it until the process ends.
    void *handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    // dlerror() may return null, and then the library's name stands as the reason.
    if (handle == nullptr) {
        const char *why = dlerror();
        lib.problem = std::string("cannot load the ALSA library: ") + (why != nullptr ? why : "libasound.so.2");
        return lib;
    }
// Stores each looked-up pointer and checks it in one step; a failed lookup leaves that member
// null.
#define MIREL_ALSA_LOOKUP(name)                                                                                        \
    if ((lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name))) == nullptr && lib.problem.empty())      \
        lib.problem = "the ALSA library lacks " #name;
    MIREL_ALSA_FUNCTIONS(MIREL_ALSA_LOOKUP)
    MIREL_ALSA_LOOKUP(snd_lib_error_set_local)
#undef MIREL_ALSA_LOOKUP
    return lib;
}

// The library, loaded once; null (with @p why) when it cannot be used.
const alsa_library *alsa_functions(std::string &why)
{
    // A function-local static is initialised once, even with several threads calling. A failed
    // load is therefore never retried: every later call reports the same problem.
    static const alsa_library lib = load_alsa();
    if (!lib.problem.empty()) {
        why = lib.problem;
        return nullptr;
    }
    return &lib;
}

// Asks for a buffer of four periods. The device may settle on other sizes, which are read back
// after configuring.
constexpr int periods_in_buffer = 4;

// ALSA prints its complaints to standard error by default. While this thread opens a device
// they are kept instead, and the last one becomes part of the reason given for a failure.
thread_local char alsa_complaint[256];

// Has the shape of ALSA's local error handler and ignores the file, line, function and code. Each
// complaint overwrites the previous one and is cut to 255 characters, so the buffer ends up
// holding the last one.
void keep_alsa_complaint(const char *, int, const char *, int, const char *fmt, va_list args)
{
    std::vsnprintf(alsa_complaint, sizeof alsa_complaint, fmt, args);
}

// Scope guard: it installs the keeping handler for this thread and puts the previous handler back
// when it goes out of scope. Clearing the buffer keeps a complaint from an earlier open out of
// this one's reasons.
class quiet_alsa {
public:
    explicit quiet_alsa(const alsa_library *alsa)
        : alsa_(alsa), previous_(alsa->snd_lib_error_set_local(keep_alsa_complaint))
    {
        alsa_complaint[0] = '\0';
    }
    ~quiet_alsa() { alsa_->snd_lib_error_set_local(previous_); }

private:
    const alsa_library *alsa_;
    snd_local_error_handler_t previous_;
};

// Builds "what: ALSA's text for err", then adds the last kept complaint in parentheses when there
// is one.
std::string reason(const alsa_library *alsa, const char *what, int err)
{
    std::string text = what;
    text += ": ";
    text += alsa->snd_strerror(err);
    if (alsa_complaint[0] != '\0') {
        text += " (";
        text += alsa_complaint;
        text += ")";
    }
    return text;
}

// Owns the open device handle and closes it when destroyed.
class alsa_stream final : public pcm_stream {
public:
    alsa_stream(const alsa_library *alsa, snd_pcm_t *pcm, const pcm_client &client, pcm_format format, int rate,
                int channels, int frames)
        : pcm_stream(client, "ALSA", format, rate, channels, frames), alsa_(alsa), pcm_(pcm),
          frame_bytes_(channels * (format == pcm_format::f32 ? 4 : 2))
    {
    }

    ~alsa_stream() override
    {
        // The stream is shut down first, so that its thread has stopped writing before the handle
        // is closed under it.
        shut_down();
        alsa_->snd_pcm_close(pcm_);
    }

protected:
    bool prepare_device() override
    {
        int err = alsa_->snd_pcm_prepare(pcm_);
        return err >= 0;
    }

    // Loops because snd_pcm_writei may accept fewer frames than asked. For example, with 256
    // frames of stereo float, 100 written moves the pointer by 800 bytes and leaves 156 frames.
    bool write_period(const void *buffer, int frames, pcm_timing &timing, double) override
    {
        const auto *data = static_cast<const unsigned char *>(buffer);
        int left = frames;
        while (left > 0) {
            snd_pcm_sframes_t written = alsa_->snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(left));
            if (written >= 0) {
                data += written * frame_bytes_;
                left -= static_cast<int>(written);
                continue;
            }
            // Retried at once, without going through recovery.
            if (written == -EAGAIN)
                continue;
            // -EPIPE is an underrun: it is counted as a late period and then recovered like any
            // other error.
            if (written == -EPIPE)
                timing.late();
            // Recovery runs silently (last argument 1). When it fails, false ends the stream.
            if (alsa_->snd_pcm_recover(pcm_, static_cast<int>(written), 1) < 0)
                return false;
        }
        return true;
    }

    // Stops the device and discards the frames still queued in it.
    void drop_device() override { alsa_->snd_pcm_drop(pcm_); }

private:
    const alsa_library *alsa_;
    snd_pcm_t *pcm_;
    // Bytes per interleaved frame: 4 per float sample, 2 per 16-bit sample. Stereo float gives 8.
    int frame_bytes_;
};

} // namespace

// Loads the library, opens the device and fixes the hardware settings: access, format, channels,
// exact rate, period and buffer. It then sets the start threshold and wake-up level and wraps the
// handle in a stream. On failure it returns null with a reason in why.
std::unique_ptr<pcm_stream> open_alsa_stream(const char *device, const pcm_request &request, const pcm_client &client,
                                             int frames, std::string &why)
{
    const alsa_library *alsa = alsa_functions(why);
    if (alsa == nullptr)
        return nullptr;
    // Lives until the function returns, so the complaints from every call below, cleanup included,
    // are kept rather than printed.
    quiet_alsa quiet(alsa);
    snd_pcm_t *pcm = nullptr;
    int err = alsa->snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        why = reason(alsa, "cannot open", err);
        return nullptr;
    }

    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    pcm_format format = request.format;
    auto rate = static_cast<unsigned int>(request.sample_rate);
    auto period = static_cast<snd_pcm_uframes_t>(frames);
    snd_pcm_uframes_t buffer = period * periods_in_buffer;

    // Releases whatever was allocated so far and closes the device, so that every failure after
    // the open leaves nothing behind.
    auto fail = [&](const char *what, int code) -> std::unique_ptr<pcm_stream> {
        why = reason(alsa, what, code);
        if (hw)
            alsa->snd_pcm_hw_params_free(hw);
        if (sw)
            alsa->snd_pcm_sw_params_free(sw);
        alsa->snd_pcm_close(pcm);
        return nullptr;
    };

    // If the first allocation fails, the second never runs and sw stays null, which fail() checks
    // for.
    if ((err = alsa->snd_pcm_hw_params_malloc(&hw)) < 0 || (err = alsa->snd_pcm_sw_params_malloc(&sw)) < 0)
        return fail("no memory for parameters", err);
    if ((err = alsa->snd_pcm_hw_params_any(pcm, hw)) < 0)
        return fail("no configuration", err);
    // Lets ALSA resample when the hardware lacks the rate; the result is not checked.
    alsa->snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if ((err = alsa->snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("interleaved access not available", err);
    // The device may refuse float samples; the stream then carries 16-bit ones.
    if (format == pcm_format::f32 && alsa->snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT) < 0)
        format = pcm_format::s16;
    // Runs only when the format is, or has fallen back to, 16-bit. A float format that was
    // accepted skips it.
    if (format == pcm_format::s16 && (err = alsa->snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0)
        return fail("16-bit samples not available", err);
    if ((err = alsa->snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned int>(request.channels))) < 0)
        return fail("channel count not available", err);
    // The device may move the rate to a near one; only the exact rate requested is accepted. For
    // example, 44100 requested and 48000 offered fails with -EINVAL.
    if ((err = alsa->snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0)
        return fail("sample rate not available", err);
    if (rate != static_cast<unsigned int>(request.sample_rate))
        return fail("sample rate not available", -EINVAL);
    if ((err = alsa->snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
        return fail("period size not available", err);
    // Recomputed from the period the device settled on. For example, 512 asked and 480 given
    // requests a buffer of 1920.
    buffer = period * periods_in_buffer;
    if ((err = alsa->snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return fail("buffer size not available", err);
    if ((err = alsa->snd_pcm_hw_params(pcm, hw)) < 0)
        return fail("cannot configure", err);
    // Reads back the sizes actually granted; the stream and the log use these.
    alsa->snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    alsa->snd_pcm_hw_params_get_buffer_size(hw, &buffer);

    // Playback starts only once a full buffer has been written, and a blocking write wakes when
    // one period of room is free.
    if ((err = alsa->snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = alsa->snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer)) < 0 ||
        (err = alsa->snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 || (err = alsa->snd_pcm_sw_params(pcm, sw)) < 0)
        return fail("cannot set the start threshold", err);
    alsa->snd_pcm_hw_params_free(hw);
    alsa->snd_pcm_sw_params_free(sw);

    // If building the stream throws, the handle is closed here and the exception passes on; once
    // built, the stream owns it.
    std::unique_ptr<pcm_stream> stream;
    try {
        stream.reset(new alsa_stream(alsa, pcm, client, format, request.sample_rate, request.channels,
                                     static_cast<int>(period)));
    } catch (...) {
        alsa->snd_pcm_close(pcm);
        throw;
    }
    // The number of periods is buffer divided by period, with a zero period counted as 1 to avoid
    // a division by zero.
    mirel_log(MIREL_LOG_INFO, "Audio output: ALSA device '%s', %d Hz, %s, %d frames per period, %d periods", device,
              request.sample_rate, format == pcm_format::f32 ? "float" : "16-bit", static_cast<int>(period),
              static_cast<int>(buffer / (period > 0 ? period : 1)));
    return stream;
}

} // namespace mirel::platform

#else

namespace mirel::platform {

// Without ALSA support every open fails with this fixed reason.
std::unique_ptr<pcm_stream> open_alsa_stream(const char *, const pcm_request &, const pcm_client &, int,
                                             std::string &why)
{
    why = "this build has no ALSA support";
    return nullptr;
}

} // namespace mirel::platform

#endif
