// Shared pieces of the fuzzing harnesses: silenced logging, a reader that takes numbers and
// strings from the fuzzer's bytes, and rendering a few blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mirelsynth.h"

namespace mirel_fuzz
{

// Sends every log level to a sink that drops the messages (the harnesses make many).
void quiet_logs();

// Renders @p blocks blocks of 64 frames as float.
void render(mirel_synth_t *synth, int blocks);

// A synthesizer whose SoundFont loader reads the test tree's memory files (MemoryFile).
mirel_synth_t *synth_reading_memory(mirel_settings_t *settings);

// As synth_reading_memory(), with the basic bank of the test writers (one sine preset, 0:0)
// loaded from memory under @p name.
mirel_synth_t *synth_with_basic_bank(mirel_settings_t *settings, const char *name);

// Settings for a small synthesizer: few voices, low rate, so that each input runs fast.
mirel_settings_t *small_settings();

// Takes values from the front of the input; once it is used up every value is 0.
class Input
{
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    // A value in lo..hi (inclusive).
    int range(int lo, int hi) { return lo + static_cast<int>(u16() % static_cast<unsigned>(hi - lo + 1)); }
    // Up to @p max bytes.
    std::vector<uint8_t> bytes(size_t max);
    // The bytes up to the next line feed (not included) or the end.
    std::string line();

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace mirel_fuzz
