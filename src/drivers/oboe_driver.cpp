// The "oboe" audio driver: one stereo output stream at the synthesizer's sample rate; Oboe
// calls back for audio and each callback renders exactly the frames asked for, in the format
// the stream was granted. A stream whose device goes away (a headset unplugged, a route
// change) is reopened, or left stopped when "audio.oboe.error-recovery-mode" says "Stop".
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "drivers/driver_registry.h"
#include "drivers/oboe_api.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/synth.h"

namespace {

constexpr int64_t start_stop_timeout_nanos = 2000000000;

struct oboe_driver;

class OboeAudioStreamCallback : public oboe::AudioStreamCallback {
public:
    explicit OboeAudioStreamCallback(oboe_driver *driver) : driver_(driver) {}
    oboe::DataCallbackResult onAudioReady(oboe::AudioStream *stream, void *audio_data, int32_t frames) override;

private:
    oboe_driver *driver_;
};

class OboeAudioStreamErrorCallback : public oboe::AudioStreamErrorCallback {
public:
    explicit OboeAudioStreamErrorCallback(oboe_driver *driver) : driver_(driver) {}
    void onErrorAfterClose(oboe::AudioStream *stream, oboe::Result error) override;

private:
    oboe_driver *driver_;
};

struct oboe_driver : mirel_audio_driver_t {
    mirel_synth_t *synth = nullptr;
    std::atomic<unsigned char> playing{0}; // 1 while the stream should produce audio
    OboeAudioStreamCallback *callback = nullptr;
    OboeAudioStreamErrorCallback *error_callback = nullptr;
    std::shared_ptr<oboe::AudioStream> stream;
    double sample_rate = 0.0;
    int is_float = 0;
    int device_id = 0;
    int exclusive = 0;
    int performance_mode = 0; // 0 none, 1 power saving, 2 low latency
    int conversion_quality = 0;
    int stop_on_error = 0;

    // The stream handle is replaced by error recovery on an Oboe thread and taken by deletion on
    // a host thread; this lock orders the two, and once deletion began, recovery does nothing.
    std::mutex stream_lock;
    bool closing = false;
};

oboe::PerformanceMode performance_mode_of(int mode)
{
    switch (mode) {
    case 1: return oboe::PerformanceMode::PowerSaving;
    case 2: return oboe::PerformanceMode::LowLatency;
    default: return oboe::PerformanceMode::None;
    }
}

// Builds a fresh stream from the driver's parameters and opens it into the driver's handle.
// Called with the stream lock held, or before anybody else can see the driver.
oboe::Result open_stream(oboe_driver *driver)
{
    oboe::AudioStreamBuilder builder;
    builder.setDirection(oboe::Direction::Output)
        ->setSharingMode(driver->exclusive ? oboe::SharingMode::Exclusive : oboe::SharingMode::Shared)
        ->setPerformanceMode(performance_mode_of(driver->performance_mode))
        ->setFormat(driver->is_float ? oboe::AudioFormat::Float : oboe::AudioFormat::I16)
        ->setChannelCount(2)
        ->setSampleRate(static_cast<int32_t>(driver->sample_rate))
        ->setDeviceId(driver->device_id)
        ->setUsage(oboe::Usage::Media)
        ->setContentType(oboe::ContentType::Music)
        ->setSampleRateConversionQuality(static_cast<oboe::SampleRateConversionQuality>(driver->conversion_quality))
        ->setDataCallback(driver->callback)
        ->setErrorCallback(driver->error_callback);
    return builder.openStream(driver->stream);
}

// The position of @p value among the conversion qualities, or an error naming key and value.
int conversion_quality(mirel_settings_t *settings)
{
    static const char *const names[] = {"None", "Fastest", "Low", "Medium", "High", "Best"};
    const char *key = "audio.oboe.sample-rate-conversion-quality";
    char value[256] = "";
    mirel_settings_copystr(settings, key, value, sizeof value);
    for (int i = 0; i < 6; i++)
        if (std::strcmp(value, names[i]) == 0)
            return i;
    throw std::runtime_error(std::string("'") + key + "' has unexpected value '" + value + "'");
}

} // namespace

oboe::DataCallbackResult OboeAudioStreamCallback::onAudioReady(oboe::AudioStream *stream, void *audio_data,
                                                               int32_t frames)
{
    if (driver_->playing.load(std::memory_order_acquire) != 1)
        return oboe::DataCallbackResult::Stop;
    if (stream->getFormat() == oboe::AudioFormat::Float)
        mirel_synth_write_float(driver_->synth, frames, audio_data, 0, 2, audio_data, 1, 2);
    else
        mirel_synth_write_s16(driver_->synth, frames, audio_data, 0, 2, audio_data, 1, 2);
    return oboe::DataCallbackResult::Continue;
}

