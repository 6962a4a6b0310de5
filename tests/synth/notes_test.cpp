// The first audible notes: a host SoundFont playing a generated sine, measured from the
// rendered output — pitch, pitch bend and its range, the volume, expression, pan and balance
// curves of the default modulators, polyphony and stealing, note cut, pedals and exclusive
// classes.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/conv.h"
#include "engine/voice.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "support/render_probe.h"
#include "synth/synth.h"

namespace {

using mirel_test::LogTest;

constexpr int kRate = 44100;

class NotesTest : public LogTest {
protected:
    void SetUp() override { create(); }
    void TearDown() override { destroy(); }

    void create(int polyphony = 256, int note_cut = 0, const char *important = "")
    {
        destroy();
        settings = new_mirel_settings();
        mirel_settings_setint(settings, "synth.polyphony", polyphony);
        mirel_settings_setint(settings, "synth.note-cut", note_cut);
        mirel_settings_setstr(settings, "synth.overflow.important-channels", important);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
        font = std::make_unique<mirel_test::HostSoundFont>();
        mirel_test::HostPreset sine;
        sine.name = "sine";
        sine.data = mirel_test::sine_period(441); // 100 Hz at the root key
        sine.root_key = 69;
        font->add_preset(sine);
        mirel_test::HostPreset drum = sine;
        drum.name = "drum";
        drum.bank = 128;
        font->add_preset(drum);
        // Two presets whose samples share exclusive class 3.
        mirel_test::HostPreset hat = sine;
        hat.name = "hat";
        hat.program = 1;
        hat.gens[57] = 3.0f; // exclusive class
        font->add_preset(hat);
        ASSERT_GT(mirel_synth_add_sfont(synth, font->sfont()), 0);
        log.clear();
    }

    void destroy()
    {
        delete_mirel_synth(synth);
        synth = nullptr;
        font.reset();
        extra.reset();
        delete_mirel_settings(settings);
        settings = nullptr;
    }

    // Renders @p frames frames of both channels.
    void render(int frames, std::vector<float> &left, std::vector<float> &right)
    {
        left.assign(static_cast<size_t>(frames), 0.0f);
        right.assign(static_cast<size_t>(frames), 0.0f);
        ASSERT_EQ(mirel_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1), MIREL_OK);
    }

    double frequency_of_note(int key)
    {
        std::vector<float> l, r;
        render(kRate / 2, l, r);
        (void)key;
        return mirel_test::zero_crossing_frequency(l, kRate, 2048);
    }

    // RMS over the second half of @p frames, which must hold whole periods of the 441-frame
    // sine so that the phase does not move the figure.
    double rms_after(int frames)
    {
        std::vector<float> l, r;
        render(frames, l, r);
        return mirel_test::rms(l, static_cast<size_t>(frames / 2));
    }

    int playing_voices()
    {
        mirel_voice_t *list[64];
        mirel_synth_get_voicelist(synth, list, 64, -1);
        int n = 0;
        while (n < 64 && list[n])
            n++;
        return n;
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    std::unique_ptr<mirel_test::HostSoundFont> font;
    std::unique_ptr<mirel_test::HostSoundFont> extra; // outlives the synthesizer, like font
};

// The sample: one period of 441 frames at 44100 Hz, root key 69, so key 69 plays it at
// 100 Hz and every other pitch scales that.
double expected_hz(double cents)
{
    return 100.0 * mirel_conv_cents_to_hz(cents) / 440.0;
}

TEST_F(NotesTest, KeyAtTheRootPlaysTheSampleAsRecorded)
{
    // A sample of 100 frames per period at root 69 sounds at 441 Hz; check it exactly too.
    extra = std::make_unique<mirel_test::HostSoundFont>("exact.sf2");
    mirel_test::HostSoundFont &exact = *extra;
    mirel_test::HostPreset p;
    p.name = "a440";
    p.program = 5;
    p.data = mirel_test::sine_period(100);
    p.sample_rate = 44000; // 440 periods per second of sample data
    exact.add_preset(p);
    mirel_synth_add_sfont(synth, exact.sfont());
    mirel_synth_program_change(synth, 0, 5);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 69, 100), MIREL_OK);
    double f = frequency_of_note(69);
    EXPECT_NEAR(f, 440.0, 440.0 * 0.001);
}

