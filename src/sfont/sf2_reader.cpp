// The SoundFont 2 file reader. Control side; mirel_sf2_read_frames may run on several threads
// for one file, serialised by the file's lock.
//
// Every size in a file is a claim until the bytes arrive: chunk contents are read into buffers
// that grow with the data actually read, record counts follow from sizes already checked
// against what remains, and zone and generator counts come from 16-bit indices. A damaged or
// hostile file therefore ends in one message and a rejected load, never in a huge allocation
// or a read outside a buffer.
#include "sfont/sf2_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/gen.h"
#include "mirelsynth/log.h"
#include "sfont/byte_reader.h"
#include "utils/list.h"
#include "utils/sys.h"

namespace
{

// ---------------------------------------------------------------------------------------------
// On-disk records. Packed only so that the size checks below hold the declared widths to the
// file format; they are always filled field by field through mirel::byte_reader.

#pragma pack(push, 1)
struct sf2_chunk_header {
    // Four raw characters with no terminator; they are compared with id_is and printed with "%.4s"
    // or byte by byte, never as a C string.
    char id[4];
    uint32_t size; // bytes of content, not counting this header
};

// A phdr chunk ends with one terminal record. Its bag field closes the zone range of the last real
// preset, so n presets take n + 1 records.
struct sf2_phdr {
    char name[20];
    uint16_t preset; // program number
    uint16_t bank;
    // Preset i owns zones bag[i] up to bag[i + 1] - 1. For example, bags 4 and 7 give the preset
    // the three zones 4, 5 and 6.
    uint16_t bag;        // index of the first zone in pbag
    uint32_t library;    // reserved
    uint32_t genre;      // reserved
    uint32_t morphology; // reserved
};

// A zone's record counts are the differences to the next bag record. A final terminal bag closes
// the last zone, so z zones need z + 1 records.
struct sf2_bag {
    uint16_t gen; // index of the zone's first record in the generator chunk
    uint16_t mod; // index of the zone's first record in the modulator chunk
};

// The fields are copied one for one into mirel_sf2_mod_record_t by to_record. Only amount is
// signed.
struct sf2_mod {
    uint16_t src;
    uint16_t dest;
    int16_t amount;
    uint16_t amtsrc;
    uint16_t trans;
};

// parse_gens reads these two fields straight from the byte_reader as oper then amount, so this
// struct only supplies the record size.
struct sf2_gen {
    uint16_t oper;
    uint16_t amount; // signed, unsigned or a low/high byte range, depending on oper
};

// The terminal record at the end of the chunk works as in phdr: its bag closes the zones of the
// last instrument.
struct sf2_inst {
    char name[20];
    uint16_t bag; // index of the first zone in ibag
};

// As with the other headers, the last of these records is a terminal one. parse_shdr skips it.
struct sf2_shdr {
    char name[20];
    uint32_t start;      // first frame
    uint32_t end;        // first frame after the sample
    uint32_t loopstart;  // first frame of the loop
    uint32_t loopend;    // first frame after the loop
    uint32_t samplerate; // Hz
    uint8_t origpitch;   // MIDI key
    int8_t pitchadj;     // cents
    uint16_t link;       // the other sample of a stereo pair; not used
    uint16_t type;       // enum mirel_sf2_sample_type bits
};
#pragma pack(pop)

// Each sizeof below is also used as the record size for the chunk-size checks and the record
// counts. A field of the wrong width would therefore split every chunk into wrong records.
static_assert(sizeof(sf2_chunk_header) == 8, "RIFF chunk header is 8 bytes");
static_assert(sizeof(sf2_phdr) == 38, "phdr record is 38 bytes");
static_assert(sizeof(sf2_bag) == 4, "pbag and ibag records are 4 bytes");
static_assert(sizeof(sf2_mod) == 10, "pmod and imod records are 10 bytes");
static_assert(sizeof(sf2_gen) == 4, "pgen and igen records are 4 bytes");
static_assert(sizeof(sf2_inst) == 22, "inst record is 22 bytes");
static_assert(sizeof(sf2_shdr) == 46, "shdr record is 46 bytes");

// The caller must provide at least 8 bytes. The id is read first and then the size, as they lie in
// the file.
sf2_chunk_header read_chunk_header(mirel::byte_reader &r)
{
    sf2_chunk_header h;
    r.bytes(h.id, sizeof h.id);
    h.size = r.u32();
    return h;
}

// The reads must follow the file's field order because the reader advances with each one. The
// three reserved fields are read only to move past them.
sf2_phdr read_phdr(mirel::byte_reader &r)
{
    sf2_phdr p;
    r.bytes(p.name, sizeof p.name);
    p.preset = r.u16();
    p.bank = r.u16();
    p.bag = r.u16();
    p.library = r.u32();
    p.genre = r.u32();
    p.morphology = r.u32();
    return p;
}

// gen first, then mod, as in the file.
sf2_bag read_bag(mirel::byte_reader &r)
{
    sf2_bag b;
    b.gen = r.u16();
    b.mod = r.u16();
    return b;
}

// amount is read signed, and every other field unsigned.
sf2_mod read_mod(mirel::byte_reader &r)
{
    sf2_mod m;
    m.src = r.u16();
    m.dest = r.u16();
    m.amount = r.s16();
    m.amtsrc = r.u16();
    m.trans = r.u16();
    return m;
}

// The name is read first, then the 16-bit bag index.
sf2_inst read_inst(mirel::byte_reader &r)
{
    sf2_inst i;
    r.bytes(i.name, sizeof i.name);
    i.bag = r.u16();
    return i;
}

// The 46 bytes in file order. pitchadj is read as a signed byte and origpitch as an unsigned one.
sf2_shdr read_shdr(mirel::byte_reader &r)
{
    sf2_shdr s;
    r.bytes(s.name, sizeof s.name);
    s.start = r.u32();
    s.end = r.u32();
    s.loopstart = r.u32();
    s.loopend = r.u32();
    s.samplerate = r.u32();
    s.origpitch = r.u8();
    s.pitchadj = r.s8();
    s.link = r.u16();
    s.type = r.u16();
    return s;
}

// The field order here must match mirel_sf2_mod_record_t, because this is positional aggregate
// initialisation.
mirel_sf2_mod_record_t to_record(const sf2_mod &m)
{
    return mirel_sf2_mod_record_t{m.src, m.dest, m.amount, m.amtsrc, m.trans};
}

// Names in the file are 20 bytes, terminated only when shorter.
void copy_name(char (&dst)[21], const char (&src)[20])
{
    // All 20 bytes are copied, and dst[20] then forces a terminator. A name that fills all 20
    // bytes keeps 20 characters, and a shorter one ends at its own NUL.
    std::memcpy(dst, src, sizeof src);
    dst[20] = '\0';
}

// Exactly four bytes are compared, so neither side needs a terminator. @p expected must have at
// least four characters.
bool id_is(const char *id, const char *expected)
{
    return std::memcmp(id, expected, 4) == 0;
}

// Every chunk id the format defines, for telling a misplaced chunk from an unknown one.
constexpr const char *known_ids[] = {
    "RIFF", "LIST", "sfbk", "INFO", "sdta", "pdta", "ifil", "isng", "INAM", "irom",
    "iver", "ICRD", "IENG", "IPRD", "ICOP", "ICMT", "ISFT", "DMOD", "snam", "smpl",
    "phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr", "sm24",
};

// This is a linear search over the 30 ids. Its only effect is to pick the word "unexpected" or
// "unknown" in parse_info's warning.
bool is_known_id(const char *id)
{
    for (const char *known : known_ids)
        if (id_is(id, known))
            return true;
    return false;
}

// The text chunks of INFO and the largest size each may have.
constexpr uint32_t info_text_max = 256;
// ICMT may hold up to 65536 bytes and the other text chunks up to 256. A chunk larger than its
// limit is skipped with a warning instead of rejecting the file.
constexpr uint32_t info_comment_max = 65536;

// A result of 0 means the id is not a text chunk. parse_info uses that as the false case of its
// if-initialiser.
uint32_t info_text_limit(const char *id)
{
    if (id_is(id, "ICMT"))
        return info_comment_max;
    for (const char *text_id : {"isng", "INAM", "irom", "ICRD", "IENG", "IPRD", "ICOP", "ISFT"})
        if (id_is(id, text_id))
            return info_text_max;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// File access through the loader's callbacks. A failing callback reports its own trouble; the
// steps here only fail.

constexpr int seek_set = 0;
// These values go straight to the callback's seek as its origin argument.
constexpr int seek_cur = 1;
constexpr int seek_end = 2;

// A count of zero or less succeeds without calling the callback, so empty chunks and an empty rest
// need no special case. Otherwise only a callback result of MIREL_OK counts as success.
bool read_raw(mirel_sf2_file_t *sf, void *buf, int64_t count)
{
    if (count <= 0)
        return true;
    return sf->fcbs->read(buf, count, sf->handle) == MIREL_OK;
}

// Success means the callback returned MIREL_OK. There is no further check of where the stream
// ended up.
bool seek_to(mirel_sf2_file_t *sf, int64_t offset, int origin)
{
    return sf->fcbs->seek(sf->handle, offset, origin) == MIREL_OK;
}

// The 8 bytes are decoded through byte_reader from a local buffer and not read into the packed
// struct, so the result does not depend on the host's layout.
bool read_header(mirel_sf2_file_t *sf, sf2_chunk_header &h)
{
    uint8_t buf[sizeof(sf2_chunk_header)];
    if (!read_raw(sf, buf, sizeof buf))
        return false;
    mirel::byte_reader r(buf, sizeof buf);
    h = read_chunk_header(r);
    return true;
}

// This reads four bytes into @p id with no terminator. It is used for LIST and RIFF form types.
bool read_id(mirel_sf2_file_t *sf, char (&id)[4])
{
    return read_raw(sf, id, sizeof id);
}

// Reads @p size bytes of chunk content. The buffer grows by at most one step ahead of the bytes
// read, so a size that lies about a short file costs a failed read instead of a huge allocation.
bool read_content(mirel_sf2_file_t *sf, uint32_t size, std::vector<uint8_t> &out)
{
    // Example: a chunk that claims 100 MiB in a file with 3 MiB left grows the buffer to 1, 2, 3
    // and then 4 MiB. The fourth read fails, so no more than 4 MiB is allocated.
    constexpr size_t step = size_t{1} << 20;
    // The buffer is reused across chunks, so it is cleared first. A size of 0 leaves it empty and
    // returns true.
    out.clear();
    size_t done = 0;
    while (done < size) {
        // The last step takes what is left. For example, 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
        // MiB.
        size_t n = std::min(step, static_cast<size_t>(size) - done);
        out.resize(done + n);
        if (!read_raw(sf, out.data() + done, static_cast<int64_t>(n)))
            return false;
        done += n;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// RIFF header, INFO and sdta

// Reads a LIST header and its type; @p size becomes the size of the content after the type.
bool read_list(mirel_sf2_file_t *sf, char (&type)[4], int64_t &size)
{
    // The header has to be a LIST. Its type is read next, and only after that is the content size
    // known.
    sf2_chunk_header h;
    if (!read_header(sf, h))
        return false;
    // The id is logged as four hex bytes because it may not be printable.
    if (!id_is(h.id, "LIST")) {
        mirel_log(MIREL_LOG_ERROR, "Invalid chunk id '0x%X 0x%X 0x%X 0x%X' (%d bytes) in level 0 parse",
                  static_cast<unsigned>(static_cast<uint8_t>(h.id[0])),
                  static_cast<unsigned>(static_cast<uint8_t>(h.id[1])),
                  static_cast<unsigned>(static_cast<uint8_t>(h.id[2])),
                  static_cast<unsigned>(static_cast<uint8_t>(h.id[3])), static_cast<int>(h.size));
        return false;
    }
    if (!read_id(sf, type))
        return false;
    // This subtracts the 4 type bytes already read. If the claimed size is below 4 the result is
    // negative: parse_info then reads no sub-chunk, and parse_sdta's size check rejects any smpl
    // header.
    size = static_cast<int64_t>(h.size) - 4;
    return true;
}

bool parse_ifil(mirel_sf2_file_t *sf, const sf2_chunk_header &h)
{
    // ifil is exactly two 16-bit numbers, the major and then the minor version.
    if (h.size != 4) {
        mirel_log(MIREL_LOG_ERROR, "Sound font version info chunk has invalid size");
        return false;
    }
    uint8_t buf[4];
    if (!read_raw(sf, buf, sizeof buf))
        return false;
    mirel::byte_reader r(buf, sizeof buf);
    sf->version_major = r.u16();
    sf->version_minor = r.u16();
    mirel_log(MIREL_LOG_DEBUG, "SF Version: %hu.%hu", sf->version_major, sf->version_minor);

    // Only major version 2 passes. 0 and 1 are too old, 3 is not built in, and anything higher is
    // unknown. For example, 2.4 is accepted and 3.0 rejects the file.
    const int major = sf->version_major;
    const int minor = sf->version_minor;
    if (major <= 1) {
        mirel_log(MIREL_LOG_ERROR, "Sound font version is %d.%d which is not supported, convert to version 2.0x", major,
                  minor);
        return false;
    }
    if (major == 3) {
        mirel_log(MIREL_LOG_WARN, "Sound font version is %d.%d but mirelsynth was compiled without support for (v3.x)",
                  major, minor);
        return false;
    }
    if (major > 3) {
        mirel_log(MIREL_LOG_WARN,
                  "Sound font version is %d.%d which is newer than what this version of mirelsynth was designed "
                  "for (v2.0x)",
                  major, minor);
        return false;
    }
    return true;
}

// The ROM version is recorded and logged only. No value of it rejects the file.
bool parse_iver(mirel_sf2_file_t *sf, const sf2_chunk_header &h)
{
    if (h.size != 4) {
        mirel_log(MIREL_LOG_ERROR, "ROM version info chunk has invalid size");
        return false;
    }
    uint8_t buf[4];
    if (!read_raw(sf, buf, sizeof buf))
        return false;
    mirel::byte_reader r(buf, sizeof buf);
    sf->romver_major = r.u16();
    sf->romver_minor = r.u16();
    mirel_log(MIREL_LOG_DEBUG, "ROM Version: %hu.%hu", sf->romver_major, sf->romver_minor);
    return true;
}

// This is 10 bytes, used both as the DMOD record size and as the pmod/imod record size.
constexpr uint32_t mod_record_size = sizeof(sf2_mod);

bool parse_dmod(mirel_sf2_file_t *sf, const sf2_chunk_header &h)
{
    // The size must be a non-zero multiple of 10. A size of exactly 10 holds only the terminal
    // record and gives zero modulators.
    if (h.size == 0 || h.size % mod_record_size != 0) {
        mirel_log(MIREL_LOG_ERROR, "DMOD chunk has invalid size (%d bytes)", static_cast<int>(h.size));
        return false;
    }
    // The last record terminates the list.
    const uint32_t count = h.size / mod_record_size - 1;
    mirel_log(MIREL_LOG_DEBUG, "Detected the DMOD chunk with %d modulators", static_cast<int>(count));
    std::vector<uint8_t> buf;
    // count * 10 is at most h.size, so the product cannot overflow.
    if (!read_content(sf, count * mod_record_size, buf))
        return false;
    mirel::byte_reader r(buf.data(), buf.size());
    sf->dmod.clear();
    sf->dmod.reserve(count);
    for (uint32_t i = 0; i < count; i++)
        sf->dmod.push_back(to_record(read_mod(r)));
    // The list is kept last-first, not in file order.
    std::reverse(sf->dmod.begin(), sf->dmod.end());
    // This skips the terminal record, so the stream ends right after the chunk as parse_info's
    // size accounting requires.
    return seek_to(sf, mod_record_size, seek_cur);
}

bool parse_info_text(mirel_sf2_file_t *sf, const sf2_chunk_header &h, uint32_t limit)
{
    // An oversized text chunk is skipped in full. The stream stays in step and the load continues.
    if (h.size > limit) {
        mirel_log(MIREL_LOG_WARN,
                  "Well known INFO sub chunk %.4s has invalid chunk size of %d bytes, discarding chunk.", h.id,
                  static_cast<int>(h.size));
        return seek_to(sf, h.size, seek_cur);
    }
    mirel_sf2_info_text_t text;
    std::memcpy(text.id, h.id, sizeof text.id);
    // The string takes exactly h.size bytes. For h.size 0, read_raw reads nothing and succeeds.
    text.data.resize(h.size);
    if (!read_raw(sf, &text.data[0], h.size))
        return false;
    mirel_log(MIREL_LOG_DEBUG, "INFO chunk %c%c%c%c (%d bytes) -> %s", h.id[0], h.id[1], h.id[2], h.id[3],
              static_cast<int>(h.size), text.data.c_str());
    sf->info.push_back(std::move(text));
    return true;
}

// Every handler must leave the stream right after its sub-chunk's content, because size drops by 8
// + h.size whatever the handler did.
bool parse_info(mirel_sf2_file_t *sf, int64_t size)
{
    while (size > 0) {
        sf2_chunk_header h;
        if (!read_header(sf, h))
            return false;

        bool ok;
        if (id_is(h.id, "ifil")) {
            ok = parse_ifil(sf, h);
        } else if (id_is(h.id, "iver")) {
            ok = parse_iver(sf, h);
        } else if (id_is(h.id, "DMOD")) {
            ok = parse_dmod(sf, h);
        } else if (h.size % 2 != 0) {
            // Without the pad byte RIFF requires, everything after this chunk would be read out
            // of step.
            mirel_log(MIREL_LOG_ERROR,
                      "INFO sub chunk %.4s has odd size of %d bytes, in violation of RIFF spec. Rejecting file as "
                      "structurally defective.",
                      h.id, static_cast<int>(h.size));
            ok = false;
        } else if (uint32_t limit = info_text_limit(h.id)) {
            ok = parse_info_text(sf, h, limit);
        } else {
            mirel_log(MIREL_LOG_WARN, "Ignoring %s chunk ID '%c%c%c%c' in INFO chunk",
                      is_known_id(h.id) ? "unexpected" : "unknown", h.id[0], h.id[1], h.id[2], h.id[3]);
            ok = seek_to(sf, h.size, seek_cur);
        }
        if (!ok)
            return false;

        // Example: an INFO of 46 bytes holding an ifil (8 + 4) leaves 34. A following text chunk
        // claiming 30 bytes then drives size to -4 and is rejected.
        size -= 8 + static_cast<int64_t>(h.size);
        // This is caught only after the handler has already read the oversized chunk.
        if (size < 0) {
            mirel_log(MIREL_LOG_ERROR, "INFO chunk size mismatch");
            return false;
        }
    }
    return true;
}

// On success the stream stands at the end of sdta, where the pdta LIST header is expected.
bool parse_sdta(mirel_sf2_file_t *sf, int64_t size)
{
    // A file may come without sample data.
    if (size == 0)
        return true;

    sf2_chunk_header h;
    if (!read_header(sf, h))
        return false;
    if (!id_is(h.id, "smpl")) {
        mirel_log(MIREL_LOG_ERROR, "Expected SMPL chunk found invalid id instead");
        return false;
    }
    // smpl must fit in sdta after its own 8-byte header.
    if (static_cast<int64_t>(h.size) > size - 8) {
        mirel_log(MIREL_LOG_ERROR, "SDTA chunk size mismatch");
        return false;
    }
    // This is the position of the first sample byte, right after the smpl header. read_frames and
    // map_frames offset from it.
    sf->samplepos = sf->fcbs->tell(sf->handle);
    sf->samplesize = h.size;
    if (!seek_to(sf, h.size, seek_cur))
        return false;

    // This is what follows smpl inside sdta, where an sm24 chunk may sit.
    int64_t rest = size - 8 - h.size;
    // 24-bit sample data exists from version 2.04 on; older files may carry anything there.
    if (sf->version_major >= 2 && sf->version_minor >= 4 && rest > 8) {
        if (!read_header(sf, h))
            return false;
        rest -= 8;
        if (id_is(h.id, "sm24")) {
            mirel_log(MIREL_LOG_DEBUG, "Found SM24 chunk");
            // One byte per frame, padded to an even size.
            const uint32_t frames = sf->samplesize / 2;
            const uint32_t expected = frames + frames % 2;
            // A bad sm24 costs only the 24-bit data. sample24pos and sample24size are set only
            // when both checks pass.
            if (static_cast<int64_t>(h.size) > rest) {
                mirel_log(MIREL_LOG_WARN, "SM24 exceeds SDTA chunk, ignoring SM24");
            } else if (h.size != expected) {
                mirel_log(MIREL_LOG_WARN, "SM24 not equal to half the size of SMPL chunk (0x%X != 0x%X), ignoring SM24",
                          h.size, expected);
            } else {
                sf->sample24pos = sf->fcbs->tell(sf->handle);
                sf->sample24size = h.size;
            }
        }
    }
    // This skips the rest of sdta, including an accepted sm24's content, so the stream lands on
    // the next LIST.
    return seek_to(sf, rest, seek_cur);
}

// The file size is learnt by seeking to the end and rewinding. Then come RIFF/sfbk and the three
// LISTs in the fixed order INFO, sdta, pdta. The hydra itself is only located here.
bool parse_header(mirel_sf2_file_t *sf)
{
    if (!seek_to(sf, 0, seek_end)) {
        mirel_log(MIREL_LOG_ERROR, "Seek to end of file failed");
        return false;
    }
    const int64_t end = sf->fcbs->tell(sf->handle);
    if (end < 0) {
        mirel_log(MIREL_LOG_ERROR, "Get end of file position failed");
        return false;
    }
    if (!seek_to(sf, 0, seek_set)) {
        mirel_log(MIREL_LOG_ERROR, "Rewind to start of file failed");
        return false;
    }
    // File sizes are kept in 32 signed bits; a larger file cannot match its RIFF size below.
    sf->filesize = static_cast<int32_t>(std::min<int64_t>(end, INT32_MAX));

    sf2_chunk_header riff;
    if (!read_header(sf, riff))
        return false;
    if (!id_is(riff.id, "RIFF")) {
        mirel_log(MIREL_LOG_ERROR, "Not a RIFF file");
        return false;
    }
    char type[4];
    if (!read_id(sf, type))
        return false;
    if (!id_is(type, "sfbk")) {
        mirel_log(MIREL_LOG_ERROR, "Not a SoundFont file");
        return false;
    }
    // The RIFF size must equal the file size minus its 8-byte header. For example, a
    // 1,000,008-byte file needs a RIFF size of 1,000,000, so trailing bytes also reject the file.
    if (end > INT32_MAX || static_cast<int64_t>(riff.size) != end - 8) {
        mirel_log(MIREL_LOG_ERROR, "SoundFont file size mismatch");
        return false;
    }

    int64_t size;
    if (!read_list(sf, type, size))
        return false;
    if (!id_is(type, "INFO")) {
        mirel_log(MIREL_LOG_ERROR, "Invalid ID found when expecting INFO chunk");
        return false;
    }
    if (!parse_info(sf, size))
        return false;

    if (!read_list(sf, type, size))
        return false;
    if (!id_is(type, "sdta")) {
        mirel_log(MIREL_LOG_ERROR, "Invalid ID found when expecting SAMPLE chunk");
        return false;
    }
    if (!parse_sdta(sf, size))
        return false;

    if (!read_list(sf, type, size))
        return false;
    if (!id_is(type, "pdta")) {
        mirel_log(MIREL_LOG_ERROR, "Invalid ID found when expecting HYDRA chunk");
        return false;
    }
    // This points at the first hydra sub-chunk, after the pdta type. mirel_sf2_parse_hydra seeks
    // back here later.
    sf->hydrapos = sf->fcbs->tell(sf->handle);
    sf->hydrasize = size;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Hydra

// The messages that differ between the preset and the instrument side of the hydra.
struct level_messages {
    // Each field is the message for one failure. The two tables below are filled by position, so
    // their entries must stay in this field order.
    const char *header_invalid_size;
    const char *header_none;
    const char *header_not_monotonic;
    const char *bag_invalid_size;
    const char *bag_short;
    const char *bag_remainder;
    const char *bag_gen_not_monotonic;
    const char *bag_mod_not_monotonic;
    const char *bag_no_gens;
    const char *bag_no_mods;
    const char *mod_mismatch;
    const char *gen_short;
    const char *gen_short_after_terminal;
    const char *gen_end_mismatch;
};

// The bag_short and bag_remainder entries are both "size mismatch", for a chunk too short and for
// a wrong number of trailing records.
const level_messages preset_messages = {
    "Preset header chunk size is invalid",
    "File contains no presets",
    "Preset header indices not monotonic",
    "Preset bag chunk size is invalid",
    "Preset bag chunk size mismatch",
    "Preset bag chunk size mismatch",
    "Preset bag generator indices not monotonic",
    "Preset bag modulator indices not monotonic",
    "No preset generators and terminal index not 0",
    "No preset modulators and terminal index not 0",
    "Preset modulator chunk size mismatch",
    "Preset generator chunk size mismatch, rejecting SoundFont as structurally defective.",
    "Preset generator chunk size mismatch, rejecting SoundFont as structurally defective.",
    "Preset generator chunk size mismatch",
};

// Positional like preset_messages; the wording differs in places but each slot keeps its meaning.
const level_messages inst_messages = {
    "Instrument header has invalid size",
    "File contains no instruments",
    "Instrument header indices not monotonic",
    "Instrument bag chunk size is invalid",
    "Instrument bag chunk size mismatch",
    "Instrument chunk size mismatch",
    "Instrument generator indices not monotonic",
    "Instrument modulator indices not monotonic",
    "No instrument generators and terminal index not 0",
    "No instrument modulators and terminal index not 0",
    "Instrument modulator chunk size mismatch",
    "IGEN chunk size mismatch, rejecting SoundFont as structurally defective.",
    "Instrument generator chunk size mismatch, rejecting SoundFont as structurally defective.",
    "IGEN chunk size mismatch",
};

// One preset or instrument while its zones are being read.
struct zone_owner {
    // zones points into a header's vector in the file record. The header list must not reallocate
    // after the owners are built.
    const char *name;
    std::vector<mirel_sf2_zone_record_t> *zones;
};

// Record counts of one zone, from the bag chunk, in zone order over all owners.
struct zone_counts {
    // These are differences of monotonic 16-bit indices, so they always fit in 16 bits.
    uint16_t gens;
    uint16_t mods;
};

// The state of one level (presets or instruments) between its four chunks.
struct level_state {
    // The state is filled chunk by chunk: headers set owners and zone_total, bags set counts, and
    // mods and gens consume both.
    bool is_preset;
    const level_messages &msg;
    std::vector<zone_owner> owners;
    std::vector<zone_counts> counts; // one per zone
    // Because the bag indices are monotonic 16-bit values, this sum never exceeds 65535. The bag
    // chunk must then hold zone_total + 1 records.
    size_t zone_total = 0;
};

// The sub-chunk header check common to all nine hydra chunks, followed by reading its content.
bool read_hydra_chunk(mirel_sf2_file_t *sf, const char *expected, uint32_t record_size, int64_t &remaining,
                      std::vector<uint8_t> &content)
{
    // remaining counts the pdta bytes left. It is shared by all nine chunks, so each header and
    // content is subtracted from it.
    sf2_chunk_header h;
    if (!read_header(sf, h))
        return false;
    // The header is charged before the id check, so a failure leaves remaining as it was at the
    // point of failure.
    remaining -= 8;
    if (!id_is(h.id, expected)) {
        mirel_log(MIREL_LOG_ERROR, "Expected PDTA sub-chunk '%.4s' found invalid id instead", expected);
        return false;
    }
    // For example, a phdr chunk must be a multiple of 38 bytes. This lets the record counts below
    // divide exactly.
    if (h.size % record_size != 0) {
        mirel_log(MIREL_LOG_ERROR, "'%.4s' chunk size is not a multiple of %d bytes", expected,
                  static_cast<int>(record_size));
        return false;
    }
    // A chunk may not claim bytes beyond the end of pdta.
    if (static_cast<int64_t>(h.size) > remaining) {
        mirel_log(MIREL_LOG_ERROR, "'%.4s' chunk size exceeds remaining PDTA chunk size", expected);
        return false;
    }
    remaining -= h.size;
    // The content buffer only grows as bytes actually arrive.
    return read_content(sf, h.size, content);
}

// phdr or inst: the headers and how many zones each receives.
template <typename Header, typename Record>
bool parse_headers(const std::vector<uint8_t> &content, uint32_t record_size, level_state &level,
                   std::vector<Header> &headers, Record (*read_record)(mirel::byte_reader &))
{
    // On return, @p headers holds one entry per real record and each entry's zones vector is
    // sized. The zone records stay empty until the later chunks.
    const level_messages &msg = level.msg;
    // An empty chunk lacks even the terminal record, so the file is rejected.
    if (content.empty()) {
        mirel_log(MIREL_LOG_ERROR, "%s", msg.header_invalid_size);
        return false;
    }
    // count includes the terminal record. A count of 1 means no headers: zone_total stays 0, and
    // the bag chunk must then hold only its terminal record.
    const size_t count = content.size() / record_size;
    if (count == 1) {
        mirel_log(MIREL_LOG_WARN, "%s", msg.header_none);
        return true;
    }

    mirel::byte_reader r(content.data(), content.size());
    // count - 1 is bounded by the bytes actually read, so the reservation is too.
    headers.reserve(count - 1);
    // This is a two-record window. Each record is read once as next and then becomes rec, so
    // exactly count records are consumed.
    Record rec = read_record(r);
    for (size_t i = 0; i + 1 < count; i++) {
        Header header{};
        copy_name(header.name, rec.name);
        if constexpr (std::is_same<Header, mirel_sf2_preset_header_t>::value) {
            header.prenum = rec.preset;
            header.bank = rec.bank;
        } else {
            // The instrument's position in the file's list. Presets carry bank and program
            // instead.
            header.idx = static_cast<int>(i);
        }
        if (i == 0 && rec.bag != 0) {
            mirel_log(MIREL_LOG_WARN,
                      level.is_preset ? "%d preset zones not referenced, discarding"
                                      : "%d instrument zones not referenced, discarding",
                      static_cast<int>(rec.bag));
        }
        // The next record (the terminal one for the last header) closes this header's zones.
        Record next = read_record(r);
        // Equal bags are allowed and give a header with no zones. Only a decrease rejects the
        // file.
        if (next.bag < rec.bag) {
            mirel_log(MIREL_LOG_ERROR, "%s", msg.header_not_monotonic);
            return false;
        }
        // At most 65535 zones, since both bags are 16-bit.
        header.zones.resize(next.bag - rec.bag);
        level.zone_total += header.zones.size();
        headers.push_back(std::move(header));
        rec = next;
    }
    return true;
}

// pbag or ibag: the generator and modulator counts of every zone.
bool parse_bags(const std::vector<uint8_t> &content, level_state &level)
{
    const level_messages &msg = level.msg;
    if (content.empty()) {
        mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_invalid_size);
        return false;
    }
    mirel::byte_reader r(content.data(), content.size());
    // Zone z's counts are known only when zone z + 1's record is read, so each slot is filled one
    // step late.
    level.counts.resize(level.zone_total);
    sf2_bag prev{};
    for (size_t z = 0; z < level.zone_total; z++) {
        // A bag chunk with fewer than zone_total records is rejected before anything is read past
        // its end.
        if (r.remaining() < sizeof(sf2_bag)) {
            mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_short);
            return false;
        }
        sf2_bag bag = read_bag(r);
        if (z > 0) {
            if (bag.gen < prev.gen) {
                mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_gen_not_monotonic);
                return false;
            }
            if (bag.mod < prev.mod) {
                mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_mod_not_monotonic);
                return false;
            }
            // Example: consecutive records with gen 0 and gen 3 give the earlier zone three
            // generators.
            level.counts[z - 1] = {static_cast<uint16_t>(bag.gen - prev.gen),
                                   static_cast<uint16_t>(bag.mod - prev.mod)};
        }
        prev = bag;
    }
    // Exactly the terminal record must remain. One too many or one too few rejects the file.
    if (r.remaining() != sizeof(sf2_bag)) {
        mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_remainder);
        return false;
    }
    sf2_bag terminal = read_bag(r);
    // Without zones the terminal's indices are not needed, so non-zero ones are only warned about.
    if (level.zone_total == 0) {
        if (terminal.gen != 0)
            mirel_log(MIREL_LOG_WARN, "%s", msg.bag_no_gens);
        if (terminal.mod != 0)
            mirel_log(MIREL_LOG_WARN, "%s", msg.bag_no_mods);
        return true;
    }
    if (terminal.gen < prev.gen) {
        mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_gen_not_monotonic);
        return false;
    }
    if (terminal.mod < prev.mod) {
        mirel_log(MIREL_LOG_ERROR, "%s", msg.bag_mod_not_monotonic);
        return false;
    }
    // The last zone is closed by the terminal record.
    level.counts[level.zone_total - 1] = {static_cast<uint16_t>(terminal.gen - prev.gen),
                                          static_cast<uint16_t>(terminal.mod - prev.mod)};
    return true;
}

