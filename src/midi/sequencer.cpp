// The sequencer: registered clients, a queue of pending events ordered by tick, and a tick clock
// driven by the milliseconds given to each processing.
//
// Threads. Host threads queue, remove and send events and register and unregister clients,
// while the thread that processes the sequencer (with a synthesizer binding, the rendering
// thread) takes events out and calls the clients back. One recursive lock guards the queue, the
// client list and the clock, and is held while callbacks run, so a callback may use the
// sequencer again. The rendering side only ever tries the lock (mirel_sequencer_try_process):
// when a host holds it, that block processes nothing and the events due go out one block later.
//
// The queue is a binary heap of event copies in a vector. Taking the first event and queuing
// one cost logarithmic time and no allocation while the vector has room. Queuing from a host
// thread keeps at least as much room again as there are events, so that a callback on the
// rendering side (a note event takes one event out and puts its note-off in) practically never
// has to grow it; there, growing is a last resort.
#include "midi/sequencer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mirelsynth/log.h"
#include "utils/threads.h"

namespace {

struct seq_client {
    int16_t id;
    char *name; // owned copy; null when registered without a name
    mirel_event_callback_t callback;
    void *data;
    seq_client *next;
};

// Where a type goes among the events of one tick: a note ends before a new one starts on the
// same key, and a bank select precedes the program change that uses it.
int type_rank(int type)
{
    switch (type) {
    case MIREL_SEQ_NOTEOFF: return 0;
    case MIREL_SEQ_SYSTEMRESET: return 1;
    case MIREL_SEQ_UNREGISTERING: return 2;
    case MIREL_SEQ_BANKSELECT: return 3;
    case MIREL_SEQ_PROGRAMCHANGE: return 4;
    case MIREL_SEQ_NOTE:
    case MIREL_SEQ_NOTEON: return 6;
    default: return 5;
    }
}

// The heap's order: true when @p a is delivered after @p b, so that the heap's top is the
// earliest event.
bool due_after(const mirel_event_t &a, const mirel_event_t &b)
{
    if (a.time != b.time)
        return a.time > b.time;
    return type_rank(a.type) > type_rank(b.type);
}

constexpr size_t initial_capacity = 64;

// Ids only grow, so that an event still queued for an unregistered client never reaches a later
// one; after this one there are none left.
constexpr int16_t last_client_id = INT16_MAX;

} // namespace

struct mirel_sequencer_t {
    uint32_t start_msec;               // time at which the tick reference was taken
    std::atomic<int32_t> current_msec; // time of the last processing
    uint32_t start_tick;               // tick at start_msec
    uint32_t current_tick;             // tick of the last processing
    bool use_system_timer;
    double scale;                     // ticks per second
    seq_client *clients;              // in registration order
    int16_t last_client_id;           // id of the latest registration, 0 before the first
    std::vector<mirel_event_t> queue; // binary heap ordered by due_after
    int processing;                   // nesting of processing on the thread holding the lock
    mirel_recursive_mutex_t lock;
};

