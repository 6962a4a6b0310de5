// The mixer. Voices render into a per-thread scratch buffer and are mixed into the buffer set
// of the thread that rendered them; worker threads' sets are summed into the mixer's own set
// by the calling thread once each worker reports back, so no buffer is ever written by two
// threads. Reverb and chorus run on the effects sends after all voices are in.
#include "engine/rvoice_mixer.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/chorus.h"
#include "engine/reverb.h"
#include "engine/rvoice.h"
#include "utils/rt_log.h"
#include "utils/threads.h"

namespace {

size_t buffer_bytes(int count)
{
    return static_cast<size_t>(count) * MIREL_MIXER_BUFFER_FRAMES * sizeof(mirel_real_t);
}

// Buffers are sized for the longest render call, but a call usually covers a few blocks only:
// they come straight from the system as zero pages (page-aligned), and only the frames a render
// actually uses ever get memory behind them.
mirel_real_t *alloc_buffers(int count)
{
    if (count <= 0)
        return nullptr;
    void *p = mmap(nullptr, buffer_bytes(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<mirel_real_t *>(p);
}

void free_buffers(mirel_real_t *buffers, int count)
{
    if (buffers != nullptr)
        munmap(buffers, buffer_bytes(count));
}

void free_buffer_set(mirel_mixer_buffers_t *buffers)
{
    std::free(buffers->finished_voices);
    free_buffers(buffers->local_buf, MIREL_RVOICE_BATCH);
    free_buffers(buffers->left_buf, buffers->buf_count);
    free_buffers(buffers->right_buf, buffers->buf_count);
    free_buffers(buffers->fx_left_buf, buffers->fx_buf_count);
    free_buffers(buffers->fx_right_buf, buffers->fx_buf_count);
    std::free(buffers->buffer_list);
    buffers->finished_voices = nullptr;
    buffers->local_buf = buffers->left_buf = buffers->right_buf = nullptr;
    buffers->fx_left_buf = buffers->fx_right_buf = nullptr;
    buffers->buffer_list = nullptr;
}

bool init_buffer_set(mirel_mixer_buffers_t *buffers, mirel_rvoice_mixer_t *mixer, int buf_count, int fx_buf_count)
{
    buffers->mixer = mixer;
    buffers->buf_count = buf_count;
    buffers->fx_buf_count = fx_buf_count;
    buffers->finished_voice_count = 0;
    buffers->finished_voices =
        static_cast<mirel_rvoice_t **>(std::calloc(2 * MIREL_MIXER_MAX_POLYPHONY, sizeof(mirel_rvoice_t *)));
    buffers->local_buf = alloc_buffers(MIREL_RVOICE_BATCH);
    buffers->left_buf = alloc_buffers(buf_count);
    buffers->right_buf = alloc_buffers(buf_count);
    buffers->fx_left_buf = alloc_buffers(fx_buf_count);
    buffers->fx_right_buf = alloc_buffers(fx_buf_count);
    buffers->buffer_list_len = 2 * buf_count + fx_buf_count;
    buffers->buffer_list =
        static_cast<mirel_real_t **>(std::calloc(static_cast<size_t>(buffers->buffer_list_len), sizeof(mirel_real_t *)));
    if (buffers->finished_voices == nullptr || buffers->local_buf == nullptr || buffers->buffer_list == nullptr ||
        (buf_count > 0 && (buffers->left_buf == nullptr || buffers->right_buf == nullptr)) ||
        (fx_buf_count > 0 && (buffers->fx_left_buf == nullptr || buffers->fx_right_buf == nullptr))) {
        free_buffer_set(buffers);
        return false;
    }
    return true;
}

inline mirel_real_t *buffer_at(mirel_real_t *base, int k)
{
    return base + static_cast<size_t>(k) * MIREL_MIXER_BUFFER_FRAMES;
}

// The channels per effects unit: reverb send, chorus send.
constexpr int fx_channels_per_unit = 2;

// Entries 2k, 2k + 1: dry pair k. Then per effects unit its reverb and chorus sends, null while
// that effect is off mixer-wide so that voices do not accumulate sends nobody reads.
void build_buffer_list(mirel_mixer_buffers_t *buffers) noexcept
{
    mirel_rvoice_mixer_t *mixer = buffers->mixer;
    int n = 0;
    for (int k = 0; k < buffers->buf_count; k++) {
        buffers->buffer_list[n++] = buffer_at(buffers->left_buf, k);
        buffers->buffer_list[n++] = buffer_at(buffers->right_buf, k);
    }
    for (int k = 0; k < buffers->fx_buf_count; k++) {
        bool is_reverb = k % fx_channels_per_unit == 0;
        bool on = is_reverb ? mixer->reverb_enabled : mixer->chorus_enabled;
        buffers->buffer_list[n++] = on ? buffer_at(buffers->fx_left_buf, k) : nullptr;
    }
}

// Clears what the voices write: the buffers in the set's list (built before).
void clear_voice_buffers(mirel_mixer_buffers_t *buffers, int blockcount) noexcept
{
    size_t bytes = static_cast<size_t>(blockcount) * MIREL_BUFSIZE * sizeof(mirel_real_t);
    for (int n = 0; n < buffers->buffer_list_len; n++)
        if (buffers->buffer_list[n] != nullptr)
            std::memset(buffers->buffer_list[n], 0, bytes);
}

void clear_buffers(mirel_mixer_buffers_t *buffers, int blockcount) noexcept
{
    size_t bytes = static_cast<size_t>(blockcount) * MIREL_BUFSIZE * sizeof(mirel_real_t);
    for (int k = 0; k < buffers->buf_count; k++) {
        std::memset(buffer_at(buffers->left_buf, k), 0, bytes);
        std::memset(buffer_at(buffers->right_buf, k), 0, bytes);
    }
    for (int k = 0; k < buffers->fx_buf_count; k++) {
        std::memset(buffer_at(buffers->fx_left_buf, k), 0, bytes);
        std::memset(buffer_at(buffers->fx_right_buf, k), 0, bytes);
    }
}

// A voice has two rendering voices (its own and, while a stolen note fades, the overflow one),
// and both can end within one call: one taken over when a new voice is added, the other when it
// runs out while rendering. So a list holds up to twice the polyphony.
void add_finished_voice(mirel_mixer_buffers_t *buffers, mirel_rvoice_t *rvoice) noexcept
{
    if (buffers->finished_voice_count < 2 * buffers->mixer->polyphony)
        buffers->finished_voices[buffers->finished_voice_count++] = rvoice;
    else
        mirel_log_rt(MIREL_LOG_ERROR, "Exceeded finished voices array, try increasing polyphony");
}

// Renders one voice for the current call into @p buffers: block by block into the scratch
// buffer, then mixed in one go. A start-on-release voice that is still waiting yields -1 for
// a block; that block stays silent and mixing resumes after it.
void render_voice(mirel_mixer_buffers_t *buffers, mirel_rvoice_t *rvoice) noexcept
{
    const int blockcount = buffers->mixer->current_blockcount;
    int total = 0;
    int first = 0;
    for (int i = 0; i < blockcount; i++) {
        int r = mirel_rvoice_write(rvoice, buffers->local_buf + i * MIREL_BUFSIZE);
        if (r == -1) {
            int frames = total - first * MIREL_BUFSIZE;
            if (frames > 0)
                mirel_rvoice_mix(rvoice, buffers->local_buf, first, frames, buffers->buffer_list,
                                 buffers->buffer_list_len);
            total += MIREL_BUFSIZE;
            first = i + 1;
            continue;
        }
        total += r;
        if (r < MIREL_BUFSIZE)
            break;
    }
    int frames = total - first * MIREL_BUFSIZE;
    if (frames > 0)
        mirel_rvoice_mix(rvoice, buffers->local_buf, first, frames, buffers->buffer_list, buffers->buffer_list_len);
    if (total < blockcount * MIREL_BUFSIZE)
        add_finished_voice(buffers, rvoice);
}

// Renders up to MIREL_RVOICE_BATCH voices side by side, none of them start-on-release (whose
// silent blocks split the mix): block by block every voice steps its controls, then each writes
// its samples up to its main filter, then the main filters of the full blocks run together. Each
// voice goes through the same steps as alone; the voices are mixed and reported in their order,
// so the output buffers receive exactly the sums of render_voice.
void render_voice_batch(mirel_mixer_buffers_t *buffers, mirel_rvoice_t *const *voices, int count) noexcept
{
    const int blockcount = buffers->mixer->current_blockcount;
    int total[MIREL_RVOICE_BATCH] = {};
    bool done[MIREL_RVOICE_BATCH] = {};
    int running = count;
    for (int i = 0; i < blockcount && running > 0; i++) {
        mirel_rvoice_t *lane_voices[MIREL_RVOICE_BATCH];
        mirel_real_t *lane_bufs[MIREL_RVOICE_BATCH];
        int lanes = 0;
        mirel_rvoice_block_t blocks[MIREL_RVOICE_BATCH];
        int stepped[MIREL_RVOICE_BATCH];
        for (int l = 0; l < count; l++)
            if (!done[l])
                stepped[l] = mirel_rvoice_step_controls(voices[l], &blocks[l]);
        for (int l = 0; l < count; l++) {
            if (done[l])
                continue;
            mirel_real_t *buf = buffer_at(buffers->local_buf, l) + i * MIREL_BUFSIZE;
            int pending = 0;
            int r = stepped[l];
            if (r == MIREL_RVOICE_BLOCK_READY)
                r = mirel_rvoice_write_stepped(voices[l], &blocks[l], buf, &pending);
            if (pending) {
                if (r == MIREL_BUFSIZE && mirel_rvoice_filter_in_lanes(voices[l])) {
                    lane_voices[lanes] = voices[l];
                    lane_bufs[lanes++] = buf;
                } else {
                    mirel_rvoice_filter(voices[l], buf, r);
                }
            }
            total[l] += r;
            if (r < MIREL_BUFSIZE) {
                done[l] = true;
                running--;
            }
        }
        // Even one voice: the lanes work out a glide's coefficients faster than frame by frame.
        if (lanes > 0)
            mirel_rvoice_filter_lanes(lane_voices, lane_bufs, lanes);
    }
    for (int l = 0; l < count; l++) {
        // Two voices of the same length and held gains mix in one pass.
        if (l + 1 < count && total[l] == total[l + 1] &&
            mirel_rvoice_mix_pair(voices[l], buffer_at(buffers->local_buf, l), voices[l + 1],
                                  buffer_at(buffers->local_buf, l + 1), total[l], buffers->buffer_list,
                                  buffers->buffer_list_len)) {
            for (int k = l; k <= l + 1; k++)
                if (total[k] < blockcount * MIREL_BUFSIZE)
                    add_finished_voice(buffers, voices[k]);
            l++;
            continue;
        }
        mirel_rvoice_mix(voices[l], buffer_at(buffers->local_buf, l), 0, total[l], buffers->buffer_list,
                         buffers->buffer_list_len);
        if (total[l] < blockcount * MIREL_BUFSIZE)
            add_finished_voice(buffers, voices[l]);
    }
}

// Renders voices in order: in batches while the mixer batches, start-on-release voices alone.
void render_voice_group(mirel_mixer_buffers_t *buffers, mirel_rvoice_t *const *voices, int count) noexcept
{
    int k = 0;
    while (k < count) {
        if (!buffers->mixer->batch_voices || voices[k]->samplemode == MIREL_SAMPLEMODE_START_ON_RELEASE) {
            render_voice(buffers, voices[k++]);
            continue;
        }
        int m = k + 1;
        while (m < count && m - k < MIREL_RVOICE_BATCH && voices[m]->samplemode != MIREL_SAMPLEMODE_START_ON_RELEASE)
            m++;
        render_voice_batch(buffers, voices + k, m - k);
        k = m;
    }
}

// Voices are shared out in halves of a batch: a thread renders two halves of its own share at a
// time (a full batch, whose two groups of filter lanes run side by side), and a thread that has
// run out takes one half from the back of another's share, which evens out the end of a call at
// half the grain.
constexpr int share_unit = MIREL_RVOICE_BATCH / 2;

// The buffer set of thread t of a call, counting the calling thread as -1 and the workers from 0.
inline mirel_mixer_buffers_t *share_of(mirel_rvoice_mixer_t *mixer, int t) noexcept
{
    return t < 0 ? &mixer->buffers : &mixer->threads[t];
}

// Takes the next voices of this render call for the thread of @p own: the first two units of its
// own share, or else the last unit of another thread's share. Returns the first voice's index
// (and the count in @p count), or -1 when nothing is left. Voices stay with the thread whose share
// they are in from call to call, so their state stays in that core's cache; taking others'
// voices from the back leaves their owners the voices they are about to start.
int take_voices(mirel_rvoice_mixer_t *mixer, mirel_mixer_buffers_t *own, int *count) noexcept
{
    int unit = -1, units = 0;
    mirel_atomic_lock();
    if (own->group_front < own->group_back) {
        unit = own->group_front;
        units = own->group_back - unit >= 2 ? 2 : 1;
        if (own->group_back - unit == 2) {
            // The last two units of a share go one at a time once another thread of this call has
            // run out of its own (or nearly), so that it can take the second: the call then ends
            // at the finer grain.
            for (int t = -1; t < mixer->call_workers; t++) {
                const mirel_mixer_buffers_t *other = share_of(mixer, t);
                if (other != own && other->group_back - other->group_front < 2)
                    units = 1;
            }
        }
        own->group_front += units;
    } else {
        for (int t = -1; t < mixer->call_workers && unit < 0; t++) {
            mirel_mixer_buffers_t *other = share_of(mixer, t);
            if (other->group_front < other->group_back) {
                unit = --other->group_back;
                units = 1;
            }
        }
    }
    mirel_atomic_unlock();
    if (unit < 0)
        return -1;
    const int first = unit * share_unit;
    const int left = mixer->active_voices - first;
    *count = left < units * share_unit ? left : units * share_unit;
    return first;
}

// Splits the units of a render call into one share per thread, the calling thread's first:
// contiguous, as even as they come in whole batches.
void share_voice_groups(mirel_rvoice_mixer_t *mixer, int workers) noexcept
{
    const int groups = (mixer->active_voices + MIREL_RVOICE_BATCH - 1) / MIREL_RVOICE_BATCH;
    const int units = (mixer->active_voices + share_unit - 1) / share_unit;
    const int threads = workers + 1;
    mirel_atomic_lock();
    for (int t = 0; t < threads; t++) {
        mirel_mixer_buffers_t *b = share_of(mixer, t - 1);
        int front = 2 * (groups * t / threads), back = 2 * (groups * (t + 1) / threads);
        b->group_front = front < units ? front : units;
        b->group_back = back < units ? back : units;
    }
    mirel_atomic_unlock();
}

// The voices of the group starting at index i.
int group_size(const mirel_rvoice_mixer_t *mixer, int i) noexcept
{
    int n = mixer->active_voices - i;
    return n < MIREL_RVOICE_BATCH ? n : MIREL_RVOICE_BATCH;
}

// How long a thread polls for the other side before it sleeps on a condition variable. A
// render call typically follows the previous one within a few microseconds when rendering
// ahead (files, large buffers), and the last voices of a call finish within a few
// microseconds of each other; a sleep and wake-up costs about as much, once for every block.
constexpr double spin_usec = 50.0;

// Polls @p state until it looks like neither @p a nor @p b, or the spin time is over. The polls
// read without the atomic lock, which the other thread needs meanwhile; the caller reads the
// state again through the lock.
void spin_while(const int *state, int a, int b) noexcept
{
    const double deadline = mirel_clock_usec() + spin_usec;
    for (;;) {
        for (int k = 0; k < 64; k++) {
            int value = mirel_atomic_int_peek(state);
            if (value != a && value != b)
                return;
            mirel_cpu_relax();
        }
        if (mirel_clock_usec() >= deadline)
            return;
    }
}

void worker_thread(void *data)
{
    auto *buffers = static_cast<mirel_mixer_buffers_t *>(data);
    mirel_rvoice_mixer_t *mixer = buffers->mixer;
    bool has_buffers = false;

    while (!mirel_atomic_int_get(&mixer->threads_should_terminate)) {
        int count = 0;
        int i = take_voices(mixer, buffers, &count);
        if (i >= 0) {
            if (!has_buffers) {
                build_buffer_list(buffers);
                clear_voice_buffers(buffers, mixer->current_blockcount);
                has_buffers = true;
            }
            render_voice_group(buffers, mixer->rvoices + i, count);
            continue;
        }

        // Nothing left for this call: report, then sleep until the next call or the end. Only
        // work asked for is reported; a thread that has just started finds its state idle, or
        // already set to the first call's request, which must stand.
        mirel_atomic_int_compare_and_exchange(&buffers->state, MIREL_MIXER_THREAD_WORKING,
                                              has_buffers ? MIREL_MIXER_THREAD_FINISHED : MIREL_MIXER_THREAD_IDLE);
        has_buffers = false;
        mirel_cond_mutex_lock(mixer->thread_ready_m);
        mirel_cond_signal(mixer->thread_ready);
        mirel_cond_mutex_unlock(mixer->thread_ready_m);

        spin_while(&buffers->state, MIREL_MIXER_THREAD_FINISHED, MIREL_MIXER_THREAD_IDLE);
        mirel_cond_mutex_lock(mixer->wakeup_threads_m);
        for (;;) {
            int state = mirel_atomic_int_get(&buffers->state);
            if (state == MIREL_MIXER_THREAD_WORKING || state == MIREL_MIXER_THREAD_QUIT)
                break;
            mirel_cond_wait(mixer->wakeup_threads, mixer->wakeup_threads_m);
        }
        mirel_cond_mutex_unlock(mixer->wakeup_threads_m);
    }
}

void add_buffers(mirel_real_t *dest, const mirel_real_t *src, int frames) noexcept
{
    for (int j = 0; j < frames; j++)
        dest[j] += src[j];
}

// Adds a finished worker's buffers into the mixer's own set: those its voices wrote, the dry
// pairs and the sends of the effects that are on (both sets' lists were built for this call from
// the same flags). The rest of the worker's set is zero, and so, before the effects run, is the
// rest of the mixer's.
void collect_worker(mirel_rvoice_mixer_t *mixer, mirel_mixer_buffers_t *worker) noexcept
{
    const int frames = mixer->current_blockcount * MIREL_BUFSIZE;
    mirel_mixer_buffers_t *own = &mixer->buffers;
    for (int n = 0; n < own->buffer_list_len; n++)
        if (own->buffer_list[n] != nullptr && worker->buffer_list[n] != nullptr)
            add_buffers(own->buffer_list[n], worker->buffer_list[n], frames);
}

// Collects every worker that has finished; returns whether some worker is still working.
bool poll_workers(mirel_rvoice_mixer_t *mixer, int workers) noexcept
{
    bool working = false;
    for (int t = 0; t < workers; t++) {
        mirel_mixer_buffers_t *worker = &mixer->threads[t];
        int state = mirel_atomic_int_get(&worker->state);
        if (state == MIREL_MIXER_THREAD_FINISHED) {
            mirel_atomic_int_set(&worker->state, MIREL_MIXER_THREAD_IDLE);
            collect_worker(mixer, worker);
        } else if (state == MIREL_MIXER_THREAD_WORKING) {
            working = true;
        }
    }
    return working;
}

bool any_working(mirel_rvoice_mixer_t *mixer, int workers) noexcept
{
    for (int t = 0; t < workers; t++)
        if (mirel_atomic_int_get(&mixer->threads[t].state) == MIREL_MIXER_THREAD_WORKING)
            return true;
    return false;
}

void render_voices_threaded(mirel_rvoice_mixer_t *mixer, int workers) noexcept
{
    mixer->call_workers = workers;
    share_voice_groups(mixer, workers);
    mirel_cond_mutex_lock(mixer->wakeup_threads_m);
    for (int t = 0; t < workers; t++)
        mirel_atomic_int_set(&mixer->threads[t].state, MIREL_MIXER_THREAD_WORKING);
    mirel_cond_broadcast(mixer->wakeup_threads);
    mirel_cond_mutex_unlock(mixer->wakeup_threads_m);

    for (;;) {
        int count = 0;
        int i = take_voices(mixer, &mixer->buffers, &count);
        if (i < 0)
            break;
        render_voice_group(&mixer->buffers, mixer->rvoices + i, count);
        poll_workers(mixer, workers);
    }

    while (poll_workers(mixer, workers)) {
        // Wait for the first worker still at work, polling for a moment before sleeping.
        for (int t = 0; t < workers; t++) {
            if (mirel_atomic_int_get(&mixer->threads[t].state) == MIREL_MIXER_THREAD_WORKING) {
                spin_while(&mixer->threads[t].state, MIREL_MIXER_THREAD_WORKING, MIREL_MIXER_THREAD_WORKING);
                break;
            }
        }
        if (!any_working(mixer, workers))
            continue;
        mirel_cond_mutex_lock(mixer->thread_ready_m);
        // Re-check under the mutex: a worker that finished after the poll has signalled
        // already, and waiting then would miss it.
        if (any_working(mixer, workers))
            mirel_cond_wait(mixer->thread_ready, mixer->thread_ready_m);
        mirel_cond_mutex_unlock(mixer->thread_ready_m);
    }
}

void render_voices(mirel_rvoice_mixer_t *mixer) noexcept
{
    int workers = mixer->thread_count;
    if (workers > mixer->active_voices / 8)
        workers = mixer->active_voices / 8;
    build_buffer_list(&mixer->buffers);
    if (workers <= 0) {
        for (int i = 0; i < mixer->active_voices; i += MIREL_RVOICE_BATCH)
            render_voice_group(&mixer->buffers, mixer->rvoices + i, group_size(mixer, i));
        return;
    }
    render_voices_threaded(mixer, workers);
}

// One effect of one unit over one block: its send (fx_left_buf k) mixed into the unit's dry pair,
// or replaced by the effect's stereo output (fx_left_buf and fx_right_buf k).
void run_unit_effect(mirel_rvoice_mixer_t *mixer, int u, bool chorus, int k, int offset) noexcept
{
    mirel_mixer_buffers_t *buffers = &mixer->buffers;
    mirel_real_t *in = buffer_at(buffers->fx_left_buf, k) + offset;
    mirel_real_t *left = in, *right = buffer_at(buffers->fx_right_buf, k) + offset;
    if (mixer->mix_fx_to_out) {
        const int g = u % buffers->buf_count;
        left = buffer_at(buffers->left_buf, g) + offset;
        right = buffer_at(buffers->right_buf, g) + offset;
        if (chorus)
            mirel_chorus_process_mix(mixer->fx[u].chorus, in, left, right);
        else
            mirel_revmodel_process_mix(mixer->fx[u].reverb, in, left, right);
    } else if (chorus) {
        mirel_chorus_process_replace(mixer->fx[u].chorus, in, left, right);
    } else {
        mirel_revmodel_process_replace(mixer->fx[u].reverb, in, left, right);
    }
}

// Block by block, every unit's reverb and then every unit's chorus, on the calling thread, which
// holds the sends and the dry pair in its cache (on a worker the chorus took longer than both
// effects here, its input and output crossing between the cores).
void run_effects(mirel_rvoice_mixer_t *mixer) noexcept
{
    for (int b = 0; b < mixer->current_blockcount; b++) {
        const int offset = b * MIREL_BUFSIZE;
        for (int effect = 0; effect < fx_channels_per_unit; effect++) {
            const bool chorus = effect == 1;
            if (!(chorus ? mixer->chorus_enabled : mixer->reverb_enabled))
                continue;
            for (int u = 0; u < mixer->fx_units; u++) {
                const int k = fx_channels_per_unit * u + effect;
                if (k >= mixer->buffers.fx_buf_count)
                    break;
                if (chorus ? mixer->fx[u].chorus_on : mixer->fx[u].reverb_on)
                    run_unit_effect(mixer, u, chorus, k, offset);
            }
        }
    }
}

void remove_voice(mirel_rvoice_mixer_t *mixer, mirel_rvoice_t *rvoice) noexcept
{
    for (int i = 0; i < mixer->active_voices; i++) {
        if (mixer->rvoices[i] == rvoice) {
            mixer->active_voices--;
            mixer->rvoices[i] = mixer->rvoices[mixer->active_voices];
            mixer->rvoices[mixer->active_voices] = nullptr;
            return;
        }
    }
}

void process_finished(mirel_rvoice_mixer_t *mixer, mirel_mixer_buffers_t *buffers) noexcept
{
    for (int i = 0; i < buffers->finished_voice_count; i++) {
        remove_voice(mixer, buffers->finished_voices[i]);
        mirel_evq_report_finished(mixer->eventhandler, buffers->finished_voices[i]);
    }
    buffers->finished_voice_count = 0;
}

void stop_threads(mirel_rvoice_mixer_t *mixer)
{
    if (mixer->thread_count == 0 || mixer->threads == nullptr)
        return;
    mirel_atomic_int_set(&mixer->threads_should_terminate, 1);
    mirel_cond_mutex_lock(mixer->wakeup_threads_m);
    for (int t = 0; t < mixer->thread_count; t++)
        mirel_atomic_int_set(&mixer->threads[t].state, MIREL_MIXER_THREAD_QUIT);
    mirel_cond_broadcast(mixer->wakeup_threads);
    mirel_cond_mutex_unlock(mixer->wakeup_threads_m);
    for (int t = 0; t < mixer->thread_count; t++) {
        if (mixer->threads[t].thread) {
            mirel_thread_join(mixer->threads[t].thread);
            delete_mirel_thread(mixer->threads[t].thread);
        }
        free_buffer_set(&mixer->threads[t]);
    }
    std::free(mixer->threads);
    mixer->threads = nullptr;
    mixer->thread_count = 0;
}

bool start_threads(mirel_rvoice_mixer_t *mixer, int thread_count, int prio_level)
{
    if (thread_count <= 0)
        return true;
    mixer->threads =
        static_cast<mirel_mixer_buffers_t *>(std::calloc(static_cast<size_t>(thread_count), sizeof(mirel_mixer_buffers_t)));
    if (mixer->threads == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return false;
    }
    mixer->thread_count = thread_count;
    mirel_atomic_int_set(&mixer->threads_should_terminate, 0);
    for (int t = 0; t < thread_count; t++) {
        mirel_mixer_buffers_t *buffers = &mixer->threads[t];
        if (!init_buffer_set(buffers, mixer, mixer->buffers.buf_count, mixer->buffers.fx_buf_count)) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            return false;
        }
        buffers->index = t + 1;
        buffers->state = MIREL_MIXER_THREAD_IDLE;
        char name[16];
        std::snprintf(name, sizeof name, "mixer%d", t + 1);
        buffers->thread = new_mirel_thread(name, worker_thread, buffers, prio_level, 0);
        if (buffers->thread == nullptr)
            return false;
    }
    return true;
}

} // namespace

mirel_rvoice_mixer_t *new_mirel_rvoice_mixer(int buf_count, int fx_buf_count, int fx_units,
                                             mirel_real_t sample_rate_max, mirel_real_t sample_rate,
                                             mirel_rvoice_eventhandler_t *handler, int thread_count, int prio_level)
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(std::calloc(1, sizeof(mirel_rvoice_mixer_t)));
    if (mixer == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    mixer->eventhandler = handler;
    mixer->batch_voices = 1;
    mixer->fx_units = fx_units;
    mixer->buffers.buf_count = buf_count;
    mixer->buffers.fx_buf_count = fx_buf_count;

    if (fx_units > 0) {
        mixer->fx = static_cast<mirel_mixer_fx_t *>(std::calloc(static_cast<size_t>(fx_units), sizeof(mirel_mixer_fx_t)));
        if (mixer->fx == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            delete_mirel_rvoice_mixer(mixer);
            return nullptr;
        }
    }
    for (int u = 0; u < fx_units; u++) {
        mixer->fx[u].reverb = new_mirel_revmodel(sample_rate_max, sample_rate);
        mixer->fx[u].chorus = new_mirel_chorus(sample_rate);
        if (mixer->fx[u].reverb == nullptr || mixer->fx[u].chorus == nullptr) {
            mirel_log(MIREL_LOG_ERROR, "Out of memory");
            delete_mirel_rvoice_mixer(mixer);
            return nullptr;
        }
    }

    mixer->rvoices = static_cast<mirel_rvoice_t **>(std::calloc(MIREL_MIXER_MAX_POLYPHONY, sizeof(mirel_rvoice_t *)));
    if (mixer->rvoices == nullptr || !init_buffer_set(&mixer->buffers, mixer, buf_count, fx_buf_count)) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_rvoice_mixer(mixer);
        return nullptr;
    }

