/* The public headers compile as plain C (this file is built with -std=c11 -pedantic -Werror). */
#include <mirelsynth.h>

int mirel_test_c_header_compiles(void);

int mirel_test_c_header_compiles(void)
{
    mirel_settings_t *settings = 0;
    int hints = 0;
    (void)settings;
    (void)hints;
    return MIREL_OK + MIREL_LOG_DEBUG + MIRELSYNTH_VERSION_NUMBER * 0 + MIREL_SETTINGS_TYPE_NODE +
           MIREL_HINT_BOOLEAN;
}
