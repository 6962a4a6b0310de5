// Writes the seed corpora of the harnesses under the directory given as the argument:
// <dir>/sf2, <dir>/midi, <dir>/sysex, <dir>/command and <dir>/router, one small file per seed,
// all made with the test tree's SoundFont and MIDI file writers.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"

using bytes = std::vector<uint8_t>;
using namespace mirel_test;

namespace
{

// Set by main before any seed writer runs; every output path starts with it.
std::string root;

// The harness directory is made on every call and mkdir's result is not checked, so a directory
// that already exists is simply reused.
void write(const std::string &harness, const std::string &name, const bytes &content)
{
    const std::string dir = root + "/" + harness;
    mkdir(dir.c_str(), 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char *>(content.data()),
                                                            static_cast<std::streamsize>(content.size()));
}

void write_text(const std::string &harness, const std::string &name, const std::string &text)
{
    // The text's characters become the file's bytes, with no terminator.
    write(harness, name, bytes(text.begin(), text.end()));
}

void sf2_seeds()
{
    write("sf2", "basic", basic_sf2().build());
    // Even and odd sizes pick the two sample loading modes.
    bytes odd = basic_sf2().add_raw_chunk("RIFF", "pad ", {}).build();
    // The byte goes after build(), past every chunk the builder wrote.
    odd.push_back(0);
    write("sf2", "basic_dynamic", odd);

    // Stereo pair, loop, 24-bit samples, ranges, modulators, default modulators, a drum kit.
    Sf2Builder rich;
    // Switches on the optional parts the reader handles apart from the basic bank: a 2.4 version,
    // 24-bit sample data, an info string and a ROM version.
    rich.set_version(2, 4).set_sm24(true).add_info("INAM", "seed").set_rom_version(1, 0);
    rich.set_default_modulators({{0x0502, MIREL_GEN_ATTENUATION, 960, 0, 0}});
    Sf2Sample left{"left", sf2_sine(64), 8, 56, 22050, 60, -5, 4, bytes(64, 0x80), {}};
    Sf2Sample right{"right", sf2_ramp(64), 8, 56, 22050, 60, 5, 2, {}, {}};
    // The indices returned here feed the SAMPLEID generators below, so both samples must be added
    // before the instruments that name them.
    const int l = rich.add_sample(left);
    const int r = rich.add_sample(right);
    // Two zones, each a pair of generator list and modulator list: the first spans keys 0..127,
    // pans left and carries one modulator aimed at the filter cutoff; the second spans velocities
    // 1..127, pans right and has none. SAMPLEID comes last in each list.
    const int stereo = rich.add_instrument(
        {"stereo",
         {{{sf2_range(MIREL_GEN_KEYRANGE, 0, 127), sf2_gen(MIREL_GEN_PAN, -500), sf2_gen(MIREL_GEN_SAMPLEMODE, 1),
            sf2_gen(MIREL_GEN_SAMPLEID, l)},
           {{0x0081, MIREL_GEN_FILTERFC, -2400, 0, 0}}},
          {{sf2_range(MIREL_GEN_VELRANGE, 1, 127), sf2_gen(MIREL_GEN_PAN, 500), sf2_gen(MIREL_GEN_SAMPLEMODE, 3),
            sf2_gen(MIREL_GEN_SAMPLEID, r)},
           {}}}});
    // One zone on the left sample with exclusive class 1.
    const int drum = rich.add_instrument(
        {"drum", {{{sf2_gen(MIREL_GEN_EXCLUSIVECLASS, 1), sf2_gen(MIREL_GEN_SAMPLEID, l)}, {}}}});
    // The first two presets share the stereo instrument and differ only in a reverb send versus a
    // coarse tune; kit is the only one that uses drum.
    rich.add_preset({"stereo", 0, 0, {{{sf2_gen(MIREL_GEN_REVERBSEND, 500), sf2_gen(MIREL_GEN_INSTRUMENT, stereo)}, {}}}});
    rich.add_preset({"tuned", 5, 1, {{{sf2_gen(MIREL_GEN_COARSETUNE, 12), sf2_gen(MIREL_GEN_INSTRUMENT, stereo)}, {}}}});
    rich.add_preset({"kit", 0, 128, {{{sf2_gen(MIREL_GEN_INSTRUMENT, drum)}, {}}}});
    write("sf2", "rich", rich.build());
}

void midi_seeds()
{
    SmfBuilder simple(0, 96);
    // Tempo at tick 0, then one note held for 48 ticks at division 96.
    simple.add_track().tempo(0, 400000).note_on(0, 0, 60, 100).note_off(48, 0, 60, 0).end_of_track();
    write("midi", "format0", simple.build());

    SmfBuilder multi(1, 480);
    // The first track holds only meta events; its second tempo change comes 960 ticks in, that is
    // two beats at division 480.
    multi.add_track().track_name(0, "tempo").time_signature(0, 3, 2, 24, 8).tempo(0, 300000).tempo(960, 600000)
        .end_of_track();
    multi.add_track(true)
        .program_change(0, 0, 0)
        .control_change(0, 0, 7, 100)
        .note_on(0, 0, 60, 90)
        .note_on(10, 0, 64, 90)
        .pitch_bend(20, 0, 12000)
        .key_pressure(5, 0, 60, 40)
        .channel_pressure(5, 0, 70)
        .note_off(200, 0, 60, 0)
        .note_on(0, 0, 64, 0)
        .text(0, "text")
        .lyrics(0, "la")
        .sysex(0, {0x7E, 0x7F, 0x09, 0x01})
        .end_of_track();
    // An extra chunk whose id is not a track's, after the tracks.
    multi.add_chunk("XFIH", {1, 2, 3, 4});
    write("midi", "format1", multi.build());

    SmfBuilder smpte(1, 96);
    // Replaces the division of 96 given to the constructor with this raw word.
    smpte.set_division_word(0xE728);
    smpte.add_track().note_on(0, 9, 36, 127).data_only(10, {38, 100}).note_off(30, 9, 36, 0).end_of_track();
    write("midi", "smpte", smpte.build());
}

// A record of the sysex harness: flags, length, message.
bytes record(uint8_t flags, const bytes &message)
{
    // The length is one byte, so a 300-byte message would be recorded as 44; every message here is
    // far shorter.
    bytes out{flags, static_cast<uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

void sysex_seeds()
{
    write("sysex", "gm_on", record(0, {0x7E, 0x7F, 0x09, 0x01}));
    write("sysex", "gs_reset", record(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41}));
    write("sysex", "gs_rhythm", record(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x02, 0x18}));
    write("sysex", "xg_on", record(0, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00}));
    // Note tuning of two keys, then a dump request (with and without bank) with room for the
    // reply: flags 2 | (51 << 2) gives 408 bytes.
    bytes tune = record(0, {0x7F, 0x7F, 0x08, 0x02, 0x00, 0x02, 60, 61, 0x20, 0x00, 62, 62, 0x7F, 0x7F});
    bytes dump = record(2 | (51 << 2), {0x7E, 0x7F, 0x08, 0x00, 0x00});
    bytes dump_bank = record(2 | (51 << 2), {0x7E, 0x7F, 0x08, 0x03, 0x00, 0x00});
    // The sysex harness reads records one after another (up to 64 per input), so the three run in
    // this order within one input.
    bytes all = tune;
    all.insert(all.end(), dump.begin(), dump.end());
    all.insert(all.end(), dump_bank.begin(), dump_bank.end());
    write("sysex", "tune_and_dump", all);
    write("sysex", "bank_tune",
          record(0, {0x7E, 0x7F, 0x08, 0x07, 0x01, 0x02, 0x01, 69, 70, 0x00, 0x00}));
    bytes octave1{0x7E, 0x7F, 0x08, 0x08, 0x03, 0x7F, 0x7F};
    for (int i = 0; i < 12; i++)
        octave1.push_back(static_cast<uint8_t>(64 + i - 6));
    write("sysex", "octave_1byte", record(0, octave1));
    bytes octave2{0x7F, 0x7F, 0x08, 0x09, 0x03, 0x7F, 0x7F};
    for (int i = 0; i < 12; i++) {
        octave2.push_back(0x40);
        // Twelve pairs, each 0x40 followed by 0, 9, ... 99.
        octave2.push_back(static_cast<uint8_t>(i * 9));
    }
    // Flags 1 makes this a dry run with no response buffer.
    write("sysex", "octave_2byte", record(1, octave2));
}

