/*
 * Supports CommandTest. The shared test SoundFont is built once, and its path replaces "{sf2}" in
 * command text. Settings, a synthesizer, a router and a player are created before each test and
 * freed after it, and a test can feed channel messages to the router. The router's callback is
 * record_event, with the fixture's routed vector as its data, so each message a rule lets through
 * is appended there as a RoutedEvent. RoutedEvent's printer makes failed comparisons readable.
 */
#include "shell/command_fixture.h"

#include <ostream>

#include "engine/gen.h"

namespace mirel_test
{

namespace
{

// Router callback, where data is the fixture's routed vector. Fields a type does not use stay 0,
// so a pitch bend of 8192 is recorded as {0xE0, chan, 8192, 0}, and any unlisted type keeps only
// its type and channel. It returns MIREL_OK for every event.
int record_event(void *data, mirel_midi_event_t *event)
{
    auto *routed = static_cast<std::vector<RoutedEvent> *>(data);
    const int type = mirel_midi_event_get_type(event);
    RoutedEvent e{type, mirel_midi_event_get_channel(event), 0, 0};
    switch (type) {
    case 0x80:
    case 0x90:
    case 0xA0:
        e.par1 = mirel_midi_event_get_key(event);
        e.par2 = mirel_midi_event_get_velocity(event);
        break;
    case 0xB0:
        e.par1 = mirel_midi_event_get_control(event);
        e.par2 = mirel_midi_event_get_value(event);
        break;
    case 0xC0:
        e.par1 = mirel_midi_event_get_program(event);
        break;
    case 0xD0:
        e.par1 = mirel_midi_event_get_program(event);
        break;
    case 0xE0:
        e.par1 = mirel_midi_event_get_pitch(event);
        break;
    default:
        break;
    }
    routed->push_back(e);
    return MIREL_OK;
}

} // namespace

// Prints the type in hex, then switches back to decimal for the rest. A note-on for key 60 at
// velocity 100 on channel 0 reads {0x90 chan 0, 60, 100}.
std::ostream &operator<<(std::ostream &os, const RoutedEvent &e)
{
    return os << "{0x" << std::hex << e.type << std::dec << " chan " << e.chan << ", " << e.par1 << ", " << e.par2
              << "}";
}

const TempFile &test_soundfont()
{
    // Built on the first call and kept for the whole process, since the pointer is never deleted,
    // so every test shares one file. Each preset points at the one instrument over the 100-frame
    // looped sine, so the presets differ only in name, bank and program.
    static TempFile *file = [] {
        Sf2Builder sf2;
        Sf2Sample sine;
        sine.name = "sine";
        sine.frames = sf2_sine(100);
        sine.loop_start = 0;
        sine.loop_end = 100;
        const int s = sf2.add_sample(sine);
        const int i = sf2.add_instrument({"sine instrument", {{{sf2_gen(MIREL_GEN_SAMPLEID, s)}, {}}}});
        sf2.add_preset({"sine preset", 0, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
        sf2.add_preset({"second preset", 5, 0, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
        sf2.add_preset({"drum kit", 0, 128, {{{sf2_gen(MIREL_GEN_INSTRUMENT, i)}, {}}}});
        return new TempFile(sf2.build());
    }();
    return *file;
}

std::string with_paths(std::string text)
{
    const std::string key = "{sf2}";
    // The search resumes where the replacement begins, so every "{sf2}" in the text is replaced.
    // "load {sf2}" becomes "load " followed by the file's path.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), test_soundfont().path());
    return text;
}

void CommandTest::SetUp()
{
    settings = new_mirel_settings();
    ASSERT_NE(settings, nullptr);
    synth = new_mirel_synth(settings);
    ASSERT_NE(synth, nullptr);
    // The router gets record_event and the address of routed, a member, so that pointer stays
    // valid until TearDown deletes the router.
    router = new_mirel_midi_router(settings, record_event, &routed);
    ASSERT_NE(router, nullptr);
    player = new_mirel_player(synth);
    ASSERT_NE(player, nullptr);
    runner = std::make_unique<CommandRunner>(settings, synth, router, player);
}

void CommandTest::TearDown()
{
    // The runner goes first, so its handler is freed before the objects it was made from. The rest
    // are freed in reverse order of creation.
    runner.reset();
    delete_mirel_player(player);
    delete_mirel_midi_router(router);
    delete_mirel_synth(synth);
    delete_mirel_settings(settings);
}

void CommandTest::expect(const std::vector<CommandStep> &steps)
{
    std::vector<CommandStep> resolved;
    for (const CommandStep &step : steps)
        resolved.push_back({with_paths(step.line), with_paths(step.output), step.result});
    expect_steps(*runner, resolved);
}

int CommandTest::route(int type, int chan, int par1, int par2)
{
    mirel_midi_event_t *event = new_mirel_midi_event();
    mirel_midi_event_set_type(event, type);
    mirel_midi_event_set_channel(event, chan);
    // Any type not listed here, note-on and note-off included, is filled as a key and velocity
    // message.
    switch (type) {
    case 0xB0:
        mirel_midi_event_set_control(event, par1);
        mirel_midi_event_set_value(event, par2);
        break;
    case 0xC0:
    case 0xD0:
        mirel_midi_event_set_program(event, par1);
        break;
    case 0xE0:
        mirel_midi_event_set_pitch(event, par1);
        break;
    default:
        mirel_midi_event_set_key(event, par1);
        mirel_midi_event_set_velocity(event, par2);
        break;
    }
    const int result = mirel_midi_router_handle_midi_event(router, event);
    // The event is freed right after the router handles it, and the router's result is returned.
    delete_mirel_midi_event(event);
    return result;
}

} // namespace mirel_test
