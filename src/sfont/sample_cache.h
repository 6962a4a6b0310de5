// The process-wide sample data cache. Sample data read from SoundFont files goes through it, so
// that several synthesizers, or reloads of an unchanged file, share one copy in memory. Large
// ranges of files opened through the default callbacks are mapped from the file instead of
// copied (see mirel_sf2_map_frames); the buffers are the same to their users either way.
//
// An entry is keyed by the file name, its modification time on disk, the positions and sizes of
// its 16-bit and 24-bit sample data, the range of frames read and the sample type; a file that
// changed on disk therefore never matches its old entries. Every acquire takes one use of an
// entry (loading the frames when no entry matches) and every release gives one back; the last
// release frees the buffers. With memory locking requested the buffers are pinned to RAM, so
// that the audio thread never waits for them to be paged in.
//
// Control side only. One lock guards the entry list and the use counts; it is never held while
// a file is read, so two threads loading the same range at once may each add an entry (both
// work, each is released on its own).
#pragma once

#include <cstdint>

struct mirel_sf2_file_t;

// Frames @p first_frame..@p last_frame (inclusive) of the sample data of the open file @p sf:
// the 16-bit buffer in *data16 and the 24-bit low bytes in *data24 (null without them).
// Returns the number of frames, or -1 (with the reader's message) when they cannot be read.
// @p lock_memory asks for the buffers to be locked into RAM; failing that is not an error.
int mirel_samplecache_acquire(mirel_sf2_file_t *sf, unsigned int first_frame, unsigned int last_frame, int sample_type,
                              int lock_memory, int16_t **data16, uint8_t **data24);

// Gives back one use of the entry whose 16-bit buffer is @p data16, freeing the buffers with
// the last use. MIREL_OK, or MIREL_FAILED with an error message for a pointer the cache does not
// know.
int mirel_samplecache_release(const int16_t *data16);

// Diagnostics: the number of entries, and the use count of the entry holding @p data16 (0 when
// there is none); whether that entry's buffers are locked into RAM.
int mirel_samplecache_count();
int mirel_samplecache_use_count(const int16_t *data16);
int mirel_samplecache_is_locked(const int16_t *data16);
// Whether the entry holding @p data16 was mapped from its file rather than read (0 when there
// is no such entry).
int mirel_samplecache_is_mapped(const int16_t *data16);
// Diagnostics: the bytes held by all entries (16-bit and 24-bit buffers).
int64_t mirel_samplecache_bytes();
