// Feedback delay network reverb. The lines are allocated once at creation, sized for the highest
// sample rate the synthesizer may run at; everything after that (parameters, reset, processing)
// works in place, so it is safe on the rendering side.
#include "engine/reverb.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "engine/simd.h"
#include "mirelsynth/log.h"

// Mutually prime lengths keep the echoes of the eight lines from piling up on the same frames.
const int mirel_revmodel_base_delays[MIREL_REV_NUM_LINES] = {601, 691, 773, 839, 919, 997, 1061, 1129};

namespace
{

constexpr mirel_real_t pi = 3.141592653589793;
// Frames between two steps of the modulation oscillators.
constexpr int mod_rate_frames = 50;
// 2 pi x 1 Hz x 50 frames: the oscillator angle per update, divided by the sample rate.
constexpr mirel_real_t mod_angle_numerator = 314.1592653589793;
// -3 ln(10): the exponent of a 60 dB decay.
constexpr mirel_real_t minus_3_ln10 = -6.907755278982138;
// Reverb times at room size 1 and 0, in seconds (single precision constants).
constexpr float max_dc_rev_time = 12.5f;
constexpr float min_dc_rev_time = 0.7f;
// Householder matrix I - (2/N) J for N = 8.
constexpr mirel_real_t fdn_matrix_factor = 0.25;

// The line length factor and the modulation depth for a sample rate: fixed at or below 44.1 kHz,
// scaled with the rate above it so that delays and depth keep their duration.
void scale_for_rate(mirel_real_t sr, mirel_real_t *length_factor, mirel_real_t *mod_depth)
{
    if (sr > 44100.0) {
        *length_factor = 2.0 * sr / 44100.0;
        *mod_depth = 4.0 * sr / 44100.0;
    } else {
        *length_factor = 2.0;
        *mod_depth = 4.0;
    }
}

void fill_line(mirel_rev_line_t *line)
{
    for (int j = 0; j < line->size; j++)
        line->buf[j] = MIREL_REV_DC_OFFSET;
}

void init_for_rate(mirel_revmodel_t *rev, mirel_real_t sr)
{
    mirel_real_t k, m;
    rev->samplerate = sr;
    scale_for_rate(sr, &k, &m);

    const mirel_real_t w = mod_angle_numerator / static_cast<mirel_real_t>(static_cast<float>(sr));

    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        mirel_rev_line_t *line = &rev->lines[i];
        const int length = static_cast<int>(k * mirel_revmodel_base_delays[i]);
        if (m >= length)
            m = length - 1;
        line->mod_depth = static_cast<int>(m);
        fill_line(line);
        line->line_in = 0;
        line->line_out = 1;
        line->damp_buffer = 0.0;
        line->center_pos = m + 1.0;
        line->mod_rate = mod_rate_frames;
        if (line->size <= mod_rate_frames - 1) {
            mirel_log(MIREL_LOG_INFO, "fdn reverb: modulation rate is out of range");
            line->mod_rate = 1;
        }
        line->mod_count = line->mod_rate;
        line->frac_pos = 0.0;
        line->interp_buffer = 0.0;

        // Each line's oscillator starts 45 degrees after the previous one.
        const mirel_real_t phase = (2.0 * pi / 360.0) * (45.0 * i);
        line->osc_a1 = 2.0 * std::cos(w);
        line->osc_buffer1 = std::sin(phase);
        line->osc_buffer2 = std::sin(phase - w);
        line->osc_reset = std::sin(pi / 2.0 - w);
    }
}

void update_stereo(mirel_revmodel_t *rev)
{
    const mirel_real_t wet = rev->level * 5.0 / (1.0 + static_cast<mirel_real_t>(0.2f) * rev->width);
    rev->wet1 = wet * (rev->width / 2.0 + 0.5);
    rev->wet2 = wet * (1.0 - rev->width) / 2.0;

    // Two orthogonal sign patterns decorrelate the left and right sums of the line outputs.
    for (int j = 0; j < MIREL_REV_NUM_LINES; j++) {
        rev->out_left_gain[j] = (j & 1) ? -rev->wet1 : rev->wet1;
        rev->out_right_gain[j] = (j & 2) ? -rev->wet1 : rev->wet1;
    }
    // The gains already carry wet1, so the cross-feed is taken relative to it.
    if (rev->wet1 > 0.0)
        rev->wet2 = rev->wet2 / rev->wet1;
}

