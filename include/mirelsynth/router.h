/*
 * MirelSynth: the MIDI router, and two handlers that trace MIDI events.
 *
 * A router stands between a source of MIDI events (the file player, a host) and their consumer,
 * normally the synthesizer's mirel_synth_handle_midi_event(). For each kind of channel message
 * it keeps a list of rules; every rule that matches an event sends one mapped copy of it to the
 * router's handler. A new router has one rule per kind that passes everything unchanged.
 *
 * A rule filters on the channel, the first parameter (key, controller, program, pitch bend or
 * pressure) and the second (velocity or controller value), each through a range min..max; with
 * min > max the range wraps around and matches everything except max + 1 .. min - 1. A matching
 * value v is mapped to add + the integer part of (v * mul + 0.5): where v * mul is 0 or more, v * mul
 * rounded to the nearest integer.
 *
 * When rules are cleared while notes sound or a sustain pedal is down, a rule that let such a
 * note or pedal through stays waiting: it passes nothing but the note-offs and pedal releases
 * that end them, and is released once they all came through.
 *
 * Threads: routing and rule changes are serialised by the router's lock, so one thread may
 * route (a driver, the player's clock) while another changes rules. The handler runs with that
 * lock held: it must not call the rule functions of the same router. Routing allocates nothing.
 */
#ifndef MIRELSYNTH_ROUTER_H
#define MIRELSYNTH_ROUTER_H

#include "types.h"
#include "midi.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A routing rule: filters and mappings for channel, first and second parameter. Opaque. */
typedef struct mirel_midi_router_rule_t mirel_midi_router_rule_t;

/** Rule types: the kinds of channel message a rule applies to (see mirel_midi_router_add_rule()). */
enum mirel_midi_router_rule_type {
    MIREL_MIDI_ROUTER_RULE_NOTE = 0,             /**< note-on (0x90) and note-off (0x80) */
    MIREL_MIDI_ROUTER_RULE_CC = 1,               /**< control change (0xB0) */
    MIREL_MIDI_ROUTER_RULE_PROG_CHANGE = 2,      /**< program change (0xC0) */
    MIREL_MIDI_ROUTER_RULE_PITCH_BEND = 3,       /**< pitch bend (0xE0) */
    MIREL_MIDI_ROUTER_RULE_CHANNEL_PRESSURE = 4, /**< channel pressure (0xD0) */
    MIREL_MIDI_ROUTER_RULE_KEY_PRESSURE = 5,     /**< key pressure (0xA0) */
    MIREL_MIDI_ROUTER_RULE_COUNT = 6             /**< the number of rule types */
};

/**
 * Creates a router that sends the events its rules let through to @p handler, called with
 * @p event_handler_data as its first argument; the handler must stay valid while the router
 * lives. Mapped channels must lie below "synth.midi-channels" of @p settings (16 when
 * @p settings is null), read now. The router starts with the default rules
 * (mirel_midi_router_set_default_rules()). Release it with delete_mirel_midi_router().
 * Null, with "Out of memory", when it cannot be allocated. Any host thread.
 */
MIREL_API mirel_midi_router_t *new_mirel_midi_router(mirel_settings_t *settings, mirel_midi_event_handler_t handler,
                                                     void *event_handler_data);

/**
 * Deletes a router with all its rules, waiting ones included. Nobody may route through it any
 * more. Null is accepted.
 */
MIREL_API void delete_mirel_midi_router(mirel_midi_router_t *router);

/**
 * Creates a rule that matches every event of its type and maps it unchanged: each range
 * 0..999999, each multiplier 1, each offset 0. Hand it to mirel_midi_router_add_rule(), or
 * release it with delete_mirel_midi_router_rule(). Null, with "Out of memory", when it cannot
 * be allocated. Any thread.
 */
MIREL_API mirel_midi_router_rule_t *new_mirel_midi_router_rule(void);

/**
 * Releases a rule that was never added to a router (or whose addition failed). A rule that a
 * router owns is left alone: the router releases it. Null is accepted.
 */
MIREL_API void delete_mirel_midi_router_rule(mirel_midi_router_rule_t *rule);

