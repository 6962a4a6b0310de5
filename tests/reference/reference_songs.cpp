#include "reference/reference_songs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "support/sf2_builder.h"

namespace mirel_test
{

namespace
{

// SoundFont modulator sources: a controller number with bit 7, a general source without it;
// bit 8 falls with the source, bit 9 is bipolar, bits 10.. the curve.
constexpr uint16_t cc_source(int cc) { return static_cast<uint16_t>(0x80 | cc); }
constexpr uint16_t velocity_falling = 0x0100 | 2;

// Decaying noise from a fixed generator: the drum sample.
std::vector<int16_t> noise_burst(int frames)
{
    std::vector<int16_t> out(static_cast<size_t>(frames));
    uint32_t state = 4711;
    for (int i = 0; i < frames; i++) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(static_cast<int32_t>(state)) / 2147483648.0;
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(20000.0 * noise * std::exp(-6.0 * i / frames)));
    }
    return out;
}

// A period of a band-limited sawtooth (a few harmonics) over @p frames frames, in 24 bits:
// the upper 16 in the returned frames, the low byte in @p low.
std::vector<int16_t> saw24(int frames, std::vector<uint8_t> &low)
{
    std::vector<int16_t> out(static_cast<size_t>(frames));
    low.resize(static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++) {
        double v = 0.0;
        for (int h = 1; h <= 6; h++)
            v += std::sin(2.0 * M_PI * h * i / frames) / h;
        const int32_t s24 = static_cast<int32_t>(std::lround(v * 3000000.0)); // within +-2^23
        out[static_cast<size_t>(i)] = static_cast<int16_t>(s24 >> 8);
        low[static_cast<size_t>(i)] = static_cast<uint8_t>(s24 & 0xFF);
    }
    return out;
}

// Two slightly detuned periods: the halves of a stereo pair.
std::vector<int16_t> wobble(int frames, double second)
{
    std::vector<int16_t> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; i++)
        out[static_cast<size_t>(i)] = static_cast<int16_t>(
            std::lround(9000.0 * std::sin(2.0 * M_PI * i / frames) + 5000.0 * std::sin(2.0 * M_PI * second * i / frames)));
    return out;
}

Sf2Gen gen(int id, int amount) { return sf2_gen(id, amount); }

// A mono sample at 44.1 kHz looped over all its frames.
Sf2Sample looped(const char *name, std::vector<int16_t> frames, uint8_t original_pitch)
{
    Sf2Sample s;
    s.name = name;
    s.loop_end = static_cast<uint32_t>(frames.size());
    s.frames = std::move(frames);
    s.original_pitch = original_pitch;
    return s;
}

} // namespace

