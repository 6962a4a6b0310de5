// The rendering entry points: how audio leaves the synthesizer. They run on the rendering
// thread and never take the synthesizer's lock; they share with the control side only the
// event queue, the finished-voice queue, the tick count and the CPU load figure.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "engine/rvoice_event.h"
#include "engine/rvoice_mixer.h"
#include "engine/simd.h"
#include "mirelsynth/synth.h"
#include "synth/synth.h"
#include "synth/synth_private.h"
#include "utils/threads.h"

#if MIREL_SIMD_X86_AVX2
#include <immintrin.h>
#endif

float mirel_dither_table[2][MIREL_DITHER_SIZE];

// First differences of uniform values in [-0.5, 0.5), closed so that each row sums to zero.
// The generator is never seeded here, so the table is the same in every run on one system.
void mirel_synth_init_dither()
{
    for (int row = 0; row < 2; row++) {
        float prev = 0.0f;
        for (int i = 0; i < MIREL_DITHER_SIZE - 1; i++) {
            float v = static_cast<float>(std::rand() / 2147483648.0) - 0.5f;
            mirel_dither_table[row][i] = v - prev;
            prev = v;
        }
        mirel_dither_table[row][MIREL_DITHER_SIZE - 1] = 0.0f - prev;
    }
}

namespace {

constexpr int max_blocks = MIREL_MIXER_MAX_BUFFERS_DEFAULT;
constexpr int buffer_frames = MIREL_MIXER_BUFFER_FRAMES;

// Renders up to @p blockcount blocks into the mixer's buffers. Render timers run before each
// block; when one of them sent MIDI, rendering stops after that block so that the new events
// apply 64 frames later rather than up to 8192.
int render_blocks(mirel_synth_t *synth, int blockcount) noexcept
{
    mirel_evq_run_all(synth->event_queue);
    if (blockcount > max_blocks)
        blockcount = max_blocks;

    int count = 0;
    while (count < blockcount) {
        uint32_t ticks = mirel_atomic_uint_get(&synth->tick_count);
        mirel_render_timers_run(synth, ticks);
        mirel_atomic_uint_set(&synth->tick_count, ticks + MIREL_BUFSIZE);
        count++;
        if (mirel_evq_published_count(synth->event_queue) > 0)
            break;
    }
    return mirel_rvoice_mixer_render_blocks(synth->event_queue->mixer, count);
}

void update_cpu_load(mirel_synth_t *synth, double t0, int len) noexcept
{
    double t1 = mirel_clock_usec();
    double instant = (t1 - t0) * synth->sample_rate / len / 10000.0;
    float load = mirel_atomic_float_get(&synth->cpu_load);
    mirel_atomic_float_set(&synth->cpu_load, static_cast<float>(0.5 * (load + instant)));
}

inline int16_t to_s16(double x, float dither) noexcept
{
    float s = static_cast<float>(std::fma(x, 32766.0, static_cast<double>(dither)));
    if (s < 0.0f) {
        float v = std::trunc(s - 0.5f);
        return v <= -32768.0f ? static_cast<int16_t>(-32768) : static_cast<int16_t>(v);
    }
    float v = std::trunc(s + 0.5f);
    return v >= 32767.0f ? static_cast<int16_t>(32767) : static_cast<int16_t>(v);
}

#if MIREL_SIMD_X86_AVX2
// to_s16 on four frames of each side of a stereo pair at a time: the fused multiply-add and the
// conversions are the same exactly rounded operations, the rounding and the limits are
// selected per element as to_s16 branches. Stops where the dither position would wrap inside
// four frames (after a wrap the next four start at position 0), or at a value that is not a
// number (to_s16 leaves that to the conversion); returns the frames done.
__attribute__((target("avx2,fma"))) int s16_pair_avx2(const double *l, const double *r, int k, int16_t **out,
                                                       const int *incr, int &dither_pos) noexcept
{
    const __m256d scale = _mm256_set1_pd(32766.0);
    const __m128 zero = _mm_setzero_ps(), half = _mm_set1_ps(0.5f);
    const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    int f = 0;
    while (f + 4 <= k && dither_pos + 3 <= MIREL_DITHER_SIZE - 1) {
        __m128i v[2];
        bool number = true;
        for (int c = 0; c < 2; c++) {
            const __m256d x = _mm256_loadu_pd((c == 0 ? l : r) + f);
            const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(&mirel_dither_table[c][dither_pos]));
            const __m128 s = _mm256_cvtpd_ps(_mm256_fmadd_pd(x, scale, d));
            number = number && _mm_movemask_ps(_mm_cmpunord_ps(s, s)) == 0;
            const __m128 negative = _mm_cmplt_ps(s, zero);
            __m128 t = _mm_blendv_ps(_mm_add_ps(s, half), _mm_sub_ps(s, half), negative);
            t = _mm_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            t = _mm_min_ps(_mm_max_ps(t, low), high);
            v[c] = _mm_cvttps_epi32(t);
        }
        if (!number)
            break;
        for (int j = 0; j < 4; j++) {
            *out[0] = static_cast<int16_t>(_mm_extract_epi32(v[0], 0));
            *out[1] = static_cast<int16_t>(_mm_extract_epi32(v[1], 0));
            v[0] = _mm_srli_si128(v[0], 4);
            v[1] = _mm_srli_si128(v[1], 4);
            out[0] += incr[0];
            out[1] += incr[1];
        }
        f += 4;
        dither_pos += 4;
        if (dither_pos == MIREL_DITHER_SIZE)
            dither_pos = 0;
    }
    return f;
}
#endif

