// The mixer: renders every active rendering voice block by block into dry and effects
// buffers, optionally spreading voices over worker threads, then runs reverb and chorus.
// It lives on the rendering side; the control side reaches it only through events, except for
// the few direct calls marked below.
#pragma once

#include "engine/rvoice_event.h"
#include "utils/real.h"

struct mirel_revmodel_t;
struct mirel_chorus_t;
struct mirel_thread_t;
struct mirel_condition_mutex_t;
struct mirel_condition_variable_t;

// Frames in each mix buffer: 128 blocks, the most one render call may ask for.
constexpr int MIREL_MIXER_MAX_BUFFERS_DEFAULT = 8192 / MIREL_BUFSIZE;
constexpr int MIREL_MIXER_BUFFER_FRAMES = MIREL_MIXER_MAX_BUFFERS_DEFAULT * MIREL_BUFSIZE;

// The largest polyphony a synthesizer accepts. The voice arrays are reserved at this size when
// the mixer is created (untouched pages cost no memory), so that a polyphony change applied on
// the rendering side never allocates.
constexpr int MIREL_MIXER_MAX_POLYPHONY = 65535;

// Reverb parameters cached per effects unit, by index.
enum {
    MIREL_REVERB_ROOMSIZE,
    MIREL_REVERB_DAMP,
    MIREL_REVERB_WIDTH,
    MIREL_REVERB_LEVEL,
    MIREL_REVERB_PARAM_LAST
};

// Chorus parameters cached per effects unit, by index.
enum {
    MIREL_CHORUS_NR,
    MIREL_CHORUS_LEVEL,
    MIREL_CHORUS_SPEED,
    MIREL_CHORUS_DEPTH,
    MIREL_CHORUS_TYPE,
    MIREL_CHORUS_PARAM_LAST
};

struct mirel_mixer_fx_t {
    mirel_revmodel_t *reverb;
    mirel_real_t reverb_param[MIREL_REVERB_PARAM_LAST]; // control side's copy
    int reverb_on;
    mirel_chorus_t *chorus;
    mirel_real_t chorus_param[MIREL_CHORUS_PARAM_LAST]; // control side's copy
    int chorus_on;
};

// Worker thread states.
enum {
    MIREL_MIXER_THREAD_WORKING = 0,  // work requested
    MIREL_MIXER_THREAD_FINISHED = 1, // done, with output to collect
    MIREL_MIXER_THREAD_IDLE = 2,     // done, nothing rendered
    MIREL_MIXER_THREAD_QUIT = 3,
};

// One set of mix buffers: the mixer's own, and one per worker thread.
struct mirel_mixer_buffers_t {
    mirel_rvoice_mixer_t *mixer;
    mirel_thread_t *thread;
    int index; // worker number, for the thread's name
    int state; // atomic lock only

    mirel_rvoice_t **finished_voices; // reserved for 2 * MIREL_MIXER_MAX_POLYPHONY
    int finished_voice_count;

    mirel_real_t *local_buf; // MIREL_RVOICE_BATCH voices' blocks, before mixing

    int buf_count;
    int fx_buf_count;
    mirel_real_t *left_buf;  // buf_count buffers of MIREL_MIXER_BUFFER_FRAMES
    mirel_real_t *right_buf;
    mirel_real_t *fx_left_buf; // fx_buf_count buffers
    mirel_real_t *fx_right_buf;

    mirel_real_t **buffer_list; // what voices mix into, rebuilt per render call
    int buffer_list_len;

    // This thread's share of the voices of a render call, in units of half a batch
    // (MIREL_RVOICE_BATCH / 2 voices): units group_front up to group_back - 1 are still to
    // render. The thread takes from the front, others take from the back; both under the
    // atomic lock.
    int group_front;
    int group_back;
};

struct mirel_rvoice_mixer_t {
    mirel_mixer_fx_t *fx;
    mirel_mixer_buffers_t buffers;
    mirel_rvoice_eventhandler_t *eventhandler;

