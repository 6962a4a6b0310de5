// The sample record: one mono waveform with its loop points, pitch and the derived amplitude
// that tells a looped voice when it has become inaudible. Owned by its SoundFont (or a host);
// voices hold references while they play it and the rendering side reads its data and
// positions, never writes them.
#pragma once

#include <cstdint>

struct mirel_mod_t;

struct mirel_sample_t {
    char name[21]; // up to 20 characters and a terminator

    // Positions inside the SoundFont's sample data block, as read from the file (end inclusive);
    // kept so that the data can be loaded later.
    uint32_t source_start;
    uint32_t source_end;
    uint32_t source_loop_start;
    uint32_t source_loop_end;

    // Frame indices within `data`: start and end are the first and last (inclusive) frames;
    // loop_end is the first frame after the loop.
    uint32_t start;
    uint32_t end;
    uint32_t loop_start;
    uint32_t loop_end;

    int16_t *data;   // the high 16 bits of each frame; null while the data is not loaded
    uint8_t *data24; // low bytes extending `data` to 24 bits, one per frame; null for 16-bit samples

    uint32_t sample_rate; // Hz
    int original_pitch;   // MIDI key at which the sample plays unshifted (0..127)
    int pitch_correction; // cents, signed
    int sample_type;      // SoundFont 2 sample type bits; 1 is mono
    int auto_free;        // non-zero when the record owns data and data24

    // Peak-derived envelope amplitude below which the loop cannot be heard; computed once.
    int amplitude_valid;
    double amplitude_that_reaches_noise_floor;

    int reference_count; // voices currently playing the sample (control side)
    int preset_count;    // selected or pinned presets that need the data (dynamic loading)

    // The parent SoundFont's default modulator chain (borrowed); when set, voices of this
    // sample use it instead of the synthesizer's defaults.
    mirel_mod_t *default_modulators;

    // Called with the "sample unused" event when the reference count falls to zero; null unless
    // the owner loads samples on demand.
    int (*notify)(mirel_sample_t *sample, int event);
};
