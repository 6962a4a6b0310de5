// Builds SoundFont 2 files in memory for tests and tools: RIFF "sfbk" with INFO (ifil, iver,
// texts, DMOD), sdta (smpl and optionally sm24, from generated sample data) and the hydra built
// from presets -> preset zones -> instruments -> instrument zones -> samples, with every
// terminal record added automatically. Damage knobs lie about chunk sizes, replace or extend
// chunk contents, drop terminal records, swap or omit chunks, add raw chunks and truncate the
// image. Images reach a reader as a temporary file or as a memory file served through a
// loader's file callbacks.
//
//     mirel_test::Sf2Builder sf2;
//     int s = sf2.add_sample({"sine", mirel_test::sf2_sine(100)});
//     int i = sf2.add_instrument({"inst", {{{mirel_test::sf2_gen(MIREL_GEN_SAMPLEID, s)}}}});
//     sf2.add_preset({"piano", 0, 0, {{{mirel_test::sf2_gen(MIREL_GEN_INSTRUMENT, i)}}}});
//     std::vector<uint8_t> image = sf2.build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirelsynth/sfont.h"

namespace mirel_test
{

// One period of a sine over @p frames frames, peaking at @p amplitude.
std::vector<int16_t> sf2_sine(int frames, int16_t amplitude = 16000);
// A straight line from @p from to @p to over @p frames frames.
std::vector<int16_t> sf2_ramp(int frames, int16_t from = -16000, int16_t to = 16000);

// Little-endian writer for raw chunk contents.
class ByteWriter
{
  public:
    ByteWriter &u8(uint8_t v);
    ByteWriter &u16(uint16_t v);
    ByteWriter &s16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    ByteWriter &u32(uint32_t v);
    // The first 4 characters of @p id (padded with spaces).
    ByteWriter &id(const std::string &id);
    // @p text cut or padded with zero bytes to exactly @p width bytes.
    ByteWriter &text(const std::string &text, size_t width);
    ByteWriter &bytes(const std::vector<uint8_t> &b);

    const std::vector<uint8_t> &data() const { return data_; }
    operator const std::vector<uint8_t> &() const { return data_; }

  private:
    std::vector<uint8_t> data_;
};

struct Sf2Gen {
    uint16_t id;
    uint16_t amount;
};
// A generator with a signed or unsigned 16-bit amount.
Sf2Gen sf2_gen(int id, int amount);
// A KEYRANGE or VELRANGE generator: @p low in the low byte, @p high in the high byte.
Sf2Gen sf2_range(int id, int low, int high);

struct Sf2Mod {
    uint16_t src = 0;
    uint16_t dest = 0;
    int16_t amount = 0;
    uint16_t amtsrc = 0;
    uint16_t trans = 0;
};

// Generators and modulators in the order they are written. Nothing is added: a preset zone
// names its instrument with sf2_gen(MIREL_GEN_INSTRUMENT, index), an instrument zone its sample
// with sf2_gen(MIREL_GEN_SAMPLEID, index).
struct Sf2Zone {
    std::vector<Sf2Gen> gens;
    std::vector<Sf2Mod> mods;
};

struct Sf2Preset {
    std::string name;
    uint16_t program = 0;
    uint16_t bank = 0;
    std::vector<Sf2Zone> zones;
};

struct Sf2Instrument {
    std::string name;
    std::vector<Sf2Zone> zones;
};

// Positions in frames within the whole sample data, as a sample header holds them.
struct Sf2SamplePositions {
    uint32_t start;      // first frame
    uint32_t end;        // first frame after the sample
    uint32_t loop_start; // first frame of the loop
    uint32_t loop_end;   // first frame after the loop
};

struct Sf2Sample {
    std::string name;
    std::vector<int16_t> frames;
    uint32_t loop_start = 0; // relative to the sample's first frame
    uint32_t loop_end = 0;
    uint32_t rate = 44100;
    uint8_t original_pitch = 60;
    int8_t pitch_correction = 0;
    uint16_t type = 1;              // mono
    std::vector<uint8_t> low_bytes; // sm24 bytes, one per frame; zeros when shorter
    // Written into the header instead of the true positions.
    std::optional<Sf2SamplePositions> header_positions;
};

struct sf2_chunk; // the builder's chunk tree, internal to it

class Sf2Builder
{
  public:
    // Version 2.01 and the name "Test bank"; no samples, instruments or presets.
    Sf2Builder();

