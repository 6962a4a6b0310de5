// The control-side voice: one sounding sample of a note, with its generators and modulators.
// It turns them into rendering parameters and posts those as events to its rendering voice.
//
// Ownership: the synthesizer creates a fixed pool of voices and deletes them. Each voice owns two
// rendering voices, the main one and an overflow one, and initialises them directly only at
// creation, before they are shared. Once a rendering voice has been handed to the mixer, every
// change reaches it as a queued event until the mixer reports it finished. Everything here runs
// on the control side, inside the synthesizer's interface frame.
//
// Values that belong to the synthesizer (output buffer layout, minimum note length, portamento,
// the active voice count) are passed in or kept by the caller, so that a voice never reaches into
// the synthesizer record.
#pragma once

#include <cstdint>

#include "engine/gen.h"
#include "engine/mod.h"
#include "mirelsynth/voice.h"
#include "utils/real.h"

struct mirel_channel_t;
struct mirel_sample_t;
struct mirel_rvoice_t;
struct mirel_rvoice_eventhandler_t;
struct mirel_filter_sincos_t;
struct mirel_key_vel_range_t;
struct mirel_overflow_weights_t;

// The most modulators one voice keeps: the default list plus a zone's own rarely come near it.
constexpr int MIREL_NUM_MOD = 64;

// Values of mirel_voice_t::status.
enum mirel_voice_status {
    MIREL_VOICE_CLEAN = 0,     // never used
    MIREL_VOICE_ON = 1,        // sounding (released or not: see has_noteoff)
    MIREL_VOICE_SUSTAINED = 2, // key released while the sustain pedal is down
    MIREL_VOICE_HELD_BY_SOSTENUTO = 3,
    MIREL_VOICE_OFF = 4 // finished; may be reused
};

// The `chan` of a voice that belongs to no channel.
constexpr uint8_t MIREL_VOICE_NO_CHANNEL = 255;

struct mirel_voice_t {
    uint32_t id; // note id; voices of one note-on share it
    uint8_t status;
    uint8_t chan; // MIDI channel number, MIREL_VOICE_NO_CHANNEL without one
    uint8_t key;
    uint8_t vel;
    mirel_channel_t *channel;                  // borrowed from the synthesizer
    mirel_rvoice_eventhandler_t *eventhandler; // where events are posted (borrowed)
    mirel_key_vel_range_t *zone_range;         // the instrument zone's range, for legato (borrowed)
    mirel_sample_t *sample;                    // one counted reference
    mirel_sample_t *overflow_sample;           // the reference still used by the overflow rendering voice
    uint32_t start_time;                       // the synthesizer's tick count at init, in frames
    int32_t mod_count;
    mirel_mod_t mods[MIREL_NUM_MOD];
    mirel_gen_t gens[MIREL_GEN_LAST];
    double output_rate;
    double pitch;       // cents, last posted
    double attenuation; // cB, last posted
    double root_pitch;  // cents
    double synth_gain;
    double pan;                      // PAN as last posted, 0.1 % units
    double balance;                  // CUSTOM_BALANCE as last posted, cB
    double reverb_send;              // 0..1
    double chorus_send;              // 0..1
    mirel_rvoice_t *rvoice;          // owned
    mirel_rvoice_t *overflow_rvoice; // owned
    // 1 while that rendering voice is not in the mixer. Events are posted either way; the flags
    // decide which one a new note may use and whether the voice can be stolen.
    uint8_t can_access_rvoice;
    uint8_t can_access_overflow_rvoice;
    uint8_t has_noteoff; // a release has been posted
    uint8_t in_pool;     // lives in a voice pool, which frees it (see mirel_voice_pool_new)
};

// The synthesizer's portamento time in milliseconds for a glide from one key to another on a
// channel; given to mirel_voice_start so that the voice can glide to its actual key.
typedef unsigned int (*mirel_voice_portamento_time_t)(void *data, const mirel_channel_t *channel, int from_key,
                                                      int to_key);

// Both rendering voices get the filter table (borrowed; it must outlive the voice) and the output
// rate. Null with "Out of memory" on failure.
mirel_voice_t *new_mirel_voice(mirel_rvoice_eventhandler_t *eventhandler, const mirel_filter_sincos_t *sincos,
                               mirel_real_t output_rate);
// Null is accepted.
void delete_mirel_voice(mirel_voice_t *voice);

