// The song set used to measure the synthesizer: General MIDI songs of ordinary density and
// dense stress songs, all computed from fixed seeds so every build writes the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel_tools
{

struct SetSong {
    std::string name;          // file name without ".mid"
    std::string description;   // one line
    std::vector<uint8_t> smf;  // the Standard MIDI File
};

// Every song of the set, in a fixed order: the ordinary songs first, then the dense ones.
std::vector<SetSong> song_set();

} // namespace mirel_tools
