// A bounded multi-producer queue of formatted messages: each slot carries a sequence number
// that tells producers whether it is free for their position and the consumer whether it is
// complete, so several rendering threads may queue at once without a lock.
#include "utils/rt_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr unsigned int slot_count = 64; // a power of two

struct rt_log_slot {
    std::atomic<unsigned int> sequence;
    int level;
    char text[256];
};

struct rt_log_queue {
    rt_log_slot slots[slot_count];
    std::atomic<unsigned int> enqueue_pos{0};
    unsigned int dequeue_pos = 0; // flush_mutex only
    std::mutex flush_mutex;

    rt_log_queue()
    {
        for (unsigned int i = 0; i < slot_count; i++)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }
};

rt_log_queue queue;

} // namespace

void mirel_log_rt(int level, const char *fmt, ...) noexcept
{
    if (level < MIREL_LOG_FATAL || level > MIREL_LOG_DEBUG)
        return;
    unsigned int pos = queue.enqueue_pos.load(std::memory_order_relaxed);
    rt_log_slot *slot;
    for (;;) {
        slot = &queue.slots[pos % slot_count];
        unsigned int seq = slot->sequence.load(std::memory_order_acquire);
        int diff = static_cast<int>(seq - pos);
        if (diff == 0) {
            if (queue.enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            return; // full: this message is lost
        } else {
            pos = queue.enqueue_pos.load(std::memory_order_relaxed);
        }
    }
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(slot->text, sizeof slot->text, fmt, args);
    va_end(args);
    slot->level = level;
    slot->sequence.store(pos + 1, std::memory_order_release);
}

int mirel_log_rt_flush()
{
    std::lock_guard<std::mutex> guard(queue.flush_mutex);
    int flushed = 0;
    for (;;) {
        unsigned int pos = queue.dequeue_pos;
        rt_log_slot &slot = queue.slots[pos % slot_count];
        if (slot.sequence.load(std::memory_order_acquire) != pos + 1)
            break; // empty, or the next message is still being written
        mirel_log(slot.level, "%s", slot.text);
        slot.sequence.store(pos + slot_count, std::memory_order_release);
        queue.dequeue_pos = pos + 1;
        flushed++;
    }
    return flushed;
}