namespace {

// The tick at @p msec on the sequencer's clock. Lock held.
uint32_t tick_at(const mirel_sequencer_t *seq, int32_t msec)
{
    // A time before the reference counts as the reference itself. Read as an unsigned
    // difference it would be some 49 days later, and every queued event would be due: that
    // happens when two synthesizers process one sequencer with clocks a millisecond apart and
    // the scale changes in between.
    auto since_start = static_cast<int32_t>(static_cast<uint32_t>(msec) - seq->start_msec);
    double elapsed = since_start > 0 ? static_cast<double>(since_start) : 0.0;
    double ticks = seq->scale * elapsed / 1000.0;
    // Ticks wrap around like every tick value; a result beyond any integer saturates.
    const double limit = 18446744073709551615.0;
    uint64_t whole = ticks < limit ? static_cast<uint64_t>(ticks) : UINT64_MAX;
    return seq->start_tick + static_cast<uint32_t>(whole);
}

seq_client *find_client(mirel_sequencer_t *seq, int16_t id)
{
    for (seq_client *client = seq->clients; client != nullptr; client = client->next)
        if (client->id == id)
            return client;
    return nullptr;
}

// Takes client @p id out of the list and calls it with the unregistering event. Lock held.
void unregister_locked(mirel_sequencer_t *seq, int16_t id)
{
    mirel_event_t evt;
    mirel_event_clear(&evt);
    mirel_event_unregistering(&evt);
    evt.dest = id;
    evt.time = seq->current_tick;

    seq_client **link = &seq->clients;
    while (*link != nullptr && (*link)->id != id)
        link = &(*link)->next;
    seq_client *client = *link;
    if (client == nullptr)
        return;
    *link = client->next;
    if (client->callback != nullptr)
        client->callback(seq->current_tick, &evt, seq, client->data);
    std::free(client->name);
    std::free(client);
}

// Delivers @p evt to its destination at once. Lock held.
void send_now_locked(mirel_sequencer_t *seq, mirel_event_t *evt)
{
    if (evt->type == MIREL_SEQ_UNREGISTERING) {
        unregister_locked(seq, evt->dest);
        return;
    }
    seq_client *client = find_client(seq, evt->dest);
    if (client != nullptr && client->callback != nullptr)
        client->callback(seq->current_tick, evt, seq, client->data);
}

// Sets the clock and delivers every event due. Lock held.
void process_locked(mirel_sequencer_t *seq, int msec)
{
    int32_t now = seq->use_system_timer ? static_cast<int32_t>(mirel_clock_msec()) : msec;
    seq->current_msec.store(now);
    seq->current_tick = tick_at(seq, now);

    seq->processing++;
    while (!seq->queue.empty() && seq->queue.front().time <= seq->current_tick) {
        std::pop_heap(seq->queue.begin(), seq->queue.end(), due_after);
        mirel_event_t evt = seq->queue.back();
        seq->queue.pop_back();
        send_now_locked(seq, &evt);
    }
    seq->processing--;
}

// Room for @p count more events without growing on the rendering side. Lock held.
bool make_room(mirel_sequencer_t *seq, size_t count)
{
    std::vector<mirel_event_t> &queue = seq->queue;
    size_t needed = queue.size() + count;
    try {
        if (seq->processing == 0) {
            // A host thread: keep as much room again as is used.
            if (queue.capacity() < 2 * needed)
                queue.reserve(std::max(initial_capacity, 4 * needed));
        } else if (queue.capacity() < needed) {
            queue.reserve(2 * needed);
        }
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace

// ---- Creation and deletion ----

mirel_sequencer_t *new_mirel_sequencer2(int use_system_timer)
{
    if (use_system_timer)
        mirel_log(MIREL_LOG_WARN, "sequencer: Usage of the system timer has been deprecated!");

    auto *seq = new (std::nothrow) mirel_sequencer_t();
    if (seq == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
        return nullptr;
    }
    seq->scale = 1000.0;
    seq->use_system_timer = use_system_timer != 0;
    seq->start_msec = seq->use_system_timer ? mirel_clock_msec() : 0;
    // With the system timer the clock starts now, so that the tick reads 0 until the first
    // processing rather than the difference to a time of 0.
    seq->current_msec.store(static_cast<int32_t>(seq->start_msec));

    mirel_rec_mutex_init(seq->lock);
    bool queue_ready = true;
    try {
        seq->queue.reserve(initial_capacity);
    } catch (...) {
        queue_ready = false;
    }
    if (seq->lock == nullptr || !queue_ready) {
        mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
        delete_mirel_sequencer(seq);
        return nullptr;
    }
    return seq;
}

mirel_sequencer_t *new_mirel_sequencer(void)
{
    return new_mirel_sequencer2(1);
}

void delete_mirel_sequencer(mirel_sequencer_t *seq)
{
    if (seq == nullptr)
        return;
    mirel_rec_mutex_lock(seq->lock);
    while (seq->clients != nullptr)
        unregister_locked(seq, seq->clients->id);
    mirel_rec_mutex_unlock(seq->lock);
    mirel_rec_mutex_destroy(seq->lock);
    delete seq;
}

int mirel_sequencer_get_use_system_timer(mirel_sequencer_t *seq)
{
    return seq != nullptr && seq->use_system_timer ? 1 : 0;
}

// ---- Clients ----

short mirel_sequencer_register_client(mirel_sequencer_t *seq, const char *name, mirel_event_callback_t callback,
                                      void *data)
{
    if (seq == nullptr)
        return -1;
    auto *client = static_cast<seq_client *>(std::calloc(1, sizeof(seq_client)));
    char *name_copy = nullptr;
    if (client != nullptr && name != nullptr) {
        name_copy = static_cast<char *>(std::malloc(std::strlen(name) + 1));
        if (name_copy != nullptr)
            std::strcpy(name_copy, name);
    }
    if (client == nullptr || (name != nullptr && name_copy == nullptr)) {
        mirel_log(MIREL_LOG_FATAL, "sequencer: Out of memory\n");
        std::free(client);
        return -1;
    }
    client->name = name_copy;
    client->callback = callback;
    client->data = data;

    mirel_rec_mutex_lock(seq->lock);
    if (seq->last_client_id == last_client_id) {
        mirel_rec_mutex_unlock(seq->lock);
        mirel_log(MIREL_LOG_ERROR, "sequencer: No client id left\n");
        std::free(name_copy);
        std::free(client);
        return -1;
    }
    client->id = ++seq->last_client_id;
    seq_client **link = &seq->clients;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = client;
    int16_t id = client->id;
    mirel_rec_mutex_unlock(seq->lock);
    return id;
}

void mirel_sequencer_unregister_client(mirel_sequencer_t *seq, short id)
{
    if (seq == nullptr)
        return;
    mirel_rec_mutex_lock(seq->lock);
    unregister_locked(seq, id);
    mirel_rec_mutex_unlock(seq->lock);
}

int mirel_sequencer_count_clients(mirel_sequencer_t *seq)
{
    if (seq == nullptr)
        return 0;
    int count = 0;
    mirel_rec_mutex_lock(seq->lock);
    for (seq_client *client = seq->clients; client != nullptr; client = client->next)
        count++;
    mirel_rec_mutex_unlock(seq->lock);
    return count;
}

short mirel_sequencer_get_client_id(mirel_sequencer_t *seq, int index)
{
    if (seq == nullptr || index < 0)
        return -1;
    int16_t id = -1;
    mirel_rec_mutex_lock(seq->lock);
    seq_client *client = seq->clients;
    for (int i = 0; client != nullptr && i < index; i++)
        client = client->next;
    if (client != nullptr)
        id = client->id;
    mirel_rec_mutex_unlock(seq->lock);
    return id;
}

const char *mirel_sequencer_get_client_name(mirel_sequencer_t *seq, short id)
{
    if (seq == nullptr)
        return nullptr;
    mirel_rec_mutex_lock(seq->lock);
    seq_client *client = find_client(seq, id);
    const char *name = client != nullptr ? client->name : nullptr;
    mirel_rec_mutex_unlock(seq->lock);
    return name;
}

int mirel_sequencer_client_is_dest(mirel_sequencer_t *seq, short id)
{
    if (seq == nullptr)
        return 0;
    mirel_rec_mutex_lock(seq->lock);
    seq_client *client = find_client(seq, id);
    int is_dest = client != nullptr && client->callback != nullptr ? 1 : 0;
    mirel_rec_mutex_unlock(seq->lock);
    return is_dest;
}

short mirel_sequencer_find_client(mirel_sequencer_t *seq, const char *name)
{
    int16_t id = -1;
    mirel_rec_mutex_lock(seq->lock);
    for (seq_client *client = seq->clients; client != nullptr; client = client->next) {
        if (client->name != nullptr && std::strcmp(client->name, name) == 0) {
            id = client->id;
            break;
        }
    }
    mirel_rec_mutex_unlock(seq->lock);
    return id;
}

// ---- Events ----

void mirel_sequencer_send_now(mirel_sequencer_t *seq, mirel_event_t *evt)
{
    if (seq == nullptr || evt == nullptr)
        return;
    // Under the lock: the client cannot be unregistered by another thread between being found
    // and being called.
    mirel_rec_mutex_lock(seq->lock);
    send_now_locked(seq, evt);
    mirel_rec_mutex_unlock(seq->lock);
}

int mirel_sequencer_send_at(mirel_sequencer_t *seq, mirel_event_t *evt, unsigned int time, int absolute)
{
    if (seq == nullptr || evt == nullptr)
        return MIREL_FAILED;
    mirel_rec_mutex_lock(seq->lock);
    if (!absolute)
        time += seq->current_tick;
    evt->time = time;
    int result = MIREL_FAILED;
    if (make_room(seq, 1)) {
        seq->queue.push_back(*evt);
        std::push_heap(seq->queue.begin(), seq->queue.end(), due_after);
        result = MIREL_OK;
    }
    mirel_rec_mutex_unlock(seq->lock);
    return result;
}

void mirel_sequencer_remove_events(mirel_sequencer_t *seq, short source, short dest, int type)
{
    if (seq == nullptr)
        return;
    mirel_rec_mutex_lock(seq->lock);
    std::vector<mirel_event_t> &queue = seq->queue;
    if (source == -1 && dest == -1 && type == -1) {
        queue.clear();
    } else {
        auto doomed = [&](const mirel_event_t &evt) {
            return (source == -1 || evt.source == source) && (dest == -1 || evt.dest == dest) &&
                   (type == -1 || evt.type == type);
        };
        queue.erase(std::remove_if(queue.begin(), queue.end(), doomed), queue.end());
        std::make_heap(queue.begin(), queue.end(), due_after);
    }
    mirel_rec_mutex_unlock(seq->lock);
}

void mirel_sequencer_cancel_noteoff(mirel_sequencer_t *seq, short dest, int note_id)
{
    mirel_rec_mutex_lock(seq->lock);
    mirel_event_t *earliest = nullptr;
    for (mirel_event_t &evt : seq->queue) {
        if (evt.type == MIREL_SEQ_NOTEOFF && evt.dest == dest && evt.id == note_id &&
            (earliest == nullptr || evt.time < earliest->time))
            earliest = &evt;
    }
    // Neither time nor type changes, so the heap keeps its order.
    if (earliest != nullptr)
        earliest->dest = -1;
    mirel_rec_mutex_unlock(seq->lock);
}

// ---- Clock and processing ----

unsigned int mirel_sequencer_get_tick(mirel_sequencer_t *seq)
{
    if (seq == nullptr)
        return 0;
    mirel_rec_mutex_lock(seq->lock);
    uint32_t tick = tick_at(seq, seq->current_msec.load());
    mirel_rec_mutex_unlock(seq->lock);
    return tick;
}

void mirel_sequencer_set_time_scale(mirel_sequencer_t *seq, double scale)
{
    if (seq == nullptr)
        return;
    if (std::isnan(scale)) {
        mirel_log(MIREL_LOG_WARN, "sequencer: scale NaN\n");
        return;
    }
    if (scale <= 0) {
        mirel_log(MIREL_LOG_WARN, "sequencer: scale <= 0 : %f\n", scale);
        return;
    }
    mirel_rec_mutex_lock(seq->lock);
    // The new rate counts from the last processing: ticks already reached do not move.
    seq->scale = scale;
    seq->start_msec = static_cast<uint32_t>(seq->current_msec.load());
    seq->start_tick = seq->current_tick;
    mirel_rec_mutex_unlock(seq->lock);
}

double mirel_sequencer_get_time_scale(mirel_sequencer_t *seq)
{
    if (seq == nullptr)
        return 0.0;
    mirel_rec_mutex_lock(seq->lock);
    double scale = seq->scale;
    mirel_rec_mutex_unlock(seq->lock);
    return scale;
}

void mirel_sequencer_process(mirel_sequencer_t *seq, int msec)
{
    if (seq == nullptr)
        return;
    mirel_rec_mutex_lock(seq->lock);
    process_locked(seq, msec);
    mirel_rec_mutex_unlock(seq->lock);
}

bool mirel_sequencer_try_process(mirel_sequencer_t *seq, int msec) noexcept
{
    if (!mirel_rec_mutex_trylock(seq->lock))
        return false;
    process_locked(seq, msec);
    mirel_rec_mutex_unlock(seq->lock);
    return true;
}

int mirel_sequencer_get_msec(mirel_sequencer_t *seq)
{
    return seq->current_msec.load();
}

void mirel_sequencer_lock(mirel_sequencer_t *seq)
{
    mirel_rec_mutex_lock(seq->lock);
}

void mirel_sequencer_unlock(mirel_sequencer_t *seq)
{
    mirel_rec_mutex_unlock(seq->lock);
}
