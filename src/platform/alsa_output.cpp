// The ALSA output: a playback device in blocking interleaved mode, written one period at a time
// from the stream's thread. Underruns and suspends are recovered in place (and counted as late
// periods); an error that recovery cannot mend (the device was unplugged) ends the stream as a
// lost device.
#include "platform/alsa_output.h"

#if defined(MIREL_HAVE_ALSA)

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "mirelsynth/log.h"

// Some versions of the ALSA header declare this one outside their C linkage block; reach the
// library's function by its symbol name.
extern "C" snd_local_error_handler_t mirel_alsa_set_local_error_handler(snd_local_error_handler_t func) __asm__(
    "snd_lib_error_set_local");

namespace mirel::platform {

namespace {

constexpr int periods_in_buffer = 4;

// ALSA prints its complaints to standard error by default. While this thread opens a device
// they are kept instead, and the last one becomes part of the reason given for a failure.
thread_local char alsa_complaint[256];

void keep_alsa_complaint(const char *, int, const char *, int, const char *fmt, va_list args)
{
    std::vsnprintf(alsa_complaint, sizeof alsa_complaint, fmt, args);
}

class quiet_alsa {
public:
    quiet_alsa() : previous_(mirel_alsa_set_local_error_handler(keep_alsa_complaint)) { alsa_complaint[0] = '\0'; }
    ~quiet_alsa() { mirel_alsa_set_local_error_handler(previous_); }

private:
    snd_local_error_handler_t previous_;
};

std::string reason(const char *what, int err)
{
    std::string text = what;
    text += ": ";
    text += snd_strerror(err);
    if (alsa_complaint[0] != '\0') {
        text += " (";
        text += alsa_complaint;
        text += ")";
    }
    return text;
}

class alsa_stream final : public pcm_stream {
public:
    alsa_stream(snd_pcm_t *pcm, const pcm_client &client, pcm_format format, int rate, int channels, int frames)
        : pcm_stream(client, "ALSA", format, rate, channels, frames), pcm_(pcm),
          frame_bytes_(channels * (format == pcm_format::f32 ? 4 : 2))
    {
    }

    ~alsa_stream() override
    {
        shut_down();
        snd_pcm_close(pcm_);
    }

protected:
    bool prepare_device() override
    {
        int err = snd_pcm_prepare(pcm_);
        return err >= 0;
    }

    bool write_period(const void *buffer, int frames, pcm_timing &timing, double) override
    {
        const auto *data = static_cast<const unsigned char *>(buffer);
        int left = frames;
        while (left > 0) {
            snd_pcm_sframes_t written = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(left));
            if (written >= 0) {
                data += written * frame_bytes_;
                left -= static_cast<int>(written);
                continue;
            }
            if (written == -EAGAIN)
                continue;
            if (written == -EPIPE)
                timing.late();
            if (snd_pcm_recover(pcm_, static_cast<int>(written), 1) < 0)
                return false;
        }
        return true;
    }

    void drop_device() override { snd_pcm_drop(pcm_); }

private:
    snd_pcm_t *pcm_;
    int frame_bytes_;
};

} // namespace

std::unique_ptr<pcm_stream> open_alsa_stream(const char *device, const pcm_request &request, const pcm_client &client,
                                             int frames, std::string &why)
{
    quiet_alsa quiet;
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        why = reason("cannot open", err);
        return nullptr;
    }

    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    pcm_format format = request.format;
    auto rate = static_cast<unsigned int>(request.sample_rate);
    auto period = static_cast<snd_pcm_uframes_t>(frames);
    snd_pcm_uframes_t buffer = period * periods_in_buffer;

    auto fail = [&](const char *what, int code) -> std::unique_ptr<pcm_stream> {
        why = reason(what, code);
        if (hw)
            snd_pcm_hw_params_free(hw);
        if (sw)
            snd_pcm_sw_params_free(sw);
        snd_pcm_close(pcm);
        return nullptr;
    };

    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0 || (err = snd_pcm_sw_params_malloc(&sw)) < 0)
        return fail("no memory for parameters", err);
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0)
        return fail("no configuration", err);
    snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("interleaved access not available", err);
    // The device may refuse float samples; the stream then carries 16-bit ones.
    if (format == pcm_format::f32 && snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT) < 0)
        format = pcm_format::s16;
    if (format == pcm_format::s16 && (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0)
        return fail("16-bit samples not available", err);
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned int>(request.channels))) < 0)
        return fail("channel count not available", err);
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0)
        return fail("sample rate not available", err);
    if (rate != static_cast<unsigned int>(request.sample_rate))
        return fail("sample rate not available", -EINVAL);
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
        return fail("period size not available", err);
    buffer = period * periods_in_buffer;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
        return fail("buffer size not available", err);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return fail("cannot configure", err);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);

    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 || (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return fail("cannot set the start threshold", err);
    snd_pcm_hw_params_free(hw);
    snd_pcm_sw_params_free(sw);

    std::unique_ptr<pcm_stream> stream;
    try {
        stream.reset(new alsa_stream(pcm, client, format, request.sample_rate, request.channels,
                                     static_cast<int>(period)));
    } catch (...) {
        snd_pcm_close(pcm);
        throw;
    }
    mirel_log(MIREL_LOG_INFO, "Audio output: ALSA device '%s', %d Hz, %s, %d frames per period, %d periods", device,
              request.sample_rate, format == pcm_format::f32 ? "float" : "16-bit", static_cast<int>(period),
              static_cast<int>(buffer / (period > 0 ? period : 1)));
    return stream;
}

} // namespace mirel::platform

#else

namespace mirel::platform {

std::unique_ptr<pcm_stream> open_alsa_stream(const char *, const pcm_request &, const pcm_client &, int,
                                             std::string &why)
{
    why = "this build has no ALSA support";
    return nullptr;
}

} // namespace mirel::platform

#endif
