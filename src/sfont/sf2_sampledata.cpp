// Sample data of the default SoundFont, from the process-wide cache, in one of two modes chosen
// when the file is loaded:
//
// - whole block: the file's entire sample data is read at load time and every sample points
//   into it; the SoundFont gives the block back to the cache when it is freed;
// - dynamic: a sample is in memory only while a preset that needs it is selected on a channel
//   or pinned by the host (its preset count), or while a voice still plays it (its reference
//   count). Selecting and pinning load, deselecting and unpinning release, and the end of the
//   last voice of a sample nobody selects any more unloads it.
//
// Control side: the notifications arrive inside the synthesizer's interface frame, so dynamic
// loading reads the file on the thread of the channel change, pin or voice end that caused it.
#include <cstdint>

#include "mirelsynth/log.h"
#include "mirelsynth/voice.h"
#include "sfont/sample_cache.h"
#include "sfont/sf2_font.h"
#include "sfont/sf2_reader.h"

namespace
{

// The instrument zones whose samples a preset needs, with the preset's global zone and each
// instrument's global zone left out (they carry no sample).
template <typename F> void for_each_preset_sample(mirel_sf2_preset_t *preset, F &&f)
{
    for (mirel_sf2_preset_zone_t *pz = preset->zones; pz != nullptr; pz = pz->next) {
        if (pz->instrument == nullptr)
            continue;
        for (mirel_sf2_inst_zone_t *iz = pz->instrument->zones; iz != nullptr; iz = iz->next)
            if (iz->sample != nullptr)
                f(iz->sample);
    }
}

void load_sample(mirel_sf2_font_t *font, mirel_sf2_file_t *sf, mirel_sample_t *sample)
{
    int16_t *data16 = nullptr;
    uint8_t *data24 = nullptr;
    int frames = mirel_samplecache_acquire(sf, sample->source_start, sample->source_end, sample->sample_type,
                                           font->lock_memory, &data16, &data24);
    if (frames < 0) {
        mirel_log(MIREL_LOG_ERROR, "Unable to load sample '%s', disabling", sample->name);
        // An empty sample is skipped by every later selection.
        sample->start = 0;
        sample->end = 0;
        return;
    }
    sample->data = data16;
    sample->data24 = data24;
    sample->start = 0;
    sample->end = static_cast<uint32_t>(frames - 1);
    if (!(sample->sample_type & MIREL_SAMPLETYPE_OGG_VORBIS)) {
        // Loop points from the file are positions in the whole sample data; the buffer starts at
        // the sample's first frame. A loop before the sample wraps around and is repaired below.
        sample->loop_start = sample->source_loop_start - sample->source_start;
        sample->loop_end = sample->source_loop_end - sample->source_start;
    }
    mirel_sf2_fix_loop(sample, (sample->end + 1) * 2);
    mirel_voice_optimize_sample(sample);
}

void unload_sample(mirel_sample_t *sample)
{
    if (sample->data == nullptr || sample->preset_count != 0 || sample->reference_count != 0)
        return;
    mirel_log(MIREL_LOG_DEBUG, "Unloading sample '%s'", sample->name);
    if (mirel_samplecache_release(sample->data) != MIREL_OK) {
        mirel_log(MIREL_LOG_ERROR, "Unable to unload sample '%s'", sample->name);
        return;
    }
    sample->data = nullptr;
    sample->data24 = nullptr;
}

} // namespace