void update_decay_and_damping(mirel_revmodel_t *rev)
{
    const mirel_real_t sr = rev->samplerate;
    const mirel_rev_line_t &last = rev->lines[MIREL_REV_NUM_LINES - 1];
    const int delay_max = last.size - last.mod_depth - 1;

    // Room size moves the per-pass gain of the longest line between those of the two reverb times.
    const float q1 = static_cast<float>(-3 * delay_max) / max_dc_rev_time;
    const float q2 = static_cast<float>(-3 * delay_max) / min_dc_rev_time;
    const mirel_real_t f1 = std::pow(10.0, q1 / sr);
    const mirel_real_t f2 = std::pow(10.0, q2 / sr);
    const mirel_real_t h = std::log(f2 + rev->roomsize * (f1 - f2));
    const mirel_real_t dc_rev_time = minus_3_ln10 * delay_max / (sr * h);

    // The damping low-passes make high frequencies decay faster; the tone filter on the input
    // compensates their effect on the overall colour.
    rev->tone_buffer = 0.0;
    const mirel_real_t alpha = 1.0 / (1.0 + rev->damp / (-h / 4.0));
    const mirel_real_t sqrt_alpha = std::sqrt(alpha);
    const mirel_real_t l = (1.0 - sqrt_alpha) / (1.0 + sqrt_alpha);
    rev->tone_b1 = 1.0 / (1.0 - l);
    rev->tone_b2 = l * rev->tone_b1;

    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        mirel_rev_line_t *line = &rev->lines[i];
        const int delay = line->size - line->mod_depth - 1;
        const mirel_real_t g = std::pow(10.0, -3 * delay / (sr * dc_rev_time));
        const mirel_real_t o = (1.0 - 1.0 / alpha) * std::log(g) / 4.0;
        line->damp_b0 = g * (1.0 - o);
        line->damp_a1 = -o;
    }
}

mirel_real_t clamp_unit(mirel_real_t v)
{
    if (v < 0.0)
        return 0.0;
    if (v > 1.0)
        return 1.0;
    return v;
}

// Reads the modulated, interpolated output of one line.
inline mirel_real_t read_line(mirel_rev_line_t *line) noexcept
{
    int n;
    if (++line->mod_count >= line->mod_rate) {
        line->mod_count = 0;
        mirel_real_t y = line->osc_a1 * line->osc_buffer1 - line->osc_buffer2;
        line->osc_buffer2 = line->osc_buffer1;
        // Rounding can push the recurrence past its peaks; pin it there and restart the phase.
        if (y >= 1.0) {
            y = 1.0;
            line->osc_buffer2 = line->osc_reset;
        }
        if (y <= -1.0) {
            y = -1.0;
            line->osc_buffer2 = -line->osc_reset;
        }
        line->osc_buffer1 = y;

        const mirel_real_t p = line->center_pos + line->mod_depth * y;
        if (p >= 0.0) {
            const int whole = static_cast<int>(p);
            n = whole;
            if (n >= line->size)
                n -= line->size;
            line->frac_pos = p - whole;
        } else {
            const int whole = static_cast<int>(p - 1.0);
            n = line->size + whole;
            line->frac_pos = p - whole;
        }
        line->center_pos += line->mod_rate;
        if (line->center_pos >= line->size)
            line->center_pos -= line->size;
    } else {
        n = line->line_out;
    }

    int next = n + 1;
    if (next >= line->size)
        next = 0;
    line->line_out = next;
    const mirel_real_t r = line->buf[n] + line->frac_pos * (line->buf[next] - line->interp_buffer);
    line->interp_buffer = r;
    return r;
}

