// The MIDI router: rules that filter and map channel messages, notes and pedals that keep
// cleared rules waiting for their ends, the sysex and reset bypass, the tracing handlers, and
// a thread routing while another changes the rules.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "midi/midi_event.h"
#include "midi/router.h"
#include "mirelsynth.h"
#include "support/alloc_counter.h"
#include "support/log_capture.h"

namespace {

using mirel_test::LogTest;

// Builds a channel-style event with every other field zeroed, so next, payload and dtime start
// empty. par2 defaults to 0 for one-parameter messages such as program change.
mirel_midi_event_t make_event(int type, int chan, int par1, int par2 = 0)
{
    mirel_midi_event_t evt{};
    evt.type = static_cast<uint8_t>(type);
    evt.channel = static_cast<uint8_t>(chan);
    evt.param1 = static_cast<uint32_t>(par1);
    evt.param2 = static_cast<uint32_t>(par2);
    return evt;
}

// What a handler received: the record's address and a copy of it.
struct received {
    const mirel_midi_event_t *address;
    mirel_midi_event_t event;
};

// Collects every event the router hands its handler. result is what handle returns, so a test can
// make the handler fail and check that the router reports that failure.
struct recorder {
    std::vector<received> events;
    int result = MIREL_OK;

    static int handle(void *data, mirel_midi_event_t *evt)
    {
        auto *self = static_cast<recorder *>(data);
        // Keeping the address lets a test tell the caller's own record, as with sysex and reset,
        // from a fresh record the router builds for each rule that passes a channel message.
        self->events.push_back({evt, *evt});
        return self->result;
    }

    // The received events as (type, channel, param1, param2).
    std::vector<std::tuple<int, int, int, int>> summary() const
    {
        std::vector<std::tuple<int, int, int, int>> out;
        for (const received &r : events)
            out.emplace_back(r.event.type, r.event.channel, static_cast<int>(r.event.param1),
                             static_cast<int>(r.event.param2));
        return out;
    }
};

using summary_t = std::vector<std::tuple<int, int, int, int>>;

// One filter-and-map triple for a rule. Values outside min..max are dropped, and the rest become
// value*mul+add. When min is above max the range wraps around, as the channel test shows.
struct range {
    int min;
    int max;
    float mul;
    int add;
};

// The upper bound lies far past any MIDI value, with multiplier 1 and offset 0, so this range
// passes everything unchanged.
constexpr range pass_all{0, 999999, 1.0f, 0};

// Allocates a rule and sets all three ranges. The router takes the rule only when
// mirel_midi_router_add_rule succeeds; until then the caller must delete it.
mirel_midi_router_rule_t *make_rule(range chan, range par1 = pass_all, range par2 = pass_all)
{
    mirel_midi_router_rule_t *rule = new_mirel_midi_router_rule();
    mirel_midi_router_rule_set_chan(rule, chan.min, chan.max, chan.mul, chan.add);
    mirel_midi_router_rule_set_param1(rule, par1.min, par1.max, par1.mul, par1.add);
    mirel_midi_router_rule_set_param2(rule, par2.min, par2.max, par2.mul, par2.add);
    return rule;
}

// Counts rules by following next, and a null head gives 0. Used to see how many rules, active or
// waiting, sit in one type's list or in rules_to_release.
int list_length(const mirel_midi_router_rule_t *rule)
{
    int n = 0;
    for (; rule != nullptr; rule = rule->next)
        n++;
    return n;
}

class Router : public LogTest {
protected:
    // Each test starts with a router that sends into rec and holds the default rules, one per rule
    // type.
    void SetUp() override
    {
        settings = new_mirel_settings();
        router = new_mirel_midi_router(settings, recorder::handle, &rec);
        ASSERT_NE(router, nullptr);
    }

    void TearDown() override
    {
        delete_mirel_midi_router(router);
        delete_mirel_settings(settings);
        // Fails any test in which routing or a rule change wrote a warning or worse to the log.
        EXPECT_EQ(log.count_at_or_above(MIREL_LOG_WARN), 0) << "routing never logs";
    }

    // Routes a copy, so an in-place rewrite such as a note-on with velocity 0 never reaches the
    // caller's variable. Tests that need to see the rewrite call the router directly.
    int route(mirel_midi_event_t evt) { return mirel_midi_router_handle_midi_event(router, &evt); }

    // Clears the rules and adds this one alone.
    void only_rule(int type, range chan, range par1 = pass_all, range par2 = pass_all)
    {
        // Clearing first matters: add_rule puts the new rule in front of whatever is listed, so
        // otherwise the default rule would pass the event as well.
        ASSERT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
        ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule(chan, par1, par2), type), MIREL_OK);
    }

    mirel_settings_t *settings = nullptr;
    mirel_midi_router_t *router = nullptr;
    recorder rec;
};

// ---------------------------------------------------------------------------------------------
// Default rules

TEST_F(Router, DefaultRulesPassEveryChannelMessageAsANewRecord)
{
    // Covers every channel message type, including the pitch-bend values 0, 8192 and 16383, which
    // travel in param1 alone.
    const mirel_midi_event_t cases[] = {
        make_event(0x90, 0, 60, 100),  make_event(0x80, 15, 127, 0),  make_event(0x80, 3, 0, 64),
        make_event(0xA0, 9, 40, 127),  make_event(0xB0, 1, 64, 127),  make_event(0xB0, 2, 100, 0),
        make_event(0xC0, 4, 127, 0),   make_event(0xD0, 5, 90, 0),    make_event(0xE0, 6, 16383, 0),
        make_event(0xE0, 7, 0, 0),     make_event(0xE0, 8, 8192, 0),
    };
    for (const mirel_midi_event_t &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << std::dec << " " << int(c.channel) << " "
                                        << c.param1 << " " << c.param2);
        // Both handler results are tried because the router is expected to return whatever its
        // handler returned.
        for (int handler_result : {MIREL_OK, MIREL_FAILED}) {
            rec.events.clear();
            rec.result = handler_result;
            mirel_midi_event_t in = c;
            // Fields other than type, channel and parameters are not carried over.
            mirel_midi_event_t other{};
            in.next = &other;
            in.dtime = 480;
            EXPECT_EQ(mirel_midi_router_handle_midi_event(router, &in), handler_result);
            ASSERT_EQ(rec.events.size(), 1u);
            const received &got = rec.events[0];
            // The handler must get a fresh record rather than the caller's, which is why next,
            // payload and dtime come back empty despite being set on the input.
            EXPECT_NE(got.address, &in);
            EXPECT_EQ(got.event.type, c.type);
            EXPECT_EQ(got.event.channel, c.channel);
            EXPECT_EQ(got.event.param1, c.param1);
            EXPECT_EQ(got.event.param2, c.param2);
            EXPECT_EQ(got.event.next, nullptr);
            EXPECT_EQ(got.event.payload, nullptr);
            EXPECT_EQ(got.event.dtime, 0u);
        }
    }
}

