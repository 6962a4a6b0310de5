// The sequencer: clients and their ids, the queue's order, the tick clock and its scale,
// sending now and later, removing queued events, unregistering, and callbacks that use the
// sequencer while it delivers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi/seq_event.h"
#include "midi/sequencer.h"
#include "mirelsynth.h"
#include "support/log_capture.h"

namespace {

using mirel_test::LogTest;

// One entry per callback call, appended in call order; the event is copied because the shown tests
// read it after the callback returns, while ptr is only compared, never read through.
struct delivery {
    short client;       // the receiving client
    unsigned int time;  // the tick passed to the callback
    mirel_event_t evt;  // a copy of the event
    mirel_event_t *ptr; // the record the callback received
};

// Clients registered by a test; each records what it receives into the fixture's log.
class Sequencer : public LogTest {
protected:
    // Each client is heap-allocated through unique_ptr, so the address given to the sequencer as
    // callback data stays valid while the clients vector grows.
    struct client {
        Sequencer *test;
        short id;
        std::function<void(unsigned int, mirel_event_t *)> extra; // runs after recording
    };

    // A test that deletes the sequencer itself sets seq to nullptr, and NullHandles shows the
    // delete accepts null.
    void TearDown() override
    {
        delete_mirel_sequencer(seq);
        LogTest::TearDown();
    }

    // Registers a recording client named @p name.
    short add_client(const std::string &name = "client")
    {
        // The record exists before registering because its address is the callback data; its id is
        // filled in afterwards and becomes -1 if registration fails.
        clients.push_back(std::make_unique<client>(client{this, -1, {}}));
        client *c = clients.back().get();
        c->id = mirel_sequencer_register_client(seq, name.c_str(), record, c);
        return c->id;
    }
    // Linear search by id; an unknown id records a non-fatal failure and returns the first client
    // so the caller still gets a reference.
    client &client_of(short id)
    {
        for (auto &c : clients)
            if (c->id == id)
                return *c;
        ADD_FAILURE() << "no client " << id;
        return *clients.front();
    }

    // Static so it matches the plain callback signature; data is the client record passed at
    // registration.
    static void record(unsigned int time, mirel_event_t *evt, mirel_sequencer_t *, void *data)
    {
        auto *c = static_cast<client *>(data);
        // Recording before running extra puts the triggering event ahead of any deliveries that
        // extra causes.
        c->test->delivered.push_back({c->id, time, *evt, evt});
        if (c->extra)
            c->extra(time, evt);
    }

    // Queues an event of @p type for @p dest at absolute tick @p time, from @p source.
    void queue(int type, short dest, unsigned int time, short source = -1, int channel = 0)
    {
        mirel_event_t evt;
        // Clearing first gives every field not set here its cleared value.
        mirel_event_clear(&evt);
        evt.type = type;
        evt.dest = dest;
        evt.source = source;
        evt.channel = channel;
        // The final 1 makes the tick absolute (see SendAtRelativeAndAbsolute); ASSERT_EQ here ends
        // only this helper, not the calling test.
        ASSERT_EQ(mirel_sequencer_send_at(seq, &evt, time, 1), MIREL_OK);
    }

    std::vector<int> delivered_types() const
    {
        std::vector<int> types;
        for (const delivery &d : delivered)
            types.push_back(d.evt.type);
        return types;
    }

