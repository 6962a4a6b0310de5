// The voice event queue: posting and publishing on the control side, applying and finished
// reports on the rendering side.
#include "engine/rvoice_event.h"

#include <cstdlib>
#include <cstring>

#include "engine/ringbuffer.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth/log.h"
#include "utils/threads.h"

mirel_rvoice_eventhandler_t *new_mirel_rvoice_eventhandler(int queue_size, int finished_voices_size, int bufs,
                                                           int fx_bufs, int fx_units, int extra_threads,
                                                           int thread_prio, mirel_real_t sample_rate_max,
                                                           mirel_real_t sample_rate)
{
    auto *handler =
        static_cast<mirel_rvoice_eventhandler_t *>(std::calloc(1, sizeof(mirel_rvoice_eventhandler_t)));
    if (handler == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    handler->queue = new_mirel_ringbuffer(queue_size, sizeof(mirel_rvoice_event_t));
    handler->finished_voices = new_mirel_ringbuffer(finished_voices_size, sizeof(mirel_rvoice_t *));
    if (handler->queue == nullptr || handler->finished_voices == nullptr) {
        delete_mirel_rvoice_eventhandler(handler);
        return nullptr;
    }
    // Room for a full ring's worth of waiting events, reserved now: render timer callbacks (the
    // player, a bound sequencer) post from the rendering thread, which must not allocate. Pages
    // that no event reaches are never touched.
    handler->overflow = static_cast<mirel_rvoice_event_t *>(
        std::malloc(sizeof(mirel_rvoice_event_t) * static_cast<size_t>(queue_size)));
    if (handler->overflow == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_rvoice_eventhandler(handler);
        return nullptr;
    }
    handler->overflow_capacity = queue_size;
    handler->mixer = new_mirel_rvoice_mixer(bufs, fx_bufs, fx_units, sample_rate_max, sample_rate, handler,
                                            extra_threads, thread_prio);
    if (handler->mixer == nullptr) {
        delete_mirel_rvoice_eventhandler(handler);
        return nullptr;
    }
    return handler;
}

void delete_mirel_rvoice_eventhandler(mirel_rvoice_eventhandler_t *handler)
{
    if (handler == nullptr)
        return;
    delete_mirel_rvoice_mixer(handler->mixer);
    delete_mirel_ringbuffer(handler->queue);
    delete_mirel_ringbuffer(handler->finished_voices);
    std::free(handler->overflow);
    std::free(handler);
}

namespace {

// Writes @p event into the ring behind the stored ones, if there is room.
bool store_in_ring(mirel_rvoice_eventhandler_t *handler, const mirel_rvoice_event_t &event)
{
    mirel_ringbuffer_t *queue = handler->queue;
    int stored = mirel_atomic_int_add(&handler->queue_stored, 1);
    int count = mirel_atomic_int_get(&queue->count);
    if (stored + count >= queue->capacity) {
        mirel_atomic_int_add(&handler->queue_stored, -1);
        return false;
    }
    if (stored == 0 && count == 0 && queue->in != 0) {
        // Empty: the batch starts again at the front, so that a ring the rendering side keeps up
        // with stays in its first pages instead of walking through all of them. The reader is
        // done with its position (it moved it before taking the count down to zero) and looks
        // at it again only after the next publish.
        queue->in = 0;
        queue->out = 0;
    }
    std::memcpy(mirel_ringbuffer_get_inptr(queue, stored), &event, sizeof event);
    return true;
}

bool keep_waiting(mirel_rvoice_eventhandler_t *handler, const mirel_rvoice_event_t &event)
{
    if (handler->overflow_first + handler->overflow_count == handler->overflow_capacity) {
        if (handler->overflow_first > 0) {
            std::memmove(handler->overflow, handler->overflow + handler->overflow_first,
                         sizeof(mirel_rvoice_event_t) * static_cast<size_t>(handler->overflow_count));
            handler->overflow_first = 0;
        } else {
            const int capacity = handler->overflow_capacity > 0 ? 2 * handler->overflow_capacity : 64;
            void *grown = std::realloc(handler->overflow, sizeof(mirel_rvoice_event_t) * static_cast<size_t>(capacity));
            if (grown == nullptr)
                return false;
            handler->overflow = static_cast<mirel_rvoice_event_t *>(grown);
            handler->overflow_capacity = capacity;
        }
    }
    handler->overflow[handler->overflow_first + handler->overflow_count] = event;
    handler->overflow_count++;
    return true;
}

} // namespace

int mirel_evq_post(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                   const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS])
{
    mirel_rvoice_event_t event;
    event.method = method;
    event.object = object;
    std::memcpy(event.param, param, sizeof event.param);
    // Once events wait, later ones wait behind them: the rendering side sees them in order.
    if (handler->overflow_count == 0) {
        if (store_in_ring(handler, event))
            return 0;
        mirel_log(MIREL_LOG_WARN, "Ringbuffer full, try increasing synth.polyphony!");
    }
    if (!keep_waiting(handler, event)) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return -1;
    }
    return 0;
}

