// The MIDI router: per message kind a list of rules that filter and map channel messages on
// their way to a handler. Rule changes run on host threads (the shell, a host); routing runs
// on whichever thread delivers events (a driver, the player's clock). The router's lock
// serialises the two and is held while the handler runs.
//
// Lifecycle of a rule: created by the host, owned by the router from mirel_midi_router_add_rule
// on. Clearing releases the rules that have nothing pending; the others stay in their list,
// waiting, and pass only the note-offs and pedal releases that end what they let through. When
// the last of those has passed, routing moves the rule onto the list of rules to release (a
// relink, no free on the routing thread); the next rule addition, or the router's deletion,
// frees it.
#pragma once

#include <cstdint>

#include "mirelsynth/router.h"
#include "utils/threads.h"

// The top of the range of "synth.midi-channels": the router never maps beyond it, so the
// pending flags below can be a fixed array and routing needs no memory of its own.
constexpr int mirel_router_max_channels = 256;
constexpr int mirel_router_key_count = 128;
constexpr int mirel_router_sustain_cc = 64;

struct mirel_midi_router_rule_t {
    int chan_min;
    int chan_max;
    double chan_mul;
    int chan_add;
    int par1_min;
    int par1_max;
    double par1_mul;
    int par1_add;
    int par2_min;
    int par2_max;
    double par2_mul;
    int par2_add;
    // What the rule let through and is still going on: one bit per mapped key and mapped
    // channel for the notes of a note rule, one bit per mapped channel at key 64 for the sustain
    // pedals of a control change rule. The count is the number of bits set.
    int pending_count;
    uint8_t pending[mirel_router_key_count][mirel_router_max_channels / 8];
    mirel_midi_router_rule_t *next; // next older rule of the same list
    int waiting;                    // cleared away; passes only the events that end its pending ones
    int owned;                      // a router has taken the rule over
};

struct mirel_midi_router_t {
    mirel_mutex_t lock; // guards everything below except the handler, fixed at creation
    mirel_midi_router_rule_t *rules[MIREL_MIDI_ROUTER_RULE_COUNT]; // newest first
    mirel_midi_router_rule_t *rules_to_release;                    // finished waiting; freed outside the lock
    mirel_midi_event_handler_t handler;
    void *handler_data;
    int channel_count; // mapped channels lie in 0..channel_count - 1
};