    // Made with 0, which SystemTimer shows means no system timer, so the clock follows the msec
    // passed to process.
    mirel_sequencer_t *seq = new_mirel_sequencer2(0);
    std::vector<std::unique_ptr<client>> clients;
    std::vector<delivery> delivered;
};

TEST_F(Sequencer, SameTickNoteOffProgramChangeThenNoteOn)
{
    short c = add_client();
    // Queued in the reverse of the expected delivery order, so queuing order cannot explain the
    // result.
    queue(MIREL_SEQ_NOTEON, c, 100);
    queue(MIREL_SEQ_PROGRAMCHANGE, c, 100);
    queue(MIREL_SEQ_NOTEOFF, c, 100);
    // Tick 99 is before all three events, so nothing is due yet.
    mirel_sequencer_process(seq, 99);
    EXPECT_TRUE(delivered.empty());
    mirel_sequencer_process(seq, 100);
    EXPECT_EQ(delivered_types(), (std::vector<int>{MIREL_SEQ_NOTEOFF, MIREL_SEQ_PROGRAMCHANGE, MIREL_SEQ_NOTEON}));
    // Each callback receives the processing tick, here equal to the event tick.
    for (const delivery &d : delivered)
        EXPECT_EQ(d.time, 100u);
}

// Every type at one tick, queued in reverse order of delivery and then shuffled: the classes come
// out in their order, whatever the order of queuing.
TEST_F(Sequencer, SameTickOrderOfEveryType)
{
    short c = add_client();
    // An unregistering event unregisters its destination, so it goes to a separate client and c
    // keeps receiving.
    short victim = add_client("victim"); // receives the unregistering event
    // A lower rank must come out earlier at the same tick; every type not listed, -1 included,
    // shares rank 5.
    auto rank = [](int type) {
        switch (type) {
        case MIREL_SEQ_NOTEOFF: return 0;
        case MIREL_SEQ_SYSTEMRESET: return 1;
        case MIREL_SEQ_UNREGISTERING: return 2;
        case MIREL_SEQ_BANKSELECT: return 3;
        case MIREL_SEQ_PROGRAMCHANGE: return 4;
        case MIREL_SEQ_NOTE:
        case MIREL_SEQ_NOTEON: return 6;
        default: return 5;
        }
    };
    std::vector<int> types;
    // Every integer from -1 through MIREL_SEQ_SCALE is queued as a type.
    for (int type = -1; type <= MIREL_SEQ_SCALE; type++)
        types.push_back(type);
    std::mt19937 random(7);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        delivered.clear();
        if (round == 0)
            std::sort(types.begin(), types.end(), [&](int a, int b) { return rank(a) > rank(b); });
        else
            std::shuffle(types.begin(), types.end(), random);
        // Ticks 1000, 2000, ... keep each round clear of the previous one, and at the default
        // scale the tick equals the msec given to process.
        unsigned int tick = 1000u * static_cast<unsigned>(round + 1);
        for (int type : types)
            queue(type, type == MIREL_SEQ_UNREGISTERING ? victim : c, tick);
        queue(MIREL_SEQ_NOTEON, c, tick - 1); // earlier tick first, whatever its type
        queue(MIREL_SEQ_NOTEOFF, c, tick + 1); // not yet due
        mirel_sequencer_process(seq, static_cast<int>(tick));
        // Every same-tick event plus the earlier note-on arrives; the note-off at tick + 1 is not
        // yet due.
        ASSERT_EQ(delivered.size(), types.size() + 1);
        EXPECT_EQ(delivered[0].evt.time, tick - 1);
        // Starts at 2 because entry 0 is the earlier-tick note-on, so only same-tick neighbours
        // are compared.
        for (size_t i = 2; i < delivered.size(); i++)
            EXPECT_LE(rank(delivered[i - 1].evt.type), rank(delivered[i].evt.type)) << "at " << i;
        mirel_sequencer_process(seq, static_cast<int>(tick + 1));
        EXPECT_EQ(delivered.back().evt.type, MIREL_SEQ_NOTEOFF);
        EXPECT_EQ(delivered.back().evt.time, tick + 1);
        if (round == 0) {
            // In round 0 the victim must be gone after its unregistering event.
            EXPECT_EQ(mirel_sequencer_client_is_dest(seq, victim), 0) << "the unregistering event arrived";
        }
        // A fresh victim each round, since the previous one was unregistered; it gets a new id.
        victim = add_client("victim");
    }
}

