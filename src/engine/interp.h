// Sample interpolation: reads a rendering voice's sample at its fixed-point phase and writes up
// to one block of frames, handling the loop and the sample end. Four methods (none, linear,
// 4-point, 7-point) over constant coefficient tables. Rendering side.
#pragma once

#include <cstdint>

#include "utils/real.h"

struct mirel_rvoice_t;

// One row per 1/256 of a frame.
constexpr int MIREL_INTERP_ROWS = 256;

// The coefficient tables, built once when the library loads.
struct mirel_interp_tables_t {
    mirel_real_t linear[MIREL_INTERP_ROWS][2]; // (1 - x, x) for points n, n+1
    mirel_real_t four[MIREL_INTERP_ROWS][4];   // Catmull-Rom cubic for points n-1 .. n+2
    mirel_real_t seven[MIREL_INTERP_ROWS][7];  // windowed sinc for points n-3 .. n+3
};

const mirel_interp_tables_t &mirel_interp_tables() noexcept;

// Phase arithmetic: 32 integer and 32 fractional bits.

// The fixed-point increment of a real phase increment (which is never negative).
inline uint64_t mirel_phase_from_real(mirel_real_t incr) noexcept
{
    uint32_t whole = static_cast<uint32_t>(incr);
    mirel_real_t frac = incr - static_cast<mirel_real_t>(whole);
    return (static_cast<uint64_t>(whole) << 32) + static_cast<uint32_t>(frac * 4294967296.0);
}

inline uint64_t mirel_phase_from_index(int32_t index) noexcept
{
    return static_cast<uint64_t>(static_cast<uint32_t>(index)) << 32;
}

// Frame indices are read as signed 32-bit values so that a phase that moved a fraction below
// frame 0 reads as -1 rather than as a huge index.
inline int32_t mirel_phase_index(uint64_t phase) noexcept
{
    return static_cast<int32_t>(static_cast<uint32_t>(phase >> 32));
}

inline int32_t mirel_phase_index_round(uint64_t phase) noexcept
{
    return mirel_phase_index(phase + 0x80000000u);
}

// Interpolates one block into buf (64 frames at most) with the voice's method, dispatching on the
// sample width and on whether this block loops. Advances the voice's phase and, for looping
// blocks, sets has_looped at the first wrap. Returns the number of frames written: always 64
// while looping; fewer when an unlooped sample ends inside the block.
int mirel_interp_block(mirel_rvoice_t *rvoice, mirel_real_t *buf, int looping) noexcept;
