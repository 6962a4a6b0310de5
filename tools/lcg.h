// A small linear congruential generator for the programs that compute MIDI files: the files
// must come out the same everywhere, so they cannot depend on the C library's generator.
#pragma once

#include <cstdint>

namespace mirel_tools
{

struct lcg {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
    bool chance(int percent) { return range(0, 99) < percent; }
};

} // namespace mirel_tools
