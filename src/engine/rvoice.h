// The rendering voice: everything needed to turn one sample into blocks of audio (phase, loop,
// envelopes, LFOs, pitch glide, two resonant filters and the gains towards the output buffers).
//
// Ownership: the control-side voice allocates its rendering voices and initialises them directly
// while they are not shared. From the mixer's add event until the mixer reports the voice
// finished, only the rendering side touches the record: the control side changes it through the
// operations below, posted as queued events and applied in order at the start of a render call.
// Every function here runs on the rendering side (or on an unshared record) and never allocates,
// locks or logs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/rvoice_event.h"
#include "utils/real.h"

struct mirel_sample_t;

// Envelope sections.
enum mirel_env_section {
    MIREL_ENV_DELAY = 0,
    MIREL_ENV_ATTACK = 1,
    MIREL_ENV_HOLD = 2,
    MIREL_ENV_DECAY = 3,
    MIREL_ENV_SUSTAIN = 4,
    MIREL_ENV_RELEASE = 5,
    MIREL_ENV_FINISHED = 6,
    MIREL_ENV_SECTIONS = 7
};

// Values of the rendering voice's samplemode (the SAMPLEMODE generator).
enum mirel_samplemode {
    MIREL_SAMPLEMODE_UNLOOPED = 0,
    MIREL_SAMPLEMODE_LOOP = 1,               // loops, also during the release
    MIREL_SAMPLEMODE_START_ON_RELEASE = 2,   // silent until released, then plays unlooped
    MIREL_SAMPLEMODE_LOOP_UNTIL_RELEASE = 3, // loops until released, then plays to the end
};

// Bits of sanity_flags: the positions must be checked before the next block.
enum mirel_rvoice_sanity_flags {
    MIREL_SANITY_CHANGED = 1, // positions or mode changed
    MIREL_SANITY_STARTUP = 2, // playback (re)started: the phase goes back to the start
};

enum mirel_filter_type {
    MIREL_FILTER_DISABLED = 0,
    MIREL_FILTER_LOWPASS = 1,
    MIREL_FILTER_HIGHPASS = 2,
};

enum mirel_filter_flags {
    MIREL_FILTER_Q_LINEAR = 1,     // Q is linear, not in centibels
    MIREL_FILTER_Q_ZERO_OFF = 2,   // a Q <= 0 aims at 0, which keeps the filter off below 0.001
    MIREL_FILTER_NO_GAIN_AMP = 4,  // no 1/sqrt(Q) gain compensation
    MIREL_FILTER_FOLLOW_PITCH = 8, // the cutoff follows the note's pitch (custom filter only)
};

// Output entries: left, right, reverb send, chorus send.
constexpr int MIREL_RVOICE_MAX_BUFS = 4;

