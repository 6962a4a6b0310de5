// Sample interpolation. Every method, sample width and loop mode is its own instantiation of one
// template, so the per-frame loops carry no tests of method, width or mode. Within a block the
// frames fall into runs: frames whose points all lie inside the readable range (the tight inner
// loop) and the few frames near the first index or the last one, whose outside points are
// substituted. Rendering side.
#include "engine/interp.h"

#include <algorithm>
#include <cmath>

#include "engine/rvoice.h"
#include "engine/simd.h"
#include "sfont/sample.h"

#if MIREL_SIMD_X86_AVX2
#include <immintrin.h>
#endif

namespace {

mirel_interp_tables_t build_tables()
{
    mirel_interp_tables_t t{};
    for (int r = 0; r < MIREL_INTERP_ROWS; r++) {
        double x = static_cast<double>(r) / MIREL_INTERP_ROWS;
        t.linear[r][0] = 1.0 - x;
        t.linear[r][1] = x;
        t.four[r][0] = x * (-0.5 + x * (1.0 - 0.5 * x));
        t.four[r][1] = 1.0 + x * x * (1.5 * x - 2.5);
        t.four[r][2] = x * (0.5 + x * (2.0 - 1.5 * x));
        t.four[r][3] = 0.5 * x * x * (x - 1.0);
    }
    // A sinc under a Hann-type window over 7 points; rows run backwards in the fraction.
    for (int k = 0; k < 7; k++) {
        for (int j = 0; j < MIREL_INTERP_ROWS; j++) {
            double s = k - 3.5 + static_cast<double>(j) / MIREL_INTERP_ROWS;
            double w = 1.0;
            if (s != 0.0)
                w = std::sin(M_PI * s) / (M_PI * s) * 0.5 * (1.0 + std::cos(2.0 * M_PI * s / 7.0));
            t.seven[MIREL_INTERP_ROWS - 1 - j][k] = w;
        }
    }
    return t;
}

const mirel_interp_tables_t tables = build_tables();

// The 4-point rows times 256, for 16-bit frames taken as they are: a product with the frame
// value times 256 is the same product (scaling by a power of two is exact), one shift less.
struct four_by_256_table {
    alignas(32) mirel_real_t rows[MIREL_INTERP_ROWS][4];
};

four_by_256_table build_four_by_256()
{
    four_by_256_table t{};
    for (int r = 0; r < MIREL_INTERP_ROWS; r++)
        for (int k = 0; k < 4; k++)
            t.rows[r][k] = tables.four[r][k] * 256.0;
    return t;
}

const four_by_256_table four_by_256 = build_four_by_256();

// Frame values span +-2^23: 16-bit data shifted up by 8 bits, with the low byte for 24-bit data.
template <bool IS24> struct frame_reader {
    const int16_t *data;
    const uint8_t *data24;

    mirel_real_t operator()(int32_t i) const noexcept
    {
        if constexpr (IS24)
            return static_cast<mirel_real_t>((static_cast<int32_t>(data[i]) * 256) | static_cast<int32_t>(data24[i]));
        else
            return static_cast<mirel_real_t>(static_cast<int32_t>(data[i]) * 256);
    }
};

// Points before n and after n that each method reads.
template <int METHOD> constexpr int points_before = METHOD == 4 ? 1 : METHOD == 7 ? 3 : 0;
template <int METHOD> constexpr int points_after = METHOD == 1 ? 1 : METHOD == 4 ? 2 : METHOD == 7 ? 3 : 0;
// None and 7-point centre on the rounded phase, linear and 4-point on the truncated one.
template <int METHOD> constexpr bool rounds = METHOD == 0 || METHOD == 7;

template <int METHOD> inline int32_t frame_index(uint64_t phase) noexcept
{
    return rounds<METHOD> ? mirel_phase_index_round(phase) : mirel_phase_index(phase);
}

template <int METHOD> inline int table_row(uint64_t phase) noexcept
{
    if (rounds<METHOD>)
        phase += 0x80000000u;
    return static_cast<int>((phase >> 24) & 0xFF);
}

// One output frame from the points around n; point(p) reads frame p (or its substitute).
template <int METHOD, typename POINT> inline mirel_real_t kernel(const POINT &point, int32_t n, int row) noexcept
{
    if constexpr (METHOD == 0) {
        (void)row;
        return point(n);
    } else if constexpr (METHOD == 1) {
        const mirel_real_t *c = tables.linear[row];
        return c[0] * point(n) + c[1] * point(n + 1);
    } else if constexpr (METHOD == 4) {
        const mirel_real_t *c = tables.four[row];
        return c[0] * point(n - 1) + c[1] * point(n) + c[2] * point(n + 1) + c[3] * point(n + 2);
    } else {
        const mirel_real_t *c = tables.seven[row];
        return c[0] * point(n - 3) + c[1] * point(n - 2) + c[2] * point(n - 1) + c[3] * point(n) + c[4] * point(n + 1) +
               c[5] * point(n + 2) + c[6] * point(n + 3);
    }
}


// The phases of the next four frames of a 4-point interior run, if the last of them still has all
// its points at or below last_interior.
__attribute__((always_inline)) inline bool next_four_phases(uint64_t phase, uint64_t incr, int32_t last_interior,
                                                            uint64_t *phases) noexcept
{
    phases[0] = phase;
    phases[1] = phase + incr;
    phases[2] = phases[1] + incr;
    phases[3] = phases[2] + incr;
    return mirel_phase_index(phases[3]) <= last_interior;
}

// Four frames of the 4-point interior run at a time, while the last of them still has all its
// points at or below @p last_interior. Each frame is the sum of its four products from the first
// to the last, as the scalar kernel adds them. Returns the next frame to write; the phase
// follows.
__attribute__((always_inline)) inline int four_point_run(const int16_t *data, mirel_real_t *buf, int i,
                                                         uint64_t &phase, uint64_t incr,
                                                         int32_t last_interior) noexcept
{
    uint64_t phases[4];
    uint64_t ph = phase; // in a register, not through the reference
    while (i + 4 <= MIREL_BUFSIZE && next_four_phases(ph, incr, last_interior, phases)) {
        // The four products of each frame in one vector, the coefficients times 256 with the
        // points as stored (widened, then converted).
        mirel_f64x4 m[4];
        for (int k = 0; k < 4; k++) {
            mirel_i16x4 p;
            __builtin_memcpy(&p, data + mirel_phase_index(phases[k]) - 1, sizeof p);
            mirel_f64x4 c;
            __builtin_memcpy(&c, four_by_256.rows[(phases[k] >> 24) & 0xFF], sizeof c);
            const mirel_i32x4 wide = __builtin_convertvector(p, mirel_i32x4);
            m[k] = c * __builtin_convertvector(wide, mirel_f64x4);
        }
        // Transposed: m[k] holds product k of the four frames.
        mirel_transpose4(m[0], m[1], m[2], m[3]);
        const mirel_f64x4 out = ((m[0] + m[1]) + m[2]) + m[3];
        __builtin_memcpy(buf + i, &out, sizeof out);
        i += 4;
        ph = phases[3] + incr;
    }
    phase = ph;
    return i;
}

#if MIREL_SIMD_X86_AVX2
// four_point_run on AVX2, written with its instructions: each frame's points widen and convert
// in one step each, where the vector extensions split the conversion into halves. The same
// operations on the same values, so the same results.
__attribute__((target("avx2"))) int four_point_run_avx2(const int16_t *data, mirel_real_t *buf, int i,
                                                        uint64_t &phase, uint64_t incr, int32_t last_interior) noexcept
{
    uint64_t phases[4];
    uint64_t ph = phase; // in a register, not through the reference
    while (i + 4 <= MIREL_BUFSIZE && next_four_phases(ph, incr, last_interior, phases)) {
        __m256d m[4];
        for (int k = 0; k < 4; k++) {
            const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data + mirel_phase_index(phases[k]) - 1));
            const __m128i wide = _mm_cvtepi16_epi32(p);
            const __m256d c = _mm256_load_pd(four_by_256.rows[(phases[k] >> 24) & 0xFF]);
            m[k] = _mm256_mul_pd(c, _mm256_cvtepi32_pd(wide));
        }
        // Transposed: column k holds product k of the four frames.
        const __m256d t0 = _mm256_unpacklo_pd(m[0], m[1]), t1 = _mm256_unpackhi_pd(m[0], m[1]);
        const __m256d t2 = _mm256_unpacklo_pd(m[2], m[3]), t3 = _mm256_unpackhi_pd(m[2], m[3]);
        const __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20), c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
        const __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31), c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
        const __m256d out = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(c0, c1), c2), c3);
        _mm256_storeu_pd(buf + i, out);
        i += 4;
        ph = phases[3] + incr;
    }
    phase = ph;
    return i;
}
#endif