/**
 * Sets the channel filter and mapping of @p rule: events on channels @p min..@p max (wrapping
 * when min > max; channels from 0) match, and go out on channel @p add + the integer part of
 * (channel * @p mul + 0.5).
 * A mapped channel below 0 or not below the router's channel count makes routing fail for that
 * rule. Only for a rule not yet added to a router. A null rule is ignored.
 */
MIREL_API void mirel_midi_router_rule_set_chan(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add);

/**
 * As mirel_midi_router_rule_set_chan(), for the first parameter: the key (notes, key pressure),
 * the controller number, the program, the pressure (channel pressure) or the pitch bend value.
 * Mapped keys and pressures are held in 0..127, mapped pitch bends in 0..16383; a mapped
 * controller or program outside 0..127 makes routing fail for that rule.
 */
MIREL_API void mirel_midi_router_rule_set_param1(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add);

/**
 * As mirel_midi_router_rule_set_chan(), for the second parameter: the velocity of notes, the
 * controller value, the pressure of key pressure. Mapped values are held in 0..127. Note-offs
 * pass this filter whatever their velocity, so that a note let through can always end. Program
 * change, channel pressure and pitch bend rules ignore it.
 */
MIREL_API void mirel_midi_router_rule_set_param2(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add);

/**
 * Adds @p rule for events of @p type (enum mirel_midi_router_rule_type) in front of the rules
 * already there, so it maps events before them. From then on the router owns the rule. Also
 * releases the rules that have finished waiting since the last call. MIREL_OK, or MIREL_FAILED
 * for a null router or rule, a type outside 0..5 or a rule that already belongs to a router; the
 * caller then keeps the rule. Any host thread, not from the handler.
 */
MIREL_API int mirel_midi_router_add_rule(mirel_midi_router_t *router, mirel_midi_router_rule_t *rule, int type);

/**
 * Removes every rule, so that nothing but system exclusive and system reset passes. Rules that
 * let through a note still sounding or a sustain pedal still down keep waiting for its note-off
 * or pedal release (see above). MIREL_OK, or MIREL_FAILED for a null router. Any host thread,
 * not from the handler.
 */
MIREL_API int mirel_midi_router_clear_rules(mirel_midi_router_t *router);

/**
 * As mirel_midi_router_clear_rules(), then adds one rule per type that passes every event
 * unchanged: the router's state when it was created. MIREL_OK, or MIREL_FAILED for a null
 * router or when memory runs out ("Out of memory"); the rules are then left as they were.
 * Any host thread, not from the handler.
 */
MIREL_API int mirel_midi_router_set_default_rules(mirel_midi_router_t *router);

/**
 * Routes one event; @p data is the router (this is a mirel_midi_event_handler_t). A note-on
 * with velocity 0 is first changed, in @p event itself, into a note-off with velocity 127.
 * System exclusive and system reset go to the handler as they are, whatever the rules, and the
 * handler's result is returned. Channel messages go through the rules of their type, newest
 * rule first, each matching rule sending a new event with the mapped values; other events are
 * dropped. MIREL_OK when every send succeeded (also when nothing matched), MIREL_FAILED when a
 * mapping failed or the handler returned non-zero, or for a null router or event.
 * Any thread; never from the handler of the same router.
 */
MIREL_API int mirel_midi_router_handle_midi_event(void *data, mirel_midi_event_t *event);

/**
 * Prints @p event to standard output ("event_pre_noteon 0 60 100" and the like, one line),
 * then routes it through the router @p data with mirel_midi_router_handle_midi_event(), whose
 * result it returns. A handler to put in front of a router while tracing.
 */
MIREL_API int mirel_midi_dump_prerouter(void *data, mirel_midi_event_t *event);

/**
 * Prints @p event to standard output ("event_post_noteon 0 60 100" and the like, one line),
 * then hands it to mirel_synth_handle_midi_event() with @p data as the synthesizer, whose
 * result it returns. A handler for a router while tracing what the rules let through.
 */
MIREL_API int mirel_midi_dump_postrouter(void *data, mirel_midi_event_t *event);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_ROUTER_H */