TEST_F(Router, AnyNonZeroHandlerResultIsAFailure)
{
    // 7 is neither MIREL_OK nor MIREL_FAILED. The router is expected to report MIREL_FAILED rather
    // than pass the raw value back.
    rec.result = 7;
    EXPECT_EQ(route(make_event(0xB0, 0, 7, 100)), MIREL_FAILED);
}

TEST_F(Router, NoteOnWithVelocityZeroBecomesNoteOffInTheCallersRecord)
{
    // Velocity 0 makes this note-on a note-off in effect. The router is expected to rewrite the
    // caller's record itself, to type 0x80 with release velocity 127.
    mirel_midi_event_t in = make_event(0x90, 3, 60, 0);
    EXPECT_EQ(mirel_midi_router_handle_midi_event(router, &in), MIREL_OK);
    EXPECT_EQ(in.type, 0x80);
    EXPECT_EQ(in.param2, 127u);
    EXPECT_EQ(rec.summary(), (summary_t{{0x80, 3, 60, 127}}));

    // Also when no rule lets it through.
    mirel_midi_router_clear_rules(router);
    in = make_event(0x90, 3, 61, 0);
    // With every rule cleared nothing more is sent, and rec still holds only the first event. Yet
    // the record is still rewritten, so the rewrite happens before any rule is consulted.
    EXPECT_EQ(mirel_midi_router_handle_midi_event(router, &in), MIREL_OK);
    EXPECT_EQ(in.type, 0x80);
    EXPECT_EQ(in.param2, 127u);
    EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(Router, SysexAndSystemResetBypassTheRules)
{
    mirel_midi_router_clear_rules(router);
    // The bytes are opaque here. Only the fact that the record carries a payload matters.
    char payload[] = {0x7E, 0x7F, 0x09, 0x01};
    mirel_midi_event_t sysex{};
    mirel_midi_event_set_sysex(&sysex, payload, sizeof payload, 0);
    mirel_midi_event_t reset = make_event(0xFF, 0, 0);

    for (int handler_result : {MIREL_OK, MIREL_FAILED}) {
        rec.events.clear();
        rec.result = handler_result;
        // The rules are cleared, yet both events reach the handler, and they arrive as the
        // caller's own records rather than copies.
        EXPECT_EQ(mirel_midi_router_handle_midi_event(router, &sysex), handler_result);
        EXPECT_EQ(mirel_midi_router_handle_midi_event(router, &reset), handler_result);
        ASSERT_EQ(rec.events.size(), 2u);
        EXPECT_EQ(rec.events[0].address, &sysex) << "the record itself, payload and all";
        EXPECT_EQ(rec.events[1].address, &reset);
    }
}

TEST_F(Router, OtherEventsAreDropped)
{
    // None of these types is a channel message, sysex or reset. The router returns success and
    // sends nothing for them.
    for (int type : {0x01, 0x05, 0x51, 0x2F, 0x00, 0xF7}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(route(make_event(type, 0, 1, 1)), MIREL_OK);
    }
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(Router, ClearedRouterDropsChannelMessagesAndSetDefaultRulesRestoresThem)
{
    EXPECT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
    for (int type : {0x90, 0x80, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0})
        EXPECT_EQ(route(make_event(type, 0, 10, 20)), MIREL_OK);
    EXPECT_TRUE(rec.events.empty());

    // Twice: the second call replaces the defaults instead of adding more.
    EXPECT_EQ(mirel_midi_router_set_default_rules(router), MIREL_OK);
    EXPECT_EQ(mirel_midi_router_set_default_rules(router), MIREL_OK);
    for (int type : {0x90, 0x80, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0})
        EXPECT_EQ(route(make_event(type, 1, 10, 20)), MIREL_OK);
    // Program change, channel pressure and pitch bend carry one parameter, so the default rules
    // send param2 as 0 even though 20 came in.
    EXPECT_EQ(rec.summary(), (summary_t{{0x90, 1, 10, 20},
                                        {0x80, 1, 10, 20},
                                        {0xA0, 1, 10, 20},
                                        {0xB0, 1, 10, 20},
                                        {0xC0, 1, 10, 0},
                                        {0xD0, 1, 10, 0},
                                        {0xE0, 1, 10, 0}}));
    // Each of the six lists holds exactly one rule, which shows the second call replaced the first
    // set.
    for (const mirel_midi_router_rule_t *head : router->rules)
        EXPECT_EQ(list_length(head), 1);
}

// ---------------------------------------------------------------------------------------------
// Filters and mappings

TEST_F(Router, ChannelRangesIncludingWrappingOnes)
{
    struct channel_case {
        int min, max;
        std::vector<int> passed;
    };
    // A min above max wraps around. 10..8 passes every channel except 9, and 14..1 passes 14, 15,
    // 0 and 1.
    const channel_case cases[] = {
        {9, 9, {9}},
        {10, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}},
        {14, 1, {0, 1, 14, 15}},
        {0, 999999, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const channel_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
        // Only the channel range is set, so keys and velocities pass unchanged.
        only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, {c.min, c.max, 1.0f, 0});
        rec.events.clear();
        for (int chan = 0; chan < 16; chan++)
            EXPECT_EQ(route(make_event(0x90, chan, 60, 100)), MIREL_OK);
        std::vector<int> passed;
        for (const received &r : rec.events)
            passed.push_back(r.event.channel);
        EXPECT_EQ(passed, c.passed);
    }
}

// One rule of one type, one event in: the result and what comes out.
struct mapping_case {
    const char *name;
    int rule_type; // 0 note, 1 control change, 2 program, 3 pitch bend, 4 channel pressure, 5 key pressure
    range chan, par1, par2;
    mirel_midi_event_t in;
    int result;
    summary_t out;
};

TEST_F(Router, MappingsClampsAndFailures)
{
    // A NaN multiplier must make routing fail instead of sending some undefined channel or key.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Keys and velocities are clamped into 0..127 and pitch bend into 0..16383, while an
    // out-of-range controller, program or channel fails the routing. Worked numbers: velocity
    // 101*0.5 = 50.5 gives 51, channel 5*0.5 = 2.5 gives 3, and a bend of 8192+1000 = 9192 stays
    // as it is. The velocity filter drops a note-on, but the test expects every note-off through,
    // so a note that passed can always end.
    const mapping_case cases[] = {
        {"transpose an octave", 0, pass_all, {0, 999999, 1.0f, 12}, pass_all, make_event(0x90, 0, 60, 100), MIREL_OK,
         {{0x90, 0, 72, 100}}},
        {"transposed key held at 127", 0, pass_all, {0, 999999, 1.0f, 12}, pass_all, make_event(0x90, 0, 120, 100),
         MIREL_OK, {{0x90, 0, 127, 100}}},
        {"transposed key held at 0", 0, pass_all, {0, 999999, 1.0f, -12}, pass_all, make_event(0x80, 0, 5, 64),
         MIREL_OK, {{0x80, 0, 0, 64}}},
        {"key range", 0, pass_all, {60, 72, 1.0f, 0}, pass_all, make_event(0x90, 0, 73, 100), MIREL_OK, {}},
        {"velocity scaled and held at 127", 0, pass_all, pass_all, {0, 999999, 2.0f, 0}, make_event(0x90, 0, 60, 100),
         MIREL_OK, {{0x90, 0, 60, 127}}},
        {"velocity scaled with rounding", 0, pass_all, pass_all, {0, 999999, 0.5f, 0}, make_event(0x90, 0, 60, 101),
         MIREL_OK, {{0x90, 0, 60, 51}}},
        {"velocity filter stops a note-on", 0, pass_all, pass_all, {60, 127, 1.0f, 0}, make_event(0x90, 0, 60, 50),
         MIREL_OK, {}},
        {"velocity filter lets every note-off through", 0, pass_all, pass_all, {60, 127, 1.0f, 0},
         make_event(0x80, 0, 60, 50), MIREL_OK, {{0x80, 0, 60, 50}}},
        {"controller 100 mapped to 130 fails", 1, pass_all, {0, 999999, 1.0f, 30}, pass_all,
         make_event(0xB0, 0, 100, 10), MIREL_FAILED, {}},
        {"controller 90 mapped to 120", 1, pass_all, {0, 999999, 1.0f, 30}, pass_all, make_event(0xB0, 0, 90, 10),
         MIREL_OK, {{0xB0, 0, 120, 10}}},
        {"controller mapped below 0 fails", 1, pass_all, {0, 999999, 1.0f, -8}, pass_all, make_event(0xB0, 0, 7, 10),
         MIREL_FAILED, {}},
        {"controller value held at 127", 1, pass_all, pass_all, {0, 999999, 1.0f, 100}, make_event(0xB0, 0, 7, 100),
         MIREL_OK, {{0xB0, 0, 7, 127}}},
        {"program mapped to 128 fails", 2, pass_all, {0, 999999, 1.0f, 1}, pass_all, make_event(0xC0, 0, 127, 0),
         MIREL_FAILED, {}},
        {"program change sends no second parameter", 2, pass_all, pass_all, pass_all, make_event(0xC0, 2, 5, 77),
         MIREL_OK, {{0xC0, 2, 5, 0}}},
        {"pitch bend held at 16383", 3, pass_all, {0, 999999, 1.0f, 100}, pass_all, make_event(0xE0, 0, 16383, 0),
         MIREL_OK, {{0xE0, 0, 16383, 0}}},
        {"pitch bend held at 0", 3, pass_all, {0, 999999, 1.0f, -100}, pass_all, make_event(0xE0, 0, 50, 0), MIREL_OK,
         {{0xE0, 0, 0, 0}}},
        {"pitch bend past 127", 3, pass_all, {0, 999999, 1.0f, 1000}, pass_all, make_event(0xE0, 0, 8192, 0), MIREL_OK,
         {{0xE0, 0, 9192, 0}}},
        {"channel pressure held at 127", 4, pass_all, {0, 999999, 1.0f, 50}, pass_all, make_event(0xD0, 0, 100, 0),
         MIREL_OK, {{0xD0, 0, 127, 0}}},
        {"key pressure value held at 0", 5, pass_all, pass_all, {0, 999999, 1.0f, -50}, make_event(0xA0, 0, 60, 20),
         MIREL_OK, {{0xA0, 0, 60, 0}}},
        {"channel 15 mapped to 16 of 16 fails", 0, {0, 999999, 1.0f, 1}, pass_all, pass_all,
         make_event(0x90, 15, 60, 100), MIREL_FAILED, {}},
        {"channel 14 mapped to 15", 0, {0, 999999, 1.0f, 1}, pass_all, pass_all, make_event(0x90, 14, 60, 100),
         MIREL_OK, {{0x90, 15, 60, 100}}},
        {"channel mapped below 0 fails", 1, {0, 999999, 1.0f, -1}, pass_all, pass_all, make_event(0xB0, 0, 7, 100),
         MIREL_FAILED, {}},
        {"channel doubled", 3, {0, 999999, 2.0f, 0}, pass_all, pass_all, make_event(0xE0, 3, 100, 0), MIREL_OK,
         {{0xE0, 6, 100, 0}}},
        {"channel halved, halves rounded up", 4, {0, 999999, 0.5f, 0}, pass_all, pass_all, make_event(0xD0, 5, 1, 0),
         MIREL_OK, {{0xD0, 3, 1, 0}}},
        {"a rule of another type sees nothing", 1, pass_all, pass_all, pass_all, make_event(0x90, 0, 60, 100),
         MIREL_OK, {}},
        // Offsets and multipliers at the ends of their types: no overflow, no stray value.
        {"huge key offset", 0, pass_all, {0, 999999, 1.0f, INT_MAX}, pass_all, make_event(0x90, 0, 60, 100), MIREL_OK,
         {{0x90, 0, 127, 100}}},
        {"huge velocity multiplier", 0, pass_all, pass_all, {0, 999999, 1e30f, INT_MIN}, make_event(0x90, 0, 60, 100),
         MIREL_OK, {{0x90, 0, 60, 127}}},
        {"huge controller offset fails", 1, pass_all, {0, 999999, 1.0f, INT_MAX}, pass_all,
         make_event(0xB0, 0, 100, 1), MIREL_FAILED, {}},
        {"huge channel offset fails", 0, {0, 999999, 1.0f, INT_MIN}, pass_all, pass_all, make_event(0x90, 1, 60, 1),
         MIREL_FAILED, {}},
        {"NaN key multiplier fails", 0, pass_all, {0, 999999, nan, 0}, pass_all, make_event(0x90, 0, 60, 100),
         MIREL_FAILED, {}},
        {"NaN channel multiplier fails", 2, {0, 999999, nan, 0}, pass_all, pass_all, make_event(0xC0, 0, 1, 0),
         MIREL_FAILED, {}},
    };
    for (const mapping_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new router each time: rules cleared with notes still pending would pass their ends.
        delete_mirel_midi_router(router);
        router = new_mirel_midi_router(settings, recorder::handle, &rec);
        only_rule(c.rule_type, c.chan, c.par1, c.par2);
        rec.events.clear();
        // only_rule has removed the defaults, so the event meets this case's rule alone.
        EXPECT_EQ(route(c.in), c.result);
        EXPECT_EQ(rec.summary(), c.out);
    }
}

TEST_F(Router, TwoRulesEmitNewestFirstAndAFailureDoesNotStopTheOthers)
{
    // A rule adding 1 to the channel, then a rule adding 2 that is placed in front of it.
    only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, {0, 999999, 1.0f, 1});
    ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule({0, 999999, 1.0f, 2}), MIREL_MIDI_ROUTER_RULE_NOTE),
              MIREL_OK);
    EXPECT_EQ(route(make_event(0x90, 0, 60, 100)), MIREL_OK);
    EXPECT_EQ(route(make_event(0x80, 0, 60, 0)), MIREL_OK);
    // The +2 rule was added last and runs first, so each event appears on channel 2 before channel
    // 1.
    EXPECT_EQ(rec.summary(), (summary_t{{0x90, 2, 60, 100}, {0x90, 1, 60, 100}, {0x80, 2, 60, 0}, {0x80, 1, 60, 0}}));

    // Channel 14 fails in the newest rule (16 is beyond the count) but still goes out through the
    // older one; the result stays a failure.
    rec.events.clear();
    // 14+2 = 16 lies outside 16 channels, so that rule fails. 14+1 = 15 is valid and is sent.
    EXPECT_EQ(route(make_event(0x90, 14, 60, 100)), MIREL_FAILED);
    EXPECT_EQ(rec.summary(), (summary_t{{0x90, 15, 60, 100}}));

    // A failing handler on the first of two sends fails the whole routing, and both are sent.
    rec.events.clear();
    rec.result = MIREL_FAILED;
    EXPECT_EQ(route(make_event(0x90, 0, 61, 100)), MIREL_FAILED);
    EXPECT_EQ(rec.events.size(), 2u);
}

