// The file renderer's keys, declared into every new settings object. Only raw interleaved
// 16-bit output in the machine's byte order exists, so type, format and byte order each have
// exactly one option.
#include "utils/settings.h"
#include "utils/settings_registry.h"

void mirel_file_renderer_settings(mirel_settings_t *settings)
{
    mirel_settings_declare_str(settings, "audio.file.name", "mirelsynth.raw", 0);
    mirel_settings_declare_str(settings, "audio.file.type", "raw", 0);
    mirel_settings_add_option(settings, "audio.file.type", "raw");
    mirel_settings_declare_str(settings, "audio.file.format", "s16", 0);
    mirel_settings_add_option(settings, "audio.file.format", "s16");
    mirel_settings_declare_str(settings, "audio.file.endian", "cpu", 0);
    mirel_settings_add_option(settings, "audio.file.endian", "cpu");
}
