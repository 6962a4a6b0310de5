/*
 * Creates and frees a ring's storage as two allocations, the header and a zero-filled element
 * array; creation returns both or frees what it got and returns null.
 */
#include "engine/ringbuffer.h"

#include <cstdlib>

#include "mirelsynth/log.h"

mirel_ringbuffer_t *new_mirel_ringbuffer(int capacity, int elem_size)
{
    // A capacity or element size that is not positive gives null without a message.
    if (capacity <= 0 || elem_size <= 0)
        return nullptr;
    // calloc zeroes count, in and out, so a new ring starts empty at position 0.
    auto *queue = static_cast<mirel_ringbuffer_t *>(std::calloc(1, sizeof(mirel_ringbuffer_t)));
    if (queue == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    queue->array = static_cast<char *>(std::calloc(static_cast<size_t>(capacity), static_cast<size_t>(elem_size)));
    if (queue->array == nullptr) {
        // The header is released before returning so a failed creation keeps nothing.
        std::free(queue);
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    queue->capacity = capacity;
    queue->elem_size = elem_size;
    return queue;
}

void delete_mirel_ringbuffer(mirel_ringbuffer_t *queue)
{
    if (queue == nullptr)
        return;
    std::free(queue->array);
    std::free(queue);
}
