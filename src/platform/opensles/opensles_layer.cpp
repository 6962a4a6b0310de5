// The OpenSL ES stand-in over the library's sound output.
#include "platform/opensles/opensles_layer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>

#include "platform/pcm_output.h"

namespace {

using mirel::platform::pcm_client;
using mirel::platform::pcm_format;
using mirel::platform::pcm_request;
using mirel::platform::pcm_stream;

// Each interface ID is the address of one of these objects; lookups compare pointers, as in iid ==
// SL_IID_PLAY, so only the object's identity matters.
const SLInterfaceID_ engine_id{"engine"};
const SLInterfaceID_ play_id{"play"};
const SLInterfaceID_ queue_id{"android simple buffer queue"};

// ---- Test controls ----

std::atomic<int> fail_countdown{0};
// The result that the armed failing call returns.
std::atomic<SLresult> fail_result{SL_RESULT_SUCCESS};
// Counts objects constructed minus objects destroyed, so tests can see whether every object was
// destroyed.
std::atomic<int> live_objects{0};
std::atomic<SLuint32> last_enqueue_bytes{0};
std::atomic<uint64_t> enqueue_count{0};
// Guards journal, which holds one "create …" or "destroy …" line per object event, in order.
std::mutex journal_lock;
std::vector<std::string> journal;

// True (with the result to give) when this counted call is the one asked to fail.
bool failing(SLresult &result)
{
    // Zero or less means no failure is armed; the relaxed load is only a fast exit before the real
    // decrement.
    if (fail_countdown.load(std::memory_order_relaxed) <= 0)
        return false;
    // fetch_sub returns the old value, so only the call that takes the countdown from 1 to 0
    // fails: after opensles_fail_call(3, r) the first two counted calls pass, the third returns r
    // and later ones pass again.
    if (fail_countdown.fetch_sub(1) != 1)
        return false;
    result = fail_result.load();
    return true;
}

void note(const char *what, const char *kind)
{
    // Any exception from building the line is dropped, so the constructor and destructor that call
    // this never throw because of the journal.
    try {
        std::lock_guard<std::mutex> guard(journal_lock);
        journal.push_back(std::string(what) + " " + kind);
    } catch (...) {
    }
}

// ---- Objects ----

enum class object_kind { engine, output_mix, player };

const char *kind_name(object_kind kind)
{
    switch (kind) {
    case object_kind::engine: return "engine";
    case object_kind::output_mix: return "output mix";
    case object_kind::player: return "player";
    }
    return "object";
}

struct sl_object;
struct sl_player;

// An interface handle points at the first member of one of these; the owner is found from it.
struct object_handle {
    // The handle the API gives out is the address of itf, the first member of a standard-layout
    // struct, so it can be cast back to the whole handle to reach owner.
    const SLObjectItf_ *itf;
    sl_object *owner;
};
struct engine_handle {
    const SLEngineItf_ *itf;
    sl_object *owner;
};
struct play_handle {
    const SLPlayItf_ *itf;
    sl_player *owner;
};
struct queue_handle {
    const SLAndroidSimpleBufferQueueItf_ *itf;
    sl_player *owner;
};

// Declared ahead so the constructors below can take the tables' addresses; the tables are defined
// after the functions they hold.
extern const SLObjectItf_ object_functions;
extern const SLEngineItf_ engine_functions;
extern const SLPlayItf_ play_functions;
extern const SLAndroidSimpleBufferQueueItf_ queue_functions;

// Every object carries its own object handle and an engine handle, but object_get_interface gives
// out the engine handle only for engines.
struct sl_object {
    explicit sl_object(object_kind k) : kind(k)
    {
        self.itf = &object_functions;
        self.owner = this;
        engine.itf = &engine_functions;
        engine.owner = this;
        live_objects.fetch_add(1);
        note("create", kind_name(kind));
    }
    virtual ~sl_object()
    {
        live_objects.fetch_sub(1);
        note("destroy", kind_name(kind));
    }
    // Engines and output mixes need nothing to realize; sl_player overrides this to open the sound
    // output.
    virtual SLresult realize() { return SL_RESULT_SUCCESS; }