TEST_F(Router, ChannelCountComesFromTheSettings)
{
    delete_mirel_midi_router(router);
    // With 32 channels, 15+16 = 31 is valid, while 16+16 = 32 fails.
    mirel_settings_setint(settings, "synth.midi-channels", 32);
    router = new_mirel_midi_router(settings, recorder::handle, &rec);
    only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, {0, 999999, 1.0f, 16});
    EXPECT_EQ(route(make_event(0x90, 15, 60, 100)), MIREL_OK);
    EXPECT_EQ(route(make_event(0x90, 16, 60, 100)), MIREL_FAILED);
    EXPECT_EQ(rec.summary(), (summary_t{{0x90, 31, 60, 100}}));

    // Without settings: the default of 16.
    delete_mirel_midi_router(router);
    // Null settings are accepted, and the router falls back to 16 channels.
    router = new_mirel_midi_router(nullptr, recorder::handle, &rec);
    rec.events.clear();
    // This goes through the default rule and is the one event counted at the end. The +1 rule then
    // fails on 15+1 = 16 and sends nothing.
    EXPECT_EQ(route(make_event(0x90, 15, 60, 100)), MIREL_OK);
    only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, {0, 999999, 1.0f, 1});
    EXPECT_EQ(route(make_event(0x90, 15, 60, 100)), MIREL_FAILED);
    EXPECT_EQ(rec.events.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Rules waiting for the ends of their notes and pedals

// A rule cleared while its note sounds passes that note's note-off, mapped as before, and nothing
// else; then it leaves its list and the next addition frees it (the sanitizers see to the freeing).
TEST_F(Router, HeldNoteKeepsAClearedRuleWaitingUntilItsNoteOff)
{
    only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, pass_all, {0, 999999, 1.0f, 12});
    // Kept for later comparison. A cleared rule with a pending note stays at the head of its list
    // instead of being freed.
    mirel_midi_router_rule_t *old_rule = router->rules[MIREL_MIDI_ROUTER_RULE_NOTE];
    // Sent as key 72 through the +12 rule, leaving key 60 on channel 0 pending in that rule.
    EXPECT_EQ(route(make_event(0x90, 0, 60, 100)), MIREL_OK);
    ASSERT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
    EXPECT_EQ(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE], old_rule);
    EXPECT_TRUE(old_rule->waiting);
    // Types 1 to 5 had nothing pending, so their rules were freed by clear_rules itself.
    for (int type = 1; type < MIREL_MIDI_ROUTER_RULE_COUNT; type++)
        EXPECT_EQ(router->rules[type], nullptr) << "rules with nothing pending go at once";

    // A new rule that passes everything unchanged, in front of the waiting one.
    ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule(pass_all), MIREL_MIDI_ROUTER_RULE_NOTE), MIREL_OK);
    rec.events.clear();
    EXPECT_EQ(route(make_event(0x90, 0, 62, 100)), MIREL_OK); // a later note: not through the old rule
    EXPECT_EQ(route(make_event(0x90, 0, 60, 90)), MIREL_OK);  // the held key again: not through it either
    EXPECT_EQ(route(make_event(0x80, 0, 62, 0)), MIREL_OK);
    // The note-offs so far matched nothing pending in the old rule, so it still waits and nothing
    // is queued for release.
    EXPECT_EQ(router->rules_to_release, nullptr);
    EXPECT_EQ(route(make_event(0x80, 0, 60, 0)), MIREL_OK); // the end: through both
    // The new rule sends first, then the old one maps 60 to 72, newest first as always.
    EXPECT_EQ(rec.summary(), (summary_t{{0x90, 0, 62, 100},
                                        {0x90, 0, 60, 90},
                                        {0x80, 0, 62, 0},
                                        {0x80, 0, 60, 0},
                                        {0x80, 0, 72, 0}}));

    // Off the list, waiting to be freed.
    EXPECT_EQ(list_length(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE]), 1);
    EXPECT_NE(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE], old_rule);
    // The finished rule moves to rules_to_release instead of being freed during routing, and the
    // next add_rule frees it.
    EXPECT_EQ(router->rules_to_release, old_rule);
    rec.events.clear();
    // The old rule no longer sees anything, so only the new rule sends this second note-off.
    EXPECT_EQ(route(make_event(0x80, 0, 60, 0)), MIREL_OK);
    EXPECT_EQ(rec.summary(), (summary_t{{0x80, 0, 60, 0}}));

    // An add of any type empties the queue, here a control change rule, although the waiting rule
    // was a note rule.
    ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule(pass_all), MIREL_MIDI_ROUTER_RULE_CC), MIREL_OK);
    EXPECT_EQ(router->rules_to_release, nullptr);
}

