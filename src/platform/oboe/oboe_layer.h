// Our stand-in for the part of Google's Oboe audio library that the "oboe" driver uses, for
// systems without it: a builder that opens an output stream, start, stop and close, a data
// callback that fills the stream's buffer, error callbacks around the closing of a stream whose
// device went away, and the format the stream was granted. It is written from what the driver
// relies on and plays through the library's sound output (platform/pcm_output.h). On Android
// the driver is built against the real library instead, so names and shapes follow it.
//
// What this stand-in does with the builder's parameters: direction must be output; channel
// count, sample rate and format are honoured (a device may grant 16-bit samples when float was
// asked for); callbacks come once per burst of the output (MIREL_AUDIO_BURST); sharing
// mode, performance mode, usage, content type, conversion quality and device id are recorded
// (tests read them through oboe_last_request), but the device itself is chosen by the environment.
//
// Threads: the data callback runs on the stream's audio thread. When the device goes away, the
// error callbacks run on a thread of their own: onError, then (unless it returns true)
// onErrorBeforeClose, the stream is closed, onErrorAfterClose. Once close() has returned on
// another thread, no callback of that stream runs or will run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace mirel::platform {
class pcm_stream;
}

namespace oboe {

constexpr int32_t kUnspecified = 0;
constexpr int64_t kNanosPerMillisecond = 1000000;
constexpr int64_t kDefaultTimeoutNanos = 2000 * kNanosPerMillisecond;

enum class Result : int32_t {
    OK = 0,
    ErrorDisconnected = -899,
    ErrorIllegalArgument = -898,
    ErrorInternal = -896,
    ErrorUnavailable = -889,
    ErrorNoMemory = -887,
    ErrorInvalidFormat = -883,
    ErrorClosed = -869,
};

enum class StreamState : int32_t {
    Uninitialized = 0,
    Open = 2,
    Started = 4,
    Stopped = 10,
    Closed = 12,
    Disconnected = 13,
};

enum class Direction : int32_t { Output = 0, Input = 1 };
enum class SharingMode : int32_t { Exclusive = 0, Shared = 1 };
enum class PerformanceMode : int32_t { None = 10, PowerSaving = 11, LowLatency = 12 };
enum class AudioFormat : int32_t { Invalid = -1, Unspecified = 0, I16 = 1, Float = 2 };
enum class Usage : int32_t { Media = 1 };
enum class ContentType : int32_t { Music = 2 };
enum class SampleRateConversionQuality : int32_t { None = 0, Fastest = 1, Low = 2, Medium = 3, High = 4, Best = 5 };
enum class DataCallbackResult : int32_t { Continue = 0, Stop = 1 };

class AudioStream;

class AudioStreamDataCallback {
public:
    virtual ~AudioStreamDataCallback() = default;
    // Fill @p audioData with @p numFrames frames in the stream's format.
    virtual DataCallbackResult onAudioReady(AudioStream *audioStream, void *audioData, int32_t numFrames) = 0;
};

class AudioStreamErrorCallback {
public:
    virtual ~AudioStreamErrorCallback() = default;
    // True: the application handles the error itself and the stream is left as it is.
    virtual bool onError(AudioStream *, Result) { return false; }
    virtual void onErrorBeforeClose(AudioStream *, Result) {}
    virtual void onErrorAfterClose(AudioStream *, Result) {}
};

class AudioStreamCallback : public AudioStreamDataCallback, public AudioStreamErrorCallback {};

// The parameters shared by the builder and the stream it opens.
struct StreamParameters {
    Direction direction = Direction::Output;
    SharingMode sharingMode = SharingMode::Shared;
    PerformanceMode performanceMode = PerformanceMode::None;
    AudioFormat format = AudioFormat::Unspecified;
    int32_t channelCount = kUnspecified;
    int32_t sampleRate = kUnspecified;
    int32_t deviceId = kUnspecified;
    int32_t framesPerCallback = kUnspecified;
    Usage usage = Usage::Media;
    ContentType contentType = ContentType::Music;
    SampleRateConversionQuality conversionQuality = SampleRateConversionQuality::None;
    AudioStreamDataCallback *dataCallback = nullptr;
    AudioStreamErrorCallback *errorCallback = nullptr;
};

class AudioStreamBuilder {
public:
    AudioStreamBuilder *setDirection(Direction direction);
    AudioStreamBuilder *setSharingMode(SharingMode mode);
    AudioStreamBuilder *setPerformanceMode(PerformanceMode mode);
    AudioStreamBuilder *setFormat(AudioFormat format);
    AudioStreamBuilder *setChannelCount(int32_t channelCount);
    AudioStreamBuilder *setSampleRate(int32_t sampleRate);
    AudioStreamBuilder *setDeviceId(int32_t deviceId);
    AudioStreamBuilder *setUsage(Usage usage);
    AudioStreamBuilder *setContentType(ContentType contentType);
    AudioStreamBuilder *setSampleRateConversionQuality(SampleRateConversionQuality quality);
    AudioStreamBuilder *setDataCallback(AudioStreamDataCallback *callback);
    AudioStreamBuilder *setErrorCallback(AudioStreamErrorCallback *callback);

    // Opens a stream into @p stream (replacing what it held). Result::OK on success.
    Result openStream(std::shared_ptr<AudioStream> &stream);

private:
    StreamParameters parameters_;
};

class AudioStream : public std::enable_shared_from_this<AudioStream> {
public:
    virtual ~AudioStream();
    AudioStream(const AudioStream &) = delete;
    AudioStream &operator=(const AudioStream &) = delete;

    virtual Result start(int64_t timeoutNanoseconds = kDefaultTimeoutNanos);
    virtual Result stop(int64_t timeoutNanoseconds = kDefaultTimeoutNanos);
    virtual Result close();

    // The format the stream was granted.
    AudioFormat getFormat() const { return parameters_.format; }

private:
    friend class AudioStreamBuilder;
    explicit AudioStream(const StreamParameters &parameters);

    static bool render(void *data, void *buffer, int frames);
    static void device_lost(void *data);
    void handle_disconnect();
    bool enter_error_callback();
    void leave_error_callback();
    void release_output();

    StreamParameters parameters_;
    mutable std::mutex output_lock_; // the output and its state; held while its thread is stopped
    std::unique_ptr<mirel::platform::pcm_stream> output_;
    StreamState state_ = StreamState::Open;

    mutable std::mutex callback_lock_; // the error-callback bookkeeping below
    std::condition_variable callback_done_;
    bool closed_by_app_ = false;
    bool disconnect_pending_ = false;
    int error_callbacks_running_ = 0;
    std::thread::id error_thread_;
};

} // namespace oboe

namespace mirel::platform {
// For tests: the parameters of the last stream opened through the stand-in, as requested.
oboe::StreamParameters oboe_last_request();
} // namespace mirel::platform