std::vector<uint8_t> reference_soundfont()
{
    Sf2Builder sf2;
    sf2.set_version(2, 4).set_sm24(true);

    // Samples.
    const int s_sine = sf2.add_sample(looped("sine", sf2_sine(84), 69));
    Sf2Sample drum = looped("noise", noise_burst(6000), 60);
    drum.loop_end = 0; // no loop
    drum.rate = 32000;
    const int s_drum = sf2.add_sample(drum);
    Sf2Sample saw = looped("saw24", {}, 57);
    saw.frames = saw24(147, saw.low_bytes);
    saw.loop_end = 147;
    saw.pitch_correction = -7;
    const int s_saw = sf2.add_sample(saw);
    Sf2Sample left = looped("pad L", wobble(200, 3.0), 55);
    left.type = 4;
    const int s_left = sf2.add_sample(left);
    Sf2Sample right = looped("pad R", wobble(200, 5.0), 55);
    right.type = 2;
    const int s_right = sf2.add_sample(right);

    // Filter modulators: CC 74 opens the cutoff, CC 71 raises the resonance, falling velocity
    // closes the cutoff.
    const std::vector<Sf2Mod> filter_mods = {
        {cc_source(74), MIREL_GEN_FILTERFC, 3600, 0, 0},
        {cc_source(71), MIREL_GEN_FILTERQ, 180, 0, 0},
        {velocity_falling, MIREL_GEN_FILTERFC, -1800, 0, 0},
    };

    // A resonant lead: the filter swept by the modulation envelope, the modulation LFO and the
    // controllers above; vibrato; looped.
    const int i_lead = sf2.add_instrument({"lead", {{{
        gen(MIREL_GEN_FILTERFC, 5200), gen(MIREL_GEN_FILTERQ, 120), gen(MIREL_GEN_MODENVTOFILTERFC, 2400),
        gen(MIREL_GEN_MODENVATTACK, -3000), gen(MIREL_GEN_MODENVDECAY, -1200), gen(MIREL_GEN_MODENVSUSTAIN, 600),
        gen(MIREL_GEN_MODLFOFREQ, 400), gen(MIREL_GEN_MODLFOTOFILTERFC, 900), gen(MIREL_GEN_MODLFOTOVOL, 30),
        gen(MIREL_GEN_VIBLFOFREQ, 300), gen(MIREL_GEN_VIBLFODELAY, -4000), gen(MIREL_GEN_VIBLFOTOPITCH, 40),
        gen(MIREL_GEN_VOLENVATTACK, -4000), gen(MIREL_GEN_VOLENVDECAY, -600), gen(MIREL_GEN_VOLENVSUSTAIN, 120),
        gen(MIREL_GEN_VOLENVRELEASE, -1800), gen(MIREL_GEN_SAMPLEMODE, 1), gen(MIREL_GEN_SAMPLEID, s_sine)},
        filter_mods}}});
    // An unlooped drum with a fixed key and a reverb send of its own.
    const int i_drum = sf2.add_instrument({"drum", {{{
        gen(MIREL_GEN_OVERRIDEROOTKEY, 60), gen(MIREL_GEN_REVERBSEND, 300), gen(MIREL_GEN_VOLENVRELEASE, -2400),
        gen(MIREL_GEN_SAMPLEMODE, 0), gen(MIREL_GEN_SAMPLEID, s_drum)}, {}}}});
    // The 24-bit saw, looped, with a low resonant filter opened by the modulation envelope.
    const int i_saw = sf2.add_instrument({"saw", {{{
        gen(MIREL_GEN_FILTERFC, 4000), gen(MIREL_GEN_FILTERQ, 200), gen(MIREL_GEN_MODENVTOFILTERFC, 3000),
        gen(MIREL_GEN_MODENVDECAY, -1000), gen(MIREL_GEN_MODENVSUSTAIN, 1000), gen(MIREL_GEN_MODENVTOPITCH, -50),
        gen(MIREL_GEN_VOLENVRELEASE, -1500), gen(MIREL_GEN_SAMPLEMODE, 1), gen(MIREL_GEN_SAMPLEID, s_saw)},
        filter_mods}}});
    // The stereo pad: both halves of the pair, panned apart, with a slow attack and chorus.
    const int i_pad = sf2.add_instrument({"pad", {
        {{gen(MIREL_GEN_PAN, -500), gen(MIREL_GEN_VOLENVATTACK, -1800), gen(MIREL_GEN_VOLENVRELEASE, -600),
          gen(MIREL_GEN_CHORUSSEND, 400), gen(MIREL_GEN_SAMPLEMODE, 1), gen(MIREL_GEN_SAMPLEID, s_left)}, {}},
        {{gen(MIREL_GEN_PAN, 500), gen(MIREL_GEN_VOLENVATTACK, -1800), gen(MIREL_GEN_VOLENVRELEASE, -600),
          gen(MIREL_GEN_CHORUSSEND, 400), gen(MIREL_GEN_SAMPLEMODE, 1), gen(MIREL_GEN_SAMPLEID, s_right)}, {}},
    }});

    sf2.add_preset({"lead", 0, 0, {{{gen(MIREL_GEN_INSTRUMENT, i_lead)}, {}}}});
    sf2.add_preset({"saw", 1, 0, {{{gen(MIREL_GEN_INSTRUMENT, i_saw)}, {}}}});
    sf2.add_preset({"pad", 2, 0, {{{gen(MIREL_GEN_INSTRUMENT, i_pad)}, {}}}});
    // A preset-level offset on top of the instrument's: a brighter, detuned lead.
    sf2.add_preset({"bright lead", 3, 0, {{{gen(MIREL_GEN_FILTERFC, 600), gen(MIREL_GEN_FINETUNE, 13),
                                             gen(MIREL_GEN_INSTRUMENT, i_lead)}, {}}}});
    sf2.add_preset({"drums", 0, 128, {{{gen(MIREL_GEN_INSTRUMENT, i_drum)}, {}}}});
    return sf2.build();
}

