// The audio drivers built into the library, in a fixed table, and the process-wide mask of the
// ones a host has enabled. Only enabled drivers declare their settings and can be chosen.
#pragma once

#include "mirelsynth/types.h"

struct mirel_audriver_definition_t {
    const char *name;
    void (*settings)(mirel_settings_t *settings); // declares the driver's keys; may be null
};

// The table, in its fixed order.
const mirel_audriver_definition_t *mirel_audio_driver_table(int *count);

// Whether row @p index of the table is enabled (all are, at load time).
bool mirel_audio_driver_enabled(int index);

// Enables exactly the rows whose flags are set in @p mask (one bit per row).
void mirel_audio_driver_set_enabled_mask(unsigned int mask);

void mirel_oboe_audio_driver_settings(mirel_settings_t *settings);