struct bend_case {
    int sensitivity; // semitones; -1 keeps the default
    int bend;
    double cents; // the whole cents the note sounds at
};

TEST_F(NotesTest, PitchBendThroughTheDefaultModulator)
{
    // Pitch wheel modulator: 12700 × (bend - 8192)/8192 × sensitivity/128 cents, and the
    // voice's pitch is converted in whole cents.
    auto bend_cents = [](int bend, int sens) {
        return std::trunc(6900.0 + 12700.0 * (bend - 8192) / 8192.0 * sens / 128.0);
    };
    const bend_case cases[] = {
        {-1, 8192, 6900.0},
        {-1, 16383, bend_cents(16383, 2)}, // 198.4 cents up: 7098
        {-1, 0, bend_cents(0, 2)},
        {12, 16383, bend_cents(16383, 12)}, // an octave minus a little: about 875 Hz for 440
    };
    EXPECT_EQ(bend_cents(16383, 2), 7098.0);
    EXPECT_NEAR(mirel_conv_cents_to_hz(bend_cents(16383, 12)), 875.0, 1.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bend);
        create();
        if (c.sensitivity >= 0) {
            // RPN 0 through data entry.
            mirel_synth_cc(synth, 0, 101, 0);
            mirel_synth_cc(synth, 0, 100, 0);
            mirel_synth_cc(synth, 0, 6, c.sensitivity);
            mirel_synth_cc(synth, 0, 38, 0);
        }
        ASSERT_EQ(mirel_synth_pitch_bend(synth, 0, c.bend), MIREL_OK);
        ASSERT_EQ(mirel_synth_noteon(synth, 0, 69, 100), MIREL_OK);
        double f = frequency_of_note(69);
        EXPECT_NEAR(f, expected_hz(c.cents), expected_hz(c.cents) * 0.001);
    }
    // The same bend reaches a sounding note.
    create();
    mirel_synth_noteon(synth, 0, 69, 100);
    frequency_of_note(69);
    mirel_synth_pitch_bend(synth, 0, 16383);
    EXPECT_NEAR(frequency_of_note(69), expected_hz(7098.0), expected_hz(7098.0) * 0.001);
}

TEST_F(NotesTest, VolumeAndExpressionFollowTheSquareLaw)
{
    // The default CC 7 and CC 11 modulators attenuate by 400 log10(127 / v) cB: an amplitude
    // of (v / 127)^2 (the attenuation is applied in whole centibels).
    mirel_synth_cc(synth, 0, 7, 127);
    mirel_synth_noteon(synth, 0, 69, 127);
    double full = rms_after(441 * 20);
    ASSERT_GT(full, 0.01);
    for (int controller : {7, 11}) {
        for (int v : {100, 64, 20}) {
            SCOPED_TRACE(std::to_string(controller) + " = " + std::to_string(v));
            mirel_synth_cc(synth, 0, controller, v);
            double level = rms_after(441 * 20);
            double want = std::pow(v / 127.0, 2.0);
            EXPECT_NEAR(level / full, want, want * 0.012) << "within the whole-centibel step";
            mirel_synth_cc(synth, 0, controller, 127);
        }
    }
}

