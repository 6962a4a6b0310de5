// The MIDI file player's keys, declared into every new settings object.
#include "utils/settings.h"
#include "utils/settings_registry.h"

void mirel_player_settings(mirel_settings_t *settings)
{
    mirel_settings_declare_str(settings, "player.timing-source", "sample", 0);
    mirel_settings_add_option(settings, "player.timing-source", "sample");
    mirel_settings_add_option(settings, "player.timing-source", "system");
    mirel_settings_declare_int(settings, "player.reset-synth", 1, 0, 1, MIREL_HINT_BOOLEAN);
}
