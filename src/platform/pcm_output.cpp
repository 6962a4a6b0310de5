// Sound output streams: the thread that calls back for audio, the null output, and the choice
// of output from the environment. The ALSA output is in alsa_output.cpp.
#include "platform/pcm_output.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "mirelsynth/log.h"
#include "platform/alsa_output.h"

namespace mirel::platform {

namespace {

// Returns the monotonic clock in microseconds as a double, so render times and the null output's
// schedule share one time base; for example tv_sec 2 and tv_nsec 500000 give 2000500.0.
double now_usec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Sleeps until an absolute time on the same monotonic clock as now_usec(), so a deadline in the
// past returns at once.
void sleep_until_usec(double usec)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(usec / 1e6);
    ts.tv_nsec = static_cast<long>((usec - static_cast<double>(ts.tv_sec) * 1e6) * 1e3);
    // Rounding in the double arithmetic can push the nanoseconds to a full second or more, which
    // clock_nanosleep would reject as invalid, so the excess is carried into the seconds.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns the error number instead of setting errno. Because the deadline is
    // absolute, calling it again after a signal keeps the same wake-up time without drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Audio threads ask for first-in-first-out scheduling; without the right to it they run at
// normal priority, which is all an unprivileged process gets on a desktop system.
constexpr int audio_thread_priority = 60;

// The result is ignored: when the process may not use SCHED_FIFO, the thread simply keeps its
// normal priority.
void raise_audio_priority()
{
    sched_param param{};
    param.sched_priority = audio_thread_priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// An empty variable counts as unset, so MIREL_AUDIO_BACKEND="" selects the automatic choice, like
// no variable at all.
const char *getenv_nonempty(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

} // namespace

// ---- Timing ----

pcm_timing::pcm_timing(bool enabled)
{
    // The histogram is about 800 KB and is allocated only when statistics are on. The trailing ()
    // zeroes the counters, and with nothrow a failed allocation leaves histogram_ null, which
    // silently turns timing off.
    if (enabled)
        histogram_.reset(new (std::nothrow) std::atomic<uint32_t>[buckets]());
}

void pcm_timing::add(double usec, double period_usec)
{
    if (!histogram_)
        return;
    if (usec > period_usec)
        overlong_.fetch_add(1, std::memory_order_relaxed);
    // Negative times are clamped to 0 and fractions are truncated; anything at or beyond 199999 us
    // lands in the last bucket, so a 250 ms callback counts as 199999.
    auto us = static_cast<uint64_t>(usec < 0.0 ? 0.0 : usec);
    histogram_[std::min<uint64_t>(us, buckets - 1)].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    if (us > worst_.load(std::memory_order_relaxed))
        worst_.store(us, std::memory_order_relaxed);
}

void pcm_timing::report(const char *output, int frames, int sample_rate)
{
    uint64_t count = count_.load();
    if (!histogram_ || count == 0)
        return;
    // The smallest time that at least the given share of the callbacks did not exceed.
    auto percentile = [&](double share) {
        // The rank is share times count, rounded up. With count 3 and share 0.5 this gives 2, the
        // second of three; with count 1000 and share 0.999 it gives 999. The bucket index found is
        // the time in microseconds.
        auto wanted = static_cast<uint64_t>(share * static_cast<double>(count) + 0.999999);
        uint64_t seen = 0;
        for (int i = 0; i < buckets; i++) {
            seen += histogram_[i].load();
            if (seen >= wanted)
                return static_cast<double>(i);
        }
        return static_cast<double>(buckets - 1);
    };
    mirel_log(MIREL_LOG_INFO,
              "Audio output: %s: %llu callbacks of %d frames (%.2f ms), %u late, %u rendered for longer than a period; "
              "callback time median %.0f us, 99.9%% %.0f us, worst %llu us",
              output, static_cast<unsigned long long>(count), frames, frames * 1000.0 / sample_rate,
              late_.load(), overlong_.load(), percentile(0.5), percentile(0.999),
              static_cast<unsigned long long>(worst_.load()));
    // Clearing after the log makes the next report cover only the callbacks since this one.
    for (int i = 0; i < buckets; i++)
        histogram_[i].store(0);
    count_.store(0);
    late_.store(0);
    overlong_.store(0);
    worst_.store(0);
}

// ---- The calling-back thread ----

pcm_stream::pcm_stream(const pcm_client &client, const char *name, pcm_format format, int rate, int channels,
                       int frames)
    : client_(client), name_(name), format_(format), rate_(rate), channels_(channels), frames_(frames),
      timing_(getenv_nonempty("MIREL_AUDIO_STATS") != nullptr)
{
    // One period of interleaved samples, zero-filled; for example 256 frames, 2 channels and f32
    // give 2048 bytes.
    size_t sample_bytes = format == pcm_format::f32 ? sizeof(float) : sizeof(int16_t);
    buffer_.reset(new unsigned char[static_cast<size_t>(frames) * static_cast<size_t>(channels) * sample_bytes]());
}

pcm_stream::~pcm_stream()
{
    shut_down();
}

bool pcm_stream::start()
{
    if (lost_.load())
        return false;
    // Only stop() clears running_, and stop() leaves a joinable thread only when it was called on
    // that thread, so that is the case that gets joined here.
    if (thread_.joinable()) {
        if (running_.load())
            return true;
        thread_.join(); // it ended because the client asked to stop
    }
    // Set before the thread exists so run() does not see false and leave at once; it is reset if
    // the thread cannot be created.
    running_.store(true);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        running_.store(false);
        return false;
    }
    return true;
}

void pcm_stream::stop()
{
    running_.store(false);
    // Joining from the stream's own thread would fail, so in that case only the flag is cleared,
    // and the loop in run() ends after the current period.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
        // The report runs after the join, so the counters are no longer being changed.
        timing_.report(name_, frames_, rate_);
    }
}

void pcm_stream::shut_down()
{
    stop();
    // A std::thread destroyed while still joinable terminates the program, hence the detach.
    if (thread_.joinable())
        thread_.detach(); // only when the stream's own thread deletes it
}

void pcm_stream::run()
{
    raise_audio_priority();
    // A device that cannot be prepared is reported as lost before any render call.
    if (!prepare_device()) {
        lost_.store(true);
        if (client_.lost)
            client_.lost(client_.data);
        return;
    }
    while (running_.load()) {
        double begin = now_usec();
        bool more = client_.render(client_.data, buffer_.get(), frames_);
        double end = now_usec();
        // The period length is frames over rate; for example 256 frames at 48000 Hz is about 5333
        // us, and a longer render counts as overlong.
        timing_.add(end - begin, static_cast<double>(frames_) * 1e6 / rate_);
        // A false from render drops that period unwritten and ends the loop without setting lost_,
        // so the lost callback is not called.
        if (!more)
            break;
        if (!write_period(buffer_.get(), frames_, timing_, end)) {
            lost_.store(true);
            break;
        }
    }
    // drop_device runs on every way out of the loop, and the lost callback comes after it.
    drop_device();
    if (lost_.load() && client_.lost)
        client_.lost(client_.data);
}

// ---- The null output ----

namespace {

// These test controls are shared between the test thread and every null stream thread, so they are
// atomics.
std::atomic<bool> null_refuse_open{false};
std::atomic<bool> null_grant_s16_only{false};
std::atomic<int> null_lose_generation{0};
std::atomic<int> null_open_count{0};
std::atomic<uint64_t> null_periods{0};
std::atomic<int> null_last_frames{0};
std::atomic<int> null_last_rate{0};
std::atomic<int> null_last_format{0};
std::atomic<unsigned char *> null_capture_data{nullptr};
std::atomic<size_t> null_capture_capacity{0};
std::atomic<size_t> null_capture_used{0};

// Keeps real-time pace without a device: a period is due one period after the previous one,
// as if the device played each period while the next one is rendered. A period rendered after
// it was due is late; the schedule then starts again from the late period.
class null_stream final : public pcm_stream {
public:
    // generation_ takes the loss counter at construction, so null_output_lose_device affects only
    // streams that are already open.
    null_stream(const pcm_client &client, pcm_format format, int rate, int channels, int frames)
        : pcm_stream(client, "null", format, rate, channels, frames),
          period_usec_(static_cast<double>(frames) * 1e6 / rate), generation_(null_lose_generation.load())
    {
        null_open_count.fetch_add(1);
    }

