// The log sink table, the per-thread diversion and the formatter.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth/log.h"
#include "support/log_capture.h"
#include "utils/log_divert.h"

namespace {

// Holds the number of calls and the level and text of the most recent call only.
struct sink_record {
    int calls = 0;
    int level = -1;
    std::string text;
};

// Each call overwrites level and text, so after several messages only the last one can be checked.
void record_sink(int level, const char *message, void *data)
{
    auto *r = static_cast<sink_record *>(data);
    r->calls++;
    r->level = level;
    r->text = message;
}

// Restores the load-time table after each test.
class LogTable : public ::testing::Test {
protected:
    // Puts the default sink with null data on every level from FATAL to INFO and removes the DEBUG
    // sink, so sinks swapped in by one test do not leak into the next. The loop assumes
    // FATAL..INFO is an ascending run of ints.
    void TearDown() override
    {
        for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_INFO; level++)
            mirel_set_log_function(level, mirel_default_log_function, nullptr);
        mirel_set_log_function(MIREL_LOG_DEBUG, nullptr, nullptr);
    }
};

TEST_F(LogTable, LoadTimeTable)
{
    // Debug has no sink at load time; the other levels have the default one.
    EXPECT_EQ(mirel_set_log_function(MIREL_LOG_DEBUG, nullptr, nullptr), nullptr);
    // mirel_log returns MIREL_FAILED here, but also when a sink did receive the message (see the
    // sink test below), so its result does not show whether a message was delivered.
    EXPECT_EQ(mirel_log(MIREL_LOG_DEBUG, "dropped %d", 1), MIREL_FAILED);
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_INFO; level++)
        EXPECT_EQ(mirel_set_log_function(level, mirel_default_log_function, nullptr), mirel_default_log_function);
}

TEST_F(LogTable, LevelsOutsideTheTable)
{
    sink_record r;
    // Levels 5, -1 and 100 lie outside the table: setting a sink returns null and logging fails
    // without ever reaching record_sink.
    for (int level : {5, -1, 100}) {
        EXPECT_EQ(mirel_set_log_function(level, record_sink, &r), nullptr);
        EXPECT_EQ(mirel_log(level, "x"), MIREL_FAILED);
    }
    EXPECT_EQ(r.calls, 0);
    // Confirms that the out-of-range calls left every in-range level on the default sink.
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_INFO; level++)
        EXPECT_EQ(mirel_set_log_function(level, mirel_default_log_function, nullptr), mirel_default_log_function);
}

TEST_F(LogTable, SinkReceivesLevelTextAndData)
{
    sink_record r;
    // The data pointer given here is passed back to the sink on each call.
    mirel_set_log_function(MIREL_LOG_WARN, record_sink, &r);
    EXPECT_EQ(mirel_log(MIREL_LOG_WARN, "value %d of '%s'", 42, "x"), MIREL_FAILED);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.level, MIREL_LOG_WARN);
    EXPECT_EQ(r.text, "value 42 of 'x'");
}

TEST_F(LogTable, NullSinkSilencesUntilRestored)
{
    sink_record r;
    mirel_set_log_function(MIREL_LOG_ERROR, record_sink, &r);
    // Setting a null sink returns the previous one, record_sink, and drops messages at that level
    // until a sink is set again.
    EXPECT_EQ(mirel_set_log_function(MIREL_LOG_ERROR, nullptr, nullptr), record_sink);
    mirel_log(MIREL_LOG_ERROR, "silenced");
    EXPECT_EQ(r.calls, 0);
    // The previous sink was the null one set above.
    EXPECT_EQ(mirel_set_log_function(MIREL_LOG_ERROR, record_sink, &r), nullptr);
    mirel_log(MIREL_LOG_ERROR, "heard");
    EXPECT_EQ(r.calls, 1);
}

TEST_F(LogTable, LongMessagesAreCut)
{
    sink_record r;
    mirel_set_log_function(MIREL_LOG_INFO, record_sink, &r);
    // The sink receives only the first 1023 characters of the 2000-character message.
    std::string text(2000, 'a');
    mirel_log(MIREL_LOG_INFO, "%s", text.c_str());
    EXPECT_EQ(r.text, std::string(1023, 'a'));
}

TEST_F(LogTable, DivertedThreadKeepsItsMessagesFromTheSinks)
{
    sink_record r;
    mirel_set_log_function(MIREL_LOG_WARN, record_sink, &r);
    // DEBUG has no sink, which shows that a diverted thread still keeps debug messages.
    mirel_set_log_function(MIREL_LOG_DEBUG, nullptr, nullptr);
    std::vector<std::pair<int, std::string>> kept;
    const std::string long_text(2000, 'b');
    // The diversion applies only to the thread that begins it, so the helper's messages go to kept
    // while the main thread's still reach the sinks.
    std::thread helper([&] {
        mirel_log_divert_begin(
            [](int level, const char *message, void *data) {
                static_cast<std::vector<std::pair<int, std::string>> *>(data)->emplace_back(level, message);
            },
            &kept);
        EXPECT_EQ(mirel_log(MIREL_LOG_WARN, "warned %d", 1), MIREL_FAILED);
        mirel_log(MIREL_LOG_DEBUG, "%s: no sink, kept all the same", "debug");
        mirel_log(MIREL_LOG_INFO, "%s", long_text.c_str());
        // Level 7 is outside the table and is dropped even while diverted, so it is not among the
        // expected messages.
        mirel_log(7, "no such level");
        mirel_log_divert_end();
        // After the diversion ends, this WARN goes to record_sink; together with the main thread's
        // message below it makes the two calls checked later.
        mirel_log(MIREL_LOG_WARN, "after the end");
    });
    helper.join();
    mirel_log(MIREL_LOG_WARN, "another thread");

    const std::vector<std::pair<int, std::string>> expected = {
        {MIREL_LOG_WARN, "warned 1"},
        {MIREL_LOG_DEBUG, "debug: no sink, kept all the same"},
        {MIREL_LOG_INFO, std::string(1023, 'b')},
    };
    // Exactly three messages were kept: WARN, DEBUG and INFO, with the long INFO text cut to 1023
    // characters like ordinary messages.
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(r.calls, 2);
    // The main thread's message was sent last, so it is the text record_sink holds.
    EXPECT_EQ(r.text, "another thread");
}

TEST(DefaultLogFunction, WritesTaggedLinesToStandardError)
{
    ::testing::internal::CaptureStderr();
    mirel_default_log_function(MIREL_LOG_ERROR, "broken thing", nullptr);
    mirel_default_log_function(MIREL_LOG_WARN, "careful", nullptr);
    mirel_default_log_function(MIREL_LOG_DEBUG, "detail", nullptr);
    mirel_default_log_function(9, "odd level", nullptr);
    std::string out = ::testing::internal::GetCapturedStderr();
    // Each line is a one-letter level tag (E, W, D), then "/mirelsynth: ", the message and a
    // newline; the unknown level 9 is tagged V.
    EXPECT_EQ(out, "E/mirelsynth: broken thing\nW/mirelsynth: careful\nD/mirelsynth: detail\nV/mirelsynth: odd level\n");
}

TEST(Misc, StreamsAndFree)
{
    EXPECT_EQ(mirel_get_stdin(), 0);
    EXPECT_EQ(mirel_get_stdout(), 1);
    // Called with null to check that it accepts a null pointer.
    mirel_free(nullptr);
}

} // namespace