    mirel_rvoice_t **rvoices; // reserved for MIREL_MIXER_MAX_POLYPHONY
    int polyphony;            // usable capacity of rvoices and of the finished lists
    int active_voices;
    int current_blockcount;

    int fx_units;
    int reverb_enabled;
    int chorus_enabled;
    int mix_fx_to_out;
    int batch_voices; // renders voices in groups with their filters side by side (the default)

    mirel_condition_variable_t *wakeup_threads;
    mirel_condition_mutex_t *wakeup_threads_m;
    mirel_condition_variable_t *thread_ready;
    mirel_condition_mutex_t *thread_ready_m;

    int thread_count;
    int call_workers; // the workers sharing the current call's voices (set before they are woken)
    mirel_mixer_buffers_t *threads;
    int threads_should_terminate; // atomic lock only
};

// Control side.
mirel_rvoice_mixer_t *new_mirel_rvoice_mixer(int buf_count, int fx_buf_count, int fx_units,
                                             mirel_real_t sample_rate_max, mirel_real_t sample_rate,
                                             mirel_rvoice_eventhandler_t *handler, int thread_count, int prio_level);
void delete_mirel_rvoice_mixer(mirel_rvoice_mixer_t *mixer);

// Operations carried by events (target: the mixer). Parameters by slot:
//   add_voice: ptr rvoice                    resize: i polyphony
//   enable_reverb / enable_chorus: i on      unit_reverb_on / unit_chorus_on: i unit, i on
//   configure_reverb: i unit, i which, real room size, real damping, real width, real level
//   configure_chorus: i unit, i which, i voice count, real level, real speed, real depth, i type
//   clear_reverb / clear_chorus: none
void mirel_rvoice_mixer_add_voice(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_resize(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_enable_reverb(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_enable_chorus(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_unit_reverb_on(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_unit_chorus_on(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_configure_reverb(void *mixer,
                                         const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_configure_chorus(void *mixer,
                                         const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_clear_reverb(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;
void mirel_rvoice_mixer_clear_chorus(void *mixer, const mirel_rvoice_param_t param[MIREL_RVOICE_MAX_PARAMS]) noexcept;

// Control side, direct: the cached effect parameters (bit k of @p which selects value k; a
// negative unit means every unit).
void mirel_rvoice_mixer_cache_reverb(mirel_rvoice_mixer_t *mixer, int unit, int which,
                                     const mirel_real_t values[MIREL_REVERB_PARAM_LAST]);
void mirel_rvoice_mixer_cache_chorus(mirel_rvoice_mixer_t *mixer, int unit, int which,
                                     const mirel_real_t values[MIREL_CHORUS_PARAM_LAST]);
mirel_real_t mirel_rvoice_mixer_cached_reverb(const mirel_rvoice_mixer_t *mixer, int unit, int param);
mirel_real_t mirel_rvoice_mixer_cached_chorus(const mirel_rvoice_mixer_t *mixer, int unit, int param);

// Rendering side, direct.
// Batching off renders one voice after the other with the plain per-voice code, the reference
// the batched rendering must match bit for bit.
void mirel_rvoice_mixer_set_batching(mirel_rvoice_mixer_t *mixer, int on) noexcept;
void mirel_rvoice_mixer_mix_fx_to_dry(mirel_rvoice_mixer_t *mixer, int on) noexcept;
int mirel_rvoice_mixer_dry_buffers(mirel_rvoice_mixer_t *mixer, mirel_real_t **left, mirel_real_t **right) noexcept;
int mirel_rvoice_mixer_fx_buffers(mirel_rvoice_mixer_t *mixer, mirel_real_t **left, mirel_real_t **right) noexcept;
int mirel_rvoice_mixer_max_blocks(mirel_rvoice_mixer_t *mixer) noexcept;
int mirel_rvoice_mixer_render_blocks(mirel_rvoice_mixer_t *mixer, int blockcount) noexcept;
