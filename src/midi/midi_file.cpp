// The Standard MIDI File parser and the MIDI file test. Every read goes through the bounded
// byte reader below, so a malformed or truncated image ends in a failure and its message,
// never in a read outside the image.
#include "midi/midi_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mirelsynth/log.h"
#include "utils/sys.h"

namespace {

// Positions and lengths are 32-bit signed in the reader.
constexpr size_t max_image_size = size_t(1) << 31;

// Header chunk: "MThd", length 6 (only the low byte is checked), format, track count, division.
constexpr int header_size = 14;

// Meta data up to this many bytes (plus the terminator we append) needs no allocation.
constexpr int meta_fixed_size = 254;

// ---------------------------------------------------------------------------------------------
// Byte reader

int32_t remaining(const mirel_smf_reader_t *r)
{
    return r->position < r->size ? r->size - r->position : 0;
}

// Copies what is there, up to @p n bytes; only a complete block counts towards the chunk.
bool read_block(mirel_smf_reader_t *r, void *out, int32_t n)
{
    int32_t count = std::min(n, remaining(r));
    if (count > 0) {
        std::memcpy(out, r->buffer + r->position, static_cast<size_t>(count));
        r->position += count;
    }
    if (n > count) {
        r->end_reached = 1;
        return false;
    }
    r->chunk_position += n;
    return true;
}

// 0..255, or -1 at the end of the image. A pushed-back byte was counted when first read.
int read_byte(mirel_smf_reader_t *r)
{
    if (r->pushed_back >= 0) {
        int c = r->pushed_back & 0xFF;
        r->pushed_back = -1;
        return c;
    }
    if (r->position >= r->size) {
        r->end_reached = 1;
        return -1;
    }
    r->chunk_position++;
    return r->buffer[r->position++];
}

bool skip(mirel_smf_reader_t *r, int64_t n)
{
    int64_t target = static_cast<int64_t>(r->position) + n;
    if (target < 0) {
        mirel_log(MIREL_LOG_ERROR, "Failed to seek position in file");
        return false;
    }
    // Beyond the end is allowed (the next read fails there); holding it at the end keeps the
    // position within 32 bits whatever a chunk length claims.
    r->position = static_cast<int32_t>(std::min<int64_t>(target, r->size));
    r->end_reached = 0;
    return true;
}

bool read_be32(mirel_smf_reader_t *r, uint32_t *value)
{
    unsigned char b[4];
    if (!read_block(r, b, 4))
        return false;
    *value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    return true;
}

// A variable-length quantity of at most four bytes (values up to 0x0FFFFFFF) into last_quantity.
bool read_quantity(mirel_smf_reader_t *r)
{
    int32_t value = 0;
    for (int i = 0; i < 4; i++) {
        int c = read_byte(r);
        if (c < 0) {
            mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
            return false;
        }
        if ((c & 0x80) == 0) {
            r->last_quantity = value + c;
            return true;
        }
        if (i == 3)
            break;
        value = (value | (c & 0x7F)) << 7;
    }
    mirel_log(MIREL_LOG_ERROR, "Invalid variable length number");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Header

bool read_header(mirel_smf_reader_t *r)
{
    unsigned char h[header_size];
    if (!read_block(r, h, header_size))
        return false;
    if (std::memcmp(h, "MThd", 4) != 0 || h[7] != 6 || h[9] > 2) {
        mirel_log(MIREL_LOG_ERROR, "Doesn't look like a MIDI file: invalid MThd header");
        return false;
    }
    r->format = h[9];
    if (r->format == 2) {
        // Format 2 holds independent patterns, not one song: nothing to play them against.
        mirel_log(MIREL_LOG_ERROR, "Sorry, but MIDI Format %d is not supported by this player", r->format);
        return false;
    }
    r->track_count = (h[10] << 8) | h[11];
    if (h[12] & 0x80) {
        r->uses_smpte = 1;
        r->smpte_fps = -static_cast<int8_t>(h[12]);
        r->smpte_resolution = h[13];
        mirel_log(MIREL_LOG_ERROR, "File uses SMPTE timing -- Not implemented yet");
        return false;
    }
    r->division = (h[12] << 8) | h[13];
    mirel_log(MIREL_LOG_DEBUG, "Division=%d", r->division);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Events

// Events that are not stored (ignored meta events, empty sysex) hand their delta time on to the
// next stored event, so the song keeps its timing.
void store_event(mirel_smf_reader_t *r, mirel_midi_track_t *track, mirel_midi_event_t *evt)
{
    evt->dtime = static_cast<uint32_t>(r->pending_delta);
    mirel_midi_track_add_event(track, evt);
    r->pending_delta = 0;
}

int store_text(mirel_smf_reader_t *r, mirel_midi_track_t *track, int type, const unsigned char *data, int32_t len)
{
    mirel_midi_event_t *evt = new_mirel_midi_event();
    if (evt == nullptr)
        return MIREL_FAILED;
    // The terminator travels with the text so that hosts can print it directly.
    auto *copy = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (copy == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        delete_mirel_midi_event(evt);
        return MIREL_FAILED;
    }
    std::memcpy(copy, data, static_cast<size_t>(len) + 1);
    evt->type = static_cast<uint8_t>(type);
    evt->payload = copy;
    evt->param1 = static_cast<uint32_t>(len) + 1;
    evt->param2 = 1;
    store_event(r, track, evt);
    return MIREL_OK;
}

int store_simple(mirel_smf_reader_t *r, mirel_midi_track_t *track, int type, int channel, uint32_t param1,
                 uint32_t param2)
{
    mirel_midi_event_t *evt = new_mirel_midi_event();
    if (evt == nullptr)
        return MIREL_FAILED;
    evt->type = static_cast<uint8_t>(type);
    evt->channel = static_cast<uint8_t>(channel);
    evt->param1 = param1;
    evt->param2 = param2;
    store_event(r, track, evt);
    return MIREL_OK;
}

// @p data holds @p len bytes followed by a zero.
int handle_meta(mirel_smf_reader_t *r, mirel_midi_track_t *track, int type, const unsigned char *data, int32_t len)
{
    switch (type) {
    case MIREL_MIDI_TEXT:
    case MIREL_MIDI_LYRICS: return store_text(r, track, type, data, len);
    case 0x03:
        // A track without a name plays the same, so a failed copy is not worth the file.
        mirel_midi_track_set_name(track, reinterpret_cast<const char *>(data), len);
        return MIREL_OK;
    case 0x02: // copyright
    case 0x04: // instrument name
    case 0x06: // marker
    case 0x07: // cue point
    case 0x7F: // sequencer specific
        return MIREL_OK;
    case MIREL_MIDI_END_OF_TRACK:
        if (len != 0)
            return mirel_log(MIREL_LOG_ERROR, "Invalid length for EndOfTrack event");
        r->end_of_track = 1;
        return store_simple(r, track, MIREL_MIDI_END_OF_TRACK, 0, 0, 0);
    case MIREL_MIDI_SET_TEMPO:
        if (len != 3)
            return mirel_log(MIREL_LOG_ERROR, "Invalid length for SetTempo meta event");
        return store_simple(r, track, MIREL_MIDI_SET_TEMPO, 0,
                            (uint32_t(data[0]) << 16) | (uint32_t(data[1]) << 8) | data[2], 0);
    case 0x54:
        if (len != 5)
            return mirel_log(MIREL_LOG_ERROR, "Invalid length for SMPTE Offset meta event");
        return MIREL_OK;
    case 0x58:
        if (len != 4)
            return mirel_log(MIREL_LOG_ERROR, "Invalid length for TimeSignature meta event");
        // The denominator is a power of two; a corrupt exponent is held where the shift stays defined.
        mirel_log(MIREL_LOG_DEBUG, "signature=%d/%d, metronome=%d, 32nd-notes=%d", data[0],
                  1 << std::min<int>(data[1], 30), data[2], data[3]);
        return MIREL_OK;
    case 0x59:
        if (len != 2)
            return mirel_log(MIREL_LOG_ERROR, "Invalid length for KeySignature meta event");
        return MIREL_OK;
    default: mirel_log(MIREL_LOG_INFO, "Ignoring unrecognized meta event type 0x%X", type); return MIREL_OK;
    }
}

int read_meta(mirel_smf_reader_t *r, mirel_midi_track_t *track)
{
    int type = read_byte(r);
    if (type < 0)
        return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
    if (!read_quantity(r))
        return mirel_log(MIREL_LOG_DEBUG, "Failed to read length of META msg (track=%d)",
                         static_cast<int>(track->number));
    int32_t len = r->last_quantity;

    unsigned char fixed[meta_fixed_size + 1];
    unsigned char *data = fixed;
    unsigned char *allocated = nullptr;
    if (len > meta_fixed_size) {
        // A length beyond the image cannot be read anyway: fail before allocating for it.
        if (len > remaining(r)) {
            r->end_reached = 1;
            return mirel_log(MIREL_LOG_DEBUG, "Failed to read meta msg (track=%d)", static_cast<int>(track->number));
        }
        mirel_log(MIREL_LOG_DEBUG, "%s: %d: alloc metadata, len = %d", mirel_midi_source_name, __LINE__, len);
        allocated = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len) + 1));
        if (allocated == nullptr)
            return mirel_log(MIREL_LOG_FATAL, "Out of memory");
        data = allocated;
    }