    object_kind kind;
    // object_realize sets REALIZED on success; object_get_interface requires it.
    SLuint32 state = SL_OBJECT_STATE_UNREALIZED;
    object_handle self;
    engine_handle engine; // offered by engines only
};

sl_object *owner_of(SLObjectItf self)
{
    // A null handle gives null, which the callers turn into SL_RESULT_PARAMETER_INVALID.
    return self ? reinterpret_cast<const object_handle *>(self)->owner : nullptr;
}

// An audio player fed by a simple buffer queue.
struct sl_player final : sl_object {
    // An entry points at the caller's bytes without copying them, so the caller's memory must stay
    // valid until render has consumed the buffer.
    struct entry {
        const unsigned char *data;
        SLuint32 size;
    };

    // frame_bytes is channels × 4 for float data and × 2 for 16-bit, e.g. stereo float gives 8;
    // the queue is a ring of capacity entries, one per buffer the source locator allows.
    sl_player(int channels_, int rate_, bool float_data_, SLuint32 capacity_)
        : sl_object(object_kind::player), channels(channels_), rate(rate_), float_data(float_data_),
          frame_bytes(channels_ * (float_data_ ? 4 : 2)), capacity(capacity_), queue(new entry[capacity_])
    {
        play.itf = &play_functions;
        play.owner = this;
        buffer_queue.itf = &queue_functions;
        buffer_queue.owner = this;
    }

    ~sl_player() override
    {
        // Stopping first ensures render no longer reads this player while its members are
        // destroyed.
        if (output)
            output->stop(); // no callback runs once it returns
        output.reset();
    }

    SLresult realize() override;
    static bool render(void *data, void *buffer, int frames);
    void write_silence(void *out, int from, int frames, pcm_format format) const;
    void copy_frames(const unsigned char *from, void *out, int at, int frames, pcm_format format) const;

    int channels;
    int rate;
    bool float_data;
    int frame_bytes;
    play_handle play;
    queue_handle buffer_queue;
    std::unique_ptr<pcm_stream> output;
    // Stays s16 until realize records what the device actually granted.
    pcm_format output_format = pcm_format::s16; // what the device took
    // Atomic because render reads it on the output's thread without taking the queue lock.
    std::atomic<SLuint32> play_state{SL_PLAYSTATE_STOPPED};
    // Only stored; no play events are ever raised.
    SLuint32 event_mask = 0;