// pmod or imod: the modulators of every zone, in order.
bool parse_mods(const std::vector<uint8_t> &content, level_state &level)
{
    // Owners and their zones are walked in the same order as the bags, so z indexes the matching
    // counts entry.
    mirel::byte_reader r(content.data(), content.size());
    size_t z = 0;
    for (const zone_owner &owner : level.owners) {
        for (mirel_sf2_zone_record_t &zone : *owner.zones) {
            const uint16_t n = level.counts[z++].mods;
            zone.mods.reserve(n);
            for (uint16_t i = 0; i < n; i++) {
                // Each record is checked before it is read, so a chunk shorter than the bag
                // indices claim is rejected instead of overrun.
                if (r.remaining() < mod_record_size) {
                    mirel_log(MIREL_LOG_ERROR, "%s", level.msg.mod_mismatch);
                    return false;
                }
                zone.mods.push_back(to_record(read_mod(r)));
            }
        }
    }
    // A terminal record may follow, or nothing.
    if (r.remaining() != 0 && r.remaining() != mod_record_size) {
        mirel_log(MIREL_LOG_ERROR, "%s", level.msg.mod_mismatch);
        return false;
    }
    return true;
}

// Generators that never belong in a zone: unused and reserved numbers.
bool is_never_valid(uint16_t gen)
{
    // Zones may never hold these numbers; parse_gens drops them wherever they appear.
    switch (gen) {
    case MIREL_GEN_UNUSED1:
    case MIREL_GEN_UNUSED2:
    case MIREL_GEN_UNUSED3:
    case MIREL_GEN_UNUSED4:
    case MIREL_GEN_RESERVED1:
    case MIREL_GEN_RESERVED2:
    case MIREL_GEN_RESERVED3: return true;
    default: return false;
    }
}

