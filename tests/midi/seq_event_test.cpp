// Sequencer events: a new event's fields, what each type function writes (and that it writes
// nothing else), the clamps, and the conversion from MIDI event records.
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "midi/midi_event.h"
#include "midi/seq_event.h"
#include "mirelsynth.h"
#include "support/log_capture.h"

namespace {

using mirel_test::LogTest;

// Only its address is used: it is a non-null pointer that no library code produces, so finding it
// in the data field shows the pointer was passed through unchanged.
int marker;

// Every field, in one line, so that a mismatch shows which field differs.
std::string describe(const mirel_event_t &e)
{
    // Printing every field into one string lets one comparison catch any differing field and show
    // both full lines on failure; scale uses the stream's default precision, which is exact for
    // the values used here.
    std::ostringstream out;
    out << "time=" << e.time << " type=" << e.type << " source=" << e.source << " dest=" << e.dest
        << " channel=" << e.channel << " key=" << e.key << " vel=" << e.vel << " control=" << e.control
        << " value=" << e.value << " id=" << e.id << " pitch=" << e.pitch << " duration=" << e.duration
        << " scale=" << e.scale << " data=" << e.data;
    return out.str();
}

// An event whose every field holds a value no type function writes.
mirel_event_t filled_event()
{
    // Every field that describe prints is assigned below. A field added to the event type needs a
    // line here and in describe, or its value stays indeterminate in both copies.
    mirel_event_t e;
    e.time = 1001;
    // 99 lies outside the type numbers 0 to 22 written below, so a function that forgets to write
    // the type leaves a visible 99.
    e.type = 99;
    e.source = 11;
    e.dest = 12;
    e.channel = 13;
    e.key = 14;
    e.vel = 15;
    e.control = 16;
    e.value = 17;
    e.id = 18;
    e.pitch = 19;
    e.duration = 20;
    // 21.5 is exact in binary, so it prints and compares without rounding.
    e.scale = 21.5;
    // Null here makes the timer case's write of &marker, and any stray write of data, show up as a
    // difference.
    e.data = nullptr;
    return e;
}

// LogTest supplies `log`, the captured log messages; an empty entry list means the calls logged
// nothing.
class SeqEvent : public LogTest {};

TEST_F(SeqEvent, NewEventHasNoAddressNoTypeAndZeros)
{
    mirel_event_t *evt = new_mirel_event();
    ASSERT_NE(evt, nullptr);
    // Value-initialisation zeroes every field and nulls data; a new event is expected to differ
    // only in the four identity fields set to -1 below.
    mirel_event_t expected{};
    expected.type = -1;
    expected.source = -1;
    expected.dest = -1;
    expected.id = -1;
    EXPECT_EQ(describe(*evt), describe(expected));

    // Clearing a fully filled event must give the same line as a new event, so clear resets every
    // field, time, scale and data included.
    mirel_event_t cleared = filled_event();
    mirel_event_clear(&cleared);
    EXPECT_EQ(describe(cleared), describe(expected));
    delete_mirel_event(evt);
    // A null pointer must be accepted, and the log check below shows it is accepted without a
    // message.
    delete_mirel_event(nullptr);
    EXPECT_TRUE(log.entries().empty());
}

// Each type function writes the type and its own fields, clamped where the type says so, and
// leaves every other field as it was.
TEST_F(SeqEvent, TypeFunctionsWriteTheirFieldsOnly)
{
    // apply runs the type function on one filled event; expect edits a second filled event to hold
    // just the fields that function should write. Equal lines then rule out both a wrong value and
    // a write to any other field.
    struct Case {
        const char *name;
        std::function<void(mirel_event_t *)> apply;
        std::function<void(mirel_event_t &)> expect; // changes to filled_event()
    };
    // Worked values: noteon with velocity 0 gives type 2 and leaves vel at 15; program select
    // stores the sfont id in duration, the bank in control and the preset as a signed 16-bit value
    // (40000 − 65536 = −25536); pitch bend clamps to 0..16383; modulation, sustain, volume, the
    // sends and the pressures clamp to 0..127; bank select, program change, wheel sensitivity and
    // control change keep their values as given.
    const Case cases[] = {
        {"note", [](mirel_event_t *e) { mirel_event_note(e, 3, 60, 100, 500); },
         [](mirel_event_t &e) { e.type = 0, e.channel = 3, e.key = 60, e.vel = 100, e.duration = 500; }},
        {"noteon", [](mirel_event_t *e) { mirel_event_noteon(e, 2, 61, 90); },
         [](mirel_event_t &e) { e.type = 1, e.channel = 2, e.key = 61, e.vel = 90; }},
        {"noteon velocity 0 is a note-off that keeps the velocity",
         [](mirel_event_t *e) { mirel_event_noteon(e, 2, 61, 0); },
         [](mirel_event_t &e) { e.type = 2, e.channel = 2, e.key = 61; }},
        {"noteoff", [](mirel_event_t *e) { mirel_event_noteoff(e, 4, 62); },
         [](mirel_event_t &e) { e.type = 2, e.channel = 4, e.key = 62; }},
        {"all sounds off", [](mirel_event_t *e) { mirel_event_all_sounds_off(e, 5); },
         [](mirel_event_t &e) { e.type = 3, e.channel = 5; }},
        {"all notes off", [](mirel_event_t *e) { mirel_event_all_notes_off(e, -1); },
         [](mirel_event_t &e) { e.type = 4, e.channel = -1; }},
        {"bank select", [](mirel_event_t *e) { mirel_event_bank_select(e, 6, 128); },
         [](mirel_event_t &e) { e.type = 5, e.channel = 6, e.control = 128; }},
        {"program change is not clamped", [](mirel_event_t *e) { mirel_event_program_change(e, 7, 300); },
         [](mirel_event_t &e) { e.type = 6, e.channel = 7, e.value = 300; }},
        {"program select", [](mirel_event_t *e) { mirel_event_program_select(e, 8, 3, 2, 40); },
         [](mirel_event_t &e) { e.type = 7, e.channel = 8, e.duration = 3, e.control = 2, e.value = 40; }},
        {"program select takes the preset as 16-bit",
         [](mirel_event_t *e) { mirel_event_program_select(e, 8, 3, 2, 40000); },
         [](mirel_event_t &e) { e.type = 7, e.channel = 8, e.duration = 3, e.control = 2, e.value = -25536; }},
        {"pitch bend", [](mirel_event_t *e) { mirel_event_pitch_bend(e, 9, 8192); },
         [](mirel_event_t &e) { e.type = 8, e.channel = 9, e.pitch = 8192; }},
        {"pitch bend below 0", [](mirel_event_t *e) { mirel_event_pitch_bend(e, 9, -5); },
         [](mirel_event_t &e) { e.type = 8, e.channel = 9, e.pitch = 0; }},
        {"pitch bend above 16383", [](mirel_event_t *e) { mirel_event_pitch_bend(e, 9, 20000); },
         [](mirel_event_t &e) { e.type = 8, e.channel = 9, e.pitch = 16383; }},
        {"wheel sensitivity is not clamped", [](mirel_event_t *e) { mirel_event_pitch_wheelsens(e, 10, 500); },
         [](mirel_event_t &e) { e.type = 9, e.channel = 10, e.value = 500; }},
        {"modulation", [](mirel_event_t *e) { mirel_event_modulation(e, 11, -4); },
         [](mirel_event_t &e) { e.type = 10, e.channel = 11, e.value = 0; }},
        {"sustain", [](mirel_event_t *e) { mirel_event_sustain(e, 11, 300); },
         [](mirel_event_t &e) { e.type = 11, e.channel = 11, e.value = 127; }},
        {"control change is not clamped", [](mirel_event_t *e) { mirel_event_control_change(e, 12, 74, 200); },
         [](mirel_event_t &e) { e.type = 12, e.channel = 12, e.control = 74, e.value = 200; }},
        {"pan", [](mirel_event_t *e) { mirel_event_pan(e, 13, 64); },
         [](mirel_event_t &e) { e.type = 13, e.channel = 13, e.value = 64; }},
        {"volume", [](mirel_event_t *e) { mirel_event_volume(e, 14, 200); },
         [](mirel_event_t &e) { e.type = 14, e.channel = 14, e.value = 127; }},
        {"reverb send", [](mirel_event_t *e) { mirel_event_reverb_send(e, 15, -1); },
         [](mirel_event_t &e) { e.type = 15, e.channel = 15, e.value = 0; }},
        {"chorus send", [](mirel_event_t *e) { mirel_event_chorus_send(e, 0, 128); },
         [](mirel_event_t &e) { e.type = 16, e.channel = 0, e.value = 127; }},
        {"timer", [](mirel_event_t *e) { mirel_event_timer(e, &marker); },
         [](mirel_event_t &e) { e.type = 17, e.data = &marker; }},
        {"channel pressure", [](mirel_event_t *e) { mirel_event_channel_pressure(e, 1, 1000); },
         [](mirel_event_t &e) { e.type = 18, e.channel = 1, e.value = 127; }},
        {"key pressure", [](mirel_event_t *e) { mirel_event_key_pressure(e, 1, -3, 50); },
         [](mirel_event_t &e) { e.type = 19, e.channel = 1, e.key = 0, e.value = 50; }},
        {"key pressure above 127", [](mirel_event_t *e) { mirel_event_key_pressure(e, 1, 300, 128); },
         [](mirel_event_t &e) { e.type = 19, e.channel = 1, e.key = 127, e.value = 127; }},
        {"system reset", [](mirel_event_t *e) { mirel_event_system_reset(e); },
         [](mirel_event_t &e) { e.type = 20; }},
        {"unregistering", [](mirel_event_t *e) { mirel_event_unregistering(e); },
         [](mirel_event_t &e) { e.type = 21; }},
        {"scale", [](mirel_event_t *e) { mirel_event_scale(e, 250.5); },
         [](mirel_event_t &e) { e.type = 22, e.scale = 250.5; }},
        {"source", [](mirel_event_t *e) { mirel_event_set_source(e, 3); }, [](mirel_event_t &e) { e.source = 3; }},
        {"destination", [](mirel_event_t *e) { mirel_event_set_dest(e, -1); }, [](mirel_event_t &e) { e.dest = -1; }},
    };
    for (const Case &c : cases) {
        // The case name is attached to any failure inside this iteration.
        SCOPED_TRACE(c.name);
        // Both events start from the same filled state in each iteration, so no case sees what an
        // earlier case wrote.
        mirel_event_t evt = filled_event();
        mirel_event_t expected = filled_event();
        c.apply(&evt);
        c.expect(expected);
        EXPECT_EQ(describe(evt), describe(expected));
    }
}

TEST_F(SeqEvent, GettersReadTheSharedFields)
{
    mirel_event_t evt = filled_event();
    evt.data = &marker;
    // Each getter is checked against a distinct filled value, so reading the wrong field shows; 99
    // also shows the type comes back as stored even when out of range.
    EXPECT_EQ(mirel_event_get_type(&evt), 99);
    EXPECT_EQ(mirel_event_get_source(&evt), 11);
    EXPECT_EQ(mirel_event_get_dest(&evt), 12);
    EXPECT_EQ(mirel_event_get_channel(&evt), 13);
    EXPECT_EQ(mirel_event_get_key(&evt), 14);
    EXPECT_EQ(mirel_event_get_velocity(&evt), 15);
    EXPECT_EQ(mirel_event_get_control(&evt), 16);
    // The bank getter reads the control field, so it also returns 16.
    EXPECT_EQ(mirel_event_get_bank(&evt), 16);
    EXPECT_EQ(mirel_event_get_value(&evt), 17);
    // The program getter reads the value field, so it also returns 17.
    EXPECT_EQ(mirel_event_get_program(&evt), 17);
    EXPECT_EQ(mirel_event_get_pitch(&evt), 19);
    EXPECT_EQ(mirel_event_get_duration(&evt), 20u);
    // The sfont id getter reads duration, the field where program select stores the id.
    EXPECT_EQ(mirel_event_get_sfont_id(&evt), 20u);
    EXPECT_EQ(mirel_event_get_scale(&evt), 21.5);
    EXPECT_EQ(mirel_event_get_data(&evt), &marker);
    EXPECT_EQ(mirel_event_get_id(&evt), 18);
    EXPECT_EQ(mirel_event_get_time(&evt), 1001u);
    // Only id and time have setters here; afterwards the getters must return the new values, -1
    // included for id.
    mirel_event_set_id(&evt, -1);
    mirel_event_set_time(&evt, 7);
    EXPECT_EQ(mirel_event_get_id(&evt), -1);
    EXPECT_EQ(mirel_event_get_time(&evt), 7u);
}

TEST_F(SeqEvent, FromMidiEvent)
{
    // type holds the MIDI status with the channel bits clear, since channel is passed separately;
    // converts tells whether MIREL_OK or MIREL_FAILED is expected.
    struct Case {
        const char *name;
        int type, channel;
        uint32_t param1, param2;
        bool converts;
        std::function<void(mirel_event_t &)> expect; // changes to filled_event()
    };
    // Worked values: param2 0x10000 has low 16 bits 0, so that note-on becomes a note-off; key
    // 0xFFFF read as signed 16-bit is −1 and clamps to 0, not 127; control value 0x18000 keeps
    // 0x8000, which is −32768, unclamped; pitch bend clamps to 16383 and channel pressure 300 to
    // 127. Note-off drops its velocity 64, so vel stays 15. Types without a sequencer event return
    // MIREL_FAILED and leave the event unchanged.
    const Case cases[] = {
        {"note-off", 0x80, 3, 60, 64, true, [](mirel_event_t &e) { e.type = 2, e.channel = 3, e.key = 60; }},
        {"note-on", 0x90, 4, 61, 100, true,
         [](mirel_event_t &e) { e.type = 1, e.channel = 4, e.key = 61, e.vel = 100; }},
        {"note-on velocity 0", 0x90, 4, 61, 0, true, [](mirel_event_t &e) { e.type = 2, e.channel = 4, e.key = 61; }},
        {"note-on whose low 16 velocity bits are 0", 0x90, 4, 61, 0x10000, true,
         [](mirel_event_t &e) { e.type = 2, e.channel = 4, e.key = 61; }},
        {"key pressure", 0xA0, 5, 62, 70, true,
         [](mirel_event_t &e) { e.type = 19, e.channel = 5, e.key = 62, e.value = 70; }},
        {"key pressure clamped", 0xA0, 5, 0xFFFF, 200, true,
         [](mirel_event_t &e) { e.type = 19, e.channel = 5, e.key = 0, e.value = 127; }},
        {"control change", 0xB0, 6, 7, 100, true,
         [](mirel_event_t &e) { e.type = 12, e.channel = 6, e.control = 7, e.value = 100; }},
        {"control change value as 16-bit", 0xB0, 6, 7, 0x18000, true,
         [](mirel_event_t &e) { e.type = 12, e.channel = 6, e.control = 7, e.value = -32768; }},
        {"program change", 0xC0, 7, 42, 0, true, [](mirel_event_t &e) { e.type = 6, e.channel = 7, e.value = 42; }},
        {"channel pressure", 0xD0, 8, 300, 0, true,
         [](mirel_event_t &e) { e.type = 18, e.channel = 8, e.value = 127; }},
        {"pitch bend", 0xE0, 9, 9000, 0, true, [](mirel_event_t &e) { e.type = 8, e.channel = 9, e.pitch = 9000; }},
        {"pitch bend clamped", 0xE0, 9, 20000, 0, true,
         [](mirel_event_t &e) { e.type = 8, e.channel = 9, e.pitch = 16383; }},
        {"system reset", 0xFF, 0, 0, 0, true, [](mirel_event_t &e) { e.type = 20; }},
        {"system exclusive", 0xF0, 0, 4, 0, false, [](mirel_event_t &) {}},
        {"text", 0x01, 0, 4, 0, false, [](mirel_event_t &) {}},
        {"tempo", 0x51, 0, 500000, 0, false, [](mirel_event_t &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so any field not set below is zero.
        mirel_midi_event_t midi{};
        // Every status used fits in uint8_t, so the cast keeps it whole.
        midi.type = static_cast<uint8_t>(c.type);
        midi.channel = static_cast<uint8_t>(c.channel);
        midi.param1 = c.param1;
        midi.param2 = c.param2;
        mirel_event_t evt = filled_event();
        mirel_event_t expected = filled_event();
        c.expect(expected);
        // Both the return code and the full event are compared, so a failing conversion must not
        // write any field.
        EXPECT_EQ(mirel_event_from_midi_event(&evt, &midi), c.converts ? MIREL_OK : MIREL_FAILED);
        EXPECT_EQ(describe(evt), describe(expected));
    }
    // A null MIDI event also fails and leaves the target exactly as filled.
    mirel_event_t evt = filled_event();
    EXPECT_EQ(mirel_event_from_midi_event(&evt, nullptr), MIREL_FAILED);
    EXPECT_EQ(describe(evt), describe(filled_event()));
}

} // namespace
