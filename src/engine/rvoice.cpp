// The rendering voice: per-block envelopes, LFOs, pitch and filter coefficients, the sample
// position checks, the per-sample filter pass and the mix into the output buffers; plus the
// operations that voice events apply. Rendering side (or an unshared record at voice creation).
#include "engine/rvoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/conv.h"
#include "engine/interp.h"
#include "engine/simd.h"
#include "sfont/sample.h"

bool mirel_rvoice_simd_enabled = true;

namespace {

// Envelope values are levels on a 96 dB scale from the decay on.
constexpr mirel_real_t peak_attenuation_cb = 960.0;
// Amplitude at which a full-scale sample is lost in 24-bit noise, before the synthesizer gain.
constexpr mirel_real_t noise_floor = 2e-7;
// Filters below this Q are off.
constexpr mirel_real_t min_q = 0.001;

mirel_rvoice_t *as_rvoice(void *obj)
{
    return static_cast<mirel_rvoice_t *>(obj);
}

template <typename T> T clamp(T v, T lo, T hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* Envelopes and LFOs */

void env_step(mirel_env_t *env) noexcept
{
    // Sections already used up, or of length 0, are skipped. Leaving the decay lands exactly on
    // its end value, so the sustain starts where the decay was meant to stop.
    while (env->section < MIREL_ENV_FINISHED && env->count >= env->sections[env->section].count) {
        if (env->section == MIREL_ENV_DECAY)
            env->val = env->sections[MIREL_ENV_DECAY].min * env->sections[MIREL_ENV_DECAY].coeff;
        env->section++;
        env->count = 0;
    }

    const mirel_env_section_t &sec = env->sections[env->section];
    mirel_real_t v = sec.coeff * env->val + sec.incr;
    if (v < sec.min) {
        env->val = sec.min;
        if (env->section < MIREL_ENV_FINISHED)
            env->section++;
        env->count = 0;
    } else if (v > sec.max) {
        env->val = sec.max;
        if (env->section < MIREL_ENV_FINISHED)
            env->section++;
        env->count = 0;
    } else {
        env->val = v;
        env->count++;
    }
}

void env_set_section(mirel_env_t *env, uint32_t section) noexcept
{
    env->section = section;
    env->count = 0;
}

void lfo_step(mirel_lfo_t *lfo, uint32_t t) noexcept
{
    if (lfo->delay > t)
        return;
    lfo->val += lfo->incr;
    if (lfo->val > 1.0) {
        lfo->incr = -lfo->incr;
        lfo->val = 2.0 - lfo->val;
    } else if (lfo->val < -1.0) {
        lfo->incr = -lfo->incr;
        lfo->val = -2.0 - lfo->val;
    }
}

/* Filters */

void filter_reset(mirel_filter_t *f) noexcept
{
    f->hist1 = 0.0;
    f->hist2 = 0.0;
    f->last_fres = -1.0;
    f->q_lin = 0.0;
    f->startup = 1;
    f->amp = 0.0;
    f->amp_incr = 0.0;
    f->cents_of_hz[0] = -1.0;
    f->cents_of_hz[1] = 0.0;
    f->hz_of_cents[0] = std::numeric_limits<mirel_real_t>::quiet_NaN();
    f->hz_of_cents[1] = 0.0;
    f->coef_cents = f->coef_q = std::numeric_limits<float>::quiet_NaN();
}

// The table entry of a cutoff: its whole cents, held within the table.
inline int32_t sincos_index(float cents) noexcept
{
    if (!(cents >= MIREL_SINCOS_MIN_CENTS))
        return MIREL_SINCOS_MIN_CENTS;
    if (cents >= MIREL_SINCOS_MAX_CENTS)
        return MIREL_SINCOS_MAX_CENTS;
    return static_cast<int32_t>(cents);
}

// Biquad coefficients from the table, in single precision.
inline void coefficients_at(const mirel_filter_sincos_t *table, bool highpass, bool gain_amp, float cents, float q,
                            float *a1, float *a2, float *b1, float *b02) noexcept
{
    const mirel_filter_sincos_t &sc = table[sincos_index(cents) - MIREL_SINCOS_MIN_CENTS];
    float alpha = sc.sin_w / (2.0f * q);
    float g = 1.0f / (1.0f + alpha);
    *a1 = -2.0f * sc.cos_w * g;
    *a2 = (1.0f - alpha) * g;
    float b = (highpass ? (1.0f + sc.cos_w) : (1.0f - sc.cos_w)) * g;
    if (gain_amp)
        b = b / std::sqrt(q);
    *b02 = b / 2.0f;
    *b1 = highpass ? -b : b;
}

void filter_coefficients(mirel_filter_t *f, float cents, float q) noexcept
{
    // The coefficients depend on nothing else than the table entry and Q (the type and flags
    // clear coef_q when they change): a cutoff that moved within its whole cent keeps them.
    if (q == f->coef_q && sincos_index(cents) == sincos_index(f->coef_cents)) {
        f->coef_cents = cents;
        return;
    }
    coefficients_at(f->sincos, f->type == MIREL_FILTER_HIGHPASS, !(f->flags & MIREL_FILTER_NO_GAIN_AMP), cents, q,
                    &f->a1, &f->a2, &f->b1, &f->b02);
    f->coef_cents = cents;
    f->coef_q = q;
}

// Denormal-sized state would only slow the tail down.
inline mirel_real_t flush_tiny(mirel_real_t h) noexcept
{
    const mirel_real_t tiny = static_cast<mirel_real_t>(1e-20f);
    return std::fabs(h) < tiny ? 0.0 : h;
}

// Once per block: the cutoff for this block with modulation fm, gliding to it when it moved.
void filter_calc(mirel_filter_t *f, mirel_real_t output_rate, mirel_real_t fm) noexcept
{
    if (f->type == MIREL_FILTER_DISABLED)
        return;

    // Holding the cutoff below the Nyquist limit keeps the filter working as an anti-aliasing
    // filter at low sample rates instead of turning it off.
    const mirel_real_t cutoff = f->fres + fm;
    if (!(cutoff == f->hz_of_cents[0])) {
        f->hz_of_cents[0] = cutoff;
        f->hz_of_cents[1] = mirel_conv_cutoff_cents_to_hz(cutoff);
    }
    mirel_real_t hz = f->hz_of_cents[1];
    mirel_real_t max_hz = static_cast<mirel_real_t>(0.45f) * output_rate;
    bool held = true;
    if (hz > max_hz)
        hz = max_hz;
    else if (hz < 5.0)
        hz = 5.0;
    else
        held = false;
    // Back to cents only when the frequency moved: the same frequency gives the same cents. A
    // frequency within the limits is the table's for its whole cents.
    if (hz != f->cents_of_hz[0]) {
        f->cents_of_hz[0] = hz;
        f->cents_of_hz[1] = held ? mirel_conv_hz_to_cents(hz) : mirel_conv_cutoff_cents(cutoff);
    }
    const mirel_real_t c = f->cents_of_hz[1];

    if (f->startup) {
        f->last_fres = c;
        f->fres_incr_count = 0;
        if (f->q_lin < min_q)
            return;
        f->startup = 0;
        filter_coefficients(f, static_cast<float>(c), static_cast<float>(f->q_lin));
    } else if (std::fabs(c - f->last_fres) > 1.0) {
        // A sudden jump of the cutoff clicks, the more so the higher the resonance.
        mirel_real_t n = 64.0 * clamp(f->q_lin, 1.0, 5.0);
        f->fres_incr = (c - f->last_fres) / n;
        f->fres_incr_count = static_cast<int32_t>(n + 0.5);
        // The glide starts from where the last one ended, whose coefficients are usually those
        // in place.
        const float from = static_cast<float>(f->last_fres), q = static_cast<float>(f->q_lin);
        if (!(f->coef_cents == from && f->coef_q == q))
            filter_coefficients(f, from, q);
    } else {
        f->fres_incr_count = 0;
        if (c == f->last_fres)
            return;
        f->last_fres = c;
        filter_coefficients(f, static_cast<float>(c), static_cast<float>(f->q_lin));
    }
}

// Over the frames written. The main filter also applies the voice amplitude ramp, and does so
// even while its filtering is off, so that an unfiltered voice is still scaled.
void filter_apply(mirel_filter_t *f, mirel_real_t *buf, int count, bool with_amp) noexcept
{
    if (f->type == MIREL_FILTER_DISABLED || f->q_lin < min_q) {
        if (with_amp) {
            mirel_real_t amp = f->amp;
            for (int i = 0; i < count; i++) {
                buf[i] *= amp;
                amp += f->amp_incr;
            }
            f->amp = amp;
        }
        return;
    }

    mirel_real_t hist1 = f->hist1;
    mirel_real_t hist2 = f->hist2;
    mirel_real_t amp = f->amp;
    const mirel_real_t amp_incr = f->amp_incr;
    int32_t fres_count = f->fres_incr_count;
    int32_t q_count = f->q_incr_count;
    // The cutoff and Q glides run in single precision.
    float fres = static_cast<float>(f->last_fres);
    const float fres_incr = static_cast<float>(f->fres_incr);
    float q = static_cast<float>(f->q_lin);
    const float q_incr = static_cast<float>(f->q_incr);

    for (int i = 0; i < count; i++) {
        mirel_real_t w = buf[i] - (f->a1 * hist1 + f->a2 * hist2);
        mirel_real_t y = f->b1 * hist1 + f->b02 * (w + hist2);
        hist2 = hist1;
        hist1 = w;
        if (with_amp) {
            y *= amp;
            amp += amp_incr;
        }
        buf[i] = y;

        if (fres_count > 0 || q_count > 0) {
            if (fres_count > 0) {
                fres += fres_incr;
                fres_count--;
            }
            if (q_count > 0) {
                q += q_incr;
                q_count--;
                if (q < static_cast<float>(min_q)) {
                    q = static_cast<float>(min_q);
                    q_count = 0;
                }
            }
            filter_coefficients(f, fres, q);
        }
    }

    f->hist1 = flush_tiny(hist1);
    f->hist2 = flush_tiny(hist2);
    f->fres_incr_count = fres_count;
    f->q_incr_count = q_count;
    f->last_fres = fres;
    f->q_lin = q;
    if (with_amp)
        f->amp = amp;
}

void filter_set_q(mirel_filter_t *f, mirel_real_t q) noexcept
{
    mirel_real_t target;
    if ((f->flags & MIREL_FILTER_Q_ZERO_OFF) && q <= 0.0) {
        if (f->startup) {
            f->q_lin = 0.0;
            f->q_incr_count = 0;
            return;
        }
        target = 0.0;
    } else {
        if (f->flags & MIREL_FILTER_Q_LINEAR) {
            target = q;
        } else {
            // Centibels to dB; the 3.01 dB offset makes Q 0 a flat response at the cutoff.
            mirel_real_t db = q / 10.0;
            if (db >= 0.0) {
                mirel_real_t d = db > 96.0 ? 96.0 : db;
                target = std::pow(10.0, (d - static_cast<mirel_real_t>(3.01f)) / 20.0);
            } else {
                target = 0.7071312014577016;
            }
        }
        if (f->startup) {
            f->q_lin = target;
            f->q_incr_count = 0;
            return;
        }
        if (target >= min_q && f->q_lin < min_q)
            f->q_lin = min_q;
    }
    f->q_incr = (target - f->q_lin) / MIREL_BUFSIZE;
    f->q_incr_count = MIREL_BUFSIZE;
}

/* Several voices' main filters side by side */

// Lane l of every vector belongs to the voice in lane l of the group.
constexpr int lanes = MIREL_RVOICE_LANES;
static_assert(lanes == 4, "the vectors hold four lanes");
typedef mirel_f64x4 lanes_d;
typedef mirel_f32x4 lanes_f;
typedef mirel_i32x4 lanes_i;

// One set of a group's filter coefficients, computed in single precision and held widened to
// double for the recursion.
struct lanes_row {
    alignas(32) double a1[lanes];
    double a2[lanes];
    double b1[lanes];
    double b02[lanes];
};

// Per-frame filter coefficients of a group: frame i filters with *at[i], and *at[64] is what the
// next block starts with. A glide holds its coefficients for several frames at a time, so frames
// share rows: rows holds each set computed once, at most one per frame and the set of the start.
struct lanes_coefficients {
    lanes_row rows[MIREL_BUFSIZE + 1];
    const lanes_row *at[MIREL_BUFSIZE + 1];
};

// Single precision widened to double. GCC splits the generic conversion into two halves and a
// merge, where AVX converts all four in one instruction (as Clang does by itself); written out
// for the AVX2 build, whose functions inline this one, so the operands are in AVX registers.
template <bool WIDE> __attribute__((always_inline)) inline void widen(const lanes_f &v, lanes_d &out) noexcept
{
#if MIREL_SIMD_X86_AVX2 && !defined(__clang__)
    if constexpr (WIDE) {
        __asm__("vcvtps2pd %1, %0" : "=x"(out) : "x"(v));
        return;
    }
#endif
    out = __builtin_convertvector(v, lanes_d);
}

// The cutoff and Q glides of the group's filters, stepped in single precision exactly as
// filter_apply steps them (one step after each frame while a count lasts, Q held at its minimum),
// and the coefficients of every step: division and square root are exact operations, so each
// lane gets what filter_coefficients computes for it. A glide moves its table entry only every
// few steps, so coefficients are worked out only for the steps where some gliding lane's entry
// or Q moved (and for the first), for every lane at once; lanes that did not move keep what they
// had, lanes that do not glide keep their coefficients throughout. Leaves every filter's glide
// counts, cutoff and Q as filter_apply would; fills c and returns whether any lane glides.
template <bool WIDE>
__attribute__((always_inline)) inline bool lanes_glide(mirel_filter_t *const *f, int count,
                                                       lanes_coefficients *c) noexcept
{
    // Element by element in memory first, then into vectors in one load each.
    struct {
        alignas(32) float fres[lanes], fres_incr[lanes], q[lanes], q_incr[lanes];
        alignas(32) float lowpass_sign[lanes], highpass_sign[lanes], root_q[lanes];
        alignas(32) float kept[4][lanes];
        alignas(32) int32_t fres_count[lanes], q_count[lanes], glides[lanes];
    } e;
    const mirel_filter_sincos_t *tables[lanes];
    bool any_glide = false, q_glides = false;
    for (int l = 0; l < lanes; l++) {
        const bool on = l < count;
        e.fres[l] = on ? static_cast<float>(f[l]->last_fres) : 0.0f;
        e.fres_incr[l] = on ? static_cast<float>(f[l]->fres_incr) : 0.0f;
        e.q[l] = on ? static_cast<float>(f[l]->q_lin) : 1.0f;
        e.q_incr[l] = on ? static_cast<float>(f[l]->q_incr) : 0.0f;
        e.fres_count[l] = on ? f[l]->fres_incr_count : 0;
        e.q_count[l] = on ? f[l]->q_incr_count : 0;
        e.glides[l] = e.fres_count[l] > 0 || e.q_count[l] > 0 ? -1 : 0;
        any_glide = any_glide || e.glides[l] != 0;
        q_glides = q_glides || e.q_count[l] > 0;
        e.kept[0][l] = on ? f[l]->a1 : 0.0f;
        e.kept[1][l] = on ? f[l]->a2 : 0.0f;
        e.kept[2][l] = on ? f[l]->b1 : 0.0f;
        e.kept[3][l] = on ? f[l]->b02 : 0.0f;
        c->rows[0].a1[l] = e.kept[0][l];
        c->rows[0].a2[l] = e.kept[1][l];
        c->rows[0].b1[l] = e.kept[2][l];
        c->rows[0].b02[l] = e.kept[3][l];
    }
    c->at[0] = &c->rows[0];
    if (!any_glide)
        return false;

    // What only working coefficients out needs.
    for (int l = 0; l < lanes; l++) {
        const bool on = l < count;
        const bool highpass = on && f[l]->type == MIREL_FILTER_HIGHPASS;
        const bool gain_amp = on && !(f[l]->flags & MIREL_FILTER_NO_GAIN_AMP);
        // 1 + cos * s is 1 - cos for s = -1; b * -s is b for the low-pass, -b for the high-pass.
        e.highpass_sign[l] = highpass ? 1.0f : -1.0f;
        e.lowpass_sign[l] = highpass ? -1.0f : 1.0f;
        e.root_q[l] = gain_amp ? std::sqrt(e.q[l]) : 1.0f;
        tables[l] = f[on ? l : 0]->sincos;
    }

    lanes_f fres, fres_incr, q, q_incr, lowpass_sign, highpass_sign, root_q, coef[4];
    lanes_i fres_count, q_count, glides;
    __builtin_memcpy(&fres, e.fres, sizeof fres);
    __builtin_memcpy(&fres_incr, e.fres_incr, sizeof fres_incr);
    __builtin_memcpy(&q, e.q, sizeof q);
    __builtin_memcpy(&q_incr, e.q_incr, sizeof q_incr);
    __builtin_memcpy(&lowpass_sign, e.lowpass_sign, sizeof lowpass_sign);
    __builtin_memcpy(&highpass_sign, e.highpass_sign, sizeof highpass_sign);
    __builtin_memcpy(&root_q, e.root_q, sizeof root_q);
    for (int k = 0; k < 4; k++)
        __builtin_memcpy(&coef[k], e.kept[k], sizeof coef[k]);
    __builtin_memcpy(&fres_count, e.fres_count, sizeof fres_count);
    __builtin_memcpy(&q_count, e.q_count, sizeof q_count);
    __builtin_memcpy(&glides, e.glides, sizeof glides);

    // The table entry of every step, and its Q where Q glides.
    alignas(32) int32_t entries[MIREL_BUFSIZE][lanes];
    alignas(32) float qs[MIREL_BUFSIZE][lanes], roots[MIREL_BUFSIZE][lanes];
    const lanes_f min_q_f = lanes_f{} + static_cast<float>(min_q);
    const lanes_i first_cent = lanes_i{} + MIREL_SINCOS_MIN_CENTS, last_cent = lanes_i{} + MIREL_SINCOS_MAX_CENTS;
    // A lane whose cutoff no longer steps adds 0, which leaves its cutoff as it is (a cutoff in
    // cents is never -0): the chain from step to step is then a single addition.
    const lanes_f no_step = {};
    for (int k = 0; k < MIREL_BUFSIZE; k++) {
        const lanes_i step = lanes_i{} + k;
        fres += step < fres_count ? fres_incr : no_step;
        if (q_glides) {
            const lanes_i q_steps = step < q_count;
            q = q_steps ? q + q_incr : q;
            const lanes_i low = q_steps & (q < min_q_f);
            q = low ? min_q_f : q;
            q_count = low ? lanes_i{} : q_count;
            __builtin_memcpy(qs[k], &q, sizeof q);
        }
        lanes_i index = __builtin_convertvector(fres, lanes_i);
        index = index < first_cent ? first_cent : index;
        index = index > last_cent ? last_cent : index;
        __builtin_memcpy(entries[k], &index, sizeof index);
    }
    for (int l = 0; l < count; l++) {
        const bool gain_amp = !(f[l]->flags & MIREL_FILTER_NO_GAIN_AMP);
        // Without a Q glide each lane divides by the same root throughout (root_q).
        if (q_glides) {
            for (int k = 0; k < MIREL_BUFSIZE; k++)
                roots[k][l] = gain_amp ? std::sqrt(qs[k][l]) : 1.0f;
        }
        f[l]->last_fres = fres[l];
        f[l]->q_lin = q[l];
        f[l]->fres_incr_count = fres_count[l] > MIREL_BUFSIZE ? fres_count[l] - MIREL_BUFSIZE : std::min(fres_count[l], 0);
        f[l]->q_incr_count = q_count[l] > MIREL_BUFSIZE ? q_count[l] - MIREL_BUFSIZE : std::min(q_count[l], 0);
    }
    if (q_glides) {
        for (int l = count; l < lanes; l++)
            for (int k = 0; k < MIREL_BUFSIZE; k++)
                roots[k][l] = 1.0f;
    }

    // Step by step: the gliding lanes whose entry or Q moved (all of them at the first step) get
    // new coefficients, the row of the step before is shared otherwise. Masks are worked out
    // with integer operations: -1 where a difference is not 0.
    lanes_i last_index = {}, last_q_bits = {};
    const lanes_row *row = c->at[0];
    lanes_row *next_row = &c->rows[1];
    for (int k = 0; k < MIREL_BUFSIZE; k++) {
        lanes_i index, q_bits;
        lanes_f qv = q;
        __builtin_memcpy(&index, entries[k], sizeof index);
        if (q_glides)
            __builtin_memcpy(&qv, qs[k], sizeof qv);
        __builtin_memcpy(&q_bits, &qv, sizeof q_bits);
        lanes_i moved = glides;
        if (k > 0) {
            // Bit for bit: a Q is never 0, and a NaN Q gives the same bits again.
            const lanes_i differ = (index ^ last_index) | (q_bits ^ last_q_bits);
            moved = ((differ | -differ) >> 31) & glides;
        }
        last_index = index;
        last_q_bits = q_bits;
        uint64_t moved_words[sizeof moved / sizeof(uint64_t)];
        __builtin_memcpy(moved_words, &moved, sizeof moved_words);
        uint64_t any_moved = 0;
        for (uint64_t w : moved_words)
            any_moved |= w;
        if (any_moved == 0) {
            c->at[k + 1] = row;
            continue;
        }
        alignas(32) float sines[lanes], cosines[lanes];
        for (int l = 0; l < lanes; l++) {
            const mirel_filter_sincos_t &sc = tables[l][entries[k][l] - MIREL_SINCOS_MIN_CENTS];
            sines[l] = sc.sin_w;
            cosines[l] = sc.cos_w;
        }
        lanes_f sin_w, cos_w, root = root_q;
        __builtin_memcpy(&sin_w, sines, sizeof sin_w);
        __builtin_memcpy(&cos_w, cosines, sizeof cos_w);
        if (q_glides)
            __builtin_memcpy(&root, roots[k], sizeof root);
        const lanes_f alpha = sin_w / (2.0f * qv);
        const lanes_f g = 1.0f / (1.0f + alpha);
        lanes_f fresh[4];
        fresh[0] = -2.0f * cos_w * g;
        fresh[1] = (1.0f - alpha) * g;
        lanes_f b = (1.0f + cos_w * highpass_sign) * g;
        b = b / root;
        fresh[3] = b / 2.0f;
        fresh[2] = b * lowpass_sign;
        lanes_row *out = next_row++;
        double *to[4] = {out->a1, out->a2, out->b1, out->b02};
        for (int m = 0; m < 4; m++) {
            lanes_i fresh_bits, coef_bits;
            __builtin_memcpy(&fresh_bits, &fresh[m], sizeof fresh_bits);
            __builtin_memcpy(&coef_bits, &coef[m], sizeof coef_bits);
            coef_bits = (fresh_bits & moved) | (coef_bits & ~moved);
            __builtin_memcpy(&coef[m], &coef_bits, sizeof coef[m]);
            lanes_d wide;
            widen<WIDE>(coef[m], wide);
            __builtin_memcpy(to[m], &wide, sizeof wide);
        }
        c->at[k + 1] = row = out;
    }
    // Widened from single precision, so narrowed back exactly.
    const lanes_row &end = *c->at[MIREL_BUFSIZE];
    for (int l = 0; l < count; l++) {
        f[l]->a1 = static_cast<float>(end.a1[l]);
        f[l]->a2 = static_cast<float>(end.a2[l]);
        f[l]->b1 = static_cast<float>(end.b1[l]);
        f[l]->b02 = static_cast<float>(end.b02[l]);
        if (e.glides[l]) {
            // The last row is the last step's.
            f[l]->coef_cents = fres[l];
            f[l]->coef_q = q[l];
        }
    }
    return true;
}

// One group of up to four voices whose filters run side by side.
struct lanes_group {
    lanes_coefficients c;
    // hist1, hist2, amp, amp_incr of each lane; lanes without a voice filter silence.
    alignas(32) double state[4 * lanes];
    mirel_real_t *bufs[lanes];
    mirel_filter_t *filters[lanes];
    int count;
    bool glide;
};

template <bool WIDE>
__attribute__((always_inline)) inline void lanes_prepare(lanes_group *g, mirel_rvoice_t *const *voices, mirel_real_t *const *bufs, int count,
                   mirel_real_t *spare) noexcept
{
    g->count = count;
    for (int l = 0; l < lanes; l++) {
        if (l >= count) {
            g->bufs[l] = spare;
            g->state[l] = g->state[lanes + l] = g->state[2 * lanes + l] = g->state[3 * lanes + l] = 0.0;
            continue;
        }
        mirel_filter_t *f = &voices[l]->filter;
        g->filters[l] = f;
        g->bufs[l] = bufs[l];
        g->state[l] = f->hist1;
        g->state[lanes + l] = f->hist2;
        g->state[2 * lanes + l] = f->amp;
        g->state[3 * lanes + l] = f->amp_incr;
    }
    g->glide = lanes_glide<WIDE>(g->filters, count, &g->c);
    if (!g->glide) {
        // Without a glide the cutoff and Q are only stored back in single precision.
        for (int l = 0; l < count; l++) {
            g->filters[l]->last_fres = static_cast<float>(g->filters[l]->last_fres);
            g->filters[l]->q_lin = static_cast<float>(g->filters[l]->q_lin);
        }
    }
}

__attribute__((always_inline)) inline void lanes_finish(lanes_group *g) noexcept
{
    for (int l = 0; l < g->count; l++) {
        mirel_filter_t *f = g->filters[l];
        f->hist1 = flush_tiny(g->state[l]);
        f->hist2 = flush_tiny(g->state[lanes + l]);
        f->amp = g->state[2 * lanes + l];
    }
}

// The recursion state of a group while it runs.
struct lanes_regs {
    lanes_d h1, h2, amp, amp_incr, c1, c2, d1, d02;
};

// One frame of every lane of a group: the operations of filter_apply's loop in its order, so
// each voice gets the same bits. Vectors move through memcpy and references: they never cross
// a function boundary by value, whose conventions for them differ between instruction sets.
template <bool GLIDE>
__attribute__((always_inline)) inline void lanes_frame(lanes_regs &r, const lanes_coefficients &c, lanes_d &x,
                                                      int i) noexcept
{
    if (GLIDE || i == 0) {
        const lanes_row &row = *c.at[i];
        __builtin_memcpy(&r.c1, row.a1, sizeof r.c1);
        __builtin_memcpy(&r.c2, row.a2, sizeof r.c2);
        __builtin_memcpy(&r.d1, row.b1, sizeof r.d1);
        __builtin_memcpy(&r.d02, row.b02, sizeof r.d02);
    }
    lanes_d w = x - (r.c1 * r.h1 + r.c2 * r.h2);
    lanes_d y = r.d1 * r.h1 + r.d02 * (w + r.h2);
    r.h2 = r.h1;
    r.h1 = w;
    y *= r.amp;
    r.amp += r.amp_incr;
    x = y;
}

// Four frames of each lane, transposed so that x_k holds frame i + k of every lane; and back.
__attribute__((always_inline)) inline void lanes_load(mirel_real_t *const *bufs, int i, lanes_d &x0, lanes_d &x1,
                                                     lanes_d &x2, lanes_d &x3) noexcept
{
    __builtin_memcpy(&x0, bufs[0] + i, sizeof x0);
    __builtin_memcpy(&x1, bufs[1] + i, sizeof x1);
    __builtin_memcpy(&x2, bufs[2] + i, sizeof x2);
    __builtin_memcpy(&x3, bufs[3] + i, sizeof x3);
    mirel_transpose4(x0, x1, x2, x3);
}

__attribute__((always_inline)) inline void lanes_store(mirel_real_t *const *bufs, int i, lanes_d &x0, lanes_d &x1,
                                                      lanes_d &x2, lanes_d &x3) noexcept
{
    mirel_transpose4(x0, x1, x2, x3);
    __builtin_memcpy(bufs[0] + i, &x0, sizeof x0);
    __builtin_memcpy(bufs[1] + i, &x1, sizeof x1);
    __builtin_memcpy(bufs[2] + i, &x2, sizeof x2);
    __builtin_memcpy(bufs[3] + i, &x3, sizeof x3);
}

__attribute__((always_inline)) inline void lanes_begin(lanes_regs &r, const lanes_group &g) noexcept
{
    __builtin_memcpy(&r.h1, g.state, sizeof r.h1);
    __builtin_memcpy(&r.h2, g.state + lanes, sizeof r.h2);
    __builtin_memcpy(&r.amp, g.state + 2 * lanes, sizeof r.amp);
    __builtin_memcpy(&r.amp_incr, g.state + 3 * lanes, sizeof r.amp_incr);
}

__attribute__((always_inline)) inline void lanes_end(const lanes_regs &r, lanes_group &g) noexcept
{
    __builtin_memcpy(g.state, &r.h1, sizeof r.h1);
    __builtin_memcpy(g.state + lanes, &r.h2, sizeof r.h2);
    __builtin_memcpy(g.state + 2 * lanes, &r.amp, sizeof r.amp);
}

// The recursion of one group.
template <bool GLIDE> __attribute__((always_inline)) inline void lanes_recursion(lanes_group &g) noexcept
{
    lanes_regs r;
    lanes_begin(r, g);
    for (int i = 0; i < MIREL_BUFSIZE; i += 4) {
        lanes_d x0, x1, x2, x3;
        lanes_load(g.bufs, i, x0, x1, x2, x3);
        lanes_frame<GLIDE>(r, g.c, x0, i);
        lanes_frame<GLIDE>(r, g.c, x1, i + 1);
        lanes_frame<GLIDE>(r, g.c, x2, i + 2);
        lanes_frame<GLIDE>(r, g.c, x3, i + 3);
        lanes_store(g.bufs, i, x0, x1, x2, x3);
    }
    lanes_end(r, g);
}

// The recursions of two groups interleaved: each is a chain of dependent operations from frame
// to frame, so the two chains fill each other's waits. A group whose filters do not glide keeps
// its coefficients from the first frame on.
template <bool GLIDE_A, bool GLIDE_B>
__attribute__((always_inline)) inline void lanes_recursion2(lanes_group &a, lanes_group &b) noexcept
{
    lanes_regs ra, rb;
    lanes_begin(ra, a);
    lanes_begin(rb, b);
    for (int i = 0; i < MIREL_BUFSIZE; i += 4) {
        lanes_d x0, x1, x2, x3, y0, y1, y2, y3;
        lanes_load(a.bufs, i, x0, x1, x2, x3);
        lanes_load(b.bufs, i, y0, y1, y2, y3);
        lanes_frame<GLIDE_A>(ra, a.c, x0, i);
        lanes_frame<GLIDE_B>(rb, b.c, y0, i);
        lanes_frame<GLIDE_A>(ra, a.c, x1, i + 1);
        lanes_frame<GLIDE_B>(rb, b.c, y1, i + 1);
        lanes_frame<GLIDE_A>(ra, a.c, x2, i + 2);
        lanes_frame<GLIDE_B>(rb, b.c, y2, i + 2);
        lanes_frame<GLIDE_A>(ra, a.c, x3, i + 3);
        lanes_frame<GLIDE_B>(rb, b.c, y3, i + 3);
        lanes_store(a.bufs, i, x0, x1, x2, x3);
        lanes_store(b.bufs, i, y0, y1, y2, y3);
    }
    lanes_end(ra, a);
    lanes_end(rb, b);
}

template <bool WIDE>
__attribute__((always_inline)) inline void filter_lanes_impl(mirel_rvoice_t *const *voices,
                                                            mirel_real_t *const *bufs, int count) noexcept
{
    alignas(32) mirel_real_t spare[MIREL_BUFSIZE];
    if (count % lanes != 0)
        __builtin_memset(spare, 0, sizeof spare);
    if (count <= lanes) {
        lanes_group g;
        lanes_prepare<WIDE>(&g, voices, bufs, count, spare);
        if (g.glide)
            lanes_recursion<true>(g);
        else
            lanes_recursion<false>(g);
        lanes_finish(&g);
        return;
    }
    // A group pays for a glide's steps as soon as one of its lanes glides, whatever the others
    // do, so gliding filters go to the first group, those whose Q glides (the dearer glide)
    // first of all. Each lane's results are its own: the order changes nothing else.
    mirel_rvoice_t *ordered[2 * lanes];
    mirel_real_t *ordered_bufs[2 * lanes];
    int n = 0;
    for (int rank = 2; rank >= 0; rank--) {
        for (int l = 0; l < count; l++) {
            const mirel_filter_t &f = voices[l]->filter;
            const int r = f.q_incr_count > 0 ? 2 : f.fres_incr_count > 0 ? 1 : 0;
            if (r == rank) {
                ordered[n] = voices[l];
                ordered_bufs[n++] = bufs[l];
            }
        }
    }
    lanes_group a, b;
    lanes_prepare<WIDE>(&a, ordered, ordered_bufs, lanes, spare);
    lanes_prepare<WIDE>(&b, ordered + lanes, ordered_bufs + lanes, count - lanes, spare);
    if (a.glide && b.glide)
        lanes_recursion2<true, true>(a, b);
    else if (a.glide)
        lanes_recursion2<true, false>(a, b);
    else if (b.glide)
        lanes_recursion2<false, true>(a, b);
    else
        lanes_recursion2<false, false>(a, b);
    lanes_finish(&a);
    lanes_finish(&b);
}

void filter_lanes_generic(mirel_rvoice_t *const *voices, mirel_real_t *const *bufs, int count) noexcept
{
    filter_lanes_impl<false>(voices, bufs, count);
}

#if MIREL_SIMD_X86_AVX2
__attribute__((target("avx2"))) void filter_lanes_avx2(mirel_rvoice_t *const *voices, mirel_real_t *const *bufs,
                                                       int count) noexcept
{
    filter_lanes_impl<true>(voices, bufs, count);
}
#endif

void filter_lanes_dispatch(mirel_rvoice_t *const *voices, mirel_real_t *const *bufs, int count) noexcept
{
#if MIREL_SIMD_X86_AVX2
    if (mirel_simd_wide()) {
        filter_lanes_avx2(voices, bufs, count);
        return;
    }
#endif
    filter_lanes_generic(voices, bufs, count);
}

/* Sample positions */

// Keeps the positions inside the sample and the phase inside a loop whose points moved.
void check_sample_sanity(mirel_rvoice_t *v) noexcept
{
    const mirel_sample_t *sample = v->sample;
    const int32_t smin = static_cast<int32_t>(sample->start);
    const int32_t smax = static_cast<int32_t>(sample->end);

    v->start = clamp(v->start, smin, smax);
    v->end = clamp(v->end, smin, smax);
    if (v->end < v->start) {
        int32_t t = v->start;
        v->start = v->end;
        v->end = t;
    }
    if (v->start == v->end) {
        // Nothing to play: the voice ends with this block.
        env_set_section(&v->volenv, MIREL_ENV_FINISHED);
        env_set_section(&v->modenv, MIREL_ENV_FINISHED);
        return;
    }

    if (v->samplemode == MIREL_SAMPLEMODE_LOOP || v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE) {
        // The loop end is the first frame after the loop, so it may sit one past the sample.
        v->loopstart = clamp(v->loopstart, smin, smax + 1);
        v->loopend = clamp(v->loopend, smin, smax + 1);
        if (v->loopstart > v->loopend) {
            int32_t t = v->loopstart;
            v->loopstart = v->loopend;
            v->loopend = t;
        }
        if (v->loopend < v->loopstart + 2)
            v->samplemode = MIREL_SAMPLEMODE_UNLOOPED;

        // The sample's noise-floor amplitude was measured over its own loop: it only holds for
        // a loop inside that one, and only while the loop plays on through the release.
        if (v->loopstart >= static_cast<int32_t>(sample->loop_start) &&
            v->loopend <= static_cast<int32_t>(sample->loop_end)) {
            if (v->samplemode == MIREL_SAMPLEMODE_LOOP && sample->amplitude_valid)
                v->noise_floor_loop = sample->amplitude_that_reaches_noise_floor / v->synth_gain;
            else
                v->noise_floor_loop = v->noise_floor_nonloop;
        }
    }

    if (v->sanity_flags & MIREL_SANITY_STARTUP) {
        if (smax + 1 - smin <= 1 &&
            (v->samplemode == MIREL_SAMPLEMODE_LOOP || v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE))
            v->samplemode = MIREL_SAMPLEMODE_UNLOOPED;
        v->phase = mirel_phase_from_index(v->start);
    }

    // The interpolation cannot recover from a phase beyond the loop end; a phase before the loop
    // start simply plays into the loop.
    if (v->samplemode == MIREL_SAMPLEMODE_LOOP ||
        (v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE && v->volenv.section < MIREL_ENV_RELEASE)) {
        if (v->loopend <= mirel_phase_index(v->phase))
            v->phase = mirel_phase_from_index(v->loopstart);
    }

    v->sanity_flags = 0;
}

/* Release and retrigger */

void release(mirel_rvoice_t *v, uint32_t min_ticks) noexcept
{
    if (min_ticks > v->ticks) {
        // Too short a note: release once it has played that long.
        v->noteoff_ticks = min_ticks;
        return;
    }
    v->noteoff_ticks = 0;

    if (v->volenv.section == MIREL_ENV_ATTACK && v->volenv.val > 0.0) {
        // The attack ramps the amplitude linearly; the release works on the 96 dB level scale.
        // Re-express the current amplitude as such a level so that the sound does not jump.
        mirel_real_t lfo_cb = -(v->modlfo_to_vol * v->modlfo.val);
        mirel_real_t x = v->volenv.val * mirel_conv_cb_to_amp(lfo_cb);
        mirel_real_t c = (-86.85889638065036 * std::log(x) - lfo_cb) / peak_attenuation_cb - 1.0;
        v->volenv.val = c > 0.0 ? 0.0 : (c < -1.0 ? 1.0 : -c);
    }
    if (v->modenv.section == MIREL_ENV_ATTACK && v->modenv.val > 0.0) {
        // The modulation envelope's attack is used through the convex curve.
        v->modenv.val = clamp(mirel_conv_convex(127.0 * v->modenv.val), 0.0, 1.0);
    }
    env_set_section(&v->volenv, MIREL_ENV_RELEASE);
    env_set_section(&v->modenv, MIREL_ENV_RELEASE);
}

} // namespace

#if MIREL_SIMD_X86_AVX2
namespace {

bool detect_avx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool detect_fma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}

const bool have_avx2 = detect_avx2();
const bool have_fma = have_avx2 && detect_fma();

} // namespace
#endif

