// Collects the library's log messages during a test, and restores the default sinks after it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth/log.h"

namespace mirel_test {

struct log_entry {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<log_entry> entries() const;
    void clear();
    // How many messages of exactly this level and text were logged.
    int count(int level, const std::string &text) const;
    bool contains(int level, const std::string &text) const { return count(level, text) > 0; }
    // Messages at this level or more severe (a smaller number).
    int count_at_or_above(int level) const;
    // Those messages, one to a line, for a failure report.
    std::string texts_at_or_above(int level) const;

private:
    static void sink(int level, const char *message, void *data);
    mutable std::mutex mutex_;
    std::vector<log_entry> entries_;
};

// Fixture that captures the log for the duration of each test.
class LogTest : public ::testing::Test {
protected:
    LogCapture log;
};

} // namespace mirel_test