    int result = MIREL_OK;
    if (len > 0 && !read_block(r, data, len)) {
        result = mirel_log(MIREL_LOG_DEBUG, "Failed to read meta msg (track=%d)", static_cast<int>(track->number));
    } else {
        data[len] = 0;
        result = handle_meta(r, track, type, data, len);
    }
    if (allocated != nullptr) {
        mirel_log(MIREL_LOG_DEBUG, "%s: %d: free metadata", mirel_midi_source_name, __LINE__);
        std::free(allocated);
    }
    return result;
}

int read_sysex(mirel_smf_reader_t *r, mirel_midi_track_t *track)
{
    if (!read_quantity(r))
        return mirel_log(MIREL_LOG_DEBUG, "Failed to read length of SYSEX msg (track=%d)",
                         static_cast<int>(track->number));
    int32_t len = r->last_quantity;
    if (len == 0)
        return MIREL_OK;
    if (len > remaining(r)) {
        r->end_reached = 1;
        return mirel_log(MIREL_LOG_DEBUG, "Failed to read data of SYSEX msg (track=%d)",
                         static_cast<int>(track->number));
    }

    mirel_log(MIREL_LOG_DEBUG, "%s: %d: alloc metadata, len = %d", mirel_midi_source_name, __LINE__, len);
    auto *data = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (data == nullptr)
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    if (!read_block(r, data, len)) {
        std::free(data);
        return mirel_log(MIREL_LOG_DEBUG, "Failed to read data of SYSEX msg (track=%d)",
                         static_cast<int>(track->number));
    }
    mirel_midi_event_t *evt = new_mirel_midi_event();
    if (evt == nullptr) {
        std::free(data);
        return MIREL_FAILED;
    }
    // The synthesizer wants the message body only: files carry the closing 0xF7 in the length.
    int32_t size = data[len - 1] == 0xF7 ? len - 1 : len;
    mirel_midi_event_set_sysex(evt, data, size, 1);
    store_event(r, track, evt);
    return MIREL_OK;
}