bool mirel_simd_wide() noexcept
{
#if MIREL_SIMD_X86_AVX2
    return have_avx2 && mirel_rvoice_simd_enabled;
#else
    return false;
#endif
}

bool mirel_simd_wide_fma() noexcept
{
#if MIREL_SIMD_X86_AVX2
    return have_fma && mirel_rvoice_simd_enabled;
#else
    return false;
#endif
}

void mirel_filter_sincos_fill(mirel_filter_sincos_t *table, mirel_real_t sample_rate)
{
    const float k = static_cast<float>(2.0 * M_PI / sample_rate);
    for (int c = MIREL_SINCOS_MIN_CENTS; c <= MIREL_SINCOS_MAX_CENTS; c++) {
        float w = static_cast<float>(mirel_conv_cutoff_cents_to_hz(c)) * k;
        table[c - MIREL_SINCOS_MIN_CENTS].sin_w = std::sin(w);
        table[c - MIREL_SINCOS_MIN_CENTS].cos_w = std::cos(w);
    }
}

void mirel_filter_set_sincos(mirel_filter_t *filter, const mirel_filter_sincos_t *table) noexcept
{
    filter->sincos = table;
}

/* Block render */

int mirel_rvoice_step_controls(mirel_rvoice_t *v, mirel_rvoice_block_t *block) noexcept
{
    if (!v->sample)
        return 0;

    if (v->sanity_flags)
        check_sample_sanity(v);

    if (v->noteoff_ticks != 0 && v->ticks >= v->noteoff_ticks)
        release(v, 0);

    const uint32_t t = v->ticks;
    v->ticks += MIREL_BUFSIZE;

    env_step(&v->volenv);
    if (v->volenv.section == MIREL_ENV_FINISHED)
        return 0;
    env_step(&v->modenv);

    lfo_step(&v->modlfo, t);
    lfo_step(&v->viblfo, t);

    // Amplitude; the delay section is silent. The attenuations change only through their
    // setters, which keep them as amplitudes too.
    bool silent = true;
    if (v->volenv.section != MIREL_ENV_DELAY) {
        const mirel_real_t attenuation = (v->amps_set & 1) ? v->attenuation_amp : mirel_conv_cb_to_amp(v->attenuation);
        mirel_real_t target;
        if (v->volenv.section == MIREL_ENV_ATTACK) {
            // The attack is linear in amplitude.
            target = attenuation * mirel_conv_cb_to_amp(-v->modlfo_to_vol * v->modlfo.val) * v->volenv.val;
        } else {
            target =
                attenuation *
                mirel_conv_cb_to_amp(peak_attenuation_cb * (1.0 - v->volenv.val) - v->modlfo_to_vol * v->modlfo.val);
            // The envelope only falls from here on and the attenuation cannot drop below its
            // lower bound: once that bound is under the noise floor the voice is done.
            mirel_real_t floor = v->has_looped ? v->noise_floor_loop : v->noise_floor_nonloop;
            const mirel_real_t lowest =
                (v->amps_set & 2) ? v->min_attenuation_amp : mirel_conv_cb_to_amp(v->min_attenuation_cB);
            if (lowest * v->volenv.val < floor)
                return 0;
        }
        v->filter.amp_incr = (target - v->filter.amp) / MIREL_BUFSIZE;
        silent = v->filter.amp_incr == 0.0 && v->filter.amp == 0.0;
    }

    // The modulation envelope's attack acts through the convex curve.
    mirel_real_t m = v->modenv.section == MIREL_ENV_ATTACK ? mirel_conv_convex(127.0 * v->modenv.val) : v->modenv.val;

    // The same pitch and root give the same step: most notes hold their pitch for many blocks.
    const mirel_real_t pitch = v->pitch + v->pitchoffset + v->modlfo_to_pitch * v->modlfo.val +
                               v->viblfo_to_pitch * v->viblfo.val + v->modenv_to_pitch * m;
    if (!(pitch == v->step_of_pitch[0] && v->root_pitch_hz == v->step_of_pitch[1])) {
        v->step_of_pitch[0] = pitch;
        v->step_of_pitch[1] = v->root_pitch_hz;
        v->step_of_pitch[2] = mirel_conv_cents_to_hz(pitch) / v->root_pitch_hz;
    }
    v->phase_incr = v->step_of_pitch[2];

    // The glide moves its offset towards 0; this block already used the old offset.
    if (v->pitchinc > 0.0) {
        v->pitchoffset += v->pitchinc;
        if (v->pitchoffset > 0.0) {
            v->pitchoffset = 0.0;
            v->pitchinc = 0.0;
        }
    } else if (v->pitchinc < 0.0) {
        v->pitchoffset += v->pitchinc;
        if (v->pitchoffset < 0.0) {
            v->pitchoffset = 0.0;
            v->pitchinc = 0.0;
        }
    }

    // A phase that does not move would hold the voice forever. A pitch far above hearing is
    // held to a step that the 32.32 fixed-point phase can take, and that still leaves any
    // sample within a block.
    constexpr mirel_real_t max_phase_incr = 65536.0;
    if (v->phase_incr == 0.0)
        v->phase_incr = 1.0;
    else if (!(v->phase_incr < max_phase_incr))
        v->phase_incr = max_phase_incr;

    const bool before_release = v->volenv.section < MIREL_ENV_RELEASE;
    const bool looping = v->samplemode == MIREL_SAMPLEMODE_LOOP ||
                         (v->samplemode == MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE && before_release);
    if (v->samplemode == MIREL_SAMPLEMODE_START_ON_RELEASE && before_release)
        return -1;
    block->looping = looping;
    block->silent = silent;

    filter_calc(&v->filter, v->output_rate, m * v->modenv_to_fc + v->modlfo_to_fc * v->modlfo.val);
    // The custom filter is mostly off: then neither of its calls does anything.
    if (v->custom_filter.type != MIREL_FILTER_DISABLED) {
        mirel_real_t custom_fm = 0.0;
        if (v->custom_filter.flags & MIREL_FILTER_FOLLOW_PITCH)
            custom_fm = v->pitch + v->pitchoffset - (100.0 * v->sample->original_pitch + v->sample->pitch_correction);
        filter_calc(&v->custom_filter, v->output_rate, custom_fm);
    }
    return MIREL_RVOICE_BLOCK_READY;
}