// The next frame of one line through its damping low-pass.
inline mirel_real_t damped_line_output(mirel_rev_line_t *line) noexcept
{
    const mirel_real_t r = read_line(line);
    const mirel_real_t y = line->damp_b0 * r - line->damp_a1 * line->damp_buffer;
    line->damp_buffer = y;
    return y;
}

template <bool mix>
void process(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left, mirel_real_t *out_right) noexcept
{
    mirel_real_t y[MIREL_REV_NUM_LINES];
    for (int k = 0; k < MIREL_BUFSIZE; k++) {
        // Read the input first: the mixer may pass the send buffer as the left output too.
        const mirel_real_t x = MIREL_REV_INPUT_GAIN * in[k] + MIREL_REV_DC_OFFSET;

        mirel_real_t sum = 0.0, left = 0.0, right = 0.0;
        for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
            const mirel_real_t yi = damped_line_output(&rev->lines[i]);
            y[i] = yi;
            sum += yi;
            left += rev->out_left_gain[i] * yi;
            right += rev->out_right_gain[i] * yi;
        }

        const mirel_real_t t = rev->tone_b1 * x - rev->tone_b2 * rev->tone_buffer - fdn_matrix_factor * sum;
        rev->tone_buffer = x;

        for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
            mirel_rev_line_t *line = &rev->lines[i];
            line->buf[line->line_in] = t + y[i];
            if (++line->line_in >= line->size)
                line->line_in = 0;
        }

        left -= MIREL_REV_DC_OFFSET;
        right -= MIREL_REV_DC_OFFSET;
        const mirel_real_t l_out = left + rev->wet2 * right;
        const mirel_real_t r_out = right + rev->wet2 * left;
        if (mix) {
            out_left[k] += l_out;
            out_right[k] += r_out;
        } else {
            out_left[k] = l_out;
            out_right[k] = r_out;
        }
    }
}

// Whether a block can run line by line: every read of the block then lies at least one frame
// ahead of the line's write position and more than a block behind it, so no read sees a frame
// written in the same block. Reads start one frame ahead of the write position and move with it;
// the modulation swings them by up to twice its depth, plus one for the interpolation's second
// frame.
bool lines_independent_over_block(const mirel_revmodel_t *rev) noexcept
{
    for (const mirel_rev_line_t &line : rev->lines)
        if (line.size <= 2 * line.mod_depth + 3 + MIREL_BUFSIZE)
            return false;
    return true;
}

// One frame of every line.
__attribute__((always_inline)) inline void lines_frame(mirel_revmodel_t *rev, mirel_real_t (*y)[MIREL_BUFSIZE], int k) noexcept
{
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++)
        y[i][k] = damped_line_output(&rev->lines[i]);
}

// Frames from k on that every line can take without a modulation step and without its read or
// the frame after it wrapping: read_line then reads frames n, n + 1 of the line for the frame at
// its read position n, and the next one at n + 1.
inline int plain_run(const mirel_revmodel_t *rev, int k) noexcept
{
    int frames = MIREL_BUFSIZE - k;
    for (const mirel_rev_line_t &line : rev->lines) {
        frames = std::min(frames, line.mod_rate - 1 - line.mod_count);
        frames = std::min(frames, line.size - 1 - line.line_out);
    }
    return frames;
}

__attribute__((always_inline)) inline void load4(mirel_f64x4 &v, const mirel_real_t *p) noexcept
{
    __builtin_memcpy(&v, p, sizeof v);
}

__attribute__((always_inline)) inline void store4(mirel_real_t *p, const mirel_f64x4 &v) noexcept
{
    __builtin_memcpy(p, &v, sizeof v);
}