// Generators that only make sense on a sample: sample addresses, fixed key and velocity,
// the sample itself and how it plays. A preset adds to instrument values, so these are refused.
bool is_instrument_only(uint16_t gen)
{
    switch (gen) {
    case MIREL_GEN_STARTADDROFS:
    case MIREL_GEN_ENDADDROFS:
    case MIREL_GEN_STARTLOOPADDROFS:
    case MIREL_GEN_ENDLOOPADDROFS:
    case MIREL_GEN_STARTADDRCOARSEOFS:
    case MIREL_GEN_ENDADDRCOARSEOFS:
    case MIREL_GEN_STARTLOOPADDRCOARSEOFS:
    case MIREL_GEN_ENDLOOPADDRCOARSEOFS:
    case MIREL_GEN_KEYNUM:
    case MIREL_GEN_VELOCITY:
    case MIREL_GEN_SAMPLEID:
    case MIREL_GEN_SAMPLEMODE:
    case MIREL_GEN_EXCLUSIVECLASS:
    case MIREL_GEN_OVERRIDEROOTKEY: return true;
    default: return false;
    }
}

// Numbers above this one are unknown to the reader and are dropped as invalid.
constexpr uint16_t last_sf2_generator = MIREL_GEN_OVERRIDEROOTKEY;
constexpr uint32_t gen_record_size = sizeof(sf2_gen);

