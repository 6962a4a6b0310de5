// Threads, locks, atomics, thread-private values, clocks and timers on top of the standard
// thread library, with POSIX calls for real-time priority.
#include "utils/threads.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

struct mirel_thread_t {
    std::thread thread;
};

struct mirel_plain_mutex {
    std::mutex m;
};

struct mirel_recursive_mutex_impl {
    std::recursive_mutex m;
};

struct mirel_condition_mutex_t {
    std::mutex m;
};

struct mirel_condition_variable_t {
    std::condition_variable cv;
};

// The standard library has no semaphore before C++20; the POSIX one posts without a lock.
struct mirel_semaphore_t {
    sem_t sem;
};

namespace {

// The process-wide atomic lock. It guards one load or store at a time, so it is a spin lock:
// taking it when free costs one exchange and releasing it one store. A thread that finds it
// held polls briefly, then yields, then sleeps a microsecond at a time, so that a holder that
// was preempted (even one of lower priority under a real-time policy) gets to run and let go.
class atomic_spin_lock {
public:
    constexpr atomic_spin_lock() = default;

    void lock() noexcept
    {
        if (__atomic_exchange_n(&word_, 1, __ATOMIC_ACQUIRE) != 0)
            lock_contended();
    }

    void unlock() noexcept { __atomic_store_n(&word_, 0, __ATOMIC_RELEASE); }

private:
    void lock_contended() noexcept
    {
        constexpr int polls = 256, yields = 16;
        int tries = 0;
        do {
            while (__atomic_load_n(&word_, __ATOMIC_RELAXED) != 0) {
                if (tries < polls) {
                    mirel_cpu_relax();
                    tries++;
                } else if (tries < polls + yields) {
                    sched_yield();
                    tries++;
                } else {
                    struct timespec pause = {0, 1000};
                    nanosleep(&pause, nullptr);
                }
            }
        } while (__atomic_exchange_n(&word_, 1, __ATOMIC_ACQUIRE) != 0);
    }

    int word_ = 0;
};

// Exists from load to unload, statically initialised; never destroyed while the library is
// loaded.
atomic_spin_lock atomic_lock;

struct thread_start {
    mirel_thread_entry_cb entry;
    void *data;
    int priority;
};

void thread_main(thread_start start)
{
    try {
        if (start.priority > 0)
            mirel_thread_raise_priority(start.priority);
        start.entry(start.data);
    } catch (...) {
        mirel_log(MIREL_LOG_ERROR, "Exception thrown in thread function");
    }
}

// Platform lock calls may throw std::system_error; the wrappers never report lock failures.
template <typename Lock>
void lock_quietly(Lock &lock)
{
    try {
        lock.lock();
    } catch (...) {
    }
}

template <typename Lock>
void unlock_quietly(Lock &lock)
{
    try {
        lock.unlock();
    } catch (...) {
    }
}

} // namespace

// ---- Threads ----

mirel_thread_t *new_mirel_thread(const char * /*name*/, mirel_thread_entry_cb entry, void *data, int priority,
                                 int detach)
{
    if (entry == nullptr)
        return nullptr;
    auto *thread = new (std::nothrow) mirel_thread_t;
    if (thread == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory on thread allocation");
        return nullptr;
    }
    try {
        thread->thread = std::thread(thread_main, thread_start{entry, data, priority});
    } catch (const std::bad_alloc &) {
        delete thread;
        mirel_log(MIREL_LOG_FATAL, "Out of memory on thread allocation");
        return nullptr;
    } catch (...) {
        delete thread;
        mirel_log(MIREL_LOG_ERROR, "Failed to create thread");
        return nullptr;
    }
    if (detach)
        thread->thread.detach();
    return thread;
}

int mirel_thread_join(mirel_thread_t *thread)
{
    if (thread && thread->thread.joinable()) {
        try {
            thread->thread.join();
        } catch (...) {
        }
    }
    return MIREL_OK;
}

