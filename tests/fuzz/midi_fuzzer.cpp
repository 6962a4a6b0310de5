// The MIDI file reader and the player: each input is a file image given to the player from
// memory; when it loads, the song plays into a synthesizer for at most 400 blocks (about a
// second at the harness's rate, more when the song's tempo is fast).
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static mirel_settings_t *settings = nullptr;
    if (settings == nullptr) {
        mirel_fuzz::quiet_logs();
        settings = mirel_fuzz::small_settings();
    }
    mirel_synth_t *synth = mirel_fuzz::synth_with_basic_bank(settings, "midi_fuzzer.sf2");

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