// Pending notes are told apart by channel as well as key: the same key held on two channels
// keeps the cleared rule waiting until both have ended.
TEST_F(Router, SameKeyHeldOnTwoChannelsKeepsTheRuleUntilBothEnd)
{
    // Both notes go through the default note rule, which now has two pending notes sharing one
    // key.
    EXPECT_EQ(route(make_event(0x90, 0, 60, 100)), MIREL_OK);
    EXPECT_EQ(route(make_event(0x90, 1, 60, 100)), MIREL_OK);
    ASSERT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
    rec.events.clear();
    // Ending channel 0 alone leaves the channel-1 note pending, so the rule still waits and
    // nothing is queued.
    EXPECT_EQ(route(make_event(0x80, 0, 60, 0)), MIREL_OK);
    EXPECT_EQ(router->rules_to_release, nullptr);
    EXPECT_EQ(route(make_event(0x80, 1, 60, 0)), MIREL_OK);
    EXPECT_EQ(rec.summary(), (summary_t{{0x80, 0, 60, 0}, {0x80, 1, 60, 0}}));
    // Once both notes have ended, the rule leaves the note list. The list is now empty because
    // clear_rules added no replacement.
    EXPECT_NE(router->rules_to_release, nullptr);
    EXPECT_EQ(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE], nullptr);
}