// One plain frame of four lines: read_line's interpolation of a and b, then the damping
// low-pass; the output replaces a. Vectors pass by reference: their calling conventions differ
// between instruction sets.
__attribute__((always_inline)) inline void frame(mirel_f64x4 &a, const mirel_f64x4 &b, const mirel_f64x4 &frac,
                                                 const mirel_f64x4 &b0, const mirel_f64x4 &a1, mirel_f64x4 &interp,
                                                 mirel_f64x4 &damp) noexcept
{
    const mirel_f64x4 r = a + frac * (b - interp);
    interp = r;
    const mirel_f64x4 yi = b0 * r - a1 * damp;
    damp = yi;
    a = yi;
}

// The lines' outputs over a run of plain frames, four lines side by side in a vector and four
// frames at a time (the last one to three frames one at a time): the frames of each line are a
// chain of dependent operations (the interpolation and the damping feed back), and eight chains
// side by side fill each other's waits. Each element gets read_line's and the damping's
// operations in their order.
__attribute__((always_inline)) inline void lines_run(mirel_revmodel_t *rev, mirel_real_t (*y)[MIREL_BUFSIZE], int k,
                                                     int frames) noexcept
{
    static_assert(MIREL_REV_NUM_LINES % 4 == 0, "the lines fill whole vectors");
    constexpr int groups = MIREL_REV_NUM_LINES / 4;
    // Per line: interpolator state, damping state, fraction, damping coefficients.
    alignas(32) mirel_real_t lanes[5][MIREL_REV_NUM_LINES];
    const mirel_real_t *read[MIREL_REV_NUM_LINES];
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        const mirel_rev_line_t &line = rev->lines[i];
        lanes[0][i] = line.interp_buffer;
        lanes[1][i] = line.damp_buffer;
        lanes[2][i] = line.frac_pos;
        lanes[3][i] = line.damp_b0;
        lanes[4][i] = line.damp_a1;
        read[i] = line.buf + line.line_out;
    }
    mirel_f64x4 interp[groups], damp[groups], frac[groups], b0[groups], a1[groups];
    for (int g = 0; g < groups; g++) {
        load4(interp[g], lanes[0] + 4 * g);
        load4(damp[g], lanes[1] + 4 * g);
        load4(frac[g], lanes[2] + 4 * g);
        load4(b0[g], lanes[3] + 4 * g);
        load4(a1[g], lanes[4] + 4 * g);
    }
    const int whole = frames & ~3;
    for (int j = 0; j < whole; j += 4) {
        for (int g = 0; g < groups; g++) {
            // x_f: frame n + j + f of each line, n_f: the frame after it.
            const mirel_real_t *const *p = read + 4 * g;
            mirel_f64x4 x0, x1, x2, x3, n0, n1, n2, n3;
            load4(x0, p[0] + j);
            load4(x1, p[1] + j);
            load4(x2, p[2] + j);
            load4(x3, p[3] + j);
            load4(n0, p[0] + j + 1);
            load4(n1, p[1] + j + 1);
            load4(n2, p[2] + j + 1);
            load4(n3, p[3] + j + 1);
            mirel_transpose4(x0, x1, x2, x3);
            mirel_transpose4(n0, n1, n2, n3);
            frame(x0, n0, frac[g], b0[g], a1[g], interp[g], damp[g]);
            frame(x1, n1, frac[g], b0[g], a1[g], interp[g], damp[g]);
            frame(x2, n2, frac[g], b0[g], a1[g], interp[g], damp[g]);
            frame(x3, n3, frac[g], b0[g], a1[g], interp[g], damp[g]);
            mirel_transpose4(x0, x1, x2, x3);
            store4(&y[4 * g][k + j], x0);
            store4(&y[4 * g + 1][k + j], x1);
            store4(&y[4 * g + 2][k + j], x2);
            store4(&y[4 * g + 3][k + j], x3);
        }
    }
    // The last frames of a run that does not fill four, one at a time.
    for (int j = whole; j < frames; j++) {
        for (int g = 0; g < groups; g++) {
            const mirel_real_t *const *p = read + 4 * g;
            mirel_f64x4 x = {p[0][j], p[1][j], p[2][j], p[3][j]};
            const mirel_f64x4 n = {p[0][j + 1], p[1][j + 1], p[2][j + 1], p[3][j + 1]};
            frame(x, n, frac[g], b0[g], a1[g], interp[g], damp[g]);
            for (int l = 0; l < 4; l++)
                y[4 * g + l][k + j] = x[l];
        }
    }
    for (int g = 0; g < groups; g++) {
        store4(lanes[0] + 4 * g, interp[g]);
        store4(lanes[1] + 4 * g, damp[g]);
    }
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        mirel_rev_line_t &line = rev->lines[i];
        line.interp_buffer = lanes[0][i];
        line.damp_buffer = lanes[1][i];
        line.line_out += frames;
        line.mod_count += frames;
    }
}

