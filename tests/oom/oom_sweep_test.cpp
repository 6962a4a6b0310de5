// Out-of-memory sweep: each constructor and loader runs again and again with allocation N
// failing, N = 1, 2, ..., until it gets through without reaching its Nth allocation. Every run
// must end cleanly: a null object or a failure result with the library's "Out of memory"
// message, or success with a working object; nothing escapes as an exception, and nothing leaks
// (LeakSanitizer checks at the end of the test program). Objects are used and released with
// allocations working again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gen.h"
#include "mirelsynth.h"
#include "oom/alloc_failure.h"
#include "sfont/sample_cache.h"
#include "support/sf2_builder.h"
#include "support/smf_builder.h"

namespace
{

using namespace mirel_test;

// Collects log messages without letting the collection itself fail.
class OomLog
{
  public:
    // Registers sink on every log level with this object as its data, so the library's messages
    // land in messages_. The sink keeps that pointer, so an OomLog must stay alive as long as the
    // library may log through it.
    OomLog()
    {
        for (int level = 0; level < MIREL_LOG_LAST; level++)
            mirel_set_log_function(level, sink, this);
    }
    // Puts the default function back on every level with null data, so no message reaches a
    // destroyed OomLog through the stored pointer.
    ~OomLog()
    {
        for (int level = 0; level < MIREL_LOG_LAST; level++)
            mirel_set_log_function(level, mirel_default_log_function, nullptr);
    }

    // Each accessor opens a pause first, so the test's own work on the log can never be the
    // allocation chosen to fail on this thread.
    void clear()
    {
        AllocationFailurePause pause;
        // The mutex is needed because the sink can run on whatever thread logs, which need not be
        // the one reading the messages.
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.clear();
    }
    // Substring search over each stored message, stopping at the first match. An empty log
    // mentions nothing, so a failure that logged nothing is reported.
    bool mentions(const std::string &text)
    {
        AllocationFailurePause pause;
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string &m : messages_)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Joins the messages as "[m1] [m2] " for failure reports. It is an empty string when nothing
    // was logged.
    std::string all()
    {
        AllocationFailurePause pause;
        std::lock_guard<std::mutex> guard(mutex_);
        std::string out;
        for (const std::string &m : messages_)
            out += "[" + m + "] ";
        return out;
    }

