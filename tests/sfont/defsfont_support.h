// Helpers shared by the default SoundFont tests: a synthesizer with its settings, loading of
// generated files, the voice list, rendering and a pitch estimate of rendered audio.
#pragma once

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "sfont/sf2_font.h"
#include "sfont/sfont.h"

namespace mirel_test
{

// A synthesizer without reverb and chorus, made from its own settings; integer settings may be
// given as (name, value) pairs.
class TestSynth
{
  public:
    explicit TestSynth(std::initializer_list<std::pair<const char *, int>> ints = {})
    {
        settings_ = new_mirel_settings();
        mirel_settings_setint(settings_, "synth.reverb.active", 0);
        mirel_settings_setint(settings_, "synth.chorus.active", 0);
        for (const auto &kv : ints)
            mirel_settings_setint(settings_, kv.first, kv.second);
        synth_ = new_mirel_synth(settings_);
    }
    ~TestSynth()
    {
        delete_mirel_synth(synth_);
        delete_mirel_settings(settings_);
    }
    TestSynth(const TestSynth &) = delete;
    TestSynth &operator=(const TestSynth &) = delete;

    mirel_synth_t *get() const { return synth_; }
    operator mirel_synth_t *() const { return synth_; }
    mirel_settings_t *settings() const { return settings_; }

    // Deletes the synthesizer now (the settings stay).
    void reset()
    {
        delete_mirel_synth(synth_);
        synth_ = nullptr;
    }

    // The playing voices, in pool order.
    std::vector<mirel_voice_t *> voices() const
    {
        std::vector<mirel_voice_t *> buf(1024, nullptr);
        mirel_synth_get_voicelist(synth_, buf.data(), static_cast<int>(buf.size()), -1);
        std::vector<mirel_voice_t *> out;
        for (mirel_voice_t *v : buf) {
            if (v == nullptr)
                break;
            out.push_back(v);
        }
        return out;
    }

    // Renders @p frames frames; returns the left channel.
    std::vector<float> render(int frames)
    {
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        mirel_synth_write_float(synth_, frames, left.data(), 0, 1, right.data(), 0, 1);
        return left;
    }

  private:
    mirel_settings_t *settings_ = nullptr;
    mirel_synth_t *synth_ = nullptr;
};

// The default SoundFont's record behind a loaded SoundFont.
inline mirel_sf2_font_t *sf2_font(mirel_synth_t *synth, int id)
{
    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
    return sfont ? static_cast<mirel_sf2_font_t *>(mirel_sfont_get_data(sfont)) : nullptr;
}

inline double peak(const std::vector<float> &x)
{
    double p = 0.0;
    for (float v : x)
        p = std::max(p, std::fabs(static_cast<double>(v)));
    return p;
}

// The fundamental frequency of @p x (sampled at @p rate) between @p fmin and @p fmax, from the
// normalised autocorrelation with parabolic refinement of its best lag. 0 without a clear peak.
inline double estimate_pitch(const std::vector<float> &x, double rate, double fmin = 40.0, double fmax = 2000.0)
{
    const int n = static_cast<int>(x.size());
    const int min_lag = static_cast<int>(rate / fmax);
    const int max_lag = std::min(static_cast<int>(rate / fmin), n / 2);
    std::vector<double> r(static_cast<size_t>(max_lag + 2), 0.0);
    for (int lag = min_lag; lag <= max_lag + 1; lag++) {
        double s = 0.0, e0 = 0.0, e1 = 0.0;
        for (int i = 0; i + lag < n; i++) {
            s += static_cast<double>(x[i]) * x[i + lag];
            e0 += static_cast<double>(x[i]) * x[i];
            e1 += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        r[static_cast<size_t>(lag)] = (e0 > 0 && e1 > 0) ? s / std::sqrt(e0 * e1) : 0.0;
    }
    // The first lag whose correlation comes close to the best one: the period, not a multiple.
    double best = 0.0;
    for (int lag = min_lag + 1; lag <= max_lag; lag++)
        best = std::max(best, r[static_cast<size_t>(lag)]);
    if (best < 0.5)
        return 0.0;
    for (int lag = min_lag + 1; lag <= max_lag; lag++) {
        const double a = r[static_cast<size_t>(lag - 1)], b = r[static_cast<size_t>(lag)],
                     c = r[static_cast<size_t>(lag + 1)];
        if (b >= 0.9 * best && b >= a && b >= c) {
            const double denom = a - 2 * b + c;
            const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
            return rate / (lag + shift);
        }
    }
    return 0.0;
}

} // namespace mirel_test
