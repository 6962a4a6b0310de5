// Multi-tap modulated-delay chorus. The line is allocated once at creation; parameter changes,
// the reset and processing work in place and are applied on the rendering side.
#include "engine/chorus.h"

#include <cmath>
#include <cstdlib>

#include "mirelsynth/log.h"
#include "utils/rt_log.h"

namespace
{

constexpr mirel_real_t pi = 3.141592653589793;
// Up to this depth (in frames) the taps move every 5 frames; deeper modulation moves them more
// often so that a tap never jumps too far between updates (4 frames at the deepest, 1024).
constexpr int low_mod_depth = 176;
constexpr int high_mod_depth = MIREL_CHORUS_MAX_DEPTH_FRAMES / 2;
constexpr int low_mod_rate = 5;
constexpr int high_mod_rate = 4;
// The output gains assume a fixed stereo width of 10: 1 + 10 x 0.2f.
constexpr mirel_real_t width_divisor = 3.0000000298023224;

// Sets the modulation rate and puts the read centre mod_depth + 1 frames behind the write position.
void set_center_position(mirel_chorus_t *chorus)
{
    chorus->mod_rate = low_mod_rate;
    if (chorus->mod_depth > low_mod_depth)
        chorus->mod_rate -=
            (chorus->mod_depth - low_mod_depth) * (low_mod_rate - high_mod_rate) / (high_mod_depth - low_mod_depth);

    int center = chorus->line_in - chorus->mod_depth - 1;
    if (center < 0)
        center += chorus->size;
    chorus->center_pos = center;
    // The next frame updates the taps, so the new centre is used at once.
    chorus->index_rate = chorus->mod_rate;
}

void set_oscillators(mirel_chorus_t *chorus)
{
    const int n = chorus->number_blocks;
    if (n <= 0)
        return;
    const float rate_hz = static_cast<float>(chorus->speed_hz * chorus->mod_rate);
    const float sr = static_cast<float>(chorus->samplerate);
    // Angle per update of the sine oscillators.
    const mirel_real_t w = rate_hz * (2.0 * pi) / sr;
    // Updates per period, and the triangle step that covers the 4 units of one period.
    const float period = sr / rate_hz;
    const mirel_real_t t = 4.0 / period;

    for (int i = 0; i < n; i++) {
        mirel_chorus_tap_t *tap = &chorus->voices[i];
        // The taps share the period out evenly between them.
        const float phase_deg = (360.0f / static_cast<float>(n)) * static_cast<float>(i);
        const mirel_real_t p = (2.0 * pi / 360.0) * phase_deg;
        tap->osc_a1 = 2.0 * std::cos(w);
        tap->osc_buffer1 = std::sin(p);
        tap->osc_buffer2 = std::sin(p - w);
        tap->osc_reset = std::sin(pi / 2.0 - w);

        // Triangle phase on a 0..4 ramp: rising from 0 to 1, falling from 1 to -1, rising to 0.
        const mirel_real_t r = 4.0 * i / n;
        if (r < 1.0) {
            tap->tri_val = r;
            tap->tri_incr = t;
        } else if (r < 3.0) {
            tap->tri_val = 2.0 - r;
            tap->tri_incr = -t;
        } else {
            tap->tri_val = r - 4.0;
            tap->tri_incr = t;
        }
    }
}

inline mirel_real_t step_sine(mirel_chorus_tap_t *tap) noexcept
{
    mirel_real_t y = tap->osc_a1 * tap->osc_buffer1 - tap->osc_buffer2;
    tap->osc_buffer2 = tap->osc_buffer1;
    // Rounding can push the recurrence past its peaks; pin it there and restart the phase.
    if (y >= 1.0) {
        y = 1.0;
        tap->osc_buffer2 = tap->osc_reset;
    }
    if (y <= -1.0) {
        y = -1.0;
        tap->osc_buffer2 = -tap->osc_reset;
    }
    tap->osc_buffer1 = y;
    return y;
}

inline mirel_real_t step_triangle(mirel_chorus_tap_t *tap) noexcept
{
    tap->tri_val += tap->tri_incr;
    if (tap->tri_val >= 1.0) {
        tap->tri_incr = -tap->tri_incr;
        return 1.0;
    }
    if (tap->tri_val <= -1.0) {
        tap->tri_incr = -tap->tri_incr;
        return -1.0;
    }
    return tap->tri_val;
}

// One block. N is the tap count when it is small and fixed (0: any count, read from the chorus):
// then the taps' read positions and interpolation states stay in registers through the block
// instead of going through memory from frame to frame, the same operations in the same order.
template <bool mix, int N>
void process_taps(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left, mirel_real_t *out_right) noexcept
{
    const int count = N > 0 ? N : chorus->number_blocks;
    constexpr int capacity = N > 0 ? N : MIREL_CHORUS_MAX_BLOCKS;
    mirel_chorus_tap_t *const taps = chorus->voices;
    mirel_real_t *const line = chorus->line;
    const int size = chorus->size;
    const bool triangle = chorus->type == MIREL_CHORUS_MOD_TRIANGLE;
    const mirel_real_t depth = chorus->mod_depth;
    const int mod_rate = chorus->mod_rate;
    const mirel_real_t wet1 = chorus->wet1, wet2 = chorus->wet2;
    mirel_real_t center_pos = chorus->center_pos;
    int index_rate = chorus->index_rate;
    int line_in = chorus->line_in;
    int line_out[capacity];
    mirel_real_t frac[capacity], state[capacity];
    for (int i = 0; i < count; i++) {
        line_out[i] = taps[i].line_out;
        frac[i] = taps[i].frac_pos;
        state[i] = taps[i].interp_buffer;
    }

    for (int k = 0; k < MIREL_BUFSIZE; k++) {
        // Read the input first: the mixer may pass the send buffer as the left output too.
        const mirel_real_t x = in[k];
        const bool update = ++index_rate >= mod_rate;

        mirel_real_t even = 0.0, odd = 0.0, v = 0.0;
        for (int i = 0; i < count; i++) {
            int n;
            if (update) {
                const mirel_real_t y = triangle ? step_triangle(&taps[i]) : step_sine(&taps[i]);
                const mirel_real_t p = center_pos + y * depth;
                if (p >= 0.0) {
                    const int whole = static_cast<int>(p);
                    n = whole;
                    if (n >= size)
                        n -= size;
                    frac[i] = p - whole;
                } else {
                    const int whole = static_cast<int>(p - 1.0);
                    n = size + whole;
                    frac[i] = p - whole;
                }
            } else {
                n = line_out[i];
            }
            int next = n + 1;
            if (next >= size)
                next = 0;
            line_out[i] = next;
            v = line[n] + frac[i] * (line[next] - state[i]);
            state[i] = v;
            if (i & 1)
                odd += v;
            else
                even += v;
        }

        if (update) {
            center_pos += mod_rate;
            if (center_pos >= size)
                center_pos -= size;
            index_rate = 0;
        }
        // With an odd count the even side has one tap more; the last tap feeds both to balance them.
        if ((count & 1) && count > 2)
            odd += v;

        line[line_in] = x;
        if (++line_in >= size)
            line_in = 0;

        const mirel_real_t l_out = even * wet1 + odd * wet2;
        const mirel_real_t r_out = odd * wet1 + even * wet2;
        if (mix) {
            out_left[k] += l_out;
            out_right[k] += r_out;
        } else {
            out_left[k] = l_out;
            out_right[k] = r_out;
        }
    }

    for (int i = 0; i < count; i++) {
        taps[i].line_out = line_out[i];
        taps[i].frac_pos = frac[i];
        taps[i].interp_buffer = state[i];
    }
    chorus->center_pos = center_pos;
    chorus->index_rate = index_rate;
    chorus->line_in = line_in;
}

template <bool mix>
void process(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left, mirel_real_t *out_right) noexcept
{
    switch (chorus->number_blocks) {
    case 1: process_taps<mix, 1>(chorus, in, out_left, out_right); break;
    case 2: process_taps<mix, 2>(chorus, in, out_left, out_right); break;
    case 3: process_taps<mix, 3>(chorus, in, out_left, out_right); break;
    case 4: process_taps<mix, 4>(chorus, in, out_left, out_right); break;
    default: process_taps<mix, 0>(chorus, in, out_left, out_right); break;
    }
}

} // namespace

