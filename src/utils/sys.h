// Small system helpers of the control side: the string tokeniser, descriptor streams used by
// the shell, and the file helpers under the SoundFont and MIDI file readers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mirelsynth/log.h"

// Descriptor numbers serve as the shell's input and output streams.
typedef int mirel_istream_t;
typedef int mirel_ostream_t;

// Destructive tokeniser: returns the next token of *cursor delimited by any character of
// @p delimiters (runs of delimiters never yield empty tokens) and advances the cursor; the
// cursor becomes null once the string is used up.
char *mirel_next_token(char **cursor, const char *delimiters);

// Formats into a 4 KiB buffer and writes the text to @p out with one write call.
int mirel_ostream_printf(mirel_ostream_t out, const char *format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Writes @p prompt to @p out, then reads one line from @p in into @p buf (carriage returns
// dropped, the line feed not stored). 1: a line; 0: end of input (except on descriptor 0,
// where end of input gives 1 with what was read); -1: error or a line longer than len - 1.
int mirel_istream_read_line(mirel_istream_t in, mirel_ostream_t out, const char *prompt, char *buf, int len);

// The same, except that end of input gives 0 on every descriptor, descriptor 0 included, so
// that a reader of standard input can tell its end from an empty line. What was read before
// the end (possibly nothing) is in @p buf.
int mirel_istream_read_line_to_end(mirel_istream_t in, mirel_ostream_t out, const char *prompt, char *buf,
                                   int len);

enum mirel_path_test_what {
    MIREL_PATH_EXISTS = 1,
    MIREL_PATH_IS_REGULAR = 2,
};

// True when the path exists (what = 1) or is a regular file (what = 2).
bool mirel_path_test(const char *path, int what);

// Opens a regular file for binary reading. On failure returns null and, when @p errmsg is
// given, points it at a static text saying why (never logged here).
FILE *mirel_open_regular_file(const char *path, const char **errmsg);

// Reads exactly @p count bytes; 0 on success, -1 with a logged error otherwise.
int mirel_stream_read_exact(void *buf, int64_t count, FILE *stream);

// Seeks with SEEK_SET, SEEK_CUR or SEEK_END; 0 on success, -1 with a logged error otherwise.
int mirel_stream_seek(FILE *stream, int64_t offset, int origin);

// The current position, -1 on error.
int64_t mirel_stream_tell(FILE *stream);

// The last modification time in whole seconds; 0, or -1 with *mtime = 0 on error.
int mirel_path_mtime(const char *path, int *mtime);