    mixer->wakeup_threads = new_mirel_cond();
    mixer->wakeup_threads_m = new_mirel_cond_mutex();
    mixer->thread_ready = new_mirel_cond();
    mixer->thread_ready_m = new_mirel_cond_mutex();
    if (mixer->wakeup_threads == nullptr || mixer->wakeup_threads_m == nullptr || mixer->thread_ready == nullptr ||
        mixer->thread_ready_m == nullptr || !start_threads(mixer, thread_count, prio_level)) {
        delete_mirel_rvoice_mixer(mixer);
        return nullptr;
    }
    return mixer;
}

void delete_mirel_rvoice_mixer(mirel_rvoice_mixer_t *mixer)
{
    if (mixer == nullptr)
        return;
    stop_threads(mixer);
    delete_mirel_cond(mixer->wakeup_threads);
    delete_mirel_cond_mutex(mixer->wakeup_threads_m);
    delete_mirel_cond(mixer->thread_ready);
    delete_mirel_cond_mutex(mixer->thread_ready_m);
    free_buffer_set(&mixer->buffers);
    for (int u = 0; mixer->fx && u < mixer->fx_units; u++) {
        delete_mirel_revmodel(mixer->fx[u].reverb);
        delete_mirel_chorus(mixer->fx[u].chorus);
    }
    std::free(mixer->fx);
    std::free(mixer->rvoices);
    std::free(mixer);
}

