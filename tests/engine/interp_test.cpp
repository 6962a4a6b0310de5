// Sample interpolation against a plain per-frame reference: every method, both sample widths,
// looping and unlooped blocks, with the start, end and loop substitutions written out point by
// point.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/interp.h"
#include "engine/rvoice.h"
#include "sfont/sample.h"

namespace {

// Every frame index the scenarios read lies below this, since the largest end or loop end in
// kScenarios is 500.
constexpr int kFrames = 512;

// Sample data with distinct, full-range values so that a wrong point shows.
struct SampleData {
    // High words of the test frames, signed, so that both signs appear.
    std::vector<int16_t> data16;
    // Low bytes for the 24-bit variants, taken from the same generator state as the high word of
    // each frame.
    std::vector<uint8_t> data24;
    SampleData() : data16(kFrames), data24(kFrames)
    {
        // A fixed seed gives every run the same data, so a failure repeats.
        uint32_t x = 12345u;
        for (int i = 0; i < kFrames; i++) {
            // A linear congruential step in uint32_t arithmetic, which wraps modulo 2^32.
            x = x * 1664525u + 1013904223u;
            // The top 16 bits of the state become the high word.
            data16[i] = static_cast<int16_t>(x >> 16);
            // Bits 8 to 15 of the state become the low byte.
            data24[i] = static_cast<uint8_t>(x >> 8);
        }
    }
};

const SampleData &sample_data()
{
    // Built once on the first call and shared by every case, so the pointers that run_case hands
    // out stay valid.
    static const SampleData d;
    return d;
}

/* The reference */

// The coefficient of point k (counted from the earliest point) for table row r, from the formulas.
double ref_coeff(int method, int r, int k)
{
    // The fraction for row r, e.g. r = 128 gives 0.5.
    double x = r / 256.0;
    switch (method) {
    case 0: return 1.0;
    // Point 0 gets 1 - x and point 1 gets x, e.g. r = 64 gives 0.75 and 0.25.
    case 1: return k == 0 ? 1.0 - x : x;
    case 4:
        switch (k) {
        // At x = 0 the four weights are 0, 1, 0, 0 (the frame itself), and at x = 1 they would be
        // 0, 0, 1, 0.
        case 0: return x * (-0.5 + x * (1.0 - 0.5 * x));
        case 1: return 1.0 + x * x * (1.5 * x - 2.5);
        case 2: return x * (0.5 + x * (2.0 - 1.5 * x));
        default: return 0.5 * x * x * (x - 1.0);
        }
    // Every method other than 0, 1 and 4 lands here; the tests use it for method 7.
    default: {
        // Row r holds the fraction j = 255 - r.
        double s = k - 3.5 + (255 - r) / 256.0;
        // Avoids 0/0 at the centre; only an exact zero takes this branch.
        if (s == 0.0)
            return 1.0;
        // A sinc multiplied by a raised-cosine window of width 7.
        return std::sin(M_PI * s) / (M_PI * s) * 0.5 * (1.0 + std::cos(2.0 * M_PI * s / 7.0));
    }
    }
}

// Mirrors a voice's playback state; block() computes the frames the library must produce and
// advances phase and looped exactly as the voice must.
struct RefVoice {
    const int16_t *d16;
    const uint8_t *d24; // null for 16-bit data
    // The reference's method, which may differ from the voice's: unknown methods are checked
    // against 4.
    int method;
    // end is the last playable frame (inclusive); loopend is one past the loop's last frame.
    int32_t start, end, loopstart, loopend;
    // 32.32 fixed point: the high word is the frame index, and bits 24 to 31 pick the table row.
    uint64_t phase;
    double phase_incr;
    // Once true, points before loopstart come from the end of the loop instead of repeating start.
    bool looped;
    // Coefficients from the library's tables rather than the formulas: the result must then be
    // exact, bit for bit.
    bool table = false;