// Every operation that an event can carry has this shape (mirel_rvoice_function_t).
#define MIREL_RVOICE_FUNCTION(name)                                                                                    \
    void name(void *obj, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept

// Filter sine/cosine table: one pair per whole cent of cutoff from 1500 to 13500, for the
// synthesizer's sample rate, so that no trigonometry runs per sample.
constexpr int MIREL_SINCOS_MIN_CENTS = 1500;
constexpr int MIREL_SINCOS_MAX_CENTS = 13500;
constexpr int MIREL_SINCOS_SIZE = MIREL_SINCOS_MAX_CENTS - MIREL_SINCOS_MIN_CENTS + 1;

struct mirel_filter_sincos_t {
    float sin_w;
    float cos_w;
};

// Fills a table of MIREL_SINCOS_SIZE pairs for the sample rate (control side, once per synthesizer).
void mirel_filter_sincos_fill(mirel_filter_sincos_t *table, mirel_real_t sample_rate);

// One envelope section; one step is val' = coeff * val + incr, kept within [min, max].
struct mirel_env_section_t {
    uint32_t count; // length in blocks
    mirel_real_t coeff;
    mirel_real_t incr;
    mirel_real_t min;
    mirel_real_t max;
};

struct mirel_env_t {
    mirel_env_section_t sections[MIREL_ENV_SECTIONS];
    uint32_t section; // current section
    uint32_t count;   // blocks spent in the current section
    mirel_real_t val;
};

// Triangle LFO, -1..1, 4 units of travel per period.
struct mirel_lfo_t {
    mirel_real_t val;
    uint32_t delay;    // frames before it starts moving
    mirel_real_t incr; // change per block
};

struct mirel_filter_t {
    int32_t type;  // mirel_filter_type
    int32_t flags; // mirel_filter_flags
    float b02, b1, a1, a2;
    mirel_real_t hist1, hist2;
    int32_t startup;        // 1 until the first coefficients are computed
    // The cutoff (cents) and Q the coefficients were last computed for; NaN while there are none
    // or the type or flags changed since. (Here and below, in what would be padding.)
    float coef_cents;
    mirel_real_t fres;      // target cutoff, absolute cents
    mirel_real_t last_fres; // cutoff in cents the coefficients were last computed for
    mirel_real_t fres_incr; // per-sample cutoff step while gliding
    int32_t fres_incr_count;
    float coef_q;
    mirel_real_t q_lin; // current linear Q
    mirel_real_t q_incr;
    int32_t q_incr_count;
    const mirel_filter_sincos_t *sincos; // the synthesizer's table (borrowed)
    // The voice amplitude rides on the main filter's pass; unused in the custom filter.
    mirel_real_t amp;
    mirel_real_t amp_incr; // per sample
    mirel_real_t cents_of_hz[2]; // the last cutoff frequency limited to the output rate, in Hz and cents
    mirel_real_t hz_of_cents[2]; // the last cutoff in cents (NaN: none yet) and its frequency, unlimited
};

struct mirel_rvoice_buffer_t {
    mirel_real_t current_amp;
    mirel_real_t target_amp;
    int32_t mapping; // index into the mixer's buffer list
};

struct mirel_rvoice_t {
    uint32_t ticks;         // frames since reset
    uint32_t noteoff_ticks; // pending release time, 0 = none
    mirel_env_t volenv;
    mirel_env_t modenv;
    mirel_real_t modenv_to_fc;
    mirel_real_t modenv_to_pitch;
    mirel_lfo_t modlfo;
    mirel_real_t modlfo_to_fc;
    mirel_real_t modlfo_to_pitch;
    mirel_real_t modlfo_to_vol;
    mirel_lfo_t viblfo;
    mirel_real_t viblfo_to_pitch;
    int32_t interp_method; // 0 none, 1 linear, 4 four-point, 7 seven-point; others as 4
    int32_t samplemode;    // mirel_samplemode
    uint8_t has_looped;
    uint8_t sanity_flags; // mirel_rvoice_sanity_flags
    uint8_t amps_set;     // which of the two amplitudes below are set (1 attenuation, 2 lowest)
    mirel_sample_t *sample;
    int32_t start, end, loopstart, loopend; // frame indices within the sample's data
    mirel_real_t pitchoffset;               // glide offset, cents
    mirel_real_t pitchinc;                  // glide step, cents per block
    mirel_real_t pitch;                     // cents
    mirel_real_t root_pitch_hz;
    mirel_real_t output_rate;
    mirel_real_t attenuation; // cB
    mirel_real_t prev_attenuation;
    mirel_real_t min_attenuation_cB;  // lowest attenuation the note can still reach
    mirel_real_t attenuation_amp;     // the two as amplitudes, kept by their setters
    mirel_real_t min_attenuation_amp;
    mirel_real_t noise_floor_nonloop; // envelope amplitudes below these are inaudible
    mirel_real_t noise_floor_loop;
    mirel_real_t synth_gain;
    uint64_t phase;               // 32 integer and 32 fractional bits
    mirel_real_t phase_incr;      // frames of the sample per output frame
    // The last pitch in cents (NaN: none yet) and root frequency, and the step they gave.
    mirel_real_t step_of_pitch[3];
    mirel_filter_t filter;        // the SoundFont low-pass; also applies the amplitude
    mirel_filter_t custom_filter; // user-configurable
    int32_t buffer_count;
    mirel_rvoice_buffer_t buffers[MIREL_RVOICE_MAX_BUFS];
};

static_assert(std::is_trivially_copyable<mirel_rvoice_t>::value, "rendering voices are plain records");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(mirel_rvoice_t) == 1304, "size of the rendering voice on 64-bit targets");
#endif

// Renders the next block into buf (64 frames). Returns the frames written: 64 normally, fewer
// when the sample ended inside the block, 0 when the voice is finished; -1 for a start-on-release
// voice not yet released (nothing written, not finished).
int mirel_rvoice_write(mirel_rvoice_t *voice, mirel_real_t *buf) noexcept;

// mirel_rvoice_write in two steps, so that the mixer can run the main filters (which also apply
// the amplitude) of several voices side by side: the block up to the main filter, returning what
// mirel_rvoice_write returns and setting *pending when the main filter still has to run over the
// frames written; then that filter, for one voice or for a group.
int mirel_rvoice_write_unfiltered(mirel_rvoice_t *voice, mirel_real_t *buf, int *pending) noexcept;
void mirel_rvoice_filter(mirel_rvoice_t *voice, mirel_real_t *buf, int frame_count) noexcept;

