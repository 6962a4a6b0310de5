// Voices rendered side by side must sound exactly as voices rendered one by one: the main
// filters in lanes against the per-voice filter, a voice mixed into all its outputs in one pass
// against one output after the other, and whole songs through the batching mixer against the
// per-voice mixer, bit for bit, with the wide vector instructions and without.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "engine/rvoice.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "synth/synth.h"
#include "synth/synth_private.h"

namespace {

// Restores the vector instruction switch when a test ends.
struct SimdSwitch {
    explicit SimdSwitch(bool on) : saved(mirel_rvoice_simd_enabled) { mirel_rvoice_simd_enabled = on; }
    ~SimdSwitch() { mirel_rvoice_simd_enabled = saved; }
    bool saved;
};

/* The filter lanes against the per-voice filter */

// The main filter's state at the start of a block.
struct FilterCase {
    const char *name;
    int type;
    int flags;
    double cents;      // cutoff the coefficients were made for
    double q;          // current linear Q
    double fres_incr;  // cutoff glide per frame
    int fres_count;    // frames of cutoff glide left
    double q_incr;     // Q glide per frame
    int q_count;       // frames of Q glide left
    double amp, amp_incr;
};

const FilterCase filter_cases[] = {
    {"steady", MIREL_FILTER_LOWPASS, 0, 9000, 0.7, 0, 0, 0, 0, 0.5, 0.001},
    {"resonant steady", MIREL_FILTER_LOWPASS, 0, 6000, 8.0, 0, 0, 0, 0, 1.0, 0.0},
    {"cutoff glide ends inside the block", MIREL_FILTER_LOWPASS, 0, 7000, 2.0, 13.5, 20, 0, 0, 0.8, -0.002},
    {"cutoff glide beyond the block", MIREL_FILTER_LOWPASS, 0, 12000, 3.0, -9.25, 300, 0, 0, 0.3, 0.0},
    {"glide down to the table's bottom", MIREL_FILTER_LOWPASS, 0, 1600, 1.0, -7.0, 64, 0, 0, 0.6, 0.0},
    {"Q glide", MIREL_FILTER_LOWPASS, 0, 8000, 1.0, 0, 0, 0.05, 64, 0.7, 0.001},
    {"Q glide cut at the minimum", MIREL_FILTER_LOWPASS, 0, 8000, 0.2, 3.0, 64, -0.01, 64, 0.7, 0.0},
    {"both glide, different lengths", MIREL_FILTER_LOWPASS, 0, 5000, 4.0, 21.0, 40, -0.03, 50, 1.0, -0.01},
    {"high-pass glide", MIREL_FILTER_HIGHPASS, 0, 4000, 2.0, 11.0, 100, 0, 0, 0.9, 0.0},
    {"no gain compensation", MIREL_FILTER_LOWPASS, MIREL_FILTER_NO_GAIN_AMP, 9000, 6.0, -4.5, 64, 0.02, 64, 0.4, 0.0},
    // Slow glides stay on one table entry for several frames, and cross to the next one at odd
    // and even frames.
    {"slow cutoff glide", MIREL_FILTER_LOWPASS, 0, 6000.75, 2.0, 0.15, 300, 0, 0, 0.5, 0.0},
    {"slow glide down, ends inside the block", MIREL_FILTER_LOWPASS, 0, 8000.1, 1.5, -0.4, 23, 0, 0, 0.7, 0.001},
    {"slow glide with a short Q glide", MIREL_FILTER_LOWPASS, 0, 7000.5, 3.0, 0.3, 64, 0.02, 9, 0.6, 0.0},
    {"slow high-pass glide", MIREL_FILTER_HIGHPASS, 0, 3000.9, 2.5, 0.55, 128, 0, 0, 0.8, -0.001},
    {"slow glide, no gain compensation", MIREL_FILTER_LOWPASS, MIREL_FILTER_NO_GAIN_AMP, 5000.2, 5.0, -0.2, 64, 0, 0,
     0.4, 0.0},
};

class FilterLanes : public ::testing::Test {
protected:
    FilterLanes() : sincos(MIREL_SINCOS_SIZE) { mirel_filter_sincos_fill(sincos.data(), 44100.0); }

