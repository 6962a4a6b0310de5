// The SoundFont 2 file reader: turns a RIFF "sfbk" file into plain records (INFO texts, the
// position of the sample data, and the hydra as preset, instrument and sample headers with
// their zones), and reads ranges of sample frames later on. It is strict about structure, so
// that a damaged file is rejected as a whole with one message, and lenient about content:
// invalid generators, misplaced zones and bad loops are dropped or repaired with a message.
// Every byte comes through a loader's file callbacks. Control side; sample reads may come from
// several threads at once (the file lock serialises them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sfont/sfont.h"
#include "utils/threads.h"

// Sample type bits of a sample header.
enum mirel_sf2_sample_type {
    MIREL_SAMPLETYPE_MONO = 0x1,
    MIREL_SAMPLETYPE_RIGHT = 0x2,
    MIREL_SAMPLETYPE_LEFT = 0x4,
    MIREL_SAMPLETYPE_LINKED = 0x8,
    MIREL_SAMPLETYPE_OGG_VORBIS = 0x10, // compressed data, which this reader does not decode
    MIREL_SAMPLETYPE_ROM = 0x8000       // the data lives in a sound card's ROM, not in the file
};

// One INFO sub-chunk kept as text: its id and its bytes (a terminator is always appended, so
// `data.c_str()` is the text even when the file did not terminate it).
struct mirel_sf2_info_text_t {
    char id[4];
    std::string data;
};

// A generator record. For KEYRANGE and VELRANGE the low byte of `amount` is the lower bound
// and the high byte the upper bound; other generators read it as signed or unsigned 16 bits.
struct mirel_sf2_gen_record_t {
    uint16_t id;
    uint16_t amount;
};

inline int16_t mirel_sf2_gen_signed(const mirel_sf2_gen_record_t &gen)
{
    return static_cast<int16_t>(gen.amount);
}
inline uint8_t mirel_sf2_gen_range_low(const mirel_sf2_gen_record_t &gen)
{
    return gen.amount & 0xFF;
}
inline uint8_t mirel_sf2_gen_range_high(const mirel_sf2_gen_record_t &gen)
{
    return gen.amount >> 8;
}

// A modulator record, fields as in the file.
struct mirel_sf2_mod_record_t {
    uint16_t src;    // source operator
    uint16_t dest;   // destination generator (or link)
    int16_t amount;  // in the destination's unit at full source values
    uint16_t amtsrc; // amount source operator
    uint16_t trans;  // transform operator
};

// A zone of a preset or instrument. A zone that ends with its terminal generator (INSTRUMENT
// for presets, SAMPLEID for instruments) is a normal zone; only the first zone may lack it, as
// the global zone.
struct mirel_sf2_zone_record_t {
    std::vector<mirel_sf2_gen_record_t> gens; // file order
    std::vector<mirel_sf2_mod_record_t> mods; // file order
};

struct mirel_sf2_preset_header_t {
    char name[21];   // 20 bytes from the file and a terminator
    uint16_t prenum; // program number
    uint16_t bank;
    std::vector<mirel_sf2_zone_record_t> zones;
};

struct mirel_sf2_inst_header_t {
    char name[21];
    int idx; // 0-based position in the file's instrument list, as referenced by INSTRUMENT
    std::vector<mirel_sf2_zone_record_t> zones;
};

struct mirel_sf2_sample_header_t {
    int idx; // 0-based position in the file's sample header list, as referenced by SAMPLEID
    char name[21];
    uint32_t start;      // first frame in the sample data
    uint32_t end;        // first frame after the sample
    uint32_t loopstart;  // first frame of the loop
    uint32_t loopend;    // first frame after the loop
    uint32_t samplerate; // Hz
    uint8_t origpitch;   // MIDI key
    int8_t pitchadj;     // cents
    uint16_t sampletype; // enum mirel_sf2_sample_type bits

    // The sample that the loading SoundFont made from this header; null until then and for a
    // rejected header. Borrowed: the SoundFont owns it.
    mirel_sample_t *sample;
};

