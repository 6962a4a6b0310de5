// Our stand-in for the part of OpenSL ES, as Android provides it, that the "opensles" driver
// uses, for systems without it: an engine object, an output mix, and an audio player fed by an
// Android-style simple buffer queue, with the object life cycle (realize, get interface,
// destroy), the play state and the queue's completion callback. It is written from what the
// driver relies on and plays through the library's sound output (platform/pcm_output.h). On
// Android the driver is built against the real interface instead, so names and shapes follow it.
//
// What this stand-in does: a player is realized by opening an output stream with the player's
// PCM format (16-bit signed or 32-bit float, little-endian, any channel count and rate; a device
// that only takes 16-bit samples gets the float data converted). While the play state is
// "playing", the output's thread takes frames from the oldest queued buffer; when a buffer is
// used up it leaves the queue and the registered callback runs on that thread, where it usually
// refills and enqueues a buffer. An empty queue plays silence. The output's periods follow
// MIREL_AUDIO_BURST, not the buffer size. A device that goes away leaves the player silent.
//
// C linkage and C-style object interfaces, as in the real interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {

typedef uint32_t SLuint32;
typedef SLuint32 SLboolean;
typedef SLuint32 SLresult;

#define SL_BOOLEAN_FALSE ((SLboolean)0x00000000)
#define SL_BOOLEAN_TRUE ((SLboolean)0x00000001)

#define SL_RESULT_SUCCESS ((SLuint32)0x00000000)
#define SL_RESULT_PRECONDITIONS_VIOLATED ((SLuint32)0x00000001)
#define SL_RESULT_PARAMETER_INVALID ((SLuint32)0x00000002)
#define SL_RESULT_MEMORY_FAILURE ((SLuint32)0x00000003)
#define SL_RESULT_RESOURCE_ERROR ((SLuint32)0x00000004)
#define SL_RESULT_BUFFER_INSUFFICIENT ((SLuint32)0x00000007)
#define SL_RESULT_CONTENT_UNSUPPORTED ((SLuint32)0x00000009)
#define SL_RESULT_FEATURE_UNSUPPORTED ((SLuint32)0x0000000C)
#define SL_RESULT_INTERNAL_ERROR ((SLuint32)0x0000000D)

#define SL_OBJECT_STATE_UNREALIZED ((SLuint32)0x00000001)
#define SL_OBJECT_STATE_REALIZED ((SLuint32)0x00000002)

#define SL_PLAYSTATE_STOPPED ((SLuint32)0x00000001)
#define SL_PLAYSTATE_PAUSED ((SLuint32)0x00000002)
#define SL_PLAYSTATE_PLAYING ((SLuint32)0x00000003)

#define SL_PLAYEVENT_HEADATEND ((SLuint32)0x00000001)

#define SL_DATALOCATOR_OUTPUTMIX ((SLuint32)0x00000004)
#define SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE ((SLuint32)0x800007BD)

#define SL_ANDROID_DATAFORMAT_PCM_EX ((SLuint32)0x00000004)

#define SL_SPEAKER_FRONT_LEFT ((SLuint32)0x00000001)
#define SL_SPEAKER_FRONT_RIGHT ((SLuint32)0x00000002)

#define SL_BYTEORDER_LITTLEENDIAN ((SLuint32)0x00000002)

#define SL_ANDROID_PCM_REPRESENTATION_SIGNED_INT ((SLuint32)0x00000001)
#define SL_ANDROID_PCM_REPRESENTATION_FLOAT ((SLuint32)0x00000003)

// Interface identifiers: compared by address.
struct SLInterfaceID_ {
    const char *name;
};
typedef const struct SLInterfaceID_ *SLInterfaceID;

extern const SLInterfaceID SL_IID_ENGINE;
extern const SLInterfaceID SL_IID_PLAY;
extern const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE;

// Objects.
struct SLObjectItf_;
typedef const struct SLObjectItf_ *const *SLObjectItf;