TEST_F(Router, HeldSustainPedalKeepsAClearedRuleWaitingUntilItIsReleased)
{
    // Value 127 puts channel 2's pedal down in the default control change rule. Channel 3's
    // release at value 0 leaves nothing pending there.
    EXPECT_EQ(route(make_event(0xB0, 2, 64, 127)), MIREL_OK);
    EXPECT_EQ(route(make_event(0xB0, 3, 64, 0)), MIREL_OK); // another channel's pedal, up
    ASSERT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
    // Only the control change rule waits, because the note rule had nothing pending and was
    // removed at once.
    mirel_midi_router_rule_t *old_rule = router->rules[MIREL_MIDI_ROUTER_RULE_CC];
    ASSERT_NE(old_rule, nullptr);
    EXPECT_EQ(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE], nullptr);

    rec.events.clear();
    EXPECT_EQ(route(make_event(0xB0, 2, 64, 100)), MIREL_OK); // still down
    EXPECT_EQ(route(make_event(0xB0, 2, 7, 100)), MIREL_OK);
    EXPECT_EQ(route(make_event(0xB0, 3, 64, 127)), MIREL_OK); // pressed after the clear
    EXPECT_EQ(route(make_event(0xB0, 3, 64, 0)), MIREL_OK);
    // The waiting rule passes nothing but its own pedal's release. A repeated down value, another
    // controller and another channel's pedal all stay out.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(router->rules_to_release, nullptr);

    // 63 is below 64, so it counts as the release. It is the only event the waiting rule sends,
    // and the rule then moves to rules_to_release.
    EXPECT_EQ(route(make_event(0xB0, 2, 64, 63)), MIREL_OK);
    EXPECT_EQ(rec.summary(), (summary_t{{0xB0, 2, 64, 63}}));
    EXPECT_EQ(router->rules[MIREL_MIDI_ROUTER_RULE_CC], nullptr);
    EXPECT_EQ(router->rules_to_release, old_rule);

    // set_default_rules alone is not checked to empty the queue. The add_rule after it is.
    ASSERT_EQ(mirel_midi_router_set_default_rules(router), MIREL_OK);
    ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule(pass_all), MIREL_MIDI_ROUTER_RULE_CC), MIREL_OK);
    EXPECT_EQ(router->rules_to_release, nullptr);
}

