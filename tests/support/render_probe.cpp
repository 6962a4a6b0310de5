#include "support/render_probe.h"

#include <cmath>

namespace mirel_test {

double zero_crossing_frequency(const std::vector<float> &samples, double sample_rate, size_t skip)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = skip + 1; i < samples.size(); i++) {
        float a = samples[i - 1], b = samples[i];
        if (a < 0.0f && b >= 0.0f) {
            double at = static_cast<double>(i - 1) + a / static_cast<double>(a - b);
            if (first < 0.0)
                first = at;
            else
                crossings++;
            last = at;
        }
    }
    if (crossings == 0)
        return 0.0;
    return crossings * sample_rate / (last - first);
}

double rms(const std::vector<float> &samples, size_t from, size_t to)
{
    if (to == 0 || to > samples.size())
        to = samples.size();
    double sum = 0.0;
    for (size_t i = from; i < to; i++)
        sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

double peak(const std::vector<float> &samples, size_t from, size_t to)
{
    if (to == 0 || to > samples.size())
        to = samples.size();
    // A comparison rather than std::fmax (which also passes over NaN, as this does): GCC 12's
    // vectorizer stops with an internal error on the fmax reduction when building for AArch64.
    double m = 0.0;
    for (size_t i = from; i < to; i++) {
        const double v = std::fabs(static_cast<double>(samples[i]));
        m = m < v ? v : m;
    }
    return m;
}

} // namespace mirel_test