    // A voice whose filter starts the block in the state of case c, after a block of history.
    void make(const FilterCase &c, int seed, mirel_rvoice_t *v, std::vector<double> &buf)
    {
        *v = mirel_rvoice_t{};
        mirel_filter_t &f = v->filter;
        f.type = c.type;
        f.flags = c.flags;
        mirel_filter_set_sincos(&f, sincos.data());
        // Coefficients as the block before left them, for a slightly different cutoff.
        const int k = static_cast<int>(c.cents) - 37 - MIREL_SINCOS_MIN_CENTS;
        f.a1 = -1.5f + 0.01f * seed;
        f.a2 = 0.6f;
        f.b02 = 0.05f * static_cast<float>(sincos[k].sin_w);
        f.b1 = 2.0f * f.b02;
        f.last_fres = c.cents;
        f.q_lin = c.q;
        f.fres_incr = c.fres_incr;
        f.fres_incr_count = c.fres_count;
        f.q_incr = c.q_incr;
        f.q_incr_count = c.q_count;
        f.hist1 = 0.25 * seed;
        f.hist2 = -0.125 * seed;
        f.amp = c.amp;
        f.amp_incr = c.amp_incr;
        buf.resize(MIREL_BUFSIZE);
        uint32_t x = 12345u + 977u * static_cast<uint32_t>(seed);
        for (double &s : buf) {
            x = x * 1664525u + 1013904223u;
            s = (static_cast<int32_t>(x >> 8) - (1 << 23)) * 1.0;
        }
    }

    static void expect_same_filter(const mirel_filter_t &a, const mirel_filter_t &b)
    {
        EXPECT_EQ(a.a1, b.a1);
        EXPECT_EQ(a.a2, b.a2);
        EXPECT_EQ(a.b1, b.b1);
        EXPECT_EQ(a.b02, b.b02);
        EXPECT_EQ(a.hist1, b.hist1);
        EXPECT_EQ(a.hist2, b.hist2);
        EXPECT_EQ(a.amp, b.amp);
        EXPECT_EQ(a.last_fres, b.last_fres);
        EXPECT_EQ(a.q_lin, b.q_lin);
        EXPECT_EQ(a.fres_incr_count, b.fres_incr_count);
        EXPECT_EQ(a.q_incr_count, b.q_incr_count);
        // What the coefficients were computed for (NaN included).
        EXPECT_EQ(std::memcmp(&a.coef_cents, &b.coef_cents, sizeof a.coef_cents), 0);
        EXPECT_EQ(std::memcmp(&a.coef_q, &b.coef_q, sizeof a.coef_q), 0);
    }

    // Every case in every lane position of groups of every size, for two blocks in a row.
    void check_all_groupings()
    {
        const int n = static_cast<int>(std::size(filter_cases));
        for (int count = 1; count <= MIREL_RVOICE_BATCH; count++) {
            for (int first = 0; first < n; first++) {
                std::vector<mirel_rvoice_t> lanes(count), alone(count);
                std::vector<std::vector<double>> lane_bufs(count), alone_bufs(count);
                std::string names;
                for (int l = 0; l < count; l++) {
                    const FilterCase &c = filter_cases[(first + 3 * l) % n];
                    names += std::string(c.name) + " | ";
                    make(c, l + 1, &lanes[l], lane_bufs[l]);
                    make(c, l + 1, &alone[l], alone_bufs[l]);
                }
                SCOPED_TRACE(names);
                for (int block = 0; block < 2; block++) {
                    std::vector<mirel_rvoice_t *> voices;
                    std::vector<double *> bufs;
                    for (int l = 0; l < count; l++) {
                        ASSERT_TRUE(mirel_rvoice_filter_in_lanes(&lanes[l]));
                        voices.push_back(&lanes[l]);
                        bufs.push_back(lane_bufs[l].data());
                        mirel_rvoice_filter(&alone[l], alone_bufs[l].data(), MIREL_BUFSIZE);
                    }
                    mirel_rvoice_filter_lanes(voices.data(), bufs.data(), count);
                    for (int l = 0; l < count; l++) {
                        SCOPED_TRACE(l);
                        ASSERT_EQ(std::memcmp(lane_bufs[l].data(), alone_bufs[l].data(), sizeof(double) * MIREL_BUFSIZE),
                                  0);
                        expect_same_filter(lanes[l].filter, alone[l].filter);
                    }
                }
            }
        }
    }

