// The command line tokeniser: separators, quotes, escapes, comments, touching pieces, failures,
// and vectors of any length with their null entry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/tokenizer.h"

namespace {

// Collects one tokenizer call's outcome in a form tests can compare directly; words and
// null_terminated stay at their defaults when the call fails.
struct split_result {
    bool ok = false;
    std::vector<std::string> words;
    bool null_terminated = false;
};

// Runs mirel_tokenize, copies the words out, checks the terminating null entry and frees the
// vector, so each case needs no cleanup of its own.
split_result split(const char *line)
{
    split_result r;
    // Starts at -1 so that a success that leaves count unset fails the check below that at least
    // one word came back.
    int count = -1;
    char **words = nullptr;
    r.ok = mirel_tokenize(line, &count, &words);
    // On failure the output pointer must stay null, so nothing is freed here.
    if (!r.ok) {
        EXPECT_EQ(words, nullptr) << "a failure hands nothing out";
        return r;
    }
    // Successful tokenising of blank, comment-only or empty-quote lines never happens (those cases
    // expect failure), so a success always carries at least one word.
    EXPECT_GE(count, 1);
    for (int i = 0; i < count; i++)
        r.words.emplace_back(words[i]);
    // Reading words[count] relies on the vector holding count+1 entries; a vector sized exactly to
    // count would read past its end here.
    r.null_terminated = words[count] == nullptr;
    mirel_free_words(words);
    return r;
}

// One table row: ok gives whether tokenising should succeed, and words is compared only when it
// does.
struct tokenize_case {
    const char *name;
    std::string line;
    bool ok;
    std::vector<std::string> words;
};

const std::vector<tokenize_case> &tokenize_cases()
{
    // A function-local static builds the table once, on first use, and keeps it for every later
    // call.
    static const std::vector<tokenize_case> cases = {
        {"plain words", "noteon 0 60 100", true, {"noteon", "0", "60", "100"}},
        {"runs of blanks, tabs and line feeds", "  a \t\tb\n c  ", true, {"a", "b", "c"}},
        {"a carriage return is part of a word", "a\rb c\r", true, {"a\rb", "c\r"}},
        {"single quotes keep spaces and escapes", "echo 'a b' '\\n \"x\"'", true, {"echo", "a b", "\\n \"x\""}},
        {"escaped space outside quotes", "echo 'a b' x\\ y", true, {"echo", "a b", "x y"}},
        {"backslash outside quotes takes any character", "\\a\\#\\\\\\'\\\"", true, {"a#\\'\""}},
        {"backslash before a line feed drops both", "ab\\\ncd", true, {"abcd"}},
        {"double quotes keep spaces", "echo \"a  b\"", true, {"echo", "a  b"}},
        {"escaped double quote inside double quotes", "\"say \\\"hi\\\"\"", true, {"say \"hi\""}},
        {"dollar, backslash, backquote inside double quotes", "\"\\$ \\\\ \\`\"", true, {"$ \\ `"}},
        {"line feed escaped inside double quotes is kept", "\"a\\\nb\"", true, {"a\nb"}},
        {"other escapes inside double quotes keep the backslash", "\"a\\qb \\n\"", true, {"a\\qb \\n"}},
        {"single quote inside double quotes", "\"it's\"", true, {"it's"}},
        {"touching quoted and unquoted pieces", "ab'c d'e", true, {"abc de"}},
        {"touching double and single quotes", "a\"b\"'c'd", true, {"abcd"}},
        {"empty quotes alone give no word", "echo '' \"\" x", true, {"echo", "x"}},
        {"empty quotes inside a word vanish", "a''b\"\"c", true, {"abc"}},
        {"hash inside a word", "echo a#b", true, {"echo", "a#b"}},
        {"hash at the start of a word begins a comment", "echo a #b c", true, {"echo", "a"}},
        {"hash right after a word's end", "echo a\t#", true, {"echo", "a"}},
        {"hash after empty quotes still begins a comment", "echo ''#x", true, {"echo"}},
        {"quoted hash", "echo '#' \"#x\" \\#y", true, {"echo", "#", "#x", "#y"}},
        {"comment keeps quotes from mattering", "echo # 'open", true, {"echo"}},
        {"format directives are plain text", "%s%n %x%p", true, {"%s%n", "%x%p"}},
        {"bytes outside ASCII", "\xc3\xa9t\xc3\xa9 \xff\xfe\x80", true, {"\xc3\xa9t\xc3\xa9", "\xff\xfe\x80"}},
        {"empty line", "", false, {}},
        {"blanks only", "   \t ", false, {}},
        {"comment only", "# remark", false, {}},
        {"blanks and a comment", "   # remark", false, {}},
        {"empty quotes only", "'' \"\"", false, {}},
        {"unterminated single quote", "echo 'a b", false, {}},
        {"unterminated double quote", "echo \"a b", false, {}},
        {"trailing backslash", "echo a\\", false, {}},
        {"trailing backslash inside double quotes", "echo \"a\\", false, {}},
        {"backslash line feed at the end", "echo a\\\n", true, {"echo", "a"}},
    };
    return cases;
}

TEST(Tokenizer, CasesFromTheTable)
{
    for (const tokenize_case &c : tokenize_cases()) {
        SCOPED_TRACE(c.name);
        split_result r = split(c.line.c_str());
        EXPECT_EQ(r.ok, c.ok);
        // Failing rows list no words, so only successful results are checked for content and the
        // null entry.
        if (c.ok) {
            EXPECT_EQ(r.words, c.words);
            EXPECT_TRUE(r.null_terminated);
        }
    }
}

TEST(Tokenizer, NullArgumentsFail)
{
    int count = 0;
    char **words = nullptr;
    // Each of the three pointers is null in turn; every call must report failure.
    EXPECT_FALSE(mirel_tokenize(nullptr, &count, &words));
    EXPECT_FALSE(mirel_tokenize("a", nullptr, &words));
    EXPECT_FALSE(mirel_tokenize("a", &count, nullptr));
    // The test requires freeing a null vector to return without harm.
    mirel_free_words(nullptr);
}

// The vector grows ten entries at a time: counts around its steps need room for the null entry.
TEST(Tokenizer, ManyWordsAreAllKeptAndNullTerminated)
{
    for (int n : {1, 9, 10, 11, 19, 20, 21, 1000}) {
        SCOPED_TRACE(n);
        std::string line;
        std::vector<std::string> expected;
        for (int i = 0; i < n; i++) {
            expected.push_back("w" + std::to_string(i));
            // Separators alternate between space and tab, so n=3 gives "w0 w1\tw2 " with a
            // trailing separator that must add no word.
            line += expected.back() + (i % 2 ? "\t" : " ");
        }
        split_result r = split(line.c_str());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.words, expected);
        EXPECT_TRUE(r.null_terminated);
    }
}

TEST(Tokenizer, LongLinesAndWords)
{
    const std::string word(100000, 'x');
    // The same 100000-character word appears bare and single-quoted, so the second and third
    // results must both equal it.
    split_result r = split(("echo " + word + " '" + word + "'").c_str());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[1], word);
    EXPECT_EQ(r.words[2], word);

    // A line made only of escapes: every output character comes from two input characters.
    std::string escaped;
    for (int i = 0; i < 5000; i++)
        escaped += "\\ ";
    // Inside double quotes each escaped backslash pair yields one backslash, so 5000 backslashes
    // become 2500; the 5000 backslash-space pairs outside quotes join into one word of 5000
    // spaces.
    r = split(("\"" + std::string(5000, '\\') + "\" " + escaped).c_str());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[0], std::string(2500, '\\'));
    EXPECT_EQ(r.words[1], std::string(5000, ' '));
}

} // namespace