// ---- Operations carried by events ----

void mirel_rvoice_mixer_add_voice(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    auto *rvoice = static_cast<mirel_rvoice_t *>(param[0].ptr);

    if (mixer->active_voices < mixer->polyphony) {
        mixer->rvoices[mixer->active_voices++] = rvoice;
        return;
    }
    // All slots taken: a voice whose volume envelope has finished can give up its place.
    for (int i = 0; i < mixer->active_voices; i++) {
        if (mixer->rvoices[i] == rvoice) {
            mirel_log_rt(MIREL_LOG_ERROR, "Internal error: Trying to replace an existing rvoice in "
                                       "mirel_rvoice_mixer_add_voice?!");
            return;
        }
        if (mixer->rvoices[i]->volenv.section == MIREL_ENV_FINISHED) {
            add_finished_voice(&mixer->buffers, mixer->rvoices[i]);
            mixer->rvoices[i] = rvoice;
            return;
        }
    }
    mirel_log_rt(MIREL_LOG_ERROR, "Trying to exceed polyphony in mirel_rvoice_mixer_add_voice");
    // Handed back at once as finished: otherwise the control side would count its voice as
    // sounding for ever (and the synthesizer would never fall silent).
    mirel_evq_report_finished(mixer->eventhandler, rvoice);
}