// mirel_rvoice_write_unfiltered in two steps again, so that the mixer can step the controls of
// several voices one after the other (each a chain of dependent lookups and conversions, which
// the processor then overlaps) before it writes their samples: first the block's controls
// (envelopes, LFOs, amplitude, phase increment, filter coefficients), returning
// MIREL_RVOICE_BLOCK_READY when samples follow and otherwise what mirel_rvoice_write returns;
// then, for a ready block, its samples up to the main filter.
struct mirel_rvoice_block_t {
    bool looping; // the block plays the loop
    bool silent;  // nothing audible: the phase moves on and zeros are written
};
constexpr int MIREL_RVOICE_BLOCK_READY = -2;
int mirel_rvoice_step_controls(mirel_rvoice_t *voice, mirel_rvoice_block_t *block) noexcept;
int mirel_rvoice_write_stepped(mirel_rvoice_t *voice, const mirel_rvoice_block_t *block, mirel_real_t *buf,
                               int *pending) noexcept;

// Voices filtered side by side, one per vector lane, in up to two groups of lanes at once.
constexpr int MIREL_RVOICE_LANES = 4;
constexpr int MIREL_RVOICE_BATCH = 2 * MIREL_RVOICE_LANES;
// Whether a voice's pending main filter may run in a group (it filters: enabled, Q high enough).
bool mirel_rvoice_filter_in_lanes(const mirel_rvoice_t *voice) noexcept;
// The pending main filters of count (1..MIREL_RVOICE_BATCH) voices over full blocks, each voice
// getting exactly the result of mirel_rvoice_filter.
void mirel_rvoice_filter_lanes(mirel_rvoice_t *const *voices, mirel_real_t *const *bufs, int count) noexcept;
// Whether the lanes may use the processor's wider vector instructions where it has them (the
// default); tests clear it to check the portable code. Set only while nothing renders.
extern bool mirel_rvoice_simd_enabled;

// Adds frame_count rendered frames to the mapped output buffers. The frames start at block
// first_block both in samples and in every destination buffer.
void mirel_rvoice_mix(mirel_rvoice_t *voice, const mirel_real_t *samples, int first_block, int frame_count,
                      mirel_real_t *const *dest_bufs, int dest_count) noexcept;
// Mixes two voices' frame_count frames from the first block on, a's then b's, when every gain of
// both holds and they share a destination: exactly what mirel_rvoice_mix for a and then for b
// would add, the shared destinations in one pass for both. Returns false, having done nothing,
// otherwise.
bool mirel_rvoice_mix_pair(mirel_rvoice_t *a, const mirel_real_t *samples_a, mirel_rvoice_t *b,
                           const mirel_real_t *samples_b, int frame_count, mirel_real_t *const *dest_bufs,
                           int dest_count) noexcept;

// Gives a filter the synthesizer's sine/cosine table (at voice creation, before it is shared).
void mirel_filter_set_sincos(mirel_filter_t *filter, const mirel_filter_sincos_t *table) noexcept;

// Operations carried by voice events. obj is the rendering voice unless noted; param gives the
// values in order.

MIREL_RVOICE_FUNCTION(mirel_rvoice_reset);
MIREL_RVOICE_FUNCTION(mirel_rvoice_release); // i: minimum note length in ticks (unsigned)
MIREL_RVOICE_FUNCTION(mirel_rvoice_stop);
MIREL_RVOICE_FUNCTION(mirel_rvoice_retrigger_attack);
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_glide);           // i: count in blocks; real: offset in cents
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_output_rate);     // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_interpolation);   // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_root_pitch_hz);   // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_pitch);           // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_attenuation);     // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_min_attenuation); // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_pitch); // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_viblfo_to_pitch); // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_pitch); // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_fc);    // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modenv_to_fc);    // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_modlfo_to_vol);   // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_synth_gain);      // real
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_start);           // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_end);             // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopstart);       // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_loopend);         // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_samplemode);      // i
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_sample);          // ptr: mirel_sample_t, may be null
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_amp);      // i: entry 0..3; real: amplitude
MIREL_RVOICE_FUNCTION(mirel_rvoice_set_buffer_map);      // i: entry 0..3; i: mapping

// obj is a mirel_env_t: i section, i count (unsigned), real coeff, incr, min, max.
MIREL_RVOICE_FUNCTION(mirel_env_set_section);
// obj is a mirel_lfo_t.
MIREL_RVOICE_FUNCTION(mirel_lfo_set_delay); // i: frames (unsigned)
MIREL_RVOICE_FUNCTION(mirel_lfo_set_step);  // real: change per block
// obj is a mirel_filter_t.
MIREL_RVOICE_FUNCTION(mirel_filter_setup);      // i: type; i: flags
MIREL_RVOICE_FUNCTION(mirel_filter_set_cutoff); // real: absolute cents
MIREL_RVOICE_FUNCTION(mirel_filter_set_q);      // real: cB, or linear with MIREL_FILTER_Q_LINEAR
