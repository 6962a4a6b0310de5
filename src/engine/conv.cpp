// Unit conversions. The tables are built once when the library loads, from the formulas in
// double precision; nothing here depends on the sample rate.
#include "engine/conv.h"

#include <cmath>
#include <cstdint>

namespace {

// ln(2) / 1200 inverted: timecents per natural-log unit.
constexpr mirel_real_t tc_per_ln = 1731.2340490667561;

struct conversion_tables {
    mirel_real_t cents_hz[MIREL_CENTS_HZ_SIZE];
    mirel_real_t cb_amp[MIREL_CB_AMP_SIZE];
    mirel_real_t concave[MIREL_VEL_CB_SIZE];
    mirel_real_t convex[MIREL_VEL_CB_SIZE];
    mirel_real_t pan[MIREL_PAN_SIZE];

    conversion_tables()
    {
        // 6.875 Hz is 300 cents below MIDI key 0.
        for (int i = 0; i < MIREL_CENTS_HZ_SIZE; i++)
            cents_hz[i] = 6.875 * std::pow(2.0, static_cast<double>(i) / 1200.0);

        for (int i = 0; i < MIREL_CB_AMP_SIZE; i++)
            cb_amp[i] = std::pow(10.0, static_cast<double>(i) / -200.0);

        // The curves of the SoundFont 2 modulator model: 96 dB over the 127 steps.
        concave[0] = 0.0;
        concave[MIREL_VEL_CB_SIZE - 1] = 1.0;
        convex[0] = 0.0;
        convex[MIREL_VEL_CB_SIZE - 1] = 1.0;
        for (int j = 1; j < MIREL_VEL_CB_SIZE - 1; j++) {
            double x = (400.0 / 960.0) * std::log10(127.0 / j);
            concave[127 - j] = x;
            convex[j] = 1.0 - x;
        }

        // Equal-power pan law; the last entry is exactly 1.
        for (int i = 0; i < MIREL_PAN_SIZE; i++)
            pan[i] = std::sin(i * M_PI / (2.0 * (MIREL_PAN_SIZE - 1)));
        pan[MIREL_PAN_SIZE - 1] = 1.0;
    }
};

const conversion_tables tables;

// A filter's cutoff in cents after its round trip through Hz, per whole cent of the range; built
// from the tables above when first needed (a synthesizer asks for it when it is created, so that
// the rendering thread never builds it).
struct cutoff_cents_table {
    mirel_real_t cents[MIREL_CUTOFF_MAX_CENTS - MIREL_CUTOFF_MIN_CENTS + 1];

    cutoff_cents_table()
    {
        for (int c = MIREL_CUTOFF_MIN_CENTS; c <= MIREL_CUTOFF_MAX_CENTS; c++)
            cents[c - MIREL_CUTOFF_MIN_CENTS] = mirel_conv_hz_to_cents(mirel_conv_cutoff_cents_to_hz(c));
    }
};

const cutoff_cents_table &cutoff_cents()
{
    static const cutoff_cents_table table;
    return table;
}

int32_t trunc32(mirel_real_t x)
{
    return static_cast<int32_t>(x);
}

mirel_real_t curve(const mirel_real_t *table, mirel_real_t x)
{
    if (x < 0.0)
        return 0.0;
    int k = trunc32(x);
    if (k >= MIREL_VEL_CB_SIZE - 1)
        return table[MIREL_VEL_CB_SIZE - 1];
    return table[k] + (x - k) * (table[k + 1] - table[k]);
}

// Delays, attacks and releases share one rule with different upper clamps: -32768 is the
// SoundFont 2 value for "instantaneous".
mirel_real_t tc_to_sec_clamped(mirel_real_t tc, mirel_real_t max_tc)
{
    if (tc <= -32768.0)
        return 0.0;
    if (tc < -12000.0)
        tc = -12000.0;
    if (tc > max_tc)
        tc = max_tc;
    return std::pow(2.0, tc / 1200.0);
}

} // namespace

