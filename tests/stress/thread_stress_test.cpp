// Threads meeting on one synthesizer, for ThreadSanitizer (scripts/test.sh runs this program in
// its ThreadSanitizer build too). A rendering thread renders with "synth.cpu-cores" 2, so a worker
// thread renders voices too; a file player and a sequencer run from its render timers. The
// control thread meanwhile plays notes, controllers and program changes, changes settings and
// router rules, sends notes through the sequencer, and loads and unloads a second SoundFont
// while it sounds (its release waits in a deferred unload timer). The run is bounded by a count
// of operations.
//
// No note may be lost: every note-on the router hands on (from the control thread and the
// player) and every one the sequencer delivers to its client must be followed by a note-off for
// that channel and key. (Once everything is released the synthesizer should fall silent: see
// the disabled tests at the end.)
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"

namespace
{

using namespace mirel_test;

// A looping sine under presets 0:0 and 0:1.
std::vector<uint8_t> looping_font()
{
    Sf2Builder sf2;
    const int i = add_looping_sine(sf2);
    sf2.add_preset({"first", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
    sf2.add_preset({"second", 1, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
    return sf2.build();
}

// What came out of the router: the notes sounding per channel and key.
struct Outlet {
    mirel_synth_t *synth = nullptr;
    std::mutex mutex;
    int sounding[16][128] = {};
    long note_ons = 0;

    static int handle(void *data, mirel_midi_event_t *event)
    {
        auto *self = static_cast<Outlet *>(data);
        const int type = mirel_midi_event_get_type(event);
        if (type == 0x80 || type == 0x90) {
            const int chan = mirel_midi_event_get_channel(event);
            const int key = mirel_midi_event_get_key(event);
            std::lock_guard<std::mutex> guard(self->mutex);
            if (type == 0x90 && mirel_midi_event_get_velocity(event) > 0) {
                self->sounding[chan][key]++;
                self->note_ons++;
            } else {
                self->sounding[chan][key] = 0;
            }
        }
        return mirel_synth_handle_midi_event(self->synth, event);
    }

    std::vector<std::string> hanging()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        for (int chan = 0; chan < 16; chan++)
            for (int key = 0; key < 128; key++)
                if (sounding[chan][key] > 0)
                    out.push_back(std::to_string(chan) + "/" + std::to_string(key));
        return out;
    }
};

// The sequencer's client for notes: it plays them on the synthesizer and keeps count. It runs
// on the rendering thread under the locks the binding's render timer holds, so it calls nothing
// that could wait (the router's lock could: a host thread holds it while it waits for the
// synthesizer).
struct SequencerInlet {
    mirel_synth_t *synth = nullptr;
    std::atomic<int> sounding[16][128] = {};
    std::atomic<long> delivered{0};

    static void callback(unsigned int, mirel_event_t *event, mirel_sequencer_t *, void *data)
    {
        auto *self = static_cast<SequencerInlet *>(data);
        const int type = mirel_event_get_type(event);
        const int chan = mirel_event_get_channel(event);
        const int key = mirel_event_get_key(event);
        if (type == MIREL_SEQ_NOTEON) {
            self->sounding[chan][key]++;
            mirel_synth_noteon(self->synth, chan, key, mirel_event_get_velocity(event));
        } else if (type == MIREL_SEQ_NOTEOFF) {
            self->sounding[chan][key] = 0;
            mirel_synth_noteoff(self->synth, chan, key);
        } else {
            return;
        }
        self->delivered++;
    }

    std::vector<std::string> hanging() const
    {
        std::vector<std::string> out;
        for (int chan = 0; chan < 16; chan++)
            for (int key = 0; key < 128; key++)
                if (sounding[chan][key].load() > 0)
                    out.push_back(std::to_string(chan) + "/" + std::to_string(key));
        return out;
    }
};

int route(mirel_midi_router_t *router, int type, int chan, int par1, int par2)
{
    mirel_midi_event_t *event = new_mirel_midi_event();
    mirel_midi_event_set_type(event, type);
    mirel_midi_event_set_channel(event, chan);
    if (type == 0xB0) {
        mirel_midi_event_set_control(event, par1);
        mirel_midi_event_set_value(event, par2);
    } else if (type == 0xC0) {
        mirel_midi_event_set_program(event, par1);
    } else {
        mirel_midi_event_set_key(event, par1);
        mirel_midi_event_set_velocity(event, par2);
    }
    const int result = mirel_midi_router_handle_midi_event(router, event);
    delete_mirel_midi_event(event);
    return result;
}

void drop_message(int, const char *, void *) {}

void run_stress(bool change_polyphony, bool expect_silence)
{
    // Voices run short on purpose: the warnings about it would fill the output.
    mirel_set_log_function(MIREL_LOG_WARN, drop_message, nullptr);
    const TempFile main_font(looping_font());
    const TempFile extra_font(looping_font());

    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.cpu-cores", 2);
    mirel_settings_setint(settings, "synth.polyphony", 48);
    mirel_synth_t *synth = new_mirel_synth(settings);
    ASSERT_NE(synth, nullptr);
    const int main_id = mirel_synth_sfload(synth, main_font.path().c_str(), 1);
    ASSERT_NE(main_id, MIREL_FAILED);

    Outlet outlet;
    outlet.synth = synth;
    mirel_midi_router_t *router = new_mirel_midi_router(settings, Outlet::handle, &outlet);
    ASSERT_NE(router, nullptr);

    // The player loops a short song through the router on channels 10..12.
    SmfBuilder smf(0, 96);
    SmfTrack &track = smf.add_track();
    track.tempo(0, 200000);
    for (int i = 0; i < 8; i++)
        track.note_on(0, 10 + i % 3, 50 + i, 90).control_change(3, 10 + i % 3, 7, 100).note_off(9, 10 + i % 3, 50 + i, 0);
    track.end_of_track();
    const std::vector<uint8_t> song = smf.build();
    mirel_player_t *player = new_mirel_player(synth);
    ASSERT_NE(player, nullptr);
    mirel_player_set_playback_callback(player, mirel_midi_router_handle_midi_event, router);
    ASSERT_EQ(mirel_player_add_mem(player, song.data(), song.size()), MIREL_OK);
    mirel_player_set_loop(player, 4);
    ASSERT_EQ(mirel_player_play(player), MIREL_OK);

    // The sequencer processes on the rendering thread, through the synthesizer binding.
    mirel_sequencer_t *seq = new_mirel_sequencer2(0);
    ASSERT_NE(seq, nullptr);
    const short synth_client = mirel_sequencer_register_mirelsynth(seq, synth);
    ASSERT_GE(synth_client, 0);
    SequencerInlet inlet;
    inlet.synth = synth;
    const short inlet_client = mirel_sequencer_register_client(seq, "inlet", SequencerInlet::callback, &inlet);
    ASSERT_GE(inlet_client, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread renderer([&] {
        float left[64], right[64];
        while (!stop.load()) {
            mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
            blocks++;
        }
    });

    // The control thread: a fixed random sequence of operations.
    std::mt19937 random(20261217);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    std::set<std::pair<int, int>> held; // notes this thread turned on through the router
    int extra_id = MIREL_FAILED;
    long sequenced = 0;
    const long operations = 1500;
    for (long op = 0; op < operations; op++) {
        switch (pick(0, 11)) {
        case 0:
        case 1:
        case 2: {
            const int chan = pick(0, 9), key = pick(40, 80);
            if (held.count({chan, key})) {
                route(router, 0x80, chan, key, 0);
                held.erase({chan, key});
            } else {
                route(router, 0x90, chan, key, pick(1, 127));
                held.insert({chan, key});
            }
            break;
        }
        case 3:
            route(router, 0xB0, pick(0, 9), pick(0, 1) ? 64 : 7, pick(0, 127));
            break;
        case 4:
            route(router, 0xC0, pick(0, 9), pick(0, 1), 0);
            break;
        case 5:
            mirel_settings_setnum(settings, "synth.gain", pick(1, 10) / 20.0);
            if (change_polyphony)
                mirel_settings_setint(settings, "synth.polyphony", pick(16, 48));
            break;
        case 6: {
            // Rules that move notes to other channels and keys, or the defaults back; notes
            // already let through still get their note-offs.
            const int kind = pick(0, 2);
            if (kind == 0) {
                mirel_midi_router_clear_rules(router);
                for (int type = 0; type < MIREL_MIDI_ROUTER_RULE_COUNT; type++) {
                    mirel_midi_router_rule_t *rule = new_mirel_midi_router_rule();
                    if (type == MIREL_MIDI_ROUTER_RULE_NOTE) {
                        mirel_midi_router_rule_set_chan(rule, 0, 15, 1.0f, 0);
                        mirel_midi_router_rule_set_param1(rule, 0, 127, 1.0f, pick(-5, 5));
                    }
                    if (mirel_midi_router_add_rule(router, rule, type) != MIREL_OK)
                        delete_mirel_midi_router_rule(rule);
                }
            } else if (kind == 1) {
                mirel_midi_router_set_default_rules(router);
            } else {
                mirel_midi_router_clear_rules(router);
                mirel_midi_router_set_default_rules(router);
            }
            break;
        }
        case 7:
        case 8: {
            // A note through the sequencer, due a little later, and its note-off after it.
            mirel_event_t *evt = new_mirel_event();
            mirel_event_set_source(evt, -1);
            mirel_event_set_dest(evt, inlet_client);
            const int chan = 13, key = pick(40, 80);
            const unsigned at = static_cast<unsigned>(pick(0, 30));
            mirel_event_noteon(evt, chan, static_cast<short>(key), 100);
            mirel_sequencer_send_at(seq, evt, at, 0);
            mirel_event_noteoff(evt, chan, static_cast<short>(key));
            mirel_sequencer_send_at(seq, evt, at + static_cast<unsigned>(pick(1, 40)), 0);
            // And one straight to the synthesizer, with a duration.
            mirel_event_set_dest(evt, synth_client);
            mirel_event_note(evt, 14, static_cast<short>(pick(40, 80)), 90, static_cast<unsigned>(pick(1, 40)));
            mirel_sequencer_send_at(seq, evt, at, 0);
            delete_mirel_event(evt);
            sequenced++;
            break;
        }
        case 9:
            // The second SoundFont comes and goes while channel 9 plays from it.
            if (extra_id == MIREL_FAILED) {
                extra_id = mirel_synth_sfload(synth, extra_font.path().c_str(), 0);
                if (extra_id != MIREL_FAILED)
                    mirel_synth_program_select(synth, 9, extra_id, 0, 0);
            } else {
                EXPECT_EQ(mirel_synth_sfunload(synth, extra_id, 1), MIREL_OK);
                extra_id = MIREL_FAILED;
            }
            break;
        case 10:
            mirel_synth_pitch_bend(synth, pick(0, 9), pick(0, 16383));
            mirel_synth_cc(synth, pick(0, 9), 91, pick(0, 127));
            break;
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            break;
        }
    }

    // Release everything this thread holds, every pedal, and let the sequencer and the player
    // finish (counted in rendered blocks).
    for (const auto &[chan, key] : held)
        route(router, 0x80, chan, key, 0);
    for (int chan = 0; chan < 16; chan++)
        route(router, 0xB0, chan, 64, 0);
    const unsigned last_due = mirel_sequencer_get_tick(seq) + 100;
    // The player ends two seconds after the synthesizer fell silent; 6000 blocks are more than
    // four seconds of sound.
    const long enough = blocks.load() + 6000;
    while (mirel_sequencer_get_tick(seq) < last_due ||
           (mirel_player_get_status(player) == MIREL_PLAYER_PLAYING && blocks.load() < enough))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    renderer.join();

    EXPECT_GT(outlet.note_ons, 100);
    EXPECT_GT(inlet.delivered.load(), sequenced); // note-ons and note-offs
    EXPECT_EQ(outlet.hanging(), std::vector<std::string>{});
    EXPECT_EQ(inlet.hanging(), std::vector<std::string>{});
    // Nothing sounds once the releases are over (and so the player, which waits for that, ends).
    float left[64], right[64];
    for (int i = 0; i < 4000 && mirel_synth_get_active_voice_count(synth) > 0; i++)
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
    if (expect_silence) {
        EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
        EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0) << [&] {
            mirel_voice_t *voices[64] = {};
            mirel_synth_get_voicelist(synth, voices, 64, -1);
            std::string list = "sounding (channel/key on playing):";
            for (int i = 0; i < 64 && voices[i] != nullptr; i++)
                list += " " + std::to_string(mirel_voice_get_channel(voices[i])) + "/" +
                        std::to_string(mirel_voice_get_key(voices[i])) + " " +
                        std::to_string(mirel_voice_is_on(voices[i])) + " " +
                        std::to_string(mirel_voice_is_playing(voices[i]));
            return list;
        }();
    }

    delete_mirel_sequencer(seq);
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
    mirel_set_log_function(MIREL_LOG_WARN, mirel_default_log_function, nullptr);
}

TEST(ThreadStress, ControlRenderPlayerSequencerAndWorkers)
{
    run_stress(false, false);
}

// Now and then the mixer refuses a new voice ("Trying to exceed polyphony in
// mirel_rvoice_mixer_add_voice"): it must come back as finished, or the control side would count
// it as sounding for ever and the synthesizer would never fall silent (nor the player, which
// waits for that, end). Lowering "synth.polyphony" while notes sound makes it happen every run.
TEST(ThreadStress, FallsSilentOnceEverythingIsReleased)
{
    run_stress(false, true);
}

TEST(ThreadStress, FallsSilentAlsoAfterPolyphonyChanges)
{
    run_stress(true, true);
}

} // namespace
