// Makes one chosen heap allocation fail, for the out-of-memory sweep. The test program is linked
// with the C allocation functions wrapped (malloc, calloc, realloc, strdup, aligned_alloc: see
// tests/CMakeLists.txt) and replaces the global operator new, so that every allocation of the
// library's code, and of the C++ runtime on its behalf, passes through here first. Only the
// thread that armed the failure counts, so that threads the library starts do not make the
// count depend on timing.
#pragma once

namespace mirel_test
{

// From now on, on this thread, allocation number @p n (counted from 1) fails: the C functions
// return null, operator new throws std::bad_alloc, its nothrow form returns null.
void fail_allocation(long n);
// Stops counting. True when the chosen allocation was reached (and so failed).
bool stop_failing_allocations();
// Allocations counted on this thread since fail_allocation().
long counted_allocations();

// While one lives, nothing fails on this thread (for the test's own bookkeeping).
class AllocationFailurePause
{
  public:
    AllocationFailurePause();
    ~AllocationFailurePause();
    AllocationFailurePause(const AllocationFailurePause &) = delete;
    AllocationFailurePause &operator=(const AllocationFailurePause &) = delete;

  private:
    bool was_paused_;
};

} // namespace mirel_test
