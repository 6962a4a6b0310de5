// The driver registry's table, its enabled mask and the keys it declares.
#include "drivers/driver_registry.h"
#include "utils/settings.h"
#include "utils/settings_registry.h"
#include "utils/threads.h"

namespace {

// A row's position is its bit in the enabled mask. Row 0 also becomes the value of "audio.driver".
const mirel_audriver_definition_t audio_drivers[] = {
    {"oboe", new_mirel_oboe_audio_driver, nullptr, delete_mirel_oboe_audio_driver, mirel_oboe_audio_driver_settings},
    {"opensles", new_mirel_opensles_audio_driver, nullptr, delete_mirel_opensles_audio_driver, nullptr},
};

constexpr int audio_driver_count = sizeof audio_drivers / sizeof audio_drivers[0];

// With two rows this is (1 << 2) - 1 = 3, so every driver starts enabled.
unsigned int enabled_mask = (1u << audio_driver_count) - 1;

} // namespace

const mirel_audriver_definition_t *mirel_audio_driver_table(int *count)
{
    if (count)
        *count = audio_driver_count;
    return audio_drivers;
}

bool mirel_audio_driver_enabled(int index)
{
    // Indexes outside the table count as disabled instead of shifting past the mask.
    if (index < 0 || index >= audio_driver_count)
        return false;
    return (mirel_atomic_uint_get(&enabled_mask) >> index) & 1u;
}

void mirel_audio_driver_set_enabled_mask(unsigned int mask)
{
    // Bits beyond the table are dropped; for example, ~0u is stored as 3.
    mirel_atomic_uint_set(&enabled_mask, mask & ((1u << audio_driver_count) - 1));
}

void mirel_audio_driver_settings(mirel_settings_t *settings)
{
    mirel_settings_declare_str(settings, "audio.sample-format", "16bits", 0);
    mirel_settings_add_option(settings, "audio.sample-format", "16bits");
    mirel_settings_add_option(settings, "audio.sample-format", "float");
    mirel_settings_declare_int(settings, "audio.period-size", 64, 64, 8192, 0);
    mirel_settings_declare_int(settings, "audio.periods", 16, 2, 64, 0);
    mirel_settings_declare_int(settings, "audio.realtime-prio", 60, 0, 99, 0);
    mirel_settings_declare_str(settings, "audio.driver", "", 0);

    // Every row becomes an option of "audio.driver". Only rows enabled at this moment declare
    // their own keys, so a driver disabled before the settings object is made has no keys in it.
    for (int i = 0; i < audio_driver_count; i++) {
        mirel_settings_add_option(settings, "audio.driver", audio_drivers[i].name);
        if (mirel_audio_driver_enabled(i) && audio_drivers[i].settings)
            audio_drivers[i].settings(settings);
    }
    // The value, not the default, names the first driver, enabled or not.
    mirel_settings_setstr(settings, "audio.driver", audio_drivers[0].name);
}

void mirel_midi_driver_settings(mirel_settings_t *settings)
{
    // The key is declared as a boolean, 0 or 1, with a default of 0.
    mirel_settings_declare_int(settings, "midi.autoconnect", 0, 0, 1, MIREL_HINT_BOOLEAN);
    mirel_settings_declare_int(settings, "midi.realtime-prio", 50, 0, 99, 0);
    // No MIDI input drivers exist: the key has no options.
    mirel_settings_declare_str(settings, "midi.driver", "", 0);
}
