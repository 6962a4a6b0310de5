// The MIDI router's rules and routing, and the two tracing handlers. Routing runs on whatever
// thread delivers events, often a real-time one: it takes the router's lock, builds the events
// it sends on the stack, and only relinks rules that stop waiting. Rules are allocated and
// freed by the rule functions on host threads, always outside the lock.
#include "midi/router.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "midi/midi_event.h"
#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/synth.h"

namespace {

constexpr int default_channel_count = 16; // the default of "synth.midi-channels"
constexpr int max_key = 127;
constexpr int max_pitch = 16383;
constexpr int unbounded = 999999; // the upper end of a default rule's ranges

class router_lock {
public:
    explicit router_lock(mirel_midi_router_t *router) noexcept : router_(router) { mirel_mutex_lock(router_->lock); }
    ~router_lock() { mirel_mutex_unlock(router_->lock); }
    router_lock(const router_lock &) = delete;
    router_lock &operator=(const router_lock &) = delete;

private:
    mirel_midi_router_t *router_;
};

void set_defaults(mirel_midi_router_rule_t *rule) noexcept
{
    *rule = mirel_midi_router_rule_t{};
    mirel_midi_router_rule_set_chan(rule, 0, unbounded, 1.0f, 0);
    mirel_midi_router_rule_set_param1(rule, 0, unbounded, 1.0f, 0);
    mirel_midi_router_rule_set_param2(rule, 0, unbounded, 1.0f, 0);
}

void free_rule_list(mirel_midi_router_rule_t *rule) noexcept
{
    while (rule != nullptr) {
        mirel_midi_router_rule_t *next = rule->next;
        std::free(rule);
        rule = next;
    }
}

// Under the lock: unlinks every rule with nothing pending and returns them as one list; the
// others stay where they are and wait.
mirel_midi_router_rule_t *clear_locked(mirel_midi_router_t *router) noexcept
{
    mirel_midi_router_rule_t *idle = nullptr;
    for (mirel_midi_router_rule_t *&head : router->rules) {
        mirel_midi_router_rule_t **link = &head;
        while (*link != nullptr) {
            mirel_midi_router_rule_t *rule = *link;
            if (rule->pending_count == 0) {
                *link = rule->next;
                rule->next = idle;
                idle = rule;
            } else {
                rule->waiting = 1;
                link = &rule->next;
            }
        }
    }
    return idle;
}

// The rule type that covers a message type, or -1.
int rule_type_of(int type) noexcept
{
    switch (type) {
    case MIREL_MIDI_NOTE_OFF:
    case MIREL_MIDI_NOTE_ON: return MIREL_MIDI_ROUTER_RULE_NOTE;
    case MIREL_MIDI_CONTROL_CHANGE: return MIREL_MIDI_ROUTER_RULE_CC;
    case MIREL_MIDI_PROGRAM_CHANGE: return MIREL_MIDI_ROUTER_RULE_PROG_CHANGE;
    case MIREL_MIDI_PITCH_BEND: return MIREL_MIDI_ROUTER_RULE_PITCH_BEND;
    case MIREL_MIDI_CHANNEL_PRESSURE: return MIREL_MIDI_ROUTER_RULE_CHANNEL_PRESSURE;
    case MIREL_MIDI_KEY_PRESSURE: return MIREL_MIDI_ROUTER_RULE_KEY_PRESSURE;
    default: return -1;
    }
}

// min > max selects everything outside max + 1 .. min - 1, so "10..8" means "all but 9".
bool in_range(int value, int min, int max) noexcept
{
    if (min <= max)
        return value >= min && value <= max;
    return value <= max || value >= min;
}

// add + the integer part of (value * mul + 0.5). In double precision throughout, so that no
// offset or multiplier a host passes can overflow an int before the result is checked; NaN
// (from a NaN multiplier) fails every check below.
double map_value(int value, double mul, int add) noexcept
{
    return add + std::trunc(value * mul + 0.5);
}

bool fits(double mapped, int max) noexcept
{
    return mapped >= 0.0 && mapped <= max;
}

// Clamps into 0..max; false for NaN.
bool clamp_into(double mapped, int max, int &out) noexcept
{
    if (std::isnan(mapped))
        return false;
    out = static_cast<int>(std::clamp(mapped, 0.0, static_cast<double>(max)));
    return true;
}

bool pending_flag(const mirel_midi_router_rule_t *rule, int key, int chan) noexcept
{
    return (rule->pending[key][chan >> 3] >> (chan & 7)) & 1;
}

void set_pending_flag(mirel_midi_router_rule_t *rule, int key, int chan, bool on) noexcept
{
    auto bit = static_cast<uint8_t>(1u << (chan & 7));
    if (on) {
        rule->pending[key][chan >> 3] |= bit;
        rule->pending_count++;
    } else {
        rule->pending[key][chan >> 3] &= static_cast<uint8_t>(~bit);
        rule->pending_count--;
    }
}

int send(mirel_midi_router_t *router, mirel_midi_event_t *event) noexcept
{
    if (router->handler == nullptr)
        return MIREL_FAILED;
    return router->handler(router->handler_data, event);
}

// Walks the rules of one type, newest first. Called with the lock held.
int route_locked(mirel_midi_router_t *router, int rule_type, const mirel_midi_event_t *event) noexcept
{
    const int type = event->type;
    const int chan = event->channel;
    const int par1 = static_cast<int>(event->param1);
    const int par2 = static_cast<int>(event->param2);
    const bool has_par2 = rule_type == MIREL_MIDI_ROUTER_RULE_NOTE || rule_type == MIREL_MIDI_ROUTER_RULE_CC ||
                          rule_type == MIREL_MIDI_ROUTER_RULE_KEY_PRESSURE;
    // A note-off must reach the notes it ends whatever its velocity.
    const bool filters_par2 = has_par2 && type != MIREL_MIDI_NOTE_OFF;
    int result = MIREL_OK;

    mirel_midi_router_rule_t **link = &router->rules[rule_type];
    while (*link != nullptr) {
        mirel_midi_router_rule_t **rule_link = link; // where the list points at this rule
        mirel_midi_router_rule_t *rule = *link;
        link = &rule->next;

        if (!in_range(chan, rule->chan_min, rule->chan_max) || !in_range(par1, rule->par1_min, rule->par1_max) ||
            (filters_par2 && !in_range(par2, rule->par2_min, rule->par2_max)))
            continue;

        const double mapped_chan = map_value(chan, rule->chan_mul, rule->chan_add);
        if (!(mapped_chan >= 0.0 && mapped_chan < router->channel_count)) {
            result = MIREL_FAILED;
            continue;
        }
        const int out_chan = static_cast<int>(mapped_chan);

        const double mapped_par1 = map_value(par1, rule->par1_mul, rule->par1_add);
        int out_par1 = 0;
        switch (rule_type) {
        case MIREL_MIDI_ROUTER_RULE_CC:
        case MIREL_MIDI_ROUTER_RULE_PROG_CHANGE:
            // A controller or program number out of range would mean something else entirely.
            if (!fits(mapped_par1, max_key)) {
                result = MIREL_FAILED;
                continue;
            }
            out_par1 = static_cast<int>(mapped_par1);
            break;
        case MIREL_MIDI_ROUTER_RULE_PITCH_BEND:
            if (!clamp_into(mapped_par1, max_pitch, out_par1)) {
                result = MIREL_FAILED;
                continue;
            }
            break;
        default:
            if (!clamp_into(mapped_par1, max_key, out_par1)) {
                result = MIREL_FAILED;
                continue;
            }
            break;
        }

        int out_par2 = 0;
        if (has_par2 && !clamp_into(map_value(par2, rule->par2_mul, rule->par2_add), max_key, out_par2)) {
            result = MIREL_FAILED;
            continue;
        }

        // Notes and sustain pedals the rule lets through are remembered until they end, so that
        // a cleared rule can still pass their ends. A waiting rule starts nothing new, so it
        // takes on nothing new to wait for.
        const bool sustain = rule_type == MIREL_MIDI_ROUTER_RULE_CC && out_par1 == mirel_router_sustain_cc;
        const bool starts = type == MIREL_MIDI_NOTE_ON || (sustain && out_par2 >= 64);
        const bool ends = type == MIREL_MIDI_NOTE_OFF || (sustain && out_par2 < 64);
        bool closing = false;
        if (starts) {
            if (!rule->waiting && !pending_flag(rule, out_par1, out_chan))
                set_pending_flag(rule, out_par1, out_chan, true);
        } else if (ends && pending_flag(rule, out_par1, out_chan)) {
            set_pending_flag(rule, out_par1, out_chan, false);
            closing = true;
            if (rule->waiting && rule->pending_count == 0) {
                // Done waiting: off the list now, freed by the next rule addition. The walk goes
                // on with the rule that followed it.
                *rule_link = rule->next;
                link = rule_link;
                rule->next = router->rules_to_release;
                router->rules_to_release = rule;
            }
        }

        if (rule->waiting && !closing)
            continue;
        mirel_midi_event_t out{};
        out.type = static_cast<uint8_t>(type);
        out.channel = static_cast<uint8_t>(out_chan & 0xFF);
        out.param1 = static_cast<uint32_t>(out_par1);
        out.param2 = static_cast<uint32_t>(out_par2);
        if (send(router, &out) != MIREL_OK)
            result = MIREL_FAILED;
    }
    return result;
}

void print_event(mirel_midi_event_t *event, const char *stage) noexcept
{
    const int chan = event->channel;
    const int par1 = static_cast<int>(event->param1);
    const int par2 = static_cast<int>(event->param2);
    switch (event->type) {
    case MIREL_MIDI_NOTE_OFF: std::printf("event_%s_noteoff %i %i %i\n", stage, chan, par1, par2); break;
    case MIREL_MIDI_NOTE_ON: std::printf("event_%s_noteon %i %i %i\n", stage, chan, par1, par2); break;
    case MIREL_MIDI_KEY_PRESSURE: std::printf("event_%s_kpress %i %i %i\n", stage, chan, par1, par2); break;
    case MIREL_MIDI_CONTROL_CHANGE: std::printf("event_%s_cc %i %i %i\n", stage, chan, par1, par2); break;
    case MIREL_MIDI_PROGRAM_CHANGE: std::printf("event_%s_prog %i %i\n", stage, chan, par1); break;
    case MIREL_MIDI_CHANNEL_PRESSURE: std::printf("event_%s_cpress %i %i\n", stage, chan, par1); break;
    case MIREL_MIDI_PITCH_BEND: std::printf("event_%s_pitch %i %i\n", stage, chan, par1); break;
    case MIREL_MIDI_SYSTEM_RESET: std::printf("event_%s_system_reset\n", stage); break;
    default: return;
    }
    // A trace is read while things happen, often interleaved with the shell's own output.
    std::fflush(stdout);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Rules

mirel_midi_router_rule_t *new_mirel_midi_router_rule(void)
{
    auto *rule = static_cast<mirel_midi_router_rule_t *>(std::malloc(sizeof(mirel_midi_router_rule_t)));
    if (rule == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    set_defaults(rule);
    return rule;
}

void delete_mirel_midi_router_rule(mirel_midi_router_rule_t *rule)
{
    // A router's rule is freed by the router; freeing it here too would free it twice.
    if (rule == nullptr || rule->owned)
        return;
    std::free(rule);
}

void mirel_midi_router_rule_set_chan(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add)
{
    if (rule == nullptr)
        return;
    rule->chan_min = min;
    rule->chan_max = max;
    rule->chan_mul = mul;
    rule->chan_add = add;
}

void mirel_midi_router_rule_set_param1(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add)
{
    if (rule == nullptr)
        return;
    rule->par1_min = min;
    rule->par1_max = max;
    rule->par1_mul = mul;
    rule->par1_add = add;
}

void mirel_midi_router_rule_set_param2(mirel_midi_router_rule_t *rule, int min, int max, float mul, int add)
{
    if (rule == nullptr)
        return;
    rule->par2_min = min;
    rule->par2_max = max;
    rule->par2_mul = mul;
    rule->par2_add = add;
}

// ---------------------------------------------------------------------------------------------
// The router

mirel_midi_router_t *new_mirel_midi_router(mirel_settings_t *settings, mirel_midi_event_handler_t handler,
                                           void *event_handler_data)
{
    auto *router = static_cast<mirel_midi_router_t *>(std::calloc(1, sizeof(mirel_midi_router_t)));
    if (router == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    router->handler = handler;
    router->handler_data = event_handler_data;
    int channels = default_channel_count;
    if (settings != nullptr)
        mirel_settings_getint(settings, "synth.midi-channels", &channels);
    router->channel_count = std::min(channels, mirel_router_max_channels);

    mirel_mutex_init(router->lock);
    if (router->lock == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_midi_router(router);
        return nullptr;
    }
    for (mirel_midi_router_rule_t *&head : router->rules) {
        head = new_mirel_midi_router_rule();
        if (head == nullptr) {
            delete_mirel_midi_router(router);
            return nullptr;
        }
        head->owned = 1;
    }
    return router;
}

void delete_mirel_midi_router(mirel_midi_router_t *router)
{
    if (router == nullptr)
        return;
    for (mirel_midi_router_rule_t *head : router->rules)
        free_rule_list(head);
    free_rule_list(router->rules_to_release);
    mirel_mutex_destroy(router->lock);
    std::free(router);
}

int mirel_midi_router_add_rule(mirel_midi_router_t *router, mirel_midi_router_rule_t *rule, int type)
{
    if (router == nullptr || rule == nullptr || type < 0 || type >= MIREL_MIDI_ROUTER_RULE_COUNT)
        return MIREL_FAILED;
    mirel_midi_router_rule_t *released;
    {
        router_lock lock(router);
        // Linking a rule twice would make its list a loop.
        if (rule->owned)
            return MIREL_FAILED;
        released = router->rules_to_release;
        router->rules_to_release = nullptr;
        rule->owned = 1;
        rule->next = router->rules[type];
        router->rules[type] = rule;
    }
    free_rule_list(released);
    return MIREL_OK;
}

int mirel_midi_router_clear_rules(mirel_midi_router_t *router)
{
    if (router == nullptr)
        return MIREL_FAILED;
    mirel_midi_router_rule_t *idle;
    {
        router_lock lock(router);
        idle = clear_locked(router);
    }
    free_rule_list(idle);
    return MIREL_OK;
}

int mirel_midi_router_set_default_rules(mirel_midi_router_t *router)
{
    if (router == nullptr)
        return MIREL_FAILED;
    // All six first, so that running out of memory leaves the rules as they were.
    mirel_midi_router_rule_t *defaults[MIREL_MIDI_ROUTER_RULE_COUNT] = {};
    for (mirel_midi_router_rule_t *&rule : defaults) {
        rule = new_mirel_midi_router_rule();
        if (rule == nullptr) {
            for (mirel_midi_router_rule_t *allocated : defaults)
                std::free(allocated);
            return MIREL_FAILED;
        }
        rule->owned = 1;
    }
    mirel_midi_router_rule_t *idle;
    {
        router_lock lock(router);
        idle = clear_locked(router);
        for (int type = 0; type < MIREL_MIDI_ROUTER_RULE_COUNT; type++) {
            defaults[type]->next = router->rules[type];
            router->rules[type] = defaults[type];
        }
    }
    free_rule_list(idle);
    return MIREL_OK;
}

int mirel_midi_router_handle_midi_event(void *data, mirel_midi_event_t *event)
{
    auto *router = static_cast<mirel_midi_router_t *>(data);
    if (router == nullptr || event == nullptr)
        return MIREL_FAILED;
    // In MIDI a note-on with velocity 0 ends the note. Made a plain note-off here, in the caller's
    // record too, so that the rules and the pending notes see one kind of note end.
    if (event->type == MIREL_MIDI_NOTE_ON && event->param2 == 0) {
        event->type = MIREL_MIDI_NOTE_OFF;
        event->param2 = 127;
    }
    router_lock lock(router);
    if (event->type == MIREL_MIDI_SYSEX || event->type == MIREL_MIDI_SYSTEM_RESET)
        return send(router, event);
    const int rule_type = rule_type_of(event->type);
    if (rule_type < 0)
        return MIREL_OK;
    return route_locked(router, rule_type, event);
}

// ---------------------------------------------------------------------------------------------
// Tracing handlers

int mirel_midi_dump_prerouter(void *data, mirel_midi_event_t *event)
{
    if (event == nullptr)
        return MIREL_FAILED;
    print_event(event, "pre");
    return mirel_midi_router_handle_midi_event(data, event);
}

int mirel_midi_dump_postrouter(void *data, mirel_midi_event_t *event)
{
    if (event == nullptr)
        return MIREL_FAILED;
    print_event(event, "post");
    return mirel_synth_handle_midi_event(data, event);
}