    double coeff(int r, int k) const
    {
        if (!table)
            return ref_coeff(method, r, k);
        const mirel_interp_tables_t &t = mirel_interp_tables();
        switch (method) {
        // Method 0 uses a weight of 1 in both modes.
        case 0: return 1.0;
        case 1: return t.linear[r][k];
        case 4: return t.four[r][k];
        default: return t.seven[r][k];
        }
    }

    double frame(int32_t i) const
    {
        // Multiplying by 256 leaves the low byte zero even for negative frames, so the OR below
        // acts as an addition.
        int32_t v = d16[i] * 256;
        if (d24)
            v |= d24[i];
        return v;
    }

    // Methods 0 and 7 read around the nearest frame instead of the one below.
    bool rounds() const { return method == 0 || method == 7; }

    int32_t index() const
    {
        // Adding half a frame before truncating rounds: phase 20.6 gives index 21 for method 0 but
        // 20 for linear.
        uint64_t p = rounds() ? phase + 0x80000000ull : phase;
        return static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
    }

    int row() const
    {
        uint64_t p = rounds() ? phase + 0x80000000ull : phase;
        // The top 8 bits of the fraction, so 256 rows; fraction 0.25 gives row 64.
        return static_cast<int>((p >> 24) & 0xFF);
    }

    // Converts the double step to 32.32 by truncating the fraction, e.g. 1.37 gives 1 << 32 plus
    // trunc(0.37 * 2^32); run_case requires the voice's phase to equal this sum after each block.
    uint64_t fixed_incr() const
    {
        double whole = std::floor(phase_incr);
        return (static_cast<uint64_t>(whole) << 32) +
               static_cast<uint64_t>(std::trunc((phase_incr - whole) * 4294967296.0));
    }

    // The value read for point p of a frame at this moment.
    double point(int32_t p, bool looping) const
    {
        // While looping, the last readable frame is the loop's last one; otherwise it is end.
        int32_t last = looping ? loopend - 1 : end;
        // After the first wrap the loop start is the earliest frame read in place.
        int32_t first = looped ? loopstart : start;
        if (p > last) {
            if (looping)
                return frame(loopstart + (p - last - 1)); // continue at the loop start
            return frame(end);                            // repeat the last frame
        }
        if (p < first) {
            if (looped)
                return frame(loopend - (first - p)); // the end of the loop precedes its start
            return frame(start);                     // repeat the first frame
        }
        return frame(p);
    }

    // Pulls the phase back by whole loop lengths, keeping its fraction; it uses the rounded index,
    // so for method 0 a phase of 59.6 in loop 40..60 already wraps to 39.6.
    void wrap(bool looping)
    {
        if (!looping)
            return;
        // A loop, not a single test: a step longer than the loop, such as 4.73 in a loop of three
        // frames, may need several subtractions.
        while (index() > loopend - 1) {
            phase -= static_cast<uint64_t>(loopend - loopstart) << 32;
            looped = true;
        }
    }