// The same block as process(), in another order: first every line's damped output over the
// block, then, four frames at a time, the sums across the lines (in the order of the lines, as
// process() adds them), the tone filter, the writes into the lines and the outputs. Each value
// comes from the same operations on the same operands.
template <bool mix>
__attribute__((always_inline)) inline void process_block(mirel_revmodel_t *rev, const mirel_real_t *in,
                                                         mirel_real_t *out_left, mirel_real_t *out_right) noexcept
{
    alignas(32) mirel_real_t y[MIREL_REV_NUM_LINES][MIREL_BUFSIZE];
    alignas(32) mirel_real_t x[MIREL_BUFSIZE + 4];
    alignas(32) mirel_real_t t[MIREL_BUFSIZE];

    // The input first: the mixer may pass the send buffer as the left output too.
    x[3] = rev->tone_buffer;
    for (int k = 0; k < MIREL_BUFSIZE; k++)
        x[k + 4] = MIREL_REV_INPUT_GAIN * in[k] + MIREL_REV_DC_OFFSET;
    rev->tone_buffer = x[MIREL_BUFSIZE + 3];

    for (int k = 0; k < MIREL_BUFSIZE;) {
        const int frames = plain_run(rev, k);
        if (frames > 0) {
            lines_run(rev, y, k, frames);
            k += frames;
        } else {
            lines_frame(rev, y, k);
            k++;
        }
    }

    const mirel_f64x4 zero = {};
    const mirel_f64x4 dc = zero + MIREL_REV_DC_OFFSET;
    for (int k = 0; k < MIREL_BUFSIZE; k += 4) {
        mirel_f64x4 sum = zero, left = zero, right = zero;
        for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
            mirel_f64x4 yi;
            load4(yi, &y[i][k]);
            sum += yi;
            left += rev->out_left_gain[i] * yi;
            right += rev->out_right_gain[i] * yi;
        }
        mirel_f64x4 xk, previous;
        load4(xk, &x[k + 4]);
        load4(previous, &x[k + 3]);
        const mirel_f64x4 tk = rev->tone_b1 * xk - rev->tone_b2 * previous - fdn_matrix_factor * sum;
        store4(&t[k], tk);

        left -= dc;
        right -= dc;
        const mirel_f64x4 l_out = left + rev->wet2 * right;
        const mirel_f64x4 r_out = right + rev->wet2 * left;
        mirel_f64x4 l, r;
        if (mix) {
            load4(l, out_left + k);
            load4(r, out_right + k);
            l += l_out;
            r += r_out;
        } else {
            l = l_out;
            r = r_out;
        }
        store4(out_left + k, l);
        store4(out_right + k, r);
    }

    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        mirel_rev_line_t *line = &rev->lines[i];
        mirel_real_t *const buf = line->buf;
        const mirel_real_t *const yi = y[i];
        int pos = line->line_in;
        int k = 0;
        while (k < MIREL_BUFSIZE) {
            const int run = std::min(MIREL_BUFSIZE - k, line->size - pos);
            for (int j = 0; j < run; j++)
                buf[pos + j] = t[k + j] + yi[k + j];
            k += run;
            pos += run;
            if (pos >= line->size)
                pos = 0;
        }
        line->line_in = pos;
    }
}

template <bool mix>
void process_block_generic(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                           mirel_real_t *out_right) noexcept
{
    process_block<mix>(rev, in, out_left, out_right);
}

