// A small Standard MIDI File writer for the programs under tools/: format 1, ticks per quarter
// note, events placed at absolute tick positions in any order and sorted when written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel_tools
{

class SmfWriterTrack
{
  public:
    void note(uint32_t tick, uint32_t length, int channel, int key, int velocity);
    void control(uint32_t tick, int channel, int control, int value);
    void program(uint32_t tick, int channel, int program);
    // @p value 0..16383, centre 8192.
    void pitch_bend(uint32_t tick, int channel, int value);
    void tempo_bpm(uint32_t tick, double bpm);
    void time_signature(uint32_t tick, int numerator, int denominator_power);
    void name(const std::string &text);

    // The track chunk's body, end-of-track event included.
    std::vector<uint8_t> body() const;

  private:
    struct event {
        uint32_t tick;
        int order;    // at one tick: meta first, then note-offs, controls, note-ons
        uint32_t seq; // insertion order breaks remaining ties, so the output is stable
        std::vector<uint8_t> bytes;
    };
    void add(uint32_t tick, int order, std::vector<uint8_t> bytes);

    std::vector<event> events_;
    uint32_t next_seq_ = 0;
};

class SmfWriter
{
  public:
    explicit SmfWriter(int division = 480) : division_(division) {}
    SmfWriterTrack &add_track();
    std::vector<uint8_t> build() const;
    // False when the file cannot be written completely.
    bool write(const std::string &path) const;

  private:
    int division_;
    std::vector<SmfWriterTrack> tracks_;
};

// Writes @p image to @p path; false when the file cannot be written completely.
bool write_file(const std::string &path, const std::vector<uint8_t> &image);

} // namespace mirel_tools