    // Returns up to 64 frames; an unlooped voice stops early once its index passes end.
    std::vector<double> block(bool looping)
    {
        // Points before and after the frame: none for 0, 0 and 1 for linear, 1 and 2 for
        // four-point, 3 and 3 for seven-point, one per coefficient.
        int before = method == 4 ? 1 : method == 7 ? 3 : 0;
        int after = method == 1 ? 1 : method == 4 ? 2 : method == 7 ? 3 : 0;
        std::vector<double> out;
        for (int i = 0; i < 64; i++) {
            // Wrapping before each read keeps the index inside the loop.
            wrap(looping);
            int32_t n = index();
            // A frame whose index equals end still plays.
            if (!looping && n > end)
                break;
            int r = row();
            double acc = 0.0;
            for (int d = -before; d <= after; d++) {
                double term = coeff(r, d + before) * point(n + d, looping);
                // The first product starts the sum instead of being added to 0.0, and products are
                // added from the earliest point on, which fixes the order of the additions.
                acc = d == -before ? term : acc + term;
            }
            out.push_back(acc);
            phase += fixed_incr();
        }
        // Wrapping after the last frame leaves the phase in the state compared with the voice's
        // after the block.
        wrap(looping);
        return out;
    }
};

// Converts a position in frames to 32.32, e.g. 20.5 gives (20 << 32) + 0x80000000.
uint64_t phase_at(double pos)
{
    double whole = std::floor(pos);
    return (static_cast<uint64_t>(static_cast<int64_t>(whole)) << 32) +
           static_cast<uint64_t>((pos - whole) * 4294967296.0);
}

/* Cases */

struct Scenario {
    const char *name;
    bool looping;
    int32_t start, end, loopstart, loopend;
    double phase;
    double incr;
    bool looped;
    // Consecutive 64-frame blocks rendered and compared.
    int blocks;
};

// E.g. the first case starts at 20 with step 1.37 and reaches loop end 60 after 30 frames,
// wrapping inside the first block; a phase at 121 with end 120 must give zero frames.
const Scenario kScenarios[] = {
    {"loop wraps inside a block", true, 20, 300, 40, 60, 20.0, 1.37, false, 4},
    {"slow phase at the start", true, 20, 300, 40, 100, 20.0, 0.013, false, 3},
    {"loop of two frames", true, 20, 300, 50, 52, 45.5, 0.61, false, 3},
    {"loop of three frames, phase faster than the loop", true, 20, 300, 50, 53, 49.9, 4.73, false, 3},
    {"loop of five frames", true, 20, 300, 60, 65, 58.2, 0.37, false, 3},
    {"looped voice at the loop start", true, 20, 300, 100, 164, 100.0, 0.5, true, 3},
    {"looped voice just past the loop start", true, 20, 300, 100, 140, 101.3, 2.2, true, 3},
    {"looped voice a fraction below the loop start", true, 20, 300, 100, 130, 99.6, 0.9, true, 2},
    {"long loop, interior frames only", true, 20, 300, 30, 300, 150.25, 1.0, false, 2},
    {"long loop, fractional step over many blocks", true, 20, 500, 30, 500, 40.7, 0.731, false, 6},
    {"fast step through a long loop", true, 20, 500, 30, 480, 35.1, 3.377, false, 4},
    {"interior run ends inside a group of frames", false, 20, 130, 40, 60, 21.3, 1.61, false, 2},
    {"loop end one past the sample end", true, 20, 400, 380, 401, 370.0, 0.83, false, 4},
    {"unit step through a loop", true, 20, 300, 40, 90, 20.0, 1.0, false, 3},
    {"sample ends inside a block", false, 20, 80, 40, 60, 50.3, 0.77, false, 2},
    {"sample ends exactly at a block end", false, 20, 83, 40, 60, 20.0, 1.0, false, 2},
    {"slow phase from the start", false, 20, 200, 40, 60, 20.0, 0.05, false, 2},
    {"released loop voice plays to the end", false, 20, 120, 40, 60, 45.5, 1.9, true, 2},
    {"phase already beyond the end", false, 20, 120, 40, 60, 121.0, 1.0, false, 1},
    {"fast phase to the end", false, 20, 300, 40, 60, 22.7, 7.3, false, 2},
    // Loops around the length from which the frames around the wrap are read from a copy.
    {"loop of seven frames", true, 20, 300, 60, 67, 61.1, 1.13, false, 3},
    {"loop of eight frames", true, 20, 300, 60, 68, 58.3, 0.91, false, 4},
    {"loop of nine frames, fast step", true, 20, 300, 60, 69, 62.4, 2.61, false, 3},
    {"looped voice in a loop of sixteen frames, unit step", true, 20, 300, 60, 76, 60.0, 1.0, true, 3},
    {"step longer than a third of the copy", true, 20, 300, 60, 72, 61.5, 5.3, false, 3},
    {"voice starting among the loop's last frames", true, 95, 300, 40, 100, 95.0, 0.7, false, 3},
    {"voice starting at the loop's last frame", true, 99, 300, 40, 100, 99.2, 1.2, false, 2},
    // Long runs that stop a few frames before the loop's end, where the copy takes over.
    {"run into the copy, step below one", true, 20, 300, 30, 100, 40.3, 0.93, false, 4},
    {"run into the copy, step near two", true, 20, 300, 30, 130, 33.7, 1.87, false, 4},
    // Short loops played once already: a block reads them from the loop repeated, without wraps.
    {"looped voice in the longest loop read repeated", true, 20, 300, 100, 196, 150.3, 1.21, true, 4},
    {"looped voice in the shortest loop read repeated", true, 20, 300, 100, 108, 103.7, 0.83, true, 3},
    {"looped voice in a short loop, a step too long for one repeated copy", true, 20, 400, 100, 190, 120.5, 3.7,
     true, 3},
    {"looped voice entering the block past a short loop's end", true, 20, 300, 100, 124, 126.5, 0.8, true, 3},
};

struct Variant {
    int method;
    bool is24;
};

// ref_method lets a voice's method be checked against another reference; exact switches the
// reference to table coefficients and bitwise comparison.
void run_case(const Scenario &sc, int method, bool is24, int ref_method, bool exact = false)
{
    const SampleData &d = sample_data();
    mirel_sample_t sample{};
    sample.data = const_cast<int16_t *>(d.data16.data());
    // A null low-byte pointer selects 16-bit data for both the voice and the reference, which
    // receives this same pointer.
    sample.data24 = is24 ? const_cast<uint8_t *>(d.data24.data()) : nullptr;

    mirel_rvoice_t rv{};
    rv.sample = &sample;
    rv.interp_method = method;
    rv.start = sc.start;
    rv.end = sc.end;
    rv.loopstart = sc.loopstart;
    rv.loopend = sc.loopend;
    rv.phase = phase_at(sc.phase);
    rv.phase_incr = sc.incr;
    rv.has_looped = sc.looped ? 1 : 0;

    // Fields in declaration order; both start from the same fixed-point phase, rv.phase.
    RefVoice ref{d.data16.data(), sample.data24, ref_method, sc.start, sc.end,
                 sc.loopstart,    sc.loopend,    rv.phase,   sc.incr,  sc.looped};
    ref.table = exact;

    for (int b = 0; b < sc.blocks; b++) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        std::vector<double> want = ref.block(sc.looping);
        double buf[64];
        for (double &x : buf)
            x = 12345.678; // untouched frames must stay untouched
        int n = mirel_interp_block(&rv, buf, sc.looping ? 1 : 0);
        // The counts must agree, including zero.
        ASSERT_EQ(n, static_cast<int>(want.size()));
        if (sc.looping) {
            ASSERT_EQ(n, 64);
        }
        for (int i = 0; i < n; i++) {
            if (exact)
                ASSERT_EQ(buf[i], want[i]) << "frame " << i;
            else
                ASSERT_NEAR(buf[i], want[i], 1e-6) << "frame " << i;
        }
        for (int i = n; i < 64; i++)
            ASSERT_EQ(buf[i], 12345.678) << "frame " << i;
        // The phase must match bit for bit after every block, and so must whether the voice has
        // wrapped.
        ASSERT_EQ(rv.phase, ref.phase);
        ASSERT_EQ(rv.has_looped != 0, ref.looped);
    }
}