int read_channel_message(mirel_smf_reader_t *r, mirel_midi_track_t *track, int status)
{
    r->running_status = status;
    int d1 = read_byte(r);
    if (d1 < 0)
        return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");

    uint32_t param1 = 0;
    uint32_t param2 = 0;
    switch (status & 0xF0) {
    case MIREL_MIDI_NOTE_OFF:
    case MIREL_MIDI_NOTE_ON:
    case MIREL_MIDI_KEY_PRESSURE:
    case MIREL_MIDI_CONTROL_CHANGE: {
        int d2 = read_byte(r);
        if (d2 < 0)
            return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
        param1 = static_cast<uint32_t>(d1);
        param2 = static_cast<uint32_t>(d2);
        break;
    }
    case MIREL_MIDI_PROGRAM_CHANGE:
    case MIREL_MIDI_CHANNEL_PRESSURE: param1 = static_cast<uint32_t>(d1); break;
    case MIREL_MIDI_PITCH_BEND: {
        int d2 = read_byte(r);
        if (d2 < 0)
            return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
        param1 = static_cast<uint32_t>((d1 & 0x7F) | ((d2 & 0x7F) << 7));
        break;
    }
    default: return mirel_log(MIREL_LOG_ERROR, "Unrecognized MIDI event 0x%X", status);
    }
    return store_simple(r, track, status & 0xF0, status & 0x0F, param1, param2);
}

int read_event(mirel_smf_reader_t *r, mirel_midi_track_t *track)
{
    if (!read_quantity(r))
        return mirel_log(MIREL_LOG_DEBUG, "Reading delta-time failed unexpectedly (track=%d)",
                         static_cast<int>(track->number));
    // Held within 31 bits: a run of unstored events with huge deltas must not wrap the sum.
    r->pending_delta =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(r->pending_delta) + r->last_quantity, INT32_MAX));

    int status = read_byte(r);
    if (status < 0)
        return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
    if (status < 0x80) {
        if ((r->running_status & 0x80) == 0)
            return mirel_log(MIREL_LOG_ERROR, "Undefined status and invalid running status (0x%X, 0x%X)", status,
                             r->running_status);
        r->pushed_back = status;
        status = r->running_status;
    }
    // Meta and system exclusive events leave the running status alone: files in the wild keep
    // relying on it across them.
    if (status == 0xFF)
        return read_meta(r, track);
    if (status == MIREL_MIDI_SYSEX)
        return read_sysex(r, track);
    return read_channel_message(r, track, status);
}

