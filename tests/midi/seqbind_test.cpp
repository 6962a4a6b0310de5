// The synthesizer as a sequencer client: events become synthesizer calls, notes with a duration
// start and end on their ticks in the rendered audio, a repeated note extends the first, the
// render timer processes the sequencer before each block (and lets a block pass while a host
// holds a lock), and the binding goes away cleanly when unregistered, also from inside its own
// render timer.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "midi/midi_event.h"
#include "midi/seq_event.h"
#include "midi/sequencer.h"
#include "mirelsynth.h"
#include "support/host_sfont.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"

namespace {

using mirel_test::LogTest;

constexpr int block = 64;
constexpr double rate = 44100.0;
// Blocks from the start of the shortest release to silence (100 dB down).
constexpr int release_blocks = 12;

// A synthesizer with a sine on bank 0 programs 0 and 5, bank 1 program 3 and the drum bank, each
// with the shortest release, no effects and no minimum note length, so that a note is heard
// exactly while it is on.
struct SineSynth {
    SineSynth()
    {
        mirel_settings_setnum(settings, "synth.gain", 1.0);
        mirel_settings_setint(settings, "synth.reverb.active", 0);
        mirel_settings_setint(settings, "synth.chorus.active", 0);
        mirel_settings_setint(settings, "synth.min-note-length", 0);
        synth = new_mirel_synth(settings);
        mirel_test::HostPreset sine;
        sine.name = "sine";
        sine.data = mirel_test::sine_period(100);
        sine.gens[38] = -12000.0f; // release: the shortest there is
        font.add_preset(sine);
        sine.program = 5;
        font.add_preset(sine);
        sine.bank = 1;
        sine.program = 3;
        font.add_preset(sine);
        sine.bank = 128; // the drum channel's
        sine.program = 0;
        font.add_preset(sine);
        sfont_id = mirel_synth_add_sfont(synth, font.sfont());
    }
    ~SineSynth()
    {
        mirel_synth_remove_sfont(synth, font.sfont());
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    SineSynth(const SineSynth &) = delete;
    SineSynth &operator=(const SineSynth &) = delete;

    // Renders @p blocks blocks and appends their left channel to @p out.
    void render(int blocks, std::vector<float> &out)
    {
        std::vector<float> left(static_cast<size_t>(blocks) * block), right(left.size());
        ASSERT_EQ(mirel_synth_write_float(synth, static_cast<int>(left.size()), left.data(), 0, 1, right.data(), 0, 1),
                  MIREL_OK);
        out.insert(out.end(), left.begin(), left.end());
    }

    mirel_settings_t *settings = new_mirel_settings();
    mirel_synth_t *synth = nullptr;
    mirel_test::HostSoundFont font;
    int sfont_id = 0;
};

// The index of the first sample where @p a and @p b differ (or one ends), −1 when equal.
long first_difference(const std::vector<float> &a, const std::vector<float> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// What a host gets that calls the synthesizer itself: each action runs once the blocks before
// its block have been rendered. @p blocks blocks in all, the left channel.
std::vector<float> reference(int blocks, const std::vector<std::pair<int, std::function<void(mirel_synth_t *)>>> &actions)
{
    SineSynth s;
    std::vector<float> out;
    for (const auto &action : actions) {
        s.render(action.first - static_cast<int>(out.size()) / block, out);
        action.second(s.synth);
    }
    s.render(blocks - static_cast<int>(out.size()) / block, out);
    return out;
}

// The synthesizer above with a sequencer at 1000 ticks per second.
class SequencerBinding : public LogTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(synth, nullptr);
        ASSERT_GT(sfont_id, 0);
    }
    void TearDown() override { delete_mirel_sequencer(seq); }

    // Binds the synthesizer before anything is rendered: the render timer starts at frame 0.
    short bind()
    {
        short id = mirel_sequencer_register_mirelsynth(seq, synth);
        EXPECT_GT(id, 0);
        return id;
    }

    // Renders @p blocks more blocks; the left channel is kept in `audio`.
    void render_blocks(int blocks) { s.render(blocks, audio); }
    void render_until_block(int b) { render_blocks(b - static_cast<int>(audio.size()) / block); }