template <int METHOD, bool IS24, bool LOOPING, bool WIDE = false>
__attribute__((always_inline)) inline int interpolate(mirel_rvoice_t *v, mirel_real_t *buf) noexcept
{
    constexpr int before = points_before<METHOD>;
    constexpr int after = points_after<METHOD>;
    const frame_reader<IS24> s{v->sample->data, v->sample->data24};

    const int32_t start = v->start;
    const int32_t end = v->end;
    const int32_t loopstart = v->loopstart;
    const int32_t loopend = v->loopend;
    // The last readable index: the loop's last frame, or the sample's.
    const int32_t last = LOOPING ? loopend - 1 : end;
    const uint64_t loop_len = static_cast<uint64_t>(static_cast<uint32_t>(loopend - loopstart)) << 32;
    // Positions are checked before any looping block; an empty loop here would never end.
    if (LOOPING && loopend <= loopstart)
        return 0;

    const uint64_t incr = mirel_phase_from_real(v->phase_incr);
    uint64_t phase = v->phase;
    bool looped = v->has_looped != 0;
    // Before the first wrap the voice plays from its start; afterwards from the loop start, and
    // what lies before that is the end of the loop.
    int32_t first = looped ? loopstart : start;

    // Points past the last index continue at the loop start, or repeat the sample's last frame;
    // points before the first index come from the end of the loop, or repeat the first frame.
    auto edge_point = [&](int32_t p) noexcept -> mirel_real_t {
        if (p > last)
            return LOOPING ? s(loopstart + (p - last - 1)) : s(end);
        if (p < first)
            return looped ? s(loopend - (first - p)) : s(start);
        return s(p);
    };

    // Around the wrap of a loop the 4-point method on 16-bit data reads a small copy of the
    // loop's last frames followed by its first ones, which is what the frames around the wrap
    // read point by point, so that the four-frame kernel runs straight through the wrap instead
    // of frame by frame with substituted points. Filled when first needed; for loops at least
    // as long as half the copy.
    constexpr bool windowed = METHOD == 4 && !IS24 && LOOPING;
    constexpr int32_t half = 8;
    int16_t window[2 * half];
    bool window_filled = false;
    const bool window_fits = windowed && loopend - loopstart >= half;
    const int32_t window_base = loopend - half;
    const uint64_t window_offset = static_cast<uint64_t>(static_cast<uint32_t>(window_base)) << 32;

    int i = 0;
    if constexpr (windowed) {
        // A short loop that has played once wraps several times a block. Once looped, the points
        // the frames read repeat the loop, the point before its start being its last frame: so
        // the block reads them from a copy of the loop, repeated, as one run without wraps. Same
        // frames, same points, same operations; the loop below then only leaves the phase where
        // the wraps would have.
        constexpr int32_t short_loop = 96;
        constexpr int32_t unrolled_size = 256;
        const int32_t loop = loopend - loopstart;
        if (looped && loop >= half && loop <= short_loop) {
            while (mirel_phase_index(phase) > last)
                phase -= loop_len;
            // Run position 1 is the loop start, 0 the point before it.
            const uint64_t base = static_cast<uint64_t>(static_cast<uint32_t>(loopstart - 1)) << 32;
            uint64_t run_phase = phase - base;
            const int32_t need = mirel_phase_index(run_phase + (MIREL_BUFSIZE - 1) * incr) + 3;
            if (mirel_phase_index(phase) >= loopstart && need <= unrolled_size) {
                int16_t unrolled[unrolled_size];
                unrolled[0] = s.data[loopend - 1];
                __builtin_memcpy(unrolled + 1, s.data + loopstart, static_cast<size_t>(loop) * sizeof(int16_t));
                // Doubling what is there until the block's points are.
                for (int32_t have = loop; have + 1 < need;) {
                    const int32_t more = std::min(have, unrolled_size - 1 - have);
                    __builtin_memcpy(unrolled + 1 + have, unrolled + 1, static_cast<size_t>(more) * sizeof(int16_t));
                    have += more;
                }
                // The run holds every point of the block, so it writes all of it.
                i =
#if MIREL_SIMD_X86_AVX2
                    WIDE ? four_point_run_avx2(unrolled, buf, 0, run_phase, incr, need - 3) :
#endif
                         four_point_run(unrolled, buf, 0, run_phase, incr, need - 3);
                phase = run_phase + base;
            }
        }
    }

    while (i < MIREL_BUFSIZE) {
        int32_t n = frame_index<METHOD>(phase);
        if (n > last) {
            if constexpr (!LOOPING) {
                break;
            } else {
                phase -= loop_len;
                if (!looped) {
                    looped = true;
                    first = loopstart;
                }
                continue;
            }
        }
        if constexpr (windowed) {
            // Near the end, with every point from the one before n on a real frame; or at the
            // start of a loop already played once, whose earlier point is the end of the loop.
            const bool near_end = n > window_base && n - 1 >= first;
            const bool near_start = looped && n >= loopstart && n < loopstart + before;
            if (window_fits && (near_end || near_start)) {
                if (!window_filled) {
                    __builtin_memcpy(window, s.data + window_base, half * sizeof(int16_t));
                    __builtin_memcpy(window + half, s.data + loopstart, half * sizeof(int16_t));
                    window_filled = true;
                }
                uint64_t window_phase = (near_end ? phase : phase + loop_len) - window_offset;
                const int done =
#if MIREL_SIMD_X86_AVX2
                    WIDE ? four_point_run_avx2(window, buf, i, window_phase, incr, 2 * half - 1 - after) :
#endif
                         four_point_run(window, buf, i, window_phase, incr, 2 * half - 1 - after);
                if (done > i) {
                    i = done;
                    // Past the loop's last frame, the next pass wraps it.
                    phase = window_phase + window_offset;
                    continue;
                }
            }
        }
        if (n >= first + before && n <= last - after) {
            // Interior run: every point is a real frame.
            if constexpr (METHOD == 4 && !IS24) {
#if MIREL_SIMD_X86_AVX2
                if constexpr (WIDE)
                    i = four_point_run_avx2(s.data, buf, i, phase, incr, last - after);
                else
#endif
                    i = four_point_run(s.data, buf, i, phase, incr, last - after);
                if (i == MIREL_BUFSIZE)
                    break;
                n = frame_index<METHOD>(phase);
                if (n > last - after)
                    continue;
                if constexpr (windowed) {
                    // Close to the loop's end the copy takes the next four frames at once, where
                    // they still fit in it, instead of frame by frame here.
                    if (window_fits && i + 4 <= MIREL_BUFSIZE && n > window_base && n - 1 >= first &&
                        mirel_phase_index(phase - window_offset + 3 * incr) <= 2 * half - 1 - after)
                        continue;
                }
            }
            do {
                buf[i++] = kernel<METHOD>(s, n, table_row<METHOD>(phase));
                phase += incr;
                n = frame_index<METHOD>(phase);
            } while (i < MIREL_BUFSIZE && n <= last - after);
            continue;
        }
        buf[i++] = kernel<METHOD>(edge_point, n, table_row<METHOD>(phase));
        phase += incr;
    }

    if constexpr (LOOPING) {
        // Leave the phase inside the loop, as the next block (or a release) expects it.
        while (frame_index<METHOD>(phase) > last) {
            phase -= loop_len;
            looped = true;
        }
        v->has_looped = looped ? 1 : 0;
    }
    v->phase = phase;
    return i;
}