TEST_F(NotesTest, PanAndBalanceMoveEnergyBetweenChannels)
{
    struct pan_case {
        int controller, value;
        double left_share; // of the total energy
    } cases[] = {
        {10, 64, 0.5}, {10, 0, 1.0}, {10, 127, 0.0}, {10, 32, 0.0}, // 32: somewhere left of centre
        {8, 0, 1.0},   {8, 127, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.controller) + " = " + std::to_string(c.value));
        create();
        mirel_synth_cc(synth, 0, c.controller, c.value);
        mirel_synth_noteon(synth, 0, 69, 110);
        std::vector<float> l, r;
        render(441 * 20, l, r);
        double el = std::pow(mirel_test::rms(l, 441 * 10), 2.0), er = std::pow(mirel_test::rms(r, 441 * 10), 2.0);
        ASSERT_GT(el + er, 0.0);
        double share = el / (el + er);
        if (c.controller == 10 && c.value == 32) {
            EXPECT_GT(share, 0.6);
            EXPECT_LT(share, 1.0);
        } else {
            EXPECT_NEAR(share, c.left_share, 0.01);
        }
    }
}

TEST_F(NotesTest, SecondNoteStealsTheOnlyVoiceAndAThirdFails)
{
    create(1);
    ASSERT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    std::vector<float> l, r;
    render(256, l, r);
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 64, 100), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_DEBUG, "Polyphony exceeded, trying to kill a voice"));
    ASSERT_EQ(log.count(MIREL_LOG_DEBUG, "Killing voice 0, index 0, chan 0, key 60 "), 1);
    // The stopped rendering voice has not been reported back yet: nothing can be stolen.
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 67, 100), MIREL_FAILED) << "this preset reports the missing voice";
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "Failed to allocate a synthesis process. (chan=0,key=67)"), 1);
    EXPECT_EQ(font->noteons, 3);
    EXPECT_EQ(playing_voices(), 1);
    // After a render the old rendering voice is finished; the new note still sounds.
    render(256, l, r);
    EXPECT_GT(mirel_test::peak(l, 128), 0.0);
    mirel_voice_t *list[2];
    mirel_synth_get_voicelist(synth, list, 2, -1);
    EXPECT_EQ(mirel_voice_get_key(list[0]), 64);
}

TEST_F(NotesTest, ReleasedNotesAreStolenBeforeHeldOnesAndDrumsAreProtected)
{
    // The age term is the weight divided by the voice's age in seconds: let the notes age a
    // second or two so that it no longer outweighs the others.
    create(3);
    std::vector<float> l, r;
    mirel_synth_noteon(synth, 0, 60, 100); // id 0: held
    mirel_synth_noteon(synth, 0, 62, 100); // id 1: released below
    mirel_synth_noteon(synth, 9, 36, 100); // id 2: drum, held
    render(kRate * 2, l, r);
    mirel_synth_noteoff(synth, 0, 62);
    render(64, l, r);
    mirel_synth_noteon(synth, 0, 64, 100);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Killing voice 1, index 1, chan 0, key 62 "), 1);
    render(kRate, l, r);
    // Of a held melodic note and a held drum, the melodic one goes.
    mirel_synth_noteon(synth, 0, 65, 100);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Killing voice 0, index 0, chan 0, key 60 "), 1);
}

TEST_F(NotesTest, ImportantChannelsAreProtected)
{
    create(2, 0, "2");
    std::vector<float> l, r;
    mirel_synth_noteon(synth, 1, 60, 100); // important
    mirel_synth_noteon(synth, 0, 62, 100);
    render(kRate * 2, l, r);
    mirel_synth_noteon(synth, 0, 64, 100);
    EXPECT_EQ(log.count(MIREL_LOG_DEBUG, "Killing voice 1, index 1, chan 0, key 62 "), 1);
}

TEST_F(NotesTest, NoteCutModes)
{
    struct cut_case {
        int mode, chan;
        bool old_voice_stopped; // stopped at once rather than released
    } cases[] = {{0, 0, false}, {0, 9, false}, {1, 0, false}, {1, 9, true}, {2, 0, true}, {2, 9, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " on channel " + std::to_string(c.chan));
        create(256, c.mode);
        std::vector<float> l, r;
        mirel_synth_noteon(synth, c.chan, 60, 100);
        render(128, l, r);
        mirel_voice_t *first = synth->voices[0];
        mirel_synth_noteon(synth, c.chan, 60, 100);
        render(128, l, r);
        mirel_synth_get_active_voice_count(synth); // takes back what the mixer finished
        if (c.old_voice_stopped)
            EXPECT_FALSE(mirel_voice_is_playing(first)) << "stopped and already finished";
        else
            EXPECT_TRUE(mirel_voice_is_playing(first) && !mirel_voice_is_on(first)) << "released, still sounding";
        EXPECT_TRUE(mirel_voice_is_on(synth->voices[1]));
    }
}