    // The block before which the render timer first processes tick @p tick: its milliseconds
    // (frames rendered since the binding, truncated) have reached the tick.
    static int block_reaching(unsigned int tick)
    {
        int b = 0;
        while (tick_before(b) < tick)
            b++;
        return b;
    }

    // The tick the render timer processes before block @p b.
    static unsigned int tick_before(int b)
    {
        return static_cast<unsigned int>(static_cast<double>(b) * block * 1000.0 / rate);
    }

    double block_peak(int b) const
    {
        double p = 0.0;
        for (int i = b * block; i < (b + 1) * block && i < static_cast<int>(audio.size()); i++)
            p = std::max(p, std::fabs(static_cast<double>(audio[static_cast<size_t>(i)])));
        return p;
    }
    bool audible(int b) const { return block_peak(b) > 0.05; }
    bool silent(int b) const { return block_peak(b) < 1e-5; }
    int first_audible_block() const
    {
        for (int b = 0; b < static_cast<int>(audio.size()) / block; b++)
            if (!silent(b))
                return b;
        return -1;
    }
    int last_audible_block() const
    {
        for (int b = static_cast<int>(audio.size()) / block - 1; b >= 0; b--)
            if (!silent(b))
                return b;
        return -1;
    }

    void send_at(mirel_event_t evt, short dest, unsigned int tick)
    {
        mirel_event_set_dest(&evt, dest);
        ASSERT_EQ(mirel_sequencer_send_at(seq, &evt, tick, 1), MIREL_OK);
    }
    static mirel_event_t note(int channel, short key, short vel, unsigned int duration)
    {
        mirel_event_t evt;
        mirel_event_clear(&evt);
        mirel_event_note(&evt, channel, key, vel, duration);
        return evt;
    }

    // Whether a voice of (channel, key) is on (playing and not released).
    bool key_on(int channel, int key)
    {
        mirel_voice_t *voices[64];
        mirel_synth_get_voicelist(synth, voices, 64, -1);
        for (mirel_voice_t *voice : voices) {
            if (voice == nullptr)
                break;
            if (mirel_voice_get_channel(voice) == channel && mirel_voice_get_key(voice) == key &&
                mirel_voice_is_on(voice))
                return true;
        }
        return false;
    }

    SineSynth s;
    mirel_synth_t *synth = s.synth;
    mirel_test::HostSoundFont &font = s.font;
    int sfont_id = s.sfont_id;
    mirel_sequencer_t *seq = new_mirel_sequencer2(0);
    std::vector<float> audio;
};

// The events of a tick go out before the block whose timer first reaches the tick; like
// everything a render timer sends, they apply from the block after it. A note's end is counted
// from the tick of the processing that delivered it. So a note for tick 1000 lasting 500 ticks
// sounds exactly as if a host called note-on once the block reaching tick 1000 was rendered, and
// note-off once the block reaching the end was: each at most one block after its tick.
TEST_F(SequencerBinding, NoteWithDurationEndsAtItsTick)
{
    short id = bind();
    send_at(note(0, 69, 100, 500), id, 1000);
    const int on = block_reaching(1000) + 1;
    const unsigned int end_tick = tick_before(on - 1) + 500;
    const int off = block_reaching(end_tick) + 1;
    render_until_block(off + 2 * release_blocks);
    EXPECT_TRUE(log.entries().empty());
    std::vector<float> expected =
        reference(off + 2 * release_blocks, {{on, [](mirel_synth_t *r) { mirel_synth_noteon(r, 0, 69, 100); }},
                                              {off, [](mirel_synth_t *r) { mirel_synth_noteoff(r, 0, 69); }}});
    EXPECT_EQ(first_difference(audio, expected), -1);
    EXPECT_EQ(first_audible_block(), on);
    for (int b = on; b < off; b++)
        ASSERT_TRUE(audible(b)) << "block " << b;
    EXPECT_LT(last_audible_block(), off + release_blocks);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);
}

