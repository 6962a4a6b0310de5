// Features whose entry points exist but which this platform does not offer: MIDI input drivers,
// the network command server and the effects plug-in host. They answer with fixed results so
// that hosts can probe for them.
#include "mirelsynth/audio.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"

// ---- MIDI input drivers: none are built in ----

mirel_midi_driver_t *new_mirel_midi_driver(mirel_settings_t *settings, mirel_midi_event_handler_t, void *)
{
    mirel_log(MIREL_LOG_ERROR, "Couldn't find the requested midi driver.");
    // The table of MIDI drivers is empty, so "midi.driver" has no options to list.
    char *available = mirel_settings_option_concat(settings, "midi.driver", nullptr);
    if (available != nullptr) {
        if (available[0] != '\0')
            mirel_log(MIREL_LOG_INFO, "This build of mirelsynth supports the following MIDI drivers: %s", available);
        else
            mirel_log(MIREL_LOG_INFO, "This build of mirelsynth doesn't support any MIDI drivers.");
        mirel_free(available);
    }
    return nullptr;
}

void delete_mirel_midi_driver(mirel_midi_driver_t *)
{
    // No MIDI driver can ever have been created.
}

// ---- Network command server ----

mirel_server_t *new_mirel_server(mirel_settings_t *, mirel_synth_t *, mirel_midi_router_t *)
{
    mirel_log(MIREL_LOG_WARN, "Network support disabled on this platform.");
    return nullptr;
}

mirel_server_t *new_mirel_server2(mirel_settings_t *, mirel_synth_t *, mirel_midi_router_t *, mirel_player_t *)
{
    mirel_log(MIREL_LOG_WARN, "Network support disabled on this platform.");
    return nullptr;
}

void delete_mirel_server(mirel_server_t *) {}

int mirel_server_join(mirel_server_t *)
{
    return MIREL_FAILED;
}

// ---- Effects plug-in host ----

int mirel_ladspa_is_active(void *) { return 0; }
int mirel_ladspa_activate(void *) { return MIREL_FAILED; }
int mirel_ladspa_deactivate(void *) { return MIREL_FAILED; }
int mirel_ladspa_reset(void *) { return MIREL_FAILED; }
int mirel_ladspa_check(void *, char *, int) { return MIREL_FAILED; }
int mirel_ladspa_host_port_exists(void *, const char *) { return 0; }
int mirel_ladspa_add_buffer(void *, const char *) { return MIREL_FAILED; }
int mirel_ladspa_buffer_exists(void *, const char *) { return 0; }
int mirel_ladspa_add_effect(void *, const char *, const char *, const char *) { return MIREL_FAILED; }
int mirel_ladspa_effect_can_mix(void *, const char *) { return 0; }
int mirel_ladspa_effect_set_mix(void *, const char *, int, float) { return MIREL_FAILED; }
int mirel_ladspa_effect_port_exists(void *, const char *, const char *) { return 0; }
int mirel_ladspa_effect_set_control(void *, const char *, const char *, float) { return MIREL_FAILED; }
int mirel_ladspa_effect_link(void *, const char *, const char *, const char *) { return MIREL_FAILED; }
