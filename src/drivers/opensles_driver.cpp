// The "opensles" audio driver: an OpenSL ES engine, an output mix and an audio player fed by a
// simple buffer queue. Exactly one buffer of "audio.period-size" frames is ever queued: each
// time the queue reports it played, the synthesizer fills it again and it is queued again.
#include <cstdlib>

#include "drivers/driver_registry.h"
#include "drivers/opensles_api.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/synth.h"

namespace {

// Driver state shared by creation, deletion and the OpenSL ES callback thread. It is zero-filled
// when allocated, so deletion skips any handle not yet made and passes null buffers to std::free,
// which accepts them.
struct opensles_driver : mirel_audio_driver_t {
    SLObjectItf engine;
    SLObjectItf output_mix;
    SLObjectItf player;
    SLPlayItf play;
    SLAndroidSimpleBufferQueueItf queue;
    mirel_synth_t *synth;
    int period_size; // frames
    // Nonzero when "audio.sample-format" is "float". It selects which of the two buffers below is
    // allocated and used; the other stays null.
    int is_float;
    int16_t *s16_buffer;
    float *float_buffer;
    int running; // 1 after creation, cleared by deletion
    double sample_rate;
};

// Bytes in one period of interleaved stereo: 2 channels of 4-byte floats make 8 per frame, or 2
// channels of 2-byte samples make 4. For example, 64 float frames give 512 bytes.
SLuint32 buffer_bytes(const opensles_driver *driver)
{
    return static_cast<SLuint32>(driver->period_size) * (driver->is_float ? 8u : 4u);
}

// On the OpenSL ES thread, when the queued buffer has been played.
void opensles_callback(SLAndroidSimpleBufferQueueItf queue, void *data)
{
    auto *driver = static_cast<opensles_driver *>(data);
    void *buffer;
    // One buffer is passed for both channels, at offsets 0 and 1 with a step of 2. The synthesizer
    // therefore writes left and right interleaved, as the player's two-channel format expects.
    if (driver->is_float) {
        buffer = driver->float_buffer;
        mirel_synth_write_float(driver->synth, driver->period_size, buffer, 0, 2, buffer, 1, 2);
    } else {
        buffer = driver->s16_buffer;
        mirel_synth_write_s16(driver->synth, driver->period_size, buffer, 0, 2, buffer, 1, 2);
    }
    (*queue)->Enqueue(queue, buffer, buffer_bytes(driver));
}

// True when @p result is a success; otherwise logs @p message with the result code.
bool check(SLresult result, const char *message)
{
    if (result == SL_RESULT_SUCCESS)
        return true;
    // The message doubles as the format string, so it must hold exactly one %lx for the result
    // code.
    mirel_log(MIREL_LOG_ERROR, message, static_cast<unsigned long>(result));
    return false;
}

bool create_objects(opensles_driver *driver)
{
    // Each failure below returns with the objects made so far left in the driver; the caller's
    // deletion destroys them.
    SLresult result = slCreateEngine(&driver->engine, 0, nullptr, 0, nullptr, nullptr);
    // A success that still yields no engine is turned into an error, so the Realize below never
    // dereferences a null handle.
    if (driver->engine == nullptr && result == SL_RESULT_SUCCESS)
        result = SL_RESULT_INTERNAL_ERROR;
    if (!check(result, "Failed to create the OpenSL ES engine, error code 0x%lx"))
        return false;
    // SL_BOOLEAN_FALSE realizes synchronously, so the engine is usable as soon as the call
    // returns.
    if (!check((*driver->engine)->Realize(driver->engine, SL_BOOLEAN_FALSE),
               "Failed to realize the OpenSL ES engine, error code 0x%lx"))
        return false;
    SLEngineItf engine = nullptr;
    if (!check((*driver->engine)->GetInterface(driver->engine, SL_IID_ENGINE, &engine),
               "Failed to retrieve the OpenSL ES engine interface, error code 0x%lx"))
        return false;

    // The output mix is the sink the player is connected to below.
    if (!check((*engine)->CreateOutputMix(engine, &driver->output_mix, 0, nullptr, nullptr),
               "Failed to create the OpenSL ES output mix object, error code 0x%lx"))
        return false;
    if (!check((*driver->output_mix)->Realize(driver->output_mix, SL_BOOLEAN_FALSE),
               "Failed to realize the OpenSL ES output mix object, error code 0x%lx"))
        return false;

    SLDataLocator_AndroidSimpleBufferQueue locator = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, 2};
    SLAndroidDataFormat_PCM_EX format = {};
    format.formatType = SL_ANDROID_DATAFORMAT_PCM_EX;
    format.numChannels = 2;
    // OpenSL ES takes the rate in milliHertz, and the fractional Hz are dropped first. For
    // example, 44100.0 Hz becomes 44100000.
    format.sampleRate = static_cast<SLuint32>(static_cast<long>(driver->sample_rate)) * 1000u;
    format.bitsPerSample = driver->is_float ? 32 : 16;
    // Samples fill their containers with no padding: 32 bits for float, 16 for signed integers.
    format.containerSize = format.bitsPerSample;
    format.channelMask = SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT;
    format.endianness = SL_BYTEORDER_LITTLEENDIAN;
    format.representation =
        driver->is_float ? SL_ANDROID_PCM_REPRESENTATION_FLOAT : SL_ANDROID_PCM_REPRESENTATION_SIGNED_INT;
    SLDataSource source = {&locator, &format};
    SLDataLocator_OutputMix mix_locator = {SL_DATALOCATOR_OUTPUTMIX, driver->output_mix};
    SLDataSink sink = {&mix_locator, nullptr};
    // The buffer queue is marked required, so player creation fails rather than returning a player
    // without it.
    const SLInterfaceID ids[1] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE};
    const SLboolean required[1] = {SL_BOOLEAN_TRUE};
    if (!check((*engine)->CreateAudioPlayer(engine, &driver->player, &source, &sink, 1, ids, required),
               "Failed to create the OpenSL ES audio player object, error code 0x%lx"))
        return false;
    if (!check((*driver->player)->Realize(driver->player, SL_BOOLEAN_FALSE),
               "Failed to realize the OpenSL ES audio player object, error code 0x%lx"))
        return false;
    if (!check((*driver->player)->GetInterface(driver->player, SL_IID_PLAY, &driver->play),
               "Failed to retrieve the OpenSL ES audio player interface, error code 0x%lx"))
        return false;
    if (!check((*driver->player)->GetInterface(driver->player, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &driver->queue),
               "Failed to retrieve the OpenSL ES buffer queue interface, error code 0x%lx"))
        return false;

    // One period of interleaved stereo, silent until the first callback.
    size_t samples = static_cast<size_t>(driver->period_size) * 2;
    void *buffer;
    if (driver->is_float)
        buffer = driver->float_buffer = static_cast<float *>(std::calloc(samples, sizeof(float)));
    else
        buffer = driver->s16_buffer = static_cast<int16_t *>(std::calloc(samples, sizeof(int16_t)));
    // Only the buffer for the chosen format is allocated; the other pointer stays null.
    if (buffer == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory.");
        return false;
    }

    // The callback is registered before anything is queued, so the completion of the first buffer
    // already reaches it, with the driver as its data.
    if (!check((*driver->queue)->RegisterCallback(driver->queue, opensles_callback, driver),
               "Failed to register the opensles_callback, error code 0x%lx"))
        return false;
    // Queuing this buffer starts the cycle; from then on each completion refills and requeues it
    // in opensles_callback.
    if (!check((*driver->queue)->Enqueue(driver->queue, buffer, buffer_bytes(driver)),
               "Failed to add a buffer to the queue, error code 0x%lx"))
        return false;
    if (!check((*driver->play)->SetCallbackEventsMask(driver->play, SL_PLAYEVENT_HEADATEND),
               "Failed to set OpenSL ES audio player callback events, error code 0x%lx"))
        return false;
    // Playback begins only after the buffer is queued, so the player has data from its first
    // moment.
    if (!check((*driver->play)->SetPlayState(driver->play, SL_PLAYSTATE_PLAYING),
               "Failed to set OpenSL ES audio player play state to playing, error code 0x%lx"))
        return false;
    return true;
}

} // namespace