// A second note before the first one's end replaces its note-off: the sound goes on without a
// break until the second note's end.
TEST_F(SequencerBinding, RepeatedNoteExtendsTheFirst)
{
    short id = bind();
    send_at(note(0, 69, 100, 500), id, 1000);
    send_at(note(0, 69, 100, 500), id, 1200);
    const int on = block_reaching(1000) + 1, again = block_reaching(1200) + 1;
    const int first_off = block_reaching(tick_before(on - 1) + 500) + 1;
    const int off = block_reaching(tick_before(again - 1) + 500) + 1;
    render_until_block(off + 2 * release_blocks);
    std::vector<float> expected =
        reference(off + 2 * release_blocks, {{on, [](mirel_synth_t *r) { mirel_synth_noteon(r, 0, 69, 100); }},
                                              {again, [](mirel_synth_t *r) { mirel_synth_noteon(r, 0, 69, 100); }},
                                              {off, [](mirel_synth_t *r) { mirel_synth_noteoff(r, 0, 69); }}});
    EXPECT_EQ(first_difference(audio, expected), -1);
    for (int b = on; b < off; b++)
        ASSERT_TRUE(audible(b)) << "block " << b << ", the first note would end at " << first_off;
    EXPECT_LT(last_audible_block(), off + release_blocks);
    EXPECT_EQ(font.noteons, 2);
}

// The same on other keys and channels is no extension: each note ends on its own tick.
TEST_F(SequencerBinding, NotesOnOtherKeysEndOnTheirOwn)
{
    short id = bind();
    send_at(note(0, 69, 100, 100), id, 100);
    send_at(note(0, 70, 100, 300), id, 150);
    send_at(note(1, 69, 100, 300), id, 150);
    render_until_block(block_reaching(200) + 2);
    EXPECT_FALSE(key_on(0, 69));
    EXPECT_TRUE(key_on(0, 70));
    EXPECT_TRUE(key_on(1, 69));
    render_until_block(block_reaching(450) + 2);
    EXPECT_FALSE(key_on(0, 70));
    EXPECT_FALSE(key_on(1, 69));
}

TEST_F(SequencerBinding, NoteOfDurationZeroEndsInTheSameProcessing)
{
    short id = bind();
    send_at(note(0, 69, 100, 0), id, 100);
    const int reached = block_reaching(100);
    render_until_block(reached + 1); // the processing at `reached` ran
    EXPECT_EQ(font.noteons, 1);
    EXPECT_FALSE(key_on(0, 69)) << "released right away";
    render_until_block(reached + 10);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);
    EXPECT_LE(last_audible_block(), reached + 2);
}

// Sending a note at once starts it now; the sender's record comes back as the queued note-off.
TEST_F(SequencerBinding, NoteSentNowComesBackAsItsNoteOff)
{
    short id = bind();
    render_blocks(10);
    mirel_event_t evt = note(0, 69, 100, 50);
    mirel_event_set_dest(&evt, id);
    unsigned int now = mirel_sequencer_get_tick(seq);
    mirel_sequencer_send_now(seq, &evt);
    EXPECT_EQ(mirel_event_get_type(&evt), MIREL_SEQ_NOTEOFF);
    EXPECT_EQ(mirel_event_get_id(&evt), 69); // channel 0 * 128 + key 69
    EXPECT_EQ(evt.time, now + 50);
    EXPECT_EQ(mirel_event_get_key(&evt), 69);
    EXPECT_TRUE(key_on(0, 69));
    render_until_block(block_reaching(now + 50) + 1);
    EXPECT_FALSE(key_on(0, 69));
    EXPECT_EQ(font.noteons, 1);
}

