// The sound output behind our stand-ins for the Android audio interfaces: a stereo stream that
// calls back from its own thread for each period of audio, written to an ALSA device or, when
// there is no device, to the null output, which keeps real-time pace and discards the audio.
//
// The environment chooses the output:
//   MIREL_AUDIO_BACKEND  "alsa" or "null"; unset or empty: ALSA when its device opens, else null
//   MIREL_AUDIO_DEVICE   the ALSA device name; default "default"
//   MIREL_AUDIO_STATS    set: a stream logs its callback timing at info level when it stops
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace mirel::platform {

enum class pcm_format { s16, f32 };

struct pcm_request {
    int sample_rate = 44100;
    int channels = 2;
    pcm_format format = pcm_format::s16; // asked for; the stream may grant the other one
    int frames_per_period = 0;           // 0: the output's own choice
};

// What the stream calls, on its own thread.
struct pcm_client {
    // Fills @p buffer with @p frames interleaved frames in the granted format. Returning false
    // ends the calls until the stream is started again.
    bool (*render)(void *data, void *buffer, int frames) = nullptr;
    // The device went away. Called once on the stream's thread after the last render; the
    // stream does nothing more until it is stopped.
    void (*lost)(void *data) = nullptr;
    void *data = nullptr;
};

// Callback timing of a stream, kept without allocating on its thread.
class pcm_timing {
public:
    explicit pcm_timing(bool enabled);
    // One callback that took @p usec to render a period of @p period_usec.
    void add(double usec, double period_usec);
    // A period that reached the device after it was due.
    void late() { late_.fetch_add(1, std::memory_order_relaxed); }
    // Logs a summary at info level (only when enabled and something was counted).
    void report(const char *output, int frames, int sample_rate);

private:
    static constexpr int buckets = 200000; // one per microsecond up to 200 ms
    std::unique_ptr<std::atomic<uint32_t>[]> histogram_;
    std::atomic<uint64_t> count_{0};
    std::atomic<uint32_t> late_{0};
    std::atomic<uint32_t> overlong_{0}; // callbacks that rendered for longer than a period
    std::atomic<uint64_t> worst_{0};
};

class pcm_stream {
public:
    virtual ~pcm_stream();
    pcm_stream(const pcm_stream &) = delete;
    pcm_stream &operator=(const pcm_stream &) = delete;

    // Starts calling back. False when the stream cannot start (lost, or no thread).
    bool start();
    // Stops calling back; no callback runs any more when it returns. Must not be called from
    // the stream's own thread.
    void stop();

    pcm_format format() const { return format_; }
    int frames_per_period() const { return frames_; }
    int sample_rate() const { return rate_; }
    int channels() const { return channels_; }
    bool is_lost() const { return lost_.load(); }

protected:
    pcm_stream(const pcm_client &client, const char *name, pcm_format format, int rate, int channels, int frames);

    // Called on the stream's thread.
    virtual bool prepare_device() { return true; }
    // Hands one period to the device, waiting as long as the device needs. False: the device
    // is gone.
    virtual bool write_period(const void *buffer, int frames, pcm_timing &timing, double render_end_usec) = 0;
    // Called on the stream's thread when it stops calling back.
    virtual void drop_device() {}

    // Stops the thread; the destructor of every output calls it before releasing its device.
    void shut_down();

private:
    void run();

    pcm_client client_;
    const char *name_;
    pcm_format format_;
    int rate_;
    int channels_;
    int frames_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> lost_{false};
    pcm_timing timing_;
};

// Opens the output the environment asks for. Null on failure, after an error message.
std::unique_ptr<pcm_stream> open_pcm_stream(const pcm_request &request, const pcm_client &client);

// The frames per period of the Oboe stand-in: MIREL_AUDIO_BURST when set to 16..16384, else 256.
int pcm_default_burst();

// ---- Test controls of the null output ----
struct null_output_controls {
    bool refuse_open = false;    // opening fails
    bool grant_s16_only = false; // a float request is granted 16-bit samples
};
void null_output_set_controls(const null_output_controls &controls);
// Makes every open null stream report its device lost at its next period.
void null_output_lose_device();
// From now on the null streams append what they play to @p data (up to @p capacity bytes, then
// they stop keeping it); null stops keeping.
void null_output_capture(unsigned char *data, size_t capacity);
size_t null_output_captured_bytes();

struct null_output_status {
    int open_streams = 0;  // null streams open now
    uint64_t periods = 0;  // periods played by all null streams so far
    int frames = 0;        // frames of the last period played
    int sample_rate = 0;   // of the stream that played it
    pcm_format format = pcm_format::s16;
};
null_output_status null_output_now();

} // namespace mirel::platform