int mirel_sf2_font_load_sampledata(mirel_sf2_font_t *font, mirel_sf2_file_t *sf)
{
    const unsigned int words = font->samplesize / 2;
    int16_t *data16 = nullptr;
    uint8_t *data24 = nullptr;
    // Without sample data the range 0..-1 is empty, which the reader refuses without a word.
    int got = words > 0 ? mirel_samplecache_acquire(sf, 0, words - 1, 0, font->lock_memory, &data16, &data24) : -1;
    if (got < 0 || static_cast<unsigned int>(got) != words) {
        mirel_log(MIREL_LOG_ERROR, "Attempted to read %d words of sample data, but got %d instead",
                  static_cast<int>(words), got);
        if (got >= 0)
            mirel_samplecache_release(data16);
        return MIREL_FAILED;
    }
    font->sampledata = data16;
    font->sample24data = data24;

    // Data in memory has its loops' peaks measured now; for data mapped from the file that
    // waits until a voice first plays the sample (see the preset note-on), so that samples
    // nobody plays are never read.
    const bool measure_now = !mirel_samplecache_is_mapped(data16);
    bool sanitized = false;
    for (mirel_sample_t *sample : font->samples) {
        if (sample->sample_type & MIREL_SAMPLETYPE_OGG_VORBIS) {
            // Compressed data read as frames would be noise, and its positions count bytes, not
            // frames, so they may lie beyond the block.
            mirel_log(MIREL_LOG_ERROR, "Unable to load sample '%s', disabling", sample->name);
            sample->start = 0;
            sample->end = 0;
            continue;
        }
        sample->data = data16;
        sample->data24 = data24;
        if (mirel_sf2_fix_loop(sample, font->samplesize))
            sanitized = true;
        if (measure_now)
            mirel_voice_optimize_sample(sample);
    }
    if (sanitized)
        mirel_log(MIREL_LOG_WARN,
                  "Some invalid sample loops were sanitized! If you experience audible glitches, start mirelsynth in "
                  "verbose mode for detailed information.");
    return MIREL_OK;
}

int mirel_sf2_preset_load_samples(mirel_sf2_font_t *font, mirel_sf2_preset_t *preset)
{
    mirel_sf2_file_t *sf = nullptr;
    bool open_failed = false;
    for_each_preset_sample(preset, [&](mirel_sample_t *sample) {
        if (sample->start == sample->end)
            return;
        // Counted even when the file cannot be opened, so that releasing the preset later gives
        // back exactly what it took and leaves the counts of other presets alone. A sample that
        // an earlier selection could not load (no memory, say) is tried again.
        sample->preset_count++;
        if (sample->data != nullptr || open_failed)
            return;
        if (sf == nullptr) {
            // Opened once for all the samples of this call, and only when one is missing.
            sf = mirel_sf2_open(font->filename, &font->fcbs);
            if (sf == nullptr) {
                mirel_log(MIREL_LOG_ERROR, "Unable to open Soundfont file");
                open_failed = true;
                return;
            }
        }
        load_sample(font, sf, sample);
    });
    mirel_sf2_close(sf);
    return open_failed ? -1 : 0;
}

void mirel_sf2_preset_unload_samples(mirel_sf2_font_t *, mirel_sf2_preset_t *preset)
{
    for_each_preset_sample(preset, [](mirel_sample_t *sample) {
        if (sample->start == sample->end || sample->preset_count <= 0)
            return;
        if (--sample->preset_count == 0 && sample->reference_count == 0)
            unload_sample(sample);
    });
}

int mirel_sf2_preset_notify(mirel_preset_t *preset, int event, int chan)
{
    mirel_sf2_font_t *font = mirel_sf2_preset_font(preset);
    mirel_sf2_preset_t *p = mirel_sf2_preset_data(preset);
    switch (event) {
    case MIREL_NOTIFY_PRESET_SELECTED:
        mirel_log(MIREL_LOG_DEBUG, "Selected preset '%s' on channel %d", p->name, chan);
        return mirel_sf2_preset_load_samples(font, p);
    case MIREL_NOTIFY_PRESET_DESELECTED:
        mirel_log(MIREL_LOG_DEBUG, "Deselected preset '%s' from channel %d", p->name, chan);
        mirel_sf2_preset_unload_samples(font, p);
        return 0;
    case MIREL_NOTIFY_PRESET_PINNED:
        if (p->pinned)
            return 0;
        mirel_log(MIREL_LOG_DEBUG, "Pinning preset '%s'", p->name);
        if (mirel_sf2_preset_load_samples(font, p) != 0) {
            // A preset whose pinning failed is never unpinned: give back the counts taken above now.
            mirel_sf2_preset_unload_samples(font, p);
            return -1;
        }
        p->pinned = 1;
        return 0;
    case MIREL_NOTIFY_PRESET_UNPINNED:
        if (p->pinned) {
            mirel_log(MIREL_LOG_DEBUG, "Unpinning preset '%s'", p->name);
            mirel_sf2_preset_unload_samples(font, p);
            p->pinned = 0;
        }
        return 0;
    default: return 0;
    }
}

int mirel_sf2_sample_notify(mirel_sample_t *sample, int event)
{
    if (event == MIREL_NOTIFY_SAMPLE_UNUSED && sample->preset_count == 0)
        unload_sample(sample);
    return 0;
}
