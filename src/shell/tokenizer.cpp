// The command line tokeniser: a state machine over the characters of the line, its terminating
// zero included. Words are collected in a working buffer as long as the line (no word can be
// longer), then copied into a vector that grows ten entries at a time and always keeps room
// for the null entry after the last word.
#include "shell/tokenizer.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int vector_step = 10;

enum class state { normal, escaped, single_quoted, double_quoted, double_escaped, comment };

// The words stored so far; releases them unless handed over.
class word_vector {
public:
    word_vector() = default;
    ~word_vector() { mirel_free_words(words_); }
    word_vector(const word_vector &) = delete;
    word_vector &operator=(const word_vector &) = delete;

    bool add(const char *word, size_t length)
    {
        // One entry for the word and one for the null entry after it.
        if (count_ + 2 > capacity_) {
            int capacity = capacity_ + vector_step;
            auto *grown = static_cast<char **>(std::realloc(words_, sizeof(char *) * static_cast<size_t>(capacity)));
            if (grown == nullptr)
                return false;
            words_ = grown;
            capacity_ = capacity;
        }
        auto *copy = static_cast<char *>(std::malloc(length + 1));
        if (copy == nullptr)
            return false;
        std::memcpy(copy, word, length);
        copy[length] = '\0';
        words_[count_++] = copy;
        words_[count_] = nullptr;
        return true;
    }

    int count() const { return count_; }

    char **release()
    {
        char **words = words_;
        words_ = nullptr;
        count_ = capacity_ = 0;
        return words;
    }

private:
    char **words_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\0';
}

} // namespace

bool mirel_tokenize(const char *line, int *count, char ***words)
{
    if (line == nullptr || count == nullptr || words == nullptr || line[0] == '\0')
        return false;

    const size_t line_length = std::strlen(line);
    char *buffer = static_cast<char *>(std::malloc(line_length + 1));
    if (buffer == nullptr)
        return false;
    size_t length = 0; // of the word being collected
    word_vector vector;
    state st = state::normal;
    bool ok = true;

    for (size_t i = 0; i <= line_length && ok; i++) {
        const char c = line[i];
        switch (st) {
        case state::normal:
            if (is_separator(c)) {
                if (length > 0) {
                    ok = vector.add(buffer, length);
                    length = 0;
                }
            } else if (c == '"') {
                st = state::double_quoted;
            } else if (c == '\'') {
                st = state::single_quoted;
            } else if (c == '\\') {
                st = state::escaped;
            } else if (c == '#' && length == 0) {
                st = state::comment;
            } else {
                buffer[length++] = c;
            }
            break;
        case state::escaped:
            // The terminator leaves the state as it is: a trailing backslash fails below.
            if (c == '\0')
                break;
            if (c != '\n')
                buffer[length++] = c;
            st = state::normal;
            break;
        case state::single_quoted:
            if (c == '\'')
                st = state::normal;
            else if (c != '\0')
                buffer[length++] = c;
            break;
        case state::double_quoted:
            if (c == '"')
                st = state::normal;
            else if (c == '\\')
                st = state::double_escaped;
            else if (c != '\0')
                buffer[length++] = c;
            break;
        case state::double_escaped:
            if (c == '\0')
                break;
            if (c != '"' && c != '$' && c != '\\' && c != '`' && c != '\n')
                buffer[length++] = '\\';
            buffer[length++] = c;
            st = state::double_quoted;
            break;
        case state::comment:
            break;
        }
    }
    std::free(buffer);

    if (!ok || (st != state::normal && st != state::comment) || vector.count() == 0)
        return false;
    *count = vector.count();
    *words = vector.release();
    return true;
}

void mirel_free_words(char **words)
{
    if (words == nullptr)
        return;
    for (char **w = words; *w != nullptr; w++)
        std::free(*w);
    std::free(words);
}
