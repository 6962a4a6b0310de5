// Writes the project's example MIDI files.
//
//   mkdemo [OUT.mid]                   the demo song (default examples/demo.mid): about 30 seconds
//                                      in C major for piano, strings, bass, flute and drums
//   mkdemo --stress SECONDS OUT.mid    a long, dense General MIDI workload for measuring speed:
//                                      all 16 channels busy, hundreds of notes per second
//   mkdemo --set DIR                   the song set for measurements (see song_set.h) into DIR,
//                                      which must exist: pop, jazz, film, dance, dense64, dense256
//
// Everything is computed, with a fixed seed where chance is involved, so the files come out
// byte for byte the same on every run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lcg.h"
#include "smf_writer.h"
#include "song_set.h"

namespace
{

using mirel_tools::SmfWriter;
using mirel_tools::SmfWriterTrack;

constexpr uint32_t q = 480; // ticks per quarter note
constexpr uint32_t e = q / 2;
constexpr uint32_t s16 = q / 4;
constexpr uint32_t bar = 4 * q;

// General MIDI numbers used by the demo.
enum gm_program { acoustic_grand = 0, finger_bass = 33, strings = 48, flute = 73 };
// clang-format off
enum gm_drum {
    kick = 36, snare = 38, closed_hat = 42, open_hat = 46, low_tom = 45, mid_tom = 47, high_tom = 50,
    crash = 49, ride = 51
};
// clang-format on
enum demo_channel { ch_piano = 0, ch_strings = 1, ch_bass = 2, ch_flute = 3, ch_drums = 9 };

struct chord {
    int root;               // MIDI key of the root in the bass octave
    std::vector<int> tones; // intervals above the root for piano and strings
};

// Intro (2 bars), main section (8 bars), ending (a held chord over 2 bars).
// clang-format off
const std::vector<chord> progression = {
    {36, {0, 4, 7, 11}},  // Cmaj7
    {41, {0, 4, 7, 11}},  // Fmaj7
    {36, {0, 4, 7, 12}},  // C
    {45, {0, 3, 7, 12}},  // Am
    {41, {0, 4, 7, 12}},  // F
    {43, {0, 4, 7, 12}},  // G
    {36, {0, 4, 7, 12}},  // C
    {45, {0, 3, 7, 12}},  // Am
    {38, {0, 3, 7, 10}},  // Dm7
    {43, {0, 4, 7, 10}},  // G7
    {36, {0, 4, 7, 12}},  // C (held)
};
// clang-format on
constexpr int intro_bars = 2;
constexpr int main_bars = 8;
constexpr int ending_bar = intro_bars + main_bars;

void write_conductor(SmfWriterTrack &t)
{
    t.name("MirelSynth demo");
    t.time_signature(0, 4, 2);
    t.tempo_bpm(0, 88);
    // The band comes in a little faster than the intro...
    t.tempo_bpm(intro_bars * bar, 100);
    // ...and slows down into the last chord.
    uint32_t last = (ending_bar - 1) * bar;
    t.tempo_bpm(last + 2 * q, 94);
    t.tempo_bpm(last + 3 * q, 86);
    t.tempo_bpm(ending_bar * bar, 76);
}

void write_piano(SmfWriterTrack &t)
{
    t.name("Piano");
    t.program(0, ch_piano, acoustic_grand);
    t.control(0, ch_piano, 7, 112);
    t.control(0, ch_piano, 10, 76); // a little right of centre
    t.control(0, ch_piano, 91, 50);
    for (int b = 0; b < ending_bar; b++) {
        const chord &c = progression[b];
        uint32_t start = b * bar;
        // Broken chord in eighths, up and back down, one octave above the bass.
        const int pattern[8] = {0, 1, 2, 3, 4, 3, 2, 1};
        std::vector<int> keys;
        for (int tone : c.tones)
            keys.push_back(c.root + 12 + tone);
        keys.push_back(c.root + 24 + c.tones[2]);
        for (int i = 0; i < 8; i++) {
            int velocity = (i % 4 == 0) ? 78 : (i % 2 == 0 ? 64 : 56);
            if (b < intro_bars)
                velocity -= 10;
            t.note(start + i * e, e + e / 2, ch_piano, keys[pattern[i]], velocity);
        }
        // The pedal catches each chord and lifts just before the next one.
        t.control(start + 10, ch_piano, 64, 127);
        t.control(start + bar - 20, ch_piano, 64, 0);
    }
    const chord &c = progression[ending_bar];
    uint32_t start = ending_bar * bar;
    t.control(start, ch_piano, 64, 127);
    int keys[] = {c.root + 12, c.root + 19, c.root + 24, c.root + 28, c.root + 31};
    for (int i = 0; i < 5; i++)
        t.note(start + i * 40, 2 * bar - i * 40, ch_piano, keys[i], 70 - 3 * i);
    t.control(start + 2 * bar, ch_piano, 64, 0);
}

void write_strings(SmfWriterTrack &t)
{
    t.name("Strings");
    t.program(0, ch_strings, strings);
    t.control(0, ch_strings, 7, 100);
    t.control(0, ch_strings, 10, 40); // left
    t.control(0, ch_strings, 91, 90);
    t.control(0, ch_strings, 93, 40);
    for (int b = 0; b <= ending_bar; b++) {
        const chord &c = progression[b];
        uint32_t start = b * bar;
        uint32_t length = (b == ending_bar) ? 2 * bar : bar;
        // Close voicing around middle C, below the flute.
        int base = c.root + 24 > 64 ? c.root + 12 : c.root + 24;
        for (int tone : c.tones)
            if (tone < 12) // the piano already doubles the octave
                t.note(start, length, ch_strings, base + tone, 64);
        // Each chord swells with the expression controller.
        for (int step = 0; step < 8; step++)
            t.control(start + step * (length / 8), ch_strings, 11, 70 + step * 6);
    }
}

void write_bass(SmfWriterTrack &t)
{
    t.name("Bass");
    t.program(0, ch_bass, finger_bass);
    t.control(0, ch_bass, 7, 118);
    t.control(0, ch_bass, 10, 64);
    t.control(0, ch_bass, 91, 20);
    for (int b = intro_bars; b < ending_bar; b++) {
        int r = progression[b].root;
        uint32_t start = b * bar;
        t.note(start, q + e - 20, ch_bass, r, 100);
        t.note(start + q + e, e - 10, ch_bass, r, 80);
        t.note(start + 2 * q, q - 20, ch_bass, r + 7, 92);
        t.note(start + 3 * q, e - 10, ch_bass, r + 12, 88);
        t.note(start + 3 * q + e, e - 10, ch_bass, r + 7, 76);
    }
    t.note(ending_bar * bar, 2 * bar, ch_bass, progression[ending_bar].root, 100);
}

void write_flute(SmfWriterTrack &t)
{
    t.name("Flute");
    t.program(0, ch_flute, flute);
    t.control(0, ch_flute, 7, 110);
    t.control(0, ch_flute, 10, 88); // right
    t.control(0, ch_flute, 91, 70);
    struct n {
        int key; // 0: rest
        uint32_t length;
    };
    // The tune: two four-bar phrases over the main section, then the last note over the end.
    // clang-format off
    const std::vector<n> tune = {
        {76, q}, {79, q}, {84, q + e}, {83, e},   // C
        {81, 2 * q}, {79, q}, {76, q},            // Am
        {77, q}, {81, q}, {84, q}, {81, q},       // F
        {79, 3 * q}, {0, q},                      // G
        {76, e}, {77, e}, {79, q}, {84, q}, {88, q}, // C
        {86, q}, {84, q}, {81, 2 * q},            // Am
        {77, q}, {81, q}, {86, q}, {84, q},       // Dm7
        {83, 2 * q}, {79, 2 * q},                 // G7
        {84, 2 * bar},                            // C
    };
    // clang-format on
    uint32_t tick = intro_bars * bar;
    for (const n &note : tune) {
        if (note.key != 0)
            t.note(tick, note.length - 15, ch_flute, note.key, 90);
        tick += note.length;
    }
    // Vibrato grows on the long last note, and a breath of pitch bend leads into it.
    uint32_t end = ending_bar * bar;
    t.pitch_bend(end - e, ch_flute, 8192 - 600);
    t.pitch_bend(end, ch_flute, 8192);
    for (int step = 0; step <= 8; step++)
        t.control(end + step * q / 2, ch_flute, 1, step * 10);
    t.control(end + 2 * bar, ch_flute, 1, 0);
}

void write_drums(SmfWriterTrack &t)
{
    t.name("Drums");
    t.control(0, ch_drums, 7, 110);
    t.control(0, ch_drums, 91, 40);
    // A soft ride keeps time in the intro.
    for (int b = 0; b < intro_bars; b++)
        for (int beat = 0; beat < 4; beat++)
            t.note(b * bar + beat * q, e, ch_drums, ride, beat == 0 ? 60 : 45);
    for (int b = intro_bars; b < ending_bar; b++) {
        uint32_t start = b * bar;
        bool fill = (b == ending_bar - 1);
        if (b == intro_bars || b == intro_bars + 4)
            t.note(start, bar, ch_drums, crash, 96);
        t.note(start, e, ch_drums, kick, 110);
        t.note(start + 2 * q, e, ch_drums, kick, 104);
        if (b % 2 == 1)
            t.note(start + q + e, e, ch_drums, kick, 84);
        t.note(start + q, e, ch_drums, snare, 100);
        if (!fill)
            t.note(start + 3 * q, e, ch_drums, snare, 104);
        int hats = fill ? 6 : 8;
        for (int i = 0; i < hats; i++) {
            int key = (i == 7 && b % 4 == 3) ? open_hat : closed_hat;
            t.note(start + i * e, e, ch_drums, key, i % 2 == 0 ? 82 : 58);
        }
        if (fill) {
            const int toms[] = {snare, high_tom, mid_tom, low_tom};
            for (int i = 0; i < 4; i++)
                t.note(start + 3 * q + i * s16, s16, ch_drums, toms[i], 90 + 4 * i);
        }
    }
    uint32_t end = ending_bar * bar;
    t.note(end, 2 * bar, ch_drums, crash, 100);
    t.note(end, e, ch_drums, kick, 112);
}

int write_demo(const std::string &path)
{
    SmfWriter smf(q);
    write_conductor(smf.add_track());
    write_piano(smf.add_track());
    write_strings(smf.add_track());
    write_bass(smf.add_track());
    write_flute(smf.add_track());
    write_drums(smf.add_track());
    if (!smf.write(path)) {
        std::fprintf(stderr, "mkdemo: cannot write '%s'\n", path.c_str());
        return 1;
    }
    return 0;
}

using mirel_tools::lcg;

int write_stress(int seconds, const std::string &path)
{
    // 120 bpm: a quarter note is half a second.
    const uint32_t total = static_cast<uint32_t>(seconds) * 2 * q;
    const int programs[16] = {0, 4, 24, 33, 48, 52, 56, 61, 65, 73, 0, 11, 19, 89, 91, 46};
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    SmfWriter smf(q);
    SmfWriterTrack &conductor = smf.add_track();
    conductor.name("MirelSynth stress");
    conductor.tempo_bpm(0, 120);
    lcg rng{12345};
    for (int ch = 0; ch < 16; ch++) {
        SmfWriterTrack &t = smf.add_track();
        if (ch != 9)
            t.program(0, ch, programs[ch]);
        t.control(0, ch, 7, 90);
        t.control(0, ch, 10, (ch * 37) % 128);
        t.control(0, ch, 91, 60);
        t.control(0, ch, 93, 30);
        if (ch == 9) {
            // Sixteenth-note drums with kicks, snares and cymbals.
            for (uint32_t tick = 0; tick < total; tick += s16) {
                int step = static_cast<int>(tick / s16) % 16;
                t.note(tick, s16, ch, closed_hat, 60 + rng.range(0, 30));
                if (step % 4 == 0)
                    t.note(tick, e, ch, kick, 110);
                if (step == 4 || step == 12)
                    t.note(tick, e, ch, snare, 100);
                if (step == 0 && (tick / bar) % 4 == 0)
                    t.note(tick, bar, ch, crash, 90);
            }
            continue;
        }
        // Melodic channels: chords and runs on a drifting harmony, with overlapping notes so
        // that hundreds of voices sound at once.
        uint32_t step_len = (ch % 3 == 0) ? e : s16;
        for (uint32_t tick = 0; tick < total; tick += step_len) {
            int harmony = static_cast<int>(tick / (2 * bar)) % 7;
            int octave = 36 + 12 * (ch % 4);
            int degree = (harmony + rng.range(0, 6)) % 7;
            int key = octave + scale[degree] + 12 * rng.range(0, 1);
            uint32_t length = step_len * static_cast<uint32_t>(rng.range(2, 8));
            t.note(tick, length, ch, key, rng.range(50, 110));
            if (rng.range(0, 3) == 0)
                t.note(tick, length, ch, key + 4, rng.range(40, 90));
        }
        for (uint32_t tick = 0; tick < total; tick += bar) {
            t.control(tick, ch, 11, rng.range(80, 127));
            t.pitch_bend(tick, ch, 8192 + rng.range(-300, 300));
        }
    }
    if (!smf.write(path)) {
        std::fprintf(stderr, "mkdemo: cannot write '%s'\n", path.c_str());
        return 1;
    }
    return 0;
}

void usage(FILE *out)
{
    std::fprintf(out, "usage: mkdemo [OUT.mid]\n"
                      "       mkdemo --stress SECONDS OUT.mid\n"
                      "       mkdemo --set DIR\n");
}

int write_set(const std::string &dir)
{
    for (const mirel_tools::SetSong &song : mirel_tools::song_set()) {
        const std::string path = dir + "/" + song.name + ".mid";
        if (!mirel_tools::write_file(path, song.smf)) {
            std::fprintf(stderr, "mkdemo: cannot write '%s'\n", path.c_str());
            return 1;
        }
        std::printf("%s: %s\n", path.c_str(), song.description.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--stress") == 0) {
        if (argc != 4) {
            usage(stderr);
            return 2;
        }
        char *end = nullptr;
        long seconds = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || seconds < 1 || seconds > 24 * 3600) {
            std::fprintf(stderr, "mkdemo: bad duration '%s' (whole seconds, 1 to 86400)\n", argv[2]);
            return 2;
        }
        return write_stress(static_cast<int>(seconds), argv[3]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--set") == 0) {
        if (argc != 3) {
            usage(stderr);
            return 2;
        }
        return write_set(argv[2]);
    }
    if (argc > 2) {
        usage(stderr);
        return 2;
    }
    return write_demo(argc == 2 ? argv[1] : "examples/demo.mid");
}
