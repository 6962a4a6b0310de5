// The modulator record and the operations behind it: reading a source from a channel, mapping
// it through its curve, evaluating a modulator for a note, and the validity check used when
// modulators arrive from SoundFont files or through the interface. Control side only.
#pragma once

#include <cstdint>

#include "mirelsynth/mod.h"
#include "utils/real.h"

struct mirel_channel_t;

// A modulator. Zones and the synthesizer's default list link records through `next`; voices
// keep copies by value in a fixed array. Whoever made a record frees it: one record with
// delete_mirel_mod, a list with mirel_mod_free_list.
struct mirel_mod_t {
    uint8_t dest;                       // destination generator number
    uint8_t src1;                       // primary source: a controller number (with MIREL_MOD_CC) or a general source
    uint8_t flags1;                     // mapping flags of the primary source
    uint8_t src2;                       // secondary (amount) source
    uint8_t flags2;                     // mapping flags of the secondary source
    uint8_t trans;                      // output transform: MIREL_MOD_TRANSFORM_LINEAR or MIREL_MOD_TRANSFORM_ABS
    double amount;                      // scale of the output, in the destination's unit
    mirel_mod_mapping_t custom_mapping; // used by sources flagged MIREL_MOD_CUSTOM
    void *data;                         // passed to custom_mapping
    mirel_mod_t *next;                  // list link
};

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(mirel_mod_t) == 40, "a modulator record is 40 bytes on 64-bit targets");
#endif

// Frees a whole list linked through `next`. Null is accepted.
void mirel_mod_free_list(mirel_mod_t *first);

// Reads one source of a modulator for a note of @p channel: a controller value with the CC flag
// (controller 84 at 255, meaning "not received", reads 0), else the general source @p src.
// @p range is set to 128, or to 16384 for the pitch wheel. An unknown general source logs an
// error and reads 0. Without a channel, channel values read 0.
mirel_real_t mirel_mod_get_source_value(int src, int flags, const mirel_channel_t *channel, int key, int vel,
                                        mirel_real_t *range);

// Maps the value of the primary (@p is_src1 = 1) or secondary source of @p mod through its
// polarity, curve and direction (or through the custom mapping). Source number 0 maps to 1. A
// source flagged MIREL_MOD_CUSTOM without a mapping function logs an error, sets the amount of
// @p mod to 0 and maps to 0.
mirel_real_t mirel_mod_map_source(mirel_mod_t *mod, int is_src1, mirel_real_t value, mirel_real_t range);

// The current output of @p mod for a note: a voice passes its channel, its actual key and its
// actual velocity. A modulator identical to the default velocity-to-filter-cutoff modulator
// contributes 0. May change the amount of @p mod (see mirel_mod_map_source).
mirel_real_t mirel_mod_evaluate(mirel_mod_t *mod, const mirel_channel_t *channel, int key, int vel);

// 1 when the sources of @p mod are acceptable in a voice, else 0. @p name is used only in the
// warnings; a null name logs nothing.
int mirel_mod_validate_sources(const mirel_mod_t *mod, const char *name);