int mirel_rvoice_write_stepped(mirel_rvoice_t *v, const mirel_rvoice_block_t *block, mirel_real_t *buf,
                               int *pending) noexcept
{
    *pending = 0;
    const bool looping = block->looping, silent = block->silent;
    if (silent) {
        // Nothing audible, but the sample keeps playing so that it stays in time.
        const uint64_t incr = mirel_phase_from_real(v->phase_incr);
        if (looping) {
            const uint64_t loop_len = static_cast<uint64_t>(static_cast<uint32_t>(v->loopend - v->loopstart)) << 32;
            const int32_t last = v->loopend - 1;
            while (mirel_phase_index_round(v->phase) > last) {
                v->phase -= loop_len;
                v->has_looped = 1;
            }
            for (int i = 0; i < MIREL_BUFSIZE; i++) {
                buf[i] = 0.0;
                v->phase += incr;
            }
            if (mirel_phase_index_round(v->phase) > last) {
                v->phase -= loop_len;
                v->has_looped = 1;
            }
            return MIREL_BUFSIZE;
        }
        if (mirel_phase_index_round(v->phase) > v->end)
            return 0;
        for (int i = 0; i < MIREL_BUFSIZE; i++)
            buf[i] = 0.0;
        v->phase += incr * MIREL_BUFSIZE;
        return MIREL_BUFSIZE;
    }

    int n = mirel_interp_block(v, buf, looping ? 1 : 0);
    if (n > 0) {
        if (v->custom_filter.type != MIREL_FILTER_DISABLED)
            filter_apply(&v->custom_filter, buf, n, false);
        *pending = 1;
    }
    return n;
}