// Many events at random ticks come out sorted by tick, each tick's classes in order.
TEST_F(Sequencer, QueueDeliversInTickOrder)
{
    short c = add_client();
    std::mt19937 random(3);
    const int types[] = {MIREL_SEQ_NOTE,          MIREL_SEQ_NOTEON,   MIREL_SEQ_NOTEOFF, MIREL_SEQ_BANKSELECT,
                         MIREL_SEQ_PROGRAMCHANGE, MIREL_SEQ_PITCHBEND, MIREL_SEQ_TIMER};
    // 2000 events spread over ticks 0 to 499.
    for (int i = 0; i < 2000; i++)
        queue(types[random() % 7], c, random() % 500);
    // Processing every 7 ms delivers the events over many calls; the final call at 500 makes every
    // tick up to 499 due.
    for (int msec = 0; msec < 500; msec += 7)
        mirel_sequencer_process(seq, msec);
    mirel_sequencer_process(seq, 500);
    ASSERT_EQ(delivered.size(), 2000u);
    for (size_t i = 1; i < delivered.size(); i++) {
        const mirel_event_t &a = delivered[i - 1].evt, &b = delivered[i].evt;
        ASSERT_LE(a.time, b.time) << "at " << i;
        // Note-offs are the first class, so at equal ticks a note-off may follow only another
        // note-off.
        if (a.time == b.time && b.type == MIREL_SEQ_NOTEOFF) {
            ASSERT_EQ(a.type, MIREL_SEQ_NOTEOFF) << "at " << i;
        }
        // An event can arrive in a later processing than its tick, e.g. tick 3 delivered by the
        // call at 7 gets time 7, never less.
        EXPECT_GE(delivered[i].time, b.time);
    }
}

TEST_F(Sequencer, TickClockAndScaleChange)
{
    struct Step {
        int msec;
        unsigned int tick;
    };
    // At the default scale of 1000 the tick equals the msec: 250 gives 250.
    for (const Step &step : {Step{0, 0}, Step{250, 250}, Step{1000, 1000}}) {
        mirel_sequencer_process(seq, step.msec);
        EXPECT_EQ(mirel_sequencer_get_tick(seq), step.tick) << step.msec;
    }
    // The ticks reached stay; later ones run at the new rate.
    mirel_sequencer_set_time_scale(seq, 500.0);
    EXPECT_EQ(mirel_sequencer_get_time_scale(seq), 500.0);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 1000u);
    // 1000 ms at scale 500 adds 500 ticks: 1000 + 500 = 1500.
    mirel_sequencer_process(seq, 2000);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 1500u);
    mirel_sequencer_set_time_scale(seq, 2000.0);
    // 500 ms at scale 2000 adds 1000 ticks: 1500 + 1000 = 2500.
    mirel_sequencer_process(seq, 2500);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 2500u);
    // Valid scales log nothing.
    EXPECT_TRUE(log.entries().empty());
}

// A time before the clock's reference (two synthesizers a millisecond apart, the scale changed
// in between) counts as the reference: the tick neither jumps ahead nor delivers early.
TEST_F(Sequencer, TimeBeforeTheReferenceStaysAtItsTick)
{
    short c = add_client();
    mirel_sequencer_process(seq, 1000);
    mirel_sequencer_set_time_scale(seq, 500.0);
    // Reference is msec 1000 at tick 1000; the note is due one tick later.
    queue(MIREL_SEQ_NOTEON, c, 1001);
    // 999 ms is before the reference, so the tick stays 1000 and the note stays queued.
    mirel_sequencer_process(seq, 999);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 1000u);
    EXPECT_TRUE(delivered.empty());
    // 2 ms at scale 500 is one tick: 1000 + 1 = 1001, which releases the note.
    mirel_sequencer_process(seq, 1002);
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 1001u);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Sequencer, RefusedScalesWarnAndKeepTheOldOne)
{
    struct Case {
        double scale;
        const char *message;
    };
    // Zero, a negative, minus infinity and NaN; NaN has its own message.
    const Case cases[] = {{0.0, "sequencer: scale <= 0 : 0.000000\n"},
                          {-2.5, "sequencer: scale <= 0 : -2.500000\n"},
                          {-std::numeric_limits<double>::infinity(), "sequencer: scale <= 0 : -inf\n"},
                          {std::nan(""), "sequencer: scale NaN\n"}};
    // The clock is run before the refusals, so the final check shows it kept scale 1000.
    mirel_sequencer_process(seq, 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Cleared per case so each refusal must log exactly one entry.
        log.clear();
        mirel_sequencer_set_time_scale(seq, c.scale);
        EXPECT_EQ(log.count(MIREL_LOG_WARN, c.message), 1);
        EXPECT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(mirel_sequencer_get_time_scale(seq), 1000.0);
    }
    mirel_sequencer_process(seq, 200);
    // 100 more ms at the kept scale 1000 is 100 ticks: 100 + 100 = 200.
    EXPECT_EQ(mirel_sequencer_get_tick(seq), 200u);
}