void mirel_rvoice_mixer_resize(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    int polyphony = param[0].i;
    // The arrays are reserved at the largest polyphony, so growing only moves the limit; a
    // size beyond the reservation keeps the previous one, as a failed allocation would.
    if (polyphony < mixer->active_voices || polyphony > MIREL_MIXER_MAX_POLYPHONY)
        return;
    mixer->polyphony = polyphony;
}

void mirel_rvoice_mixer_enable_reverb(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    static_cast<mirel_rvoice_mixer_t *>(obj)->reverb_enabled = param[0].i;
}

void mirel_rvoice_mixer_enable_chorus(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    static_cast<mirel_rvoice_mixer_t *>(obj)->chorus_enabled = param[0].i;
}

namespace {

// Sets one unit's flag (or every unit's for a negative unit) and returns the mixer-wide flag:
// the first unit's flag that is on, or 0.
template <int mirel_mixer_fx_t::*flag>
int set_unit_flag(mirel_rvoice_mixer_t *mixer, int unit, int on) noexcept
{
    if (mixer->fx_units == 0)
        return on;
    for (int u = 0; u < mixer->fx_units; u++)
        if (unit < 0 || u == unit)
            mixer->fx[u].*flag = on;
    for (int u = 0; u < mixer->fx_units; u++)
        if (mixer->fx[u].*flag)
            return mixer->fx[u].*flag;
    return 0;
}

} // namespace

