/*
 * Assembles a format 1 Standard MIDI File in memory. Each track keeps events with an absolute
 * tick, an ordering rank and an insertion number. body() sorts a copy of them, turns the ticks
 * into variable-length delta times and appends end-of-track. build() writes the MThd header and
 * then one MTrk chunk per track, in the order add_track created them. write() passes that image to
 * write_file, and events may be added in any order before build().
 */
#include "smf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mirel_tools
{

namespace
{

enum event_order { order_meta = 0, order_note_off = 1, order_control = 2, order_note_on = 3 };

// Variable-length quantity: 7 bits per byte, most significant group first, with the high bit set
// on every byte but the last. Groups are collected low first and then emitted backwards, so 200
// gives 0x81 0x48. Five bytes cover any 32-bit value.
void put_quantity(std::vector<uint8_t> &out, uint32_t value)
{
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = value & 0x7F;
    while ((value >>= 7) != 0)
        bytes[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
    while (n > 0)
        out.push_back(bytes[--n]);
}

// Writes only the low @p bytes bytes, most significant first; 6 over 4 bytes gives 00 00 00 06.
void put_be(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// MIDI data bytes must keep the top bit clear, so out-of-range values saturate rather than wrap.
uint8_t data7(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 127));
}
uint8_t status(int kind, int channel)
{
    return static_cast<uint8_t>(kind | (channel & 0x0F));
}

} // namespace

void SmfWriterTrack::add(uint32_t tick, int order, std::vector<uint8_t> bytes)
{
    events_.push_back(event{tick, order, next_seq_++, std::move(bytes)});
}

void SmfWriterTrack::note(uint32_t tick, uint32_t length, int channel, int key, int velocity)
{
    // Velocity is kept at 1 or more because a note-on with velocity 0 means note-off. The note-off
    // ranks before note-ons at its tick, so a key that ends where it restarts is released first.
    add(tick, order_note_on, {status(0x90, channel), data7(key), data7(std::max(velocity, 1))});
    add(tick + length, order_note_off, {status(0x80, channel), data7(key), 64});
}

void SmfWriterTrack::control(uint32_t tick, int channel, int control, int value)
{
    add(tick, order_control, {status(0xB0, channel), data7(control), data7(value)});
}

void SmfWriterTrack::program(uint32_t tick, int channel, int program)
{
    add(tick, order_control, {status(0xC0, channel), data7(program)});
}

void SmfWriterTrack::pitch_bend(uint32_t tick, int channel, int value)
{
    value = std::clamp(value, 0, 16383);
    // The 14 bits go out low seven first, so the centre 8192 becomes 0x00 0x40.
    add(tick, order_control, {status(0xE0, channel), data7(value & 0x7F), data7(value >> 7)});
}

void SmfWriterTrack::tempo_bpm(uint32_t tick, double bpm)
{
    // The tempo meta event holds microseconds per quarter note in three bytes; 120 bpm gives
    // 500000.
    auto us = static_cast<uint32_t>(std::lround(60000000.0 / bpm));
    std::vector<uint8_t> bytes{0xFF, 0x51, 3};
    put_be(bytes, us, 3);
    add(tick, order_meta, bytes);
}

void SmfWriterTrack::time_signature(uint32_t tick, int numerator, int denominator_power)
{
    add(tick, order_meta, {0xFF, 0x58, 4, data7(numerator), data7(denominator_power), 24, 8});
}

void SmfWriterTrack::name(const std::string &text)
{
    std::vector<uint8_t> bytes{0xFF, 0x03};
    put_quantity(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    add(0, order_meta, bytes);
}

std::vector<uint8_t> SmfWriterTrack::body() const
{
    // Sorting a copy keeps body() const and repeatable. The unique seq makes the order total, so
    // std::sort yields the same bytes on every call.
    std::vector<event> sorted = events_;
    std::sort(sorted.begin(), sorted.end(), [](const event &a, const event &b) {
        if (a.tick != b.tick)
            return a.tick < b.tick;
        if (a.order != b.order)
            return a.order < b.order;
        return a.seq < b.seq;
    });
    std::vector<uint8_t> out;
    uint32_t now = 0;
    for (const event &e : sorted) {
        put_quantity(out, e.tick - now);
        now = e.tick;
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    put_quantity(out, 0);
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    return out;
}

SmfWriterTrack &SmfWriter::add_track()
{
    tracks_.emplace_back();
    return tracks_.back();
}

std::vector<uint8_t> SmfWriter::build() const
{
    std::vector<uint8_t> out{'M', 'T', 'h', 'd'};
    put_be(out, 6, 4);
    put_be(out, 1, 2);
    put_be(out, static_cast<uint32_t>(tracks_.size()), 2);
    put_be(out, static_cast<uint32_t>(division_), 2);
    for (const SmfWriterTrack &track : tracks_) {
        std::vector<uint8_t> body = track.body();
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put_be(out, static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

bool SmfWriter::write(const std::string &path) const
{
    return write_file(path, build());
}

bool write_file(const std::string &path, const std::vector<uint8_t> &image)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // fclose runs even after a short write, and its result counts because buffered data may only
    // fail when flushed on close.
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

} // namespace mirel_tools