    std::vector<mirel_filter_sincos_t> sincos;
};

TEST_F(FilterLanes, MatchThePerVoiceFilterBitForBit)
{
    check_all_groupings();
}

TEST_F(FilterLanes, PortableCodeMatchesThePerVoiceFilterBitForBit)
{
    SimdSwitch portable(false);
    check_all_groupings();
}

TEST_F(FilterLanes, OffOrFlatFiltersStayWithThePerVoiceCode)
{
    mirel_rvoice_t v{};
    v.filter.type = MIREL_FILTER_DISABLED;
    v.filter.q_lin = 1.0;
    EXPECT_FALSE(mirel_rvoice_filter_in_lanes(&v));
    v.filter.type = MIREL_FILTER_LOWPASS;
    v.filter.q_lin = 0.0005;
    EXPECT_FALSE(mirel_rvoice_filter_in_lanes(&v));
    v.filter.q_lin = 0.001;
    EXPECT_TRUE(mirel_rvoice_filter_in_lanes(&v));
}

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
    for (int run = 0; run < 2 * static_cast<int>(std::size(mix_cases)); run++) {
        const MixCase &c = mix_cases[run / 2];
        SimdSwitch wide(run % 2 == 0);
        SCOPED_TRACE(testing::Message() << c.name << (run % 2 == 0 ? ", wide vectors" : ", portable code"));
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

// Two voices mixed in one pass: when both hold their gains and share an output, the outputs get
// exactly voice a's pass followed by voice b's (an output only one of them feeds gets that
// voice's product alone); otherwise nothing is done.
struct PairCase {
    const char *name;
    int mapping_a[MIREL_RVOICE_MAX_BUFS], mapping_b[MIREL_RVOICE_MAX_BUFS];
    double current_b[MIREL_RVOICE_MAX_BUFS];
    bool paired;
};

const PairCase pair_cases[] = {
    {"same outputs, gains held", {0, 1, 2, 3}, {0, 1, 2, 3}, {0.3, 0.6, 0.2, 0.1}, true},
    {"one output fewer on both", {0, 1, -1, 3}, {0, 1, -1, 3}, {0.3, 0.6, 0.2, 0.1}, true},
    {"a gain of b glides", {0, 1, 2, 3}, {0, 1, 2, 3}, {0.3, 0.5, 0.2, 0.1}, false},
    {"outputs in another order", {0, 1, 2, 3}, {1, 0, 2, 3}, {0.3, 0.6, 0.2, 0.1}, true},
    {"b sends to fewer outputs", {0, 1, 2, 3}, {0, 1, 2, -1}, {0.3, 0.6, 0.2, 0.1}, true},
    {"each feeds an output the other does not", {0, -1, 2, 3}, {0, 1, 2, -1}, {0.3, 0.6, 0.2, 0.1}, true},
    {"no output in common", {0, 1, -1, -1}, {-1, -1, 2, 3}, {0.3, 0.6, 0.2, 0.1}, false},
    {"two entries of a share an output", {0, 0, 2, 3}, {0, 0, 2, 3}, {0.3, 0.6, 0.2, 0.1}, false},
};

TEST(MixInOnePass, TwoVoicesAddWhatEachWouldAddInTurn)
{
    const double gains_a[MIREL_RVOICE_MAX_BUFS] = {0.5, 0.25, 0.75, 0.125};
    const double gains_b[MIREL_RVOICE_MAX_BUFS] = {0.3, 0.6, 0.2, 0.1};
    for (int run = 0; run < 2 * static_cast<int>(std::size(pair_cases)); run++) {
        const PairCase &c = pair_cases[run / 2];
        SimdSwitch wide(run % 2 == 0);
        SCOPED_TRACE(testing::Message() << c.name << (run % 2 == 0 ? ", wide vectors" : ", portable code"));
        mirel_rvoice_t a{}, b{};
        a.buffer_count = b.buffer_count = MIREL_RVOICE_MAX_BUFS;
        for (int k = 0; k < MIREL_RVOICE_MAX_BUFS; k++) {
            a.buffers[k] = {gains_a[k], gains_a[k], c.mapping_a[k]};
            b.buffers[k] = {c.current_b[k], gains_b[k], c.mapping_b[k]};
        }
        mirel_rvoice_t a_alone = a, b_alone = b;
        const int frames = 131;
        std::vector<double> xa(frames), xb(frames);
        for (int i = 0; i < frames; i++) {
            xa[i] = std::sin(i * 0.37) * 1000.0 + i;
            xb[i] = std::cos(i * 0.11) * 333.3 - i;
        }
        std::vector<std::vector<double>> got(4, std::vector<double>(frames)), want;
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < frames; i++)
                got[k][i] = 0.001 * (k + 1) * i;
        want = got;
        double *dest[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
        double *want_dest[4] = {want[0].data(), want[1].data(), want[2].data(), want[3].data()};
        const std::vector<std::vector<double>> before = got;

        const bool paired = mirel_rvoice_mix_pair(&a, xa.data(), &b, xb.data(), frames, dest, 4);
        ASSERT_EQ(paired, c.paired);
        if (!paired) {
            EXPECT_EQ(got, before);
            continue;
        }
        mirel_rvoice_mix(&a_alone, xa.data(), 0, frames, want_dest, 4);
        mirel_rvoice_mix(&b_alone, xb.data(), 0, frames, want_dest, 4);
        for (int k = 0; k < 4; k++)
            ASSERT_EQ(std::memcmp(got[k].data(), want[k].data(), frames * sizeof(double)), 0) << "output " << k;
    }
}

/* Whole songs: the batching mixer against the per-voice mixer */

// A synthesizer with presets that exercise what the lanes must get right: resonant filters whose
// cutoff an LFO and an envelope sweep, Q and cutoff changes by controller, loops, a sample that
// ends, a start-on-release sample, a high-pass custom filter, reverb and chorus.
class BatchedSong : public ::testing::Test {
protected:
    struct Setup {
        bool batch;
        bool simd;
        bool custom_highpass;
    };

    // The float output of every call, and the mixer's last rendered blocks after each call in
    // full precision (the float output would hide differences in the last bits).
    struct Output {
        std::vector<float> out;
        std::vector<double> mixed;
    };

    Output render(const Setup &setup)
    {
        SimdSwitch simd(setup.simd);
        mirel_settings_t *settings = new_mirel_settings();
        mirel_settings_setint(settings, "synth.polyphony", 64);
        mirel_synth_t *synth = new_mirel_synth(settings);
        EXPECT_NE(synth, nullptr);
        auto font = std::make_unique<mirel_test::HostSoundFont>();

        mirel_test::HostPreset swept;
        swept.name = "swept";
        swept.program = 0;
        swept.data = mirel_test::sine_period(100, 12000.0);
        swept.gens = {{MIREL_GEN_FILTERFC, 6000.0f}, {MIREL_GEN_FILTERQ, 180.0f},
                      {MIREL_GEN_MODLFOTOFILTERFC, 3000.0f}, {22 /* mod LFO frequency */, 1500.0f},
                      {MIREL_GEN_REVERBSEND, 400.0f}, {MIREL_GEN_CHORUSSEND, 600.0f}};
        font->add_preset(swept);

        mirel_test::HostPreset enveloped;
        enveloped.name = "enveloped";
        enveloped.program = 1;
        enveloped.data = mirel_test::sine_period(300, 9000.0);
        enveloped.gens = {{MIREL_GEN_FILTERFC, 3000.0f},     {MIREL_GEN_FILTERQ, 60.0f},
                          {MIREL_GEN_MODENVTOFILTERFC, 6000.0f}, {26 /* mod env attack */, -2000.0f},
                          {28 /* mod env decay */, -1000.0f},   {29 /* mod env sustain */, 500.0f}};
        font->add_preset(enveloped);

        // Unlooped: ends while the others play on.
        mirel_test::HostPreset shot;
        shot.name = "shot";
        shot.program = 2;
        shot.looped = false;
        for (int i = 0; i < 7000; i++)
            shot.data.push_back(static_cast<int16_t>((i * 7919) % 30000 - 15000));
        shot.gens = {{MIREL_GEN_FILTERFC, 9000.0f}};
        font->add_preset(shot);

        mirel_test::HostPreset waiting;
        waiting.name = "waiting";
        waiting.program = 3;
        waiting.data = mirel_test::sine_period(150, 8000.0);
        waiting.gens = {{MIREL_GEN_SAMPLEMODE, 2.0f}, {MIREL_GEN_FILTERFC, 5000.0f}};
        font->add_preset(waiting);

        mirel_test::HostPreset open;
        open.name = "open";
        open.program = 4;
        open.data = mirel_test::sine_period(80, 10000.0);
        open.gens = {{MIREL_GEN_SAMPLEMODE, 3.0f}};
        font->add_preset(open);

        mirel_synth_add_sfont(synth, font->sfont());
        if (setup.custom_highpass) {
            mirel_synth_set_custom_filter(synth, MIREL_FILTER_HIGHPASS, 0);
            for (int ch = 0; ch < 8; ch++)
                mirel_synth_set_gen(synth, ch, MIREL_GEN_CUSTOM_FILTERFC, 4000.0f);
        }
        mirel_rvoice_mixer_set_batching(synth->event_queue->mixer, setup.batch ? 1 : 0);

        // Channel c plays program c % 5 with interpolation method {0, 1, 4, 7}[c % 4].
        const int methods[] = {0, 1, 4, 7};
        for (int ch = 0; ch < 8; ch++) {
            mirel_synth_program_change(synth, ch, ch % 5);
            mirel_synth_set_interp_method(synth, ch, methods[ch % 4]);
        }

        Output result;
        std::vector<float> l(4096), r(4096);
        // Render calls of uneven sizes, so blocks are split across calls.
        const int sizes[] = {64, 100, 1000, 37, 4096, 640};
        for (int step = 0; step < 40; step++) {
            const int ch = step % 8;
            mirel_synth_noteon(synth, ch, 48 + (step * 5) % 30, 60 + (step * 13) % 60);
            if (step % 3 == 0)
                mirel_synth_noteon(synth, (ch + 3) % 8, 60 + step % 12, 100);
            if (step % 4 == 1)
                mirel_synth_cc(synth, ch, 71, (step * 17) % 128); // resonance: Q glides
            if (step % 5 == 2)
                mirel_synth_cc(synth, ch, 74, (step * 29) % 128); // brightness: cutoff jumps
            if (step % 6 == 3)
                mirel_synth_pitch_bend(synth, ch, (step * 1000) % 16384);
            if (step % 2 == 1)
                mirel_synth_noteoff(synth, (ch + 5) % 8, 48 + ((step - 3) * 5) % 30);
            if (step % 7 == 6)
                mirel_synth_all_notes_off(synth, (ch + 1) % 8);
            const int len = sizes[step % 6];
            EXPECT_EQ(mirel_synth_write_float(synth, len, l.data(), 0, 1, r.data(), 0, 1), MIREL_OK);
            for (int i = 0; i < len; i++) {
                result.out.push_back(l[i]);
                result.out.push_back(r[i]);
            }
            mirel_real_t *dl, *dr;
            mirel_rvoice_mixer_dry_buffers(synth->event_queue->mixer, &dl, &dr);
            result.mixed.insert(result.mixed.end(), dl, dl + synth->block_end);
            result.mixed.insert(result.mixed.end(), dr, dr + synth->block_end);
        }
        EXPECT_GT(synth->event_queue->mixer->active_voices, MIREL_RVOICE_BATCH);
        delete_mirel_synth(synth);
        font.reset();
        delete_mirel_settings(settings);
        return result;
    }
};

TEST_F(BatchedSong, SoundsExactlyAsVoiceByVoice)
{
    for (bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom high-pass" : "no custom filter");
        const Output reference = render({false, true, custom});
        double peak = 0.0;
        for (float x : reference.out)
            peak = std::max(peak, static_cast<double>(std::fabs(x)));
        ASSERT_GT(peak, 0.01) << "the song must make sound";
        for (bool simd : {true, false}) {
            SCOPED_TRACE(simd ? "wide vectors" : "portable code");
            const Output batched = render({true, simd, custom});
            ASSERT_EQ(batched.out.size(), reference.out.size());
            ASSERT_EQ(batched.mixed.size(), reference.mixed.size());
            EXPECT_EQ(std::memcmp(batched.out.data(), reference.out.data(), reference.out.size() * sizeof(float)), 0);
            size_t first_diff = reference.mixed.size();
            for (size_t i = 0; i < reference.mixed.size() && first_diff == reference.mixed.size(); i++)
                if (std::memcmp(&batched.mixed[i], &reference.mixed[i], sizeof(double)) != 0)
                    first_diff = i;
            EXPECT_EQ(first_diff, reference.mixed.size()) << "first different mixed sample";
        }
    }
}

} // namespace