// What the generators read so far in a zone allow next.
enum class zone_state { nothing_read, key_range, other, terminal };

// pgen or igen: the generators of every zone under the zone rules. Generators in a bad place
// are dropped and reported, so that a sloppy file still plays as close to its intent as
// possible; only a chunk that runs out of records rejects the file.
bool parse_gens(const std::vector<uint8_t> &content, level_state &level)
{
    const bool preset = level.is_preset;
    const level_messages &msg = level.msg;
    // This is the generator that ends a zone: Instrument in preset zones and SampleID in
    // instrument zones.
    const uint16_t terminal_gen = preset ? MIREL_GEN_INSTRUMENT : MIREL_GEN_SAMPLEID;
    mirel::byte_reader r(content.data(), content.size());
    size_t zone_index = 0;

    for (const zone_owner &owner : level.owners) {
        const char *name = owner.name;
        bool discarded = false;
        // The owner's zones are rebuilt here without misplaced global zones and then moved back
        // into place.
        std::vector<mirel_sf2_zone_record_t> kept;
        kept.reserve(owner.zones->size());

        for (size_t z = 0; z < owner.zones->size(); z++) {
            mirel_sf2_zone_record_t &zone = (*owner.zones)[z];
            const int zi = static_cast<int>(z);
            // zone_index runs across all owners in the same order as parse_bags, pairing each zone
            // with its counts.
            const uint16_t count = level.counts[zone_index++].gens;
            // The accepted order is KeyRange first, then VelRange, then any others, then the
            // terminal. Each state only restricts what may come next.
            zone_state state = zone_state::nothing_read;
            zone.gens.reserve(count);

            for (uint16_t k = 0; k < count; k++) {
                // Records after the terminal are still consumed, so the reader stays aligned with
                // the next zone's first generator.
                if (state == zone_state::terminal) {
                    // The terminal generator closes the zone; whatever follows it is dropped.
                    if (r.remaining() < gen_record_size) {
                        mirel_log(MIREL_LOG_ERROR, "%s", msg.gen_short_after_terminal);
                        return false;
                    }
                    // The whole 4-byte record is skipped; neither its id nor its amount is read.
                    r.skip(gen_record_size);
                    mirel_log(MIREL_LOG_DEBUG,
                              preset ? "Empty generator in preset '%s' of zone %d; discarding."
                                     : "Empty generator in instrument '%s' of zone %d; discarding.",
                              name, zi);
                    discarded = true;
                    continue;
                }
                // The whole record is checked at once, so the amount read after the id cannot
                // overrun.
                if (r.remaining() < gen_record_size) {
                    mirel_log(MIREL_LOG_ERROR, "%s", msg.gen_short);
                    return false;
                }
                const uint16_t id = r.u16();

                if (id == terminal_gen) {
                    // The terminal keeps its amount unchanged as read.
                    zone.gens.push_back({id, r.u16()});
                    state = zone_state::terminal;
                    if (!preset && k + 1 < count) {
                        mirel_log(MIREL_LOG_DEBUG,
                                  "Generator SampleID in instrument '%s' of zone %d is followed by additional "
                                  "generators. Per SoundFont spec 8.1.2, SampleID must be the last generator in "
                                  "the zone. All subsequent generators will be discarded.",
                                  name, zi);
                    }
                    continue;
                }

                // KeyRange is kept only as the first generator of the zone. For example, a zone
                // starting with Pan and then KeyRange loses the KeyRange.
                if (id == MIREL_GEN_KEYRANGE) {
                    if (state == zone_state::nothing_read) {
                        zone.gens.push_back({id, r.u16()});
                        state = zone_state::key_range;
                    } else {
                        mirel_log(MIREL_LOG_DEBUG,
                                  preset ? "Discarding out of order generator KeyRange in preset '%s' of zone %d "
                                           "(must be the first generator per SoundFont spec 8.1.2)."
                                         : "Discarding out of order generator KeyRange in instrument '%s' of zone "
                                           "%d (must be the first generator per SoundFont spec 8.1.2).",
                                  name, zi);
                        // The id is already read, so only the 2-byte amount remains to skip.
                        r.skip(2);
                        discarded = true;
                    }
                    continue;
                }

                if (id == MIREL_GEN_VELRANGE) {
                    if (state == zone_state::nothing_read || state == zone_state::key_range) {
                        zone.gens.push_back({id, r.u16()});
                    } else {
                        mirel_log(MIREL_LOG_DEBUG,
                                  preset ? "Discarding out of order generator VelRange in preset '%s' of zone %d "
                                           "(must only be preceded by the KeyRange generator per SoundFont spec "
                                           "8.1.2)."
                                         : "Discarding out of order generator VelRange in instrument '%s' of zone "
                                           "%d (must only be preceded by the KeyRange generator per SoundFont "
                                           "spec 8.1.2).",
                                  name, zi);
                        r.skip(2);
                        discarded = true;
                    }
                    // This moves to other whether or not the VelRange was kept, so a KeyRange
                    // after it is refused. Example: VelRange then KeyRange drops the KeyRange.
                    state = zone_state::other;
                    continue;
                }

                // Four cases are rejected: an unknown number, a reserved one, Instrument in an
                // instrument zone, and a sample-level generator in a preset zone.
                if (id > last_sf2_generator || is_never_valid(id) || (!preset && id == MIREL_GEN_INSTRUMENT) ||
                    (preset && is_instrument_only(id))) {
                    if (preset)
                        mirel_log(MIREL_LOG_ERROR,
                                  "Generator %s encountered in preset '%s' of zone %d is either not valid for a "
                                  "preset zone or unknown; discarding.",
                                  mirel_gen_label(id), name, zi);
                    else
                        mirel_log(MIREL_LOG_ERROR,
                                  "Generator %s in instrument '%s' of zone %d is invalid for instruments per "
                                  "SoundFont spec 8.1.2. Discarding.",
                                  mirel_gen_label(id), name, zi);
                    r.skip(2);
                    discarded = true;
                    // A rejected generator still ends the window in which KeyRange and VelRange
                    // are allowed.
                    state = zone_state::other;
                    continue;
                }

                const uint16_t amount = r.u16();
                state = zone_state::other;
                // This is a linear search over the zone's generators so far. A zone has at most
                // 65535 of them.
                auto previous = std::find_if(zone.gens.begin(), zone.gens.end(),
                                             [id](const mirel_sf2_gen_record_t &g) { return g.id == id; });
                if (previous == zone.gens.end()) {
                    zone.gens.push_back({id, amount});
                    continue;
                }
                // The last occurrence wins, as a later value is most likely the intended edit.
                previous->amount = amount;
                if (preset) {
                    mirel_log(MIREL_LOG_DEBUG,
                              "Duplicate generator %s in preset '%s' of zone %d found. Only the last occurrence "
                              "is kept, previous one(s) will be dropped.",
                              mirel_gen_label(id), name, zi);
                } else {
                    mirel_log(MIREL_LOG_DEBUG,
                              "Duplicate generator %s in instrument '%s' of zone %d found. Only the last "
                              "occurrence is kept, previous one(s) will be dropped.",
                              mirel_gen_label(id), name, zi);
                    mirel_log(MIREL_LOG_DEBUG,
                              "Dropping previous instance of generator %s in instrument '%s' of zone %d due to "
                              "duplicate definition (last one kept).",
                              mirel_gen_label(id), name, zi);
                }
            }

            // A zone without its terminal generator can only be the global zone, which comes first.
            if (state != zone_state::terminal && z > 0) {
                // Only zone 0 may lack a terminal; it is kept as the global zone. A later one is
                // dropped whole, together with the modulators already read into it.
                if (preset)
                    mirel_log(MIREL_LOG_WARN,
                              "Preset '%s': Discarding invalid global zone (global zones must appear first in "
                              "presets per SoundFont spec 7.3)",
                              name);
                else
                    mirel_log(MIREL_LOG_WARN,
                              "Instrument '%s': Discarding invalid global zone (global zones must appear first in "
                              "instruments per SoundFont spec 7.7).",
                              name);
                // The zone's records were already consumed, so dropping it leaves the reader
                // aligned.
                continue;
            }
            kept.push_back(std::move(zone));
        }

        *owner.zones = std::move(kept);
        // One summary warning per owner, whatever number of generators was dropped.
        if (discarded) {
            if (preset)
                mirel_log(MIREL_LOG_WARN,
                          "Preset '%s': Some invalid generators were discarded, potentially resulting in a "
                          "different timbre. Run mirelsynth in verbose mode for detailed information.",
                          name);
            else
                mirel_log(MIREL_LOG_WARN,
                          "Instrument '%s': Some invalid generators were discarded, audible glitches are to be "
                          "expected! Run mirelsynth in verbose mode for detailed information.",
                          name);
        }
    }

    // A terminal record may follow, or nothing.
    if (r.remaining() != 0 && r.remaining() != gen_record_size) {
        // Anything besides a single terminal record after the last zone rejects the file.
        mirel_log(MIREL_LOG_ERROR, "%s", msg.gen_end_mismatch);
        return false;
    }
    return true;
}

