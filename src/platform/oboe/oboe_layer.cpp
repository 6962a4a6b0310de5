// The Oboe stand-in over the library's sound output.
#include "platform/oboe/oboe_layer.h"

#include <cstring>
#include <new>
#include <system_error>

#include "platform/pcm_output.h"

namespace {
// Guards last_request, which every openStream call overwrites before it checks anything, so tests
// also see the parameters of a request that was refused.
std::mutex last_request_lock;
oboe::StreamParameters last_request;
} // namespace

namespace mirel::platform {
// Returns a copy taken under the lock, so a concurrent openStream on another thread cannot tear
// it.
oboe::StreamParameters oboe_last_request()
{
    std::lock_guard<std::mutex> guard(last_request_lock);
    return last_request;
}
} // namespace mirel::platform

namespace oboe {

// ---- Builder ----

AudioStreamBuilder *AudioStreamBuilder::setDirection(Direction direction)
{
    // Each setter only records its value in parameters_ and returns the builder so calls can be
    // chained; nothing is checked until openStream.
    parameters_.direction = direction;
    return this;
}

// Sharing mode, performance mode, device id, usage, content type and conversion quality stay in
// the parameters only: openStream never copies them into the pcm_request.
AudioStreamBuilder *AudioStreamBuilder::setSharingMode(SharingMode mode)
{
    parameters_.sharingMode = mode;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setPerformanceMode(PerformanceMode mode)
{
    parameters_.performanceMode = mode;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setFormat(AudioFormat format)
{
    parameters_.format = format;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setChannelCount(int32_t channelCount)
{
    parameters_.channelCount = channelCount;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setSampleRate(int32_t sampleRate)
{
    parameters_.sampleRate = sampleRate;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setDeviceId(int32_t deviceId)
{
    parameters_.deviceId = deviceId;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setUsage(Usage usage)
{
    parameters_.usage = usage;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setContentType(ContentType contentType)
{
    parameters_.contentType = contentType;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setSampleRateConversionQuality(SampleRateConversionQuality quality)
{
    parameters_.conversionQuality = quality;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setDataCallback(AudioStreamDataCallback *callback)
{
    parameters_.dataCallback = callback;
    return this;
}

AudioStreamBuilder *AudioStreamBuilder::setErrorCallback(AudioStreamErrorCallback *callback)
{
    parameters_.errorCallback = callback;
    return this;
}

Result AudioStreamBuilder::openStream(std::shared_ptr<AudioStream> &stream)
{
    {
        std::lock_guard<std::mutex> guard(last_request_lock);
        last_request = parameters_;
    }
    // Defaults are filled into a copy, so the builder keeps its unspecified values; for example
    // channel count 0 becomes 2, sample rate 0 becomes 48000 and an unspecified format becomes
    // Float.
    StreamParameters parameters = parameters_;
    if (parameters.direction != Direction::Output)
        return Result::ErrorIllegalArgument;
    if (parameters.channelCount == kUnspecified)
        parameters.channelCount = 2;
    if (parameters.sampleRate == kUnspecified)
        parameters.sampleRate = 48000;
    if (parameters.format == AudioFormat::Unspecified)
        parameters.format = AudioFormat::Float;
    // Accepted ranges are 1 to 8 channels and 8000 to 384000 Hz; a negative frames-per-callback is
    // refused, while 0 is passed on as the requested period.
    if (parameters.channelCount < 1 || parameters.channelCount > 8 || parameters.sampleRate < 8000 ||
        parameters.sampleRate > 384000 || parameters.framesPerCallback < 0)
        return Result::ErrorIllegalArgument;
    // Only Float and I16 pass, so AudioFormat::Invalid ends here with ErrorInvalidFormat.
    if (parameters.format != AudioFormat::Float && parameters.format != AudioFormat::I16)
        return Result::ErrorInvalidFormat;

    // Only std::bad_alloc is turned into a result; any other exception leaves openStream.
    try {
        // The stream must exist before the output is opened because its address becomes
        // client.data, and it must be owned by a shared_ptr so that device_lost can lock
        // weak_from_this().
        std::shared_ptr<AudioStream> opened(new AudioStream(parameters));
        mirel::platform::pcm_request request;
        request.sample_rate = parameters.sampleRate;
        request.channels = parameters.channelCount;
        request.format =
            parameters.format == AudioFormat::Float ? mirel::platform::pcm_format::f32 : mirel::platform::pcm_format::s16;
        request.frames_per_period = parameters.framesPerCallback;
        mirel::platform::pcm_client client;
        client.render = &AudioStream::render;
        client.lost = &AudioStream::device_lost;
        client.data = opened.get();
        opened->output_ = mirel::platform::open_pcm_stream(request, client);
        // On failure the half-built stream is destroyed here and the caller's pointer is left
        // untouched.
        if (!opened->output_)
            return Result::ErrorUnavailable;
        // What the output granted.
        opened->parameters_.format =
            opened->output_->format() == mirel::platform::pcm_format::f32 ? AudioFormat::Float : AudioFormat::I16;
        // The granted period replaces the request, and the granted format replaces the requested
        // one, so render sizes silence by what the device took.
        opened->parameters_.framesPerCallback = opened->output_->frames_per_period();
        // The caller's pointer is replaced only on success.
        stream = std::move(opened);
        return Result::OK;
    } catch (const std::bad_alloc &) {
        return Result::ErrorNoMemory;
    }
}

// ---- Stream ----

AudioStream::AudioStream(const StreamParameters &parameters) : parameters_(parameters) {}

AudioStream::~AudioStream()
{
    // The result is ignored; a stream already closed returns ErrorClosed here, which is harmless.
    close();
}

Result AudioStream::start(int64_t)
{
    std::lock_guard<std::mutex> guard(output_lock_);
    // Closed is checked before Disconnected, so a stream closed after losing its device reports
    // ErrorClosed.
    if (state_ == StreamState::Closed)
        return Result::ErrorClosed;
    if (!output_ || state_ == StreamState::Disconnected || output_->is_lost())
        return Result::ErrorDisconnected;
    // If the output cannot start, the state stays as it was.
    if (!output_->start())
        return Result::ErrorInternal;
    state_ = StreamState::Started;
    return Result::OK;
}

Result AudioStream::stop(int64_t)
{
    std::lock_guard<std::mutex> guard(output_lock_);
    if (state_ == StreamState::Closed)
        return Result::ErrorClosed;
    if (output_)
        output_->stop();
    // A Disconnected state is kept, so a later start still reports ErrorDisconnected instead of
    // restarting a lost device.
    if (state_ != StreamState::Disconnected)
        state_ = StreamState::Stopped;
    return Result::OK;
}

Result AudioStream::close()
{
    {
        // From now on no error callback starts; wait for one that runs on another thread.
        std::unique_lock<std::mutex> guard(callback_lock_);
        // Once this is set, enter_error_callback refuses every further callback.
        closed_by_app_ = true;
        // A callback that calls close() runs on error_thread_ and counts itself as running, so
        // waiting there would never end; that thread skips the wait.
        if (error_thread_ != std::this_thread::get_id())
            callback_done_.wait(guard, [this] { return error_callbacks_running_ == 0; });
    }
    // The callback lock is released before the output lock is taken, so the two are never held
    // together here.
    std::lock_guard<std::mutex> guard(output_lock_);
    if (state_ == StreamState::Closed)
        return Result::ErrorClosed;
    release_output();
    return Result::OK;
}

// Stops the output's thread and lets the device go. Called with the output lock held.
void AudioStream::release_output()
{
    if (output_) {
        // The output is stopped before it is destroyed so that its thread no longer calls render
        // on this stream.
        output_->stop();
        output_.reset();
    }
    // The state becomes Closed even when there was no output to release.
    state_ = StreamState::Closed;
}

bool AudioStream::render(void *data, void *buffer, int frames)
{
    // data is the stream pointer that openStream put into client.data.
    auto *stream = static_cast<AudioStream *>(data);
    if (stream->parameters_.dataCallback == nullptr) {
        // Without a data callback the buffer is cleared: frames × channels × sample size bytes,
        // e.g. 192 frames of stereo float is 192 × 2 × 4 = 1536 bytes.
        size_t sample = stream->parameters_.format == AudioFormat::Float ? sizeof(float) : sizeof(int16_t);
        std::memset(buffer, 0, static_cast<size_t>(frames) * static_cast<size_t>(stream->parameters_.channelCount) *
                                   sample);
        return true;
    }
    // Returning false for DataCallbackResult::Stop tells the output to stop calling.
    return stream->parameters_.dataCallback->onAudioReady(stream, buffer, frames) == DataCallbackResult::Continue;
}

// On the output's thread, after its last render: hand the error over to a thread of its own,
// which may close the stream (and with it join the output's thread).
void AudioStream::device_lost(void *data)
{
    auto *stream = static_cast<AudioStream *>(data);
    // When the last owner is already gone the lock yields null, so nothing is scheduled for a
    // stream in its destructor.
    std::shared_ptr<AudioStream> self = stream->weak_from_this().lock();
    if (!self)
        return; // the stream is being destroyed
    {
        std::lock_guard<std::mutex> guard(stream->callback_lock_);
        // Only one disconnect is handled at a time, and none after the application has closed the
        // stream.
        if (stream->closed_by_app_ || stream->disconnect_pending_)
            return;
        stream->disconnect_pending_ = true;
    }
    try {
        // The thread holds a shared_ptr to the stream, so the stream outlives handle_disconnect
        // even if the application drops its own pointer meanwhile.
        std::thread([self] { self->handle_disconnect(); }).detach();
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> guard(stream->callback_lock_);
        // If no thread can be created the loss is dropped, and clearing the flag lets a later
        // report try again.
        stream->disconnect_pending_ = false;
    }
}

void AudioStream::handle_disconnect()
{
    {
        std::lock_guard<std::mutex> guard(callback_lock_);
        // Recorded so that close() called from inside one of the callbacks below skips waiting for
        // itself.
        error_thread_ = std::this_thread::get_id();
    }
    {
        std::lock_guard<std::mutex> guard(output_lock_);
        if (state_ != StreamState::Closed)
            state_ = StreamState::Disconnected;
    }
    // Read once; each use is guarded by enter_error_callback, which returns false when it is null.
    AudioStreamErrorCallback *callback = parameters_.errorCallback;
    bool handled = false;
    // Each callback is bracketed by enter and leave so close() waits for it; if the application
    // closes in between, the remaining callbacks are skipped.
    if (enter_error_callback()) {
        handled = callback->onError(this, Result::ErrorDisconnected);
        leave_error_callback();
    }
    // Without an error callback, handled stays false, so the output is still released and the
    // stream ends Closed.
    if (!handled) {
        if (enter_error_callback()) {
            callback->onErrorBeforeClose(this, Result::ErrorDisconnected);
            leave_error_callback();
        }
        {
            std::lock_guard<std::mutex> guard(output_lock_);
            if (state_ != StreamState::Closed)
                release_output();
        }
        if (enter_error_callback()) {
            callback->onErrorAfterClose(this, Result::ErrorDisconnected);
            leave_error_callback();
        }
    }
    // Clearing both lets a later loss report be handled again.
    std::lock_guard<std::mutex> guard(callback_lock_);
    disconnect_pending_ = false;
    error_thread_ = std::thread::id();
}

bool AudioStream::enter_error_callback()
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    // Refusing after closed_by_app_ is what lets close() promise that no callback starts once it
    // has returned.
    if (closed_by_app_ || parameters_.errorCallback == nullptr)
        return false;
    error_callbacks_running_++;
    return true;
}

void AudioStream::leave_error_callback()
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    error_callbacks_running_--;
    // Wakes close(), which waits for the counter to reach zero.
    callback_done_.notify_all();
}

} // namespace oboe