// Room for @p count voices with their rendering voices in one zeroed mapping, which the kernel
// may back with large pages: creating a voice touches every page of it, and one large page
// costs about as much to fault in as one small one. Null when the mapping fails (the voices are
// then allocated one by one). Freed with mirel_voice_pool_delete after its voices are deleted.
struct mirel_voice_pool_t;
mirel_voice_pool_t *mirel_voice_pool_new(int count);
void mirel_voice_pool_delete(mirel_voice_pool_t *pool);
// new_mirel_voice in slot @p index of @p pool (null: allocated on its own).
mirel_voice_t *new_mirel_voice_in(mirel_voice_pool_t *pool, int index, mirel_rvoice_eventhandler_t *eventhandler,
                                  const mirel_filter_sincos_t *sincos, mirel_real_t output_rate);

// Prepares the voice for a new note: takes a reference on @p sample, resets the generators with
// the channel's offsets and maps the outputs onto the mixer's buffers, which hold
// @p audio_groups dry pairs followed by @p effects_channels sends per effects group. Returns 0, or
// -1 when neither rendering voice is free.
int mirel_voice_init(mirel_voice_t *voice, mirel_sample_t *sample, mirel_key_vel_range_t *zone_range,
                     mirel_channel_t *channel, int key, int vel, unsigned int id, unsigned int start_time, float gain,
                     int audio_groups, int effects_channels, int effects_groups);

// Adds a modulator by mode (enum mirel_voice_add_mod), looking for an identical one only among
// the first @p search_limit modulators.
void mirel_voice_add_mod_local(mirel_voice_t *voice, const mirel_mod_t *mod, int mode, int search_limit);

// Evaluates the modulators, posts every rendering parameter and sets the status to on. When
// @p portamento_from_key is not 255 the voice glides from that key, for the time given by
// @p portamento_time (no callback: no glide time). The caller counts the voice as active and
// hands the rendering voice to the mixer.
void mirel_voice_start(mirel_voice_t *voice, int portamento_from_key, mirel_voice_portamento_time_t portamento_time,
                       void *data);

// Key release: held by sostenuto or sustain when a pedal keeps it, else released.
void mirel_voice_noteoff(mirel_voice_t *voice, unsigned int min_note_ticks);
// Starts the release stage, no earlier than @p min_note_ticks frames after the note started.
void mirel_voice_release(mirel_voice_t *voice, unsigned int min_note_ticks);
// A fast release, for a playing voice cut off by a new note of the same exclusive class.
void mirel_voice_end_exclusive(mirel_voice_t *voice, unsigned int min_note_ticks);
// Silences the voice at the next block; it ends when the mixer reports it finished.
void mirel_voice_stop_now(mirel_voice_t *voice);
// The mixer has finished the main rendering voice: the voice becomes off and drops its sample.
// The caller marks the rendering voice accessible and counts the voice as no longer active.
void mirel_voice_finish(mirel_voice_t *voice);
// The mixer has finished the overflow rendering voice: it becomes usable again.
void mirel_voice_overflow_done(mirel_voice_t *voice);

// Re-evaluates the modulators that read controller @p ctrl (a MIDI controller when @p cc is
// non-zero, else a general source), or all of them when @p ctrl < 0. Returns 0.
int mirel_voice_apply_controller(mirel_voice_t *voice, int cc, int ctrl);
int mirel_voice_apply_all_mods(mirel_voice_t *voice);

// Generator offset from NRPN or the synthesizer's generator interface.
void mirel_voice_set_nrpn_offset(mirel_voice_t *voice, int gen, double value);
void mirel_voice_set_gain(mirel_voice_t *voice, float gain);
void mirel_voice_set_custom_filter(mirel_voice_t *voice, int type, int flags);

// Glides from key @p from_key to @p to_key over @p time_ms milliseconds.
void mirel_voice_glide(mirel_voice_t *voice, int from_key, int to_key, unsigned int time_ms);
// Legato: the sounding voice takes a new key and velocity and restarts its attack in place.
void mirel_voice_retrigger(mirel_voice_t *voice, int key, int vel);

// How much the voice deserves to keep sounding when the pool is full; lower goes first. 999999
// for a voice whose overflow rendering voice is still busy (it cannot be stolen).
float mirel_voice_steal_score(const mirel_voice_t *voice, const mirel_overflow_weights_t *weights,
                              unsigned int current_time);

// The pitch of @p key in cents, through the channel's tuning and the voice's scale tuning.
double mirel_voice_key_pitch(const mirel_voice_t *voice, int key);
