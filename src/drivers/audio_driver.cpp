// Creating and deleting audio drivers: the driver named by "audio.driver" is looked up in the
// table of built-in drivers and asked to open its device.
#include <cstring>

#include "drivers/driver_registry.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"

namespace {

// The enabled row named by "audio.driver", or null after saying what was asked for and what
// this build offers.
const mirel_audriver_definition_t *choose_driver(mirel_settings_t *settings)
{
    // The scan follows the table's fixed order, so the first enabled row whose name equals the
    // "audio.driver" value wins. A row that is named but disabled is passed over, and the lookup
    // then fails.
    int count = 0;
    const mirel_audriver_definition_t *table = mirel_audio_driver_table(&count);
    for (int i = 0; i < count; i++) {
        if (mirel_audio_driver_enabled(i) && mirel_settings_str_equal(settings, "audio.driver", table[i].name)) {
            mirel_log(MIREL_LOG_DEBUG, "Using '%s' audio driver", table[i].name);
            return &table[i];
        }
    }

    // The value is copied only so it can appear in the message. When no copy is made the pointer
    // stays null and is printed as "NULL".
    char *requested = nullptr;
    mirel_settings_dupstr(settings, "audio.driver", &requested);
    mirel_log(MIREL_LOG_ERROR, "Couldn't find the requested audio driver '%s'.", requested ? requested : "NULL");
    mirel_free(requested);

    // The listed options name every table row, enabled or not, because the settings code adds each
    // name as an option.
    char *available = mirel_settings_option_concat(settings, "audio.driver", nullptr);
    if (available != nullptr) {
        if (available[0] != '\0')
            mirel_log(MIREL_LOG_INFO, "This build of mirelsynth supports the following audio drivers: %s", available);
        else
            mirel_log(MIREL_LOG_INFO, "This build of mirelsynth doesn't support any audio drivers.");
        mirel_free(available);
    }
    return nullptr;
}

} // namespace

mirel_audio_driver_t *new_mirel_audio_driver(mirel_settings_t *settings, mirel_synth_t *synth)
{
    const mirel_audriver_definition_t *def = choose_driver(settings);
    if (def == nullptr)
        return nullptr;

    int period_size = 0;
    double sample_rate = 0.0;
    mirel_settings_getint(settings, "audio.period-size", &period_size);
    mirel_settings_getnum(settings, "synth.sample-rate", &sample_rate);
    // The sample-rate test avoids dividing by zero when "synth.sample-rate" is unset and stays
    // 0.0. As an example, 4096 frames at 44100 Hz is about 0.093 s, so it warns of 92.9 ms, while
    // the default of 64 frames is about 1.5 ms. The check only warns and never stops creation.
    if (sample_rate > 0.0 && period_size / sample_rate >= 0.05) {
        mirel_log(MIREL_LOG_WARN,
                  "You have chosen 'audio.period-size' to be %d samples. Given a sample rate of %.1f this results "
                  "in a latency of %.1f ms, which will cause MIDI events to be poorly quantized (=untimed) in the "
                  "synthesized audio (also known as the 'drunken-drummer' syndrome). To avoid that, you're strongly "
                  "advised to increase 'audio.periods' instead, while keeping 'audio.period-size' small enough to "
                  "make this warning disappear.",
                  period_size, sample_rate, period_size / sample_rate * 1000.0);
    }

    // The definition is stamped on the new driver so that delete_mirel_audio_driver() can later
    // find the matching destroy function.
    mirel_audio_driver_t *driver = def->create(settings, synth);
    if (driver != nullptr)
        driver->define = def;
    return driver;
}

mirel_audio_driver_t *new_mirel_audio_driver2(mirel_settings_t *settings, mirel_audio_func_t func, void *data)
{
    const mirel_audriver_definition_t *def = choose_driver(settings);
    if (def == nullptr)
        return nullptr;
    // Neither row of the present table has a create2 entry, so callback mode ends here with null.
    if (def->create2 == nullptr) {
        mirel_log(MIREL_LOG_DEBUG, "Callback mode unsupported on '%s' audio driver", def->name);
        return nullptr;
    }
    mirel_audio_driver_t *driver = def->create2(settings, func, data);
    if (driver != nullptr)
        driver->define = def;
    return driver;
}

void delete_mirel_audio_driver(mirel_audio_driver_t *driver)
{
    if (driver == nullptr)
        return;
    // The row recorded at creation picks the destroy function, so a driver is always torn down by
    // the code that built it.
    driver->define->destroy(driver);
}

int mirel_audio_driver_register(const char **adrivers)
{
    int count = 0;
    const mirel_audriver_definition_t *table = mirel_audio_driver_table(&count);
    // A null list enables every row, because the mask setter clips ~0u to the table's width.
    if (adrivers == nullptr) {
        mirel_audio_driver_set_enabled_mask(~0u);
        return MIREL_OK;
    }
    unsigned int mask = 0;
    // The list ends at a null pointer. An unknown name returns MIREL_FAILED before any mask is
    // stored, so the old mask stays. A repeated name sets the same bit again. For example,
    // {"opensles", NULL} gives mask 0b10, and {NULL} alone gives 0, which disables every driver.
    for (const char **name = adrivers; *name != nullptr; name++) {
        int row = 0;
        while (row < count && std::strcmp(*name, table[row].name) != 0)
            row++;
        if (row == count)
            return MIREL_FAILED;
        mask |= 1u << row;
    }
    mirel_audio_driver_set_enabled_mask(mask);
    return MIREL_OK;
}