int mirel_evq_post_ptr(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                       void *ptr)
{
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].ptr = ptr;
    return mirel_evq_post(handler, method, object, param);
}

int mirel_evq_post_int_real(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                            int i, mirel_real_t real)
{
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS] = {};
    param[0].i = i;
    param[1].real = real;
    return mirel_evq_post(handler, method, object, param);
}

void mirel_evq_publish(mirel_rvoice_eventhandler_t *handler)
{
    while (handler->overflow_count > 0 && store_in_ring(handler, handler->overflow[handler->overflow_first])) {
        handler->overflow_first++;
        handler->overflow_count--;
    }
    if (handler->overflow_count == 0)
        handler->overflow_first = 0;

    mirel_ringbuffer_t *queue = handler->queue;
    mirel_atomic_lock();
    int stored = handler->queue_stored;
    handler->queue_stored = 0;
    mirel_atomic_unlock();
    if (stored == 0)
        return;
    // The write position moves before the count grows, so the reader never sees a count that
    // covers events it cannot reach yet.
    queue->in = (queue->in + stored) % queue->capacity;
    mirel_atomic_int_add(&queue->count, stored);
}

int mirel_evq_published_count(mirel_rvoice_eventhandler_t *handler) noexcept
{
    return mirel_atomic_int_get(&handler->queue->count);
}

int mirel_evq_run_all(mirel_rvoice_eventhandler_t *handler) noexcept
{
    mirel_ringbuffer_t *queue = handler->queue;
    int done = 0;
    while (mirel_atomic_int_get(&queue->count) > 0) {
        auto *event = static_cast<mirel_rvoice_event_t *>(mirel_ringbuffer_get_outptr(queue));
        event->method(event->object, event->param);
        queue->out = queue->out + 1 == queue->capacity ? 0 : queue->out + 1;
        mirel_atomic_int_add(&queue->count, -1);
        done++;
    }
    return done;
}

void mirel_evq_report_finished(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_t *rvoice) noexcept
{
    mirel_ringbuffer_t *queue = handler->finished_voices;
    if (queue == nullptr || mirel_atomic_int_get(&queue->count) >= queue->capacity)
        return;
    std::memcpy(mirel_ringbuffer_get_inptr(queue, 0), &rvoice, sizeof rvoice);
    queue->in = queue->in + 1 == queue->capacity ? 0 : queue->in + 1;
    mirel_atomic_int_add(&queue->count, 1);
}

mirel_rvoice_t *mirel_evq_get_finished(mirel_rvoice_eventhandler_t *handler)
{
    mirel_ringbuffer_t *queue = handler->finished_voices;
    if (mirel_atomic_int_get(&queue->count) == 0)
        return nullptr;
    mirel_rvoice_t *rvoice;
    std::memcpy(&rvoice, mirel_ringbuffer_get_outptr(queue), sizeof rvoice);
    queue->out = queue->out + 1 == queue->capacity ? 0 : queue->out + 1;
    mirel_atomic_int_add(&queue->count, -1);
    return rvoice;
}
