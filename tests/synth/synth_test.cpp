// The synthesizer object: creation with its count repairs, the accessors on a null handle,
// the interface frame's event publication, live settings, and the channels it creates.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rvoice_event.h"
#include "engine/ringbuffer.h"
#include "engine/rvoice_mixer.h"
#include "mirelsynth.h"
#include "support/log_capture.h"
#include "synth/channel.h"
#include "synth/synth.h"

namespace {

using mirel_test::LogTest;

// Settings are made with the fixture and the synthesizer only in create(), so a test can change
// settings first; TearDown deletes both, and the synthesizer may be null by then.
class SynthTest : public LogTest {
protected:
    void TearDown() override
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    void create()
    {
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
    }
    mirel_settings_t *settings = new_mirel_settings();
    mirel_synth_t *synth = nullptr;
};

// Requested MIDI channels, audio channels and audio groups, the counts the synthesizer should end
// up with, and the exact warnings expected.
struct count_case {
    int midi_channels, audio_channels, audio_groups;
    int want_midi, want_audio_channels, want_audio_groups;
    std::vector<std::string> warnings;
};

TEST_F(SynthTest, CreationRepairsCountsAndWritesThemBack)
{
    // 17 rounds up to the next multiple of 16, 32, and 250 to 256; 4 audio channels with 2 groups
    // is cut to 2; 3 channels with 8 groups is left alone, so only channels above the group count
    // are limited.
    const count_case cases[] = {
        {16, 1, 1, 16, 1, 1, {}},
        {17, 1, 1, 32, 1, 1,
         {"Requested number of MIDI channels is not a multiple of 16. I'll increase the number of channels to the "
          "next multiple."}},
        {250, 1, 1, 256, 1, 1,
         {"Requested number of MIDI channels is not a multiple of 16. I'll increase the number of channels to the "
          "next multiple."}},
        {16, 4, 2, 16, 2, 2, {"Requested audio-channels to high. Limiting this setting to audio-groups."}},
        {48, 3, 8, 48, 3, 8, {}},
    };
    // Each case gets its own settings, since the synthesizer writes the repaired counts back into
    // them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.midi_channels);
        mirel_settings_t *s = new_mirel_settings();
        mirel_settings_setint(s, "synth.midi-channels", c.midi_channels);
        mirel_settings_setint(s, "synth.audio-channels", c.audio_channels);
        mirel_settings_setint(s, "synth.audio-groups", c.audio_groups);
        // Cleared right before creation so only this case's warnings are counted.
        log.clear();
        mirel_synth_t *sy = new_mirel_synth(s);
        ASSERT_NE(sy, nullptr);
        EXPECT_EQ(mirel_synth_count_midi_channels(sy), c.want_midi);
        EXPECT_EQ(mirel_synth_count_audio_channels(sy), c.want_audio_channels);
        EXPECT_EQ(mirel_synth_count_audio_groups(sy), c.want_audio_groups);
        // The effects counts are 2 channels in 1 group in every case.
        EXPECT_EQ(mirel_synth_count_effects_channels(sy), 2);
        EXPECT_EQ(mirel_synth_count_effects_groups(sy), 1);
        int v = 0;
        // The repaired counts are written back, e.g. a request of 17 reads back as 32.
        mirel_settings_getint(s, "synth.midi-channels", &v);
        EXPECT_EQ(v, c.want_midi);
        mirel_settings_getint(s, "synth.audio-channels", &v);
        EXPECT_EQ(v, c.want_audio_channels);
        for (const auto &w : c.warnings)
            EXPECT_EQ(log.count(MIREL_LOG_WARN, w), 1) << w;
        // No warning beyond the listed ones: a case with nothing to repair must log none at or
        // above warning level.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), static_cast<int>(c.warnings.size()));
        delete_mirel_synth(sy);
        delete_mirel_settings(s);
    }
}

TEST_F(SynthTest, WarnsAboutLadspaAndKeepsGoing)
{
    // LADSPA requested on a build without it only warns; creation still succeeds.
    mirel_settings_setint(settings, "synth.ladspa.active", 1);
    create();
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "MirelSynth has not been compiled with LADSPA support"), 1);
}

