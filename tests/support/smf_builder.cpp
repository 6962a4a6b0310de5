/*
 * Serializes Standard MIDI File images. SmfTrack builds one chunk body as a flat byte vector: each
 * event is a variable-length delta, then a status byte, then data. The status byte is left out
 * under running status when it repeats the previous channel status, and meta and sysex events
 * clear that remembered status. SmfBuilder keeps tracks and foreign chunks in order, and build()
 * writes the header and then each chunk's id, big-endian length and body, applying any overrides
 * and the truncation last. Values are cast to bytes as given, with no range checks.
 */
#include "support/smf_builder.h"

#include <algorithm>
#include <fstream>

namespace mirel_test {

namespace {

// Writes the low @p bytes bytes of @p value, most significant first; higher bytes are dropped. For
// example, put_be(out, 500000, 3) appends 0x07 0xA1 0x20.
void put_be(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Ids shorter than four characters are padded with zero bytes, and characters past the fourth are
// ignored.
void put_id(std::vector<uint8_t> &out, const std::string &id)
{
    for (size_t i = 0; i < 4; i++)
        out.push_back(i < id.size() ? static_cast<uint8_t>(id[i]) : 0);
}

// The characters are copied with no terminator, because meta events carry their own length.
std::vector<uint8_t> text_bytes(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

// Starts from the least significant 7 bits, which become the last byte with bit 7 clear. Each
// higher group is then inserted in front with bit 7 set. For 480 (3*128+96) this gives 0x83 0x60,
// and 0 gives the single byte 0x00.
std::vector<uint8_t> smf_quantity(uint32_t value)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7)
        out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    return out;
}

// ---------------------------------------------------------------------------------------------

SmfTrack::SmfTrack(bool running_status) : running_status_(running_status) {}

void SmfTrack::delta(uint32_t ticks)
{
    std::vector<uint8_t> q = smf_quantity(ticks);
    bytes_.insert(bytes_.end(), q.begin(), q.end());
}

// last_status_ is updated even when running status is off, so turning it on only changes whether
// the byte is written.
void SmfTrack::channel_message(uint32_t ticks, int status, std::initializer_list<uint8_t> data)
{
    delta(ticks);
    // The status is omitted only when it equals the last channel status, and meta and sysex set
    // that to 0.
    if (!running_status_ || status != last_status_)
        bytes_.push_back(static_cast<uint8_t>(status));
    last_status_ = status;
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

SmfTrack &SmfTrack::note_off(uint32_t ticks, int channel, int key, int velocity)
{
    // The channel is OR-ed into the low nibble of the status, and key and velocity are written as
    // given.
    channel_message(ticks, 0x80 | channel, {static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
    return *this;
}

SmfTrack &SmfTrack::note_on(uint32_t ticks, int channel, int key, int velocity)
{
    channel_message(ticks, 0x90 | channel, {static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
    return *this;
}

SmfTrack &SmfTrack::key_pressure(uint32_t ticks, int channel, int key, int value)
{
    channel_message(ticks, 0xA0 | channel, {static_cast<uint8_t>(key), static_cast<uint8_t>(value)});
    return *this;
}

SmfTrack &SmfTrack::control_change(uint32_t ticks, int channel, int control, int value)
{
    channel_message(ticks, 0xB0 | channel, {static_cast<uint8_t>(control), static_cast<uint8_t>(value)});
    return *this;
}

SmfTrack &SmfTrack::program_change(uint32_t ticks, int channel, int program)
{
    channel_message(ticks, 0xC0 | channel, {static_cast<uint8_t>(program)});
    return *this;
}

SmfTrack &SmfTrack::channel_pressure(uint32_t ticks, int channel, int value)
{
    channel_message(ticks, 0xD0 | channel, {static_cast<uint8_t>(value)});
    return *this;
}

SmfTrack &SmfTrack::pitch_bend(uint32_t ticks, int channel, int value)
{
    // The 14-bit value is split into two 7-bit bytes, low first: 8192 gives 0x00 0x40.
    channel_message(ticks, 0xE0 | channel,
                    {static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>((value >> 7) & 0x7F)});
    return *this;
}

SmfTrack &SmfTrack::message(uint32_t ticks, int status, std::initializer_list<uint8_t> data)
{
    // Arbitrary statuses also go through channel_message, so they can be omitted under running
    // status and they become the remembered status.
    channel_message(ticks, status, data);
    return *this;
}

SmfTrack &SmfTrack::data_only(uint32_t ticks, std::initializer_list<uint8_t> data)
{
    // last_status_ is left as it is, so a later channel message with that status still drops its
    // status byte.
    delta(ticks);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

SmfTrack &SmfTrack::meta(uint32_t ticks, int type, const std::vector<uint8_t> &data)
{
    delta(ticks);
    bytes_.push_back(0xFF);
    bytes_.push_back(static_cast<uint8_t>(type));
    std::vector<uint8_t> len = smf_quantity(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), len.begin(), len.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // No channel status is 0, so the next channel message always writes its status byte.
    last_status_ = 0;
    return *this;
}

SmfTrack &SmfTrack::text(uint32_t ticks, const std::string &text)
{
    return meta(ticks, 0x01, text_bytes(text));
}

SmfTrack &SmfTrack::lyrics(uint32_t ticks, const std::string &text)
{
    return meta(ticks, 0x05, text_bytes(text));
}

SmfTrack &SmfTrack::track_name(uint32_t ticks, const std::string &name)
{
    return meta(ticks, 0x03, text_bytes(name));
}

SmfTrack &SmfTrack::tempo(uint32_t ticks, uint32_t us_per_quarter)
{
    std::vector<uint8_t> data;
    // Tempo is three bytes of microseconds per quarter note, and anything above 24 bits is cut
    // off.
    put_be(data, us_per_quarter, 3);
    return meta(ticks, 0x51, data);
}

SmfTrack &SmfTrack::time_signature(uint32_t ticks, int numerator, int denominator_power, int clocks_per_click,
                                   int notes32_per_quarter)
{
    return meta(ticks, 0x58,
                {static_cast<uint8_t>(numerator), static_cast<uint8_t>(denominator_power),
                 static_cast<uint8_t>(clocks_per_click), static_cast<uint8_t>(notes32_per_quarter)});
}

SmfTrack &SmfTrack::end_of_track(uint32_t ticks)
{
    return meta(ticks, 0x2F, {});
}

SmfTrack &SmfTrack::sysex(uint32_t ticks, const std::vector<uint8_t> &body, bool final_f7)
{
    delta(ticks);
    bytes_.push_back(0xF0);
    // The closing 0xF7 is counted in the length, so a 5-byte body with final_f7 has a length of 6.
    std::vector<uint8_t> len = smf_quantity(static_cast<uint32_t>(body.size() + (final_f7 ? 1 : 0)));
    bytes_.insert(bytes_.end(), len.begin(), len.end());
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    if (final_f7)
        bytes_.push_back(0xF7);
    last_status_ = 0;
    return *this;
}

SmfTrack &SmfTrack::raw(const std::vector<uint8_t> &bytes)
{
    // No delta is written and last_status_ is unchanged, so the running status continues across
    // raw bytes.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// ---------------------------------------------------------------------------------------------

SmfBuilder::SmfBuilder(int format, int division) : format_(format), division_word_(static_cast<uint16_t>(division)) {}

SmfTrack &SmfBuilder::add_track(bool running_status)
{
    // Chunks live in a deque, so pushing at the back leaves earlier returned references valid.
    chunks_.push_back(chunk{"MTrk", SmfTrack(running_status)});
    return chunks_.back().body;
}

SmfBuilder &SmfBuilder::add_track(const SmfTrack &track)
{
    chunks_.push_back(chunk{"MTrk", track});
    return *this;
}

SmfBuilder &SmfBuilder::add_chunk(const std::string &id, const std::vector<uint8_t> &body)
{
    // A foreign chunk is stored as an SmfTrack holding raw bytes, so build() writes it the same
    // way as a track.
    SmfTrack raw_body;
    raw_body.raw(body);
    chunks_.push_back(chunk{id, raw_body});
    return *this;
}

SmfBuilder &SmfBuilder::set_header_id(const std::string &id)
{
    header_id_ = id;
    return *this;
}

SmfBuilder &SmfBuilder::set_header_length(uint32_t length)
{
    header_length_ = length;
    return *this;
}

SmfBuilder &SmfBuilder::set_format(int format)
{
    format_ = format;
    return *this;
}

SmfBuilder &SmfBuilder::set_track_count(int count)
{
    has_track_count_ = true;
    track_count_ = count;
    return *this;
}

SmfBuilder &SmfBuilder::set_division_word(uint16_t word)
{
    division_word_ = word;
    return *this;
}

SmfBuilder &SmfBuilder::set_chunk_length(size_t index, uint32_t length)
{
    // at() throws std::out_of_range for an index past the existing chunks.
    chunk &c = chunks_.at(index);
    c.has_length = true;
    c.length = length;
    return *this;
}

SmfBuilder &SmfBuilder::truncate(size_t size)
{
    has_truncation_ = true;
    truncated_size_ = size;
    return *this;
}

std::vector<uint8_t> SmfBuilder::build() const
{
    // Only chunks with the id "MTrk" are counted, so chunks from add_chunk raise the count only
    // through set_track_count.
    int tracks = has_track_count_ ? track_count_
                                  : static_cast<int>(std::count_if(chunks_.begin(), chunks_.end(),
                                                                   [](const chunk &c) { return c.id == "MTrk"; }));
    std::vector<uint8_t> out;
    put_id(out, header_id_);
    // An overridden header length changes only this field; the six header bytes below are written
    // regardless.
    put_be(out, header_length_, 4);
    put_be(out, static_cast<uint32_t>(format_), 2);
    put_be(out, static_cast<uint32_t>(tracks), 2);
    put_be(out, division_word_, 2);
    for (const chunk &c : chunks_) {
        const std::vector<uint8_t> &body = c.body.bytes();
        put_id(out, c.id);
        // An overridden length is written as the length field while the full body still follows.
        put_be(out, c.has_length ? c.length : static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    // Truncation only shortens the image; a size at or past the end leaves it whole.
    if (has_truncation_ && truncated_size_ < out.size())
        out.resize(truncated_size_);
    return out;
}

bool SmfBuilder::write_file(const std::string &path) const
{
    std::vector<uint8_t> image = build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    // Reports the stream state after the write, so it is false if the open or the write failed.
    return static_cast<bool>(out);
}

} // namespace mirel_test