void mirel_rvoice_mixer_unit_reverb_on(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    mixer->reverb_enabled = set_unit_flag<&mirel_mixer_fx_t::reverb_on>(mixer, param[0].i, param[1].i);
}

void mirel_rvoice_mixer_unit_chorus_on(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    mixer->chorus_enabled = set_unit_flag<&mirel_mixer_fx_t::chorus_on>(mixer, param[0].i, param[1].i);
}

void mirel_rvoice_mixer_configure_reverb(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    int unit = param[0].i;
    for (int u = 0; u < mixer->fx_units; u++)
        if (unit < 0 || u == unit)
            mirel_revmodel_set(mixer->fx[u].reverb, param[1].i, param[2].real, param[3].real, param[4].real,
                               param[5].real);
}

void mirel_rvoice_mixer_configure_chorus(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    int unit = param[0].i;
    for (int u = 0; u < mixer->fx_units; u++)
        if (unit < 0 || u == unit)
            mirel_chorus_set(mixer->fx[u].chorus, param[1].i, param[2].i, param[3].real, param[4].real,
                             param[5].real, param[6].i);
}

void mirel_rvoice_mixer_clear_reverb(void *obj, const mirel_rvoice_param_t *) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    for (int u = 0; u < mixer->fx_units; u++)
        mirel_revmodel_reset(mixer->fx[u].reverb);
}