TEST_F(Sequencer, SendAtRelativeAndAbsolute)
{
    short c = add_client();
    mirel_sequencer_process(seq, 90);
    mirel_event_t evt;
    mirel_event_clear(&evt);
    mirel_event_noteon(&evt, 0, 60, 100);
    mirel_event_set_dest(&evt, c);
    // Relative: the offset 10 is added to the current tick 90, giving 100.
    ASSERT_EQ(mirel_sequencer_send_at(seq, &evt, 10, 0), MIREL_OK);
    EXPECT_EQ(evt.time, 100u) << "the tick is written into the sender's record";
    // Reusing the same record must not change the queued note-on, because a copy was queued.
    mirel_event_noteoff(&evt, 0, 60);
    ASSERT_EQ(mirel_sequencer_send_at(seq, &evt, 120, 1), MIREL_OK);
    EXPECT_EQ(evt.time, 120u);

    mirel_sequencer_process(seq, 99);
    EXPECT_TRUE(delivered.empty());
    // 113 passes the note-on at 100 but not the note-off at 120.
    mirel_sequencer_process(seq, 113);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].evt.type, MIREL_SEQ_NOTEON) << "a copy was queued";
    EXPECT_EQ(delivered[0].evt.time, 100u);
    EXPECT_EQ(delivered[0].time, 113u) << "the callback gets the processing's tick";
    mirel_sequencer_process(seq, 500);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].time, 500u);
    EXPECT_EQ(delivered[1].evt.time, 120u);
}

TEST_F(Sequencer, RemoveEventsByCriteria)
{
    for (int i = 0; i < 5; i++)
        add_client("c" + std::to_string(i + 1));
    struct Queued {
        short source, dest;
        int type;
    };
    // Ticks 1, 2, 3, ... in this order.
    const Queued queued[] = {{1, 5, MIREL_SEQ_NOTEON}, {2, 3, MIREL_SEQ_NOTEON}, {1, 5, MIREL_SEQ_NOTEOFF},
                             {2, 5, MIREL_SEQ_PITCHBEND}, {1, 4, MIREL_SEQ_NOTEOFF}, {3, 3, MIREL_SEQ_TIMER},
                             {2, 4, MIREL_SEQ_NOTEON}};
    struct Case {
        short source, dest;
        int type;
        std::vector<unsigned int> remaining; // ticks still delivered
    };
    // -1 matches anything, and the given fields must all match: {1, 5, NOTEOFF} removes only tick
    // 3, while {3, 5, -1} matches nothing because source 3 only sends to 3.
    const Case cases[] = {
        {-1, 5, -1, {2, 5, 6, 7}},
        {1, -1, -1, {2, 4, 6, 7}},
        {-1, -1, MIREL_SEQ_NOTEON, {3, 4, 5, 6}},
        {1, 5, MIREL_SEQ_NOTEOFF, {1, 2, 4, 5, 6, 7}},
        {2, -1, MIREL_SEQ_NOTEON, {1, 3, 4, 5, 6}},
        {3, 5, -1, {1, 2, 3, 4, 5, 6, 7}},
        {-1, -1, -1, {}},
    };
    // Each case uses ticks 100 higher than the last, and subtracts base to compare.
    unsigned int base = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " " << c.dest << " " << c.type);
        delivered.clear();
        for (unsigned int i = 0; i < sizeof queued / sizeof queued[0]; i++)
            queue(queued[i].type, queued[i].dest, base + i + 1, queued[i].source);
        mirel_sequencer_remove_events(seq, c.source, c.dest, c.type);
        mirel_sequencer_process(seq, static_cast<int>(base + 100));
        std::vector<unsigned int> ticks;
        for (const delivery &d : delivered)
            ticks.push_back(d.evt.time - base);
        EXPECT_EQ(ticks, c.remaining);
        base += 100;
    }
}