// One open SoundFont file. Created by mirel_sf2_open, destroyed by mirel_sf2_close; used by one
// thread at a time except for mirel_sf2_read_frames.
struct mirel_sf2_file_t {
    uint16_t version_major; // from ifil; 0.0 without one
    uint16_t version_minor;
    uint16_t romver_major; // from iver
    uint16_t romver_minor;

    int32_t filesize; // bytes

    // The smpl chunk's data and the sm24 chunk's data (0, 0 without 24-bit data), in bytes.
    int64_t samplepos;
    uint32_t samplesize;
    int64_t sample24pos;
    uint32_t sample24size;

    // The content of the pdta list, parsed only by mirel_sf2_parse_hydra.
    int64_t hydrapos;
    int64_t hydrasize;

    char *filename; // owned copy
    void *handle;   // from the open callback; null when the file is not open
    const mirel_file_callbacks_t *fcbs;

    // Held around every seek-and-read pair of sample data, so that the sample cache may read
    // several ranges of one open file from different threads.
    mirel_recursive_mutex_t lock;

    std::vector<mirel_sf2_info_text_t> info;
    std::vector<mirel_sf2_preset_header_t> presets; // sorted by bank, then program
    std::vector<mirel_sf2_inst_header_t> insts;     // file order
    std::vector<mirel_sf2_sample_header_t> samples; // reverse file order
    std::vector<mirel_sf2_mod_record_t> dmod;       // default modulators, reverse file order
};

// Opens @p filename through @p fcbs (which must outlive the file) and reads the RIFF header,
// INFO, the position of the sample data and the position of the hydra. Null, after one error
// message, when the file is not an acceptable SoundFont 2 file.
mirel_sf2_file_t *mirel_sf2_open(const char *filename, const mirel_file_callbacks_t *fcbs);

// Parses the preset, instrument and sample headers with their zones. MIREL_FAILED after one
// error message when the hydra is structurally defective.
int mirel_sf2_parse_hydra(mirel_sf2_file_t *sf);

// Reads frames @p start_frame..@p end_frame (inclusive) of the sample data into new buffers
// (release them with free): the 16-bit data into *data16 and, when the file has 24-bit data,
// the low bytes into *data24 (else null). Returns the number of frames, or -1 (compressed
// sample types, an empty or out-of-range span, a read failure).
int mirel_sf2_read_frames(mirel_sf2_file_t *sf, unsigned int start_frame, unsigned int end_frame, int sample_type,
                          int16_t **data16, uint8_t **data24);

// A range of sample data mapped from the file (see mirel_sf2_map_frames): the mapped regions.
struct mirel_sf2_mapping_t {
    void *base16;
    size_t length16;
    void *base24; // null without 24-bit data
    size_t length24;
};

// As mirel_sf2_read_frames, but maps the frames straight from the file instead of copying
// them, so that only the pages voices actually play become resident. Possible for a file
// opened through the default file callbacks, on a little-endian machine, when the 16-bit data
// lies at an even position and everything requested lies within the file. Returns the number
// of frames, or -1 (silently) when mapping is not possible: then read the frames instead. The
// buffers are read-only; release them with mirel_sf2_unmap_frames.
int mirel_sf2_map_frames(mirel_sf2_file_t *sf, unsigned int start_frame, unsigned int end_frame, int sample_type,
                         int16_t **data16, uint8_t **data24, mirel_sf2_mapping_t *mapping);
void mirel_sf2_unmap_frames(const mirel_sf2_mapping_t *mapping);

// Checks a sample made from a sample header against the sample data size in bytes; may set a
// typeless sample to mono. MIREL_OK when the sample is usable, MIREL_FAILED (with a warning)
// when it must be dropped.
int mirel_sf2_check_sample(mirel_sample_t *sample, unsigned int sample_data_size);

// Repairs loop points that lie outside the sample or are reversed, against a data buffer of
// @p buffer_size bytes. Returns 1 when a loop point changed, else 0.
int mirel_sf2_fix_loop(mirel_sample_t *sample, unsigned int buffer_size);

// Closes the file through its callbacks and frees everything. Null is accepted.
void mirel_sf2_close(mirel_sf2_file_t *sf);