    std::mutex queue_lock; // held briefly by the output's thread and by enqueuing threads
    SLuint32 capacity;
    std::unique_ptr<entry[]> queue;
    // Queued entries are head, head+1, … for count entries, modulo capacity.
    SLuint32 head = 0;
    SLuint32 count = 0;
    SLuint32 offset = 0; // bytes of the oldest buffer already played
    slAndroidSimpleBufferQueueCallback callback = nullptr;
    void *context = nullptr;
};

SLresult sl_player::realize()
{
    // No period size is set, so the output picks its own.
    pcm_request request;
    request.sample_rate = rate;
    request.channels = channels;
    request.format = float_data ? pcm_format::f32 : pcm_format::s16;
    pcm_client client;
    client.render = &sl_player::render;
    client.data = this;
    try {
        output = mirel::platform::open_pcm_stream(request, client);
    } catch (const std::bad_alloc &) {
        return SL_RESULT_MEMORY_FAILURE;
    }
    if (!output)
        return SL_RESULT_RESOURCE_ERROR;
    // The device may grant a different format from the one asked for; copy_frames converts float
    // data for a 16-bit device.
    output_format = output->format();
    return SL_RESULT_SUCCESS;
}

void sl_player::write_silence(void *out, int from, int frames, pcm_format format) const
{
    size_t sample = format == pcm_format::f32 ? sizeof(float) : sizeof(int16_t);
    size_t frame = sample * static_cast<size_t>(channels);
    // Offsets are whole frames: for stereo 16-bit, from = 10 starts 10 × 4 = 40 bytes into the
    // buffer.
    std::memset(static_cast<unsigned char *>(out) + frame * static_cast<size_t>(from), 0,
                frame * static_cast<size_t>(frames));
}

// Copies queued frames into the output's buffer, converting float data for a 16-bit device.
void sl_player::copy_frames(const unsigned char *from, void *out, int at, int frames, pcm_format format) const
{
    size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    size_t first = static_cast<size_t>(at) * static_cast<size_t>(channels);
    // Bytes are copied unchanged when the queued data is 16-bit or the device took float.
    if (!float_data || format == pcm_format::f32) {
        size_t sample = float_data ? sizeof(float) : sizeof(int16_t);
        std::memcpy(static_cast<unsigned char *>(out) + first * sample, from, samples * sample);
        return;
    }
    int16_t *dest = static_cast<int16_t *>(out) + first;
    for (size_t i = 0; i < samples; i++) {
        float v;
        std::memcpy(&v, from + i * sizeof(float), sizeof v);
        // Samples are clamped to [-1, 1], scaled by 32767 and rounded half away from zero: 0.5
        // gives 16383.5 + 0.5 = 16384, -1.0 gives -32767.5, truncated to -32767, and 1.5 is
        // clamped to 32767.
        v = std::max(-1.0f, std::min(1.0f, v)) * 32767.0f;
        dest[i] = static_cast<int16_t>(v < 0.0f ? v - 0.5f : v + 0.5f);
    }
}

bool sl_player::render(void *data, void *buffer, int frames)
{
    auto *player = static_cast<sl_player *>(data);
    pcm_format format = player->output_format;
    // Paused and stopped players both produce silence; the queue is left as it is.
    if (player->play_state.load() != SL_PLAYSTATE_PLAYING) {
        player->write_silence(buffer, 0, frames, format);
        return true;
    }
    int done = 0;
    while (done < frames) {
        slAndroidSimpleBufferQueueCallback callback = nullptr;
        void *context = nullptr;
        {
            std::lock_guard<std::mutex> guard(player->queue_lock);
            if (player->count == 0)
                break;
            const entry &current = player->queue[player->head];
            // Only whole frames count: a 1000-byte buffer of 8-byte frames holds 125; after
            // copying 96 the offset is 768 and 29 frames remain.
            int available = static_cast<int>((current.size - player->offset) / static_cast<SLuint32>(player->frame_bytes));
            int n = std::min(available, frames - done);
            player->copy_frames(current.data + player->offset, buffer, done, n, format);
            done += n;
            player->offset += static_cast<SLuint32>(n * player->frame_bytes);
            // A buffer is retired once less than one frame is left, so trailing bytes that do not
            // fill a frame, e.g. 1 byte of a 1001-byte buffer, are never played.
            if (current.size - player->offset < static_cast<SLuint32>(player->frame_bytes)) {
                player->head = (player->head + 1) % player->capacity;
                player->count--;
                player->offset = 0;
                // The callback is copied under the lock and called after it is released, since a
                // callback that enqueues takes queue_lock again and would otherwise deadlock on
                // the non-recursive mutex.
                callback = player->callback;
                context = player->context;
            }
        }
        if (callback)
            callback(reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&player->buffer_queue.itf), context);
    }
    if (done < frames)
        player->write_silence(buffer, done, frames - done, format); // the queue ran dry
    // Always true: the output is never told to stop from here, only through play_set_state or
    // destruction.
    return true;
}

// ---- Object functions ----

