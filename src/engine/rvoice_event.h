// The voice event queue between the control side and the rendering side.
//
// The control side never touches rendering voices, the mixer or the effects directly: it
// describes each change as an event (an operation, its target and up to seven parameters),
// copies it into a preallocated ring and publishes all events of one interface call at once.
// The rendering side applies every published event, in order, at the start of each render
// call. A second ring carries finished rendering voices back; the control side drains it at
// its next call and reuses those voices. Posting never allocates, and neither side ever waits
// for the other.
#pragma once

#include <cstdint>
#include <type_traits>

#include "utils/real.h"

struct mirel_ringbuffer_t;
struct mirel_rvoice_t;
struct mirel_rvoice_mixer_t;

// One parameter slot: an integer, a real or a pointer, as the operation expects.
union mirel_rvoice_param_t {
    void *ptr;
    int i;
    mirel_real_t real;
};

constexpr int MIREL_RVOICE_MAX_PARAMS = 7;

// An operation carried by an event: applied on the rendering side to its target object.
typedef void (*mirel_rvoice_function_t)(void *object, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]);

struct mirel_rvoice_event_t {
    mirel_rvoice_function_t method;
    void *object;
    mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS];
};

static_assert(sizeof(mirel_rvoice_event_t) == 72, "events are copied by value as 72-byte records");
static_assert(std::is_trivially_copyable<mirel_rvoice_event_t>::value, "events are copied with memcpy");

struct mirel_rvoice_eventhandler_t {
    mirel_ringbuffer_t *queue;           // events
    int queue_stored;                    // written but not yet published; atomic lock only
    mirel_ringbuffer_t *finished_voices; // rendering-voice pointers, rendering side to control side
    mirel_rvoice_mixer_t *mixer;
    // Control side only: events posted while the ring was full, oldest first from
    // overflow_first, moved into the ring as the rendering side makes room. Room for a ring's
    // worth is reserved at creation; it grows only beyond that.
    mirel_rvoice_event_t *overflow;
    int overflow_first;
    int overflow_count;
    int overflow_capacity;
};

// Creates both rings and the mixer; null (with "Out of memory" for allocations) on failure.
mirel_rvoice_eventhandler_t *new_mirel_rvoice_eventhandler(int queue_size, int finished_voices_size, int bufs,
                                                           int fx_bufs, int fx_units, int extra_threads,
                                                           int thread_prio, mirel_real_t sample_rate_max,
                                                           mirel_real_t sample_rate);
void delete_mirel_rvoice_eventhandler(mirel_rvoice_eventhandler_t *handler);

// Control side: stores an event for the next publish. When the ring is full (the rendering side
// has not caught up), the event waits on the control side, behind any that wait already, and
// goes into the ring at a later publish; the warning is logged when the ring fills. 0, or -1
// when not even that memory could be had (the event is lost).
int mirel_evq_post(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                   const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]);
int mirel_evq_post_ptr(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                       void *ptr);
int mirel_evq_post_int_real(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_function_t method, void *object,
                            int i, mirel_real_t real);

// Control side: moves waiting events into the ring as far as there is room, then makes the stored
// events visible to the rendering side.
void mirel_evq_publish(mirel_rvoice_eventhandler_t *handler);

// Rendering side.
int mirel_evq_published_count(mirel_rvoice_eventhandler_t *handler) noexcept;
int mirel_evq_run_all(mirel_rvoice_eventhandler_t *handler) noexcept;
void mirel_evq_report_finished(mirel_rvoice_eventhandler_t *handler, mirel_rvoice_t *rvoice) noexcept;

// Control side: takes the next finished rendering voice, or null when none is waiting.
mirel_rvoice_t *mirel_evq_get_finished(mirel_rvoice_eventhandler_t *handler);
