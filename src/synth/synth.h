// The synthesizer record and the interface frame every public call runs in.
//
// Host threads call the public functions; each one enters the frame, which takes the
// recursive lock when the synthesizer is thread-safe, and at the outermost entry takes back
// the rendering voices the mixer has finished with. Control state (channels, voices, SoundFont
// lists, tunings) is changed directly; everything the rendering side needs is posted as events
// and published in one batch when the outermost call leaves the frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "mirelsynth/types.h"
#include "utils/list.h"
#include "utils/real.h"
#include "utils/threads.h"

struct mirel_channel_t;
struct mirel_voice_t;
struct mirel_voice_pool_t;
struct mirel_tuning_t;
struct mirel_rvoice_eventhandler_t;
struct mirel_mod_t;
struct mirel_preset_t;
struct mirel_sfont_t;
struct mirel_sfloader_t;

// Called once per 64-frame block on the rendering thread with the milliseconds elapsed since
// the timer started; returning 0 ends the calls.
typedef int (*mirel_render_timer_cb)(void *data, unsigned int msec);

// Render timers hang on a list that the rendering thread walks without a lock while host
// threads add and remove timers. Every field the two sides share is atomic: the rendering side
// never blocks, and a host removing a timer waits only for that timer's running callback.
struct mirel_render_timer_t {
    std::atomic<mirel_render_timer_t *> next;
    // The synthesizer's tick count when (re)started in the low 32 bits, the finished flag in
    // bit 32: one word, so that a restart can never be seen half done.
    std::atomic<uint64_t> state;
    mirel_render_timer_cb callback;
    void *data;
    std::atomic<int> removed;    // set when deleted: the callback is not called again
    uint64_t retired_walk;       // the walk counter when it was unlinked during a walk
    mirel_render_timer_t *retired_next;
};

struct mirel_overflow_weights_t {
    float percussion;
    float released;
    float sustained;
    float volume;
    float age;
    float important;
    uint8_t *important_channels; // one flag per MIDI channel, owned
    int important_channels_len;
};

struct mirel_filter_sincos_t;

// Cutoffs in the filter's sine/cosine table: one entry per cent from 1500 to 13500.
constexpr int MIREL_SYNTH_SINCOS_ENTRIES = 12001;

// Bank select styles.
enum {
    MIREL_BANK_STYLE_GM = 0,
    MIREL_BANK_STYLE_GS = 1,
    MIREL_BANK_STYLE_XG = 2,
    MIREL_BANK_STYLE_MMA = 3,
};

struct mirel_synth_t {
    mirel_recursive_mutex_t api_lock;
    int thread_safe;
    int api_depth;
    mirel_settings_t *settings;
    int device_id;
    int polyphony;
    int reverb_enabled;
    int chorus_enabled;
    int verbose;
    double sample_rate;
    int midi_channel_count;
    int bank_select_style;
    int audio_channel_count;
    int audio_group_count;
    int effects_channel_count;
    int effects_group_count;
    uint32_t tick_count; // atomic lock only
    uint32_t start_msec;
    mirel_overflow_weights_t overflow_weights;
    mirel_slist_t *loader_list;      // mirel_sfloader_t *, newest first
    mirel_slist_t *font_list;        // mirel_sfont_t *
    int last_font_id;
    mirel_slist_t *unload_timer_list; // mirel_timer_t *
    float gain;
    mirel_channel_t **channels;
    int voice_capacity;
    mirel_voice_t **voices;
    mirel_voice_pool_t *voice_pool; // the voices made at creation (null: each on its own)
    int active_voices;
    uint32_t next_note_id;
    uint32_t start_id;
    int portamento_from_key;
    mirel_rvoice_eventhandler_t *event_queue;
    double reverb_params[4];
    double chorus_params[5];
    int block_pos;
    int block_end;
    int dither_pos;
    float cpu_load; // atomic lock only
    mirel_tuning_t ***tuning_banks;
    mirel_thread_slot_t tuning_cursor;
    std::atomic<mirel_render_timer_t *> render_timer_list; // newest first
    std::atomic<uint64_t> timer_walk;                     // odd while the rendering side walks the list
    std::atomic<mirel_render_timer_t *> running_timer;    // the timer whose callback may be running
    mirel_mutex_t timer_list_lock;                        // orders host-side changes of the list
    mirel_render_timer_t *retired_timers;                 // unlinked while a walk could still reach them
    uint32_t timer_ticks;                                 // the frame of the block whose timers run (rendering side)
    uint32_t min_note_ticks;
    int core_count;
    mirel_mod_t *default_mods;
    void *ladspa_fx;
    int custom_filter_type;
    int custom_filter_flags;
    int note_cut_mode;
    int portamento_time_style;
    int portamento_lsb_seen;
    mirel_filter_sincos_t *filter_sincos_table; // MIREL_SYNTH_SINCOS_ENTRIES, owned
};

// The interface frame. Every public synthesizer call brackets its work with these.
void mirel_synth_api_enter(mirel_synth_t *synth);
void mirel_synth_api_exit(mirel_synth_t *synth);
// Enters the frame only if that needs no waiting: false, with nothing done, while another thread
// holds the lock. For the rendering thread (render timer callbacks), which must not wait for a
// host; public calls made inside then re-enter the lock it holds. Leave with
// mirel_synth_api_exit(). Unlike mirel_synth_api_enter(), it leaves messages raised on the
// rendering side queued for the next host call instead of handing them to the log sinks here.
bool mirel_synth_api_try_enter(mirel_synth_t *synth);

// Leaves the frame and returns @p result: the usual last line of a public call.
inline int mirel_synth_api_return(mirel_synth_t *synth, int result)
{
    mirel_synth_api_exit(synth);
    return result;
}

// Render timers, driven by the synthesizer's frame clock on the rendering thread. Any thread
// may create, restart and delete them while another thread renders. Deleting waits until the
// timer's callback is not running (unless called from a callback on the rendering thread, the
// timer's own included), so that the owner may free the timer's data right afterwards; the
// caller must not hold a lock that the callback takes.
mirel_render_timer_t *new_mirel_render_timer(mirel_synth_t *synth, mirel_render_timer_cb callback, void *data);
void mirel_render_timer_restart(mirel_synth_t *synth, mirel_render_timer_t *timer);
void delete_mirel_render_timer(mirel_synth_t *synth, mirel_render_timer_t *timer);
// The rendering side: calls every live timer once, before a block rendered at @p ticks.
void mirel_render_timers_run(mirel_synth_t *synth, uint32_t ticks) noexcept;
// From within @p timer's own callback: the milliseconds since its start, read again now. The
// value handed to the callback was worked out from the start as it was just before the call; a
// restart on another thread may have come in since, together with a change the callback then
// sees (a player's restart precedes its status "playing").
unsigned int mirel_render_timer_elapsed(const mirel_synth_t *synth, const mirel_render_timer_t *timer) noexcept;
// Frees what is left of the timer list when the synthesizer is deleted.
void mirel_render_timers_release(mirel_synth_t *synth);

// The preset for (bank, program) across the loaded SoundFonts, newest first; null if none.
mirel_preset_t *mirel_synth_find_preset(mirel_synth_t *synth, int banknum, int prognum);
// The preset for (SoundFont id, bank, program); null if none.
mirel_preset_t *mirel_synth_get_preset(mirel_synth_t *synth, int sfont_id, int banknum, int prognum);
