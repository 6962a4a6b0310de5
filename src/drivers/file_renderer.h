// The file renderer: renders a synthesizer faster than real time into a raw file, one block of
// "audio.period-size" frames per call. Created and deleted on the control side; the thread
// that calls process_block is the synthesizer's rendering side meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mirelsynth/audio.h"
#include "mirelsynth/types.h"

// Owned by the host through the public handle; the renderer owns its file and buffer.
struct mirel_file_renderer_t {
    mirel_synth_t *synth;
    FILE *file;      // open from creation to deletion
    int16_t *buf;    // one block, interleaved left/right
    int period_size; // frames per block ("audio.period-size")
    size_t buf_size; // bytes per block: frames x 2 channels x 2 bytes
};
