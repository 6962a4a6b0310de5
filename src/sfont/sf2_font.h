// The library's own SoundFont 2 implementation behind the plug-in records: a loaded file as
// presets, instruments, zones and samples, and the preset note-on that turns a key and velocity
// into started voices.
//
// Loading turns the reader's records into zones with their set generators, key/velocity
// ranges (intersected between the preset and the instrument level) and checked modulator
// chains, so that note-on only walks lists and never allocates. Sample data comes from the
// process-wide sample cache, either as one block for the whole file or, with dynamic loading,
// per sample while a preset that needs it is selected on a channel or pinned.
//
// Everything here runs on the control side: loading on the caller's thread, note-on and the
// notifications inside the synthesizer's interface frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/gen.h"
#include "engine/mod.h"
#include "sfont/sample.h"
#include "sfont/sfont.h"
#include "sfont/zone_range.h"

struct mirel_sf2_file_t;
struct mirel_sf2_font_t;
struct mirel_sf2_instrument_t;

// The most modulators a zone keeps; a voice cannot hold more either.
constexpr int MIREL_SF2_MAX_ZONE_MODS = 64;

// The generators a zone sets: a bit per generator number, and the values of the set ones in
// ascending generator order in the font's value list (mirel_sf2_font_t::gen_values), starting
// at `first`. Most zones set a handful of the 63, so this is all a zone keeps of them.
struct mirel_sf2_zone_gens_t {
    uint64_t set;   // bit g: generator g is set
    uint32_t first; // index of the first value in the font's list
};

// Whether @p gens sets generator @p gen; its value then goes to *value.
inline bool mirel_sf2_zone_gen(const mirel_sf2_zone_gens_t &gens, const float *values, int gen, float *value)
{
    const uint64_t bit = uint64_t{1} << gen;
    if ((gens.set & bit) == 0)
        return false;
    *value = values[gens.first + static_cast<uint32_t>(__builtin_popcountll(gens.set & (bit - 1)))];
    return true;
}

struct mirel_sf2_inst_zone_t {
    mirel_sf2_inst_zone_t *next;
    mirel_sample_t *sample; // borrowed from the font; null for a global zone or a rejected sample
    mirel_key_vel_range_t range;
    mirel_sf2_zone_gens_t gens;
    mirel_mod_t *mods; // owned chain
};

struct mirel_sf2_preset_zone_t {
    mirel_sf2_preset_zone_t *next;
    mirel_sf2_instrument_t *instrument; // borrowed from the font; null for the global zone
    // One record per instrument zone with a playable sample, in the instrument's zone order,
    // with the intersection of both zones' ranges. Voices keep pointers to these records, so
    // the vector never changes after loading.
    std::vector<mirel_key_vel_range_t> ranges;
    mirel_key_vel_range_t range;
    mirel_sf2_zone_gens_t gens;
    mirel_mod_t *mods; // owned chain
};

struct mirel_sf2_instrument_t {
    char name[21]; // "<untitled>" when the file gives none
    int index;     // position in the file's instrument list
    mirel_sf2_inst_zone_t *global_zone;
    mirel_sf2_inst_zone_t *zones; // reverse file order
};

struct mirel_sf2_preset_t {
    char name[21]; // "Bank%d,Pre%d" when the file gives none
    int bank;
    int program;
    mirel_sf2_preset_zone_t *global_zone;
    mirel_sf2_preset_zone_t *zones; // reverse file order
    int pinned;                     // dynamic loading: the host pinned it, so its samples stay loaded
};

struct mirel_sf2_font_t {
    mirel_file_callbacks_t fcbs; // the loader's, copied so that the file can be reopened later
    char *filename;              // owned; also the SoundFont's name

    // Where the sample data lies in the file, in bytes.
    int64_t samplepos;
    uint32_t samplesize;
    int64_t sample24pos;
    uint32_t sample24size;

    // Whole-block mode: the shared buffers every sample points into (one cache use); null with
    // dynamic loading.
    int16_t *sampledata;
    uint8_t *sample24data;

    mirel_sfont_t *sfont; // the record that wraps this font

    std::vector<mirel_sample_t *> samples;             // owned, file order
    std::vector<mirel_preset_t *> presets;             // owned, sorted by bank and program
    std::vector<mirel_sf2_instrument_t *> instruments; // owned, in order of first use
    std::vector<float> gen_values;                     // every zone's generator values (see above)

    int lock_memory;     // synth.lock-memory when loaded
    int dynamic_samples; // synth.dynamic-sample-loading when loaded

    size_t cursor; // preset iteration
};

// The default loader's load callback: the SoundFont of @p filename, or null after a message.
mirel_sfont_t *mirel_sf2_font_load(mirel_sfloader_t *loader, const char *filename);

// The preset's font record and its own record.
mirel_sf2_font_t *mirel_sf2_preset_font(mirel_preset_t *preset);
mirel_sf2_preset_t *mirel_sf2_preset_data(mirel_preset_t *preset);

// ---- Sample data (whole-block and dynamic loading) ----

// Whole-block mode, while loading: reads the file's entire sample data through the cache and
// points every sample into it. MIREL_OK, or MIREL_FAILED after a message.
int mirel_sf2_font_load_sampledata(mirel_sf2_font_t *font, mirel_sf2_file_t *sf);

// Dynamic mode: the preset's notify callback (selection and pinning) and the samples' notify
// callback (last voice ended).
int mirel_sf2_preset_notify(mirel_preset_t *preset, int event, int chan);
int mirel_sf2_sample_notify(mirel_sample_t *sample, int event);

// Dynamic mode: loads the samples of every zone of @p preset that are not loaded yet (0, or -1
// when the file cannot be opened), and gives them back (unloading those no longer needed).
int mirel_sf2_preset_load_samples(mirel_sf2_font_t *font, mirel_sf2_preset_t *preset);
void mirel_sf2_preset_unload_samples(mirel_sf2_font_t *font, mirel_sf2_preset_t *preset);
