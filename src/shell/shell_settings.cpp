// The shell's keys, declared into every new settings object.
#include "utils/settings.h"
#include "utils/settings_registry.h"

void mirel_shell_settings(mirel_settings_t *settings)
{
    mirel_settings_declare_str(settings, "shell.prompt", "", 0);
    // The network command server is not part of this library; its port is kept for hosts.
    mirel_settings_declare_int(settings, "shell.port", 9800, 1, 65535, 0);
}