int mirel_rvoice_write_unfiltered(mirel_rvoice_t *v, mirel_real_t *buf, int *pending) noexcept
{
    *pending = 0;
    mirel_rvoice_block_t block;
    const int r = mirel_rvoice_step_controls(v, &block);
    if (r != MIREL_RVOICE_BLOCK_READY)
        return r;
    return mirel_rvoice_write_stepped(v, &block, buf, pending);
}

void mirel_rvoice_filter(mirel_rvoice_t *v, mirel_real_t *buf, int n) noexcept
{
    filter_apply(&v->filter, buf, n, true);
}

int mirel_rvoice_write(mirel_rvoice_t *v, mirel_real_t *buf) noexcept
{
    int pending;
    int n = mirel_rvoice_write_unfiltered(v, buf, &pending);
    if (pending)
        mirel_rvoice_filter(v, buf, n);
    return n;
}

bool mirel_rvoice_filter_in_lanes(const mirel_rvoice_t *v) noexcept
{
    return v->filter.type != MIREL_FILTER_DISABLED && v->filter.q_lin >= min_q;
}

void mirel_rvoice_filter_lanes(mirel_rvoice_t *const *voices, mirel_real_t *const *bufs, int count) noexcept
{
    filter_lanes_dispatch(voices, bufs, count);
}

