/* The public headers compile as plain C (this file is built with -std=c11 -pedantic -Werror). */
#include <mirelsynth.h>

int mirel_test_c_header_compiles(void);

int mirel_test_c_header_compiles(void)
{
    mirel_settings_t *settings = 0;
    int hints = 0;
    mirel_cmd_handler_t *handler = 0;
    mirel_shell_t *shell = 0;
    (void)settings;
    (void)hints;
    (void)handler;
    (void)shell;
    return MIREL_OK + MIREL_LOG_DEBUG + MIRELSYNTH_VERSION_NUMBER * 0 + MIREL_SETTINGS_TYPE_NODE +
           MIREL_HINT_BOOLEAN;
}