// The pedal is tracked by the controller number the rule sends: a rule that turns controller 66
// into 64 waits for the release of 66.
TEST_F(Router, PedalIsTrackedByTheMappedController)
{
    // Only controller 66 passes, and 66-2 = 64 goes out, so through this rule the event becomes a
    // sustain pedal.
    only_rule(MIREL_MIDI_ROUTER_RULE_CC, pass_all, {66, 66, 1.0f, -2});
    EXPECT_EQ(route(make_event(0xB0, 0, 66, 127)), MIREL_OK);
    ASSERT_EQ(mirel_midi_router_clear_rules(router), MIREL_OK);
    ASSERT_NE(router->rules[MIREL_MIDI_ROUTER_RULE_CC], nullptr);
    // The release of 66 ends the wait and is sent as controller 64, after which the rule leaves
    // the control change list.
    EXPECT_EQ(route(make_event(0xB0, 0, 66, 0)), MIREL_OK);
    EXPECT_EQ(rec.summary(), (summary_t{{0xB0, 0, 64, 127}, {0xB0, 0, 64, 0}}));
    EXPECT_EQ(router->rules[MIREL_MIDI_ROUTER_RULE_CC], nullptr);
}

// Setting the defaults while a note sounds: the note-off goes out twice, through the new default
// rule and through the old one, newest first. Deleting the router frees the waiting rule.
TEST_F(Router, SetDefaultRulesKeepsWaitingRulesBehindTheNewOnes)
{
    // A rule adding 1 to the channel, so both note-ons go out on channel 1 and stay pending in it.
    only_rule(MIREL_MIDI_ROUTER_RULE_NOTE, {0, 999999, 1.0f, 1});
    EXPECT_EQ(route(make_event(0x90, 0, 60, 100)), MIREL_OK);
    EXPECT_EQ(route(make_event(0x90, 0, 61, 100)), MIREL_OK);
    ASSERT_EQ(mirel_midi_router_set_default_rules(router), MIREL_OK);
    // The new default rule sits in front and the waiting +1 rule behind it.
    EXPECT_EQ(list_length(router->rules[MIREL_MIDI_ROUTER_RULE_NOTE]), 2);
    rec.events.clear();
    EXPECT_EQ(route(make_event(0x80, 0, 60, 0)), MIREL_OK);
    // The default rule sends on channel 0, then the waiting rule maps the note-off to channel 1.
    EXPECT_EQ(rec.summary(), (summary_t{{0x80, 0, 60, 0}, {0x80, 1, 60, 0}}));
    // Key 61 still sounds: the router is deleted with a rule still waiting.
}

// Routing allocates and frees nothing, also when a rule finishes waiting.
TEST_F(Router, RoutingTouchesNoHeap)
{
    if (!mirel_test::allocation_counting_available())
        GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
    struct counter {
        // Counts sends in the int behind data. The comma operator returns MIREL_OK after the
        // increment.
        static int handle(void *data, mirel_midi_event_t *) { return ++*static_cast<int *>(data), MIREL_OK; }
    };
    int sent = 0;
    delete_mirel_midi_router(router);
    router = new_mirel_midi_router(settings, counter::handle, &sent);
    // Together with the defaults this +12 key rule gives two note rules, so one note-on is sent
    // twice.
    ASSERT_EQ(mirel_midi_router_add_rule(router, make_rule(pass_all, {0, 999999, 1.0f, 12}),
                                         MIREL_MIDI_ROUTER_RULE_NOTE),
              MIREL_OK);
    mirel_midi_event_t on = make_event(0x90, 0, 60, 100);
    mirel_midi_event_t off = make_event(0x80, 0, 60, 0);
    mirel_midi_event_t pedal = make_event(0xB0, 0, 64, 127);
    mirel_midi_event_t bend = make_event(0xE0, 0, 8192, 0);
    mirel_midi_router_handle_midi_event(router, &on);
    mirel_midi_router_handle_midi_event(router, &pedal);
    // Both note rules have key 60 pending and the control change rule has its pedal down, so all
    // three wait, while the other types go at once.
    mirel_midi_router_clear_rules(router);

    mirel_test::start_counting_allocations();
    // Only allocations between start and stop are counted, so the setup above may allocate freely.
    mirel_midi_router_handle_midi_event(router, &on);
    // The repeated note-on and the pitch bend pass nothing, because no rule is active and the
    // waiting ones send only their ends.
    mirel_midi_router_handle_midi_event(router, &bend);
    mirel_midi_router_handle_midi_event(router, &off); // two rules stop waiting
    pedal.param2 = 0;
    mirel_midi_router_handle_midi_event(router, &pedal);
    EXPECT_EQ(mirel_test::stop_counting_allocations(), 0);
    EXPECT_EQ(sent, 3 + 3); // before: the note through both rules and the pedal; after: their ends
    // The three finished rules sit in rules_to_release, none freed during routing. They go at a
    // later rule change or when the router is deleted.
    EXPECT_EQ(list_length(router->rules_to_release), 3);
}

// ---------------------------------------------------------------------------------------------
// Arguments and ownership