// read_hydra_chunk has already made the size a multiple of 46, so count is exact. The last record
// is the terminal one.
bool parse_shdr(const std::vector<uint8_t> &content, mirel_sf2_file_t *sf)
{
    if (content.empty()) {
        mirel_log(MIREL_LOG_ERROR, "Sample header has invalid size");
        return false;
    }
    const size_t count = content.size() / sizeof(sf2_shdr);
    // Only the terminal record is present: no samples, which is not an error.
    if (count == 1) {
        mirel_log(MIREL_LOG_WARN, "File contains no samples");
        return true;
    }
    mirel::byte_reader r(content.data(), content.size());
    sf->samples.reserve(count - 1);
    for (size_t i = 0; i + 1 < count; i++) {
        sf2_shdr rec = read_shdr(r);
        mirel_sf2_sample_header_t header{};
        header.idx = static_cast<int>(i);
        copy_name(header.name, rec.name);
        header.start = rec.start;
        header.end = rec.end;
        header.loopstart = rec.loopstart;
        header.loopend = rec.loopend;
        header.samplerate = rec.samplerate;
        header.origpitch = rec.origpitch;
        header.pitchadj = rec.pitchadj;
        header.sampletype = rec.type;
        // This stays null here; no sample object is created while reading.
        header.sample = nullptr;
        sf->samples.push_back(header);
    }
    // Kept last-first like the DMOD list. idx still records each header's file position.
    std::reverse(sf->samples.begin(), sf->samples.end());
    return true;
}