    ~null_stream() override
    {
        // Stopping here, before the null_stream members go away, keeps run() from calling
        // write_period on an object that is partly destroyed; the base destructor's own call then
        // finds the thread already gone.
        shut_down();
        null_open_count.fetch_sub(1);
    }

protected:
    bool prepare_device() override
    {
        // Each start begins a fresh schedule, with no lateness carried over from an earlier run.
        due_usec_ = -1.0;
        return generation_ == null_lose_generation.load();
    }

    bool write_period(const void *buffer, int frames, pcm_timing &timing, double render_end_usec) override
    {
        if (generation_ != null_lose_generation.load())
            return false;
        keep(buffer, frames);
        // Example with a period of 5333 us: the first period sets due to the render end, say
        // 10000, and sleeps no time. The next one moves due to 15333. If that render ended at
        // 16000, it counts as late, due becomes 16000, and the sleep returns at once.
        if (due_usec_ < 0.0) {
            due_usec_ = render_end_usec;
        } else {
            due_usec_ += period_usec_;
            if (render_end_usec > due_usec_) {
                timing.late();
                due_usec_ = render_end_usec;
            }
        }
        sleep_until_usec(due_usec_);
        return true;
    }

private:
    // What tests look at: counters, and a copy of the audio when they asked for one.
    void keep(const void *buffer, int frames)
    {
        null_last_frames.store(frames);
        null_last_rate.store(sample_rate());
        // The format is stored as 1 for f32 and 0 for s16, and null_output_now decodes it the same
        // way.
        null_last_format.store(format() == pcm_format::f32 ? 1 : 0);
        null_periods.fetch_add(1);
        unsigned char *capture = null_capture_data.load();
        if (capture == nullptr)
            return;
        size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(channels()) *
                       (format() == pcm_format::f32 ? sizeof(float) : sizeof(int16_t));
        size_t used = null_capture_used.load();
        // A period that does not fit is not stored at all, so the capture holds only whole
        // periods.
        if (used + bytes <= null_capture_capacity.load()) {
            std::memcpy(capture + used, buffer, bytes);
            null_capture_used.store(used + bytes);
        }
    }