TEST_F(NotesTest, RepeatedKeyUnderSustainAddsAVoice)
{
    mirel_synth_cc(synth, 0, 64, 127);
    mirel_synth_noteon(synth, 0, 60, 100);
    mirel_synth_noteon(synth, 0, 60, 100);
    EXPECT_EQ(playing_voices(), 2);
    EXPECT_TRUE(mirel_voice_is_sustained(synth->voices[0]));
    mirel_synth_cc(synth, 0, 64, 0);
    EXPECT_FALSE(mirel_voice_is_on(synth->voices[0]));
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[1]));
}

TEST_F(NotesTest, SostenutoHoldsOnlyNotesStartedBeforeIt)
{
    mirel_synth_noteon(synth, 0, 60, 100);
    mirel_synth_cc(synth, 0, 66, 127);
    mirel_synth_noteon(synth, 0, 64, 100);
    mirel_synth_noteoff(synth, 0, 60);
    mirel_synth_noteoff(synth, 0, 64);
    EXPECT_TRUE(mirel_voice_is_sostenuto(synth->voices[0]));
    EXPECT_FALSE(mirel_voice_is_sostenuto(synth->voices[1]));
    EXPECT_FALSE(mirel_voice_is_on(synth->voices[1]));
    mirel_synth_cc(synth, 0, 66, 0);
    EXPECT_FALSE(mirel_voice_is_on(synth->voices[0]));
}

TEST_F(NotesTest, ExclusiveClassSparesVoicesOfTheSameNote)
{
    mirel_synth_program_change(synth, 0, 1);
    // The same note-on starting two voices of the class: both sound.
    mirel_synth_start(synth, 77, font->sfont() ? mirel_synth_get_channel_preset(synth, 0) : nullptr, 0, 0, 60, 100);
    mirel_synth_start(synth, 77, mirel_synth_get_channel_preset(synth, 0), 0, 0, 62, 100);
    EXPECT_EQ(playing_voices(), 2);
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[0]));
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[1]));
    // A later note of the class ends both, with a fast release (-2000 timecents).
    mirel_synth_noteon(synth, 0, 64, 100);
    std::vector<float> l, r;
    render(kRate, l, r);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 1);
    EXPECT_FALSE(mirel_voice_is_playing(synth->voices[0]));
    EXPECT_FALSE(mirel_voice_is_playing(synth->voices[1]));
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[2]));
    // Other channels are not affected.
    mirel_synth_program_change(synth, 1, 1);
    mirel_synth_noteon(synth, 1, 64, 100);
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[2]));
}

