// The reverb of one effects unit: a feedback delay network of eight modulated delay lines with
// a Householder feedback matrix, per-line damping low-pass filters, a tone-correction filter on
// the input and a decorrelated stereo output. Creation, deletion and the line refill run on the
// control side or as mixer events; processing runs on the rendering side and never allocates,
// locks or logs.
#pragma once

#include "utils/real.h"

// Number of delay lines of the network.
constexpr int MIREL_REV_NUM_LINES = 8;

// Bits of the `which` argument of mirel_revmodel_set.
enum mirel_revmodel_set_flags {
    MIREL_REVMODEL_SET_ROOMSIZE = 1,
    MIREL_REVMODEL_SET_DAMPING = 2,
    MIREL_REVMODEL_SET_WIDTH = 4,
    MIREL_REVMODEL_SET_LEVEL = 8,
    MIREL_REVMODEL_SET_ALL = 15,
};

// Nominal delay lengths at 44100 Hz in frames, before the factor 2 (and the scaling above 44.1 kHz).
extern const int mirel_revmodel_base_delays[MIREL_REV_NUM_LINES];

// Small constant added to the input and the lines and removed from the outputs, keeping the
// recursive filters away from denormal numbers: 1e-8 in single precision.
constexpr mirel_real_t MIREL_REV_DC_OFFSET = static_cast<mirel_real_t>(1e-8f);
// Gain applied to the send before it enters the network: 0.1 in single precision.
constexpr mirel_real_t MIREL_REV_INPUT_GAIN = static_cast<mirel_real_t>(0.1f);

// One modulated delay line. Owned by its reverb.
struct mirel_rev_line_t {
    mirel_real_t *buf; // `size` frames, allocated at creation for the highest sample rate
    int size;
    int line_in;  // write position
    int line_out; // read position
    // One-pole damping low-pass.
    mirel_real_t damp_buffer;
    mirel_real_t damp_b0;
    mirel_real_t damp_a1;
    // Sinusoidal modulation oscillator (two-state recurrence), one step per `mod_rate` frames.
    mirel_real_t osc_a1;
    mirel_real_t osc_buffer1;
    mirel_real_t osc_buffer2;
    mirel_real_t osc_reset;
    mirel_real_t center_pos;    // running read centre, in frames
    int mod_depth;              // modulation depth, in frames
    int mod_count;              // frames since the last modulation update
    int mod_rate;               // frames between modulation updates
    mirel_real_t frac_pos;      // fractional read position
    mirel_real_t interp_buffer; // state of the first-order all-pass interpolator
};

// The reverb object. Created by the mixer with its effects units (control side); its
// parameters change through mixer events applied on the rendering side.
struct mirel_revmodel_t {
    mirel_real_t roomsize; // 0..1
    mirel_real_t damp;     // 0..1
    mirel_real_t level;    // 0..1
    mirel_real_t width;    // any real
    mirel_real_t wet1;
    mirel_real_t wet2;
    mirel_real_t samplerate;     // sample rate the network is initialised for, in Hz
    mirel_real_t samplerate_max; // sample rate the line buffers were sized for, in Hz
    mirel_real_t tone_buffer;    // previous input of the tone-correction filter
    mirel_real_t tone_b1;
    mirel_real_t tone_b2;
    mirel_rev_line_t lines[MIREL_REV_NUM_LINES];
    mirel_real_t out_left_gain[MIREL_REV_NUM_LINES];
    mirel_real_t out_right_gain[MIREL_REV_NUM_LINES];
};

// Creates a reverb whose lines are sized for max(highest sample rate, sample rate) and whose
// network is initialised for the sample rate. Null when the sample rate is not positive, a line
// would be shorter than one frame, or memory runs out (no message of its own for that: the mixer
// reports it). May log "fdn reverb: modulation depth has been limited" and "fdn reverb: modulation
// rate is out of range" at info level. Control side.
mirel_revmodel_t *new_mirel_revmodel(mirel_real_t samplerate_max, mirel_real_t samplerate);

// Frees the lines and the object; null is accepted. Control side.
void delete_mirel_revmodel(mirel_revmodel_t *rev);

// Sets the parameters whose bit is in @p which (MIREL_REVMODEL_SET_*): room size, damping and
// level are clamped to 0..1, width is taken as it is; then recomputes the output gains and the
// decay and damping filters from all four. Runs as a mixer event on the rendering side: no
// allocation, no message.
void mirel_revmodel_set(mirel_revmodel_t *rev, int which, mirel_real_t roomsize, mirel_real_t damping,
                        mirel_real_t width, mirel_real_t level) noexcept;

// Whether a block may be processed line by line (the faster order, same results) rather than
// frame by frame; tests switch it off to compare the two.
extern bool mirel_revmodel_by_block;

// Refills every line with the DC offset, silencing the tail; parameters and filter states stay.
void mirel_revmodel_reset(mirel_revmodel_t *rev) noexcept;

// Processes 64 frames of the mono send @p in into a stereo pair, overwriting (replace) or adding
// to (mix) the outputs. @p in may be the same buffer as @p out_left. Rendering side.
void mirel_revmodel_process_replace(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                                    mirel_real_t *out_right) noexcept;
void mirel_revmodel_process_mix(mirel_revmodel_t *rev, const mirel_real_t *in, mirel_real_t *out_left,
                                mirel_real_t *out_right) noexcept;