// This orders by bank first, then by program, and returns negative, zero or positive. Example:
// bank 0 program 5 against bank 1 program 0 gives a negative result, so the first sorts first.
int compare_presets(const void *a, const void *b)
{
    const auto *pa = static_cast<const mirel_sf2_preset_header_t *>(a);
    const auto *pb = static_cast<const mirel_sf2_preset_header_t *>(b);
    if (pa->bank != pb->bank)
        return pa->bank - pb->bank;
    return pa->prenum - pb->prenum;
}

// Presets are looked up by bank and program; the list sort decides the order of equal pairs,
// which makes the first of them the one that is found.
bool sort_presets(mirel_sf2_file_t *sf)
{
    std::vector<mirel_sf2_preset_header_t> &presets = sf->presets;
    // Reserved before the list is built, so that running out of memory here leaks nothing.
    std::vector<mirel_sf2_preset_header_t> sorted;
    sorted.reserve(presets.size());
    mirel_slist_t *list = nullptr;
    // Pushing from the last preset to the first leaves the list in file order before sorting.
    for (size_t i = presets.size(); i-- > 0;) {
        mirel_slist_t *longer = mirel_slist_push_front(list, &presets[i]);
        // An unchanged head is taken as a failed push. The list is freed and the presets stay as
        // they were.
        if (longer == list) {
            mirel_slist_free(list);
            return false;
        }
        list = longer;
    }
    list = mirel_slist_sort(list, compare_presets);
    for (mirel_slist_t *cell = list; cell != nullptr; cell = cell->next)
        sorted.push_back(std::move(*static_cast<mirel_sf2_preset_header_t *>(cell->data)));
    mirel_slist_free(list);
    presets = std::move(sorted);
    return true;
}

// The four chunks are read in a fixed order because each depends on the one before: bags need
// zone_total, and mods and gens need counts and owners.
bool parse_level(mirel_sf2_file_t *sf, level_state &level, const char *const (&ids)[4], int64_t &remaining)
{
    std::vector<uint8_t> content;
    if (!read_hydra_chunk(sf, ids[0], level.is_preset ? sizeof(sf2_phdr) : sizeof(sf2_inst), remaining, content))
        return false;
    if (level.is_preset) {
        if (!parse_headers(content, sizeof(sf2_phdr), level, sf->presets, read_phdr))
            return false;
        // Owners are built only after every header is in place, so the pointers into the vector
        // stay valid.
        for (mirel_sf2_preset_header_t &p : sf->presets)
            level.owners.push_back({p.name, &p.zones});
    } else {
        if (!parse_headers(content, sizeof(sf2_inst), level, sf->insts, read_inst))
            return false;
        for (mirel_sf2_inst_header_t &i : sf->insts)
            level.owners.push_back({i.name, &i.zones});
    }

    // The content buffer is reused for each chunk; read_content clears it first.
    if (!read_hydra_chunk(sf, ids[1], sizeof(sf2_bag), remaining, content) || !parse_bags(content, level))
        return false;
    if (!read_hydra_chunk(sf, ids[2], sizeof(sf2_mod), remaining, content) || !parse_mods(content, level))
        return false;
    if (!read_hydra_chunk(sf, ids[3], sizeof(sf2_gen), remaining, content) || !parse_gens(content, level))
        return false;
    return true;
}

// This seeks back to the hydra, so it works wherever mirel_sf2_open left the stream. The three
// lists are cleared so a repeated call starts fresh.
bool parse_hydra(mirel_sf2_file_t *sf)
{
    if (!seek_to(sf, sf->hydrapos, seek_set)) {
        mirel_log(MIREL_LOG_ERROR, "Failed to seek to HYDRA position");
        return false;
    }
    sf->presets.clear();
    sf->insts.clear();
    sf->samples.clear();

    // This one budget is shared by all nine sub-chunks.
    int64_t remaining = sf->hydrasize;
    static const char *const preset_ids[4] = {"phdr", "pbag", "pmod", "pgen"};
    static const char *const inst_ids[4] = {"inst", "ibag", "imod", "igen"};

    level_state presets{true, preset_messages, {}, {}};
    if (!parse_level(sf, presets, preset_ids, remaining))
        return false;
    level_state insts{false, inst_messages, {}, {}};
    if (!parse_level(sf, insts, inst_ids, remaining))
        return false;

    std::vector<uint8_t> content;
    // The sample headers come after both levels. Any pdta bytes left after shdr are not checked.
    if (!read_hydra_chunk(sf, "shdr", sizeof(sf2_shdr), remaining, content) || !parse_shdr(content, sf))
        return false;

    // Sorting comes last because it moves the presets that the preset owners point into.
    if (!sort_presets(sf)) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return false;
    }
    return true;
}

// This lets a unique_ptr close a partly opened file on every early return in mirel_sf2_open.
struct sf2_file_closer {
    void operator()(mirel_sf2_file_t *sf) const { mirel_sf2_close(sf); }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Interface

int mirel_is_soundfont(const char *filename)
{
    // why receives mirel_open_regular_file's reason when it fails.
    const char *why = "";
    FILE *file = mirel_open_regular_file(filename, &why);
    if (file == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "mirel_is_soundfont(): fopen() failed: '%s'", why);
        return 0;
    }

