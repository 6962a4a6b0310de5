// The library's own SoundFont 2 loader: a loader record whose load callback builds the default
// SoundFont from a file. Control side.
#include "sfont/sf2_font.h"
#include "sfont/sfont.h"

mirel_sfloader_t *new_mirel_defsfloader(mirel_settings_t *settings)
{
    if (settings == nullptr)
        return nullptr;
    mirel_sfloader_t *loader = new_mirel_sfloader(mirel_sf2_font_load, delete_mirel_sfloader);
    if (loader == nullptr)
        return nullptr;
    // Read at each load, so that synth.lock-memory and synth.dynamic-sample-loading apply to
    // the files loaded after they change.
    mirel_sfloader_set_data(loader, settings);
    return loader;
}
