// System log stand-in: the Android log service where it exists, standard error elsewhere.
#include "platform/android_log.h"

#if defined(MIREL_WITH_ANDROID_LOG)
#include <android/log.h>
#else
#include <cstdio>
#include <cstring>
#include <unistd.h>
#endif

namespace mirel {

#if defined(MIREL_WITH_ANDROID_LOG)

int android_log_write(int priority, const char *tag, const char *message)
{
    return __android_log_print(priority, tag, "%s", message);
}

#else

namespace {

char priority_letter(int priority)
{
    switch (priority) {
    case ANDROID_LOG_PRIORITY_FATAL: return 'F';
    case ANDROID_LOG_PRIORITY_ERROR: return 'E';
    case ANDROID_LOG_PRIORITY_WARN: return 'W';
    case ANDROID_LOG_PRIORITY_INFO: return 'I';
    case ANDROID_LOG_PRIORITY_DEBUG: return 'D';
    default: return 'V';
    }
}

} // namespace

// One line as logcat shows it in its brief format: "E/mirelsynth: text". The line is written
// with a single write() so that lines of concurrent threads never interleave.
int android_log_write(int priority, const char *tag, const char *message)
{
    char line[1400];
    int n = std::snprintf(line, sizeof line, "%c/%s: %s\n", priority_letter(priority), tag ? tag : "",
                          message ? message : "");
    if (n < 0)
        return -1;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (line[len - 1] != '\n')
        line[len - 1] = '\n';
    ssize_t written = ::write(STDERR_FILENO, line, len);
    return written < 0 ? -1 : static_cast<int>(written);
}

#endif

} // namespace mirel
