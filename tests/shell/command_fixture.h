// A settings object, a synthesizer, a router that records what its rules let through, a MIDI
// file player and a command runner over all four, made fresh for each test. The SoundFont file
// the commands load is written once per test program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "shell/command_runner.h"
#include "support/sf2_builder.h"

namespace mirel_test
{

// A channel message as the router handed it on.
struct RoutedEvent {
    int type;
    int chan;
    int par1;
    int par2;
    bool operator==(const RoutedEvent &o) const
    {
        return type == o.type && chan == o.chan && par1 == o.par1 && par2 == o.par2;
    }
};

std::ostream &operator<<(std::ostream &os, const RoutedEvent &e);

// Presets: "sine preset" 000-000, "second preset" 000-005, "drum kit" 128-000.
const TempFile &test_soundfont();

// Replaces "{sf2}" in @p text by the test SoundFont's path.
std::string with_paths(std::string text);

class CommandTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the steps, with "{sf2}" replaced in lines and outputs.
    void expect(const std::vector<CommandStep> &steps);
    CommandResult run(const std::string &line) { return runner->run(with_paths(line)); }

    // Sends one channel message into the router.
    int route(int type, int chan, int par1, int par2 = 0);

    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    mirel_midi_router_t *router = nullptr;
    mirel_player_t *player = nullptr;
    std::unique_ptr<CommandRunner> runner;
    std::vector<RoutedEvent> routed;
};

} // namespace mirel_test
