// The Oboe driver's keys, declared while the driver is enabled.
#include "drivers/driver_registry.h"
#include <initializer_list>

#include "utils/settings.h"

// Declares the driver's keys with their defaults; each string key then gets its accepted values as
// options, and each default appears among its own options.
void mirel_oboe_audio_driver_settings(mirel_settings_t *settings)
{
    // An integer key defaulting to 0 and bounded to 0..0x7fffffff, the largest positive 32-bit
    // int, so negative ids fall outside its range.
    mirel_settings_declare_int(settings, "audio.oboe.id", 0, 0, 0x7fffffff, 0);

    mirel_settings_declare_str(settings, "audio.oboe.sharing-mode", "Shared", 0);
    mirel_settings_add_option(settings, "audio.oboe.sharing-mode", "Shared");
    mirel_settings_add_option(settings, "audio.oboe.sharing-mode", "Exclusive");

    mirel_settings_declare_str(settings, "audio.oboe.performance-mode", "None", 0);
    mirel_settings_add_option(settings, "audio.oboe.performance-mode", "None");
    mirel_settings_add_option(settings, "audio.oboe.performance-mode", "PowerSaving");
    mirel_settings_add_option(settings, "audio.oboe.performance-mode", "LowLatency");

    mirel_settings_declare_str(settings, "audio.oboe.sample-rate-conversion-quality", "Medium", 0);
    // The six quality options are added in one loop, from lowest to highest; the default, Medium,
    // is the fourth.
    for (const char *quality : {"None", "Fastest", "Low", "Medium", "High", "Best"})
        mirel_settings_add_option(settings, "audio.oboe.sample-rate-conversion-quality", quality);

    // Reconnect is both the default and the first option, with Stop as the only alternative.
    mirel_settings_declare_str(settings, "audio.oboe.error-recovery-mode", "Reconnect", 0);
    mirel_settings_add_option(settings, "audio.oboe.error-recovery-mode", "Reconnect");
    mirel_settings_add_option(settings, "audio.oboe.error-recovery-mode", "Stop");
}