struct SLObjectItf_ {
    SLresult (*Realize)(SLObjectItf self, SLboolean async);
    SLresult (*GetInterface)(SLObjectItf self, const SLInterfaceID iid, void *pInterface);
    void (*Destroy)(SLObjectItf self);
};

// Data sources and sinks.
typedef struct SLDataLocator_AndroidSimpleBufferQueue_ {
    SLuint32 locatorType;
    SLuint32 numBuffers;
} SLDataLocator_AndroidSimpleBufferQueue;

typedef struct SLDataLocator_OutputMix_ {
    SLuint32 locatorType;
    SLObjectItf outputMix;
} SLDataLocator_OutputMix;

typedef struct SLAndroidDataFormat_PCM_EX_ {
    SLuint32 formatType;
    SLuint32 numChannels;
    SLuint32 sampleRate; // milliHertz
    SLuint32 bitsPerSample;
    SLuint32 containerSize;
    SLuint32 channelMask;
    SLuint32 endianness;
    SLuint32 representation;
} SLAndroidDataFormat_PCM_EX;

typedef struct SLDataSource_ {
    void *pLocator;
    void *pFormat;
} SLDataSource;

typedef struct SLDataSink_ {
    void *pLocator;
    void *pFormat;
} SLDataSink;

typedef struct SLEngineOption_ {
    SLuint32 feature;
    SLuint32 data;
} SLEngineOption;

// The engine.
struct SLEngineItf_;
typedef const struct SLEngineItf_ *const *SLEngineItf;

struct SLEngineItf_ {
    SLresult (*CreateAudioPlayer)(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pAudioSrc,
                                  SLDataSink *pAudioSnk, SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                  const SLboolean *pInterfaceRequired);
    SLresult (*CreateOutputMix)(SLEngineItf self, SLObjectItf *pMix, SLuint32 numInterfaces,
                                const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
};

// Playing.
struct SLPlayItf_;
typedef const struct SLPlayItf_ *const *SLPlayItf;

struct SLPlayItf_ {
    SLresult (*SetPlayState)(SLPlayItf self, SLuint32 state);
    SLresult (*SetCallbackEventsMask)(SLPlayItf self, SLuint32 eventFlags);
};

// The simple buffer queue.
struct SLAndroidSimpleBufferQueueItf_;
typedef const struct SLAndroidSimpleBufferQueueItf_ *const *SLAndroidSimpleBufferQueueItf;

typedef void (*slAndroidSimpleBufferQueueCallback)(SLAndroidSimpleBufferQueueItf caller, void *pContext);

struct SLAndroidSimpleBufferQueueItf_ {
    SLresult (*Enqueue)(SLAndroidSimpleBufferQueueItf self, const void *pBuffer, SLuint32 size);
    SLresult (*RegisterCallback)(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void *pContext);
};

SLresult slCreateEngine(SLObjectItf *pEngine, SLuint32 numOptions, const SLEngineOption *pEngineOptions,
                        SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                        const SLboolean *pInterfaceRequired);

} // extern "C"

// ---- Test controls of the stand-in ----
namespace mirel::platform {

// Makes the @p nth call (1-based) of the stand-in's operations from now on fail with @p result
// (once); 0 turns this off. Counted: slCreateEngine, Realize, GetInterface, CreateOutputMix,
// CreateAudioPlayer, RegisterCallback, Enqueue, SetCallbackEventsMask, SetPlayState.
void opensles_fail_call(int nth, SLresult result);

// The size of the last buffer enqueued, in bytes, and how many enqueues there were.
SLuint32 opensles_last_enqueue_bytes();
uint64_t opensles_enqueue_count();

// Objects created and not yet destroyed.
int opensles_live_objects();

// Creations and destructions since the last call, oldest first, e.g. "create engine",
// "destroy output mix" (kinds: engine, output mix, player). Clears the record.
std::vector<std::string> opensles_take_journal();

} // namespace mirel::platform
