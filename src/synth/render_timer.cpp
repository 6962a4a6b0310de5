// Render timers: callbacks on the synthesizer's frame clock, run by the rendering thread before
// each 64-frame block (the MIDI file player and the sequencer binding keep time with them).
//
// The rendering side walks the list without any lock: an audio driver renders on its own thread
// while hosts create and delete players. The rules that make this safe:
//  - Host-side changes of the list are ordered by the list's own mutex, which the rendering side
//    never takes. A new timer is published at the head with one atomic store; a deleted one is
//    unlinked with one atomic store of its predecessor's link, and keeps its own link, so that a
//    walk standing on it still finds the rest of the list.
//  - Deleting marks the timer removed and then waits while the rendering side is inside that
//    timer's callback; a walk that has not yet reached the timer sees the mark and skips it.
//    After that the owner may free the callback's data.
//  - The record itself is freed only when no walk can still hold it: the walk counter is odd
//    while a walk runs, and a timer unlinked during a walk is kept on the retired list until
//    the counter has moved on. Retired records are freed by later host-side calls and at the
//    synthesizer's deletion, never by the rendering side.
#include <cstdlib>
#include <thread>

#include "synth/synth.h"

namespace {

constexpr uint64_t finished_bit = uint64_t{1} << 32;

// The synthesizer whose timers this thread is walking right now: a timer deleted from inside a
// callback must not wait for the walk it is part of.
thread_local mirel_synth_t *walking_synth = nullptr;

// Frees the retired records that no walk can reach any more. Called with the list's lock held.
void collect_retired(mirel_synth_t *synth)
{
    uint64_t walk = synth->timer_walk.load();
    mirel_render_timer_t **link = &synth->retired_timers;
    while (*link) {
        mirel_render_timer_t *timer = *link;
        if (timer->retired_walk != walk && walking_synth != synth) {
            *link = timer->retired_next;
            std::free(timer);
        } else {
            link = &timer->retired_next;
        }
    }
}

} // namespace

mirel_render_timer_t *new_mirel_render_timer(mirel_synth_t *synth, mirel_render_timer_cb callback, void *data)
{
    if (synth == nullptr)
        return nullptr;
    auto *timer = static_cast<mirel_render_timer_t *>(std::calloc(1, sizeof(mirel_render_timer_t)));
    if (timer == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    timer->state.store(mirel_atomic_uint_get(&synth->tick_count));
    timer->callback = callback;
    timer->data = data;

    mirel_mutex_lock(synth->timer_list_lock);
    collect_retired(synth);
    timer->next.store(synth->render_timer_list.load());
    synth->render_timer_list.store(timer);
    mirel_mutex_unlock(synth->timer_list_lock);
    return timer;
}

void mirel_render_timer_restart(mirel_synth_t *synth, mirel_render_timer_t *timer)
{
    if (synth == nullptr || timer == nullptr)
        return;
    // Start frame and a cleared finished flag in one store.
    timer->state.store(mirel_atomic_uint_get(&synth->tick_count));
}

void delete_mirel_render_timer(mirel_synth_t *synth, mirel_render_timer_t *timer)
{
    if (synth == nullptr || timer == nullptr)
        return;

    mirel_mutex_lock(synth->timer_list_lock);
    std::atomic<mirel_render_timer_t *> *link = &synth->render_timer_list;
    while (link->load() != nullptr && link->load() != timer)
        link = &link->load()->next;
    if (link->load() == nullptr) {
        // Not in the list: left alone.
        mirel_mutex_unlock(synth->timer_list_lock);
        return;
    }
    timer->removed.store(1);
    link->store(timer->next.load());
    mirel_mutex_unlock(synth->timer_list_lock);

    // Wait for a running callback of this timer to return. On the rendering thread, inside a
    // walk, the running callback is the caller's own (or another timer's): nothing to wait for.
    if (walking_synth != synth) {
        while (synth->running_timer.load() == timer)
            std::this_thread::yield();
    }

    mirel_mutex_lock(synth->timer_list_lock);
    uint64_t walk = synth->timer_walk.load();
    if (walk % 2 == 0 && walking_synth != synth) {
        // No walk runs, and the next one starts from a list without the timer.
        std::free(timer);
    } else {
        timer->retired_walk = walk;
        timer->retired_next = synth->retired_timers;
        synth->retired_timers = timer;
    }
    collect_retired(synth);
    mirel_mutex_unlock(synth->timer_list_lock);
}

namespace {

unsigned int elapsed_msec(const mirel_synth_t *synth, uint32_t ticks, uint32_t start) noexcept
{
    double elapsed = static_cast<double>(ticks - start) * 1000.0 / synth->sample_rate;
    return static_cast<unsigned int>(elapsed);
}

} // namespace

unsigned int mirel_render_timer_elapsed(const mirel_synth_t *synth, const mirel_render_timer_t *timer) noexcept
{
    return elapsed_msec(synth, synth->timer_ticks, static_cast<uint32_t>(timer->state.load()));
}

void mirel_render_timers_run(mirel_synth_t *synth, uint32_t ticks) noexcept
{
    synth->timer_ticks = ticks;
    synth->timer_walk.fetch_add(1);
    mirel_synth_t *outer = walking_synth;
    walking_synth = synth;
    for (mirel_render_timer_t *timer = synth->render_timer_list.load(); timer != nullptr;) {
        // Announce the callback before looking at the removed mark; a host deleting the timer
        // marks it before looking at the announcement. One of the two sees the other.
        synth->running_timer.store(timer);
        if (!timer->removed.load()) {
            uint64_t state = timer->state.load();
            if ((state & finished_bit) == 0) {
                if (timer->callback(timer->data, elapsed_msec(synth, ticks, static_cast<uint32_t>(state))) == 0) {
                    // A restart that came in meanwhile wins over the finish.
                    timer->state.compare_exchange_strong(state, state | finished_bit);
                }
            }
        }
        timer = timer->next.load();
    }
    synth->running_timer.store(nullptr);
    walking_synth = outer;
    synth->timer_walk.fetch_add(1);
}

void mirel_render_timers_release(mirel_synth_t *synth)
{
    // Nothing renders any more. Live timers belong to their owners, who delete them before the
    // synthesizer; only the retired records are still ours.
    while (synth->retired_timers) {
        mirel_render_timer_t *timer = synth->retired_timers;
        synth->retired_timers = timer->retired_next;
        std::free(timer);
    }
    mirel_mutex_destroy(synth->timer_list_lock);
}
