// A voice mixed into all its outputs in one pass must add exactly what mixing one output after
// the other adds, bit for bit.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rvoice.h"

namespace {

/* One pass into every output */

// Output entries of a voice: where each maps and its gains before and after the mix.
struct MixCase {
    const char *name;
    int mapping[MIREL_RVOICE_MAX_BUFS];
    double current[MIREL_RVOICE_MAX_BUFS];
    double target[MIREL_RVOICE_MAX_BUFS];
    int first_block, frames;
};

const MixCase mix_cases[] = {
    {"four outputs, gains gliding", {0, 1, 2, 3}, {0.5, 0.25, 0.0, 0.125}, {0.75, 0.0, 0.3, 0.125}, 0, 200},
    {"two entries into one output", {0, 0, 2, 3}, {0.5, 0.25, 0.1, 0.0}, {0.25, 0.5, 0.1, 0.0}, 1, 150},
    {"three into one, one fading out", {1, 1, 1, 3}, {0.5, 0.3, 0.0, 0.2}, {0.0, 0.3, 0.6, 0.2}, 0, 256},
    {"short run inside the first block", {0, 1, 2, 3}, {0.1, 0.2, 0.3, 0.4}, {0.4, 0.3, 0.2, 0.1}, 2, 10},
    {"silent and unmapped entries", {0, -1, 7, 2}, {0.0, 0.5, 0.5, 0.9}, {0.0, 0.5, 0.5, 0.0}, 0, 128},
};

TEST(MixInOnePass, AddsWhatEachEntryWouldAddOnItsOwn)
{
    for (const MixCase &c : mix_cases) {
        SCOPED_TRACE(c.name);
        mirel_rvoice_t v{};
        v.buffer_count = MIREL_RVOICE_MAX_BUFS;
        for (int b = 0; b < MIREL_RVOICE_MAX_BUFS; b++)
            v.buffers[b] = {c.current[b], c.target[b], c.mapping[b]};
        std::vector<double> samples(256);
        for (int i = 0; i < 256; i++)
            samples[i] = std::sin(i * 0.37) * 1000.0 + i;
        std::vector<std::vector<double>> got(4, std::vector<double>(256)), want(4);
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 256; i++)
                got[k][i] = 0.001 * (k + 1) * i;
        for (int k = 0; k < 4; k++)
            want[k] = got[k];
        // The reference: entry after entry, each with its glide over the first block.
        const int offset = c.first_block * MIREL_BUFSIZE;
        for (int b = 0; b < MIREL_RVOICE_MAX_BUFS; b++) {
            const int m = c.mapping[b];
            if (m < 0 || m >= 4 || (c.current[b] == 0.0 && c.target[b] == 0.0))
                continue;
            const double step = (c.target[b] - c.current[b]) / MIREL_BUFSIZE;
            for (int j = 0; j < c.frames; j++) {
                double gain = j < MIREL_BUFSIZE ? c.current[b] + j * step : c.target[b];
                if (j >= MIREL_BUFSIZE && c.target[b] <= 0.0)
                    continue;
                want[m][offset + j] += gain * samples[offset + j];
            }
        }
        double *dest[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
        mirel_rvoice_mix(&v, samples.data(), c.first_block, c.frames, dest, 4);
        for (int k = 0; k < 4; k++)
            ASSERT_EQ(std::memcmp(got[k].data(), want[k].data(), 256 * sizeof(double)), 0) << "output " << k;
        for (int b = 0; b < MIREL_RVOICE_MAX_BUFS; b++) {
            const int m = c.mapping[b];
            if (m >= 0 && m < 4 && (c.current[b] != 0.0 || c.target[b] != 0.0)) {
                EXPECT_EQ(v.buffers[b].current_amp, c.target[b]) << "entry " << b;
            }
        }
    }
}

} // namespace