TEST_F(Router, RuleArgumentsAndOwnership)
{
    mirel_midi_router_rule_t *rule = new_mirel_midi_router_rule();
    ASSERT_NE(rule, nullptr);
    // A null router or rule is rejected, and so are types outside 0..5.
    EXPECT_EQ(mirel_midi_router_add_rule(nullptr, rule, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_add_rule(router, nullptr, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_add_rule(router, rule, 6), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_add_rule(router, rule, -1), MIREL_FAILED);
    // Every list still holds its single default rule.
    for (const mirel_midi_router_rule_t *head : router->rules)
        EXPECT_EQ(list_length(head), 1) << "nothing was added";

    // Added once, the rule is the router's: adding it again or deleting it changes nothing.
    ASSERT_EQ(mirel_midi_router_add_rule(router, rule, MIREL_MIDI_ROUTER_RULE_PROG_CHANGE), MIREL_OK);
    EXPECT_EQ(mirel_midi_router_add_rule(router, rule, MIREL_MIDI_ROUTER_RULE_PROG_CHANGE), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_add_rule(router, rule, MIREL_MIDI_ROUTER_RULE_NOTE), MIREL_FAILED);
    delete_mirel_midi_router_rule(rule);
    // The event goes through the added rule and through the default program rule, two sends in
    // all.
    EXPECT_EQ(route(make_event(0xC0, 0, 5)), MIREL_OK);
    EXPECT_EQ(rec.events.size(), 2u) << "the new rule and the default one";
    EXPECT_EQ(list_length(router->rules[MIREL_MIDI_ROUTER_RULE_PROG_CHANGE]), 2);

    // A rule that was never added is the caller's to delete.
    delete_mirel_midi_router_rule(new_mirel_midi_router_rule());
}

TEST_F(Router, NullHandlesAndEvents)
{
    mirel_midi_event_t evt = make_event(0x90, 0, 60, 100);
    // Each entry point is expected to accept a null router, rule or event. Deletes and setters do
    // nothing, and the rest return MIREL_FAILED without calling the handler.
    delete_mirel_midi_router(nullptr);
    delete_mirel_midi_router_rule(nullptr);
    mirel_midi_router_rule_set_chan(nullptr, 0, 1, 1.0f, 0);
    mirel_midi_router_rule_set_param1(nullptr, 0, 1, 1.0f, 0);
    mirel_midi_router_rule_set_param2(nullptr, 0, 1, 1.0f, 0);
    EXPECT_EQ(mirel_midi_router_clear_rules(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_set_default_rules(nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_handle_midi_event(nullptr, &evt), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_router_handle_midi_event(router, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_dump_prerouter(router, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_midi_dump_postrouter(nullptr, nullptr), MIREL_FAILED);
    EXPECT_TRUE(rec.events.empty());

    // A router without a handler sends nothing and says so.
    mirel_midi_router_t *deaf = new_mirel_midi_router(settings, nullptr, nullptr);
    ASSERT_NE(deaf, nullptr);
    EXPECT_EQ(mirel_midi_router_handle_midi_event(deaf, &evt), MIREL_FAILED);
    mirel_midi_event_t reset = make_event(0xFF, 0, 0);
    // Reset skips the rules but still needs a handler to go to, so it fails as well.
    EXPECT_EQ(mirel_midi_router_handle_midi_event(deaf, &reset), MIREL_FAILED);
    delete_mirel_midi_router(deaf);
}

// ---------------------------------------------------------------------------------------------
// Tracing handlers

struct trace_case {
    mirel_midi_event_t event;
    const char *pre;
    const char *post;
};

// Each case pairs an event with the exact text the pre- and post-router dumps print. 0xF0 and 0x51
// print nothing.
const trace_case trace_cases[] = {
    {make_event(0x80, 1, 60, 64), "event_pre_noteoff 1 60 64\n", "event_post_noteoff 1 60 64\n"},
    {make_event(0x90, 2, 61, 100), "event_pre_noteon 2 61 100\n", "event_post_noteon 2 61 100\n"},
    {make_event(0xA0, 3, 62, 50), "event_pre_kpress 3 62 50\n", "event_post_kpress 3 62 50\n"},
    {make_event(0xB0, 4, 7, 90), "event_pre_cc 4 7 90\n", "event_post_cc 4 7 90\n"},
    {make_event(0xC0, 5, 19), "event_pre_prog 5 19\n", "event_post_prog 5 19\n"},
    {make_event(0xD0, 6, 33), "event_pre_cpress 6 33\n", "event_post_cpress 6 33\n"},
    {make_event(0xE0, 7, 16383), "event_pre_pitch 7 16383\n", "event_post_pitch 7 16383\n"},
    {make_event(0xFF, 0, 0), "event_pre_system_reset\n", "event_post_system_reset\n"},
    {make_event(0xF0, 0, 0), "", ""},
    {make_event(0x51, 0, 500000), "", ""},
};

TEST_F(Router, PrerouterPrintsThenRoutes)
{
    for (const trace_case &c : trace_cases) {
        SCOPED_TRACE(c.pre);
        rec.events.clear();
        rec.result = MIREL_FAILED; // shows that the router's result comes back
        mirel_midi_event_t in = c.event;
        testing::internal::CaptureStdout();
        int result = mirel_midi_dump_prerouter(router, &in);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pre);
        // 0x51 comes back MIREL_OK with no send, as the router drops it. Every other case reaches
        // the handler, including 0xF0, which printed nothing.
        bool routed = in.type != 0x51;
        EXPECT_EQ(result, routed ? MIREL_FAILED : MIREL_OK);
        EXPECT_EQ(rec.events.size(), routed ? 1u : 0u);
    }
    // The event is printed as it came, before the router turns it into a note-off.
    mirel_midi_event_t silent_on = make_event(0x90, 0, 60, 0);
    testing::internal::CaptureStdout();
    mirel_midi_dump_prerouter(router, &silent_on);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "event_pre_noteon 0 60 0\n");
    // The rewrite to note-off happened after printing, in the caller's record.
    EXPECT_EQ(silent_on.type, 0x80);
}

TEST_F(Router, PostrouterPrintsThenHandsTheEventToTheSynthesizer)
{
    mirel_synth_t *synth = new_mirel_synth(settings);
    ASSERT_NE(synth, nullptr);
    for (const trace_case &c : trace_cases) {
        SCOPED_TRACE(c.post);
        mirel_midi_event_t in = c.event;
        testing::internal::CaptureStdout();
        int result = mirel_midi_dump_postrouter(synth, &in);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.post);
        // A second copy, because the dump or the synthesizer may change the record, and the two
        // results must match event for event.
        mirel_midi_event_t again = c.event;
        EXPECT_EQ(result, mirel_synth_handle_midi_event(synth, &again));
    }

    // Through a router: the rules' output is what gets printed and played.
    mirel_midi_router_t *traced = new_mirel_midi_router(settings, mirel_midi_dump_postrouter, synth);
    mirel_midi_router_clear_rules(traced);
    // A control change rule that adds 2 to the channel and halves the value: channel 1 becomes 3,
    // and 100*0.5 = 50.
    mirel_midi_router_add_rule(traced, make_rule({0, 999999, 1.0f, 2}, pass_all, {0, 999999, 0.5f, 0}),
                               MIREL_MIDI_ROUTER_RULE_CC);
    mirel_midi_event_t volume = make_event(0xB0, 1, 7, 100);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mirel_midi_dump_prerouter(traced, &volume), MIREL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "event_pre_cc 1 7 100\nevent_post_cc 3 7 50\n");
    int value = -1;
    // The synthesizer's controller value shows the mapped event was played and not just printed.
    EXPECT_EQ(mirel_synth_get_cc(synth, 3, 7, &value), MIREL_OK);
    EXPECT_EQ(value, 50);
    delete_mirel_midi_router(traced);
    delete_mirel_synth(synth);
    log.clear(); // the synthesizer's complaints about channels without presets
}

// ---------------------------------------------------------------------------------------------
// Threads

// What a synthesizer would make of the routed stream: which notes sound and which pedals are
// down, per channel. Only the routing thread writes it (under the router's lock).
struct sound_state {
    // Keyed by (channel, key) so the same key on two channels is tracked apart. The value is true
    // while the note sounds.
    std::map<std::pair<int, int>, bool> sounding; // (channel, key)
    std::map<int, bool> pedal_down;
    long note_ons = 0;
    long note_offs = 0;

    // Always returns MIREL_OK, so the router never sees a handler failure. Any note-off marks its
    // key silent, even one for a note that never sounded.
    static int handle(void *data, mirel_midi_event_t *evt)
    {
        auto *self = static_cast<sound_state *>(data);
        const std::pair<int, int> note{evt->channel, static_cast<int>(evt->param1)};
        if (evt->type == 0x90) {
            self->sounding[note] = true;
            self->note_ons++;
        } else if (evt->type == 0x80) {
            self->sounding[note] = false;
            self->note_offs++;
        } else if (evt->type == 0xB0 && evt->param1 == 64) {
            // Values of 64 and up count as down, the same threshold the pedal test relies on.
            self->pedal_down[evt->channel] = evt->param2 >= 64;
        }
        return MIREL_OK;
    }
};

// One thread plays overlapping notes (the same key on several channels at once) and pedals
// while another clears, adds and resets rules as fast as it can. Every note that went on must go
// off, and every pedal that went down must come up. Run under ThreadSanitizer too.
TEST_F(Router, RulesChangeWhileAnotherThreadRoutes)
{
    sound_state state;
    delete_mirel_midi_router(router);
    router = new_mirel_midi_router(settings, sound_state::handle, &state);

    constexpr int steps = 20000;
    // Each note ends 12 steps after it began, so at most 12 routed notes overlap.
    constexpr int held = 12; // notes sounding at once
    constexpr int alone = 1000; // steps routed before the rules start to change
    std::atomic<bool> routing{true};
    std::atomic<int> step_done{0};
    std::thread player([&] {
        // The key changes every 4 steps and cycles through 24 keys from 36. With channel step%16,
        // steps 0..3 all play key 36 on channels 0..3, and step 100 plays key 36+25%24 = 37.
        auto key_of = [](int step) { return 36 + (step / 4) % 24; };
        for (int step = 0; step < steps + held; step++) {
            if (step < steps) {
                // Velocity 1+step%127 runs from 1 to 127 and is never 0, so every note-on stays a
                // note-on.
                mirel_midi_event_t on = make_event(0x90, step % 16, key_of(step), 1 + step % 127);
                mirel_midi_router_handle_midi_event(router, &on);
            }
            if (step >= held) {
                // The end uses the same channel and key as the note from held steps ago. The last
                // held steps send only ends.
                int old = step - held;
                // Half the ends are note-ons with velocity 0.
                mirel_midi_event_t off = make_event(old % 2 ? 0x80 : 0x90, old % 16, key_of(old), 0);
                mirel_midi_router_handle_midi_event(router, &off);
            }
            if (step % 37 == 0) {
                // Every 37th step toggles one channel's pedal: even multiples press and odd ones
                // release, moving through the channels in turn.
                mirel_midi_event_t pedal = make_event(0xB0, (step / 37) % 16, 64, (step / 37) % 2 ? 0 : 127);
                mirel_midi_router_handle_midi_event(router, &pedal);
            }
            step_done.store(step + 1, std::memory_order_relaxed);
        }
        // Releases every pedal at the end, so a pedal pressed at the last toggle is not left down.
        for (int chan = 0; chan < 16; chan++) {
            mirel_midi_event_t pedal = make_event(0xB0, chan, 64, 0);
            mirel_midi_router_handle_midi_event(router, &pedal);
        }
        // Cleared only after every end was sent, so rules keep changing until the very last event.
        routing = false;
    });

    // Notes and pedals are under way through the default rules before the first change.
    while (step_done.load(std::memory_order_relaxed) < alone)
        std::this_thread::yield();
    int changes = 0;
    do {
        // Five changes in turn: clear, add a plain note rule, add a transposing note rule and a
        // control change rule, clear again, restore the defaults. The clears land while notes and
        // pedals are pending, which is what leaves rules waiting.
        switch (changes % 5) {
        case 0: mirel_midi_router_clear_rules(router); break;
        case 1: mirel_midi_router_add_rule(router, make_rule(pass_all), MIREL_MIDI_ROUTER_RULE_NOTE); break;
        case 2:
            mirel_midi_router_add_rule(router, make_rule(pass_all, {0, 999999, 1.0f, 12}),
                                       MIREL_MIDI_ROUTER_RULE_NOTE);
            mirel_midi_router_add_rule(router, make_rule(pass_all), MIREL_MIDI_ROUTER_RULE_CC);
            break;
        case 3: mirel_midi_router_clear_rules(router); break;
        case 4: mirel_midi_router_set_default_rules(router); break;
        }
        changes++;
    } while (routing);
    player.join();

    // At least the 1000 notes played before the first change went on.
    EXPECT_GE(state.note_ons, alone);
    // An end may go out more than once, through a new rule and a waiting one, so note-offs can
    // outnumber note-ons but never fall short.
    EXPECT_GE(state.note_offs, state.note_ons);
    // Every key that ever sounded must be silent, meaning no rule change lost a note-off.
    for (const auto &[note, on] : state.sounding)
        EXPECT_FALSE(on) << "channel " << note.first << " key " << note.second << " still sounds";
    for (const auto &[chan, down] : state.pedal_down)
        EXPECT_FALSE(down) << "channel " << chan << " pedal still down";
    // Records how many changes ran while the other thread routed.
    RecordProperty("rule_changes", changes);
}

} // namespace
