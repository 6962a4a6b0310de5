/*
 * Assembles SoundFont 2 images byte by byte for loader tests, and serves them as temporary files
 * or as named in-memory files. Sf2Builder records samples, instruments, presets and INFO entries,
 * build_tree turns them into a chunk tree with raw additions and content replacements applied, and
 * build then omits and swaps chunks before serialising with any size overrides and truncation.
 * ByteWriter writes little-endian fields. The in-memory files live in a process-wide registry that
 * the loader callbacks read through handles sharing each file's bytes.
 */
#include "support/sf2_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace mirel_test
{

namespace
{

// Zero frames after each sample, as SoundFont 2 asks of writers, so that interpolation past a
// sample's end reads silence.
constexpr uint32_t sample_gap_frames = 46;

// Generator numbers written into zones by the helpers below: link to an instrument, link to a
// sample and sample mode.
constexpr uint16_t gen_instrument = 41;
constexpr uint16_t gen_sampleid = 53;
constexpr uint16_t gen_samplemode = 54;

} // namespace

std::vector<int16_t> sf2_sine(int frames, int16_t amplitude)
{
    // A negative frame count gives an empty vector and the loop never runs, so zero frames never
    // reaches the division.
    std::vector<int16_t> out(static_cast<size_t>(std::max(frames, 0)));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < frames; i++)
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * pi * i / frames)));
    return out;
}

std::vector<int16_t> sf2_ramp(int frames, int16_t from, int16_t to)
{
    std::vector<int16_t> out(static_cast<size_t>(std::max(frames, 0)));
    for (int i = 0; i < frames; i++) {
        // Runs from 'from' to 'to' inclusive; 3 frames from 0 to 10 give 0, 5, 10, and a single
        // frame gives just 'from'.
        const double t = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(from + (to - from) * t));
    }
    return out;
}

// ---- ByteWriter ----

ByteWriter &ByteWriter::u8(uint8_t v)
{
    data_.push_back(v);
    return *this;
}