void mirel_rvoice_mixer_clear_chorus(void *obj, const mirel_rvoice_param_t *) noexcept
{
    auto *mixer = static_cast<mirel_rvoice_mixer_t *>(obj);
    for (int u = 0; u < mixer->fx_units; u++)
        mirel_chorus_reset(mixer->fx[u].chorus);
}

// ---- Cached effect parameters (control side) ----

void mirel_rvoice_mixer_cache_reverb(mirel_rvoice_mixer_t *mixer, int unit, int which,
                                     const mirel_real_t values[MIREL_REVERB_PARAM_LAST])
{
    for (int u = 0; u < mixer->fx_units; u++) {
        if (unit >= 0 && u != unit)
            continue;
        for (int k = 0; k < MIREL_REVERB_PARAM_LAST; k++)
            if (which & (1 << k))
                mixer->fx[u].reverb_param[k] = values[k];
    }
}

void mirel_rvoice_mixer_cache_chorus(mirel_rvoice_mixer_t *mixer, int unit, int which,
                                     const mirel_real_t values[MIREL_CHORUS_PARAM_LAST])
{
    for (int u = 0; u < mixer->fx_units; u++) {
        if (unit >= 0 && u != unit)
            continue;
        for (int k = 0; k < MIREL_CHORUS_PARAM_LAST; k++)
            if (which & (1 << k))
                mixer->fx[u].chorus_param[k] = values[k];
    }
}