namespace
{

using ev = ref_event;

// Every channel starts with a program, an interpolation method and sends.
void setup(std::vector<RefMessage> &m, int chan, int program, int interp, int reverb, int chorus)
{
    m.push_back({0, ev::program, chan, program, 0});
    m.push_back({0, ev::interpolation, chan, interp, 0});
    m.push_back({0, ev::control, chan, 91, reverb});
    m.push_back({0, ev::control, chan, 93, chorus});
}

void note(std::vector<RefMessage> &m, int frame, int length, int chan, int key, int velocity)
{
    m.push_back({frame, ev::note_on, chan, key, velocity});
    m.push_back({frame + length, ev::note_off, chan, key, 0});
}

// @p count controller (or bend, with @p cc -1) values from @p from to @p to over the frames.
void sweep(std::vector<RefMessage> &m, int chan, int cc, int from, int to, int first, int last, int count)
{
    for (int i = 0; i < count; i++) {
        const int frame = first + (last - first) * i / (count - 1);
        const int value = from + (to - from) * i / (count - 1);
        if (cc < 0)
            m.push_back({frame, ev::bend, chan, value, 0});
        else
            m.push_back({frame, ev::control, chan, cc, value});
    }
}

} // namespace

std::vector<ReferenceSong> reference_songs()
{
    std::vector<ReferenceSong> songs;

    // Two resonant leads, 4-point and 7-point interpolation: the cutoff swept by CC 74, the
    // resonance by CC 71, a pitch bend up and back, vibrato deepened by the modulation wheel.
    {
        std::vector<RefMessage> m;
        setup(m, 0, 0, 4, 40, 20);
        setup(m, 1, 3, 7, 70, 0);
        const int keys[] = {69, 72, 76, 74, 71, 67, 64, 69};
        for (int i = 0; i < 8; i++)
            note(m, 1000 + i * 3600, 3000, 0, keys[i], 40 + 11 * i);
        note(m, 500, 20000, 1, 57, 100);
        note(m, 21000, 9000, 1, 62, 60);
        sweep(m, 0, 74, 0, 127, 0, 30000, 60);
        sweep(m, 0, 71, 0, 127, 4000, 26000, 23);
        sweep(m, 1, 74, 127, 20, 2000, 24000, 45);
        sweep(m, 1, -1, 8192, 12000, 6000, 12000, 31);
        sweep(m, 1, -1, 12000, 4000, 12500, 19000, 31);
        sweep(m, 0, 1, 0, 127, 15000, 30000, 16);
        m.push_back({25000, ev::control, 0, 64, 127}); // the pedal holds the last notes
        songs.push_back({"leads", true, m});
    }
    // Drums (unlooped, no interpolation) under the 24-bit saw with linear interpolation and its
    // 16-bit-like twin with none; no effects.
    {
        std::vector<RefMessage> m;
        setup(m, 9, 0, 0, 0, 0);
        setup(m, 2, 1, 1, 0, 0);
        setup(m, 3, 1, 0, 0, 0);
        for (int i = 0; i < 24; i++)
            note(m, i * 1378, 600, 9, 36 + (i * 7) % 24, 60 + (i * 13) % 60);
        const int bass[] = {33, 33, 40, 38, 36, 33};
        for (int i = 0; i < 6; i++) {
            note(m, i * 5512, 4000, 2, bass[i], 110);
            note(m, i * 5512 + 2756, 2000, 3, bass[i] + 24, 70);
        }
        sweep(m, 2, 74, 30, 110, 0, 33000, 30);
        sweep(m, 3, -1, 8192, 0, 20000, 28000, 20);
        songs.push_back({"drums_saw", false, m});
    }
    // The stereo pad: chords with expression swells, pan moving, the sustain pedal, much
    // reverb and chorus; all four interpolation methods on four channels.
    {
        std::vector<RefMessage> m;
        const int methods[] = {0, 1, 4, 7};
        for (int c = 0; c < 4; c++) {
            setup(m, 4 + c, 2, methods[c], 100, 90);
            m.push_back({0, ev::control, 4 + c, 10, 16 + 32 * c});
            m.push_back({0, ev::control, 4 + c, 64, 127});
        }
        const int chords[3][4] = {{55, 59, 62, 66}, {52, 55, 59, 64}, {57, 60, 64, 67}};
        for (int k = 0; k < 3; k++)
            for (int c = 0; c < 4; c++)
                note(m, 200 + k * 9000 + c * 300, 7000, 4 + c, chords[k][c] + (c == 3 ? 12 : 0), 90 - 5 * c);
        for (int c = 0; c < 4; c++) {
            sweep(m, 4 + c, 11, 40, 127, 0, 15000, 12);
            sweep(m, 4 + c, 11, 127, 60, 15000, 30000, 12);
            sweep(m, 4 + c, 10, 16 + 32 * c, 111 - 32 * c, 5000, 25000, 10);
            m.push_back({27000, ev::control, 4 + c, 64, 0});
        }
        songs.push_back({"stereo_pad", true, m});
    }
    // Everything at once, 20 notes deep, with bends on every channel and a program change.
    {
        std::vector<RefMessage> m;
        setup(m, 0, 0, 7, 60, 40);
        setup(m, 1, 1, 4, 30, 60);
        setup(m, 2, 2, 1, 90, 90);
        setup(m, 9, 0, 4, 50, 0);
        for (int i = 0; i < 40; i++) {
            const int chan = i % 3;
            note(m, 300 + i * 700, 2500 + (i % 5) * 1500, chan, 48 + (i * 5) % 30, 50 + (i * 17) % 70);
        }
        for (int i = 0; i < 30; i++)
            note(m, i * 1100, 500, 9, 40 + i % 10, 100);
        for (int c = 0; c < 3; c++) {
            sweep(m, c, -1, 8192, 8192 + 3000 - 2000 * c, 2000, 16000, 24);
            sweep(m, c, 74, 127, 0, 0, 30000, 30);
            sweep(m, c, 71, 127, 0, 0, 30000, 15);
        }
        m.push_back({16500, ev::program, 1, 3, 0});
        m.push_back({17000, ev::control, 0, 1, 100});
        songs.push_back({"ensemble", true, m});
    }
    for (ReferenceSong &song : songs)
        std::stable_sort(song.messages.begin(), song.messages.end(),
                         [](const RefMessage &a, const RefMessage &b) { return a.frame < b.frame; });
    return songs;
}