void delete_mirel_thread(mirel_thread_t *thread)
{
    if (thread == nullptr)
        return;
    if (thread->thread.joinable()) {
        if (thread->thread.get_id() != std::this_thread::get_id())
            mirel_log(MIREL_LOG_ERROR, "deleting thread that is still joinable");
        // Destroying a joinable thread object would end the process; the thread is left to
        // run on its own instead.
        thread->thread.detach();
    }
    delete thread;
}

void mirel_thread_raise_priority(int priority)
{
    if (priority <= 0)
        return;
    sched_param param{};
    param.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        mirel_log(MIREL_LOG_WARN, "Failed to set thread to high priority");
}

// ---- Locks ----

void mirel_mutex_init(mirel_mutex_t &m)
{
    m = new (std::nothrow) mirel_plain_mutex;
    if (m == nullptr)
        mirel_log(MIREL_LOG_FATAL, "Out of memory on mutex allocation");
}

void mirel_mutex_lock(mirel_mutex_t &m)
{
    if (__atomic_load_n(&m, __ATOMIC_ACQUIRE) == nullptr) {
        atomic_lock.lock();
        if (__atomic_load_n(&m, __ATOMIC_RELAXED) == nullptr) {
            auto *created = new (std::nothrow) mirel_plain_mutex;
            if (created == nullptr)
                mirel_log(MIREL_LOG_FATAL, "Out of memory on mutex allocation");
            __atomic_store_n(&m, created, __ATOMIC_RELEASE);
        }
        atomic_lock.unlock();
        if (m == nullptr)
            return;
    }
    lock_quietly(m->m);
}

void mirel_mutex_unlock(mirel_mutex_t &m)
{
    if (m)
        unlock_quietly(m->m);
}

void mirel_mutex_destroy(mirel_mutex_t &m)
{
    delete m;
    m = nullptr;
}

void mirel_rec_mutex_init(mirel_recursive_mutex_t &m)
{
    m = new (std::nothrow) mirel_recursive_mutex_impl;
    if (m == nullptr)
        mirel_log(MIREL_LOG_FATAL, "Out of memory on recursive mutex allocation");
}

void mirel_rec_mutex_lock(mirel_recursive_mutex_t &m)
{
    if (m)
        lock_quietly(m->m);
}

bool mirel_rec_mutex_trylock(mirel_recursive_mutex_t &m)
{
    if (m == nullptr)
        return true;
    try {
        return m->m.try_lock();
    } catch (...) {
        return false;
    }
}

void mirel_rec_mutex_unlock(mirel_recursive_mutex_t &m)
{
    if (m)
        unlock_quietly(m->m);
}

void mirel_rec_mutex_destroy(mirel_recursive_mutex_t &m)
{
    delete m;
    m = nullptr;
}

mirel_condition_mutex_t *new_mirel_cond_mutex()
{
    auto *m = new (std::nothrow) mirel_condition_mutex_t;
    if (m == nullptr)
        mirel_log(MIREL_LOG_FATAL, "Out of memory on condition mutex allocation");
    return m;
}

void delete_mirel_cond_mutex(mirel_condition_mutex_t *m)
{
    delete m;
}

void mirel_cond_mutex_lock(mirel_condition_mutex_t *m)
{
    lock_quietly(m->m);
}

void mirel_cond_mutex_unlock(mirel_condition_mutex_t *m)
{
    unlock_quietly(m->m);
}

mirel_condition_variable_t *new_mirel_cond()
{
    auto *cond = new (std::nothrow) mirel_condition_variable_t;
    if (cond == nullptr)
        mirel_log(MIREL_LOG_FATAL, "Out of memory on condition variable allocation");
    return cond;
}

void delete_mirel_cond(mirel_condition_variable_t *cond)
{
    delete cond;
}

void mirel_cond_signal(mirel_condition_variable_t *cond)
{
    cond->cv.notify_one();
}