    int result = 0;
    uint8_t id[4];
    // Only 12 bytes are examined: the RIFF id, a skipped size, and the form type. No size is
    // checked, and any read or seek failure gives 0.
    if (std::fread(id, sizeof id, 1, file) != 1) {
        mirel_log(MIREL_LOG_ERROR, "mirel_is_soundfont(): failed to read RIFF chunk id.");
    } else if (std::memcmp(id, "RIFF", 4) != 0) {
        mirel::byte_reader r(id, sizeof id);
        // The expected id and the bytes found are both printed as numbers.
        mirel_log(MIREL_LOG_ERROR, "mirel_is_soundfont(): expected RIFF chunk id '0x%04X' but got '0x%04X'.",
                  0x46464952u, r.u32());
    } else if (std::fseek(file, 4, SEEK_CUR) != 0) {
        mirel_log(MIREL_LOG_ERROR, "mirel_is_soundfont(): cannot seek +4 bytes.");
    } else if (std::fread(id, sizeof id, 1, file) != 1) {
        mirel_log(MIREL_LOG_ERROR, "mirel_is_soundfont(): failed to read SFBK chunk id.");
    } else {
        result = std::memcmp(id, "sfbk", 4) == 0 ? 1 : 0;
    }
    std::fclose(file);
    return result;
}

// On success the caller owns the file and ends it with mirel_sf2_close. Every failure path goes
// through the closer instead.
mirel_sf2_file_t *mirel_sf2_open(const char *filename, const mirel_file_callbacks_t *fcbs)
{
    auto *raw = new (std::nothrow) mirel_sf2_file_t();
    if (raw == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return nullptr;
    }
    std::unique_ptr<mirel_sf2_file_t, sf2_file_closer> sf(raw);
    // A null lock after init counts as failure.
    mirel_rec_mutex_init(sf->lock);
    if (sf->lock == nullptr)
        return nullptr;
    // Only the pointer is stored, so the callbacks must outlive the file.
    sf->fcbs = fcbs;

    if (filename != nullptr) {
        sf->filename = static_cast<char *>(std::malloc(std::strlen(filename) + 1));
        if (sf->filename == nullptr) {
            mirel_log(MIREL_LOG_FATAL, "Out of memory");
            return nullptr;
        }
        std::strcpy(sf->filename, filename);
    }

    // Missing callbacks also end here, as a null handle.
    sf->handle = fcbs != nullptr ? fcbs->open(filename) : nullptr;
    if (sf->handle == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Unable to open file '%s'", filename ? filename : "(null)");
        return nullptr;
    }

    // Vectors in the INFO and DMOD parsing may throw; this turns that into a null result.
    try {
        if (!parse_header(sf.get()))
            return nullptr;
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    return sf.release();
}

// This requires a file from mirel_sf2_open, whose handle and hydrapos it uses.
int mirel_sf2_parse_hydra(mirel_sf2_file_t *sf)
{
    if (sf == nullptr || sf->handle == nullptr)
        return MIREL_FAILED;
    try {
        return parse_hydra(sf) ? MIREL_OK : MIREL_FAILED;
    } catch (const std::bad_alloc &) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return MIREL_FAILED;
    }
}

int mirel_sf2_read_frames(mirel_sf2_file_t *sf, unsigned int start_frame, unsigned int end_frame, int sample_type,
                          int16_t **data16, uint8_t **data24)
{
    if (sf == nullptr || data16 == nullptr || data24 == nullptr)
        return -1;
    *data16 = nullptr;
    *data24 = nullptr;
    // end_frame is inclusive, so start == end asks for one frame.
    if ((sample_type & MIREL_SAMPLETYPE_OGG_VORBIS) || end_frame < start_frame)
        return -1;

    // Widening to 64 bits keeps last + 1 and the doubling from overflowing, even for UINT_MAX.
    const uint64_t first = start_frame;
    const uint64_t last = end_frame;
    // Example: with samplesize 2000 (1000 frames), end_frame 999 gives 2000 and passes, while 1000
    // gives 2002 and fails.
    if ((last + 1) * 2 > sf->samplesize) {
        mirel_log(MIREL_LOG_ERROR, "Sample offsets exceed sample data chunk");
        return -1;
    }
    // Inclusive count: frames 10 to 19 give 10.
    const size_t count = static_cast<size_t>(last - first + 1);

    // Seek and read hold the lock together, so another thread's seek cannot come between them. The
    // byte conversion runs after the lock is released.
    mirel_rec_mutex_lock(sf->lock);
    if (!seek_to(sf, sf->samplepos + static_cast<int64_t>(2 * first), seek_set)) {
        mirel_rec_mutex_unlock(sf->lock);
        mirel_log(MIREL_LOG_ERROR, "Failed to seek to sample position");
        return -1;
    }
    // The buffer is handed to the caller through *data16.
    auto *frames = static_cast<int16_t *>(std::malloc(count * sizeof(int16_t)));
    if (frames == nullptr) {
        mirel_rec_mutex_unlock(sf->lock);
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return -1;
    }
    if (!read_raw(sf, frames, static_cast<int64_t>(count * sizeof(int16_t)))) {
        mirel_rec_mutex_unlock(sf->lock);
        std::free(frames);
        mirel_log(MIREL_LOG_ERROR, "Failed to read sample data");
        return -1;
    }
    mirel_rec_mutex_unlock(sf->lock);
    // Sample data is little-endian in the file.
    mirel::le16_to_host(frames, count);

    uint8_t *low = nullptr;
    // This is taken only when parse_sdta accepted an sm24 chunk.
    if (sf->sample24size > 0) {
        // Missing low bytes only cost resolution, so the 16-bit data is kept whatever happens here.
        const char *problem = nullptr;
        // The 24-bit data has one byte per frame, so the last frame must lie within sample24size.
        if (last + 1 > sf->sample24size) {
            problem = "Sample offsets exceed 24-bit sample data chunk";
        } else if ((low = static_cast<uint8_t *>(std::malloc(count))) == nullptr) {
            problem = "Out of memory reading 24-bit sample data";
        } else {
            mirel_rec_mutex_lock(sf->lock);
            if (!seek_to(sf, sf->sample24pos + static_cast<int64_t>(first), seek_set))
                problem = "Failed to seek position for 24-bit sample data in data file";
            else if (!read_raw(sf, low, static_cast<int64_t>(count)))
                problem = "Failed to read 24-bit sample data";
            mirel_rec_mutex_unlock(sf->lock);
        }
        // On any problem the partial buffer is freed and *data24 stays null. The 16-bit frames are
        // still returned.
        if (problem != nullptr) {
            std::free(low);
            low = nullptr;
            mirel_log(MIREL_LOG_ERROR, "%s", problem);
            mirel_log(MIREL_LOG_WARN, "Ignoring 24-bit sample data, sound quality might suffer");
        }
    }

    *data16 = frames;
    *data24 = low;
    // The number of frames in each buffer.
    return static_cast<int>(count);
}

namespace
{

// Maps @p length bytes of the file from @p position; *data points at the first of them. Null
// when the system refuses.
void *map_region(int fd, int64_t position, size_t length, size_t *mapped_length, void **data)
{
    // The page size is looked up once and then shared by all calls.
    static const int64_t page = sysconf(_SC_PAGESIZE);
    // Example: with 4096-byte pages, position 10000 gives offset 1808. The map starts at 8192 with
    // length 1808 + @p length, and data lies at base + 1808.
    const int64_t offset = position % page;
    *mapped_length = static_cast<size_t>(offset) + length;
    // mmap needs a page-aligned file offset, hence the rounding down.
    void *base = mmap(nullptr, *mapped_length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(position - offset));
    if (base == MAP_FAILED)
        return nullptr;
    // Voices read a few samples here and there: no need to map in the neighbouring pages too.
    madvise(base, *mapped_length, MADV_RANDOM);
    *data = static_cast<char *>(base) + offset;
    // The base is returned so that munmap gets the address mmap gave, while *data points inside
    // the mapping.
    return base;
}

} // namespace