namespace
{

// A synthesizer at the reference rate with the SoundFont loaded; it renders in calls of 64
// frames, before each of which @p before runs with the call's first frame and length (false
// stops with nothing rendered); @p done runs before the synthesizer is deleted.
template <typename F, typename G>
std::vector<float> render_reference(const std::string &sf2_path, bool effects, F &&before, G &&done)
{
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setnum(settings, "synth.sample-rate", reference_sample_rate);
    mirel_settings_setint(settings, "synth.reverb.active", effects ? 1 : 0);
    mirel_settings_setint(settings, "synth.chorus.active", effects ? 1 : 0);
    mirel_settings_setnum(settings, "synth.gain", 0.5);
    mirel_synth_t *synth = new_mirel_synth(settings);
    std::vector<float> out;
    if (synth != nullptr && mirel_synth_sfload(synth, sf2_path.c_str(), 1) != MIREL_FAILED) {
        constexpr int block = 64;
        std::vector<float> left(block), right(block);
        for (int frame = 0; frame < reference_frames; frame += block) {
            const int n = std::min(block, reference_frames - frame);
            if (!before(synth, frame, n)) {
                out.clear();
                break;
            }
            mirel_synth_write_float(synth, n, left.data(), 0, 1, right.data(), 0, 1);
            for (int i = 0; i < n; i++) {
                out.push_back(left[static_cast<size_t>(i)]);
                out.push_back(right[static_cast<size_t>(i)]);
            }
        }
    }
    done();
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
    return out;
}

} // namespace

std::vector<float> render_reference_song(const std::string &sf2_path, const ReferenceSong &song)
{
    // Messages take effect at the start of the call that contains their frame.
    size_t next = 0;
    return render_reference(sf2_path, song.effects, [&](mirel_synth_t *synth, int frame, int n) {
        for (; next < song.messages.size() && song.messages[next].frame < frame + n; next++) {
            const RefMessage &msg = song.messages[next];
            switch (msg.kind) {
            case ev::note_on: mirel_synth_noteon(synth, msg.chan, msg.a, msg.b); break;
            case ev::note_off: mirel_synth_noteoff(synth, msg.chan, msg.a); break;
            case ev::control: mirel_synth_cc(synth, msg.chan, msg.a, msg.b); break;
            case ev::bend: mirel_synth_pitch_bend(synth, msg.chan, msg.a); break;
            case ev::program: mirel_synth_program_change(synth, msg.chan, msg.a); break;
            case ev::bank: mirel_synth_bank_select(synth, msg.chan, msg.a); break;
            case ev::interpolation: mirel_synth_set_interp_method(synth, msg.chan, msg.a); break;
            }
        }
        return true;
    }, [] {});
}

std::vector<float> render_reference_file(const std::string &sf2_path, const std::string &midi_path)
{
    mirel_player_t *player = nullptr;
    return render_reference(sf2_path, true, [&](mirel_synth_t *synth, int frame, int) {
        if (frame == 0) {
            player = new_mirel_player(synth);
            return player != nullptr && mirel_player_add(player, midi_path.c_str()) == MIREL_OK &&
                   mirel_player_play(player) == MIREL_OK;
        }
        return true;
    }, [&] { delete_mirel_player(player); });
}

} // namespace mirel_test
