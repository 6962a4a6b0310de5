/*
 * MirelSynth: voices.
 *
 * A voice plays one sample for one note, shaped by the SoundFont 2 generators and modulators. The
 * synthesizer owns its voices; a host meets them in a SoundFont's note-on callback (where it sets
 * generators and adds modulators before the voice is started) and in the synthesizer's voice
 * list. Call these functions only from inside such a callback or while holding the synthesizer
 * (the same thread that calls it, never the audio thread). A null voice gives 0 from the getters
 * and tests and is ignored by the other functions.
 */
#ifndef MIRELSYNTH_VOICE_H
#define MIRELSYNTH_VOICE_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How mirel_voice_add_mod() treats a modulator identical (same sources and destination) to one the voice has. */
enum mirel_voice_add_mod {
    MIREL_VOICE_OVERWRITE = 0, /**< the existing modulator takes the new amount */
    MIREL_VOICE_ADD = 1,       /**< the new amount is added to the existing modulator's */
    MIREL_VOICE_DEFAULT = 2    /**< always appended, without looking for an identical one */
};

/** 1 while the voice sounds: its key is held, or a pedal holds it. */
MIREL_API int mirel_voice_is_playing(const mirel_voice_t *voice);

/** 1 while the key is held and no release has begun. */
MIREL_API int mirel_voice_is_on(const mirel_voice_t *voice);

/** 1 when the key was released while the sustain pedal was down. */
MIREL_API int mirel_voice_is_sustained(const mirel_voice_t *voice);

/** 1 when the key was released while the sostenuto pedal held the note. */
MIREL_API int mirel_voice_is_sostenuto(const mirel_voice_t *voice);

/** The note id; all voices started by one note-on share it. */
MIREL_API unsigned int mirel_voice_get_id(const mirel_voice_t *voice);

/** The MIDI channel (0-based); 255 once the voice has finished. */
MIREL_API int mirel_voice_get_channel(const mirel_voice_t *voice);

/** The key of the note-on, 0..127. */
MIREL_API int mirel_voice_get_key(const mirel_voice_t *voice);

/** The velocity of the note-on, 1..127. */
MIREL_API int mirel_voice_get_velocity(const mirel_voice_t *voice);

/** The key the voice plays: the KEYNUM generator when it is 0 or more, else the note-on key. */
MIREL_API int mirel_voice_get_actual_key(const mirel_voice_t *voice);

/** The velocity the voice plays: the VELOCITY generator when it is above 0, else the note-on velocity. */
MIREL_API int mirel_voice_get_actual_velocity(const mirel_voice_t *voice);

/**
 * Sets the base value of generator @p gen (0..62) in the generator's unit; other numbers are
 * ignored. Call mirel_voice_update_param() for a sounding voice to hear the change.
 */
MIREL_API void mirel_voice_gen_set(mirel_voice_t *voice, int gen, float value);

/** Adds @p value to the base value of generator @p gen (0..62). */
MIREL_API void mirel_voice_gen_incr(mirel_voice_t *voice, int gen, float value);

/** The base value of generator @p gen (0..62); 0 for other numbers. */
MIREL_API float mirel_voice_gen_get(mirel_voice_t *voice, int gen);

/** Sends the effect of generator @p gen (0..62) to the sound, taking effect at the next block. */
MIREL_API void mirel_voice_update_param(mirel_voice_t *voice, int gen);

/**
 * Adds a modulator (copied) by @p mode, one of enum mirel_voice_add_mod. A modulator with
 * unusable sources is refused with a warning. A voice holds at most 64 modulators.
 */
MIREL_API void mirel_voice_add_mod(mirel_voice_t *voice, mirel_mod_t *mod, int mode);

/**
 * Works out, once, how quiet the sample's loop may get before it cannot be heard, so that a
 * looped note ends when it has faded below that level. Call it after the sample's data and loop
 * are set. Returns 0.
 */
MIREL_API int mirel_voice_optimize_sample(mirel_sample_t *sample);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_VOICE_H */