int mirel_sf2_map_frames(mirel_sf2_file_t *sf, unsigned int start_frame, unsigned int end_frame, int sample_type,
                         int16_t **data16, uint8_t **data24, mirel_sf2_mapping_t *mapping)
{
    *data16 = nullptr;
    *data24 = nullptr;
    *mapping = mirel_sf2_mapping_t{};
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Mapped frames are used as they lie in the file, without read_frames' little-endian
    // conversion. On other hosts the function always returns -1.
    const mirel_file_callbacks_t *f = sf->fcbs;
    // Only the default callbacks say that the handle is a stdio stream on a regular file.
    if (sf->handle == nullptr || f == nullptr || f->open != mirel_sfloader_load ||
        f->read != mirel_sfloader_default_read || f->seek != mirel_sfloader_default_seek ||
        f->tell != mirel_sfloader_default_tell || f->close != mirel_sfloader_default_close)
        return -1;
    // An odd samplepos would make the int16_t pointer misaligned, because the data address has the
    // same parity as the file position.
    if ((sample_type & MIREL_SAMPLETYPE_OGG_VORBIS) || end_frame < start_frame || (sf->samplepos & 1) != 0)
        return -1;
    const uint64_t first = start_frame;
    const uint64_t count = uint64_t{end_frame} - first + 1;
    // This is the same bound as read_frames, counted from first + count.
    if ((first + count) * 2 > sf->samplesize)
        return -1;
    const bool has24 = sf->sample24size > 0;
    if (has24 && first + count > sf->sample24size)
        return -1; // the reader's path says what is wrong with the 24-bit data

    // fileno is valid only because the default callbacks were confirmed above.
    const int fd = fileno(static_cast<FILE *>(sf->handle));
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // A mapping past the end of the file would fault when read: the chunks must lie within it.
    const int64_t pos16 = sf->samplepos + static_cast<int64_t>(2 * first);
    // The file's current size bounds both regions. The chunk positions alone do not prove the
    // bytes exist.
    if (pos16 < 0 || pos16 + static_cast<int64_t>(2 * count) > st.st_size)
        return -1;
    const int64_t pos24 = sf->sample24pos + static_cast<int64_t>(first);
    if (has24 && (pos24 < 0 || pos24 + static_cast<int64_t>(count) > st.st_size))
        return -1;

    void *data = nullptr;
    // The 16-bit region is mapped first; its base and length go into @p mapping for
    // mirel_sf2_unmap_frames.
    mapping->base16 = map_region(fd, pos16, static_cast<size_t>(2 * count), &mapping->length16, &data);
    if (mapping->base16 == nullptr)
        return -1;
    *data16 = static_cast<int16_t *>(data);
    if (has24) {
        mapping->base24 = map_region(fd, pos24, static_cast<size_t>(count), &mapping->length24, &data);
        // If the second map fails, the first is undone and every output is reset, so the caller
        // sees a clean -1.
        if (mapping->base24 == nullptr) {
            mirel_sf2_unmap_frames(mapping);
            *mapping = mirel_sf2_mapping_t{};
            *data16 = nullptr;
            return -1;
        }
        *data24 = static_cast<uint8_t *>(data);
    }
    // On success both data pointers lie inside @p mapping, which must stay mapped while they are
    // used.
    return static_cast<int>(count);
#else
    (void)sf;
    (void)start_frame;
    (void)end_frame;
    (void)sample_type;
    // Without little-endian byte order, mapping is always refused, leaving callers to read_frames.
    return -1;
#endif
}

// Each base is unmapped with its own length; a zeroed mapping unmaps nothing.
void mirel_sf2_unmap_frames(const mirel_sf2_mapping_t *mapping)
{
    if (mapping->base16 != nullptr)
        munmap(mapping->base16, mapping->length16);
    if (mapping->base24 != nullptr)
        munmap(mapping->base24, mapping->length24);
}

int mirel_sf2_check_sample(mirel_sample_t *sample, unsigned int sample_data_size)
{
    constexpr int channel_bits = MIREL_SAMPLETYPE_MONO | MIREL_SAMPLETYPE_RIGHT | MIREL_SAMPLETYPE_LEFT;
    // Any flag outside this mask rejects the sample.
    constexpr int known_bits = 0x801F;

    // ROM samples are refused before any other flag check.
    if (sample->sample_type & MIREL_SAMPLETYPE_ROM) {
        mirel_log(MIREL_LOG_WARN, "Sample '%s': ROM sample ignored", sample->name);
        return MIREL_FAILED;
    }
    if (sample->sample_type & ~known_bits) {
        mirel_log(MIREL_LOG_WARN,
                  "Sample '%s' has unknown flags, possibly using an unsupported compression; sample ignored",
                  sample->name);
        return MIREL_FAILED;
    }
    const int channels = sample->sample_type & channel_bits;
    // More than one channel bit set fails the power-of-two test. For example, mono plus left is
    // logged and the sample is kept.
    if (channels != 0 && (channels & (channels - 1)) != 0) {
        mirel_log(MIREL_LOG_INFO, "Sample '%s' should be either mono or left or right; using it anyway", sample->name);
    }
    if ((sample->sample_type & MIREL_SAMPLETYPE_LINKED) && channels != 0) {
        mirel_log(MIREL_LOG_INFO,
                  "Linked sample '%s' should not be mono, left or right at the same time; using it anyway",
                  sample->name);
    }
    // With none of the three bits set, the type becomes plain mono, which also clears the other
    // flags.
    if (channels == 0) {
        mirel_log(MIREL_LOG_INFO, "Sample '%s' has no flags set, assuming mono", sample->name);
        sample->sample_type = MIREL_SAMPLETYPE_MONO;
    }

    // For OGG Vorbis the size is taken as a frame count as given; otherwise it is bytes, two per
    // frame.
    unsigned int frames = sample_data_size;
    if (!(sample->sample_type & MIREL_SAMPLETYPE_OGG_VORBIS)) {
        if (sample_data_size % 2 != 0) {
            mirel_log(MIREL_LOG_WARN, "Sample '%s': invalid buffer size", sample->name);
            return MIREL_FAILED;
        }
        frames = sample_data_size / 2;
    }
    // Example: with 1000 frames, end 999 passes and 1000 fails. start must also lie before end.
    if (sample->start >= sample->end || sample->end >= frames) {
        mirel_log(MIREL_LOG_WARN, "Sample '%s': invalid start/end file positions", sample->name);
        return MIREL_FAILED;
    }
    return MIREL_OK;
}

// This returns 1 when any loop point was changed. The steps run in order: swap first, then clamp
// start, then clamp end.
int mirel_sf2_fix_loop(mirel_sample_t *sample, unsigned int buffer_size)
{
    const unsigned int frames = buffer_size / 2;
    // The first frame after the sample, used as the loop end when the given one is invalid.
    const unsigned int after_end = sample->end + 1;
    int changed = 0;

    if (sample->loop_start == sample->loop_end) {
        // Plays as an unlooped sample; worth a note only when it is not the usual "no loop" form.
        if (sample->loop_start != sample->start)
            mirel_log(MIREL_LOG_DEBUG,
                      "Sample '%s': zero length loop detected: loopstart == loopend == '%d', sample start '%d', "
                      "using it anyway",
                      sample->name, static_cast<int>(sample->loop_start), static_cast<int>(sample->start));
    } else if (sample->loop_start > sample->loop_end) {
        mirel_log(MIREL_LOG_DEBUG, "Sample '%s': reversed loop pointers '%d' - '%d', trying to fix", sample->name,
                  static_cast<int>(sample->loop_start), static_cast<int>(sample->loop_end));
        // Example: loop points 500 and 200 become 200 and 500.
        std::swap(sample->loop_start, sample->loop_end);
        changed = 1;
    }

    // A start past the data or before the sample falls back to the sample start.
    if (sample->loop_start > frames || sample->loop_start < sample->start) {
        mirel_log(MIREL_LOG_DEBUG, "Sample '%s': invalid loop start '%d', setting to sample start '%d'", sample->name,
                  static_cast<int>(sample->loop_start), static_cast<int>(sample->start));
        sample->loop_start = sample->start;
        changed = 1;
    }
    // Example: sample 100 to 999 in 2000 frames with loop end 5000 gets loop end 1000.
    if (sample->loop_end > frames || sample->loop_end < sample->start) {
        mirel_log(MIREL_LOG_DEBUG, "Sample '%s': invalid loop end '%d', setting to sample end '%d'", sample->name,
                  static_cast<int>(sample->loop_end), static_cast<int>(after_end));
        sample->loop_end = after_end;
        changed = 1;
    }

    // A loop reaching past the sample into the data that follows it is kept: some files rely on
    // it, and the data is there.
    if (sample->loop_start > after_end || sample->loop_end > after_end) {
        // This is only reported; the loop is left as it is.
        mirel_log(MIREL_LOG_DEBUG, "Sample '%s': loop range '%d - %d' after sample end '%d', using it anyway",
                  sample->name, static_cast<int>(sample->loop_start), static_cast<int>(sample->loop_end),
                  static_cast<int>(after_end));
    }
    return changed;
}

// A null file is ignored. Otherwise the lock is destroyed, the handle is closed through the stored
// callbacks, and the filename is freed.
void mirel_sf2_close(mirel_sf2_file_t *sf)
{
    if (sf == nullptr)
        return;
    mirel_rec_mutex_destroy(sf->lock);
    // The handle can be null when mirel_sf2_open failed before or during opening.
    if (sf->handle != nullptr && sf->fcbs != nullptr)
        sf->fcbs->close(sf->handle);
    std::free(sf->filename);
    delete sf;
}