// All notes off ends the notes but keeps them pending: a note struck again afterwards moves its
// end and plays its whole duration, on the channel and on the others.
TEST_F(SequencerBinding, AllNotesOffEndsNotesAndAStruckAgainNotePlaysOn)
{
    struct Case {
        int type;
        int channel;
    };
    for (const Case &c : {Case{MIREL_SEQ_ALLNOTESOFF, 0}, Case{MIREL_SEQ_ALLSOUNDSOFF, 0},
                          Case{MIREL_SEQ_ALLNOTESOFF, -1}}) {
        SCOPED_TRACE(testing::Message() << c.type << " on channel " << c.channel);
        delete_mirel_sequencer(seq);
        seq = new_mirel_sequencer2(0);
        short id = mirel_sequencer_register_mirelsynth(seq, synth);
        unsigned int t = mirel_sequencer_get_tick(seq); // 0: the new binding's clock
        EXPECT_EQ(t, 0u);
        send_at(note(0, 60, 100, 1000), id, 100); // ends at 1100 unless struck again
        send_at(note(1, 62, 100, 1000), id, 100);
        mirel_event_t off;
        mirel_event_clear(&off);
        off.type = c.type;
        off.channel = c.channel;
        send_at(off, id, 300);
        send_at(note(0, 60, 100, 1000), id, 500); // to 1500
        send_at(note(1, 62, 100, 1000), id, 500); // to 1500

        int base = static_cast<int>(audio.size()) / block; // the binding's timer starts here
        auto at = [&](unsigned int tick) { return base + block_reaching(tick) + 2; };
        render_until_block(at(200));
        EXPECT_TRUE(key_on(0, 60));
        EXPECT_TRUE(key_on(1, 62));
        render_until_block(at(400));
        EXPECT_FALSE(key_on(0, 60));
        EXPECT_EQ(key_on(1, 62), c.channel == 0);
        render_until_block(at(1200));
        EXPECT_TRUE(key_on(0, 60)) << "the first note's end must not cut the second";
        EXPECT_TRUE(key_on(1, 62));
        render_until_block(at(1600));
        EXPECT_FALSE(key_on(0, 60));
        EXPECT_FALSE(key_on(1, 62));
    }
    EXPECT_TRUE(log.entries().empty());
}

// After all notes off, a note's queued note-off still reaches the synthesizer when due: here it
// ends a note the host started itself on that key.
TEST_F(SequencerBinding, QueuedNoteOffStillComesAfterAllNotesOff)
{
    short id = bind();
    send_at(note(0, 60, 100, 1000), id, 100); // note-off queued for 1100
    mirel_event_t off;
    mirel_event_clear(&off);
    off.type = MIREL_SEQ_ALLNOTESOFF;
    off.channel = 0;
    send_at(off, id, 300);
    render_until_block(block_reaching(600) + 2);
    EXPECT_FALSE(key_on(0, 60));
    mirel_synth_noteon(synth, 0, 60, 100);
    render_until_block(block_reaching(1000) + 2);
    EXPECT_TRUE(key_on(0, 60));
    render_until_block(block_reaching(1100) + 2);
    EXPECT_FALSE(key_on(0, 60));
    EXPECT_TRUE(log.entries().empty());
}