mirel_real_t mirel_conv_cents_to_hz(mirel_real_t cents)
{
    // Pitches far outside hearing still come out (a scale tuning of 1200 cents per key from a
    // low root key goes many octaves up): they are held within a million cents, so that the
    // conversion to an integer stays defined; NaN reads as the lowest.
    constexpr mirel_real_t cents_limit = 1e6;
    if (!(cents > -cents_limit))
        cents = -cents_limit;
    else if (cents > cents_limit)
        cents = cents_limit;
    int32_t i = trunc32(cents) + 300;
    // Floor division, so that negative cents land in a lower octave with a positive remainder.
    int32_t octave = i / 1200;
    if (i % 1200 < 0)
        octave--;
    int32_t rem = i - 1200 * octave;
    if (octave >= 0 && octave < 32)
        return tables.cents_hz[rem] * static_cast<mirel_real_t>(static_cast<uint32_t>(1u) << octave);
    if (octave < 0 && octave > -32)
        return tables.cents_hz[rem] / static_cast<mirel_real_t>(static_cast<uint32_t>(1u) << -octave);
    // Past the width of a shift.
    return std::ldexp(tables.cents_hz[rem], octave);
}

mirel_real_t mirel_conv_cutoff_cents_to_hz(mirel_real_t cents)
{
    if (cents >= MIREL_CUTOFF_MAX_CENTS)
        cents = MIREL_CUTOFF_MAX_CENTS;
    else if (cents < MIREL_CUTOFF_MIN_CENTS)
        cents = MIREL_CUTOFF_MIN_CENTS;
    return mirel_conv_cents_to_hz(cents);
}

mirel_real_t mirel_conv_cutoff_cents(mirel_real_t cents)
{
    if (cents >= MIREL_CUTOFF_MAX_CENTS)
        cents = MIREL_CUTOFF_MAX_CENTS;
    else if (!(cents >= MIREL_CUTOFF_MIN_CENTS))
        cents = MIREL_CUTOFF_MIN_CENTS;
    return cutoff_cents().cents[trunc32(cents) - MIREL_CUTOFF_MIN_CENTS];
}

mirel_real_t mirel_conv_cb_to_amp(mirel_real_t cb)
{
    // A negative attenuation is a gain: outside the table.
    if (cb < 0.0)
        return std::pow(10.0, cb / -200.0);
    if (cb >= MIREL_CB_AMP_SIZE)
        return 0.0;
    return tables.cb_amp[trunc32(cb)];
}

mirel_real_t mirel_conv_tc_to_sec(mirel_real_t tc)
{
    return std::pow(2.0, tc / 1200.0);
}

mirel_real_t mirel_conv_tc_to_sec_delay(mirel_real_t tc)
{
    return tc_to_sec_clamped(tc, 5000.0);
}

mirel_real_t mirel_conv_tc_to_sec_attack(mirel_real_t tc)
{
    return tc_to_sec_clamped(tc, 8000.0);
}

mirel_real_t mirel_conv_tc_to_sec_release(mirel_real_t tc)
{
    return tc_to_sec_clamped(tc, 8000.0);
}

mirel_real_t mirel_conv_sec_to_tc(mirel_real_t sec)
{
    if (sec <= 0.0)
        return -32768.0;
    mirel_real_t tc = std::log(sec) * tc_per_ln;
    return tc < -32768.0 ? -32768.0 : tc;
}

mirel_real_t mirel_conv_hz_to_cents(mirel_real_t hz)
{
    return 6900.0 + std::log(hz / 440.0) * tc_per_ln;
}

mirel_real_t mirel_conv_pan(mirel_real_t pan, int left)
{
    if (left)
        pan = -pan;
    if (pan <= -500.0)
        return 0.0;
    if (pan >= 500.0)
        return 1.0;
    return tables.pan[trunc32(pan) + 500];
}

mirel_real_t mirel_conv_balance(mirel_real_t balance, int left)
{
    if (balance == 0.0)
        return 1.0;
    if ((left && balance < 0.0) || (!left && balance > 0.0))
        return 1.0;
    return mirel_conv_cb_to_amp(balance < 0.0 ? -balance : balance);
}

mirel_real_t mirel_conv_concave(mirel_real_t x)
{
    return curve(tables.concave, x);
}

mirel_real_t mirel_conv_convex(mirel_real_t x)
{
    return curve(tables.convex, x);
}