// Tears down partially and fully created drivers alike.
void delete_mirel_opensles_audio_driver(mirel_audio_driver_t *p)
{
    auto *driver = static_cast<opensles_driver *>(p);
    if (driver == nullptr)
        return;
    driver->running = 0;
    // Destroying the player stops its callbacks before the buffers go.
    if (driver->player)
        (*driver->player)->Destroy(driver->player);
    // The mix and the engine go after the player, in reverse order of creation, since the player
    // was created from the engine and outputs to the mix.
    if (driver->output_mix)
        (*driver->output_mix)->Destroy(driver->output_mix);
    if (driver->engine)
        (*driver->engine)->Destroy(driver->engine);
    // One of the two buffers is always null here, and std::free ignores it.
    std::free(driver->s16_buffer);
    std::free(driver->float_buffer);
    std::free(driver);
}

mirel_audio_driver_t *new_mirel_opensles_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth)
{
    // Zero-filled, so a failed create_objects leaves only the handles it actually made non-null
    // for the deletion below.
    auto *driver = static_cast<opensles_driver *>(std::calloc(1, sizeof(opensles_driver)));
    if (driver == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    driver->synth = synth;
    mirel_settings_getint(settings, "audio.period-size", &driver->period_size);
    // Any other value of "audio.sample-format" selects 16-bit signed samples.
    driver->is_float = mirel_settings_str_equal(settings, "audio.sample-format", "float");
    // Read as a double here and cut to whole Hz when the PCM format is built.
    mirel_settings_getnum(settings, "synth.sample-rate", &driver->sample_rate);
    int realtime_priority = 0;
    mirel_settings_getint(settings, "audio.realtime-prio", &realtime_priority); // read, not used
    (void)realtime_priority;

    // Creation also starts playback, so on success callbacks may already be running before this
    // function returns.
    if (!create_objects(driver)) {
        delete_mirel_opensles_audio_driver(driver);
        return nullptr;
    }
    // Set only after every object has been created and set playing.
    driver->running = 1;
    mirel_log(MIREL_LOG_INFO, "Using OpenSLES driver.");
    return driver;
}