SLresult object_realize(SLObjectItf self, SLboolean)
{
    SLresult result = SL_RESULT_SUCCESS;
    // An armed failure is taken before any argument is checked, so even a valid call can be made
    // to fail.
    if (failing(result))
        return result;
    sl_object *object = owner_of(self);
    if (object == nullptr)
        return SL_RESULT_PARAMETER_INVALID;
    // Realizing twice is refused; after a failed realize the state stays unrealized and the call
    // can be retried.
    if (object->state == SL_OBJECT_STATE_REALIZED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    result = object->realize();
    if (result == SL_RESULT_SUCCESS)
        object->state = SL_OBJECT_STATE_REALIZED;
    return result;
}

SLresult object_get_interface(SLObjectItf self, const SLInterfaceID iid, void *interface_out)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_object *object = owner_of(self);
    if (object == nullptr || interface_out == nullptr)
        return SL_RESULT_PARAMETER_INVALID;
    if (object->state != SL_OBJECT_STATE_REALIZED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    // Engines offer only the engine interface, players only play and buffer queue; an output mix
    // offers none and always ends with SL_RESULT_FEATURE_UNSUPPORTED.
    if (object->kind == object_kind::engine && iid == SL_IID_ENGINE) {
        *static_cast<SLEngineItf *>(interface_out) = reinterpret_cast<SLEngineItf>(&object->engine.itf);
        return SL_RESULT_SUCCESS;
    }
    if (object->kind == object_kind::player) {
        auto *player = static_cast<sl_player *>(object);
        if (iid == SL_IID_PLAY) {
            *static_cast<SLPlayItf *>(interface_out) = reinterpret_cast<SLPlayItf>(&player->play.itf);
            return SL_RESULT_SUCCESS;
        }
        if (iid == SL_IID_ANDROIDSIMPLEBUFFERQUEUE) {
            *static_cast<SLAndroidSimpleBufferQueueItf *>(interface_out) =
                reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&player->buffer_queue.itf);
            return SL_RESULT_SUCCESS;
        }
    }
    return SL_RESULT_FEATURE_UNSUPPORTED;
}

void object_destroy(SLObjectItf self)
{
    // Deleting through the virtual destructor runs the player's cleanup; a null handle gives
    // delete nullptr, which does nothing. This entry point is not counted by failing.
    delete owner_of(self);
}

// Aggregate initialisation fills the table's members in declaration order, so the functions must
// be listed in that order.
const SLObjectItf_ object_functions = {object_realize, object_get_interface, object_destroy};

// ---- Engine functions ----

sl_object *engine_of(SLEngineItf self)
{
    return self ? reinterpret_cast<const engine_handle *>(self)->owner : nullptr;
}

// Whether every required interface is one that objects of this stand-in offer.
bool interfaces_offered(SLuint32 count, const SLInterfaceID *ids, const SLboolean *required,
                        std::initializer_list<SLInterfaceID> offered)
{
    for (SLuint32 i = 0; i < count; i++) {
        // A null required array makes every listed id required; ids marked false are skipped.
        // Passing an empty offered list, as the output mix does, makes any required id fail.
        bool needed = required == nullptr || required[i] != SL_BOOLEAN_FALSE;
        if (needed && std::find(offered.begin(), offered.end(), ids[i]) == offered.end())
            return false;
    }
    return true;
}

SLresult engine_create_output_mix(SLEngineItf self, SLObjectItf *mix, SLuint32 count, const SLInterfaceID *ids,
                                  const SLboolean *required)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_object *engine = engine_of(self);
    if (engine == nullptr || mix == nullptr || (count > 0 && ids == nullptr))
        return SL_RESULT_PARAMETER_INVALID;
    if (!interfaces_offered(count, ids, required, {}))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    // The mix is returned unrealized and must be realized before a player may use it as its sink.
    auto *object = new (std::nothrow) sl_object(object_kind::output_mix);
    if (object == nullptr)
        return SL_RESULT_MEMORY_FAILURE;
    *mix = reinterpret_cast<SLObjectItf>(&object->self.itf);
    return SL_RESULT_SUCCESS;
}

