// The Standard MIDI File parser (formats 0 and 1). It reads a complete file image held in
// memory and turns each track chunk into a track of event records. Control side: the player
// parses a file when its song starts, never from its timer callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "midi/midi_track.h"

// Source name in the "%s: %d: ..." debug messages of the parser and the player.
constexpr const char *mirel_midi_source_name = "mirel_midi";

// State of one parse. The image stays the caller's and must outlive the reader.
struct mirel_smf_reader_t {
    const unsigned char *buffer; // the file image (not owned)
    int32_t size;                // length of the image
    int32_t position;            // read position in the image
    int32_t end_reached;         // a read wanted more bytes than remained; cleared by a skip
    int32_t running_status;      // last channel status byte; 0 for none
    int32_t pushed_back;         // data byte seen while looking for a status byte; -1 for none
    int32_t format;              // 0 or 1
    int32_t track_count;         // track chunks announced by the header
    int32_t uses_smpte;          // the division is in SMPTE form (refused)
    int32_t smpte_fps;           // SMPTE frames per second
    int32_t smpte_resolution;    // SMPTE ticks per frame
    int32_t division;            // ticks per quarter note
    uint32_t chunk_length;       // length of the current track chunk, as announced
    int32_t chunk_position;      // bytes consumed from the current track chunk
    int32_t end_of_track;        // the end-of-track meta event was read
    int32_t last_quantity;       // value of the last variable-length quantity read
    int32_t pending_delta;       // ticks accumulated since the last stored event
};

// Opens a reader over @p size bytes at @p buffer and checks the header. Null, with a message,
// for an image of 2 GiB or more, an unacceptable header, format 2 or SMPTE timing; null without
// one for an image shorter than the header.
mirel_smf_reader_t *new_mirel_smf_reader(const unsigned char *buffer, size_t size);

// Releases the reader, not the image. Null is accepted.
void delete_mirel_smf_reader(mirel_smf_reader_t *reader);

// Ticks per quarter note of the opened file; known before any track is read.
int mirel_smf_reader_get_division(const mirel_smf_reader_t *reader);

// Reads the announced number of track chunks, appending each track to @p tracks (room for
// mirel_midi_max_tracks pointers) and counting it in @p track_count. MIREL_OK or MIREL_FAILED;
// on failure the tracks already appended stay in the table for the caller to delete.
int mirel_smf_reader_load_tracks(mirel_smf_reader_t *reader, mirel_midi_track_t **tracks, int *track_count);
