// Logging: the process-wide table of five sinks, the per-thread diversion, the formatter, and
// memory release.
// Either side may log through mirel_log, but the rendering path never does.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "mirelsynth/log.h"
#include "platform/android_log.h"
#include "utils/log_divert.h"

namespace {

struct log_slot {
    mirel_log_sink_cb fun;
    void *data;
};

// Levels 0..3 go to the system log until the host says otherwise; debug messages are dropped.
log_slot log_sinks[MIREL_LOG_LAST] = {
    {mirel_default_log_function, nullptr}, {mirel_default_log_function, nullptr},
    {mirel_default_log_function, nullptr}, {mirel_default_log_function, nullptr},
    {nullptr, nullptr},
};

constexpr const char *log_tag = "mirelsynth";

struct log_diversion {
    mirel_log_divert_cb fun;
    void *data;
};

// Checked before the sink table, so a diverted thread never reads the table at all.
thread_local log_diversion diversion = {nullptr, nullptr};

} // namespace

mirel_log_sink_cb mirel_set_log_function(int level, mirel_log_sink_cb fun, void *data)
{
    if (level < 0 || level >= MIREL_LOG_LAST)
        return nullptr;
    mirel_log_sink_cb previous = log_sinks[level].fun;
    log_sinks[level].fun = fun;
    log_sinks[level].data = data;
    return previous;
}

void mirel_default_log_function(int level, const char *message, void * /*data*/)
{
    int priority = (level >= 0 && level < MIREL_LOG_LAST) ? mirel::ANDROID_LOG_PRIORITY_FATAL - level
                                                          : mirel::ANDROID_LOG_PRIORITY_VERBOSE;
    mirel::android_log_write(priority, log_tag, message);
}

int mirel_log(int level, const char *fmt, ...)
{
    if (level < 0 || level >= MIREL_LOG_LAST)
        return MIREL_FAILED;
    const log_diversion divert = diversion;
    mirel_log_sink_cb fun = divert.fun == nullptr ? log_sinks[level].fun : nullptr;
    if (divert.fun == nullptr && fun == nullptr)
        return MIREL_FAILED;

    char message[1024];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0)
        message[0] = '\0';
    if (divert.fun != nullptr)
        divert.fun(level, message, divert.data);
    else
        fun(level, message, log_sinks[level].data);
    return MIREL_FAILED;
}

void mirel_log_divert_begin(mirel_log_divert_cb fun, void *data)
{
    diversion = {fun, data};
}

void mirel_log_divert_end()
{
    diversion = {nullptr, nullptr};
}

void mirel_free(void *ptr)
{
    std::free(ptr);
}

int mirel_get_stdin(void)
{
    return 0;
}

int mirel_get_stdout(void)
{
    return 1;
}
