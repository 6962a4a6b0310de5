// The MIDI router: each input is a stream of operations, one byte choosing each:
//   0: a new rule of a type 0..5 with channel, first and second parameter filters and mappings
//   1: clear the rules; 2: the default rules
//   otherwise: one channel message (note-on, note-off, key pressure, control change, program
//   change, channel pressure or pitch bend) with values from the input, some out of range.
// Checks what reaches the handler: channels 0..15 and every value inside its range; and, once
// every note is released and every sustain pedal let up at the end, no note the handler turned
// on stays on.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

namespace
{

struct Outcome {
    bool on[16][128] = {};
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

int handle(void *data, mirel_midi_event_t *event)
{
    auto *outcome = static_cast<Outcome *>(data);
    const int type = mirel_midi_event_get_type(event);
    const int chan = mirel_midi_event_get_channel(event);
    if (type == 0xF0 || type == 0xFF)
        return MIREL_OK;
    check(chan >= 0 && chan < 16);
    switch (type) {
    case 0x80:
    case 0x90: {
        const int key = mirel_midi_event_get_key(event);
        const int vel = mirel_midi_event_get_velocity(event);
        check(key >= 0 && key < 128 && vel >= 0 && vel < 128);
        outcome->on[chan][key] = type == 0x90 && vel > 0;
        break;
    }
    case 0xA0:
        check(mirel_midi_event_get_key(event) >= 0 && mirel_midi_event_get_key(event) < 128);
        check(mirel_midi_event_get_value(event) >= 0 && mirel_midi_event_get_value(event) < 128);
        break;
    case 0xB0:
        check(mirel_midi_event_get_control(event) >= 0 && mirel_midi_event_get_control(event) < 128);
        check(mirel_midi_event_get_value(event) >= 0 && mirel_midi_event_get_value(event) < 128);
        break;
    case 0xC0:
        check(mirel_midi_event_get_program(event) >= 0 && mirel_midi_event_get_program(event) < 128);
        break;
    case 0xD0:
        check(mirel_midi_event_get_program(event) >= 0 && mirel_midi_event_get_program(event) < 128);
        break;
    case 0xE0:
        check(mirel_midi_event_get_pitch(event) >= 0 && mirel_midi_event_get_pitch(event) < 16384);
        break;
    default:
        check(false);
    }
    return MIREL_OK;
}

void route(mirel_midi_router_t *router, mirel_midi_event_t *event, int type, int chan, int p1, int p2)
{
    mirel_midi_event_set_type(event, type);
    mirel_midi_event_set_channel(event, chan);
    switch (type) {
    case 0x80:
    case 0x90:
        mirel_midi_event_set_key(event, p1);
        mirel_midi_event_set_velocity(event, p2);
        break;
    case 0xA0:
        mirel_midi_event_set_key(event, p1);
        mirel_midi_event_set_value(event, p2);
        break;
    case 0xB0:
        mirel_midi_event_set_control(event, p1);
        mirel_midi_event_set_value(event, p2);
        break;
    case 0xC0:
    case 0xD0:
        mirel_midi_event_set_program(event, p1);
        break;
    case 0xE0:
        mirel_midi_event_set_pitch(event, p1);
        break;
    }
    mirel_midi_router_handle_midi_event(router, event);
}

// A filter bound: mostly inside the usual ranges, sometimes anywhere in -300..16700.
int bound(mirel_fuzz::Input &in)
{
    const uint8_t b = in.u8();
    return b < 200 ? b % 130 : in.range(-300, 16700);
}

float multiplier(mirel_fuzz::Input &in)
{
    static const float table[] = {1.0f, 0.0f, -1.0f, 0.5f, 2.0f, 1e9f, -1e9f, 0.999f};
    return table[in.u8() % 8];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (mirel_fuzz::quiet_logs(), true);
    (void)once;
    Outcome outcome;
    mirel_midi_router_t *router = new_mirel_midi_router(nullptr, handle, &outcome);
    mirel_midi_event_t *event = new_mirel_midi_event();
    static const int types[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};

    mirel_fuzz::Input in(data, size);
    for (int ops = 0; ops < 2000 && !in.empty(); ops++) {
        const uint8_t op = in.u8() % 12;
        if (op == 0) {
            mirel_midi_router_rule_t *rule = new_mirel_midi_router_rule();
            const int type = in.range(-1, 6);
            int b[6];
            float m[3];
            int a[3];
            for (int i = 0; i < 3; i++) {
                b[2 * i] = bound(in);
                b[2 * i + 1] = bound(in);
                m[i] = multiplier(in);
                a[i] = in.range(-20, 20);
            }
            mirel_midi_router_rule_set_chan(rule, b[0] % 20, b[1] % 20, m[0], a[0]);
            mirel_midi_router_rule_set_param1(rule, b[2], b[3], m[1], a[1]);
            mirel_midi_router_rule_set_param2(rule, b[4], b[5], m[2], a[2]);
            if (mirel_midi_router_add_rule(router, rule, type) != MIREL_OK)
                delete_mirel_midi_router_rule(rule);
        } else if (op == 1) {
            mirel_midi_router_clear_rules(router);
        } else if (op == 2) {
            mirel_midi_router_set_default_rules(router);
        } else {
            const int type = types[in.u8() % 7];
            const int chan = in.u8() % 17;
            const int p1 = type == 0xE0 ? in.range(0, 16383) : in.u8() % 130;
            route(router, event, type, chan, p1, in.u8() % 130);
        }
    }
    // Release every pedal and every key on every channel the stream can use: channel 16 and keys
    // 128 and 129 lie outside MIDI's ranges, but rules may map them into them.
    for (int chan = 0; chan < 17; chan++) {
        for (int pedal : {64, 66})
            route(router, event, 0xB0, chan, pedal, 0);
        for (int key = 0; key < 130; key++)
            route(router, event, 0x80, chan, key, 0);
    }
    for (int chan = 0; chan < 16; chan++)
        for (int key = 0; key < 128; key++)
            check(!outcome.on[chan][key]);

    delete_mirel_midi_event(event);
    delete_mirel_midi_router(router);
    return 0;
}