  private:
    // The level argument is ignored and data is the OomLog given at registration. Copying the
    // message into a std::string allocates, which is why the pause comes first. The pause covers
    // only the logging thread, and that is enough because only the armed thread counts.
    static void sink(int, const char *message, void *data)
    {
        AllocationFailurePause pause;
        auto *self = static_cast<OomLog *>(data);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->messages_.emplace_back(message);
    }
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// One case of the sweep: attempt() runs with the allocation failing and says whether the
// operation succeeded; finish(succeeded) runs with allocations working, checks that the objects
// are usable and releases what attempt() made.
struct SweepCase {
    // Runs between fail_allocation() and stop_failing_allocations(). Whatever it creates must be
    // reachable through captured variables so that finish can release it.
    std::function<bool()> attempt;
    // Gets attempt's result and must release what was made in both cases, since the sweep calls it
    // after every run that did not throw.
    std::function<void(bool succeeded)> finish;
};

// Runs the sweep; returns the number of allocations the operation makes when none fails. Stops
// after a few failing runs, so that one fault does not bury the report.
long sweep(const std::string &what, const SweepCase &c, long limit = 20000)
{
    // Lives for the whole sweep, so every run's messages are captured. Its destructor restores the
    // default logging when sweep returns.
    OomLog log;
    // Counts problems found; the loop stops once three are reported.
    int faults = 0;
    // MIREL_OOM_FIRST=N starts the sweep at allocation N (to look at one case).
    const char *first = std::getenv("MIREL_OOM_FIRST");
    // With MIREL_OOM_FIRST=57 the runs are n = 57, 58, ..., up to 57 + limit - 1.
    const long start = first ? std::atol(first) : 1;
    for (long n = start; n < start + limit && faults < 3; n++) {
        // Cleared before each run so that mentions() looks only at this run's messages.
        log.clear();
        bool succeeded = false;
        bool escaped = false;
        fail_allocation(n);
        // Only std::bad_alloc is caught; any other exception goes on to the test framework.
        try {
            succeeded = c.attempt();
        } catch (const std::bad_alloc &) {
            escaped = true;
        }
        // Counting stops before any check, so the assertions and message building below run with
        // allocations working. reached tells whether attempt made at least n allocations.
        const bool reached = stop_failing_allocations();
        if (escaped) {
            ADD_FAILURE() << what << ": std::bad_alloc escaped from the library with allocation " << n << " failing";
            faults++;
            // finish is skipped, so nothing attempt created is released here.
            continue; // what it made is lost; the leak check reports it
        }
        // Fewer than n allocations were made, so nothing failed in this run. For an operation
        // making 42 allocations, runs 1 to 42 each fail one of them, run 43 does not reach its
        // chosen one, and 42 is returned.
        if (!reached) {
            // With nothing failing, the operation must succeed. This final run's objects are also
            // checked and released by finish.
            EXPECT_TRUE(succeeded) << what << " failed without any allocation failing: " << log.all();
            c.finish(succeeded);
            return n - 1;
        }
        // A failure is accepted only together with the library's out-of-memory message. Success
        // despite the failed allocation is also accepted, as long as the object works afterwards.
        if (!succeeded && !log.mentions("Out of memory")) {
            ADD_FAILURE() << what << " failed with allocation " << n << " failing, but said: " << log.all();
            faults++;
        }
        // Any assertion that fails inside finish adds a part to the current test's result, so a
        // count that changed across the call means the object was not usable.
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        c.finish(succeeded);
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before) {
            ADD_FAILURE() << what << ": the object was not usable after allocation " << n << " failed";
            faults++;
        }
    }
    // Reached only when the loop ran out of runs. After three faults the failures are already
    // reported, so no extra one is added.
    if (faults == 0)
        ADD_FAILURE() << what << ": still allocating after " << limit << " allocations";
    return limit;
}

// Renders @p blocks blocks of 64 frames each into two stack buffers. The audio is overwritten each
// block and never looked at; only the synthesizer's work matters.
void render(mirel_synth_t *synth, int blocks)
{
    float left[64], right[64];
    for (int i = 0; i < blocks; i++)
        mirel_synth_write_float(synth, 64, left, 0, 1, right, 0, 1);
}

// One looping sine under preset 0:0, so that a note sounds until it is released.
std::vector<uint8_t> looping_font()
{
    // The preset's single zone points to the instrument that add_looping_sine returns.
    Sf2Builder sf2;
    sf2.add_preset({"looping", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, add_looping_sine(sf2))}, {}}}});
    return sf2.build();
}

// Small settings: a synthesizer with few voices keeps each run of the sweep short.
mirel_settings_t *small_settings()
{
    // Made with allocations working; the caller owns the result and deletes it with
    // delete_mirel_settings.
    mirel_settings_t *settings = new_mirel_settings();
    mirel_settings_setint(settings, "synth.polyphony", 8);
    return settings;
}

class OomSweep : public ::testing::Test
{
  protected:
    // Each test gets a synthesizer made with allocations working. Sweeps that do not create their
    // own synthesizer operate on this one.
    void SetUp() override
    {
        settings = small_settings();
        synth = new_mirel_synth(settings);
        ASSERT_NE(synth, nullptr);
    }
    void TearDown() override
    {
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
        // Expects the sample cache to be empty once the synthesizer and settings are gone, so a
        // run that loaded samples and failed must have released them.
        EXPECT_EQ(mirel_samplecache_count(), 0);
    }

    // A note sounds and renders on @p s.
    static void expect_plays(mirel_synth_t *s)
    {
        // Channel 0, key 60: this needs a loaded font with a preset that the channel uses and that
        // covers key 60.
        EXPECT_EQ(mirel_synth_noteon(s, 0, 60, 100), MIREL_OK);
        // Two blocks are rendered before the voices are counted, so the note has been started by
        // then.
        render(s, 2);
        EXPECT_GT(mirel_synth_get_active_voice_count(s), 0);
        // Releasing the note and rendering one more block makes the synthesizer handle the release
        // too.
        mirel_synth_noteoff(s, 0, 60);
        render(s, 1);
    }

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
};

TEST_F(OomSweep, Settings)
{
    mirel_settings_t *made = nullptr;
    // made holds the pointer even when creation returned null, so finish deletes whatever attempt
    // produced.
    const long allocations = sweep("new_mirel_settings", {[&] { return (made = new_mirel_settings()) != nullptr; },
                                                          [&](bool ok) {
                                                              if (ok) {
                                                                  double gain = 0;
                                                                  EXPECT_EQ(mirel_settings_getnum(made, "synth.gain", &gain), MIREL_OK);
                                                                  EXPECT_EQ(mirel_settings_setnum(made, "synth.gain", 0.5), MIREL_OK);
                                                              }
                                                              delete_mirel_settings(made);
                                                          }});
    // More than 10 allocations shows that the sweep actually went through the constructor's
    // allocation paths.
    EXPECT_GT(allocations, 10);
}