bool is_ascii_id(const char id[4])
{
    for (int i = 0; i < 4 && id[i] != '\0'; i++)
        if (static_cast<unsigned char>(id[i]) & 0x80)
            return false;
    return true;
}

// Reads one track chunk, skipping any foreign chunks before it. Appends the track to the table.
int read_track(mirel_smf_reader_t *r, int number, mirel_midi_track_t **tracks, int *track_count)
{
    char id[4];
    if (!read_block(r, id, 4))
        return MIREL_FAILED;
    r->pending_delta = 0;
    // Foreign chunks are allowed anywhere and do not count as tracks.
    for (;;) {
        if (!is_ascii_id(id))
            return mirel_log(MIREL_LOG_ERROR, "A non-ascii track header found, corrupt file");
        if (std::memcmp(id, "MTrk", 4) == 0)
            break;
        uint32_t len;
        if (!read_be32(r, &len) || !skip(r, len) || !read_block(r, id, 4))
            return MIREL_FAILED;
    }

    uint32_t chunk_length = 0;
    // A missing length reads as an empty chunk; the end of the image is reported once the track is in.
    if (!read_be32(r, &chunk_length))
        chunk_length = 0;
    r->chunk_length = chunk_length;
    r->chunk_position = 0;
    r->end_of_track = 0;
    // Running status never carries over from one track chunk to the next.
    r->running_status = 0;

    mirel_midi_track_t *track = new_mirel_midi_track(number);
    if (track == nullptr)
        return MIREL_FAILED;
    while (!r->end_of_track && static_cast<uint32_t>(r->chunk_position) < r->chunk_length) {
        if (read_event(r, track) != MIREL_OK) {
            delete_mirel_midi_track(track);
            return MIREL_FAILED;
        }
    }
    // Anything after the end-of-track event belongs to no event.
    if (static_cast<uint32_t>(r->chunk_position) < r->chunk_length)
        skip(r, static_cast<int64_t>(r->chunk_length) - r->chunk_position);

    if (*track_count >= mirel_midi_max_tracks) {
        delete_mirel_midi_track(track);
        return MIREL_FAILED;
    }
    tracks[(*track_count)++] = track;
    if (r->end_reached)
        return mirel_log(MIREL_LOG_ERROR, "Unexpected end of file");
    return MIREL_OK;
}

} // namespace

mirel_smf_reader_t *new_mirel_smf_reader(const unsigned char *buffer, size_t size)
{
    if (size >= max_image_size) {
        mirel_log(MIREL_LOG_ERROR, "Refusing to open a MIDI file which is bigger than 2GiB");
        return nullptr;
    }
    auto *r = static_cast<mirel_smf_reader_t *>(std::malloc(sizeof(mirel_smf_reader_t)));
    if (r == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    *r = mirel_smf_reader_t{};
    r->buffer = buffer;
    r->size = static_cast<int32_t>(size);
    r->pushed_back = -1;
    if (!read_header(r)) {
        delete_mirel_smf_reader(r);
        return nullptr;
    }
    return r;
}

void delete_mirel_smf_reader(mirel_smf_reader_t *reader)
{
    std::free(reader);
}

int mirel_smf_reader_get_division(const mirel_smf_reader_t *reader)
{
    return reader->division;
}

int mirel_smf_reader_load_tracks(mirel_smf_reader_t *reader, mirel_midi_track_t **tracks, int *track_count)
{
    for (int i = 0; i < reader->track_count; i++)
        if (read_track(reader, i, tracks, track_count) != MIREL_OK)
            return MIREL_FAILED;
    return MIREL_OK;
}

int mirel_is_midifile(const char *filename)
{
    FILE *file = mirel_open_regular_file(filename, nullptr);
    if (file == nullptr)
        return 0;
    char id[4];
    bool is_smf = std::fread(id, sizeof id, 1, file) == 1 && std::memcmp(id, "MThd", 4) == 0;
    std::fclose(file);
    return is_smf ? 1 : 0;
}
