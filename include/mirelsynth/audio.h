/*
 * MirelSynth: audio output.
 *
 * The file renderer renders a synthesizer faster than real time into a raw audio file instead
 * of a sound device: interleaved stereo, signed 16-bit samples in the machine's byte order, no
 * header. It reads "audio.file.name", "audio.period-size" and "synth.audio-channels" from the
 * synthesizer's settings when it is created. A renderer is used by one thread at a time; that
 * thread is the synthesizer's rendering side while it calls mirel_file_renderer_process_block().
 */
#ifndef MIRELSYNTH_AUDIO_H
#define MIRELSYNTH_AUDIO_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Creates a file renderer for @p synth and opens (truncating) the file named by
 * "audio.file.name". Null for a null synthesizer, one without settings, a missing file name
 * or a file that cannot be opened (each failure logs one error). With more than one stereo
 * channel pair ("synth.audio-channels") a warning is logged and only the first pair is written.
 * The synthesizer must outlive the renderer. Delete it with delete_mirel_file_renderer().
 */
MIREL_API mirel_file_renderer_t *new_mirel_file_renderer(mirel_synth_t *synth);

/**
 * Renders one block of "audio.period-size" frames and appends it to the file
 * ("audio.period-size" x 4 bytes). MIREL_OK, or MIREL_FAILED after a short write (logged at
 * error level; the renderer stays usable) or for a null renderer.
 */
MIREL_API int mirel_file_renderer_process_block(mirel_file_renderer_t *dev);

/** Closes the file and deletes the renderer. Null is accepted. */
MIREL_API void delete_mirel_file_renderer(mirel_file_renderer_t *dev);

/**
 * Would set the encoder quality (0.0 lowest .. 1.0 highest) of a compressed output format.
 * Raw output has no encoder, so this always returns MIREL_FAILED.
 */
MIREL_API int mirel_file_set_encoding_quality(mirel_file_renderer_t *dev, double q);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_AUDIO_H */