void command_seeds()
{
    // One command per line, since the command harness splits its input at line feeds; the quotes
    // in the echo line are stripped before the harness looks for blocked words.
    write_text("command", "general",
               "help\nhelp all\nfonts\ninst 1\nchannels -verbose\nnoteon 0 60 100\ncc 0 64 127\nnoteoff 0 60\n"
               "pitch_bend 0 9000\npitch_bend_range 0 12\nprog 1 0\nselect 2 1 0 0\ngain 0.5\ninterp 4\n"
               "interpc 1 0\nvoice_count\nreset\necho \"quoted text\" end\ninfo synth.gain\nget synth.polyphony\n"
               "set synth.gain 0.3\nsettings\n");
    write_text("command", "tuning",
               "tuning name 0 1\ntune 0 1 60 6050.5\nsettuning 0 0 1\ntunings\ndumptuning 0 1\nresettuning 0\n");
    write_text("command", "modes",
               "basicchannels\nsetbasicchannels 0 1 4\nchannelsmode\nlegatomode 0\nsetlegatomode 0 1\n"
               "portamentomode\nsetportamentomode 0 2\nbreathmode\nsetbreathmode 0 1 0 1\nresetbasicchannels\n");
    write_text("command", "router",
               "router_clear\nrouter_begin note\nrouter_chan 0 15 0.0 3\nrouter_par1 20 100 1 12\nrouter_end\n"
               "noteon 0 60 100\nrouter_default\nnoteoff 0 60\n");
    write_text("command", "player",
               "player_start\nplayer_seek 40\nplayer_tempo_bpm 200\nplayer_loop 2\nplayer_tempo_int 1.5\nplayer_stop\n"
               "player_cont\nplayer_next\n");
    // "load command_fuzzer.sf2" and "reload 2" match the two patterns the harness lets through, so
    // these lines reach the handler.
    write_text("command", "fonts", "load command_fuzzer.sf2\nfonts\nreload 2\nunload 1\nselect 0 2 0 0\nnote 0 60 100 10\n");
}

