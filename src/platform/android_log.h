// The system log behind the default log sink. On Android this is the platform's log service;
// elsewhere a small stand-in writes one line per message to standard error, with the same tag
// and priority codes.
#pragma once

namespace mirel {

// Priorities of the Android log service.
enum android_log_priority {
    ANDROID_LOG_PRIORITY_VERBOSE = 2,
    ANDROID_LOG_PRIORITY_DEBUG = 3,
    ANDROID_LOG_PRIORITY_INFO = 4,
    ANDROID_LOG_PRIORITY_WARN = 5,
    ANDROID_LOG_PRIORITY_ERROR = 6,
    ANDROID_LOG_PRIORITY_FATAL = 7,
};

// Writes @p message under @p tag at @p priority. Thread-safe; returns what the log service returns.
int android_log_write(int priority, const char *tag, const char *message);

} // namespace mirel
