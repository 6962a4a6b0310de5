// Tokeniser, descriptor streams and file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/sys.h"

namespace {

using mirel_test::LogTest;

// Inherits the log capture that log.entries() and log.count() read, so each test can check exactly
// which messages the tokeniser emitted.
class NextToken : public LogTest {};

TEST_F(NextToken, RunsOfDelimitersYieldNoEmptyTokens)
{
    // Delimiter runs sit before, between and after the two tokens, so exactly "a" then "b" must
    // come back with no empty string from the doubled commas.
    char text[] = ",,a,,b,";
    char *cursor = text;
    char *t = mirel_next_token(&cursor, ",");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "a");
    t = mirel_next_token(&cursor, ",");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "b");
    EXPECT_EQ(mirel_next_token(&cursor, ","), nullptr);
    // Running out of tokens sets the cursor to null, and calling again with that null cursor
    // returns null without logging, as the final empty-log check requires.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(mirel_next_token(&cursor, ","), nullptr);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(NextToken, LastTokenClearsTheCursor)
{
    char text[] = "x y\tz";
    char *cursor = text;
    std::vector<std::string> tokens;
    // The loop stops at the first null result; tab and space both separate, and "z" ends at the
    // string terminator rather than at a delimiter.
    while (char *t = mirel_next_token(&cursor, " \t"))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(NextToken, NullArguments)
{
    char text[] = "a";
    char *cursor = text;
    // A null cursor pointer, a null delimiter set and an empty delimiter set each return null and
    // each log one "Null pointer" error, giving the count of 3, while the cursor stays on the
    // text.
    EXPECT_EQ(mirel_next_token(nullptr, ","), nullptr);
    EXPECT_EQ(mirel_next_token(&cursor, nullptr), nullptr);
    EXPECT_EQ(mirel_next_token(&cursor, ""), nullptr);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Null pointer"), 3);
    EXPECT_EQ(cursor, text);
}

// A pipe whose read end holds the given bytes followed by end of input.
int pipe_with(const std::string &bytes)
{
    // The bytes are written before the write end is closed, so a reader gets them followed by end
    // of input; they must fit in the pipe buffer because nothing reads yet.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    return fds[0];
}

// Reads until read returns 0 or an error, so every write end must already be closed or this
// blocks.
std::string drain(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ReadLine, LinesPromptAndCarriageReturns)
{
    // One line ending in CR LF, one in LF, and an unterminated last piece.
    int in = pipe_with("first\r\nsecond\nlast");
    int out_fds[2];
    ASSERT_EQ(pipe(out_fds), 0);
    char buf[32];
    // Each call writes the prompt before reading, which is why three calls leave "> > > " in the
    // output pipe; the CR before the LF is stripped from "first".
    EXPECT_EQ(mirel_istream_read_line(in, out_fds[1], "> ", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "first");
    EXPECT_EQ(mirel_istream_read_line(in, out_fds[1], "> ", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "second");
    // End of input on a descriptor other than 0 ends the session.
    EXPECT_EQ(mirel_istream_read_line(in, out_fds[1], "> ", buf, sizeof buf), 0);
    // Although the call returned 0, the unterminated piece is still handed back in buf.
    EXPECT_STREQ(buf, "last");
    // Closing the write end lets drain reach end of input.
    close(out_fds[1]);
    EXPECT_EQ(drain(out_fds[0]), "> > > ");
    close(out_fds[0]);
    close(in);
}

TEST(ReadLine, EndOfInputOnDescriptorZero)
{
    // An empty pipe is put on descriptor 0, and the saved copy restores the real input at the end.
    int saved = dup(0);
    int in = pipe_with("");
    ASSERT_EQ(dup2(in, 0), 0);
    close(in);
    int null_out = open("/dev/null", O_WRONLY);
    char buf[16] = "junk";
    // Unlike the non-zero descriptor case, end of input on descriptor 0 returns 1 with an empty
    // line, and the stale "junk" content must be replaced by "".
    EXPECT_EQ(mirel_istream_read_line(0, null_out, "", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    dup2(saved, 0);
    close(saved);
    close(null_out);
}

// The variant for readers that must see the end: 0 on every descriptor, with the last
// unterminated piece handed over, and the same lines and errors otherwise.
TEST(ReadLine, ToEndReportsTheEndOnEveryDescriptor)
{
    int saved = dup(0);
    int in = pipe_with("one\r\nlast");
    ASSERT_EQ(dup2(in, 0), 0);
    close(in);
    int null_out = open("/dev/null", O_WRONLY);
    char buf[16] = "junk";
    // "one" comes back with 1, the unterminated "last" with 0, and every later call gives 0 with
    // an empty buffer.
    EXPECT_EQ(mirel_istream_read_line_to_end(0, null_out, "", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(mirel_istream_read_line_to_end(0, null_out, "", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(mirel_istream_read_line_to_end(0, null_out, "", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    dup2(saved, 0);
    close(saved);

    in = pipe_with("1234567\n");
    // An 8-byte buffer cannot hold the 7 bytes before the line feed, so this gives -1 as the plain
    // variant does; descriptor -1 makes read fail, also -1.
    EXPECT_EQ(mirel_istream_read_line_to_end(in, null_out, "", buf, 8), -1);
    close(in);
    EXPECT_EQ(mirel_istream_read_line_to_end(-1, null_out, "", buf, sizeof buf), -1);
    close(null_out);
}

TEST(ReadLine, TooLongAndTooShortBuffers)
{
    int null_out = open("/dev/null", O_WRONLY);
    char buf[8];
    int in = pipe_with("1234567\n");
    // With 8 bytes the longest accepted line is 6 characters: "123456\n" fits, but "1234567" fills
    // 7 bytes with no line feed seen, so the call gives -1.
    EXPECT_EQ(mirel_istream_read_line(in, null_out, "", buf, sizeof buf), -1) << "7 bytes and no line feed yet";
    close(in);
    in = pipe_with("123456\n");
    EXPECT_EQ(mirel_istream_read_line(in, null_out, "", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "123456");
    close(in);
    in = pipe_with("x\n");
    // A 1-byte buffer has no room even for a short line, so -1.
    EXPECT_EQ(mirel_istream_read_line(in, null_out, "", buf, 1), -1);
    close(in);
    EXPECT_EQ(mirel_istream_read_line(-1, null_out, "", buf, sizeof buf), -1) << "read error";
    close(null_out);
}

TEST(OstreamPrintf, WritesFormattedText)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // "gain=3\n" is 7 bytes, and the return value is the byte count written.
    EXPECT_EQ(mirel_ostream_printf(fds[1], "%s=%d\n", "gain", 3), 7);
    EXPECT_EQ(mirel_ostream_printf(fds[1], "%s", ""), 0);
    std::string big(5000, 'z');
    // A 5000-character argument is cut to 4094 bytes, both in the return value and in what reaches
    // the pipe, as the final comparison checks.
    EXPECT_EQ(mirel_ostream_printf(fds[1], "%s", big.c_str()), 4094);
    close(fds[1]);
    std::string out = drain(fds[0]);
    close(fds[0]);
    EXPECT_EQ(out, "gain=3\n" + std::string(4094, 'z'));
}

// Each test gets a fresh temporary directory holding a 10-byte file "0123456789"; TearDown removes
// just that file and the directory, so tests must create nothing else there.
class Files : public LogTest {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the XXXXXX suffix in place, so the template must be a writable array.
        char tmpl[] = "/tmp/mirel-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/data.bin";
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("0123456789", 1, 10, f);
        std::fclose(f);
    }
    void TearDown() override
    {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, file;
};

TEST_F(Files, PathTests)
{
    EXPECT_TRUE(mirel_path_test(file.c_str(), MIREL_PATH_EXISTS));
    EXPECT_TRUE(mirel_path_test(file.c_str(), MIREL_PATH_IS_REGULAR));
    EXPECT_TRUE(mirel_path_test(dir.c_str(), MIREL_PATH_EXISTS));
    // A directory exists but is not regular, so the two tests disagree for it.
    EXPECT_FALSE(mirel_path_test(dir.c_str(), MIREL_PATH_IS_REGULAR));
    EXPECT_FALSE(mirel_path_test((dir + "/none").c_str(), MIREL_PATH_EXISTS));
}

TEST_F(Files, OpenRegularFileSaysWhy)
{
    // A null message means the open must succeed and leave msg unchanged; otherwise the call must
    // fail and set msg to exactly that reason.
    struct {
        std::string path;
        const char *message; // null: opens
    } cases[] = {
        {file, nullptr},
        {dir + "/none", "File does not exist."},
        {dir, "File is not regular, refusing to open it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const char *msg = "untouched";
        FILE *f = mirel_open_regular_file(c.path.c_str(), &msg);
        if (c.message == nullptr) {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(msg, "untouched");
            std::fclose(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_STREQ(msg, c.message);
        }
    }
    // A null reason pointer is accepted: the open still fails on a directory.
    EXPECT_EQ(mirel_open_regular_file(dir.c_str(), nullptr), nullptr);
    EXPECT_TRUE(log.entries().empty()) << "reasons are handed back, not logged";
}

TEST_F(Files, UnreadableFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    // Mode 0 removes read permission, so the file exists and is regular but opening it fails with
    // the third reason.
    chmod(file.c_str(), 0);
    const char *msg = nullptr;
    EXPECT_EQ(mirel_open_regular_file(file.c_str(), &msg), nullptr);
    EXPECT_STREQ(msg, "File does not exists or insufficient permissions to open it.");
}

TEST_F(Files, ReadSeekTell)
{
    FILE *f = mirel_open_regular_file(file.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // A full read returns 0; after 4 bytes tell gives 4, and seeking 2 further reaches offset 6,
    // so the next two bytes are "67".
    EXPECT_EQ(mirel_stream_read_exact(buf, 4, f), 0);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(mirel_stream_tell(f), 4);
    EXPECT_EQ(mirel_stream_seek(f, 2, SEEK_CUR), 0);
    EXPECT_EQ(mirel_stream_read_exact(buf, 2, f), 0);
    EXPECT_EQ(std::string(buf, 2), "67");
    EXPECT_TRUE(log.entries().empty());

    // At offset 8 only 2 bytes remain, so a 10-byte read fails and logs an EOF error naming the
    // requested count.
    EXPECT_EQ(mirel_stream_read_exact(buf, 10, f), -1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "EOF while attempting to read 10 bytes"), 1);
    // A negative absolute offset fails, and the message reports whence as 0, the value of
    // SEEK_SET.
    EXPECT_EQ(mirel_stream_seek(f, -100, SEEK_SET), -1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "File seek failed with offset = -100 and whence = 0"), 1);
    std::fclose(f);

    // An append-only stream cannot be read, so the read fails with "File read failed" rather than
    // the EOF message; the log is cleared first so the count covers only this call.
    f = std::fopen(file.c_str(), "ab");
    log.clear();
    EXPECT_EQ(mirel_stream_read_exact(buf, 1, f), -1);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "File read failed"), 1);
    std::fclose(f);
}

TEST_F(Files, ModificationTime)
{
    int mtime = -1;
    // The value must equal stat's st_mtime cast to int.
    EXPECT_EQ(mirel_path_mtime(file.c_str(), &mtime), 0);
    struct stat st;
    stat(file.c_str(), &st);
    EXPECT_EQ(mtime, static_cast<int>(st.st_mtime));
    // On failure the result is -1 and mtime is overwritten with 0, not left at its previous value.
    EXPECT_EQ(mirel_path_mtime((dir + "/none").c_str(), &mtime), -1);
    EXPECT_EQ(mtime, 0);
}

} // namespace
