/*
 * Fails one chosen allocation so tests can drive out-of-memory paths. Linking with the linker's
 * --wrap option routes malloc, calloc, realloc, strdup and aligned_alloc to the __wrap_ functions
 * here, and the global operator new forms go through allocate. fail_allocation arms a per-thread
 * counter; each allocation made while armed and not paused counts once, and the numbered one
 * returns null, or throws std::bad_alloc from the throwing new. stop_failing_allocations disarms
 * and tells whether that allocation was reached, and AllocationFailurePause suspends counting
 * inside a scope.
 */
#include "alloc_failure.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// From the sanitizer runtime (weak: absent in builds without a sanitizer).
void __sanitizer_print_stack_trace() __attribute__((weak));
// With --wrap these names reach the library's own functions.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
char *__real_strdup(const char *s);
void *__real_aligned_alloc(size_t alignment, size_t size);
}

namespace
{

// count is 1-based: fail_allocation(3) lets two allocations through and fails the third, and later
// ones succeed again because count has passed target.
struct failure_state {
    bool armed = false;
    bool paused = false;
    bool reached = false;
    long target = 0;
    long count = 0;
};

// Per thread, so allocations on other threads are neither counted nor failed.
thread_local failure_state state;

// Counts one allocation; true when it is the one to fail.
bool fail_this_one()
{
    if (!state.armed || state.paused)
        return false;
    if (++state.count != state.target)
        return false;
    state.reached = true;
    // MIREL_OOM_TRACE=1 prints where each failing allocation was made.
    static const bool trace = std::getenv("MIREL_OOM_TRACE") != nullptr;
    if (trace && __sanitizer_print_stack_trace != nullptr) {
        // Paused while printing so the printer's own allocations are not counted.
        state.paused = true;
        __sanitizer_print_stack_trace();
        state.paused = false;
    }
    return true;
}

void *allocate(size_t size, size_t alignment)
{
    if (fail_this_one())
        return nullptr;
    // Zero is raised to 1 so operator new still returns a distinct non-null pointer.
    if (size == 0)
        size = 1;
    // malloc meets alignments up to max_align_t; larger ones use posix_memalign. Neither is
    // counted again, so each new counts once.
    if (alignment <= alignof(std::max_align_t))
        return __real_malloc(size);
    void *p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

} // namespace

namespace mirel_test
{

void fail_allocation(long n)
{
    // Resets count and reached left over from the previous run.
    state = failure_state{};
    state.target = n;
    state.armed = true;
}

bool stop_failing_allocations()
{
    state.armed = false;
    return state.reached;
}

long counted_allocations()
{
    return state.count;
}

// Saving the previous flag lets nested pauses restore it correctly.
AllocationFailurePause::AllocationFailurePause() : was_paused_(state.paused)
{
    state.paused = true;
}

AllocationFailurePause::~AllocationFailurePause()
{
    state.paused = was_paused_;
}

} // namespace mirel_test

extern "C" {

void *__wrap_malloc(size_t size)
{
    return fail_this_one() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    return fail_this_one() ? nullptr : __real_calloc(count, size);
}

void *__wrap_realloc(void *ptr, size_t size)
{
    return fail_this_one() ? nullptr : __real_realloc(ptr, size);
}

char *__wrap_strdup(const char *s)
{
    return fail_this_one() ? nullptr : __real_strdup(s);
}

void *__wrap_aligned_alloc(size_t alignment, size_t size)
{
    return fail_this_one() ? nullptr : __real_aligned_alloc(alignment, size);
}

} // extern "C"

// The global operator new and delete, over the real malloc and free.
void *operator new(size_t size)
{
    if (void *p = allocate(size, 0))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, 0);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, 0);
}

void *operator new(size_t size, std::align_val_t alignment)
{
    if (void *p = allocate(size, static_cast<size_t>(alignment)))
        return p;
    throw std::bad_alloc();
}

void *operator new[](size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}

void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return allocate(size, static_cast<size_t>(alignment));
}

void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return allocate(size, static_cast<size_t>(alignment));
}

// Everything comes from malloc or posix_memalign, so each delete form frees with free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