namespace {

// One output entry being mixed: where to, and the gain glide over the first block.
struct mix_entry {
    mirel_real_t *dst;
    mirel_real_t amp;  // gain at the first frame
    mirel_real_t step; // per frame, over the first block
    mirel_real_t target;
};

// Adds src[from..to) to N distinct destinations at once; each destination gets exactly the
// products and sums that a pass of its own would give. With RAMP the gain of entry e at frame
// j is amp + j * step, otherwise amp.
template <int N, bool RAMP>
__attribute__((always_inline)) inline void mix_into(const mirel_real_t *__restrict src, const mix_entry *e, int from, int to) noexcept
{
    mirel_real_t *__restrict d0 = e[0].dst;
    mirel_real_t *__restrict d1 = N > 1 ? e[N > 1 ? 1 : 0].dst : nullptr;
    mirel_real_t *__restrict d2 = N > 2 ? e[N > 2 ? 2 : 0].dst : nullptr;
    mirel_real_t *__restrict d3 = N > 3 ? e[N > 3 ? 3 : 0].dst : nullptr;
    mirel_real_t a[4], s[4];
    for (int k = 0; k < N; k++) {
        a[k] = e[k].amp;
        s[k] = e[k].step;
    }
    for (int j = from; j < to; j++) {
        const mirel_real_t x = src[j];
        if constexpr (RAMP) {
            d0[j] += (a[0] + j * s[0]) * x;
            if constexpr (N > 1)
                d1[j] += (a[1] + j * s[1]) * x;
            if constexpr (N > 2)
                d2[j] += (a[2] + j * s[2]) * x;
            if constexpr (N > 3)
                d3[j] += (a[3] + j * s[3]) * x;
        } else {
            d0[j] += a[0] * x;
            if constexpr (N > 1)
                d1[j] += a[1] * x;
            if constexpr (N > 2)
                d2[j] += a[2] * x;
            if constexpr (N > 3)
                d3[j] += a[3] * x;
        }
    }
}

// Adds two voices' src_a and src_b (frames 0..to) to the same N distinct destinations at
// held gains: each destination gets voice a's product and then voice b's, the sums of a pass
// for a followed by a pass for b, with one load and one store of the destination for both.
template <int N>
__attribute__((always_inline)) inline void mix_pair_into(const mirel_real_t *__restrict src_a,
                                                         const mirel_real_t *__restrict src_b, const mix_entry *ea,
                                                         const mix_entry *eb, int to) noexcept
{
    mirel_real_t *__restrict d[4];
    mirel_real_t a[4], b[4];
    for (int k = 0; k < N; k++) {
        d[k] = ea[k].dst;
        a[k] = ea[k].amp;
        b[k] = eb[k].amp;
    }
    for (int j = 0; j < to; j++) {
        const mirel_real_t xa = src_a[j], xb = src_b[j];
        for (int k = 0; k < N; k++)
            d[k][j] = (d[k][j] + a[k] * xa) + b[k] * xb;
    }
}

__attribute__((always_inline)) inline void mix_pair_impl(const mirel_real_t *src_a, const mirel_real_t *src_b,
                                                         const mix_entry *ea, const mix_entry *eb, int n,
                                                         int to) noexcept
{
    switch (n) {
    case 1: mix_pair_into<1>(src_a, src_b, ea, eb, to); break;
    case 2: mix_pair_into<2>(src_a, src_b, ea, eb, to); break;
    case 3: mix_pair_into<3>(src_a, src_b, ea, eb, to); break;
    case 4: mix_pair_into<4>(src_a, src_b, ea, eb, to); break;
    default: break;
    }
}

void mix_pair_generic(const mirel_real_t *src_a, const mirel_real_t *src_b, const mix_entry *ea, const mix_entry *eb,
                      int n, int to) noexcept
{
    mix_pair_impl(src_a, src_b, ea, eb, n, to);
}

#if MIREL_SIMD_X86_AVX2
__attribute__((target("avx2"))) void mix_pair_avx2(const mirel_real_t *src_a, const mirel_real_t *src_b,
                                                   const mix_entry *ea, const mix_entry *eb, int n, int to) noexcept
{
    mix_pair_impl(src_a, src_b, ea, eb, n, to);
}
#endif

template <bool RAMP>
__attribute__((always_inline)) inline void mix_entries_impl(const mirel_real_t *src, const mix_entry *e, int n,
                                                           int from, int to) noexcept
{
    switch (n) {
    case 1: mix_into<1, RAMP>(src, e, from, to); break;
    case 2: mix_into<2, RAMP>(src, e, from, to); break;
    case 3: mix_into<3, RAMP>(src, e, from, to); break;
    case 4: mix_into<4, RAMP>(src, e, from, to); break;
    default: break;
    }
}

template <bool RAMP> void mix_entries_generic(const mirel_real_t *src, const mix_entry *e, int n, int from, int to) noexcept
{
    mix_entries_impl<RAMP>(src, e, n, from, to);
}

#if MIREL_SIMD_X86_AVX2
template <bool RAMP>
__attribute__((target("avx2"))) void mix_entries_avx2(const mirel_real_t *src, const mix_entry *e, int n, int from,
                                                      int to) noexcept
{
    mix_entries_impl<RAMP>(src, e, n, from, to);
}
#endif

template <bool RAMP> void mix_entries(const mirel_real_t *src, const mix_entry *e, int n, int from, int to) noexcept
{
#if MIREL_SIMD_X86_AVX2
    if (mirel_simd_wide()) {
        mix_entries_avx2<RAMP>(src, e, n, from, to);
        return;
    }
#endif
    mix_entries_generic<RAMP>(src, e, n, from, to);
}

// The destinations of a voice whose gains all hold (none glides and no two entries share an
// output), from frame @p offset on, at their gains, in the voice's order: the entries that
// receive anything. False when some gain glides or two entries share an output. Changes nothing.
bool held_entries(const mirel_rvoice_t *v, mirel_real_t *const *dest_bufs, int dest_count, int offset,
                  mix_entry *held, int *held_count) noexcept
{
    int n = 0;
    for (int b = 0; b < v->buffer_count; b++) {
        const mirel_rvoice_buffer_t &out = v->buffers[b];
        if (out.mapping < 0 || out.mapping >= dest_count || dest_bufs[out.mapping] == nullptr)
            continue;
        if (out.current_amp == 0.0 && out.target_amp == 0.0)
            continue;
        if (out.current_amp != out.target_amp)
            return false;
        mirel_real_t *dst = dest_bufs[out.mapping] + offset;
        for (int k = 0; k < n; k++)
            if (held[k].dst == dst)
                return false;
        if (out.target_amp > 0.0)
            held[n++] = {dst, out.target_amp, 0.0, out.target_amp};
    }
    *held_count = n;
    return true;
}

} // namespace