TEST(Interp, EveryVariantMatchesTheReference)
{
    const Variant variants[] = {{0, false}, {0, true}, {1, false}, {1, true},
                                {4, false}, {4, true}, {7, false}, {7, true}};
    for (const Scenario &sc : kScenarios) {
        for (const Variant &v : variants) {
            SCOPED_TRACE(testing::Message()
                         << sc.name << ", method " << v.method << (v.is24 ? ", 24-bit" : ", 16-bit"));
            run_case(sc, v.method, v.is24, v.method);
        }
    }
}

// With the tables' coefficients the reference adds the same products in the same order as the
// library, whichever code path (per frame, or several frames in vectors) computes them.
TEST(Interp, EveryVariantMatchesTheTableKernelBitForBit)
{
    const Variant variants[] = {{0, false}, {0, true}, {1, false}, {1, true},
                                {4, false}, {4, true}, {7, false}, {7, true}};
    // The global switch is saved here and restored once both settings have run.
    const bool saved = mirel_rvoice_simd_enabled;
    for (bool wide : {true, false}) {
        mirel_rvoice_simd_enabled = wide;
        for (const Scenario &sc : kScenarios) {
            for (const Variant &v : variants) {
                SCOPED_TRACE(testing::Message() << sc.name << ", method " << v.method
                                                << (v.is24 ? ", 24-bit" : ", 16-bit") << (wide ? ", wide" : ""));
                run_case(sc, v.method, v.is24, v.method, true);
            }
        }
    }
    mirel_rvoice_simd_enabled = saved;
}

