// The library's own SoundFont 2 loader. Control side.
#include "sfont/sfont.h"

namespace
{

// Loading SoundFont 2 files comes with the default SoundFont; until then this loader
// recognises no file, so the synthesizer moves on to its other loaders.
mirel_sfont_t *default_load(mirel_sfloader_t *loader, const char *filename)
{
    (void)loader;
    (void)filename;
    return nullptr;
}

} // namespace

mirel_sfloader_t *new_mirel_defsfloader(mirel_settings_t *settings)
{
    if (settings == nullptr)
        return nullptr;
    mirel_sfloader_t *loader = new_mirel_sfloader(default_load, delete_mirel_sfloader);
    if (loader == nullptr)
        return nullptr;
    // Read at each load, so that synth.lock-memory and synth.dynamic-sample-loading apply to
    // the files loaded after they change.
    mirel_sfloader_set_data(loader, settings);
    return loader;
}
