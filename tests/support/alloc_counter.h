// Counts heap allocations and frees through the sanitizer allocator's hooks, for tests that
// show a code path never touches the heap. Only address-sanitizer builds have the hooks.
#pragma once

namespace mirel_test {

bool allocation_counting_available();

// Counts from now on, on every thread; with @p exclude_this_thread, not on the calling one.
void start_counting_allocations(bool exclude_this_thread = false);
// Counts from now on on the calling thread only (for paths that run on the rendering thread
// while other threads of the library may start up or load in the background).
void start_counting_allocations_on_this_thread();
// Stops counting and returns what was counted since the start.
int stop_counting_allocations();

} // namespace mirel_test
