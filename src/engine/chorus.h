// The chorus of one effects unit: the mono send is written into one circular delay line and read
// back through up to 99 taps, each following its own phase of a sine or triangle oscillator; even
// and odd taps are summed separately and cross-mixed into a stereo pair. Creation and deletion run
// on the control side; parameter changes and the reset arrive as mixer events on the rendering
// side, and processing runs there without allocating or locking.
#pragma once

#include "utils/real.h"

// Most taps ("blocks") a chorus reads through.
constexpr int MIREL_CHORUS_MAX_BLOCKS = 99;
// Longest modulation depth (peak to peak) before halving, in frames; the line holds one frame more.
constexpr int MIREL_CHORUS_MAX_DEPTH_FRAMES = 2048;
constexpr int MIREL_CHORUS_LINE_SIZE = MIREL_CHORUS_MAX_DEPTH_FRAMES + 1;
// Limits of the modulation speed in Hz and of the level.
constexpr mirel_real_t MIREL_CHORUS_MIN_SPEED_HZ = 0.1;
constexpr mirel_real_t MIREL_CHORUS_MAX_SPEED_HZ = 5.0;
constexpr mirel_real_t MIREL_CHORUS_MAX_LEVEL = 10.0;

// Bits of the `which` argument of mirel_chorus_set.
enum mirel_chorus_set_flags {
    MIREL_CHORUS_SET_NR = 1,
    MIREL_CHORUS_SET_LEVEL = 2,
    MIREL_CHORUS_SET_SPEED = 4,
    MIREL_CHORUS_SET_DEPTH = 8,
    MIREL_CHORUS_SET_TYPE = 16,
    MIREL_CHORUS_SET_ALL = 31,
};

// Modulation waveforms.
enum mirel_chorus_mod {
    MIREL_CHORUS_MOD_SINE = 0,
    MIREL_CHORUS_MOD_TRIANGLE = 1,
};

// One modulated tap of the delay line.
struct mirel_chorus_tap_t {
    int line_out; // read position
    // Sine oscillator (two-state recurrence), one step per `mod_rate` frames.
    mirel_real_t osc_a1;
    mirel_real_t osc_buffer1;
    mirel_real_t osc_buffer2;
    mirel_real_t osc_reset;
    // Triangle oscillator: value and step per update.
    mirel_real_t tri_val;
    mirel_real_t tri_incr;
    mirel_real_t frac_pos;      // fractional read position
    mirel_real_t interp_buffer; // state of the first-order all-pass interpolator
};

// The chorus object. Created by the mixer with its effects units (control side).
struct mirel_chorus_t {
    int type;              // MIREL_CHORUS_MOD_SINE or MIREL_CHORUS_MOD_TRIANGLE
    mirel_real_t depth_ms; // modulation depth, in milliseconds
    mirel_real_t level;    // 0..10
    mirel_real_t speed_hz; // 0.1..5
    int number_blocks;     // taps in use, 0..99
    mirel_real_t samplerate;
    mirel_real_t wet1;
    mirel_real_t wet2;
    mirel_real_t *line; // MIREL_CHORUS_LINE_SIZE frames, allocated at creation
    int size;
    int line_in;             // write position
    mirel_real_t center_pos; // running read centre, in frames
    int mod_depth;           // half the peak-to-peak depth, in frames
    int index_rate;          // frames since the last modulation update
    int mod_rate;            // frames between modulation updates (4 or 5)
    mirel_chorus_tap_t voices[MIREL_CHORUS_MAX_BLOCKS];
};

// Creates a silent chorus for @p samplerate (Hz) with no taps. Null on allocation failure ("chorus:
// Out of memory" at fatal level when the object itself cannot be allocated). Control side.
mirel_chorus_t *new_mirel_chorus(mirel_real_t samplerate);

// Frees the line and the object; null is accepted. Control side.
void delete_mirel_chorus(mirel_chorus_t *chorus);

// Zero-fills the line and every tap's interpolation state; the parameters stay.
void mirel_chorus_reset(mirel_chorus_t *chorus) noexcept;

// Stores the parameters whose bit is in @p which (MIREL_CHORUS_SET_*): number of taps, level,
// speed in Hz, depth in ms, modulation type. Values out of range are repaired, each with its
// warning; then the modulation depth and rate, the oscillators and the output gains are
// recomputed. Applied as a mixer event on the rendering side, so it allocates nothing and queues
// its warnings with mirel_log_rt: they reach the log sinks, text and level unchanged, at the
// control side's next flush.
void mirel_chorus_set(mirel_chorus_t *chorus, int which, int number_blocks, mirel_real_t level, mirel_real_t speed_hz,
                      mirel_real_t depth_ms, int type) noexcept;

// Processes 64 frames of the mono send @p in into a stereo pair, adding to (mix) or overwriting
// (replace) the outputs. @p in may be the same buffer as @p out_left. Rendering side.
void mirel_chorus_process_mix(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left,
                              mirel_real_t *out_right) noexcept;
void mirel_chorus_process_replace(mirel_chorus_t *chorus, const mirel_real_t *in, mirel_real_t *out_left,
                                  mirel_real_t *out_right) noexcept;