    double period_usec_;
    double due_usec_ = -1.0;
    int generation_;
};

std::unique_ptr<pcm_stream> open_null_stream(const pcm_request &request, const pcm_client &client, int frames)
{
    if (null_refuse_open.load())
        return nullptr;
    pcm_format format = request.format;
    // The client has to check format() on the returned stream, because a float request may be
    // granted 16-bit samples.
    if (format == pcm_format::f32 && null_grant_s16_only.load())
        format = pcm_format::s16;
    return std::unique_ptr<pcm_stream>(
        new null_stream(client, format, request.sample_rate, request.channels, frames));
}

} // namespace

void null_output_set_controls(const null_output_controls &controls)
{
    null_refuse_open.store(controls.refuse_open);
    null_grant_s16_only.store(controls.grant_s16_only);
}

void null_output_lose_device()
{
    null_lose_generation.fetch_add(1);
}

void null_output_capture(unsigned char *data, size_t capacity)
{
    // The pointer is cleared first and set last, so a stream thread that loads the new pointer
    // also sees the new capacity and the reset count.
    null_capture_data.store(nullptr);
    null_capture_used.store(0);
    null_capture_capacity.store(capacity);
    null_capture_data.store(data);
}

size_t null_output_captured_bytes()
{
    return null_capture_used.load();
}

null_output_status null_output_now()
{
    null_output_status status;
    status.open_streams = null_open_count.load();
    status.periods = null_periods.load();
    status.frames = null_last_frames.load();
    status.sample_rate = null_last_rate.load();
    status.format = null_last_format.load() ? pcm_format::f32 : pcm_format::s16;
    return status;
}

// ---- Choosing the output ----

int pcm_default_burst()
{
    const char *value = getenv_nonempty("MIREL_AUDIO_BURST");
    if (value != nullptr) {
        char *end = nullptr;
        long frames = std::strtol(value, &end, 10);
        // The whole string must be a decimal number from 16 to 16384: "512" gives 512, while
        // "512x" or "8" fall back to 256.
        if (end != value && *end == '\0' && frames >= 16 && frames <= 16384)
            return static_cast<int>(frames);
    }
    return 256;
}

std::unique_ptr<pcm_stream> open_pcm_stream(const pcm_request &request, const pcm_client &client)
{
    if (request.sample_rate <= 0 || request.channels <= 0 || client.render == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Audio output: invalid stream parameters");
        return nullptr;
    }
    // A period size of zero or less takes the burst size from the environment.
    int frames = request.frames_per_period > 0 ? request.frames_per_period : pcm_default_burst();
    const char *backend = getenv_nonempty("MIREL_AUDIO_BACKEND");
    const char *device = getenv_nonempty("MIREL_AUDIO_DEVICE");
    if (device == nullptr)
        device = "default";

    try {
        // With no backend set, both outputs are candidates and ALSA is tried first.
        bool want_alsa = backend == nullptr || std::strcmp(backend, "alsa") == 0;
        bool want_null = backend == nullptr || std::strcmp(backend, "null") == 0;
        if (!want_alsa && !want_null) {
            mirel_log(MIREL_LOG_ERROR, "Audio output: unknown backend '%s' in MIREL_AUDIO_BACKEND (alsa, null)",
                      backend);
            return nullptr;
        }

        std::string why;
        if (want_alsa) {
            std::unique_ptr<pcm_stream> stream = open_alsa_stream(device, request, client, frames, why);
            if (stream)
                return stream;
            // Only an explicit alsa backend fails here; with the automatic choice, the reason in
            // why is logged when falling back to null.
            if (backend != nullptr) {
                mirel_log(MIREL_LOG_ERROR, "Audio output: cannot open ALSA device '%s': %s", device, why.c_str());
                return nullptr;
            }
        }

        std::unique_ptr<pcm_stream> stream = open_null_stream(request, client, frames);
        if (!stream) {
            mirel_log(MIREL_LOG_ERROR, "Audio output: the null output refused to open");
            return nullptr;
        }
        if (backend == nullptr)
            mirel_log(MIREL_LOG_INFO,
                      "Audio output: no sound device could be opened (ALSA '%s': %s); playing through the null "
                      "output, which is silent",
                      device, why.c_str());
        else
            mirel_log(MIREL_LOG_INFO, "Audio output: null output (silent), %d Hz, %s, %d frames per period",
                      request.sample_rate, stream->format() == pcm_format::f32 ? "float" : "16-bit", frames);
        return stream;
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
}

} // namespace mirel::platform