TEST_F(Sequencer, UnregisteringCallsTheClientOnceAndDropsItsEvents)
{
    short first = add_client("first");
    short second = add_client("second");
    short third = add_client("third");
    // The first three registrations give ids 1, 2, 3.
    ASSERT_EQ(third, 3);
    queue(MIREL_SEQ_NOTEON, third, 50);
    queue(MIREL_SEQ_NOTEON, second, 60);
    queue(MIREL_SEQ_NOTEON, third, 70);
    mirel_sequencer_process(seq, 20);

    // The unregistering callback runs at once, at the current tick 20, before any further
    // processing.
    mirel_sequencer_unregister_client(seq, third);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].client, third);
    EXPECT_EQ(delivered[0].time, 20u);
    EXPECT_EQ(delivered[0].evt.type, MIREL_SEQ_UNREGISTERING);
    EXPECT_EQ(delivered[0].evt.dest, third);
    EXPECT_EQ(delivered[0].evt.time, 20u);
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 2);
    EXPECT_EQ(mirel_sequencer_get_client_name(seq, third), nullptr);
    EXPECT_EQ(mirel_sequencer_client_is_dest(seq, third), 0);

    // A second unregister of the same id and an unknown id both call nothing.
    mirel_sequencer_unregister_client(seq, third);
    mirel_sequencer_unregister_client(seq, 99);
    EXPECT_EQ(delivered.size(), 1u) << "an unknown id is nothing";
    mirel_sequencer_process(seq, 100);
    // Only the second client's note-on at 60 arrives; both events for the third were dropped with
    // it.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].client, second);
    // The remaining clients keep their registration order.
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 0), first);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 1), second);
}

TEST_F(Sequencer, IdsAlwaysGrow)
{
    EXPECT_EQ(add_client("a"), 1);
    EXPECT_EQ(add_client("b"), 2);
    // Unregistering 2 does not free the id for reuse: the next client gets 3.
    mirel_sequencer_unregister_client(seq, 2);
    EXPECT_EQ(add_client("c"), 3);
    mirel_sequencer_unregister_client(seq, 1);
    mirel_sequencer_unregister_client(seq, 3);
    EXPECT_EQ(add_client("d"), 4);

    // Ids are never reused: when they are used up, registering fails.
    short id = 4;
    // Unregistering before each registration keeps one client alive while the id climbs to 32767,
    // the largest short.
    while (id < 32767) {
        mirel_sequencer_unregister_client(seq, id);
        short next = mirel_sequencer_register_client(seq, "e", nullptr, nullptr);
        ASSERT_EQ(next, id + 1);
        id = next;
    }
    EXPECT_EQ(mirel_sequencer_register_client(seq, "f", nullptr, nullptr), -1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "sequencer: No client id left\n"), 1);
    // The failed registration leaves the last client, 32767, in place.
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 1);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 0), 32767);
}

TEST_F(Sequencer, ClientQueries)
{
    short a = add_client("alpha");
    // Registered without a callback; it still counts as a client.
    short quiet = mirel_sequencer_register_client(seq, "quiet", nullptr, nullptr);
    short b = add_client("beta");
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 3);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 0), a);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 1), quiet);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 2), b);
    // An index past the end or below zero gives -1.
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, 3), -1);
    EXPECT_EQ(mirel_sequencer_get_client_id(seq, -1), -1);
    EXPECT_STREQ(mirel_sequencer_get_client_name(seq, b), "beta");
    EXPECT_STREQ(mirel_sequencer_get_client_name(seq, quiet), "quiet");
    EXPECT_EQ(mirel_sequencer_get_client_name(seq, 77), nullptr);
    EXPECT_EQ(mirel_sequencer_client_is_dest(seq, a), 1);
    // Only a client with a callback counts as a destination.
    EXPECT_EQ(mirel_sequencer_client_is_dest(seq, quiet), 0);
    EXPECT_EQ(mirel_sequencer_client_is_dest(seq, 77), 0);
    EXPECT_EQ(mirel_sequencer_find_client(seq, "beta"), b);
    EXPECT_EQ(mirel_sequencer_find_client(seq, "gamma"), -1);
    // A client without a name is allowed and has none.
    short nameless = mirel_sequencer_register_client(seq, nullptr, nullptr, nullptr);
    // Ids 1 to 3 are taken, so the nameless client gets 4.
    EXPECT_EQ(nameless, 4);
    EXPECT_EQ(mirel_sequencer_get_client_name(seq, nameless), nullptr);
}

