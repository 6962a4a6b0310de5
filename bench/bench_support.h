// Helpers shared by the benchmarks.
#pragma once

#include <cstdio>

#include "mirelsynth.h"

namespace mirel_bench
{

constexpr const char *timgm_path = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Whether TimGM6mb is installed; when not, @p state is skipped with a message.
template <typename State> bool have_timgm(State &state)
{
    FILE *f = std::fopen(timgm_path, "rb");
    if (f == nullptr) {
        state.SkipWithError("TimGM6mb.sf2 is not installed");
        return false;
    }
    std::fclose(f);
    return true;
}

// Silences the library's log at every level.
inline void quiet_log()
{
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_DEBUG; level++)
        mirel_set_log_function(level, nullptr, nullptr);
}

} // namespace mirel_bench