TEST_F(NotesTest, StopByIdAndVoiceList)
{
    mirel_preset_t *preset = mirel_synth_get_channel_preset(synth, 0);
    ASSERT_EQ(mirel_synth_start(synth, 500, preset, 0, 0, 60, 90), MIREL_OK);
    ASSERT_EQ(mirel_synth_start(synth, 501, preset, 0, 0, 62, 90), MIREL_OK);
    mirel_voice_t *list[4];
    mirel_synth_get_voicelist(synth, list, 4, 500);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(mirel_voice_get_id(list[0]), 500u);
    EXPECT_EQ(list[1], nullptr);
    mirel_synth_get_voicelist(synth, list, 4, -1);
    EXPECT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(mirel_synth_stop(synth, 999), MIREL_OK);
    EXPECT_EQ(mirel_synth_stop(synth, 500), MIREL_OK);
    EXPECT_FALSE(mirel_voice_is_on(synth->voices[0]));
    EXPECT_TRUE(mirel_voice_is_on(synth->voices[1]));
    EXPECT_EQ(mirel_synth_start(synth, 1, preset, 0, 0, 60, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_start(synth, 1, preset, 0, 16, 60, 10), MIREL_FAILED);
}

TEST_F(NotesTest, MessagesOnDisabledChannelsAreDropped)
{
    ASSERT_EQ(mirel_synth_reset_basic_channel(synth, -1), MIREL_OK);
    EXPECT_EQ(mirel_synth_noteon(synth, 3, 60, 100), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_INFO, "Channel 3 is disabled, event dropped!"), 1);
    EXPECT_EQ(mirel_synth_system_reset(synth), MIREL_OK);
    EXPECT_EQ(mirel_synth_noteon(synth, 3, 60, 100), MIREL_OK);
}

TEST_F(NotesTest, NoteOffOfASilentKeyFailsAndVelocityZeroIsANoteOff)
{
    EXPECT_EQ(mirel_synth_noteoff(synth, 0, 60), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 0), MIREL_FAILED);
    mirel_synth_noteon(synth, 0, 60, 100);
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 0), MIREL_OK);
    EXPECT_FALSE(mirel_voice_is_on(synth->voices[0]));
}

TEST_F(NotesTest, ProgramChangeFallsBackAndSaysSo)
{
    mirel_synth_bank_select(synth, 0, 3);
    EXPECT_EQ(mirel_synth_program_change(synth, 0, 1), MIREL_OK);
    EXPECT_EQ(log.count(MIREL_LOG_WARN,
                        "Instrument not found on channel 0 [bank=3 prog=1], substituted [bank=0 prog=1]"),
              1);
    int sfont, bank, prog;
    mirel_synth_get_program(synth, 0, &sfont, &bank, &prog);
    EXPECT_EQ(bank, 3);
    EXPECT_EQ(prog, 1);
    EXPECT_STREQ(mirel_preset_get_name(mirel_synth_get_channel_preset(synth, 0)), "hat");

    mirel_synth_program_change(synth, 0, 9); // neither (3, 9) nor (0, 9): program 0 of bank 0
    EXPECT_EQ(log.count(MIREL_LOG_WARN,
                        "Instrument not found on channel 0 [bank=3 prog=9], substituted [bank=0 prog=0]"),
              1);
    mirel_synth_bank_select(synth, 1, 128);
    mirel_synth_program_change(synth, 1, 40);
    EXPECT_STREQ(mirel_preset_get_name(mirel_synth_get_channel_preset(synth, 1)), "sine");

    mirel_synth_remove_sfont(synth, font->sfont());
    log.clear();
    mirel_synth_program_change(synth, 2, 4);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "No preset found on channel 2 [bank=0 prog=4]"), 1);
    EXPECT_EQ(mirel_synth_noteon(synth, 2, 60, 100), MIREL_FAILED);

    EXPECT_EQ(mirel_synth_unset_program(synth, 4), MIREL_OK);
    mirel_synth_get_program(synth, 4, &sfont, &bank, &prog);
    EXPECT_EQ(prog, 0);
    EXPECT_EQ(mirel_synth_get_channel_preset(synth, 4), nullptr);
    mirel_synth_add_sfont(synth, font->sfont());
}

TEST_F(NotesTest, ProgramSelectByNameAndPinning)
{
    EXPECT_EQ(mirel_synth_program_select_by_sfont_name(synth, 0, "host.sf2", 0, 1), MIREL_OK);
    EXPECT_STREQ(mirel_preset_get_name(mirel_synth_get_channel_preset(synth, 0)), "hat");
    EXPECT_EQ(mirel_synth_program_select_by_sfont_name(synth, 0, "other.sf2", 0, 1), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR,
                        "There is no preset with bank number 0 and preset number 1 in SoundFont other.sf2"),
              1);
    int id = mirel_sfont_get_id(font->sfont());
    font->notifications.clear();
    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 1), 0);
    EXPECT_EQ(mirel_synth_unpin_preset(synth, id, 0, 1), 0);
    ASSERT_EQ(font->notifications.size(), 2u);
    EXPECT_EQ(font->notifications[0], std::make_pair(3, -1));
    EXPECT_EQ(font->notifications[1], std::make_pair(4, -1));
    EXPECT_EQ(mirel_synth_pin_preset(synth, id, 0, 99), MIREL_FAILED);
}