void mirel_rvoice_mix(mirel_rvoice_t *v, const mirel_real_t *samples, int first_block, int frame_count,
                      mirel_real_t *const *dest_bufs, int dest_count) noexcept
{
    if (frame_count <= 0)
        return;
    const int offset = first_block * MIREL_BUFSIZE;
    const mirel_real_t *src = samples + offset;
    const int ramp_frames = frame_count < MIREL_BUFSIZE ? frame_count : MIREL_BUFSIZE;

    mix_entry ramp[MIREL_RVOICE_MAX_BUFS], steady[MIREL_RVOICE_MAX_BUFS];
    int ramp_count = 0, steady_count = 0;
    if (held_entries(v, dest_bufs, dest_count, offset, steady, &steady_count)) {
        // No gain moves: the first block's glide would add a zero step to each gain, so the
        // steady pass covers it with the same products.
        mix_entries<false>(src, steady, steady_count, 0, frame_count);
        return;
    }

    // The entries that receive anything: all of them through the first block (the glide), the
    // ones with a gain left after it.
    steady_count = 0;
    bool distinct = true;
    for (int b = 0; b < v->buffer_count; b++) {
        mirel_rvoice_buffer_t &out = v->buffers[b];
        if (out.mapping < 0 || out.mapping >= dest_count || dest_bufs[out.mapping] == nullptr)
            continue;
        if (out.current_amp == 0.0 && out.target_amp == 0.0)
            continue;
        mirel_real_t *dst = dest_bufs[out.mapping] + offset;
        for (int k = 0; k < ramp_count; k++)
            distinct = distinct && ramp[k].dst != dst;
        // The gain glides over the first block so that a changed pan or send does not click.
        ramp[ramp_count++] = {dst, out.current_amp, (out.target_amp - out.current_amp) / MIREL_BUFSIZE,
                              out.target_amp};
        if (out.target_amp > 0.0)
            steady[steady_count++] = {dst, out.target_amp, 0.0, out.target_amp};
        out.current_amp = out.target_amp;
    }

    if (distinct) {
        mix_entries<true>(src, ramp, ramp_count, 0, ramp_frames);
        mix_entries<false>(src, steady, steady_count, MIREL_BUFSIZE, frame_count);
        return;
    }
    // Two entries share a destination: one entry after the other, in order.
    for (int k = 0; k < ramp_count; k++) {
        mix_entries<true>(src, &ramp[k], 1, 0, ramp_frames);
        if (ramp[k].target > 0.0) {
            const mix_entry held = {ramp[k].dst, ramp[k].target, 0.0, ramp[k].target};
            mix_entries<false>(src, &held, 1, MIREL_BUFSIZE, frame_count);
        }
    }
}