    // INFO.
    Sf2Builder &set_version(uint16_t major, uint16_t minor);
    Sf2Builder &omit_version();                                  // no ifil chunk
    Sf2Builder &set_rom_version(uint16_t major, uint16_t minor); // adds an iver chunk
    // A text chunk, zero-terminated and padded to an even size. Replaces the default INAM when
    // @p id is "INAM".
    Sf2Builder &add_info(const std::string &id, const std::string &text);
    // A DMOD chunk with these records and the terminal record.
    Sf2Builder &set_default_modulators(const std::vector<Sf2Mod> &mods);
    // Writes an sm24 chunk with the samples' low bytes (see set_version: read from 2.04 on).
    Sf2Builder &set_sm24(bool on);

    // Content; each returns the index that generators use to refer to it.
    int add_sample(const Sf2Sample &sample);
    int add_instrument(const Sf2Instrument &instrument);
    int add_preset(const Sf2Preset &preset);

    // Where sample @p index lies in the sample data (each sample is followed by 46 zero frames).
    Sf2SamplePositions sample_positions(int index) const;
    // Frames in the smpl chunk.
    uint32_t sample_data_frames() const;

    // Damage knobs. Chunks are named by their id; lists by their type ("INFO", "sdta", "pdta");
    // the outer chunk is "RIFF". A knob acts on the first chunk of that name.
    Sf2Builder &set_chunk_size(const std::string &name, uint32_t size); // written instead of the true size
    Sf2Builder &replace_chunk(const std::string &name, const std::vector<uint8_t> &content);
    Sf2Builder &append_to_chunk(const std::string &name, const std::vector<uint8_t> &bytes);
    Sf2Builder &drop_terminal(const std::string &name); // a hydra chunk without its terminal record
    Sf2Builder &omit_chunk(const std::string &name);
    Sf2Builder &swap_chunks(const std::string &a, const std::string &b); // two chunks of one list
    // A chunk with any id and content at the end of list @p list (or of "RIFF").
    Sf2Builder &add_raw_chunk(const std::string &list, const std::string &id, const std::vector<uint8_t> &content);
    Sf2Builder &truncate(size_t size); // the built image is cut to this many bytes

    std::vector<uint8_t> build() const;

  private:
    sf2_chunk build_tree() const;

    uint16_t version_major_ = 2;
    uint16_t version_minor_ = 1;
    bool has_version_ = true;
    bool has_rom_version_ = false;
    uint16_t rom_major_ = 0;
    uint16_t rom_minor_ = 0;
    std::vector<std::pair<std::string, std::string>> info_;
    bool has_dmod_ = false;
    std::vector<Sf2Mod> dmod_;
    bool sm24_ = false;
    std::vector<Sf2Sample> samples_;
    std::vector<Sf2Instrument> instruments_;
    std::vector<Sf2Preset> presets_;

    struct size_lie {
        std::string name;
        uint32_t size;
    };
    struct replacement {
        std::string name;
        std::vector<uint8_t> bytes;
        bool append;
    };
    struct raw_chunk {
        std::string list;
        std::string id;
        std::vector<uint8_t> content;
    };
    std::vector<size_lie> size_lies_;
    std::vector<replacement> replacements_;
    std::vector<std::string> dropped_terminals_;
    std::vector<std::string> omitted_;
    std::vector<std::pair<std::string, std::string>> swaps_;
    std::vector<raw_chunk> raw_chunks_;
    std::optional<size_t> truncated_size_;
};

// One sine sample, one instrument with one zone playing it, and one preset at bank 0,
// program 0 using the instrument.
Sf2Builder basic_sf2();

// Adds a 100-frame sine sample and an instrument whose one zone loops it (sample mode 1), so
// that a note sounds until it is released; @p gens come first in the zone. Returns the
// instrument's index.
int add_looping_sine(Sf2Builder &sf2, const std::vector<Sf2Gen> &gens = {});

// A file in the temporary directory holding @p bytes, removed with this object.
class TempFile
{
  public:
    explicit TempFile(const std::vector<uint8_t> &bytes);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Serves @p bytes under @p name to loaders that use the memory callbacks, for as long as this
// object lives; no disk involved. Reading past the end fails quietly, seeking past it succeeds
// (as with files).
class MemoryFile
{
  public:
    MemoryFile(const std::string &name, const std::vector<uint8_t> &bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    const std::string &name() const { return name_; }

  private:
    std::string name_;
};

// Makes @p loader read MemoryFile objects instead of disk files. MIREL_OK or MIREL_FAILED.
int use_memory_files(mirel_sfloader_t *loader);
// Handles opened through the memory callbacks and not closed yet.
int open_memory_handles();

} // namespace mirel_test