TEST_F(OomSweep, Synthesizer)
{
    mirel_synth_t *made = nullptr;
    // Built before the sweep, so writing the font file is never among the counted allocations.
    const TempFile file(looping_font());
    const long allocations = sweep("new_mirel_synth", {[&] { return (made = new_mirel_synth(settings)) != nullptr; },
                                                       [&](bool ok) {
                                                           if (ok) {
                                                               // The font is loaded with allocations working, to
                                                               // show that a synthesizer created under the sweep is
                                                               // complete enough to load and play.
                                                               EXPECT_NE(mirel_synth_sfload(made, file.path().c_str(), 1), MIREL_FAILED);
                                                               expect_plays(made);
                                                           }
                                                           delete_mirel_synth(made);
                                                       }});
    EXPECT_GT(allocations, 10);
}

// Loading a SoundFont in both sample loading modes; a failed load leaves the synthesizer able
// to load it afterwards.
class OomSweepSoundFont : public OomSweep, public ::testing::WithParamInterface<int>
{
};

TEST_P(OomSweepSoundFont, Load)
{
    // The synthesizer from SetUp is replaced by one created with the parameter's sample loading
    // mode set: 0 or 1.
    delete_mirel_synth(synth);
    mirel_settings_setint(settings, "synth.dynamic-sample-loading", GetParam());
    synth = new_mirel_synth(settings);
    ASSERT_NE(synth, nullptr);

    Sf2Builder sf2;
    Sf2Sample looped;
    looped.name = "a";
    looped.frames = sf2_sine(100);
    // loop_end 100 on a 100-frame sine loops the whole sample. The ramp sets no loop.
    looped.loop_end = 100;
    Sf2Sample ramp;
    ramp.name = "b";
    ramp.frames = sf2_ramp(80);
    const int a = sf2.add_sample(looped);
    const int b = sf2.add_sample(ramp);
    // Keys 0 to 63 play the looped sine with sample mode 1 plus one modulator; keys 64 to 127 play
    // the ramp. Key 60, used by expect_plays, falls in the first zone.
    const int inst = sf2.add_instrument({"two zones",
                                         {{{sf2_range(MIREL_GEN_KEYRANGE, 0, 63), sf2_gen(MIREL_GEN_SAMPLEMODE, 1), sf2_gen(MIREL_GEN_SAMPLEID, a)},
                                           {{0x0502, 48, 960, 0, 0}}},
                                          {{sf2_range(MIREL_GEN_KEYRANGE, 64, 127), sf2_gen(MIREL_GEN_SAMPLEID, b)}, {}}}});
    sf2.add_preset({"first", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, inst)}, {}}}});
    // A second preset on program 1 uses the same instrument, so a load must handle an instrument
    // shared by two presets.
    sf2.add_preset({"second", 1, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, inst)}, {}}}});
    const TempFile file(sf2.build());

    int id = MIREL_FAILED;
    const long allocations = sweep("mirel_synth_sfload", {[&] { return (id = mirel_synth_sfload(synth, file.path().c_str(), 1)) != MIREL_FAILED; },
                                                          [&](bool ok) {
                                                              // A failed load must leave no font behind, and a
                                                              // second load with allocations working must then
                                                              // succeed.
                                                              if (!ok) {
                                                                  EXPECT_EQ(mirel_synth_sfcount(synth), 0);
                                                                  id = mirel_synth_sfload(synth, file.path().c_str(), 1);
                                                                  EXPECT_NE(id, MIREL_FAILED);
                                                              } else if (GetParam() == 1) {
                                                                  // Samples load when a preset is selected: one
                                                                  // that could not load them loads them when
                                                                  // selected again.
                                                                  EXPECT_EQ(mirel_synth_program_reset(synth), MIREL_OK);
                                                              }
                                                              // In both cases a font is loaded at this point:
                                                              // either the swept one or the reload above.
                                                              expect_plays(synth);
                                                              // Unloading here keeps the font count at zero for
                                                              // the next run's check. The two blocks afterwards
                                                              // run the synthesizer with the font gone.
                                                              EXPECT_EQ(mirel_synth_sfunload(synth, id, 1), MIREL_OK);
                                                              render(synth, 2);
                                                          }});
    EXPECT_GT(allocations, 10);
}

