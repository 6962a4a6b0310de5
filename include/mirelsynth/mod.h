/*
 * MirelSynth: modulators.
 *
 * A modulator maps one or two sources (a MIDI controller, velocity, key, pressure, pitch wheel)
 * through a curve onto a generator of a voice, scaled by an amount in the generator's unit, as
 * in SoundFont 2. A host builds modulator records here and hands them to the synthesizer as
 * default modulators or to a voice. These functions touch only the record they are given: any
 * thread may call them, one at a time per record. A null record is ignored by the setters and
 * gives 0 from the getters and tests.
 */
#ifndef MIRELSYNTH_MOD_H
#define MIRELSYNTH_MOD_H

#include <stddef.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Source mapping flags, combined by OR into the flags of a source. */
enum mirel_mod_flags {
    MIREL_MOD_POSITIVE = 0, /**< the value rises with the source */
    MIREL_MOD_NEGATIVE = 1, /**< the value falls with the source */
    MIREL_MOD_UNIPOLAR = 0, /**< mapped to 0..1 */
    MIREL_MOD_BIPOLAR = 2,  /**< mapped to -1..1 */
    MIREL_MOD_LINEAR = 0,   /**< linear curve */
    MIREL_MOD_CONCAVE = 4,  /**< concave curve */
    MIREL_MOD_CONVEX = 8,   /**< convex curve */
    MIREL_MOD_SWITCH = 12,  /**< on/off at the middle of the range */
    MIREL_MOD_GC = 0,       /**< the source is a general source (enum mirel_mod_src) */
    MIREL_MOD_CC = 16,      /**< the source is a MIDI controller number 0..127 */
    MIREL_MOD_CUSTOM = 64,  /**< the value comes from the custom mapping function */
    MIREL_MOD_SIN = 128     /**< no longer supported: use a custom mapping instead */
};

/** General sources, used when the MIREL_MOD_CC flag is clear. */
enum mirel_mod_src {
    MIREL_MOD_NONE = 0,             /**< no source: maps to the constant 1 */
    MIREL_MOD_VELOCITY = 2,         /**< the note's velocity, 0..127 */
    MIREL_MOD_KEY = 3,              /**< the note's key, 0..127 */
    MIREL_MOD_KEYPRESSURE = 10,     /**< polyphonic pressure of the note's key, 0..127 */
    MIREL_MOD_CHANNELPRESSURE = 13, /**< channel pressure, 0..127 */
    MIREL_MOD_PITCHWHEEL = 14,      /**< pitch bend, 0..16383 */
    MIREL_MOD_PITCHWHEELSENS = 16   /**< pitch wheel range in semitones, out of 128 */
};

/** Output transforms. */
enum mirel_mod_transforms {
    MIREL_MOD_TRANSFORM_LINEAR = 0, /**< the output as it is */
    MIREL_MOD_TRANSFORM_ABS = 2     /**< the absolute value of the output */
};

/**
 * A custom mapping of a source flagged MIREL_MOD_CUSTOM. It receives the modulator, the source
 * value and its range (both rounded to integers; the range is 128, or 16384 for the pitch
 * wheel), 1 when the first source is mapped and 0 for the second, and the data given with it.
 * Its result is used as the mapped value, unclamped. Called on the synthesizer's control side.
 */
typedef double (*mirel_mod_mapping_t)(const mirel_mod_t *mod, int value, int range, int is_src1, void *data);

/** Creates a modulator with every field cleared. Release it with delete_mirel_mod(). Null on failure. */
MIREL_API mirel_mod_t *new_mirel_mod(void);

/** Deletes one modulator record. Null is accepted. */
MIREL_API void delete_mirel_mod(mirel_mod_t *mod);

/** The size of a modulator record in bytes (40). */
MIREL_API size_t mirel_mod_sizeof(void);

/** Copies every setting of @p src into @p mod (the list link of @p mod is kept). */
MIREL_API void mirel_mod_clone(mirel_mod_t *mod, const mirel_mod_t *src);

/**
 * Sets the first source: a controller number with MIREL_MOD_CC in @p flags, else an
 * enum mirel_mod_src value; @p flags combine enum mirel_mod_flags. MIREL_MOD_SIN as the only
 * curve is refused with an error message and the source becomes MIREL_MOD_NONE.
 */
MIREL_API void mirel_mod_set_source1(mirel_mod_t *mod, int src, int flags);

/** Sets the second (amount) source, as mirel_mod_set_source1() does for the first. */
MIREL_API void mirel_mod_set_source2(mirel_mod_t *mod, int src, int flags);

/** Sets the destination generator number (0..62). */
MIREL_API void mirel_mod_set_dest(mirel_mod_t *mod, int dst);

/** Sets the amount: the output at full source values, in the destination generator's unit. */
MIREL_API void mirel_mod_set_amount(mirel_mod_t *mod, double amount);

/** Sets the custom mapping function (null for none) and the data passed to it. */
MIREL_API void mirel_mod_set_custom_mapping(mirel_mod_t *mod, mirel_mod_mapping_t mapping, void *data);

/**
 * Sets the output transform, one of enum mirel_mod_transforms. Any other value is refused with
 * an error message and the transform stays as it was.
 */
MIREL_API void mirel_mod_set_transform(mirel_mod_t *mod, int type);

/** The first source number. */
MIREL_API int mirel_mod_get_source1(const mirel_mod_t *mod);

/** The flags of the first source. */
MIREL_API int mirel_mod_get_flags1(const mirel_mod_t *mod);

/** The second source number. */
MIREL_API int mirel_mod_get_source2(const mirel_mod_t *mod);

/** The flags of the second source. */
MIREL_API int mirel_mod_get_flags2(const mirel_mod_t *mod);

/** The destination generator number. */
MIREL_API int mirel_mod_get_dest(const mirel_mod_t *mod);

/** The amount. */
MIREL_API double mirel_mod_get_amount(const mirel_mod_t *mod);

/** The output transform. */
MIREL_API int mirel_mod_get_transform(const mirel_mod_t *mod);

/**
 * 1 when both modulators have the same sources, source flags and destination, else 0. Amount,
 * transform and custom mapping are not compared.
 */
MIREL_API int mirel_mod_test_identity(const mirel_mod_t *mod1, const mirel_mod_t *mod2);

/**
 * 1 when either source is @p ctrl and is a MIDI controller (@p cc non-zero) or a general
 * source (@p cc zero) accordingly, else 0.
 */
MIREL_API int mirel_mod_has_source(const mirel_mod_t *mod, int cc, int ctrl);

/** 1 when the destination is generator @p gen, else 0. */
MIREL_API int mirel_mod_has_dest(const mirel_mod_t *mod, int gen);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_MOD_H */
