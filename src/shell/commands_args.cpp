// Argument helpers shared by the commands.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "shell/commands.h"
#include "utils/sys.h"

bool mirel_cmd_is_number(const char *word)
{
    if (word == nullptr)
        return false;
    for (const char *p = word; *p != '\0'; p++) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

int mirel_cmd_to_int(const char *word)
{
    if (word == nullptr)
        return 0;
    // strtol saturates at the limits of long; the rest of the way to int is done here.
    const long value = std::strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

double mirel_cmd_to_double(const char *word)
{
    if (word == nullptr)
        return 0.0;
    return std::strtod(word, nullptr);
}

float mirel_cmd_to_float(double value)
{
    if (std::isnan(value))
        return NAN;
    if (value > FLT_MAX)
        return INFINITY;
    if (value < -FLT_MAX)
        return -INFINITY;
    return static_cast<float>(value);
}

std::string mirel_cmd_expand_home(const char *name)
{
    if (name == nullptr)
        return std::string();
    if (name[0] == '~' && name[1] == '/') {
        const char *home = std::getenv("HOME");
        if (home != nullptr)
            return std::string(home) + (name + 1);
    }
    return std::string(name);
}

void mirel_cmd_write_text(int out, const char *text, const char *suffix)
{
    // The stream formats into a buffer of 4 KiB; longer texts go out in pieces below that.
    constexpr size_t piece = 2048;
    size_t left = text != nullptr ? std::strlen(text) : 0;
    while (left > 0) {
        const size_t n = left < piece ? left : piece;
        mirel_ostream_printf(out, "%.*s", static_cast<int>(n), text);
        text += n;
        left -= n;
    }
    if (suffix != nullptr && *suffix != '\0')
        mirel_ostream_printf(out, "%s", suffix);
}