SLresult engine_create_audio_player(SLEngineItf self, SLObjectItf *player_out, SLDataSource *source, SLDataSink *sink,
                                    SLuint32 count, const SLInterfaceID *ids, const SLboolean *required)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_object *engine = engine_of(self);
    if (engine == nullptr || player_out == nullptr || source == nullptr || sink == nullptr ||
        source->pLocator == nullptr || source->pFormat == nullptr || sink->pLocator == nullptr ||
        (count > 0 && ids == nullptr))
        return SL_RESULT_PARAMETER_INVALID;

    // Source: a simple buffer queue of 16-bit or float PCM, little-endian.
    const auto *locator = static_cast<const SLDataLocator_AndroidSimpleBufferQueue *>(source->pLocator);
    // numBuffers becomes the capacity of the player's queue ring.
    if (locator->locatorType != SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE || locator->numBuffers < 1)
        return SL_RESULT_CONTENT_UNSUPPORTED;
    // Every format struct starts with its type, so the first SLuint32 decides how the rest is
    // read; only the PCM_EX form is accepted.
    SLuint32 format_type = *static_cast<const SLuint32 *>(source->pFormat);
    SLuint32 channels = 0, millihertz = 0, bits = 0, container = 0, endianness = 0;
    SLuint32 representation = SL_ANDROID_PCM_REPRESENTATION_SIGNED_INT;
    if (format_type == SL_ANDROID_DATAFORMAT_PCM_EX) {
        const auto *pcm = static_cast<const SLAndroidDataFormat_PCM_EX *>(source->pFormat);
        channels = pcm->numChannels;
        millihertz = pcm->sampleRate;
        bits = pcm->bitsPerSample;
        container = pcm->containerSize;
        endianness = pcm->endianness;
        representation = pcm->representation;
    } else {
        return SL_RESULT_CONTENT_UNSUPPORTED;
    }
    bool is_float = representation == SL_ANDROID_PCM_REPRESENTATION_FLOAT && bits == 32 && container == 32;
    bool is_s16 = representation == SL_ANDROID_PCM_REPRESENTATION_SIGNED_INT && bits == 16 && container == 16;
    // The sample rate is in millihertz, so the lower bound is 8000 Hz; there is no upper bound
    // here.
    if ((!is_float && !is_s16) || channels < 1 || channels > 8 || millihertz < 8000000u ||
        endianness != SL_BYTEORDER_LITTLEENDIAN)
        return SL_RESULT_CONTENT_UNSUPPORTED;

    // Sink: a realized output mix.
    const auto *mix_locator = static_cast<const SLDataLocator_OutputMix *>(sink->pLocator);
    sl_object *mix = owner_of(mix_locator->outputMix);
    if (mix_locator->locatorType != SL_DATALOCATOR_OUTPUTMIX || mix == nullptr ||
        mix->kind != object_kind::output_mix || mix->state != SL_OBJECT_STATE_REALIZED)
        return SL_RESULT_PARAMETER_INVALID;
    if (!interfaces_offered(count, ids, required, {SL_IID_PLAY, SL_IID_ANDROIDSIMPLEBUFFERQUEUE}))
        return SL_RESULT_FEATURE_UNSUPPORTED;

    // Millihertz become hertz by integer division, e.g. 44100000 gives 44100.
    auto *player = new (std::nothrow) sl_player(static_cast<int>(channels), static_cast<int>(millihertz / 1000),
                                                is_float, locator->numBuffers);
    if (player == nullptr)
        return SL_RESULT_MEMORY_FAILURE;
    *player_out = reinterpret_cast<SLObjectItf>(&player->self.itf);
    return SL_RESULT_SUCCESS;
}

const SLEngineItf_ engine_functions = {engine_create_audio_player, engine_create_output_mix};

// ---- Play functions ----

sl_player *player_of(SLPlayItf self)
{
    return self ? reinterpret_cast<const play_handle *>(self)->owner : nullptr;
}

SLresult play_set_state(SLPlayItf self, SLuint32 state)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_player *player = player_of(self);
    // States are checked as a numeric range from STOPPED to PLAYING.
    if (player == nullptr || state < SL_PLAYSTATE_STOPPED || state > SL_PLAYSTATE_PLAYING)
        return SL_RESULT_PARAMETER_INVALID;
    // The output exists only after a successful realize, so an unrealized player cannot change
    // state.
    if (!player->output)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    if (state == SL_PLAYSTATE_PLAYING) {
        // Playing is stored before the output starts so its first render already reads the queue;
        // on failure the state falls back to stopped.
        player->play_state.store(state);
        if (!player->output->start()) {
            player->play_state.store(SL_PLAYSTATE_STOPPED);
            return SL_RESULT_RESOURCE_ERROR;
        }
    } else if (state == SL_PLAYSTATE_PAUSED) {
        // The output keeps running while paused and render writes silence, so queued buffers are
        // kept for resuming.
        player->play_state.store(state);
    } else {
        player->play_state.store(state);
        // The output is stopped before the queue is emptied; dropped buffers get no callback.
        player->output->stop();
        std::lock_guard<std::mutex> guard(player->queue_lock);
        player->count = 0;
        player->offset = 0;
    }
    return SL_RESULT_SUCCESS;
}