void mirel_cond_broadcast(mirel_condition_variable_t *cond)
{
    cond->cv.notify_all();
}

void mirel_cond_wait(mirel_condition_variable_t *cond, mirel_condition_mutex_t *m)
{
    // The caller already holds the mutex; adopt it for the wait and hand it back held.
    std::unique_lock<std::mutex> lock(m->m, std::adopt_lock);
    try {
        cond->cv.wait(lock);
    } catch (...) {
    }
    lock.release();
}

// ---- Semaphores ----

mirel_semaphore_t *new_mirel_semaphore(unsigned int value)
{
    auto *sem = new (std::nothrow) mirel_semaphore_t;
    if (sem == nullptr || sem_init(&sem->sem, 0, value) != 0) {
        delete sem;
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return nullptr;
    }
    return sem;
}

void delete_mirel_semaphore(mirel_semaphore_t *sem)
{
    if (sem == nullptr)
        return;
    sem_destroy(&sem->sem);
    delete sem;
}

void mirel_semaphore_post(mirel_semaphore_t *sem)
{
    sem_post(&sem->sem);
}

void mirel_semaphore_wait(mirel_semaphore_t *sem)
{
    // A signal handler may interrupt the wait; only a real post ends it.
    while (sem_wait(&sem->sem) != 0 && errno == EINTR) {
    }
}

// ---- The process-wide atomic lock ----

void mirel_atomic_lock()
{
    atomic_lock.lock();
}

void mirel_atomic_unlock()
{
    atomic_lock.unlock();
}

namespace {

// The value itself is loaded and stored as an atomic access too, though under the lock, so that
// mirel_atomic_int_peek may read it from another thread without a data race.
template <typename T>
T atomic_get(const T *p)
{
    std::lock_guard<atomic_spin_lock> guard(atomic_lock);
    T value;
    __atomic_load(p, &value, __ATOMIC_RELAXED);
    return value;
}

template <typename T>
void atomic_set(T *p, T value)
{
    std::lock_guard<atomic_spin_lock> guard(atomic_lock);
    __atomic_store(p, &value, __ATOMIC_RELAXED);
}

} // namespace

int mirel_atomic_int_get(const int *p) { return atomic_get(p); }
void mirel_atomic_int_set(int *p, int value) { atomic_set(p, value); }
unsigned int mirel_atomic_uint_get(const unsigned int *p) { return atomic_get(p); }
void mirel_atomic_uint_set(unsigned int *p, unsigned int value) { atomic_set(p, value); }
void *mirel_atomic_pointer_get(void *const *p) { return atomic_get(p); }
void mirel_atomic_pointer_set(void **p, void *value) { atomic_set(p, value); }
float mirel_atomic_float_get(const float *p) { return atomic_get(p); }
void mirel_atomic_float_set(float *p, float value) { atomic_set(p, value); }

int mirel_atomic_int_peek(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

int mirel_atomic_int_add(int *p, int delta)
{
    std::lock_guard<atomic_spin_lock> guard(atomic_lock);
    int old = __atomic_load_n(p, __ATOMIC_RELAXED);
    __atomic_store_n(p, old + delta, __ATOMIC_RELAXED);
    return old;
}

void mirel_atomic_int_inc(int *p)
{
    mirel_atomic_int_add(p, 1);
}

int mirel_atomic_int_dec_and_test(int *p)
{
    std::lock_guard<atomic_spin_lock> guard(atomic_lock);
    int value = __atomic_load_n(p, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(p, value, __ATOMIC_RELAXED);
    return value == 0;
}

int mirel_atomic_int_compare_and_exchange(int *p, int expected, int desired)
{
    std::lock_guard<atomic_spin_lock> guard(atomic_lock);
    if (__atomic_load_n(p, __ATOMIC_RELAXED) != expected)
        return 0;
    __atomic_store_n(p, desired, __ATOMIC_RELAXED);
    return 1;
}

// ---- Thread-private values ----

namespace {

std::map<const void *, intptr_t> &thread_values()
{
    thread_local std::map<const void *, intptr_t> values;
    return values;
}

} // namespace

void mirel_thread_slot_init(mirel_thread_slot_t *slot)
{
    slot->key = slot;
}

intptr_t mirel_thread_slot_get(mirel_thread_slot_t *slot)
{
    try {
        return thread_values()[slot->key];
    } catch (...) {
        return 0;
    }
}

void mirel_thread_slot_set(mirel_thread_slot_t *slot, intptr_t value)
{
    try {
        thread_values()[slot->key] = value;
    } catch (...) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
    }
}

void mirel_thread_slot_free(mirel_thread_slot_t *slot)
{
    thread_values().erase(slot->key);
}

// ---- Clocks ----

double mirel_clock_usec()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(ns / 1000);
}