// Every other type reaches the synthesizer as its call (checked after the next block, when the
// voices have heard of it too).
TEST_F(SequencerBinding, EveryTypeBecomesItsSynthesizerCall)
{
    short id = bind();
    mirel_channel_t *ch = synth->channels[2];
    auto cc = [&](int num) {
        int val = -1;
        mirel_synth_get_cc(synth, 2, num, &val);
        return val;
    };
    auto program = [&] {
        int sf = -1, bank = -1, prog = -1;
        mirel_synth_get_program(synth, 2, &sf, &bank, &prog);
        return std::vector<int>{sf, bank, prog};
    };
    struct Case {
        const char *name;
        std::function<void(mirel_event_t *)> fill;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"note-on", [](mirel_event_t *e) { mirel_event_noteon(e, 2, 64, 90); },
         [&] {
             EXPECT_TRUE(key_on(2, 64));
             EXPECT_EQ(font.last_vel, 90);
         }},
        {"note-off", [](mirel_event_t *e) { mirel_event_noteoff(e, 2, 64); }, [&] { EXPECT_FALSE(key_on(2, 64)); }},
        {"bank select", [](mirel_event_t *e) { mirel_event_bank_select(e, 2, 1); }, [] {}},
        {"program change", [](mirel_event_t *e) { mirel_event_program_change(e, 2, 3); },
         [&] { EXPECT_EQ(program(), (std::vector<int>{sfont_id, 1, 3})); }},
        {"program select",
         [&](mirel_event_t *e) { mirel_event_program_select(e, 2, static_cast<unsigned int>(sfont_id), 0, 5); },
         [&] { EXPECT_EQ(program(), (std::vector<int>{sfont_id, 0, 5})); }},
        {"pitch bend", [](mirel_event_t *e) { mirel_event_pitch_bend(e, 2, 1234); },
         [&] {
             int v = -1;
             mirel_synth_get_pitch_bend(synth, 2, &v);
             EXPECT_EQ(v, 1234);
         }},
        {"wheel sensitivity", [](mirel_event_t *e) { mirel_event_pitch_wheelsens(e, 2, 12); },
         [&] {
             int v = -1;
             mirel_synth_get_pitch_wheel_sens(synth, 2, &v);
             EXPECT_EQ(v, 12);
         }},
        {"modulation", [](mirel_event_t *e) { mirel_event_modulation(e, 2, 11); }, [&] { EXPECT_EQ(cc(1), 11); }},
        {"sustain", [](mirel_event_t *e) { mirel_event_sustain(e, 2, 127); }, [&] { EXPECT_EQ(cc(64), 127); }},
        {"control change", [](mirel_event_t *e) { mirel_event_control_change(e, 2, 74, 33); },
         [&] { EXPECT_EQ(cc(74), 33); }},
        {"pan", [](mirel_event_t *e) { mirel_event_pan(e, 2, 20); }, [&] { EXPECT_EQ(cc(10), 20); }},
        {"volume", [](mirel_event_t *e) { mirel_event_volume(e, 2, 21); }, [&] { EXPECT_EQ(cc(7), 21); }},
        {"reverb send", [](mirel_event_t *e) { mirel_event_reverb_send(e, 2, 22); }, [&] { EXPECT_EQ(cc(91), 22); }},
        {"chorus send", [](mirel_event_t *e) { mirel_event_chorus_send(e, 2, 23); }, [&] { EXPECT_EQ(cc(93), 23); }},
        {"channel pressure", [](mirel_event_t *e) { mirel_event_channel_pressure(e, 2, 44); },
         [&] { EXPECT_EQ(ch->channel_pressure, 44); }},
        {"key pressure", [](mirel_event_t *e) { mirel_event_key_pressure(e, 2, 60, 55); },
         [&] { EXPECT_EQ(ch->key_pressure[60], 55); }},
        {"timer", [](mirel_event_t *e) { mirel_event_timer(e, nullptr); }, [] {}},
        {"no type", [](mirel_event_t *) {}, [] {}},
        {"scale", [](mirel_event_t *e) { mirel_event_scale(e, 480.0); },
         [&] { EXPECT_EQ(mirel_sequencer_get_time_scale(seq), 480.0); }},
        {"all notes off",
         [&](mirel_event_t *e) {
             mirel_synth_noteon(synth, 2, 70, 100);
             mirel_event_all_notes_off(e, 2);
         },
         [&] { EXPECT_FALSE(key_on(2, 70)); }},
        {"all sounds off",
         [&](mirel_event_t *e) {
             mirel_synth_noteon(synth, 2, 71, 100);
             mirel_event_all_sounds_off(e, 2);
         },
         [&] { EXPECT_FALSE(key_on(2, 71)); }},
        {"system reset", [](mirel_event_t *e) { mirel_event_system_reset(e); },
         [&] {
             EXPECT_EQ(cc(7), 100);
             EXPECT_EQ(cc(64), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mirel_event_t evt;
        mirel_event_clear(&evt);
        c.fill(&evt);
        mirel_event_set_dest(&evt, id);
        mirel_sequencer_send_now(seq, &evt);
        render_blocks(2);
        c.check();
    }
    EXPECT_TRUE(log.entries().empty());
}

// Queued MIDI messages go to the "mirelsynth" client at the next processing, with nothing else
// to address them; without such a client they are dropped.
TEST_F(SequencerBinding, MidiEventsFromTheBuffer)
{
    mirel_midi_event_t midi{};
    midi.type = MIREL_MIDI_NOTE_ON;
    midi.channel = 0;
    midi.param1 = 69;
    midi.param2 = 100;
    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(seq, &midi), MIREL_OK);
    mirel_sequencer_register_client(seq, "other", nullptr, nullptr);
    bind();
    render_blocks(5);
    EXPECT_EQ(font.noteons, 0) << "queued before the client existed: no destination";

    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(seq, &midi), MIREL_OK);
    EXPECT_EQ(font.noteons, 0);
    render_blocks(1);
    EXPECT_EQ(font.noteons, 1);
    EXPECT_TRUE(key_on(0, 69));

    // A message without a sequencer event is queued all the same and ignored.
    mirel_midi_event_t sysex{};
    mirel_midi_event_set_sysex(&sysex, nullptr, 0, 0);
    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(seq, &sysex), MIREL_OK);
    midi.type = MIREL_MIDI_NOTE_OFF;
    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(seq, &midi), MIREL_OK);
    render_blocks(1);
    EXPECT_FALSE(key_on(0, 69));

    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(nullptr, &midi), MIREL_FAILED);
    EXPECT_EQ(mirel_sequencer_add_midi_event_to_buffer(seq, nullptr), MIREL_FAILED);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(SequencerBinding, RegistrationAndTheSystemTimer)
{
    EXPECT_EQ(mirel_sequencer_register_mirelsynth(nullptr, synth), -1);
    EXPECT_EQ(mirel_sequencer_register_mirelsynth(seq, nullptr), -1);
    short id = bind();
    EXPECT_STREQ(mirel_sequencer_get_client_name(seq, id), "mirelsynth");
    EXPECT_EQ(mirel_sequencer_client_is_dest(seq, id), 1);
    EXPECT_NE(synth->render_timer_list.load(), nullptr);

    // With the system timer the host processes; the synthesizer gets no render timer.
    mirel_sequencer_t *timed = new_mirel_sequencer2(1);
    log.clear();
    short timed_id = mirel_sequencer_register_mirelsynth(timed, synth);
    EXPECT_GT(timed_id, 0);
    mirel_render_timer_t *timers = synth->render_timer_list.load();
    ASSERT_NE(timers, nullptr);
    EXPECT_EQ(timers->next.load(), nullptr) << "only the first binding's timer";
    mirel_event_t evt = note(0, 69, 100, 0);
    mirel_event_set_dest(&evt, timed_id);
    ASSERT_EQ(mirel_sequencer_send_at(timed, &evt, 0, 0), MIREL_OK);
    render_blocks(4);
    EXPECT_EQ(font.noteons, 0);
    mirel_sequencer_process(timed, 0);
    EXPECT_EQ(font.noteons, 1);
    delete_mirel_sequencer(timed);
    EXPECT_TRUE(log.entries().empty());
}

