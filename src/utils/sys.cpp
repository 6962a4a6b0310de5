// Tokeniser, descriptor streams and file helpers.
#include "utils/sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Skips leading delimiters, writes a terminator over the first delimiter after the token and sets
// the cursor just past it. Example: ",,a,b" with "," returns "a" and leaves the cursor on "b"; the
// next call returns "b" and nulls the cursor; a third call returns null.
char *mirel_next_token(char **cursor, const char *delimiters)
{
    // An empty delimiter set is rejected with the same message as a null argument.
    if (cursor == nullptr || delimiters == nullptr || delimiters[0] == '\0') {
        mirel_log(MIREL_LOG_ERROR, "Null pointer");
        return nullptr;
    }
    char *s = *cursor;
    if (s == nullptr)
        return nullptr;

    s += std::strspn(s, delimiters);
    // Only delimiters were left, so the string is used up.
    if (*s == '\0') {
        *cursor = nullptr;
        return nullptr;
    }
    char *token = s;
    char *end = token + std::strcspn(token, delimiters);
    if (*end == '\0') {
        *cursor = nullptr;
    } else {
        *end = '\0';
        *cursor = end + 1;
    }
    return token;
}

int mirel_ostream_printf(mirel_ostream_t out, const char *format, ...)
{
    char buf[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text needed, which can exceed what fit in the buffer,
    // hence the clamp below.
    int len = std::vsnprintf(buf, 4095, format, args);
    va_end(args);

    // Empty text writes nothing.
    if (len == 0)
        return 0;
    if (len < 0) {
        std::printf("mirel_ostream_printf: buffer overflow");
        return -1;
    }
    // The text is cut to at most 4094 characters.
    if (len > 4094)
        len = 4094;
    buf[len] = '\0';
    // Returns the result of a single write: the bytes written, or -1.
    return static_cast<int>(::write(out, buf, static_cast<size_t>(len)));
}

int mirel_istream_read_line_to_end(mirel_istream_t in, mirel_ostream_t out, const char *prompt, char *buf,
                                   int len)
{
    mirel_ostream_printf(out, "%s", prompt);
    // The prompt is written even when the buffer is too small to read into.
    if (len < 2)
        return -1;

    char *p = buf;
    buf[len - 1] = '\0';
    // At most len - 1 bytes are consumed, carriage returns included; the last byte keeps room
    // for the terminator.
    for (int consumed = 0; consumed < len - 1; consumed++) {
        char c;
        // One byte per read, so nothing past the line feed is taken from the descriptor; the rest
        // stays for the next call.
        ssize_t n = ::read(in, &c, 1);
        if (n == -1)
            return -1;
        // Example: "ab" followed by end of input leaves "ab" in buf and returns 0.
        if (n == 0) {
            *p = '\0';
            return 0;
        }
        if (c == '\n') {
            *p = '\0';
            return 1;
        }
        if (c != '\r')
            *p++ = c;
    }
    // len - 1 bytes arrived without a line feed, e.g. "abc" with len = 4; buf stays terminated by
    // its preset last byte.
    return -1;
}

int mirel_istream_read_line(mirel_istream_t in, mirel_ostream_t out, const char *prompt, char *buf, int len)
{
    int n = mirel_istream_read_line_to_end(in, out, prompt, buf, len);
    // On the terminal's input an end of input still hands over what was typed; on other
    // streams it ends the session.
    if (n == 0 && in == 0)
        return 1;
    return n;
}

bool mirel_path_test(const char *path, int what)
{
    if (path == nullptr)
        return false;
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    if (what == MIREL_PATH_IS_REGULAR)
        return S_ISREG(st.st_mode);
    // Any value other than the two tests gives false.
    return what == MIREL_PATH_EXISTS;
}

FILE *mirel_open_regular_file(const char *path, const char **errmsg)
{
    if (!mirel_path_test(path, MIREL_PATH_EXISTS)) {
        if (errmsg)
            *errmsg = "File does not exist.";
        return nullptr;
    }
    if (!mirel_path_test(path, MIREL_PATH_IS_REGULAR)) {
        if (errmsg)
            *errmsg = "File is not regular, refusing to open it.";
        return nullptr;
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        if (errmsg)
            *errmsg = "File does not exists or insufficient permissions to open it.";
        return nullptr;
    }
    return f;
}

int mirel_stream_read_exact(void *buf, int64_t count, FILE *stream)
{
    if (count <= 0)
        return 0;
    // Reading one item of count bytes makes a short read count as a failure; feof then tells end
    // of file apart from an error.
    if (std::fread(buf, static_cast<size_t>(count), 1, stream) != 1) {
        if (std::feof(stream))
            mirel_log(MIREL_LOG_ERROR, "EOF while attempting to read %lld bytes", static_cast<long long>(count));
        else
            mirel_log(MIREL_LOG_ERROR, "File read failed");
        return -1;
    }
    return 0;
}

int mirel_stream_seek(FILE *stream, int64_t offset, int origin)
{
    if (::fseeko(stream, static_cast<off_t>(offset), origin) != 0) {
        mirel_log(MIREL_LOG_ERROR, "File seek failed with offset = %lld and whence = %d",
                  static_cast<long long>(offset), origin);
        return -1;
    }
    return 0;
}

int64_t mirel_stream_tell(FILE *stream)
{
    return static_cast<int64_t>(::ftello(stream));
}

int mirel_path_mtime(const char *path, int *mtime)
{
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        if (mtime)
            *mtime = 0;
        return -1;
    }
    if (mtime)
        *mtime = static_cast<int>(st.st_mtime);
    return 0;
}