bool mirel_rvoice_mix_pair(mirel_rvoice_t *a, const mirel_real_t *samples_a, mirel_rvoice_t *b,
                           const mirel_real_t *samples_b, int frame_count, mirel_real_t *const *dest_bufs,
                           int dest_count) noexcept
{
    if (frame_count <= 0)
        return false;
    mix_entry ea[MIREL_RVOICE_MAX_BUFS], eb[MIREL_RVOICE_MAX_BUFS];
    int na = 0, nb = 0;
    if (!held_entries(a, dest_bufs, dest_count, 0, ea, &na) || !held_entries(b, dest_bufs, dest_count, 0, eb, &nb))
        return false;
    // The outputs both feed, in a's order, go through the pair pass; an output that only one of
    // them feeds gets that voice's pass alone. Each output still receives a's product before b's.
    mix_entry both_a[MIREL_RVOICE_MAX_BUFS], both_b[MIREL_RVOICE_MAX_BUFS];
    mix_entry only_a[MIREL_RVOICE_MAX_BUFS], only_b[MIREL_RVOICE_MAX_BUFS];
    int n_both = 0, n_only_a = 0, n_only_b = 0;
    bool in_a[MIREL_RVOICE_MAX_BUFS] = {};
    for (int k = 0; k < na; k++) {
        int m = 0;
        while (m < nb && eb[m].dst != ea[k].dst)
            m++;
        if (m < nb) {
            both_a[n_both] = ea[k];
            both_b[n_both++] = eb[m];
            in_a[m] = true;
        } else {
            only_a[n_only_a++] = ea[k];
        }
    }
    for (int m = 0; m < nb; m++)
        if (!in_a[m])
            only_b[n_only_b++] = eb[m];
    if (n_both == 0)
        return false;
#if MIREL_SIMD_X86_AVX2
    if (mirel_simd_wide())
        mix_pair_avx2(samples_a, samples_b, both_a, both_b, n_both, frame_count);
    else
#endif
        mix_pair_generic(samples_a, samples_b, both_a, both_b, n_both, frame_count);
    if (n_only_a > 0)
        mix_entries<false>(samples_a, only_a, n_only_a, 0, frame_count);
    if (n_only_b > 0)
        mix_entries<false>(samples_b, only_b, n_only_b, 0, frame_count);
    return true;
}