INSTANTIATE_TEST_SUITE_P(SampleLoading, OomSweepSoundFont, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // The parameter value 1 is named Dynamic and 0 is named WholeBlock.
                             return info.param ? std::string("Dynamic") : std::string("WholeBlock");
                         });

TEST_F(OomSweep, PlayerWithSong)
{
    const TempFile font(looping_font());
    // Loaded outside the sweep so that notes from the song have a preset to play.
    ASSERT_NE(mirel_synth_sfload(synth, font.path().c_str(), 1), MIREL_FAILED);
    SmfBuilder smf(1, 96);
    smf.add_track().tempo(0, 100000).end_of_track();
    smf.add_track().note_on(0, 0, 60, 100).control_change(4, 0, 7, 90).note_off(10, 0, 60, 0).end_of_track();
    const std::vector<uint8_t> song = smf.build();

    // Creating the player and adding the song; then the song plays with allocations working (the
    // player ends two seconds after the last event, for the tails to ring out).
    mirel_player_t *player = nullptr;
    const long allocations = sweep("player with a song",
                                   {[&] {
                                        player = new_mirel_player(synth);
                                        // Both creating the player and adding the song fall under
                                        // the swept allocation. If new_mirel_player fails, player
                                        // stays null and finish deletes that.
                                        return player != nullptr && mirel_player_add_mem(player, song.data(), song.size()) == MIREL_OK;
                                    },
                                    [&](bool ok) {
                                        if (ok) {
                                            EXPECT_EQ(mirel_player_play(player), MIREL_OK);
                                            // At most 2000 blocks of 64 frames, 128000 frames in
                                            // all, are rendered. The player must reach DONE within
                                            // them.
                                            for (int i = 0; i < 2000 && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING; i++)
                                                render(synth, 1);
                                            EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
                                        }
                                        delete_mirel_player(player);
                                        // One block rendered after deletion runs the synthesizer
                                        // with the player gone.
                                        render(synth, 1);
                                    }});
    EXPECT_GT(allocations, 2);

    // Loading the song happens when it starts playing, on the rendering side: the player stops
    // (done) when the song cannot be loaded.
    player = new_mirel_player(synth);
    ASSERT_EQ(mirel_player_add_mem(player, song.data(), song.size()), MIREL_OK);
    // Returns true once the status leaves PLAYING, even when loading the song failed on the
    // rendering side. The out-of-memory message is therefore required only when play() itself
    // fails. Every run restarts the same player.
    sweep("playing a song", {[&] {
                                 if (mirel_player_play(player) != MIREL_OK)
                                     return false;
                                 for (int i = 0; i < 2000 && mirel_player_get_status(player) == MIREL_PLAYER_PLAYING; i++)
                                     render(synth, 1);
                                 return true;
                             },
                             [&](bool) {
                                 // DONE is expected whether the song loaded or not.
                                 EXPECT_EQ(mirel_player_get_status(player), MIREL_PLAYER_DONE);
                                 // The player is stopped and one block rendered so that the next
                                 // run starts it again from the same state.
                                 mirel_player_stop(player);
                                 render(synth, 1);
                             }});
    delete_mirel_player(player);
}

TEST_F(OomSweep, Router)
{
    mirel_midi_router_t *router = nullptr;
    int routed = 0;
    // A captureless lambda, so it converts to the plain function pointer the router takes. It
    // counts its calls in the int passed as data.
    auto handler = [](void *data, mirel_midi_event_t *) {
        ++*static_cast<int *>(data);
        return MIREL_OK;
    };
    // Builds a note-on (status 0x90) for key 60 with velocity 100 and expects the handler to be
    // called exactly once. routed is reset first so that earlier routing does not count.
    auto route_note = [&](mirel_midi_router_t *r) {
        mirel_midi_event_t *event = new_mirel_midi_event();
        mirel_midi_event_set_type(event, 0x90);
        mirel_midi_event_set_key(event, 60);
        mirel_midi_event_set_velocity(event, 100);
        routed = 0;
        EXPECT_EQ(mirel_midi_router_handle_midi_event(r, event), MIREL_OK);
        EXPECT_EQ(routed, 1);
        delete_mirel_midi_event(event);
    };
    // routed is the handler's data, so route_note's count goes through the router made here.
    sweep("new_mirel_midi_router", {[&] { return (router = new_mirel_midi_router(settings, handler, &routed)) != nullptr; },
                                    [&](bool ok) {
                                        if (ok)
                                            route_note(router);
                                        delete_mirel_midi_router(router);
                                    }});

    // Default rules put back after a clear: a failure leaves the rules as they were (none).
    router = new_mirel_midi_router(settings, handler, &routed);
    ASSERT_NE(router, nullptr);
    sweep("mirel_midi_router_set_default_rules",
          {[&] {
               // Clearing inside attempt makes each run start from no rules. The clear falls under
               // the swept allocation as well.
               mirel_midi_router_clear_rules(router);
               return mirel_midi_router_set_default_rules(router) == MIREL_OK;
           },
           [&](bool ok) {
               // After a failure, setting the default rules again with allocations working must
               // succeed. route_note then checks that the note passes once.
               if (!ok) {
                   EXPECT_EQ(mirel_midi_router_set_default_rules(router), MIREL_OK);
               }
               route_note(router);
           }});
    delete_mirel_midi_router(router);
}