// The multi-channel writer behind both interleaving entry points: destination 2p receives dry
// pair p's left, destination 2p + 1 its right. @p T is float or int16_t.
template <typename T>
int write_interleaved(mirel_synth_t *synth, int len, int nchan, void **dest, const int *offsets, const int *incr)
{
    if (synth == nullptr || len < 0)
        return MIREL_FAILED;
    if (len == 0)
        return MIREL_OK;
    if (nchan < 2 || nchan % 2 != 0 || dest == nullptr || offsets == nullptr || incr == nullptr ||
        nchan / 2 > synth->audio_group_count)
        return MIREL_FAILED;

    double t0 = mirel_clock_usec();
    constexpr int max_pairs = 128;
    T *out[2 * max_pairs];
    for (int c = 0; c < nchan; c++) {
        if (dest[c] == nullptr)
            return MIREL_FAILED;
        out[c] = static_cast<T *>(dest[c]) + offsets[c];
    }

    mirel_rvoice_mixer_t *mixer = synth->event_queue->mixer;
    mirel_rvoice_mixer_mix_fx_to_dry(mixer, 1);
    mirel_real_t *left, *right;
    mirel_rvoice_mixer_dry_buffers(mixer, &left, &right);

    int remaining = len;
    int pos = synth->block_pos;
    int end = synth->block_end;
    int dither_pos = synth->dither_pos;
    const int pairs = nchan / 2;
    while (remaining > 0) {
        if (pos >= end) {
            int blocks = (remaining + MIREL_BUFSIZE - 1) / MIREL_BUFSIZE;
            end = render_blocks(synth, blocks) * MIREL_BUFSIZE;
            pos = 0;
            mirel_rvoice_mixer_dry_buffers(mixer, &left, &right);
        }
        int k = end - pos < remaining ? end - pos : remaining;
        int f = 0;
#if MIREL_SIMD_X86_AVX2
        if constexpr (std::is_same<T, int16_t>::value) {
            if (pairs == 1 && mirel_simd_wide_fma()) {
                f = s16_pair_avx2(left + pos, right + pos, k, out, incr, dither_pos);
                pos += f;
            }
        }
#endif
        for (; f < k; f++, pos++) {
            for (int p = 0; p < pairs; p++) {
                double l = left[static_cast<size_t>(p) * buffer_frames + pos];
                double r = right[static_cast<size_t>(p) * buffer_frames + pos];
                if constexpr (std::is_same<T, float>::value) {
                    *out[2 * p] = static_cast<float>(l);
                    *out[2 * p + 1] = static_cast<float>(r);
                } else {
                    *out[2 * p] = to_s16(l, mirel_dither_table[0][dither_pos]);
                    *out[2 * p + 1] = to_s16(r, mirel_dither_table[1][dither_pos]);
                }
            }
            for (int c = 0; c < nchan; c++)
                out[c] += incr[c];
            if constexpr (!std::is_same<T, float>::value)
                dither_pos = dither_pos > MIREL_DITHER_SIZE - 2 ? 0 : dither_pos + 1;
        }
        remaining -= k;
    }
    synth->block_pos = pos;
    synth->block_end = end;
    if constexpr (!std::is_same<T, float>::value)
        synth->dither_pos = dither_pos;
    update_cpu_load(synth, t0, len);
    return MIREL_OK;
}

} // namespace