SLresult play_set_events(SLPlayItf self, SLuint32 flags)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_player *player = player_of(self);
    if (player == nullptr)
        return SL_RESULT_PARAMETER_INVALID;
    // Only recorded; no play events are raised.
    player->event_mask = flags;
    return SL_RESULT_SUCCESS;
}

const SLPlayItf_ play_functions = {play_set_state, play_set_events};

// ---- Buffer queue functions ----

sl_player *queue_owner(SLAndroidSimpleBufferQueueItf self)
{
    return self ? reinterpret_cast<const queue_handle *>(self)->owner : nullptr;
}

SLresult queue_enqueue(SLAndroidSimpleBufferQueueItf self, const void *buffer, SLuint32 size)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_player *player = queue_owner(self);
    if (player == nullptr || buffer == nullptr || size == 0)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> guard(player->queue_lock);
    // A full ring is refused; for example with capacity 2, head 1 and count 1 the next buffer goes
    // to slot (1 + 1) % 2 = 0.
    if (player->count == player->capacity)
        return SL_RESULT_BUFFER_INSUFFICIENT;
    player->queue[(player->head + player->count) % player->capacity] = {static_cast<const unsigned char *>(buffer),
                                                                          size};
    player->count++;
    // Kept for tests only: the size of the last buffer accepted and how many were accepted.
    last_enqueue_bytes.store(size, std::memory_order_relaxed);
    enqueue_count.fetch_add(1, std::memory_order_relaxed);
    return SL_RESULT_SUCCESS;
}

SLresult queue_register_callback(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void *context)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    sl_player *player = queue_owner(self);
    if (player == nullptr)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> guard(player->queue_lock);
    // Set under the lock so render always reads a matching callback and context.
    player->callback = callback;
    player->context = context;
    return SL_RESULT_SUCCESS;
}

const SLAndroidSimpleBufferQueueItf_ queue_functions = {queue_enqueue, queue_register_callback};

} // namespace

extern "C" {

const SLInterfaceID SL_IID_ENGINE = &engine_id;
const SLInterfaceID SL_IID_PLAY = &play_id;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &queue_id;

// Options are only checked for null; their content is not used, and the engine is returned
// unrealized.
SLresult slCreateEngine(SLObjectItf *engine_out, SLuint32 option_count, const SLEngineOption *options,
                        SLuint32 count, const SLInterfaceID *ids, const SLboolean *required)
{
    SLresult result = SL_RESULT_SUCCESS;
    if (failing(result))
        return result;
    if (engine_out == nullptr || (option_count > 0 && options == nullptr) || (count > 0 && ids == nullptr))
        return SL_RESULT_PARAMETER_INVALID;
    if (!interfaces_offered(count, ids, required, {SL_IID_ENGINE}))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    auto *engine = new (std::nothrow) sl_object(object_kind::engine);
    if (engine == nullptr)
        return SL_RESULT_MEMORY_FAILURE;
    *engine_out = reinterpret_cast<SLObjectItf>(&engine->self.itf);
    return SL_RESULT_SUCCESS;
}

} // extern "C"

namespace mirel::platform {

void opensles_fail_call(int nth, SLresult result)
{
    // The result is stored before the countdown is armed, so the call that triggers the failure
    // reads the new result; nth counts every entry point that calls failing, and nth ≤ 0 disarms.
    fail_result.store(result);
    fail_countdown.store(nth);
}

SLuint32 opensles_last_enqueue_bytes()
{
    return last_enqueue_bytes.load();
}

uint64_t opensles_enqueue_count()
{
    return enqueue_count.load();
}

int opensles_live_objects()
{
    return live_objects.load();
}

std::vector<std::string> opensles_take_journal()
{
    std::lock_guard<std::mutex> guard(journal_lock);
    std::vector<std::string> taken;
    // Swapping hands over the lines and leaves the journal empty for the next test.
    taken.swap(journal);
    return taken;
}

} // namespace mirel::platform
