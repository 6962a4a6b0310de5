/*
 * Routes every library log level into a mutex-guarded list for the lifetime of one LogCapture. The
 * constructor installs a static sink whose user data is the capture, the sink appends each message
 * under the lock, and the query methods read that list under the same lock. The destructor puts
 * the library's own sinks back.
 */
#include "support/log_capture.h"

namespace mirel_test {

LogCapture::LogCapture()
{
    // Relies on the levels being numbered consecutively from FATAL up to DEBUG.
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_DEBUG; level++)
        mirel_set_log_function(level, sink, this);
}

LogCapture::~LogCapture()
{
    for (int level = MIREL_LOG_FATAL; level <= MIREL_LOG_INFO; level++)
        mirel_set_log_function(level, mirel_default_log_function, nullptr);
    // DEBUG gets no function rather than the default one.
    mirel_set_log_function(MIREL_LOG_DEBUG, nullptr, nullptr);
}

void LogCapture::sink(int level, const char *message, void *data)
{
    auto *self = static_cast<LogCapture *>(data);
    std::lock_guard<std::mutex> guard(self->mutex_);
    // A null message is stored as an empty string.
    self->entries_.push_back({level, message ? message : ""});
}

std::vector<log_entry> LogCapture::entries() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy, so the caller can inspect it while other threads keep logging.
    return entries_;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
}

int LogCapture::count(int level, const std::string &text) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto &e : entries_)
        if (e.level == level && e.text == text)
            n++;
    return n;
}

int LogCapture::count_at_or_above(int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto &e : entries_)
        if (e.level <= level)
            n++;
    return n;
}

std::string LogCapture::texts_at_or_above(int level) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string all;
    for (const auto &e : entries_)
        if (e.level <= level)
            all += "\n  " + e.text;
    return all;
}

} // namespace mirel_test