#if MIREL_SIMD_X86_AVX2
template <bool mix>
__attribute__((target("avx2"))) void process_block_avx2(mirel_revmodel_t *rev, const mirel_real_t *in,
                                                        mirel_real_t *out_left, mirel_real_t *out_right) noexcept
{
    process_block<mix>(rev, in, out_left, out_right);
}
#endif

template <bool mix>
void process_any(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                 mirel_real_t *out_right) noexcept
{
    if (!mirel_revmodel_by_block || !lines_independent_over_block(rev)) {
        process<mix>(rev, in, out_left, out_right);
        return;
    }
#if MIREL_SIMD_X86_AVX2
    if (mirel_simd_wide()) {
        process_block_avx2<mix>(rev, in, out_left, out_right);
        return;
    }
#endif
    process_block_generic<mix>(rev, in, out_left, out_right);
}

} // namespace

bool mirel_revmodel_by_block = true;

mirel_revmodel_t *new_mirel_revmodel(mirel_real_t samplerate_max, mirel_real_t samplerate)
{
    if (!(samplerate > 0.0))
        return nullptr;
    if (!(samplerate_max >= samplerate))
        samplerate_max = samplerate;

    auto *rev = static_cast<mirel_revmodel_t *>(std::calloc(1, sizeof(mirel_revmodel_t)));
    if (!rev)
        return nullptr;
    rev->samplerate_max = samplerate_max;

    mirel_real_t k, m;
    scale_for_rate(samplerate_max, &k, &m);
    for (int i = 0; i < MIREL_REV_NUM_LINES; i++) {
        const mirel_real_t scaled = k * mirel_revmodel_base_delays[i];
        // A length that does not fit the line's index type cannot be allocated either.
        if (!(scaled < INT_MAX / 4)) {
            delete_mirel_revmodel(rev);
            return nullptr;
        }
        const int length = static_cast<int>(scaled);
        if (length < 1) {
            delete_mirel_revmodel(rev);
            return nullptr;
        }
        if (m >= length) {
            mirel_log(MIREL_LOG_INFO, "fdn reverb: modulation depth has been limited");
            m = length - 1;
        }
        mirel_rev_line_t *line = &rev->lines[i];
        line->size = static_cast<int>(m + length + 1);
        line->buf = static_cast<mirel_real_t *>(std::malloc(sizeof(mirel_real_t) * static_cast<size_t>(line->size)));
        if (!line->buf) {
            delete_mirel_revmodel(rev);
            return nullptr;
        }
    }

    init_for_rate(rev, samplerate);
    return rev;
}

void delete_mirel_revmodel(mirel_revmodel_t *rev)
{
    if (!rev)
        return;
    for (auto &line : rev->lines)
        std::free(line.buf);
    std::free(rev);
}

void mirel_revmodel_set(mirel_revmodel_t *rev, int which, mirel_real_t roomsize, mirel_real_t damping,
                        mirel_real_t width, mirel_real_t level) noexcept
{
    if (!rev)
        return;
    if (which & MIREL_REVMODEL_SET_ROOMSIZE)
        rev->roomsize = clamp_unit(roomsize);
    if (which & MIREL_REVMODEL_SET_DAMPING)
        rev->damp = clamp_unit(damping);
    if (which & MIREL_REVMODEL_SET_WIDTH)
        rev->width = width;
    if (which & MIREL_REVMODEL_SET_LEVEL)
        rev->level = clamp_unit(level);

    update_stereo(rev);
    update_decay_and_damping(rev);
}

void mirel_revmodel_reset(mirel_revmodel_t *rev) noexcept
{
    if (!rev)
        return;
    for (auto &line : rev->lines)
        fill_line(&line);
}

void mirel_revmodel_process_replace(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                                    mirel_real_t *out_right) noexcept
{
    process_any<false>(rev, in, out_left, out_right);
}

void mirel_revmodel_process_mix(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                                mirel_real_t *out_right) noexcept
{
    process_any<true>(rev, in, out_left, out_right);
}