TEST_F(Sequencer, SendNowDeliversTheSendersRecord)
{
    short c = add_client();
    short quiet = mirel_sequencer_register_client(seq, "quiet", nullptr, nullptr);
    mirel_sequencer_process(seq, 42);
    mirel_event_t evt;
    mirel_event_clear(&evt);
    mirel_event_volume(&evt, 1, 90);
    mirel_event_set_dest(&evt, c);
    mirel_sequencer_send_now(seq, &evt);
    ASSERT_EQ(delivered.size(), 1u);
    // Sending now calls the callback at once with the sender's own record and the current tick 42.
    EXPECT_EQ(delivered[0].ptr, &evt);
    EXPECT_EQ(delivered[0].time, 42u);
    EXPECT_EQ(delivered[0].evt.value, 90);
    // Unknown destinations and clients without callback drop the event.
    mirel_event_set_dest(&evt, quiet);
    mirel_sequencer_send_now(seq, &evt);
    mirel_event_set_dest(&evt, 55);
    mirel_sequencer_send_now(seq, &evt);
    EXPECT_EQ(delivered.size(), 1u);

    // An unregistering event unregisters its destination.
    mirel_event_unregistering(&evt);
    mirel_event_set_dest(&evt, c);
    // The client receives a separate event, and the client count drops from 2 to 1.
    mirel_sequencer_send_now(seq, &evt);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].evt.type, MIREL_SEQ_UNREGISTERING);
    EXPECT_NE(delivered[1].ptr, &evt) << "the client gets the sequencer's own event";
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 1);
    mirel_event_set_dest(&evt, quiet);
    // A client without a callback is still unregistered by the event.
    mirel_sequencer_send_now(seq, &evt);
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 0);
    EXPECT_TRUE(log.entries().empty());
}

// A callback may queue events; those for a tick already reached come out in the same processing.
TEST_F(Sequencer, CallbackQueuingForTheCurrentTick)
{
    short c = add_client();
    short echo = add_client("echo");
    // Only the timer triggers the sends, so the echo's own deliveries start nothing new.
    client_of(c).extra = [&](unsigned int, mirel_event_t *evt) {
        if (evt->type != MIREL_SEQ_TIMER)
            return;
        mirel_event_t now = *evt, later = *evt;
        mirel_event_noteon(&now, 0, 60, 100);
        mirel_event_set_dest(&now, echo);
        // Offset 0 counts from the processing tick 12, not the timer's tick 10, so the note-on is
        // due at 12 and arrives in this same call.
        EXPECT_EQ(mirel_sequencer_send_at(seq, &now, 0, 0), MIREL_OK);
        mirel_event_noteoff(&later, 0, 60);
        mirel_event_set_dest(&later, echo);
        // 12 + 5 puts the note-off at 17.
        EXPECT_EQ(mirel_sequencer_send_at(seq, &later, 5, 0), MIREL_OK);
    };
    queue(MIREL_SEQ_TIMER, c, 10);
    mirel_sequencer_process(seq, 12);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].client, echo);
    EXPECT_EQ(delivered[1].evt.type, MIREL_SEQ_NOTEON);
    EXPECT_EQ(delivered[1].evt.time, 12u);
    EXPECT_EQ(delivered[1].time, 12u);
    mirel_sequencer_process(seq, 16);
    EXPECT_EQ(delivered.size(), 2u);
    mirel_sequencer_process(seq, 17);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].evt.type, MIREL_SEQ_NOTEOFF);
}

