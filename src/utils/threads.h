// Operating-system layer: threads with optional real-time priority, four kinds of lock, the
// process-wide atomic lock, thread-private values, the monotonic clock and periodic timers.
// Everything else in the library uses these wrappers instead of the platform, so that failure
// messages stay uniform.
#pragma once

#include <cstdint>

#include "mirelsynth/log.h"

// ---- Threads ----

struct mirel_thread_t;
typedef void (*mirel_thread_entry_cb)(void *data);

// Starts a thread running @p entry(@p data) inside a catch-all. With @p priority > 0 the thread
// first raises itself to that real-time priority. The name is accepted for the reader of the
// code only. Null for a null entry or on failure.
mirel_thread_t *new_mirel_thread(const char *name, mirel_thread_entry_cb entry, void *data, int priority,
                                 int detach);
int mirel_thread_join(mirel_thread_t *thread);
void delete_mirel_thread(mirel_thread_t *thread);

// Sets the calling thread to first-in-first-out real-time scheduling at @p priority (> 0).
void mirel_thread_raise_priority(int priority);

// ---- Locks ----

struct mirel_plain_mutex;
struct mirel_recursive_mutex_impl;
struct mirel_condition_mutex_t;
struct mirel_condition_variable_t;

// A plain mutex that may start out null: the first lock creates it, under the atomic lock, so
// it can guard objects that exist before anybody could create the mutex.
typedef mirel_plain_mutex *mirel_mutex_t;
typedef mirel_recursive_mutex_impl *mirel_recursive_mutex_t;

void mirel_mutex_init(mirel_mutex_t &m);
void mirel_mutex_lock(mirel_mutex_t &m);
void mirel_mutex_unlock(mirel_mutex_t &m);
void mirel_mutex_destroy(mirel_mutex_t &m);

void mirel_rec_mutex_init(mirel_recursive_mutex_t &m);
void mirel_rec_mutex_lock(mirel_recursive_mutex_t &m);
// Takes the lock only if no other thread holds it (the owner re-enters); never waits. True when
// the caller now holds it, also for a null lock. May fail spuriously: callers treat a failure as
// "busy, try later".
bool mirel_rec_mutex_trylock(mirel_recursive_mutex_t &m);
void mirel_rec_mutex_unlock(mirel_recursive_mutex_t &m);
void mirel_rec_mutex_destroy(mirel_recursive_mutex_t &m);

mirel_condition_mutex_t *new_mirel_cond_mutex();
void delete_mirel_cond_mutex(mirel_condition_mutex_t *m);
void mirel_cond_mutex_lock(mirel_condition_mutex_t *m);
void mirel_cond_mutex_unlock(mirel_condition_mutex_t *m);

mirel_condition_variable_t *new_mirel_cond();
void delete_mirel_cond(mirel_condition_variable_t *cond);
void mirel_cond_signal(mirel_condition_variable_t *cond);
void mirel_cond_broadcast(mirel_condition_variable_t *cond);
// The caller holds @p m; it is released while waiting and held again on return. Wake-ups may be
// spurious: wait in a loop on your own predicate.
void mirel_cond_wait(mirel_condition_variable_t *cond, mirel_condition_mutex_t *m);

// ---- Semaphores ----
// A counting semaphore. Posting never blocks and never allocates, so the rendering thread may
// wake a helper thread with it; the helper waits until the count is above zero.

struct mirel_semaphore_t;

// Null, with "Out of memory" (fatal), when it cannot be created.
mirel_semaphore_t *new_mirel_semaphore(unsigned int value);
void delete_mirel_semaphore(mirel_semaphore_t *sem); // nobody may be waiting; null accepted
void mirel_semaphore_post(mirel_semaphore_t *sem);
void mirel_semaphore_wait(mirel_semaphore_t *sem);

// ---- The process-wide atomic lock ----
// Every integer or pointer shared between threads is read and changed under this lock, held for
// that one operation only. It is always the innermost lock.

void mirel_atomic_lock();
void mirel_atomic_unlock();

int mirel_atomic_int_get(const int *p);
void mirel_atomic_int_set(int *p, int value);
// A read without the lock, for polling only: the value may already be out of date, so a thread
// acts only on what mirel_atomic_int_get then reads.
int mirel_atomic_int_peek(const int *p);
int mirel_atomic_int_add(int *p, int delta);           // returns the value before the addition
void mirel_atomic_int_inc(int *p);
int mirel_atomic_int_dec_and_test(int *p);             // non-zero when the new value is 0
int mirel_atomic_int_compare_and_exchange(int *p, int expected, int desired); // non-zero on success
unsigned int mirel_atomic_uint_get(const unsigned int *p);
void mirel_atomic_uint_set(unsigned int *p, unsigned int value);
void *mirel_atomic_pointer_get(void *const *p);
void mirel_atomic_pointer_set(void **p, void *value);
float mirel_atomic_float_get(const float *p);
void mirel_atomic_float_set(float *p, float value);

// A hint to the processor that the thread is spinning on a value another thread will change.
inline void mirel_cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// ---- Thread-private values ----

// The slot's key is the slot's own address; each thread keeps its own map from key to value.
struct mirel_thread_slot_t {
    const void *key;
};

void mirel_thread_slot_init(mirel_thread_slot_t *slot);
intptr_t mirel_thread_slot_get(mirel_thread_slot_t *slot); // 0 when never set in this thread
void mirel_thread_slot_set(mirel_thread_slot_t *slot, intptr_t value);
void mirel_thread_slot_free(mirel_thread_slot_t *slot);   // forgets this thread's value only

// ---- Clocks ----

double mirel_clock_usec();      // monotonic microseconds
unsigned int mirel_clock_msec(); // milliseconds since the first call in the process
void mirel_sleep_msec(unsigned int msec);

// ---- Timers ----

// Called with the milliseconds since the timer started; returning 0 stops the timer.
typedef int (*mirel_timer_cb)(void *data, unsigned int msec);

struct mirel_timer_t {
    int64_t period_msec;
    mirel_timer_cb callback;
    void *data;
    mirel_thread_t *thread; // null when the timer runs on its creator's thread
    int cont;               // 1 while running; read and cleared through the atomic lock
    int auto_destroy;       // the timer frees itself when its loop ends
};

// Calls @p callback every @p period_msec, aimed at start + n * period. With @p new_thread the
// loop runs on a thread of its own ("timer", real-time priority 10 when @p high_priority);
// otherwise it runs before this function returns, which then returns null when @p auto_destroy
// is set (the loop freed the timer).
mirel_timer_t *new_mirel_timer(int64_t period_msec, mirel_timer_cb callback, void *data, int new_thread,
                               int auto_destroy, int high_priority);
// Stops the timer after the running callback and sleep, joins its thread and frees it (unless
// it destroys itself). Null accepted.
void delete_mirel_timer(mirel_timer_t *timer);
int mirel_timer_join(mirel_timer_t *timer);
