// Unit conversions of the SoundFont 2 model: cents to Hz, centibels to gain, timecents to
// seconds, pan and balance gains, and the concave/convex modulator curves. Pure functions over
// constant tables; safe on any thread, including the rendering thread.
#pragma once

#include "utils/real.h"

mirel_real_t mirel_conv_cents_to_hz(mirel_real_t cents);
// A filter cutoff in cents to Hz: held within MIREL_CUTOFF_MIN_CENTS..MIREL_CUTOFF_MAX_CENTS, then
// as mirel_conv_cents_to_hz, which only looks at the whole cents.
mirel_real_t mirel_conv_cutoff_cents_to_hz(mirel_real_t cents);
// mirel_conv_hz_to_cents(mirel_conv_cutoff_cents_to_hz(cents)), from a table: one value per whole
// cent of the range, so the logarithm runs once per cent, at the first call. A cutoff that is not
// a number reads as the lowest.
mirel_real_t mirel_conv_cutoff_cents(mirel_real_t cents);
mirel_real_t mirel_conv_cb_to_amp(mirel_real_t cb);
mirel_real_t mirel_conv_tc_to_sec(mirel_real_t tc);
mirel_real_t mirel_conv_tc_to_sec_delay(mirel_real_t tc);
mirel_real_t mirel_conv_tc_to_sec_attack(mirel_real_t tc);
mirel_real_t mirel_conv_tc_to_sec_release(mirel_real_t tc);
mirel_real_t mirel_conv_sec_to_tc(mirel_real_t sec);
mirel_real_t mirel_conv_hz_to_cents(mirel_real_t hz);
// Gain of one side for a pan in 0.1 % units (-500 left .. 500 right); left = 1 for the left side.
mirel_real_t mirel_conv_pan(mirel_real_t pan, int left);
// Gain of one side for a balance in centibels (-960..960); left = 1 for the left side.
mirel_real_t mirel_conv_balance(mirel_real_t balance, int left);
mirel_real_t mirel_conv_concave(mirel_real_t x);
mirel_real_t mirel_conv_convex(mirel_real_t x);

// Table sizes, for the tests.
constexpr int MIREL_CENTS_HZ_SIZE = 1200;
constexpr int MIREL_CB_AMP_SIZE = 1441;
constexpr int MIREL_VEL_CB_SIZE = 128;
constexpr int MIREL_PAN_SIZE = 1002;
constexpr int MIREL_CUTOFF_MIN_CENTS = 1500;
constexpr int MIREL_CUTOFF_MAX_CENTS = 13500;