void router_seeds()
{
    // op 0: a rule (type, then channel, first and second parameter filters: min, max, mul, add).
    bytes rules{0, 1, 0, 0, 15, 0, 0, 0, 0, 0, 0, 40, 0, 80, 0, 3, 1, 0, 0, 0, 127, 0, 0, 0, 0, 0};
    // Notes and a control change through it, a clear, notes off and the defaults.
    bytes events{3, 1, 0, 60, 0, 100, 3, 3, 0, 64, 127, 1, 3, 0, 0, 60, 0, 0, 2, 3, 6, 2, 0x10, 0x20, 0};
    // The events come after the rule in the same file, so the router harness applies the rule
    // first and then routes them through it.
    rules.insert(rules.end(), events.begin(), events.end());
    write("router", "rule_and_notes", rules);
    write("router", "defaults", {3, 1, 5, 40, 0, 90, 3, 4, 5, 7, 3, 5, 5, 20, 0, 2, 3, 0, 5, 40, 0, 0});
}

} // namespace

int main(int argc, char **argv)
{
    // Exits with status 2 and a usage line unless exactly one directory is given.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    root = argv[1];
    // The root is made first; each harness subdirectory is then made by write().
    mkdir(root.c_str(), 0755);
    sf2_seeds();
    midi_seeds();
    sysex_seeds();
    command_seeds();
    router_seeds();
    return 0;
}