#if MIREL_SIMD_X86_AVX2
// The 4-point method on 16-bit samples, the usual case, with the wider vectors where the
// processor has them.
template <bool LOOPING> __attribute__((target("avx2"))) int four_point_avx2(mirel_rvoice_t *v, mirel_real_t *buf) noexcept
{
    return interpolate<4, false, LOOPING, true>(v, buf);
}
#endif

template <int METHOD> int dispatch_width(mirel_rvoice_t *v, mirel_real_t *buf, int looping) noexcept
{
#if MIREL_SIMD_X86_AVX2
    if (METHOD == 4 && !v->sample->data24 && mirel_simd_wide())
        return looping ? four_point_avx2<true>(v, buf) : four_point_avx2<false>(v, buf);
#endif
    if (v->sample->data24) {
        return looping ? interpolate<METHOD, true, true>(v, buf) : interpolate<METHOD, true, false>(v, buf);
    }
    return looping ? interpolate<METHOD, false, true>(v, buf) : interpolate<METHOD, false, false>(v, buf);
}

} // namespace

const mirel_interp_tables_t &mirel_interp_tables() noexcept
{
    return tables;
}

int mirel_interp_block(mirel_rvoice_t *rvoice, mirel_real_t *buf, int looping) noexcept
{
    switch (rvoice->interp_method) {
    case 0: return dispatch_width<0>(rvoice, buf, looping);
    case 1: return dispatch_width<1>(rvoice, buf, looping);
    case 7: return dispatch_width<7>(rvoice, buf, looping);
    default: return dispatch_width<4>(rvoice, buf, looping); // 4, and any unknown method
    }
}
