// Measurements on rendered audio: frequency from rising zero crossings, RMS and peak.
#pragma once

#include <cstddef>
#include <vector>

namespace mirel_test {

// Frequency in Hz from the first to the last rising zero crossing (linearly interpolated),
// skipping the first @p skip frames.
double zero_crossing_frequency(const std::vector<float> &samples, double sample_rate, size_t skip = 0);
double rms(const std::vector<float> &samples, size_t from = 0, size_t to = 0);
double peak(const std::vector<float> &samples, size_t from = 0, size_t to = 0);

} // namespace mirel_test