mirel_real_t mirel_rvoice_mixer_cached_reverb(const mirel_rvoice_mixer_t *mixer, int unit, int param)
{
    if (unit < 0 || unit >= mixer->fx_units || param < 0 || param >= MIREL_REVERB_PARAM_LAST)
        return 0.0;
    return mixer->fx[unit].reverb_param[param];
}

mirel_real_t mirel_rvoice_mixer_cached_chorus(const mirel_rvoice_mixer_t *mixer, int unit, int param)
{
    if (unit < 0 || unit >= mixer->fx_units || param < 0 || param >= MIREL_CHORUS_PARAM_LAST)
        return 0.0;
    return mixer->fx[unit].chorus_param[param];
}

// ---- Direct rendering-side calls ----

void mirel_rvoice_mixer_set_batching(mirel_rvoice_mixer_t *mixer, int on) noexcept
{
    mixer->batch_voices = on;
}

void mirel_rvoice_mixer_mix_fx_to_dry(mirel_rvoice_mixer_t *mixer, int on) noexcept
{
    mixer->mix_fx_to_out = on;
}

int mirel_rvoice_mixer_dry_buffers(mirel_rvoice_mixer_t *mixer, mirel_real_t **left, mirel_real_t **right) noexcept
{
    *left = mixer->buffers.left_buf;
    *right = mixer->buffers.right_buf;
    return mixer->buffers.buf_count;
}

int mirel_rvoice_mixer_fx_buffers(mirel_rvoice_mixer_t *mixer, mirel_real_t **left, mirel_real_t **right) noexcept
{
    *left = mixer->buffers.fx_left_buf;
    *right = mixer->buffers.fx_right_buf;
    return mixer->buffers.fx_buf_count;
}

int mirel_rvoice_mixer_max_blocks(mirel_rvoice_mixer_t *) noexcept
{
    return MIREL_MIXER_MAX_BUFFERS_DEFAULT;
}

int mirel_rvoice_mixer_render_blocks(mirel_rvoice_mixer_t *mixer, int blockcount) noexcept
{
    if (blockcount > MIREL_MIXER_MAX_BUFFERS_DEFAULT)
        blockcount = MIREL_MIXER_MAX_BUFFERS_DEFAULT;
    if (blockcount < 0)
        blockcount = 0;
    mixer->current_blockcount = blockcount;
    clear_buffers(&mixer->buffers, blockcount);
    render_voices(mixer);
    run_effects(mixer);
    for (int t = 0; t < mixer->thread_count; t++)
        process_finished(mixer, &mixer->threads[t]);
    process_finished(mixer, &mixer->buffers);
    return blockcount;
}
