// The order in which a new settings object receives the keys of the subsystems.
#include "utils/settings_registry.h"

void mirel_register_all_settings(mirel_settings_t *settings)
{
    mirel_synth_settings(settings);
    mirel_shell_settings(settings);
    mirel_player_settings(settings);
    mirel_file_renderer_settings(settings);
    mirel_audio_driver_settings(settings);
    mirel_midi_driver_settings(settings);
}