int mirel_synth_write_float(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout, int roff,
                            int rincr)
{
    void *dest[2] = {lout, rout};
    const int offsets[2] = {loff, roff};
    const int incr[2] = {lincr, rincr};
    return write_interleaved<float>(synth, len, 2, dest, offsets, incr);
}

int mirel_synth_write_s16(mirel_synth_t *synth, int len, void *lout, int loff, int lincr, void *rout, int roff,
                          int rincr)
{
    void *dest[2] = {lout, rout};
    const int offsets[2] = {loff, roff};
    const int incr[2] = {lincr, rincr};
    return write_interleaved<int16_t>(synth, len, 2, dest, offsets, incr);
}

namespace {

// Copies frames [from, from + k) of the mixer's buffers to position @p at of the caller's.
void copy_out(mirel_synth_t *synth, int from, int k, int at, float **left, float **right, float **fx_left,
              float **fx_right) noexcept
{
    mirel_rvoice_mixer_t *mixer = synth->event_queue->mixer;
    mirel_real_t *dl, *dr, *fl, *fr;
    mirel_rvoice_mixer_dry_buffers(mixer, &dl, &dr);
    mirel_rvoice_mixer_fx_buffers(mixer, &fl, &fr);
    for (int i = 0; i < synth->audio_channel_count; i++) {
        const mirel_real_t *sl = dl + static_cast<size_t>(i) * buffer_frames + from;
        const mirel_real_t *sr = dr + static_cast<size_t>(i) * buffer_frames + from;
        for (int j = 0; j < k; j++) {
            left[i][at + j] = static_cast<float>(sl[j]);
            right[i][at + j] = static_cast<float>(sr[j]);
        }
    }
    // The reverb and chorus of the first effects group.
    for (int i = 0; i < synth->effects_channel_count; i++) {
        const mirel_real_t *sl = fl + static_cast<size_t>(i) * buffer_frames + from;
        const mirel_real_t *sr = fr + static_cast<size_t>(i) * buffer_frames + from;
        for (int j = 0; j < k; j++) {
            if (fx_left)
                fx_left[i][at + j] = static_cast<float>(sl[j]);
            if (fx_right)
                fx_right[i][at + j] = static_cast<float>(sr[j]);
        }
    }
}

} // namespace

int mirel_synth_nwrite_float(mirel_synth_t *synth, int len, float **left, float **right, float **fx_left,
                             float **fx_right)
{
    if (synth == nullptr || len < 0 || left == nullptr || right == nullptr)
        return MIREL_FAILED;
    if (len == 0)
        return MIREL_OK;
    double t0 = mirel_clock_usec();
    int done = 0;
    int last = synth->block_pos;
    if (synth->block_pos < MIREL_BUFSIZE) {
        int k = MIREL_BUFSIZE - synth->block_pos;
        if (k > len)
            k = len;
        copy_out(synth, synth->block_pos, k, 0, left, right, fx_left, fx_right);
        done = k;
        last = synth->block_pos + k;
    }
    while (done < len) {
        mirel_rvoice_mixer_mix_fx_to_dry(synth->event_queue->mixer, 0);
        render_blocks(synth, 1);
        int k = len - done < MIREL_BUFSIZE ? len - done : MIREL_BUFSIZE;
        copy_out(synth, 0, k, done, left, right, fx_left, fx_right);
        done += k;
        last = k;
    }
    synth->block_pos = last;
    update_cpu_load(synth, t0, len);
    return MIREL_OK;
}