TEST(Interp, UnknownMethodsBehaveAsFourPoint)
{
    // Each is compared with the four-point reference on a looping and an unlooped scenario, with
    // 24-bit data.
    for (int method : {2, 3, 5, 6, 8, -1}) {
        for (const Scenario &sc : {kScenarios[0], kScenarios[11]}) {
            SCOPED_TRACE(testing::Message() << sc.name << ", method " << method);
            run_case(sc, method, true, 4);
        }
    }
}

/* Tables */

TEST(InterpTables, MatchTheirFormulas)
{
    const mirel_interp_tables_t &t = mirel_interp_tables();
    for (int r = 0; r < 256; r++) {
        SCOPED_TRACE(r);
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(t.linear[r][k], ref_coeff(1, r, k));
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(t.four[r][k], ref_coeff(4, r, k));
        // The seven-point entries come through sin and cos, so they are compared within a
        // tolerance.
        for (int k = 0; k < 7; k++)
            EXPECT_NEAR(t.seven[r][k], ref_coeff(7, r, k), 1e-15);
        // Linear and Catmull-Rom weights add up to 1: a constant signal stays constant.
        EXPECT_NEAR(t.four[r][0] + t.four[r][1] + t.four[r][2] + t.four[r][3], 1.0, 1e-15);
    }
    EXPECT_EQ(t.four[0][0], 0.0);
    EXPECT_EQ(t.four[0][1], 1.0);
    EXPECT_EQ(t.four[0][2], 0.0);
    EXPECT_EQ(t.four[0][3], 0.0);
    EXPECT_EQ(t.linear[128][0], 0.5);
    EXPECT_EQ(t.linear[128][1], 0.5);
    // The centre of the sinc is exactly 1, with the other points practically 0.
    EXPECT_EQ(t.seven[127][3], 1.0);
    for (int k : {0, 1, 2, 4, 5, 6})
        EXPECT_NEAR(t.seven[127][k], 0.0, 1e-15);
}

/* The edge cases one by one */

struct Voice {
    std::vector<int16_t> d16;
    std::vector<uint8_t> d24;
    mirel_sample_t sample{};
    mirel_rvoice_t rv{};

    // rv.sample and sample.data point into this object's own members; end is the last index and
    // the loop spans the whole sample.
    Voice(std::vector<int16_t> frames, std::vector<uint8_t> low = {}) : d16(std::move(frames)), d24(std::move(low))
    {
        sample.data = d16.data();
        sample.data24 = d24.empty() ? nullptr : d24.data();
        rv.sample = &sample;
        rv.start = 0;
        rv.end = static_cast<int32_t>(d16.size()) - 1;
        rv.loopstart = 0;
        rv.loopend = static_cast<int32_t>(d16.size());
    }
};

TEST(InterpEdges, UnitStepWithoutInterpolationReproducesTheSample)
{
    std::vector<int16_t> frames(80);
    for (int i = 0; i < 80; i++)
        frames[i] = static_cast<int16_t>(i * 401 - 16000);
    Voice v(frames);
    v.rv.interp_method = 0;
    v.rv.phase_incr = 1.0;
    // From frame 3 with step 1, frames 3 to 66 all exist, so the block is full.
    v.rv.phase = mirel_phase_from_index(3);
    double buf[64];
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 0), 64);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(buf[i], frames[3 + i] * 256.0) << i;
}