// A sequencer bound again goes on from the time it had reached: its tick never goes back, and
// an event queued meanwhile comes when due.
TEST_F(SequencerBinding, BindingAgainContinuesTheClock)
{
    short id = bind();
    render_until_block(block_reaching(300) + 1);
    unsigned int reached = mirel_sequencer_get_tick(seq);
    EXPECT_GE(reached, 300u);
    mirel_sequencer_unregister_client(seq, id);
    render_blocks(100);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), reached);

    id = bind();
    mirel_event_t on;
    mirel_event_clear(&on);
    mirel_event_noteon(&on, 0, 69, 100);
    mirel_event_set_dest(&on, id);
    ASSERT_EQ(mirel_sequencer_send_at(seq, &on, 20, 0), MIREL_OK);
    int start = static_cast<int>(audio.size()) / block;
    render_until_block(start + block_reaching(20)); // up to the last block before tick reached + 20
    EXPECT_GE(mirel_sequencer_get_tick(seq), reached + 15);
    EXPECT_FALSE(key_on(0, 69));
    render_until_block(start + block_reaching(20) + 1);
    EXPECT_TRUE(key_on(0, 69));
}

// Unregistering, from the host or by an event at a tick, takes the render timer away and the
// sequencer is processed no more; deleting the sequencer does the same.
TEST_F(SequencerBinding, UnregisteringEndsTheProcessing)
{
    enum How { host_call, event_now, event_at_tick, delete_sequencer };
    for (How how : {host_call, event_now, event_at_tick, delete_sequencer}) {
        SCOPED_TRACE(how);
        delete_mirel_sequencer(seq);
        seq = new_mirel_sequencer2(0);
        // Another render timer keeps running throughout.
        int other_calls = 0;
        mirel_render_timer_t *other = new_mirel_render_timer(
            synth,
            [](void *data, unsigned int) {
                ++*static_cast<int *>(data);
                return 1;
            },
            &other_calls);
        short id = mirel_sequencer_register_mirelsynth(seq, synth);
        ASSERT_GT(id, 0);
        send_at(note(0, 69, 100, 100000), id, 10);
        mirel_event_t bye;
        mirel_event_clear(&bye);
        mirel_event_unregistering(&bye);
        mirel_event_set_dest(&bye, id);
        if (how == event_at_tick)
            send_at(bye, id, 50);
        render_blocks(20); // about 29 ms
        EXPECT_TRUE(key_on(0, 69));
        switch (how) {
        case host_call: mirel_sequencer_unregister_client(seq, id); break;
        case event_now: mirel_sequencer_send_now(seq, &bye); break;
        case event_at_tick: break; // delivered inside the binding's own render timer
        case delete_sequencer:
            delete_mirel_sequencer(seq);
            seq = nullptr;
            break;
        }
        render_blocks(30);
        EXPECT_EQ(other_calls, 50);
        EXPECT_EQ(synth->render_timer_list.load(), other) << "the binding's timer is gone";
        if (seq != nullptr) {
            EXPECT_EQ(mirel_sequencer_count_clients(seq), 0);
            unsigned int tick = mirel_sequencer_get_tick(seq);
            EXPECT_LE(tick, 55u);
            render_blocks(10);
            EXPECT_EQ(mirel_sequencer_get_tick(seq), tick) << "nobody processes any more";
        }
        EXPECT_TRUE(key_on(0, 69)) << "the note-off was never delivered";
        mirel_synth_all_sounds_off(synth, -1);
        delete_mirel_render_timer(synth, other);
    }
    EXPECT_TRUE(log.entries().empty());
}