namespace {

// Adds frames [from, from + k) into position @p at of the caller's buffers, folding channels
// beyond the buffers given onto the lower ones.
void add_out(mirel_synth_t *synth, int from, int k, int at, int nfx, float **fx, int nout, float **out) noexcept
{
    mirel_rvoice_mixer_t *mixer = synth->event_queue->mixer;
    mirel_real_t *dl, *dr, *fl, *fr;
    mirel_rvoice_mixer_dry_buffers(mixer, &dl, &dr);
    mirel_rvoice_mixer_fx_buffers(mixer, &fl, &fr);
    if (nout > 0) {
        for (int i = 0; i < synth->audio_channel_count; i++) {
            float *ol = out[(2 * i) % nout];
            float *or_ = out[(2 * i + 1) % nout];
            const mirel_real_t *sl = dl + static_cast<size_t>(i) * buffer_frames + from;
            const mirel_real_t *sr = dr + static_cast<size_t>(i) * buffer_frames + from;
            for (int j = 0; j < k; j++) {
                if (ol)
                    ol[at + j] += static_cast<float>(sl[j]);
                if (or_)
                    or_[at + j] += static_cast<float>(sr[j]);
            }
        }
    }
    if (nfx > 0) {
        int pairs = synth->effects_group_count * synth->effects_channel_count;
        for (int p = 0; p < pairs; p++) {
            float *ol = fx[(2 * p) % nfx];
            float *or_ = fx[(2 * p + 1) % nfx];
            const mirel_real_t *sl = fl + static_cast<size_t>(p) * buffer_frames + from;
            const mirel_real_t *sr = fr + static_cast<size_t>(p) * buffer_frames + from;
            for (int j = 0; j < k; j++) {
                if (ol)
                    ol[at + j] += static_cast<float>(sl[j]);
                if (or_)
                    or_[at + j] += static_cast<float>(sr[j]);
            }
        }
    }
}

} // namespace

int mirel_synth_process(mirel_synth_t *synth, int len, int nfx, float **fx, int nout, float **out)
{
    if (synth == nullptr || nfx < 0 || nout < 0 || nfx % 2 != 0 || nout % 2 != 0 || (nfx > 0 && fx == nullptr) ||
        (nout > 0 && out == nullptr) || len < 0 ||
        nfx / 2 > synth->effects_channel_count * synth->effects_group_count || nout / 2 > synth->audio_channel_count)
        return MIREL_FAILED;
    if (len == 0)
        return MIREL_OK;
    double t0 = mirel_clock_usec();
    mirel_rvoice_mixer_mix_fx_to_dry(synth->event_queue->mixer, 0);

    int done = 0;
    int last = synth->block_pos;
    int rounded = (synth->block_pos + MIREL_BUFSIZE - 1) / MIREL_BUFSIZE * MIREL_BUFSIZE;
    if (synth->block_pos < rounded) {
        int k = rounded - synth->block_pos;
        if (k > len)
            k = len;
        add_out(synth, synth->block_pos, k, 0, nfx, fx, nout, out);
        done = k;
        last = synth->block_pos + k;
    }
    while (done < len) {
        int blocks = (len - done + MIREL_BUFSIZE - 1) / MIREL_BUFSIZE;
        int rendered = render_blocks(synth, blocks);
        int k = rendered * MIREL_BUFSIZE < len - done ? rendered * MIREL_BUFSIZE : len - done;
        add_out(synth, 0, k, done, nfx, fx, nout, out);
        done += k;
        last = k;
    }
    synth->block_pos = last;
    update_cpu_load(synth, t0, len);
    return MIREL_OK;
}