unsigned int mirel_clock_msec()
{
    static double base = 0.0;
    double now = mirel_clock_usec();
    double b;
    {
        std::lock_guard<atomic_spin_lock> guard(atomic_lock);
        if (base == 0.0)
            base = now;
        b = base;
    }
    return static_cast<unsigned int>((now - b) / 1000.0);
}

void mirel_sleep_msec(unsigned int msec)
{
    if (msec == 0)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
}

// ---- Timers ----

namespace {

// The n-th callback is aimed at start + (n - 1) * period: a late callback shortens the next
// sleep instead of shifting every later one, and a callback that overruns a whole period is
// followed at once.
void timer_loop(void *data)
{
    auto *timer = static_cast<mirel_timer_t *>(data);
    unsigned int start = mirel_clock_msec();
    int64_t count = 1;

    while (mirel_atomic_int_get(&timer->cont)) {
        if (timer->callback(timer->data, mirel_clock_msec() - start) == 0)
            break;
        int64_t delay = timer->period_msec * count + static_cast<int64_t>(start) -
                        static_cast<int64_t>(mirel_clock_msec());
        if (delay >= 1)
            mirel_sleep_msec(static_cast<unsigned int>(delay));
        count++;
    }

    mirel_log(MIREL_LOG_DEBUG, "Timer thread finished");
    timer->callback = nullptr;
    if (timer->auto_destroy)
        std::free(timer);
}

} // namespace

mirel_timer_t *new_mirel_timer(int64_t period_msec, mirel_timer_cb callback, void *data, int new_thread,
                               int auto_destroy, int high_priority)
{
    auto *timer = static_cast<mirel_timer_t *>(std::calloc(1, sizeof(mirel_timer_t)));
    if (timer == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    timer->period_msec = period_msec;
    timer->callback = callback;
    timer->data = data;
    timer->cont = 1;
    timer->auto_destroy = auto_destroy;

    if (new_thread) {
        // A timer that frees itself may be gone as soon as its thread starts: nobody can join
        // it, so its thread runs detached and the handle is dropped here.
        mirel_thread_t *thread =
            new_mirel_thread("timer", timer_loop, timer, high_priority ? 10 : 0, auto_destroy);
        if (thread == nullptr) {
            std::free(timer);
            return nullptr;
        }
        if (auto_destroy)
            delete_mirel_thread(thread);
        else
            timer->thread = thread;
        return timer;
    }

    timer_loop(timer);
    return auto_destroy ? nullptr : timer;
}

void delete_mirel_timer(mirel_timer_t *timer)
{
    if (timer == nullptr)
        return;
    int auto_destroy = timer->auto_destroy;
    mirel_atomic_int_set(&timer->cont, 0);
    mirel_timer_join(timer);
    if (!auto_destroy)
        std::free(timer);
}

int mirel_timer_join(mirel_timer_t *timer)
{
    if (timer->thread) {
        int auto_destroy = timer->auto_destroy;
        mirel_thread_join(timer->thread);
        if (!auto_destroy) {
            delete_mirel_thread(timer->thread);
            timer->thread = nullptr;
        }
    }
    return MIREL_OK;
}