// Each call takes a null synthesizer and returns a fixed neutral value: null, an empty string, 0
// or MIREL_FAILED, depending on the call.
TEST(SynthNull, EveryAccessorIsNeutralOnNull)
{
    mirel_synth_t *n = nullptr;
    EXPECT_EQ(mirel_synth_get_settings(n), nullptr);
    EXPECT_STREQ(mirel_synth_error(n), "");
    mirel_synth_set_gain(n, 1.0f);
    EXPECT_EQ(mirel_synth_get_gain(n), 0.0f);
    EXPECT_EQ(mirel_synth_set_polyphony(n, 4), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_polyphony(n), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_active_voice_count(n), MIREL_FAILED);
    // The internal buffer size is reported as 64 even without a synthesizer.
    EXPECT_EQ(mirel_synth_get_internal_bufsize(n), 64);
    EXPECT_EQ(mirel_synth_count_midi_channels(n), 0);
    EXPECT_EQ(mirel_synth_count_audio_channels(n), 0);
    EXPECT_EQ(mirel_synth_count_audio_groups(n), 0);
    EXPECT_EQ(mirel_synth_count_effects_channels(n), 0);
    EXPECT_EQ(mirel_synth_count_effects_groups(n), 0);
    EXPECT_EQ(mirel_synth_get_cpu_load(n), 0.0);
    EXPECT_EQ(mirel_synth_set_interp_method(n, 0, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_channel_type(n, 0, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_custom_filter(n, 1, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_bank_offset(n, 1, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_bank_offset(n, 1), 0);
    EXPECT_EQ(mirel_synth_get_ladspa_fx(n), nullptr);
    EXPECT_EQ(mirel_synth_start(n, 1, nullptr, 0, 0, 60, 100), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_stop(n, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_handle_midi_event(n, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_sfcount(n), 0);
    EXPECT_EQ(mirel_synth_sfload(n, "x.sf2", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_sfunload(n, 1, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_sfreload(n, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_add_sfont(n, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_remove_sfont(n, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_sfont(n, 0), nullptr);
    EXPECT_EQ(mirel_synth_get_sfont_by_id(n, 1), nullptr);
    EXPECT_EQ(mirel_synth_get_sfont_by_name(n, "x"), nullptr);
    EXPECT_EQ(mirel_synth_get_channel_preset(n, 0), nullptr);
    // buf[0] holds a marker pointer value that is only compared afterwards; finding it unchanged
    // shows the voice list call wrote nothing on null.
    mirel_voice_t *buf[2] = {reinterpret_cast<mirel_voice_t *>(1), nullptr};
    mirel_synth_get_voicelist(n, buf, 2, -1);
    EXPECT_EQ(buf[0], reinterpret_cast<mirel_voice_t *>(1)) << "nothing written";
    // Both must simply return on null; the check is that nothing crashes.
    mirel_synth_add_sfloader(n, nullptr);
    delete_mirel_synth(n);
}

TEST(SynthVersion, NumbersAndString)
{
    int major = 0, minor = 0, micro = 0;
    // The three numbers and the string must agree.
    mirel_version(&major, &minor, &micro);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 5);
    EXPECT_EQ(micro, 3);
    EXPECT_STREQ(mirel_version_str(), "2.5.3");
}

TEST_F(SynthTest, SampleRateCannotChange)
{
    create();
    // Changing the rate after creation fails and logs an error.
    EXPECT_EQ(mirel_synth_set_sample_rate(synth, 48000.0f), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR,
                        "mirel_synth_set_sample_rate() is no longer supported in this version of mirelsynth!"),
              1);
}

TEST_F(SynthTest, NestedCallsPublishOnceAtTheOutermostExit)
{
    create();
    // queue_stored counts events stored but not yet published; the published count counts those
    // handed on.
    mirel_rvoice_eventhandler_t *queue = synth->event_queue;
    ASSERT_EQ(mirel_evq_published_count(queue), 0);
    // While this outer frame is held, each call below enters and exits again; those exits are
    // nested and publish nothing.
    mirel_synth_api_enter(synth);
    EXPECT_EQ(mirel_synth_reverb_on(synth, -1, 0), MIREL_OK);
    EXPECT_EQ(mirel_synth_chorus_on(synth, -1, 0), MIREL_OK);
    EXPECT_EQ(mirel_synth_set_reverb(synth, 0.1, 0.2, 0.3, 0.4), MIREL_OK);
    EXPECT_EQ(mirel_evq_published_count(queue), 0) << "inner exits publish nothing";
    EXPECT_EQ(queue->queue_stored, 3);
    // The outermost exit publishes all three stored events at once and brings the depth back to 0.
    mirel_synth_api_exit(synth);
    EXPECT_EQ(mirel_evq_published_count(queue), 3);
    EXPECT_EQ(queue->queue_stored, 0);
    EXPECT_EQ(synth->api_depth, 0);
    // Running the queue applies the events; after reverb_on with 0 the mixer's reverb is off.
    EXPECT_EQ(mirel_evq_run_all(queue), 3);
    EXPECT_EQ(synth->event_queue->mixer->reverb_enabled, 0);
}

// The rendering thread enters the frame only when no host holds it; inside, public calls nest
// and the outermost exit publishes as usual.
TEST_F(SynthTest, TryEnterGivesWayToAnotherThread)
{
    create();
    mirel_rvoice_eventhandler_t *queue = synth->event_queue;
    // Starts true so that the check fails unless the other thread reports a refusal.
    bool other_entered = true;
    mirel_synth_api_enter(synth);
    // Another thread cannot enter while this one holds the frame; if it did, it exits again to
    // keep the depth balanced.
    std::thread([&] {
        other_entered = mirel_synth_api_try_enter(synth);
        if (other_entered)
            mirel_synth_api_exit(synth);
    }).join();
    EXPECT_FALSE(other_entered);
    // The holding thread may enter again; the two exits below undo this entry and the one from
    // api_enter.
    EXPECT_TRUE(mirel_synth_api_try_enter(synth)) << "the holder re-enters";
    mirel_synth_api_exit(synth);
    mirel_synth_api_exit(synth);
    EXPECT_EQ(synth->api_depth, 0);

    std::thread([&] {
        // A free lock may still be refused once in a while; it is taken within a few tries.
        for (int i = 0; i < 100; i++) {
            // Inside the frame the call is stored, not published; the exit of this outermost frame
            // publishes it, taking the count from 0 to 1.
            if (mirel_synth_api_try_enter(synth)) {
                EXPECT_EQ(mirel_synth_reverb_on(synth, -1, 0), MIREL_OK);
                EXPECT_EQ(mirel_evq_published_count(queue), 0);
                mirel_synth_api_exit(synth);
                EXPECT_EQ(mirel_evq_published_count(queue), 1);
                return;
            }
        }
        ADD_FAILURE() << "a free frame was never entered";
    }).join();
    EXPECT_EQ(synth->api_depth, 0);

    // Without thread safety there is no lock to try.
    mirel_synth_t *unsafe_synth = nullptr;
    // With thread safety off, try_enter succeeds at once; this is a separate synthesizer, and the
    // fixture's keeps the setting it was created with.
    mirel_settings_setint(settings, "synth.threadsafe-api", 0);
    unsafe_synth = new_mirel_synth(settings);
    ASSERT_NE(unsafe_synth, nullptr);
    EXPECT_TRUE(mirel_synth_api_try_enter(unsafe_synth));
    mirel_synth_api_exit(unsafe_synth);
    delete_mirel_synth(unsafe_synth);
}

TEST_F(SynthTest, AccessorsAndTheirChecks)
{
    create();
    // Defaults: 256 voices and gain 0.2.
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 256);
    EXPECT_EQ(mirel_synth_get_active_voice_count(synth), 0);
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 0.2f);
    // Gain is clamped: 12 becomes 10 and -1 becomes 0.
    mirel_synth_set_gain(synth, 12.0f);
    EXPECT_EQ(mirel_synth_get_gain(synth), 10.0f);
    mirel_synth_set_gain(synth, -1.0f);
    EXPECT_EQ(mirel_synth_get_gain(synth), 0.0f);
    EXPECT_EQ(mirel_synth_get_settings(synth), settings);

    // 0 and 65536 voices are rejected; raising polyphony to 300 grows voice_capacity past the
    // default 256.
    EXPECT_EQ(mirel_synth_set_polyphony(synth, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_polyphony(synth, 65536), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_polyphony(synth, 8), MIREL_OK);
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 8);
    EXPECT_EQ(mirel_synth_set_polyphony(synth, 300), MIREL_OK);
    EXPECT_EQ(synth->voice_capacity, 300);

    // Channel -1 applies the method to all channels; a later per-channel call changes only that
    // one, and 16 is past the last of the 16 channels.
    EXPECT_EQ(mirel_synth_set_interp_method(synth, -1, 7), MIREL_OK);
    EXPECT_EQ(synth->channels[15]->interp_method, 7);
    EXPECT_EQ(mirel_synth_set_interp_method(synth, 3, 1), MIREL_OK);
    EXPECT_EQ(synth->channels[3]->interp_method, 1);
    EXPECT_EQ(synth->channels[4]->interp_method, 7);
    EXPECT_EQ(mirel_synth_set_interp_method(synth, 16, 1), MIREL_FAILED);

    // Only the melodic and drum types are accepted; type 2 fails, as does channel 16.
    EXPECT_EQ(mirel_synth_set_channel_type(synth, 2, MIREL_CHANNEL_TYPE_DRUM), MIREL_OK);
    EXPECT_EQ(synth->channels[2]->channel_type, MIREL_CHANNEL_TYPE_DRUM);
    EXPECT_EQ(mirel_synth_set_channel_type(synth, 2, 2), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_channel_type(synth, 16, 0), MIREL_FAILED);

    // Filter type 3 is rejected; type 1 with flags 2 is stored as given.
    EXPECT_EQ(mirel_synth_set_custom_filter(synth, 3, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_set_custom_filter(synth, 1, 2), MIREL_OK);
    EXPECT_EQ(synth->custom_filter_type, 1);
    EXPECT_EQ(synth->custom_filter_flags, 2);

    // Both the setter and the getter log the unknown id, hence a count of 2; the getter returns 0.
    EXPECT_EQ(mirel_synth_set_bank_offset(synth, 7, 1), MIREL_FAILED);
    EXPECT_EQ(mirel_synth_get_bank_offset(synth, 7), 0);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "No SoundFont with id = 7"), 2);
}

TEST_F(SynthTest, HandleMidiEventDispatch)
{
    create();
    mirel_midi_event_t *ev = new_mirel_midi_event();
    mirel_midi_event_set_type(ev, 0x51); // tempo: nothing to do
    EXPECT_EQ(mirel_synth_handle_midi_event(synth, ev), MIREL_OK);
    // Control change on channel 2, controller 7, value 33, read back through get_cc.
    mirel_midi_event_set_type(ev, 0xB0);
    mirel_midi_event_set_channel(ev, 2);
    mirel_midi_event_set_control(ev, 7);
    mirel_midi_event_set_value(ev, 33);
    EXPECT_EQ(mirel_synth_handle_midi_event(synth, ev), MIREL_OK);
    int v = 0;
    mirel_synth_get_cc(synth, 2, 7, &v);
    EXPECT_EQ(v, 33);
    // Pitch bend on the same channel; 1000 reads back unchanged.
    mirel_midi_event_set_type(ev, 0xE0);
    mirel_midi_event_set_pitch(ev, 1000);
    EXPECT_EQ(mirel_synth_handle_midi_event(synth, ev), MIREL_OK);
    mirel_synth_get_pitch_bend(synth, 2, &v);
    EXPECT_EQ(v, 1000);
    // Channel pressure takes its value from the event's program field, so 99 lands in
    // channel_pressure.
    mirel_midi_event_set_type(ev, 0xD0);
    mirel_midi_event_set_program(ev, 99);
    EXPECT_EQ(mirel_synth_handle_midi_event(synth, ev), MIREL_OK);
    EXPECT_EQ(synth->channels[2]->channel_pressure, 99);
    mirel_midi_event_set_type(ev, 0x2F); // end of track is nobody's business here
    EXPECT_EQ(mirel_synth_handle_midi_event(synth, ev), MIREL_FAILED);
    delete_mirel_midi_event(ev);
}

// ---- Live settings ----

TEST_F(SynthTest, LiveSettingsReachTheSynthesizerUntilItIsDeleted)
{
    // While the synthesizer exists, each listed key is marked realtime, so a change goes straight
    // to it.
    create();
    const char *live_keys[] = {
        "synth.gain", "synth.polyphony", "synth.device-id", "synth.overflow.percussion", "synth.overflow.released",
        "synth.overflow.sustained", "synth.overflow.volume", "synth.overflow.age", "synth.overflow.important",
        "synth.overflow.important-channels", "synth.reverb.room-size", "synth.reverb.damp", "synth.reverb.width",
        "synth.reverb.level", "synth.chorus.level", "synth.chorus.speed", "synth.chorus.depth", "synth.chorus.nr",
        "synth.reverb.active", "synth.chorus.active", "synth.portamento-time",
    };
    for (const char *key : live_keys)
        EXPECT_EQ(mirel_settings_is_realtime(settings, key), 1) << key;

    // Number, integer and string keys each take effect at once: gain 1.5, polyphony 32, device id
    // 5, overflow age -300.
    mirel_settings_setnum(settings, "synth.gain", 1.5);
    EXPECT_FLOAT_EQ(mirel_synth_get_gain(synth), 1.5f);
    mirel_settings_setint(settings, "synth.polyphony", 32);
    EXPECT_EQ(mirel_synth_get_polyphony(synth), 32);
    mirel_settings_setint(settings, "synth.device-id", 5);
    EXPECT_EQ(synth->device_id, 5);
    mirel_settings_setnum(settings, "synth.overflow.age", -300.0);
    EXPECT_EQ(synth->overflow_weights.age, -300.0f);
    mirel_settings_setnum(settings, "synth.reverb.level", 0.25);
    EXPECT_EQ(mirel_synth_get_reverb_level(synth), 0.25);
    mirel_settings_setint(settings, "synth.chorus.nr", 7);
    EXPECT_EQ(mirel_synth_get_chorus_nr(synth), 7);
    mirel_settings_setint(settings, "synth.reverb.active", 0);
    EXPECT_EQ(synth->reverb_enabled, 0);
    // "linear" reads back as mode 2.
    mirel_settings_setstr(settings, "synth.portamento-time", "linear");
    int style = -1;
    mirel_synth_get_portamento_time_mode(synth, &style);
    EXPECT_EQ(style, 2);

    log.clear();
    // An unknown mode logs the valid names and leaves the mode at 2.
    mirel_settings_setstr(settings, "synth.portamento-time", "fast");
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Invalid portamento time mode 'fast'. Valid modes: auto, xg-gs, linear"), 1);
    mirel_synth_get_portamento_time_mode(synth, &style);
    EXPECT_EQ(style, 2);

    // Channel numbers are 1-based: 1 and 10 mark indices 0 and 9, and 99 is beyond the channels
    // and marks nothing, so two of the first 16 flags are set.
    mirel_settings_setstr(settings, "synth.overflow.important-channels", "1,10,99");
    const uint8_t *flags = synth->overflow_weights.important_channels;
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[9], 1);
    int marked = 0;
    for (int i = 0; i < 16; i++)
        marked += flags[i];
    EXPECT_EQ(marked, 2);

    // After deletion no key is realtime any more and settings still accept changes, with no
    // synthesizer left to notify; synth is set to null for TearDown.
    delete_mirel_synth(synth);
    synth = nullptr;
    for (const char *key : live_keys)
        EXPECT_EQ(mirel_settings_is_realtime(settings, key), 0) << key;
    EXPECT_EQ(mirel_settings_setnum(settings, "synth.gain", 2.0), MIREL_OK);
    EXPECT_EQ(mirel_settings_setint(settings, "synth.polyphony", 64), MIREL_OK);
}

TEST_F(SynthTest, ImportantChannelsAtCreation)
{
    // Spaces are accepted; 0 and 17 mark nothing, leaving indices 1 and 15 for channels 2 and 16.
    mirel_settings_setstr(settings, "synth.overflow.important-channels", "2, 16, 0, 17");
    create();
    std::vector<int> marked;
    for (int i = 0; i < synth->midi_channel_count; i++)
        if (synth->overflow_weights.important_channels[i])
            marked.push_back(i);
    EXPECT_EQ(marked, (std::vector<int>{1, 15}));
}

TEST_F(SynthTest, ThreadUnsafeSynthesizerStillWorks)
{
    // With threadsafe-api 0 the synthesizer records thread_safe 0, and both a controller change
    // and rendering still succeed.
    mirel_settings_setint(settings, "synth.threadsafe-api", 0);
    create();
    EXPECT_EQ(synth->thread_safe, 0);
    EXPECT_EQ(mirel_synth_cc(synth, 0, 7, 90), MIREL_OK);
    float left[128], right[128];
    // 128 frames into separate left and right buffers, offset 0, stride 1.
    EXPECT_EQ(mirel_synth_write_float(synth, 128, left, 0, 1, right, 0, 1), MIREL_OK);
}

// ---- Channels as the synthesizer makes them ----

TEST_F(SynthTest, ChannelsStartOnTheirBanks)
{
    create();
    // Each of the first 16 channels starts on program 0; only channel 9 is a drum channel, on bank
    // 128.
    for (int chan = 0; chan < 16; chan++) {
        SCOPED_TRACE(chan);
        int sfont = -1, bank = -1, prog = -1;
        ASSERT_EQ(mirel_synth_get_program(synth, chan, &sfont, &bank, &prog), MIREL_OK);
        EXPECT_EQ(bank, chan == 9 ? 128 : 0);
        EXPECT_EQ(prog, 0);
        EXPECT_EQ(synth->channels[chan]->channel_type, chan == 9 ? MIREL_CHANNEL_TYPE_DRUM : MIREL_CHANNEL_TYPE_MELODIC);
        EXPECT_TRUE(synth->channels[chan]->mode_flags & MIREL_CHANNEL_ENABLED);
    }
    // Channel 0 is the basic channel of one group covering all 16 channels.
    EXPECT_TRUE(synth->channels[0]->mode_flags & MIREL_CHANNEL_BASIC);
    EXPECT_EQ(synth->channels[0]->group_size, 16);
}

// One channel's bank-select controllers under one style, with the bank and channel type expected
// after them.
struct bank_case {
    const char *style;
    int chan;
    std::vector<std::pair<int, int>> ccs; // (controller, value) in order
    int want_bank;
    int want_type;
};

TEST_F(SynthTest, BankSelectByStyle)
{
    // gs takes only controller 0, and a drum channel adds 128 (5 becomes 133); gm ignores bank
    // select; xg takes the bank from controller 32 on melodic channels and turns the channel into
    // a drum channel on bank 128 for controller 0 values 126 and 127, while 64 on channel 9 makes
    // it melodic with the bank unchanged; mma combines both as 3 * 128 + 9 = 393 in either order.
    const bank_case cases[] = {
        {"gs", 0, {{0, 5}, {32, 9}}, 5, MIREL_CHANNEL_TYPE_MELODIC},
        {"gs", 9, {{0, 5}}, 133, MIREL_CHANNEL_TYPE_DRUM},
        {"gm", 0, {{0, 5}, {32, 9}}, 0, MIREL_CHANNEL_TYPE_MELODIC},
        {"xg", 0, {{0, 0}, {32, 9}}, 9, MIREL_CHANNEL_TYPE_MELODIC},
        {"xg", 0, {{0, 127}, {32, 9}}, 128, MIREL_CHANNEL_TYPE_DRUM},
        {"xg", 0, {{0, 126}}, 128, MIREL_CHANNEL_TYPE_DRUM},
        {"xg", 9, {{0, 64}}, 128, MIREL_CHANNEL_TYPE_MELODIC}, // melodic again, bank unchanged
        {"mma", 0, {{0, 3}, {32, 9}}, 3 * 128 + 9, MIREL_CHANNEL_TYPE_MELODIC},
        {"mma", 0, {{32, 9}, {0, 3}}, 3 * 128 + 9, MIREL_CHANNEL_TYPE_MELODIC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.style) + " chan " + std::to_string(c.chan));
        // Each case sets the style before creating a fresh synthesizer, so no controller state
        // carries over from the previous case.
        mirel_settings_t *s = new_mirel_settings();
        mirel_settings_setstr(s, "synth.midi-bank-select", c.style);
        mirel_synth_t *sy = new_mirel_synth(s);
        for (const auto &cc : c.ccs)
            ASSERT_EQ(mirel_synth_cc(sy, c.chan, cc.first, cc.second), MIREL_OK);
        int sfont = 0, bank = -1, prog = 0;
        mirel_synth_get_program(sy, c.chan, &sfont, &bank, &prog);
        EXPECT_EQ(bank, c.want_bank);
        EXPECT_EQ(sy->channels[c.chan]->channel_type, c.want_type);
        delete_mirel_synth(sy);
        delete_mirel_settings(s);
    }
}

TEST_F(SynthTest, UnknownBankStyleMeansGs)
{
    // An unrecognised style name falls back to GS.
    mirel_settings_setstr(settings, "synth.midi-bank-select", "roland");
    create();
    EXPECT_EQ(synth->bank_select_style, MIREL_BANK_STYLE_GS);
}

} // namespace