// The rendering thread hands no message to the log sinks itself: a refused scale from a queued
// scale event reaches the log at the next host call, text and level unchanged.
TEST_F(SequencerBinding, MessagesFromTheRenderingSideWaitForAHostCall)
{
    short id = bind();
    mirel_event_t evt;
    mirel_event_clear(&evt);
    mirel_event_scale(&evt, -1.0);
    send_at(evt, id, 5);
    mirel_event_scale(&evt, 250.0);
    send_at(evt, id, 6);
    render_blocks(10);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(mirel_sequencer_get_time_scale(seq), 250.0);
    mirel_synth_get_polyphony(synth);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "sequencer: scale <= 0 : -1.000000\n"), 1);
    EXPECT_EQ(log.entries().size(), 1u);
}

// The render timer never waits: while a host holds the synthesizer's or the sequencer's lock,
// the blocks pass without processing and the events due go out at the first block after.
TEST_F(SequencerBinding, BusyLocksDelayEventsByABlock)
{
    short id = bind();
    struct Case {
        const char *name;
        std::function<void()> lock, unlock;
    };
    const Case cases[] = {
        {"synthesizer", [&] { mirel_synth_api_enter(synth); }, [&] { mirel_synth_api_exit(synth); }},
        {"sequencer", [&] { mirel_sequencer_lock(seq); }, [&] { mirel_sequencer_unlock(seq); }},
    };
    int key = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int tick = mirel_sequencer_get_tick(seq) + 5;
        mirel_event_t on;
        mirel_event_clear(&on);
        mirel_event_noteon(&on, 0, static_cast<short>(key), 100);
        send_at(on, id, tick);

        std::atomic<int> phase{0};
        std::thread host([&] {
            c.lock();
            phase = 1;
            while (phase.load() != 2)
                std::this_thread::yield();
            c.unlock();
            phase = 3;
        });
        while (phase.load() != 1)
            std::this_thread::yield();
        int first = static_cast<int>(audio.size()) / block;
        render_until_block(first + block_reaching(20) + 2); // the tick has long come
        phase = 2;
        host.join();
        EXPECT_FALSE(key_on(0, key)) << "nothing was processed while the lock was held";
        render_blocks(1);
        EXPECT_TRUE(key_on(0, key)) << "the next block processed";
        key++;
    }
}

} // namespace