mirel_chorus_t *new_mirel_chorus(mirel_real_t samplerate)
{
    auto *chorus = static_cast<mirel_chorus_t *>(std::calloc(1, sizeof(mirel_chorus_t)));
    if (!chorus) {
        mirel_log(MIREL_LOG_FATAL, "chorus: Out of memory");
        return nullptr;
    }
    chorus->samplerate = samplerate;
    chorus->mod_depth = 0;
    chorus->size = MIREL_CHORUS_LINE_SIZE;
    chorus->line = static_cast<mirel_real_t *>(std::calloc(static_cast<size_t>(chorus->size), sizeof(mirel_real_t)));
    if (!chorus->line) {
        std::free(chorus);
        return nullptr;
    }
    for (auto &tap : chorus->voices) {
        tap.frac_pos = 0.0;
        tap.interp_buffer = 0.0;
    }
    chorus->line_in = 0;
    set_center_position(chorus);
    return chorus;
}

void delete_mirel_chorus(mirel_chorus_t *chorus)
{
    if (!chorus)
        return;
    std::free(chorus->line);
    std::free(chorus);
}

void mirel_chorus_reset(mirel_chorus_t *chorus) noexcept
{
    if (!chorus)
        return;
    for (int i = 0; i < chorus->size; i++)
        chorus->line[i] = 0.0;
    for (auto &tap : chorus->voices) {
        tap.frac_pos = 0.0;
        tap.interp_buffer = 0.0;
    }
}