TEST_F(NotesTest, ArgumentRanges)
{
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 128, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_noteon(synth, 16, 60, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_noteon(synth, -1, 60, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_pitch_bend(synth, 0, 16384), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_pitch_wheel_sens(synth, 0, 73), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_pitch_wheel_sens(synth, 0, 12), MIREL_OK);
    int v = 0;
    mirel_synth_get_pitch_wheel_sens(synth, 0, &v);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(mirel_synth_key_pressure(synth, 0, 60, 128), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_channel_pressure(synth, 0, -1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_program_change(synth, 0, 129), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_bank_select(synth, 0, 16384), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_all_notes_off(synth, -2), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_cc(synth, 0, 7, nullptr), MIREL_FAILED);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(NotesTest, VerboseLogsTheMessages)
{
    mirel_settings_setint(settings, "synth.verbose", 1);
    mirel_synth_t *verbose = new_mirel_synth(settings);
    mirel_synth_add_sfont(verbose, font->sfont());
    log.clear();
    mirel_synth_noteon(verbose, 0, 60, 100);
    mirel_synth_pitch_bend(verbose, 0, 9000);
    mirel_synth_program_change(verbose, 0, 0);
    mirel_synth_system_reset(verbose);
    bool saw_noteon = false;
    for (const auto &e : log.entries())
        if (e.level == MIREL_LOG_INFO && e.text.rfind("noteon\t0\t60\t100\t", 0) == 0)
            saw_noteon = true;
    EXPECT_TRUE(saw_noteon);
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "pitchb\t\t0\t9000"));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "prog\t\t0\t0\t0"));
    EXPECT_TRUE(log.contains(MIREL_LOG_INFO, "=== systemreset ==="));
    mirel_synth_remove_sfont(verbose, font->sfont());
    delete_mirel_synth(verbose);
}

} // namespace

namespace {

// When the event queue is full the voice's start waits on the control side and reaches the
// mixer once the rendering side has made room: the note sounds, late, and its voice comes back
// when it ends like any other.
TEST_F(NotesTest, VoiceWhoseStartFindsTheQueueFullStillSounds)
{
    create(1); // an event queue of 64 events
    // Fill the queue with cheap events, holding the frame so that nothing is published.
    mirel_synth_api_enter(synth);
    for (int i = 0; i < 64; i++)
        mirel_synth_set_chorus_on(synth, 1);
    log.clear();
    EXPECT_EQ(mirel_synth_noteon(synth, 0, 60, 100), MIREL_OK);
    EXPECT_TRUE(log.contains(MIREL_LOG_WARN, "Ringbuffer full, try increasing synth.polyphony!"));
    EXPECT_EQ(synth->active_voices, 1);
    EXPECT_TRUE(mirel_voice_is_playing(synth->voices[0]));
    mirel_synth_api_exit(synth);
    std::vector<float> l, r;
    render(256, l, r); // takes the 64 events; the note's events wait for the next publish
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 1); // publishes them
    render(256, l, r);
    EXPECT_GT(mirel_test::peak(l, 128), 0.0);
    // It ends and comes back like any other note.
    EXPECT_EQ(mirel_synth_noteoff(synth, 0, 60), MIREL_OK);
    for (int i = 0; i < 400 && mirel_synth_get_active_voice_count(synth) > 0; i++)
        render(256, l, r);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);
    EXPECT_TRUE(synth->voices[0]->can_access_rvoice);
}

} // namespace
