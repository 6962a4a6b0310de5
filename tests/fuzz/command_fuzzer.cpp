// The shell's command handler: each input is a text of lines, each run with mirel_command on a
// synthesizer with a SoundFont, a router in front of it and a player holding a short song; one
// block is rendered after every line. Lines that would quit, sleep, or read files from disk are
// skipped, except "load" of the harness's own bank (served from memory) and "reload" by id.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "support/smf_builder.h"

namespace
{

const char *const bank_name = "command_fuzzer.sf2";

bool allowed(const std::string &line)
{
    std::string plain;
    std::copy_if(line.begin(), line.end(), std::back_inserter(plain), [](char c) {
        return c != '"' && c != '\'' && c != '\\';
    });
    static const std::regex own_load(R"(\s*load\s+command_fuzzer\.sf2(\s+\d+)?\s*)");
    static const std::regex reload(R"(\s*reload\s+\d+\s*)");
    if (std::regex_match(line, own_load) || std::regex_match(line, reload))
        return true;
    for (const char *word : {"quit", "source", "sleep", "load"})
        if (plain.find(word) != std::string::npos)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int out = -1;
    static std::vector<uint8_t> song;
    if (out < 0) {
        mirel_fuzz::quiet_logs();
        out = open("/dev/null", O_WRONLY);
        mirel_test::SmfBuilder smf(0, 96);
        smf.add_track().note_on(0, 0, 60, 100).control_change(10, 0, 64, 127).note_off(20, 0, 60, 0)
            .program_change(0, 1, 0).note_on(0, 1, 64, 90).note_off(40, 1, 64, 0).end_of_track();
        song = smf.build();
    }
    mirel_settings_t *settings = mirel_fuzz::small_settings();
    mirel_synth_t *synth = mirel_fuzz::synth_with_basic_bank(settings, bank_name);
    mirel_midi_router_t *router = new_mirel_midi_router(settings, mirel_synth_handle_midi_event, synth);
    mirel_player_t *player = new_mirel_player(synth);
    mirel_player_set_playback_callback(player, mirel_midi_router_handle_midi_event, router);
    mirel_player_add_mem(player, song.data(), song.size());
    mirel_cmd_handler_t *handler = new_mirel_cmd_handler2(settings, synth, router, player);

    mirel_fuzz::Input in(data, size);
    for (int lines = 0; lines < 100 && !in.empty(); lines++) {
        const std::string line = in.line();
        if (line.find('\0') != std::string::npos || !allowed(line))
            continue;
        mirel_command(handler, line.c_str(), out);
        mirel_fuzz::render(synth, 1);
    }

    delete_mirel_cmd_handler(handler);
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
    return 0;
}