TEST_F(OomSweep, SequencerWithSynthesizer)
{
    const TempFile font(looping_font());
    ASSERT_NE(mirel_synth_sfload(synth, font.path().c_str(), 1), MIREL_FAILED);
    mirel_sequencer_t *seq = nullptr;
    short client = -1;
    sweep("sequencer bound to a synthesizer",
          {[&] {
               seq = new_mirel_sequencer2(0);
               // The register call returns a negative client id on failure. If creating the
               // sequencer fails, client keeps its last value and is not used.
               return seq != nullptr && (client = mirel_sequencer_register_mirelsynth(seq, synth)) >= 0;
           },
           [&](bool ok) {
               if (ok) {
                   mirel_event_t *evt = new_mirel_event();
                   // Source -1 and destination client address the event to the synthesizer just
                   // registered. It is sent immediately rather than scheduled.
                   mirel_event_set_source(evt, -1);
                   mirel_event_set_dest(evt, client);
                   mirel_event_noteon(evt, 0, 60, 100);
                   mirel_sequencer_send_now(seq, evt);
                   delete_mirel_event(evt);
                   render(synth, 2);
                   EXPECT_GT(mirel_synth_get_active_voice_count(synth), 0);
                   // Stops the sounding note so the next run's voice check starts from silence.
                   mirel_synth_system_reset(synth);
                   render(synth, 1);
               }
               delete_mirel_sequencer(seq);
               // One block rendered after the sequencer is deleted runs the synthesizer without
               // it.
               render(synth, 1);
           }});
}

TEST_F(OomSweep, CommandHandler)
{
    // The router, the player and the output descriptor are made with allocations working, so the
    // sweep covers only creating the command handler.
    mirel_midi_router_t *router = new_mirel_midi_router(settings, mirel_synth_handle_midi_event, synth);
    mirel_player_t *player = new_mirel_player(synth);
    const int out = ::open("/dev/null", O_WRONLY);
    mirel_cmd_handler_t *handler = nullptr;
    sweep("new_mirel_cmd_handler2", {[&] { return (handler = new_mirel_cmd_handler2(settings, synth, router, player)) != nullptr; },
                                     [&](bool ok) {
                                         if (ok) {
                                             // Command output goes to /dev/null; only the return
                                             // value 0 is checked.
                                             EXPECT_EQ(mirel_command(handler, "gain 0.5", out), 0);
                                             EXPECT_EQ(mirel_command(handler, "router_begin note", out), 0);
                                         }
                                         delete_mirel_cmd_handler(handler);
                                     }});
    ::close(out);
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
}

TEST_F(OomSweep, AudioDriverOverTheNullOutput)
{
    const char *old = std::getenv("MIREL_AUDIO_BACKEND");
    // Copied before setenv, because the string returned by getenv need not stay valid once the
    // environment changes.
    const std::string saved = old ? old : "";
    // Selects the null output through the environment, so no sound device is needed. The previous
    // value, or its absence, is restored after the sweep.
    setenv("MIREL_AUDIO_BACKEND", "null", 1);
    mirel_audio_driver_t *driver = nullptr;
    sweep("new_mirel_audio_driver", {[&] { return (driver = new_mirel_audio_driver(settings, synth)) != nullptr; },
                                     [&](bool) { delete_mirel_audio_driver(driver); }});
    if (old)
        setenv("MIREL_AUDIO_BACKEND", saved.c_str(), 1);
    else
        unsetenv("MIREL_AUDIO_BACKEND");
}

} // namespace