void OboeAudioStreamErrorCallback::onErrorAfterClose(oboe::AudioStream *, oboe::Result)
{
    oboe_driver *driver = driver_;
    try {
        std::lock_guard<std::mutex> guard(driver->stream_lock);
        if (driver->closing)
            return;
        if (driver->stop_on_error) {
            mirel_log(MIREL_LOG_ERROR, "Oboe driver encountered an error (such as earphone unplugged). Stopped.");
            driver->stream.reset();
            return;
        }
        mirel_log(MIREL_LOG_WARN, "Oboe driver encountered an error (such as earphone unplugged). Recovering...");
        if (open_stream(driver) != oboe::Result::OK) {
            mirel_log(MIREL_LOG_ERROR, "Unable to reconnect Oboe audio stream");
            return;
        }
        if (driver->stream->start(start_stop_timeout_nanos) != oboe::Result::OK)
            mirel_log(MIREL_LOG_ERROR, "Unable to restart Oboe audio stream");
    } catch (...) {
        // Nothing may escape into the audio library's thread; the driver stays without a stream.
        mirel_log(MIREL_LOG_ERROR, "Unable to reconnect Oboe audio stream");
    }
}

void delete_mirel_oboe_audio_driver(mirel_audio_driver_t *p)
{
    auto *driver = static_cast<oboe_driver *>(p);
    if (driver == nullptr)
        return;
    driver->playing.store(0, std::memory_order_release);
    std::shared_ptr<oboe::AudioStream> stream;
    {
        std::lock_guard<std::mutex> guard(driver->stream_lock);
        driver->closing = true;
        stream = std::move(driver->stream);
    }
    if (stream) {
        try {
            stream->stop(start_stop_timeout_nanos);
            stream->close();
        } catch (...) {
            mirel_log(MIREL_LOG_ERROR, "Exception caught while stopping and closing Oboe stream.");
        }
    }
    stream.reset();
    delete driver->error_callback;
    delete driver->callback;
    delete driver;
}

mirel_audio_driver_t *new_mirel_oboe_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth)
{
    oboe_driver *driver = nullptr;
    try {
        driver = new oboe_driver;
        driver->synth = synth;
        driver->callback = new OboeAudioStreamCallback(driver);
        driver->error_callback = new OboeAudioStreamErrorCallback(driver);

        mirel_settings_getnum(settings, "synth.sample-rate", &driver->sample_rate);
        driver->is_float = mirel_settings_str_equal(settings, "audio.sample-format", "float");
        mirel_settings_getint(settings, "audio.oboe.id", &driver->device_id);
        driver->exclusive = mirel_settings_str_equal(settings, "audio.oboe.sharing-mode", "Exclusive");
        if (mirel_settings_str_equal(settings, "audio.oboe.performance-mode", "PowerSaving"))
            driver->performance_mode = 1;
        else if (mirel_settings_str_equal(settings, "audio.oboe.performance-mode", "LowLatency"))
            driver->performance_mode = 2;
        driver->conversion_quality = conversion_quality(settings);
        driver->stop_on_error = mirel_settings_str_equal(settings, "audio.oboe.error-recovery-mode", "Stop");

        bool started = false;
        const oboe::Result opened = open_stream(driver);
        if (opened == oboe::Result::ErrorNoMemory) {
            mirel_log(MIREL_LOG_ERROR, "oboe: Unable to open audio stream: Out of memory");
        } else if (opened != oboe::Result::OK) {
            mirel_log(MIREL_LOG_ERROR, "Unable to open Oboe audio stream");
        } else {
            driver->playing.store(1, std::memory_order_release);
            mirel_log(MIREL_LOG_INFO, "Using Oboe driver");
            if (driver->stream->start(start_stop_timeout_nanos) != oboe::Result::OK)
                mirel_log(MIREL_LOG_ERROR, "Unable to start Oboe audio stream");
            else
                started = true;
        }
        if (started)
            return driver;
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_ERROR, "oboe: std::bad_alloc caught: Out of memory");
    } catch (const std::exception &error) {
        mirel_log(MIREL_LOG_ERROR, "oboe: std::exception caught: %s", error.what());
    } catch (...) {
        mirel_log(MIREL_LOG_ERROR, "Unexpected Oboe driver initialization error");
    }
    delete_mirel_oboe_audio_driver(driver);
    return nullptr;
}
