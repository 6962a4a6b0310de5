// Log messages raised on the rendering side. The rendering thread must not call a host's log
// sink (which may block, allocate or write to a file), so it formats the message into a slot of
// a fixed ring; the control side hands the waiting messages to the sinks, unchanged in text and
// level, at its next interface call. When the ring is full, further messages are dropped.
#pragma once

#include "mirelsynth/log.h"

// Rendering side: queue a message. Never blocks, never allocates.
void mirel_log_rt(int level, const char *fmt, ...) noexcept
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Control side: pass every queued message to mirel_log, oldest first. Returns how many.
int mirel_log_rt_flush();