/* Operations carried by events */

MIREL_RVOICE_FUNCTION(mirel_rvoice_reset)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);
    v->has_looped = 0;
    v->ticks = 0;
    v->noteoff_ticks = 0;
    v->modlfo.val = 0.0;
    v->viblfo.val = 0.0;
    env_set_section(&v->volenv, MIREL_ENV_DELAY);
    v->volenv.val = 0.0;
    env_set_section(&v->modenv, MIREL_ENV_DELAY);
    v->modenv.val = 0.0;
    v->pitchoffset = 0.0;
    v->pitchinc = 0.0;
    v->step_of_pitch[0] = std::numeric_limits<mirel_real_t>::quiet_NaN();
    filter_reset(&v->filter);
    filter_reset(&v->custom_filter);
    v->sanity_flags |= MIREL_SANITY_STARTUP;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_release)
{
    release(as_rvoice(obj), static_cast<uint32_t>(param[0].i));
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_stop)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);
    env_set_section(&v->volenv, MIREL_ENV_FINISHED);
    env_set_section(&v->modenv, MIREL_ENV_FINISHED);
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_retrigger_attack)
{
    (void)param;
    mirel_rvoice_t *v = as_rvoice(obj);

    // A legato note starts a new attack from the level heard now, re-expressed as a linear
    // amplitude (the scale of the attack).
    if (v->volenv.section >= MIREL_ENV_HOLD) {
        v->volenv.val = clamp(mirel_conv_cb_to_amp(peak_attenuation_cb * (1.0 - v->volenv.val)), 0.0, 1.0);
        env_set_section(&v->volenv, MIREL_ENV_ATTACK);
    }
    // The new note may have another attenuation: keep the heard level across the change.
    v->volenv.val = v->volenv.val * mirel_conv_cb_to_amp(v->prev_attenuation) / mirel_conv_cb_to_amp(v->attenuation);

    mirel_env_section_t &attack = v->volenv.sections[MIREL_ENV_ATTACK];
    const uint32_t n = attack.count;
    if (v->volenv.val <= 1.0) {
        attack.incr = static_cast<mirel_real_t>(1.0f / static_cast<float>(n));
        attack.min = -1.0;
        attack.max = 1.0;
    } else {
        // Louder than the new note's peak: the attack falls to it instead.
        attack.incr = -v->volenv.val / n;
        attack.min = 1.0;
        attack.max = v->volenv.val;
    }

    if (v->modenv.section >= MIREL_ENV_HOLD) {
        v->modenv.val = clamp(mirel_conv_cb_to_amp(480.0 * (1.0 - v->modenv.val)), 0.0, 1.0);
        env_set_section(&v->modenv, MIREL_ENV_ATTACK);
    }
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_glide)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    int32_t count = param[0].i;
    if (count != 0) {
        v->pitchoffset += param[1].real;
        v->pitchinc = -v->pitchoffset / count;
    }
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_output_rate)
{
    as_rvoice(obj)->output_rate = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_interpolation)
{
    as_rvoice(obj)->interp_method = param[0].i;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_root_pitch_hz)
{
    as_rvoice(obj)->root_pitch_hz = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_pitch)
{
    as_rvoice(obj)->pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_attenuation)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->prev_attenuation = v->attenuation;
    v->attenuation = param[0].real;
    v->attenuation_amp = mirel_conv_cb_to_amp(v->attenuation);
    v->amps_set |= 1;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_min_attenuation)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->min_attenuation_cB = param[0].real;
    v->min_attenuation_amp = mirel_conv_cb_to_amp(v->min_attenuation_cB);
    v->amps_set |= 2;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_pitch)
{
    as_rvoice(obj)->modlfo_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_viblfo_to_pitch)
{
    as_rvoice(obj)->viblfo_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_pitch)
{
    as_rvoice(obj)->modenv_to_pitch = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_fc)
{
    as_rvoice(obj)->modlfo_to_fc = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_fc)
{
    as_rvoice(obj)->modenv_to_fc = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_vol)
{
    as_rvoice(obj)->modlfo_to_vol = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_synth_gain)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->synth_gain = param[0].real;
    // The noise floor is fixed at the output; a louder synthesizer reaches it later.
    v->noise_floor_nonloop = noise_floor / v->synth_gain;
    v->noise_floor_loop = v->noise_floor_nonloop;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_start)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->start = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_end)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->end = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopstart)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->loopstart = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopend)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->loopend = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_samplemode)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->samplemode = param[0].i;
    v->sanity_flags |= MIREL_SANITY_CHANGED;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_sample)
{
    mirel_rvoice_t *v = as_rvoice(obj);
    v->sample = static_cast<mirel_sample_t *>(param[0].ptr);
    if (v->sample)
        v->sanity_flags |= MIREL_SANITY_STARTUP;
}

namespace {

// The output entry at index, creating silent entries up to it; null for an index out of range.
mirel_rvoice_buffer_t *output_entry(mirel_rvoice_t *v, int32_t index) noexcept
{
    if (index < 0 || index >= MIREL_RVOICE_MAX_BUFS)
        return nullptr;
    for (int32_t b = v->buffer_count; b <= index; b++) {
        v->buffers[b].current_amp = 0.0;
        v->buffers[b].target_amp = 0.0;
    }
    if (index >= v->buffer_count)
        v->buffer_count = index + 1;
    return &v->buffers[index];
}

} // namespace

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_amp)
{
    mirel_rvoice_buffer_t *out = output_entry(as_rvoice(obj), param[0].i);
    if (out)
        out->target_amp = param[1].real;
}

MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_map)
{
    mirel_rvoice_buffer_t *out = output_entry(as_rvoice(obj), param[0].i);
    if (out)
        out->mapping = param[1].i;
}

MIREL_RVOICE_FUNCTION(mirel_env_set_section)
{
    mirel_env_t *env = static_cast<mirel_env_t *>(obj);
    int32_t section = param[0].i;
    if (section < 0 || section >= MIREL_ENV_SECTIONS)
        return;
    mirel_env_section_t &sec = env->sections[section];
    sec.count = static_cast<uint32_t>(param[1].i);
    sec.coeff = param[2].real;
    sec.incr = param[3].real;
    sec.min = param[4].real;
    sec.max = param[5].real;
}

MIREL_RVOICE_FUNCTION(mirel_lfo_set_delay)
{
    static_cast<mirel_lfo_t *>(obj)->delay = static_cast<uint32_t>(param[0].i);
}

MIREL_RVOICE_FUNCTION(mirel_lfo_set_step)
{
    static_cast<mirel_lfo_t *>(obj)->incr = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_filter_setup)
{
    mirel_filter_t *f = static_cast<mirel_filter_t *>(obj);
    f->type = param[0].i;
    f->flags = param[1].i;
    f->coef_cents = f->coef_q = std::numeric_limits<float>::quiet_NaN();
    if (f->type != MIREL_FILTER_DISABLED)
        filter_reset(f);
}

MIREL_RVOICE_FUNCTION(mirel_filter_set_cutoff)
{
    static_cast<mirel_filter_t *>(obj)->fres = param[0].real;
}

MIREL_RVOICE_FUNCTION(mirel_filter_set_q)
{
    filter_set_q(static_cast<mirel_filter_t *>(obj), param[0].real);
}