void mirel_chorus_set(mirel_chorus_t *chorus, int which, int number_blocks, mirel_real_t level, mirel_real_t speed_hz,
                      mirel_real_t depth_ms, int type) noexcept
{
    if (!chorus)
        return;
    if (which & MIREL_CHORUS_SET_NR)
        chorus->number_blocks = number_blocks;
    if (which & MIREL_CHORUS_SET_LEVEL)
        chorus->level = level;
    if (which & MIREL_CHORUS_SET_SPEED)
        chorus->speed_hz = speed_hz;
    if (which & MIREL_CHORUS_SET_DEPTH)
        chorus->depth_ms = depth_ms;
    if (which & MIREL_CHORUS_SET_TYPE)
        chorus->type = type;

    // Effect parameters are repaired rather than rejected: the unit must keep running.
    if (chorus->number_blocks < 0) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: number blocks must be >=0! Setting value to 0.");
        chorus->number_blocks = 0;
    } else if (chorus->number_blocks > MIREL_CHORUS_MAX_BLOCKS) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: number blocks larger than max. allowed! Setting value to %d.",
                     MIREL_CHORUS_MAX_BLOCKS);
        chorus->number_blocks = MIREL_CHORUS_MAX_BLOCKS;
    }

    if (chorus->speed_hz < MIREL_CHORUS_MIN_SPEED_HZ) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: speed is too low (min %f)! Setting value to min.",
                     MIREL_CHORUS_MIN_SPEED_HZ);
        chorus->speed_hz = MIREL_CHORUS_MIN_SPEED_HZ;
    } else if (chorus->speed_hz > MIREL_CHORUS_MAX_SPEED_HZ) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: speed must be below %f Hz! Setting value to max.",
                     MIREL_CHORUS_MAX_SPEED_HZ);
        chorus->speed_hz = MIREL_CHORUS_MAX_SPEED_HZ;
    }

    if (chorus->depth_ms < 0.0) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: depth must be positive! Setting value to 0.");
        chorus->depth_ms = 0.0;
    }

    if (chorus->level < 0.0) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: level must be positive! Setting value to 0.");
        chorus->level = 0.0;
    } else if (chorus->level > MIREL_CHORUS_MAX_LEVEL) {
        // Far above any useful level, so a quiet one is safer than the maximum.
        mirel_log_rt(MIREL_LOG_WARN, "chorus: level must be < 10. A reasonable level is << 1! Setting it to 0.1.");
        chorus->level = 0.1;
    }

    // Peak-to-peak depth in frames; the line holds at most MIREL_CHORUS_MAX_DEPTH_FRAMES.
    const mirel_real_t depth_frames = chorus->depth_ms / 1000.0 * chorus->samplerate;
    int depth;
    if (depth_frames > MIREL_CHORUS_MAX_DEPTH_FRAMES) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: Too high depth. Setting it to max (%d).", MIREL_CHORUS_MAX_DEPTH_FRAMES);
        // Store the reachable depth so that setting another parameter does not warn again.
        chorus->depth_ms = 2.048e6 / chorus->samplerate;
        depth = MIREL_CHORUS_MAX_DEPTH_FRAMES;
    } else {
        depth = depth_frames >= 0.0 ? static_cast<int>(depth_frames) : 0;
    }
    chorus->mod_depth = depth / 2;

    set_center_position(chorus);
    set_oscillators(chorus);

    if (chorus->type > MIREL_CHORUS_MOD_TRIANGLE) {
        mirel_log_rt(MIREL_LOG_WARN, "chorus: Unknown modulation type. Using sinewave.");
        chorus->type = MIREL_CHORUS_MOD_SINE;
    }

    // A single tap is made stereo by feeding it to the right side inverted.
    if (chorus->number_blocks < 2) {
        chorus->wet1 = chorus->level;
        chorus->wet2 = -chorus->level;
    } else {
        chorus->wet1 = 5.5 * chorus->level / width_divisor;
        chorus->wet2 = -4.5 * chorus->level / width_divisor;
    }
}

void mirel_chorus_process_mix(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left,
                              mirel_real_t *out_right) noexcept
{
    process<true>(chorus, in, out_left, out_right);
}

void mirel_chorus_process_replace(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left,
                                  mirel_real_t *out_right) noexcept
{
    process<false>(chorus, in, out_left, out_right);
}
