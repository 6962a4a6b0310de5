/*
 * MirelSynth: logging, memory release and the standard streams.
 */
#ifndef MIRELSYNTH_LOG_H
#define MIRELSYNTH_LOG_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Log levels. A failure elsewhere in the library is a result code plus one message. */
enum mirel_log_level {
    MIREL_LOG_FATAL = 0,
    MIREL_LOG_ERROR = 1,
    MIREL_LOG_WARN = 2,
    MIREL_LOG_INFO = 3,
    MIREL_LOG_DEBUG = 4,
    MIREL_LOG_LAST
};

/** A log sink: receives the level, the formatted message and the data given with it. */
typedef void (*mirel_log_sink_cb)(int level, const char *message, void *data);

/**
 * Installs @p fun (null silences the level) with @p data as the sink of @p level (0..4).
 * Returns the sink previously installed, or null for a level outside 0..4 (nothing changes).
 * Install sinks before starting threads that log; sinks may be called from any thread.
 */
MIREL_API mirel_log_sink_cb mirel_set_log_function(int level, mirel_log_sink_cb fun, void *data);

/**
 * The sink installed for levels 0..3 at load time: the system log with the tag "mirelsynth"
 * (standard error where the system has no log service). @p data is ignored.
 */
MIREL_API void mirel_default_log_function(int level, const char *message, void *data);

/**
 * Formats a message (at most 1023 characters) and hands it to the sink of @p level.
 * Levels without a sink cost nothing. Always returns MIREL_FAILED. Any thread.
 */
MIREL_API int mirel_log(int level, const char *fmt, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/** Releases memory the library handed to the caller (strings, arrays). Null is accepted. */
MIREL_API void mirel_free(void *ptr);

/** The input stream of the user shell: descriptor 0. */
MIREL_API int mirel_get_stdin(void);

/** The output stream of the user shell: descriptor 1. */
MIREL_API int mirel_get_stdout(void);

#ifdef __cplusplus
}
#endif

#endif /* MIRELSYNTH_LOG_H */
