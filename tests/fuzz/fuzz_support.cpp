/*
 * Builds the parts the harnesses share: a log sink that discards everything, a loop that renders
 * 64-frame float blocks into stack buffers, synthesizers whose default SoundFont loader reads
 * in-memory files, and small settings. synth_with_basic_bank keeps one memory bank per name for
 * the whole process, so each later call with that name only builds a new synthesizer around it.
 * Input reads the fuzzer's bytes front to back, and bytes() and line() move the same position that
 * u8() does.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <map>
#include <memory>

#include "support/sf2_builder.h"

namespace mirel_fuzz
{

namespace
{
void drop(int, const char *, void *) {}
} // namespace

void quiet_logs()
{
    for (int level = 0; level < MIREL_LOG_LAST; level++)
        mirel_set_log_function(level, drop, nullptr);
}

void render(mirel_synth_t *synth, int blocks)
{
    // Each array holds the 64 frames asked for below; offset 0 and increment 1 fill each channel
    // contiguously, and the samples are thrown away.
    float left[64], right[64];
    for (int i = 0; i < blocks; i++)
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
}

mirel_synth_t *synth_reading_memory(mirel_settings_t *settings)
{
    mirel_synth_t *synth = new_mirel_synth(settings);
    mirel_sfloader_t *loader = new_mirel_defsfloader(settings);
    mirel_test::use_memory_files(loader);
    mirel_synth_add_sfloader(synth, loader);
    return synth;
}

mirel_synth_t *synth_with_basic_bank(mirel_settings_t *settings, const char *name)
{
    // Never destroyed: the files must outlive the memory file registry's own destruction.
    static auto *banks = new std::map<std::string, std::unique_ptr<mirel_test::MemoryFile>>;
    // operator[] inserts an empty pointer the first time a name is seen, so the bank is built and
    // registered once per name and reused by every later input.
    std::unique_ptr<mirel_test::MemoryFile> &bank = (*banks)[name];
    if (!bank)
        bank = std::make_unique<mirel_test::MemoryFile>(name, mirel_test::basic_sf2().build());
    mirel_synth_t *synth = synth_reading_memory(settings);
    mirel_synth_sfload(synth, name, 1);
    return synth;
}

mirel_settings_t *small_settings()
{
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setnum(settings, "synth.sample-rate", 22050);
    mirel_settings_setint(settings, "synth.polyphony", 16);
    return settings;
}

std::vector<uint8_t> Input::bytes(size_t max)
{
    // Clamped to what is left: max 255 with 10 bytes left yields 10 bytes and empties the input.
    const size_t n = std::min(max, remaining());
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
}

std::string Input::line()
{
    std::string out;
    while (!empty()) {
        const char c = static_cast<char>(data_[pos_++]);
        // The line feed is consumed but not stored, so "ab\ncd" gives "ab" and then "cd", and
        // "\n\n" gives two empty lines.
        if (c == '\n')
            break;
        out.push_back(c);
    }
    return out;
}

} // namespace mirel_fuzz
