// The SoundFont 2 reader through a loader's file callbacks: each input is a file image, loaded
// with whole-block or dynamic sample loading (the size's lowest bit picks), then every preset
// (the first 32) plays a few notes for a few blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/sf2_builder.h"

namespace
{

void play_presets(mirel_synth_t *synth, int id)
{
    mirel_sfont_t *sfont = mirel_synth_get_sfont_by_id(synth, id);
    if (sfont == nullptr)
        return;
    std::vector<std::pair<int, int>> presets;
    mirel_sfont_iteration_start(sfont);
    while (mirel_preset_t *preset = mirel_sfont_iteration_next(sfont)) {
        if (presets.size() == 32)
            break;
        presets.emplace_back(mirel_preset_get_banknum(preset), mirel_preset_get_num(preset));
    }
    for (const auto &[bank, num] : presets) {
        mirel_synth_program_select(synth, 0, id, bank, num);
        for (int key : {21, 60, 108})
            mirel_synth_noteon(synth, 0, key, 100);
        mirel_fuzz::render(synth, 2);
        for (int key : {21, 60, 108})
            mirel_synth_noteoff(synth, 0, key);
        mirel_fuzz::render(synth, 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static mirel_settings_t *settings[2] = {};
    if (settings[0] == nullptr) {
        mirel_fuzz::quiet_logs();
        for (int dynamic = 0; dynamic < 2; dynamic++) {
            settings[dynamic] = mirel_fuzz::small_settings();
            mirel_settings_setint(settings[dynamic], "synth.dynamic-sample-loading", dynamic);
        }
    }
    // A new name for every input, so that no sample cached from an earlier input can match.
    static unsigned serial = 0;
    const mirel_test::MemoryFile file("fuzz" + std::to_string(serial++) + ".sf2", std::vector<uint8_t>(data, data + size));

    mirel_synth_t *synth = mirel_fuzz::synth_reading_memory(settings[size & 1]);
    const int id = mirel_synth_sfload(synth, file.name().c_str(), 1);
    if (id != MIREL_FAILED) {
        play_presets(synth, id);
        mirel_synth_sfunload(synth, id, 1);
        mirel_fuzz::render(synth, 1);
    }
    delete_mirel_synth(synth);
    return 0;
}