// A callback may also remove events and unregister clients, itself included.
TEST_F(Sequencer, CallbackRemovingAndUnregistering)
{
    short c = add_client();
    short other = add_client("other");
    // On the timer, c removes every event for other and then unregisters itself.
    client_of(c).extra = [&](unsigned int, mirel_event_t *evt) {
        if (evt->type == MIREL_SEQ_TIMER) {
            mirel_sequencer_remove_events(seq, -1, other, -1);
            mirel_sequencer_unregister_client(seq, c);
        }
    };
    // Tick 10 holds the timer, a note-on for other and one for c; tick 11 another note-on for
    // other.
    queue(MIREL_SEQ_TIMER, c, 10);
    queue(MIREL_SEQ_NOTEON, other, 10);
    queue(MIREL_SEQ_NOTEON, c, 10);
    queue(MIREL_SEQ_NOTEON, other, 11);
    mirel_sequencer_process(seq, 20);
    // The timer (a higher class than note-on at its tick) went first.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].evt.type, MIREL_SEQ_TIMER);
    EXPECT_EQ(delivered[1].evt.type, MIREL_SEQ_UNREGISTERING);
    // Neither note-on for other arrives, nor c's own; only other remains registered.
    EXPECT_EQ(mirel_sequencer_count_clients(seq), 1);
}

TEST_F(Sequencer, DeletingUnregistersEveryClientInOrder)
{
    short a = add_client("a");
    short b = add_client("b");
    queue(MIREL_SEQ_NOTEON, a, 100);
    queue(MIREL_SEQ_NOTEON, b, 200);
    // Clock at 30; neither note-on is due.
    mirel_sequencer_process(seq, 30);
    // Deleting calls each client in registration order with an unregistering event at tick 30; the
    // queued note-ons never arrive.
    delete_mirel_sequencer(seq);
    // Cleared so TearDown deletes null instead of this freed sequencer.
    seq = nullptr;
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].client, a);
    EXPECT_EQ(delivered[1].client, b);
    for (const delivery &d : delivered) {
        EXPECT_EQ(d.evt.type, MIREL_SEQ_UNREGISTERING);
        EXPECT_EQ(d.time, 30u);
    }
}

TEST_F(Sequencer, SystemTimer)
{
    mirel_sequencer_t *timed = new_mirel_sequencer();
    ASSERT_NE(timed, nullptr);
    EXPECT_EQ(log.count(MIREL_LOG_WARN, "sequencer: Usage of the system timer has been deprecated!"), 1);
    EXPECT_EQ(mirel_sequencer_get_use_system_timer(timed), 1);
    EXPECT_EQ(mirel_sequencer_get_use_system_timer(seq), 0);
    // Before any processing the clock stands at its start.
    EXPECT_EQ(mirel_sequencer_get_tick(timed), 0u);
    // The time given to the processing is ignored for the clock's own.
    mirel_sequencer_process(timed, 1000000);
    // This clock follows elapsed real time, so a million ms passed in does not move it there.
    EXPECT_LT(mirel_sequencer_get_tick(timed), 1000000u);
    // Deleted here because TearDown only deletes seq.
    delete_mirel_sequencer(timed);
}

TEST_F(Sequencer, NullHandles)
{
    mirel_event_t evt;
    mirel_event_clear(&evt);
    delete_mirel_sequencer(nullptr);
    // Each call gets a null sequencer or null event and gives its failure value: 0, -1, nullptr or
    // MIREL_FAILED.
    EXPECT_EQ(mirel_sequencer_get_use_system_timer(nullptr), 0);
    EXPECT_EQ(mirel_sequencer_register_client(nullptr, "x", record, nullptr), -1);
    mirel_sequencer_unregister_client(nullptr, 1);
    EXPECT_EQ(mirel_sequencer_count_clients(nullptr), 0);
    EXPECT_EQ(mirel_sequencer_get_client_id(nullptr, 0), -1);
    EXPECT_EQ(mirel_sequencer_get_client_name(nullptr, 1), nullptr);
    EXPECT_EQ(mirel_sequencer_client_is_dest(nullptr, 1), 0);
    mirel_sequencer_send_now(nullptr, &evt);
    mirel_sequencer_send_now(seq, nullptr);
    EXPECT_EQ(mirel_sequencer_send_at(nullptr, &evt, 0, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_sequencer_send_at(seq, nullptr, 0, 0), MIREL_FAILED);
    mirel_sequencer_remove_events(nullptr, -1, -1, -1);
    EXPECT_EQ(mirel_sequencer_get_tick(nullptr), 0u);
    mirel_sequencer_set_time_scale(nullptr, 10.0);
    EXPECT_EQ(mirel_sequencer_get_time_scale(nullptr), 0.0);
    mirel_sequencer_process(nullptr, 10);
    // None of the null calls logs anything.
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
