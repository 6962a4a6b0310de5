// Builds Standard MIDI Files in memory for tests and tools: formats 0 and 1, tracks of channel,
// meta and system exclusive events, running status on or off, foreign chunks, and damage knobs
// (raw bytes, lying header fields and chunk lengths, truncation).
//
//     mirel_test::SmfBuilder smf(0, 480);
//     smf.add_track().tempo(0, 500000).note_on(0, 0, 60, 100).note_off(480, 0, 60, 0).end_of_track();
//     std::vector<uint8_t> image = smf.build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace mirel_test {

// The variable-length quantity of @p value: 7 bits per byte, most significant first, bit 7 set
// on all but the last. Values above 0x0FFFFFFF give five bytes, which readers refuse.
std::vector<uint8_t> smf_quantity(uint32_t value);

// The body of one track chunk. Every event method takes the delta time in ticks first and
// returns the track, so events chain.
class SmfTrack {
public:
    // With @p running_status, a channel message with the same status as the previous channel
    // message is written without its status byte. Meta and system exclusive events cancel the
    // running status, as the file format requires; data_only() writes a status-less message
    // regardless.
    explicit SmfTrack(bool running_status = false);

    SmfTrack &note_off(uint32_t delta, int channel, int key, int velocity);
    SmfTrack &note_on(uint32_t delta, int channel, int key, int velocity);
    SmfTrack &key_pressure(uint32_t delta, int channel, int key, int value);
    SmfTrack &control_change(uint32_t delta, int channel, int control, int value);
    SmfTrack &program_change(uint32_t delta, int channel, int program);
    SmfTrack &channel_pressure(uint32_t delta, int channel, int value);
    // @p value 0..16383, centre 8192; written low 7 bits first.
    SmfTrack &pitch_bend(uint32_t delta, int channel, int value);
    // Any status byte with the data bytes given (no checks: any bytes may follow it).
    SmfTrack &message(uint32_t delta, int status, std::initializer_list<uint8_t> data);
    // Data bytes without a status byte, relying on the reader's running status.
    SmfTrack &data_only(uint32_t delta, std::initializer_list<uint8_t> data);

    // A meta event: 0xFF, the type, the length of @p data as a quantity, the data.
    SmfTrack &meta(uint32_t delta, int type, const std::vector<uint8_t> &data);
    SmfTrack &text(uint32_t delta, const std::string &text);
    SmfTrack &lyrics(uint32_t delta, const std::string &text);
    SmfTrack &track_name(uint32_t delta, const std::string &name);
    SmfTrack &tempo(uint32_t delta, uint32_t us_per_quarter);
    // @p denominator_power: the denominator is 2 raised to it.
    SmfTrack &time_signature(uint32_t delta, int numerator, int denominator_power, int clocks_per_click,
                             int notes32_per_quarter);
    SmfTrack &end_of_track(uint32_t delta = 0);

    // A system exclusive event: 0xF0, the length, @p body (without 0xF0) and, with @p final_f7,
    // a closing 0xF7 that counts in the length.
    SmfTrack &sysex(uint32_t delta, const std::vector<uint8_t> &body, bool final_f7 = true);

    // Bytes as given: no delta time, no status tracking.
    SmfTrack &raw(const std::vector<uint8_t> &bytes);

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void channel_message(uint32_t delta, int status, std::initializer_list<uint8_t> data);
    void delta(uint32_t ticks);

    std::vector<uint8_t> bytes_;
    bool running_status_;
    int last_status_ = 0;
};

// A whole file: the header chunk and the following chunks in order.
class SmfBuilder {
public:
    // @p division: ticks per quarter note (see set_division_word for other forms).
    explicit SmfBuilder(int format = 1, int division = 96);

    // Appends a track chunk ("MTrk"); the reference stays valid for the builder's life.
    SmfTrack &add_track(bool running_status = false);
    SmfBuilder &add_track(const SmfTrack &track);
    // Appends a chunk with any id (4 characters) and body; readers skip foreign chunks.
    SmfBuilder &add_chunk(const std::string &id, const std::vector<uint8_t> &body);

    // Damage knobs and unusual headers.
    SmfBuilder &set_header_id(const std::string &id);            // 4 bytes written instead of "MThd"
    SmfBuilder &set_header_length(uint32_t length);              // written instead of 6; the body stays 6 bytes
    SmfBuilder &set_format(int format);                          // the header's 16-bit format word
    SmfBuilder &set_track_count(int count);                      // announced instead of the number of "MTrk" chunks
    SmfBuilder &set_division_word(uint16_t word);                // e.g. 0xE728 for SMPTE 25 fps, 40 ticks per frame
    SmfBuilder &set_chunk_length(size_t chunk, uint32_t length); // chunk index counts every chunk after the header
    SmfBuilder &truncate(size_t size);                           // the built image is cut to this many bytes

    // Number of chunks after the header.
    size_t chunk_count() const { return chunks_.size(); }

    std::vector<uint8_t> build() const;
    // Writes the built image; false when the file cannot be written.
    bool write_file(const std::string &path) const;

private:
    struct chunk {
        std::string id;
        SmfTrack body;
        bool has_length = false;
        uint32_t length = 0;
    };

    std::deque<chunk> chunks_;
    std::string header_id_ = "MThd";
    uint32_t header_length_ = 6;
    int format_;
    uint16_t division_word_;
    bool has_track_count_ = false;
    int track_count_ = 0;
    bool has_truncation_ = false;
    size_t truncated_size_ = 0;
};

} // namespace mirel_test