ByteWriter &ByteWriter::u16(uint16_t v)
{
    // Low byte first; 0x1234 is written as 0x34 then 0x12.
    data_.push_back(static_cast<uint8_t>(v & 0xFF));
    data_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

ByteWriter &ByteWriter::u32(uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        data_.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
    return *this;
}

ByteWriter &ByteWriter::id(const std::string &id)
{
    // Always exactly four bytes: shorter ids are padded with spaces, longer ones cut.
    for (size_t i = 0; i < 4; i++)
        data_.push_back(static_cast<uint8_t>(i < id.size() ? id[i] : ' '));
    return *this;
}

ByteWriter &ByteWriter::text(const std::string &text, size_t width)
{
    // Always exactly width bytes, zero-padded; a text of width characters or more is cut with no
    // terminating zero, while "EOP" at width 20 becomes 3 characters and 17 zeros.
    for (size_t i = 0; i < width; i++)
        data_.push_back(static_cast<uint8_t>(i < text.size() ? text[i] : 0));
    return *this;
}

ByteWriter &ByteWriter::bytes(const std::vector<uint8_t> &b)
{
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
}

Sf2Gen sf2_gen(int id, int amount)
{
    // Negative amounts are kept as their 16-bit two's complement, so -1 becomes 0xFFFF.
    return Sf2Gen{static_cast<uint16_t>(id), static_cast<uint16_t>(amount & 0xFFFF)};
}

Sf2Gen sf2_range(int id, int low, int high)
{
    // Low in the low byte and high in the high byte; the range 0 to 127 becomes 0x7F00.
    return Sf2Gen{static_cast<uint16_t>(id), static_cast<uint16_t>((low & 0xFF) | ((high & 0xFF) << 8))};
}

// ---- Sf2Builder ----

// A chunk while the image is assembled: either data or a list of chunks.
struct sf2_chunk {
    std::string id;   // "RIFF", "LIST" or a sub-chunk id
    // What omit, swap, replace, size and raw-chunk knobs match against, so lists are found by
    // type, such as "INFO" or "pdta".
    std::string name; // how knobs refer to it: the list type for lists, else the id
    std::string type; // list type ("sfbk" for RIFF)
    // For a list, these bytes are written between the list type and the children.
    std::vector<uint8_t> content;
    std::vector<sf2_chunk> children;
    bool is_list = false;
};

Sf2Builder::Sf2Builder()
{
    // Every bank starts with a name entry, which add_info("INAM", ...) overwrites instead of
    // adding a second one.
    info_.push_back({"INAM", "Test bank"});
}

Sf2Builder &Sf2Builder::set_version(uint16_t major, uint16_t minor)
{
    has_version_ = true;
    version_major_ = major;
    version_minor_ = minor;
    return *this;
}

Sf2Builder &Sf2Builder::omit_version()
{
    has_version_ = false;
    return *this;
}

Sf2Builder &Sf2Builder::set_rom_version(uint16_t major, uint16_t minor)
{
    has_rom_version_ = true;
    rom_major_ = major;
    rom_minor_ = minor;
    return *this;
}

Sf2Builder &Sf2Builder::add_info(const std::string &id, const std::string &text)
{
    // Only INAM is replaced in place; any other id is appended, duplicates included, and entries
    // keep the order they were added in.
    if (id == "INAM") {
        for (auto &entry : info_)
            if (entry.first == "INAM") {
                entry.second = text;
                return *this;
            }
    }
    info_.push_back({id, text});
    return *this;
}

Sf2Builder &Sf2Builder::set_default_modulators(const std::vector<Sf2Mod> &mods)
{
    // The terminal modulator record is added at build time and needn't be in mods.
    has_dmod_ = true;
    dmod_ = mods;
    return *this;
}

Sf2Builder &Sf2Builder::set_sm24(bool on)
{
    sm24_ = on;
    return *this;
}

int Sf2Builder::add_sample(const Sf2Sample &sample)
{
    samples_.push_back(sample);
    // The returned index is what sample-link generators refer to, since samples keep the order in
    // which they were added.
    return static_cast<int>(samples_.size() - 1);
}

int Sf2Builder::add_instrument(const Sf2Instrument &instrument)
{
    instruments_.push_back(instrument);
    return static_cast<int>(instruments_.size() - 1);
}

int Sf2Builder::add_preset(const Sf2Preset &preset)
{
    presets_.push_back(preset);
    return static_cast<int>(presets_.size() - 1);
}

Sf2SamplePositions Sf2Builder::sample_positions(int index) const
{
    uint32_t pos = 0;
    // Every earlier sample takes its frames plus the gap; with two 100-frame samples, index 1
    // starts at 146 and ends at 246, with loop points shifted by 146. An index past the end makes
    // at() throw.
    for (int i = 0; i < index; i++)
        pos += static_cast<uint32_t>(samples_.at(static_cast<size_t>(i)).frames.size()) + sample_gap_frames;
    const Sf2Sample &s = samples_.at(static_cast<size_t>(index));
    return Sf2SamplePositions{pos, pos + static_cast<uint32_t>(s.frames.size()), pos + s.loop_start, pos + s.loop_end};
}

uint32_t Sf2Builder::sample_data_frames() const
{
    uint32_t frames = 0;
    for (const Sf2Sample &s : samples_)
        frames += static_cast<uint32_t>(s.frames.size()) + sample_gap_frames;
    return frames;
}

Sf2Builder &Sf2Builder::set_chunk_size(const std::string &name, uint32_t size)
{
    // Applied only at serialisation, to every chunk with that name; when several match one name,
    // the last recorded wins.
    size_lies_.push_back({name, size});
    return *this;
}

Sf2Builder &Sf2Builder::replace_chunk(const std::string &name, const std::vector<uint8_t> &content)
{
    // Replacements and appends run in the order recorded, after raw chunks are added, so they can
    // also target a raw chunk.
    replacements_.push_back({name, content, false});
    return *this;
}

Sf2Builder &Sf2Builder::append_to_chunk(const std::string &name, const std::vector<uint8_t> &bytes)
{
    replacements_.push_back({name, bytes, true});
    return *this;
}

Sf2Builder &Sf2Builder::drop_terminal(const std::string &name)
{
    dropped_terminals_.push_back(name);
    return *this;
}

Sf2Builder &Sf2Builder::omit_chunk(const std::string &name)
{
    omitted_.push_back(name);
    return *this;
}

Sf2Builder &Sf2Builder::swap_chunks(const std::string &a, const std::string &b)
{
    swaps_.push_back({a, b});
    return *this;
}

Sf2Builder &Sf2Builder::add_raw_chunk(const std::string &list, const std::string &id,
                                      const std::vector<uint8_t> &content)
{
    raw_chunks_.push_back({list, id, content});
    return *this;
}

Sf2Builder &Sf2Builder::truncate(size_t size)
{
    truncated_size_ = size;
    return *this;
}

namespace
{

using chunk_list = std::vector<std::vector<uint8_t>>;

void write_mod(ByteWriter &w, const Sf2Mod &m)
{
    // Ten bytes per record.
    w.u16(m.src).u16(m.dest).s16(m.amount).u16(m.amtsrc).u16(m.trans);
}

// The bag, modulator and generator chunks of a list of zone lists (one per preset or
// instrument), with their terminal records.
struct zone_chunks {
    ByteWriter bag, mod, gen;
    uint16_t zones = 0;
};

template <typename Owner>
zone_chunks write_zones(const std::vector<Owner> &owners, bool terminal_bag, bool terminal_mod, bool terminal_gen)
{
    // Bag records store the running generator and modulator indices at the start of each zone,
    // continuing across owners; zones with 2 and 1 generators get bag indices 0 and 2, and the
    // terminal bag holds 3.
    zone_chunks out;
    uint16_t gens = 0;
    uint16_t mods = 0;
    for (const Owner &owner : owners) {
        for (const Sf2Zone &zone : owner.zones) {
            out.bag.u16(gens).u16(mods);
            for (const Sf2Mod &m : zone.mods)
                write_mod(out.mod, m);
            for (const Sf2Gen &g : zone.gens)
                out.gen.u16(g.id).u16(g.amount);
            // Running counts are 16-bit and wrap past 65535.
            gens = static_cast<uint16_t>(gens + zone.gens.size());
            mods = static_cast<uint16_t>(mods + zone.mods.size());
            out.zones++;
        }
    }
    if (terminal_bag)
        out.bag.u16(gens).u16(mods);
    if (terminal_mod)
        write_mod(out.mod, Sf2Mod{});
    // Terminal generator: four zero bytes.
    if (terminal_gen)
        out.gen.u16(0).u16(0);
    return out;
}

sf2_chunk *find_chunk(std::vector<sf2_chunk> &list, const std::string &name);

} // namespace

sf2_chunk Sf2Builder::build_tree() const
{
    auto keeps_terminal = [this](const char *id) {
        return std::find(dropped_terminals_.begin(), dropped_terminals_.end(), id) == dropped_terminals_.end();
    };
    // Data chunks are named by their id.
    auto data = [](const std::string &id, const std::vector<uint8_t> &content) {
        sf2_chunk c;
        c.id = id;
        c.name = id;
        c.content = content;
        return c;
    };
    // Lists are named by their type, while their id is always "LIST".
    auto list = [](const std::string &type) {
        sf2_chunk c;
        c.id = "LIST";
        c.name = type;
        c.type = type;
        c.is_list = true;
        return c;
    };

    // INFO
    sf2_chunk info = list("INFO");
    if (has_version_)
        info.children.push_back(data("ifil", ByteWriter().u16(version_major_).u16(version_minor_)));
    if (has_rom_version_)
        info.children.push_back(data("iver", ByteWriter().u16(rom_major_).u16(rom_minor_)));
    for (const auto &entry : info_) {
        std::vector<uint8_t> text(entry.second.begin(), entry.second.end());
        // Strings are nul-terminated, then padded to an even size: "abc" becomes 4 bytes and "Test
        // bank" becomes 10 with no padding.
        text.push_back(0);
        if (text.size() % 2 != 0)
            text.push_back(0);
        info.children.push_back(data(entry.first, text));
    }
    if (has_dmod_) {
        ByteWriter w;
        for (const Sf2Mod &m : dmod_)
            write_mod(w, m);
        write_mod(w, Sf2Mod{});
        info.children.push_back(data("DMOD", w));
    }

    // sdta
    sf2_chunk sdta = list("sdta");
    ByteWriter smpl;
    std::vector<uint8_t> sm24;
    // The 24-bit low bytes are always collected, one per frame, with zero where low_bytes is
    // short, but sm24 is only added when asked for.
    for (const Sf2Sample &s : samples_) {
        for (size_t i = 0; i < s.frames.size(); i++) {
            smpl.s16(s.frames[i]);
            sm24.push_back(i < s.low_bytes.size() ? s.low_bytes[i] : 0);
        }
        // Gap frames are silent in both the 16-bit and the low-byte data, keeping the two aligned
        // frame for frame.
        for (uint32_t i = 0; i < sample_gap_frames; i++) {
            smpl.s16(0);
            sm24.push_back(0);
        }
    }
    // Pads to an even size, since the low-byte chunk holds one byte per frame.
    if (sm24.size() % 2 != 0)
        sm24.push_back(0);
    sdta.children.push_back(data("smpl", smpl));
    if (sm24_)
        sdta.children.push_back(data("sm24", sm24));

    // pdta
    sf2_chunk pdta = list("pdta");
    ByteWriter phdr;
    uint16_t bag = 0;
    for (const Sf2Preset &p : presets_) {
        // Each preset header is 38 bytes: a 20-byte name, program, bank, its first zone index and
        // three zero words.
        phdr.text(p.name, 20).u16(p.program).u16(p.bank).u16(bag).u32(0).u32(0).u32(0);
        bag = static_cast<uint16_t>(bag + p.zones.size());
    }
    if (keeps_terminal("phdr"))
        phdr.text("EOP", 20).u16(0).u16(0).u16(bag).u32(0).u32(0).u32(0);
    zone_chunks pz = write_zones(presets_, keeps_terminal("pbag"), keeps_terminal("pmod"), keeps_terminal("pgen"));

    ByteWriter inst;
    bag = 0;
    for (const Sf2Instrument &i : instruments_) {
        // Each instrument header is 22 bytes: a 20-byte name and its first zone index.
        inst.text(i.name, 20).u16(bag);
        bag = static_cast<uint16_t>(bag + i.zones.size());
    }
    if (keeps_terminal("inst"))
        inst.text("EOI", 20).u16(bag);
    zone_chunks iz = write_zones(instruments_, keeps_terminal("ibag"), keeps_terminal("imod"), keeps_terminal("igen"));

    ByteWriter shdr;
    for (size_t i = 0; i < samples_.size(); i++) {
        const Sf2Sample &s = samples_[i];
        // An explicit header_positions is written as given, so a header can disagree with the
        // sample data on purpose.
        Sf2SamplePositions pos = s.header_positions ? *s.header_positions : sample_positions(static_cast<int>(i));
        shdr.text(s.name, 20).u32(pos.start).u32(pos.end).u32(pos.loop_start).u32(pos.loop_end).u32(s.rate);
        shdr.u8(s.original_pitch).u8(static_cast<uint8_t>(s.pitch_correction)).u16(0).u16(s.type);
    }
    if (keeps_terminal("shdr"))
        shdr.text("EOS", 20).u32(0).u32(0).u32(0).u32(0).u32(0).u8(0).u8(0).u16(0).u16(0);

    // The preset-data sub-chunks are added in a fixed order, which swap_chunks can change later.
    pdta.children.push_back(data("phdr", phdr));
    pdta.children.push_back(data("pbag", pz.bag));
    pdta.children.push_back(data("pmod", pz.mod));
    pdta.children.push_back(data("pgen", pz.gen));
    pdta.children.push_back(data("inst", inst));
    pdta.children.push_back(data("ibag", iz.bag));
    pdta.children.push_back(data("imod", iz.mod));
    pdta.children.push_back(data("igen", iz.gen));
    pdta.children.push_back(data("shdr", shdr));

    sf2_chunk riff;
    riff.id = "RIFF";
    riff.name = "RIFF";
    riff.type = "sfbk";
    riff.is_list = true;
    riff.children.push_back(info);
    riff.children.push_back(sdta);
    riff.children.push_back(pdta);

    std::vector<sf2_chunk> root{riff};
    // A raw chunk goes at the end of the named list; naming a data chunk or an unknown name
    // throws.
    for (const raw_chunk &raw : raw_chunks_) {
        sf2_chunk *parent = find_chunk(root, raw.list);
        if (parent == nullptr || !parent->is_list)
            throw std::invalid_argument("no list named " + raw.list);
        parent->children.push_back(data(raw.id, raw.content));
    }
    for (const replacement &r : replacements_) {
        // find_chunk takes the first match depth-first, so with duplicate names only the first is
        // changed.
        sf2_chunk *c = find_chunk(root, r.name);
        if (c == nullptr)
            throw std::invalid_argument("no chunk named " + r.name);
        if (!r.append)
            c->content = r.bytes;
        else
            c->content.insert(c->content.end(), r.bytes.begin(), r.bytes.end());
    }
    // Returns a copy of the tree; the builder itself is untouched, so build can be called again.
    return root.front();
}

namespace
{

sf2_chunk *find_chunk(std::vector<sf2_chunk> &list, const std::string &name)
{
    // Depth-first: a chunk is checked before its children, and its children before its later
    // siblings.
    for (sf2_chunk &c : list) {
        if (c.name == name)
            return &c;
        if (sf2_chunk *found = find_chunk(c.children, name))
            return found;
    }
    return nullptr;
}

// The parent list holding a chunk of that name.
std::vector<sf2_chunk> *find_parent(std::vector<sf2_chunk> &list, const std::string &name)
{
    // Returns the vector holding the first matching chunk, so the caller can erase it or swap it
    // with a sibling.
    for (sf2_chunk &c : list) {
        if (c.name == name)
            return &list;
        if (auto *found = find_parent(c.children, name))
            return found;
    }
    return nullptr;
}

} // namespace

std::vector<uint8_t> Sf2Builder::build() const
{
    // Omissions and swaps work on a fresh tree on each call, so build stays const and repeatable.
    std::vector<sf2_chunk> root{build_tree()};

    for (const std::string &name : omitted_) {
        std::vector<sf2_chunk> *parent = find_parent(root, name);
        if (parent == nullptr)
            throw std::invalid_argument("no chunk named " + name);
        // Only the first chunk with that name is removed; repeat the omission for duplicates.
        parent->erase(std::find_if(parent->begin(), parent->end(), [&](const sf2_chunk &c) { return c.name == name; }));
    }
    for (const auto &swap : swaps_) {
        std::vector<sf2_chunk> *parent = find_parent(root, swap.first);
        if (parent == nullptr)
            throw std::invalid_argument("no chunk named " + swap.first);
        auto a = std::find_if(parent->begin(), parent->end(), [&](const sf2_chunk &c) { return c.name == swap.first; });
        // The second chunk is only looked for beside the first, so both must share a parent list.
        auto b =
            std::find_if(parent->begin(), parent->end(), [&](const sf2_chunk &c) { return c.name == swap.second; });
        if (b == parent->end())
            throw std::invalid_argument("no chunk named " + swap.second + " next to " + swap.first);
        std::iter_swap(a, b);
    }

    // Serialises a chunk; sizes are the true ones unless a knob says otherwise.
    struct writer {
        const std::vector<size_lie> &lies;

        // A list's body is its type, its own content and then each child serialised in turn.
        std::vector<uint8_t> operator()(const sf2_chunk &c) const
        {
            std::vector<uint8_t> body;
            if (c.is_list) {
                body = ByteWriter().id(c.type);
                body.insert(body.end(), c.content.begin(), c.content.end());
                for (const sf2_chunk &child : c.children) {
                    std::vector<uint8_t> b = (*this)(child);
                    body.insert(body.end(), b.begin(), b.end());
                }
            } else {
                body = c.content;
            }
            // The size field counts the body only, not the 8-byte id and size header; an empty
            // data chunk is 8 bytes with size 0.
            uint32_t size = static_cast<uint32_t>(body.size());
            for (const size_lie &lie : lies)
                if (lie.name == c.name)
                    size = lie.size;
            ByteWriter out;
            out.id(c.id).u32(size).bytes(body);
            return out.data();
        }
    };

    std::vector<uint8_t> image = writer{size_lies_}(root.front());
    // Truncation only shortens; a size at or beyond the image length leaves it as built.
    if (truncated_size_ && *truncated_size_ < image.size())
        image.resize(*truncated_size_);
    return image;
}

Sf2Builder basic_sf2()
{
    // Smallest bank that plays: one 100-frame sine looped over its whole length, an instrument
    // zone linking to it and a preset at bank 0, program 0 linking to that instrument.
    Sf2Builder sf2;
    Sf2Sample sine;
    sine.name = "sine";
    sine.frames = sf2_sine(100);
    sine.loop_start = 0;
    sine.loop_end = 100;
    int s = sf2.add_sample(sine);
    int i = sf2.add_instrument({"sine instrument", {{{sf2_gen(gen_sampleid, s)}, {}}}});
    sf2.add_preset({"sine preset", 0, 0, {{{sf2_gen(gen_instrument, i)}, {}}}});
    return sf2;
}

int add_looping_sine(Sf2Builder &sf2, const std::vector<Sf2Gen> &gens)
{
    Sf2Sample sine;
    sine.name = "sine";
    sine.frames = sf2_sine(100);
    sine.loop_end = 100;
    const int s = sf2.add_sample(sine);
    // The caller's generators come first, then sample mode 1 and the sample link last, as
    // SoundFont 2 requires of instrument zones. The return value is the instrument index; the
    // caller adds a preset for it.
    std::vector<Sf2Gen> zone = gens;
    zone.push_back(sf2_gen(gen_samplemode, 1));
    zone.push_back(sf2_gen(gen_sampleid, s));
    return sf2.add_instrument({"looping sine", {{zone, {}}}});
}

// ---- TempFile ----

TempFile::TempFile(const std::vector<uint8_t> &bytes)
{
    const char *dir = std::getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/mirel_test_XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable nul-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file");
    path_ = name.data();
    size_t done = 0;
    // Loops because write may write only part of the bytes; on failure the half-written file is
    // closed and removed before throwing.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw std::runtime_error("cannot write a temporary file");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Removes the file when the object goes, even if a reader still has it open.
TempFile::~TempFile()
{
    ::unlink(path_.c_str());
}

// ---- MemoryFile ----

namespace
{

struct memory_registry {
    std::mutex mutex;
    // Name to shared bytes, plus how many handles are open across every file.
    std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> files;
    int open_handles = 0;
};

memory_registry &registry()
{
    // Function-local static, so the registry exists before any file or loader callback uses it.
    static memory_registry r;
    return r;
}

struct memory_handle {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    int64_t pos = 0;
};

void *memory_open(const char *filename)
{
    memory_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A null name is looked up as the empty name; an unknown name gives null, which the loader
    // sees as a failed open.
    auto it = r.files.find(filename ? filename : "");
    if (it == r.files.end())
        return nullptr;
    r.open_handles++;
    // The handle shares the bytes, so unregistering a file while a handle is open leaves that
    // handle's data alive.
    return new memory_handle{it->second, 0};
}

int memory_read(void *buf, int64_t count, void *handle)
{
    auto *h = static_cast<memory_handle *>(handle);
    const int64_t size = static_cast<int64_t>(h->bytes->size());
    // All-or-nothing: with 10 bytes and the position at 8, reading 3 fails and leaves the position
    // at 8, while reading 0 succeeds.
    if (count < 0 || h->pos > size || count > size - h->pos)
        return MIREL_FAILED;
    if (count > 0)
        std::memcpy(buf, h->bytes->data() + h->pos, static_cast<size_t>(count));
    h->pos += count;
    return MIREL_OK;
}

int memory_seek(void *handle, int64_t offset, int origin)
{
    auto *h = static_cast<memory_handle *>(handle);
    // Origins 0, 1 and 2 are from the start, the current position and the end; seeking past the
    // end is allowed, but any nonzero read there fails.
    int64_t base = origin == 0 ? 0 : origin == 1 ? h->pos : static_cast<int64_t>(h->bytes->size());
    if (origin < 0 || origin > 2 || base + offset < 0)
        return MIREL_FAILED;
    h->pos = base + offset;
    return MIREL_OK;
}

int64_t memory_tell(void *handle)
{
    return static_cast<memory_handle *>(handle)->pos;
}

int memory_close(void *handle)
{
    // Deletes the handle and drops the open count, which open_memory_handles lets tests check.
    delete static_cast<memory_handle *>(handle);
    memory_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.open_handles--;
    return MIREL_OK;
}

} // namespace

MemoryFile::MemoryFile(const std::string &name, const std::vector<uint8_t> &bytes) : name_(name)
{
    memory_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Copies the bytes; registering the same name again replaces the earlier contents.
    r.files[name] = std::make_shared<const std::vector<uint8_t>>(bytes);
}

MemoryFile::~MemoryFile()
{
    memory_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Open handles keep their own share of the bytes after this.
    r.files.erase(name_);
}

int use_memory_files(mirel_sfloader_t *loader)
{
    // Points the loader's file callbacks at the registry, so it opens names registered through
    // MemoryFile instead of disk files.
    return mirel_sfloader_set_callbacks(loader, memory_open, memory_read, memory_seek, memory_tell, memory_close);
}

int open_memory_handles()
{
    memory_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Should be zero once every opened handle is closed, which is how tests confirm the loader
    // closed every file it opened.
    return r.open_handles;
}

} // namespace mirel_test
