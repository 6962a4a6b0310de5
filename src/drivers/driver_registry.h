// The audio drivers built into the library, in a fixed table, and the process-wide mask of the
// ones a host has enabled. Only enabled drivers declare their settings and can be chosen.
#pragma once

#include "mirelsynth/audio.h"
#include "mirelsynth/types.h"

struct mirel_audriver_definition_t {
    const char *name;
    // Opens the device and starts pulling audio from @p synth; null on failure (logged).
    mirel_audio_driver_t *(*create)(mirel_settings_t *settings, mirel_synth_t *synth);
    // The same with a host callback instead of a synthesizer; null when the driver has none.
    mirel_audio_driver_t *(*create2)(mirel_settings_t *settings, mirel_audio_func_t func, void *data);
    void (*destroy)(mirel_audio_driver_t *driver);
    void (*settings)(mirel_settings_t *settings); // declares the driver's keys; may be null
};

// Every driver object begins with this record; the rest belongs to the driver.
struct mirel_audio_driver_t {
    const mirel_audriver_definition_t *define;
};

// The table, in its fixed order.
const mirel_audriver_definition_t *mirel_audio_driver_table(int *count);

// Whether row @p index of the table is enabled (all are, at load time).
bool mirel_audio_driver_enabled(int index);

// Enables exactly the rows whose flags are set in @p mask (one bit per row).
void mirel_audio_driver_set_enabled_mask(unsigned int mask);

// The two drivers of the table.
void mirel_oboe_audio_driver_settings(mirel_settings_t *settings);
mirel_audio_driver_t *new_mirel_oboe_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth);
void delete_mirel_oboe_audio_driver(mirel_audio_driver_t *driver);

mirel_audio_driver_t *new_mirel_opensles_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth);
void delete_mirel_opensles_audio_driver(mirel_audio_driver_t *driver);