TEST(InterpEdges, LinearHalfwayIsTheMean)
{
    Voice v({100, 300, -500, 700, 0, 0});
    v.rv.interp_method = 1;
    v.rv.phase_incr = 1.0;
    // Frames 1.5, 2.5, 3.5, 4.5 and 5.5 play; 6.5 passes end 5, hence 5 frames.
    v.rv.phase = mirel_phase_from_index(1) + 0x80000000u; // fraction 0.5, row 128
    double buf[64];
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 0), 5);
    // Integer division is exact here: (300 - 500) / 2 = -100.
    EXPECT_EQ(buf[0], (300 - 500) / 2 * 256.0);
    EXPECT_EQ(buf[1], (-500 + 700) / 2 * 256.0);
}

TEST(InterpEdges, FourPointAtRowZeroIsTheFrameItself)
{
    Voice v({1000, -2000, 3000, -4000, 5000, -6000, 7000, 0});
    v.rv.interp_method = 4;
    v.rv.phase_incr = 1.0;
    v.rv.phase = mirel_phase_from_index(0);
    double buf[64];
    // Phase 0 to 7 with end 7 gives 8 frames; the substituted neighbours at both ends carry weight
    // 0.
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 0), 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(buf[i], v.d16[i] * 256.0) << i;
}

TEST(InterpEdges, LowBytesAreReadAcrossTheLoopWrap)
{
    // Frames 4..7 loop; the low bytes differ from frame to frame and are negative-safe.
    Voice v({10, 20, 30, 40, -50, 60, -70, 80, 90}, {1, 2, 3, 4, 0xF5, 6, 0x87, 8, 9});
    v.rv.loopstart = 4;
    v.rv.loopend = 8;
    // The same composition as RefVoice::frame.
    auto s = [&](int i) { return static_cast<double>((v.d16[i] * 256) | v.d24[i]); };

    // No interpolation, unit step: 4 5 6 7 4 5 6 7 ...
    v.rv.interp_method = 0;
    v.rv.phase_incr = 1.0;
    // Index 6, then 7, then 8 wraps to 4.
    v.rv.phase = mirel_phase_from_index(6);
    double buf[64];
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 1), 64);
    EXPECT_EQ(buf[0], s(6));
    EXPECT_EQ(buf[1], s(7));
    EXPECT_EQ(buf[2], s(4));
    EXPECT_EQ(buf[3], s(5));
    EXPECT_EQ(v.rv.has_looped, 1);

    // Linear at the loop's last frame reads the loop start, low byte included.
    v.rv.interp_method = 1;
    // Cleared so the second block starts as a voice that has not wrapped.
    v.rv.has_looped = 0;
    v.rv.phase = mirel_phase_from_index(7) + 0x40000000u; // 7.25
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 1), 64);
    // Row 64 weights 0.75 and 0.25; point 8 lies past the loop's last frame and reads frame 4.
    EXPECT_DOUBLE_EQ(buf[0], 0.75 * s(7) + 0.25 * s(4));
    // -12800 + 245 = -12555.
    EXPECT_EQ(s(4), -50 * 256 + 0xF5); // the low byte adds to the shifted (negative) frame
}

TEST(InterpEdges, UnloopedSampleEndingInsideABlockReturnsFewerFrames)
{
    std::vector<int16_t> frames(40, 1000);
    Voice v(frames);
    v.rv.interp_method = 7;
    v.rv.phase_incr = 1.0;
    v.rv.phase = mirel_phase_from_index(10);
    double buf[64];
    // With end 39, the block stops when the phase reaches 40.
    EXPECT_EQ(mirel_interp_block(&v.rv, buf, 0), 30); // frames 10..39
    // The phase is already past end, so nothing is produced.
    EXPECT_EQ(mirel_interp_block(&v.rv, buf, 0), 0);
    // A constant sample stays constant through every substitution at the end.
    v.rv.phase = mirel_phase_from_index(35);
    v.rv.interp_method = 4;
    ASSERT_EQ(mirel_interp_block(&v.rv, buf, 0), 5);
    for (int i = 0; i < 5; i++)
        EXPECT_NEAR(buf[i], 256000.0, 1e-9);
}

} // namespace
