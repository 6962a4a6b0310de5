/*
 * Counts heap allocations and frees by installing the address-sanitizer malloc and free hooks
 * once, then gating each hook call on shared atomic flags and per-thread flags. A start function
 * zeroes the counter and raises the flags, both hooks add to the same counter through counts_here,
 * and stop lowers the flags and returns the total. Without the sanitizer no hook is installed and
 * every count comes back zero.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIREL_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIREL_HAVE_ASAN 1
#endif

#ifdef MIREL_HAVE_ASAN
// From the sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace mirel_test {

namespace {

std::atomic<bool> counting{false};
std::atomic<bool> one_thread{false};
std::atomic<int> counted{0};
// Per-thread flags: excluded mutes the thread that asked for it, chosen marks the one thread
// counted while one_thread is set.
thread_local bool excluded = false;
thread_local bool chosen = false;

bool counts_here()
{
    return counting.load(std::memory_order_relaxed) && !excluded &&
           (!one_thread.load(std::memory_order_relaxed) || chosen);
}

[[maybe_unused]] void on_malloc(const volatile void *, size_t)
{
    if (counts_here())
        counted.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] void on_free(const volatile void *)
{
    if (counts_here())
        counted.fetch_add(1, std::memory_order_relaxed);
}

bool install()
{
#ifdef MIREL_HAVE_ASAN
    // A function-local static, so the hooks are installed at most once even when several threads
    // get here; a nonzero result is taken as success.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
#else
    return false;
#endif
}

} // namespace

bool allocation_counting_available()
{
    return install();
}

void start_counting_allocations(bool exclude_this_thread)
{
    install();
    excluded = exclude_this_thread;
    // Zeroed before counting is raised, so the hooks never add to an earlier total.
    counted.store(0);
    counting.store(true);
}

void start_counting_allocations_on_this_thread()
{
    install();
    chosen = true;
    one_thread.store(true);
    counted.store(0);
    counting.store(true);
}

int stop_counting_allocations()
{
    counting.store(false);
    one_thread.store(false);
    // Only the calling thread's flags are cleared, so call stop on the thread that started
    // counting.
    excluded = false;
    chosen = false;
    return counted.load();
}

} // namespace mirel_test
