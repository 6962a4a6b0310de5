// The MIDI file reader and the player: each input is a file image given to the player from
// memory; when it loads, the song plays into a synthesizer for at most 400 blocks (about a
// second at the harness's rate, more when the song's tempo is fast).
#include <cstdint>

#include "fuzz_support.h"
#include "support/sf2_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static mirel_settings_t *settings = nullptr;
    static std::vector<uint8_t> bank;
    if (settings == nullptr) {
        mirel_fuzz::quiet_logs();
        settings = mirel_fuzz::small_settings();
        bank = mirel_test::basic_sf2().build();
    }
    static const mirel_test::MemoryFile font("midi_fuzzer.sf2", bank);

    mirel_synth_t *synth = new_mirel_synth(settings);
    mirel_sfloader_t *loader = new_mirel_defsfloader(settings);
    mirel_test::use_memory_files(loader);
    mirel_synth_add_sfloader(synth, loader);
    mirel_synth_sfload(synth, font.name().c_str(), 1);

    mirel_player_t *player = new_mirel_player(synth);
    if (mirel_player_add_mem(player, data, size) == MIREL_OK && mirel_player_play(player) == MIREL_OK) {
        for (int block = 0; block < 400 && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING; block++)
            mirel_fuzz::render(synth, 1);
        mirel_player_stop(player);
        mirel_fuzz::render(synth, 1);
    }
    delete_mirel_player(player);
    delete_mirel_synth(synth);
    return 0;
}
