// Fixed-capacity ring of fixed-size elements shared by one writer and one reader thread. The
// element count is the only field both sides touch, and only through the atomic lock; each side
// moves its own position.
#pragma once

struct mirel_ringbuffer_t {
    char *array;   // capacity * elem_size bytes, zero-filled at creation
    int elem_size;
    int capacity;
    int count;     // published, not yet consumed; atomic lock only
    int in;        // next write position (writer side)
    int out;       // next read position (reader side)
};

// Null for a capacity <= 0, or with "Out of memory" on allocation failure.
mirel_ringbuffer_t *new_mirel_ringbuffer(int capacity, int elem_size);
void delete_mirel_ringbuffer(mirel_ringbuffer_t *queue);

// The element at the write position plus @p offset (wrapping), or at the read position.
inline void *mirel_ringbuffer_get_inptr(mirel_ringbuffer_t *queue, int offset)
{
    return queue->array + static_cast<long>((queue->in + offset) % queue->capacity) * queue->elem_size;
}

inline void *mirel_ringbuffer_get_outptr(mirel_ringbuffer_t *queue)
{
    return queue->array + static_cast<long>(queue->out) * queue->elem_size;
}
