/*
 * Generates the synthesizer test songs as Standard MIDI File images. plans() describes four songs
 * by tempo, bar count, key, seed, a repeating chord progression and a list of parts. For each
 * song, build_song writes a conductor track with the name, 4/4 and the tempo. It then writes one
 * track per part: setup controllers, the role's generated notes and controllers, an optional
 * halfway program change and volume fades. All parts of a song draw from one lcg seeded by the
 * plan, so changing or reordering a part alters the random choices of every later part.
 */
#include "song_set.h"

#include <algorithm>
#include <cstdio>

#include "lcg.h"
#include "smf_writer.h"

namespace mirel_tools
{

namespace
{

// Timing assumes 4/4 at 480 ticks per quarter: an eighth is 240 ticks, a sixteenth 120 and a bar
// 1920.
constexpr uint32_t q = 480; // ticks per quarter note
constexpr uint32_t e = q / 2;
constexpr uint32_t s16 = q / 4;
constexpr uint32_t bar = 4 * q;
// Index 9 is General MIDI channel 10, the percussion channel.
constexpr int drum_channel = 9;

struct chord {
    int root;              // pitch class 0..11 above the key
    std::vector<int> tones; // intervals above the root
};

enum class role { drums, bass, pad, arpeggio, comp, lead };

struct part {
    role kind;
    int channel;
    int program;       // -1: none (drums)
    int later_program; // program change halfway through; -1: none
    int octave;        // MIDI key of the root's lowest octave
    int volume;
    int pan;
    int reverb;
    int chorus;
};

struct song_plan {
    const char *name;
    const char *description;
    double bpm;
    int bars;
    int key; // pitch class of the tonic
    uint32_t seed;
    std::vector<chord> progression; // one chord per bar, repeated
    std::vector<part> parts;
};

// The chord of bar @p b.
const chord &chord_at(const song_plan &plan, int b)
{
    // Bars cycle through the progression, so bar 5 of a four-chord progression uses chord 1. The
    // progression must not be empty.
    return plan.progression[static_cast<size_t>(b) % plan.progression.size()];
}

int chord_key(const song_plan &plan, const chord &c, int octave, int index)
{
    const int n = static_cast<int>(c.tones.size());
    // Indexes past the last tone wrap into the next octave. With key 0, root 0, tones {0, 4, 7}
    // and octave 60, index 4 gives tones[1] plus 12, which is key 76. The index must not be
    // negative.
    return octave + plan.key + c.root + c.tones[static_cast<size_t>(index % n)] + 12 * (index / n);
}

// Controllers 7, 10, 91, 93 and 11 are volume, pan, reverb send, chorus send and expression. Drum
// parts carry program -1 and get no program change.
void write_setup(SmfWriterTrack &t, const part &p)
{
    if (p.program >= 0)
        t.program(0, p.channel, p.program);
    t.control(0, p.channel, 7, p.volume);
    t.control(0, p.channel, 10, p.pan);
    t.control(0, p.channel, 91, p.reverb);
    t.control(0, p.channel, 93, p.chorus);
    t.control(0, p.channel, 11, 127);
}

void write_drums(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    for (int b = 0; b < plan.bars; b++) {
        const uint32_t start = static_cast<uint32_t>(b) * bar;
        const bool fill = b % 8 == 7;
        if (b % 8 == 0)
            t.note(start, bar, p.channel, 49, 100); // crash
        // Each bar is sixteen sixteenths: closed hi-hat on even steps, kick on steps 0 and 8 plus
        // step 10 in odd bars, and snare on steps 4 and 12.
        for (int step = 0; step < 16; step++) {
            const uint32_t tick = start + static_cast<uint32_t>(step) * s16;
            // In the last bar of each eight-bar group, steps 12 to 15 play descending tom keys
            // instead of the regular pattern.
            if (fill && step >= 12) {
                const int toms[4] = {50, 48, 45, 41};
                t.note(tick, s16, p.channel, toms[step - 12], 90 + rng.range(0, 20));
                continue;
            }
            // Step 14 of every fourth bar takes the open hi-hat 46 instead of the closed 42.
            if (step % 2 == 0)
                t.note(tick, s16, p.channel, step == 14 && b % 4 == 3 ? 46 : 42, 50 + rng.range(0, 35));
            if (step == 0 || step == 8 || (step == 10 && b % 2 == 1))
                t.note(tick, e, p.channel, 36, 105 + rng.range(0, 15));
            if (step == 4 || step == 12)
                t.note(tick, e, p.channel, 38, 95 + rng.range(0, 20));
            if (rng.chance(8))
                t.note(tick, s16, p.channel, 39 + 2 * rng.range(0, 3), 40 + rng.range(0, 30)); // ghosts
        }
    }
}

void write_bass(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    for (int b = 0; b < plan.bars; b++) {
        const chord &c = chord_at(plan, b);
        const uint32_t start = static_cast<uint32_t>(b) * bar;
        for (int i = 0; i < 8; i++) {
            // Odd eighths are sometimes dropped. Eighth 4 plays chord index 2, eighth 6 sometimes
            // index 1, and the rest play the root. Notes of 210 ticks leave a 30-tick gap.
            if (i % 2 == 1 && !rng.chance(50))
                continue;
            const int key = chord_key(plan, c, p.octave, i == 4 ? 2 : (i == 6 && rng.chance(50) ? 1 : 0));
            t.note(start + static_cast<uint32_t>(i) * e, e - 30, p.channel, key, 80 + rng.range(0, 30));
        }
        // A slide into the next bar now and then.
        if (b % 4 == 3) {
            // The bend sinks below centre over the bar's last eighth and returns to 8192 exactly
            // at the next bar's start. Controls rank before note-ons, so the next bar's first note
            // starts unbent.
            t.pitch_bend(start + bar - e, p.channel, 8192 - 1500);
            t.pitch_bend(start + bar - e / 2, p.channel, 8192 - 700);
            t.pitch_bend(start + bar, p.channel, 8192);
        }
    }
}

void write_pad(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    for (int b = 0; b < plan.bars; b++) {
        const chord &c = chord_at(plan, b);
        const uint32_t start = static_cast<uint32_t>(b) * bar;
        for (size_t i = 0; i < c.tones.size(); i++)
            t.note(start, bar - 10, p.channel, chord_key(plan, c, p.octave, static_cast<int>(i)), 60 + rng.range(0, 20));
        // Expression swells, the filter opens and closes, resonance follows.
        for (int step = 0; step < 8; step++) {
            const uint32_t tick = start + static_cast<uint32_t>(step) * e;
            // swell runs 0,1,2,3,4,3,2,1 over the eighths, giving expression from 80 up to 120 and
            // back to 90, and resonance from 30 to 78.
            const int swell = step < 4 ? step : 8 - step;
            t.control(tick, p.channel, 11, 80 + swell * 10);
            // The cutoff climbs 3 per eighth across a four-bar cycle. In its last bar, step 7
            // computes 40 + 31 * 3 = 133, which data7 clamps to 127.
            t.control(tick, p.channel, 74, 40 + ((b % 4) * 8 + step) * 3);
            t.control(tick, p.channel, 71, 30 + swell * 12);
        }
    }
}

void write_arpeggio(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    for (int b = 0; b < plan.bars; b++) {
        const chord &c = chord_at(plan, b);
        const uint32_t start = static_cast<uint32_t>(b) * bar;
        const int n = static_cast<int>(c.tones.size());
        for (int i = 0; i < 16; i++) {
            // Forms a triangle over 2n sixteenths. For a triad, i % 6 runs 0 to 5 and picks
            // indexes 0, 1, 2, 3, 2, 1, where index 3 is the root an octave up. Each note overlaps
            // the next by 20 ticks, and steps on the quarter are accented.
            const int up = i % (2 * n);
            const int index = up < n ? up : 2 * n - up;
            t.note(start + static_cast<uint32_t>(i) * s16, s16 + 20, p.channel, chord_key(plan, c, p.octave, index),
                   (i % 4 == 0 ? 80 : 60) + rng.range(0, 15));
        }
        // On keyboards the pedal catches each bar and lifts just before the next one.
        if (p.program < 24) {
            // Programs below 24 are the General MIDI piano, chromatic percussion and organ groups.
            // The pedal goes down 10 ticks after the bar's first notes and lifts 25 ticks before
            // the bar ends.
            t.control(start + 10, p.channel, 64, 127);
            t.control(start + bar - 25, p.channel, 64, 0);
        }
        // Pan steps 32, 40, ... 88 over eight bars, then jumps back.
        t.control(start, p.channel, 10, 32 + (b % 8) * 8); // the arpeggio wanders across
    }
}

void write_comp(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    for (int b = 0; b < plan.bars; b++) {
        const chord &c = chord_at(plan, b);
        const uint32_t start = static_cast<uint32_t>(b) * bar;
        for (int beat = 0; beat < 8; beat++) {
            // Off-beat eighths always strum; on-beat eighths strum only when rng.chance(30)
            // passes.
            if (beat % 2 == 0 && !rng.chance(30))
                continue;
            const uint32_t tick = start + static_cast<uint32_t>(beat) * e;
            // Tones start 6 ticks apart like a strum. Index i + 1 voices the chord from its second
            // tone, so a triad ends on the root an octave up.
            for (size_t i = 0; i < c.tones.size(); i++)
                t.note(tick + static_cast<uint32_t>(i) * 6, e / 2 + rng.range(0, 60), p.channel,
                       chord_key(plan, c, p.octave, static_cast<int>(i) + 1), 55 + rng.range(0, 30));
        }
        t.control(start, p.channel, 1, (b % 4) * 20);
    }
}

void write_lead(SmfWriterTrack &t, const song_plan &plan, const part &p, lcg &rng)
{
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    // The melody is a random walk over degrees 0..13, two octaves of the major scale. It starts at
    // degree 7, the tonic an octave above the part's octave. Degree 9, for example, sounds
    // scale[2] + 12 = 16 semitones above octave plus key.
    int degree = 7;
    uint32_t tick = 2 * bar; // the lead comes in after two bars
    const uint32_t end = static_cast<uint32_t>(plan.bars) * bar;
    while (tick < end) {
        const uint32_t lengths[5] = {s16, e, e, q, 2 * q};
        const uint32_t length = lengths[rng.range(0, 4)];
        // A rest advances time by the drawn length without moving the degree.
        if (rng.chance(15)) { // a rest
            tick += length;
            continue;
        }
        degree = std::clamp(degree + rng.range(-2, 2), 0, 13);
        const int key = p.octave + plan.key + scale[degree % 7] + 12 * (degree / 7);
        t.note(tick, length - 10, p.channel, key, 75 + rng.range(0, 30));
        if (length >= q) {
            // Long notes: a scoop up into the pitch and vibrato growing with the modulation wheel.
            t.pitch_bend(tick, p.channel, 8192 - 1200);
            t.pitch_bend(tick + 40, p.channel, 8192 - 500);
            t.pitch_bend(tick + 80, p.channel, 8192);
            // Modulation rises 0, 30, 60, 90 at each quarter of the note and resets to 0 where the
            // next note may begin.
            for (uint32_t m = 0; m < 4; m++)
                t.control(tick + m * length / 4, p.channel, 1, static_cast<int>(m) * 30);
            t.control(tick + length, p.channel, 1, 0);
        }
        tick += length;
    }
    // The filter cutoff sweeps over every 8 bars.
    for (uint32_t b = 0; b < static_cast<uint32_t>(plan.bars); b++)
        t.control(b * bar, p.channel, 74, 30 + static_cast<int>(b % 8) * 12);
}

std::vector<uint8_t> build_song(const song_plan &plan)
{
    SmfWriter smf(q);
    SmfWriterTrack &conductor = smf.add_track();
    conductor.name(plan.name);
    conductor.time_signature(0, 4, 2);
    conductor.tempo_bpm(0, plan.bpm);
    lcg rng{plan.seed};
    const uint32_t end = static_cast<uint32_t>(plan.bars) * bar;
    for (const part &p : plan.parts) {
        SmfWriterTrack &t = smf.add_track();
        write_setup(t, p);
        switch (p.kind) {
        case role::drums: write_drums(t, plan, p, rng); break;
        case role::bass: write_bass(t, plan, p, rng); break;
        case role::pad: write_pad(t, plan, p, rng); break;
        case role::arpeggio: write_arpeggio(t, plan, p, rng); break;
        case role::comp: write_comp(t, plan, p, rng); break;
        case role::lead: write_lead(t, plan, p, rng); break;
        }
        // With an odd bar count the change falls mid-bar. Pop's 19 bars give end 36480 and a
        // change at 18240, halfway through bar 9.
        if (p.later_program >= 0)
            t.program(end / 2, p.channel, p.later_program);
        // Everyone fades in over the first bar and out over the last two.
        for (int step = 0; step <= 8; step++) {
            // The fade-in starts at a third of the volume and reaches full after one bar; with
            // volume 110 it steps 36, 45, ... 110. Its tick-0 event shares tick and rank with
            // write_setup's volume but was added later, so it replaces that value.
            t.control(static_cast<uint32_t>(step) * bar / 8, p.channel, 7, p.volume * (4 + step) / 12);
            // The fade-out covers the last two bars in quarter-bar steps, each an eighth of the
            // volume lower, and reaches 0 at end.
            t.control(end - 2 * bar + static_cast<uint32_t>(step) * bar / 4, p.channel, 7, p.volume * (8 - step) / 8);
        }
    }
    return smf.build();
}

// Sustained chords on @p channels channels, @p per_channel notes each, changing every two bars
// with no gap, so that channels * per_channel notes sound all the time.
std::vector<uint8_t> build_dense(const char *name, int channels, int per_channel, int seconds, uint32_t seed)
{
    const int programs[16] = {48, 49, 89, 19, 52, 50, 91, 0, 88, 95, 61, 16, 44, 92, 90, 94};
    SmfWriter smf(q);
    SmfWriterTrack &conductor = smf.add_track();
    conductor.name(name);
    conductor.tempo_bpm(0, 120); // a bar lasts two seconds
    lcg rng{seed};
    // At 120 bpm a 4/4 bar lasts two seconds, so 30 seconds give 15 bars, with chords starting on
    // even bars.
    const int bars = seconds / 2;
    for (int i = 0; i < channels; i++) {
        // Tracks from index 9 on shift up one to skip the drum channel, so 15 tracks use channels
        // 0-8 and 10-15.
        const int ch = i < 9 ? i : i + 1; // the drum channel stays free
        SmfWriterTrack &t = smf.add_track();
        t.program(0, ch, programs[i % 16]);
        t.control(0, ch, 7, 100);
        t.control(0, ch, 10, (i * 37) % 128);
        t.control(0, ch, 91, 90);
        t.control(0, ch, 93, 70);
        for (int b = 0; b < bars; b += 2) {
            const uint32_t start = static_cast<uint32_t>(b) * bar;
            // Notes stack in minor thirds above a base that differs per channel. n / 12 adds one
            // semitone from the thirteenth note on, so 18 notes span 52 semitones.
            const int base = 36 + (i % 4) * 6 + rng.range(0, 5);
            // Each chord lasts exactly two bars, so its note-offs share a tick with the next
            // chord's note-ons. Note-offs rank first, keeping the note count steady without
            // overlap.
            for (int n = 0; n < per_channel; n++)
                t.note(start, 2 * bar, ch, base + n * 3 + (n / 12), 60 + rng.range(0, 40));
            t.control(start, ch, 74, rng.range(40, 110));
            t.pitch_bend(start + bar, ch, 8192 + rng.range(-400, 400));
        }
    }
    return smf.build();
}

// Built on each call, so that the set can be made while other files' statics are initialized.
std::vector<song_plan> plans()
{
    using r = role;
    // clang-format off
    const std::vector<chord> pop_chords = {{0, {0, 4, 7}}, {7, {0, 4, 7}}, {9, {0, 3, 7}}, {5, {0, 4, 7}}};
    const std::vector<chord> jazz_chords = {{2, {0, 3, 7, 10}}, {7, {0, 4, 7, 10}}, {0, {0, 4, 7, 11}}, {9, {0, 3, 7, 10}},
                                            {5, {0, 4, 7, 11}}, {11, {0, 3, 6, 10}}, {4, {0, 4, 7, 10}}, {9, {0, 3, 7, 10}}};
    const std::vector<chord> film_chords = {{0, {0, 3, 7, 12}}, {8, {0, 4, 7, 12}}, {3, {0, 4, 7, 12}}, {10, {0, 4, 7, 12}},
                                            {5, {0, 3, 7, 12}}, {0, {0, 3, 7, 12}}, {7, {0, 4, 7, 10}}, {7, {0, 4, 7, 12}}};
    const std::vector<chord> dance_chords = {{9, {0, 3, 7, 10}}, {5, {0, 4, 7, 11}}, {0, {0, 4, 7, 9}}, {7, {0, 4, 7, 10}}};
    // Plan fields: name, description, bpm, bars, key, seed, progression. Part fields: role,
    // channel, program, later program, octave, volume, pan, reverb, chorus. Described lengths
    // follow from bars and tempo; pop's 19 bars of 4 quarters at 104 bpm last 76 * 60 / 104, about
    // 44 s.
    return {
        {"pop", "pop band, 8 channels, 104 bpm, 44 s", 104, 19, 0, 1001, pop_chords, {
            {r::drums, drum_channel, -1, -1, 0, 110, 64, 40, 0},
            {r::bass, 1, 33, 34, 36, 115, 64, 10, 0},
            {r::pad, 2, 48, 89, 60, 85, 40, 90, 50},
            {r::arpeggio, 0, 0, 4, 60, 95, 80, 50, 10},
            {r::comp, 3, 25, 27, 48, 80, 30, 40, 60},
            {r::lead, 4, 73, 65, 72, 100, 90, 70, 30},
            {r::comp, 5, 16, 17, 60, 70, 100, 60, 40},
            {r::pad, 6, 52, 53, 48, 70, 64, 100, 30},
        }},
        {"jazz", "jazz combo, 9 channels with piano and pedal, 132 bpm, 36 s", 132, 20, 5, 2002, jazz_chords, {
            {r::drums, drum_channel, -1, -1, 0, 100, 64, 50, 0},
            {r::bass, 1, 32, 33, 36, 120, 60, 20, 0},
            {r::arpeggio, 0, 0, 1, 60, 90, 70, 50, 0},
            {r::comp, 2, 26, 4, 48, 85, 40, 40, 40},
            {r::lead, 3, 66, 65, 60, 105, 90, 60, 20},
            {r::lead, 4, 56, 57, 64, 90, 30, 60, 20},
            {r::pad, 5, 19, 17, 48, 60, 64, 80, 60},
            {r::comp, 6, 11, 12, 72, 70, 100, 70, 30},
            {r::arpeggio, 7, 46, 46, 72, 70, 20, 80, 20},
        }},
        {"film", "orchestra, 12 channels, strings, brass, winds and percussion, 84 bpm, 57 s", 84, 20, 2, 3003, film_chords, {
            {r::drums, drum_channel, -1, -1, 0, 90, 64, 80, 0},
            {r::pad, 0, 48, 49, 60, 100, 40, 100, 40},
            {r::pad, 1, 49, 48, 48, 90, 88, 100, 40},
            {r::bass, 2, 43, 42, 36, 110, 64, 70, 0},
            {r::lead, 3, 40, 41, 72, 100, 70, 80, 20},
            {r::lead, 4, 60, 61, 60, 95, 50, 90, 20},
            {r::comp, 5, 56, 57, 60, 80, 80, 90, 20},
            {r::lead, 6, 73, 71, 72, 85, 100, 90, 20},
            {r::arpeggio, 7, 46, 47, 60, 80, 30, 90, 10},
            {r::arpeggio, 8, 11, 9, 72, 70, 110, 80, 10},
            {r::lead, 10, 52, 54, 60, 70, 64, 110, 50},
            {r::bass, 11, 45, 45, 48, 80, 20, 80, 20},
        }},
        {"dance", "dance track, 16 channels, synth sweeps, 124 bpm, 54 s", 124, 28, 9, 4004, dance_chords, {
            {r::drums, drum_channel, -1, -1, 0, 115, 64, 30, 0},
            {r::bass, 0, 38, 39, 36, 120, 64, 10, 10},
            {r::bass, 1, 87, 81, 48, 80, 64, 20, 40},
            {r::arpeggio, 2, 81, 80, 60, 85, 30, 60, 50},
            {r::arpeggio, 3, 84, 82, 72, 75, 98, 70, 60},
            {r::pad, 4, 88, 90, 48, 80, 64, 100, 80},
            {r::pad, 5, 94, 95, 60, 70, 40, 110, 90},
            {r::lead, 6, 80, 81, 72, 95, 70, 70, 40},
            {r::lead, 7, 62, 63, 60, 80, 50, 60, 40},
            {r::comp, 8, 5, 4, 60, 75, 80, 50, 50},
            {r::comp, 10, 27, 28, 60, 70, 20, 40, 60},
            {r::lead, 11, 50, 51, 72, 65, 100, 90, 70},
            {r::arpeggio, 12, 12, 13, 84, 60, 110, 80, 30},
            {r::lead, 13, 18, 16, 48, 65, 60, 60, 50},
            {r::lead, 14, 99, 98, 84, 60, 30, 100, 70},
            {r::lead, 15, 91, 92, 60, 60, 90, 120, 90},
        }},
    };
    // clang-format on
}

} // namespace

// Every call regenerates all songs from their seeds. The dense songs hold 8 * 8 = 64 and 15 * 18 =
// 270 notes at once.
std::vector<SetSong> song_set()
{
    std::vector<SetSong> songs;
    for (const song_plan &plan : plans())
        songs.push_back({plan.name, plan.description, build_song(plan)});
    songs.push_back({"dense64", "64 sustained notes on 8 channels with reverb and chorus, 30 s",
                     build_dense("dense64", 8, 8, 30, 5005)});
    songs.push_back({"dense256", "270 sustained notes on 15 channels with reverb and chorus, 30 s",
                     build_dense("dense256", 15, 18, 30, 6006)});
    return songs;
}

} // namespace mirel_tools
