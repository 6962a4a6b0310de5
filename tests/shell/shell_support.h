// Helpers of the shell tests: pipes to read back what a shell wrote, files to source, a
// synthesizer to give the general commands their object, and test commands added to a handler
// that record what they were asked to do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"
#include "support/sf2_builder.h"
#include "shell/cmd_handler.h"
#include "shell/shell.h"
#include "utils/sys.h"

namespace shell_test {

// Reads what is in @p fd now, without waiting (the descriptor is made non-blocking).
inline std::string read_available(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return text;
}

// Reads until the end of the input: returns once every writer has closed its end.
inline std::string read_to_end(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Reads until @p expected has come (or the end of the input).
inline std::string read_until(int fd, const std::string &expected)
{
    std::string text;
    char c;
    while (text.find(expected) == std::string::npos && read(fd, &c, 1) == 1)
        text += c;
    return text;
}

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;

    pipe_pair()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair()
    {
        close_read();
        close_write();
    }
    pipe_pair(const pipe_pair &) = delete;
    pipe_pair &operator=(const pipe_pair &) = delete;

    void write_all(const std::string &bytes) const
    {
        EXPECT_EQ(write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

// A pipe already holding @p bytes and then the end of the input.
struct input_pipe : pipe_pair {
    explicit input_pipe(const std::string &bytes)
    {
        write_all(bytes);
        close_write();
    }
};

// A temporary file holding @p contents, removed with the returned object.
inline mirel_test::TempFile text_file(const std::string &contents)
{
    return mirel_test::TempFile(std::vector<uint8_t>(contents.begin(), contents.end()));
}

// Sends descriptor @p fd (1 by default) to a temporary file while it lives; text() restores the
// descriptor and returns what was written. Nothing may be asserted while it is redirected.
class redirect {
public:
    explicit redirect(int fd = 1) : fd_(fd)
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~redirect() { text(); }
    redirect(const redirect &) = delete;
    redirect &operator=(const redirect &) = delete;

    std::string text()
    {
        if (file_ == nullptr)
            return text_;
        dup2(saved_, fd_);
        close(saved_);
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            text_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

// Puts @p with in place of descriptor @p fd while it lives.
class fd_override {
public:
    fd_override(int fd, int with) : fd_(fd), saved_(dup(fd)) { dup2(with, fd_); }
    ~fd_override()
    {
        dup2(saved_, fd_);
        close(saved_);
    }
    fd_override(const fd_override &) = delete;
    fd_override &operator=(const fd_override &) = delete;

private:
    int fd_;
    int saved_;
};

// What the test commands were asked to do, in order, from any thread.
class journal {
public:
    static journal &get()
    {
        static journal j;
        return j;
    }
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back(what);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A gate a command waits at until the test opens it.
class gate {
public:
    static gate &get()
    {
        static gate g;
        return g;
    }
    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entered_ = open_ = false;
    }
    // Called by the command.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// "mark WORD": records WORD. "fail": writes "failed\n", result -1.
// "args ...": writes the argument count and each argument in brackets, then whether the vector
// ends with a null entry. "result N": returns N. "block": waits at the gate, then records
// "unblocked". "drop_handler": deletes its own command handler.
inline int cmd_mark(mirel_cmd_handler_t *, int ac, char **av, int)
{
    journal::get().add(ac > 0 ? av[0] : "");
    return MIREL_CMD_DONE;
}

inline int cmd_fail(mirel_cmd_handler_t *, int, char **, int out)
{
    mirel_ostream_printf(out, "failed\n");
    return MIREL_CMD_ERROR;
}

inline int cmd_args(mirel_cmd_handler_t *, int ac, char **av, int out)
{
    std::string text = std::to_string(ac);
    for (int i = 0; i < ac; i++)
        text += "[" + std::string(av[i]) + "]";
    text += av[ac] == nullptr ? " end\n" : " no end\n";
    mirel_ostream_printf(out, "%s", text.c_str());
    return MIREL_CMD_DONE;
}

inline int cmd_result(mirel_cmd_handler_t *, int ac, char **av, int)
{
    return ac > 0 ? std::atoi(av[0]) : 0;
}

inline int cmd_block(mirel_cmd_handler_t *, int, char **, int)
{
    gate::get().pass();
    journal::get().add("unblocked");
    return MIREL_CMD_DONE;
}

inline int cmd_drop_handler(mirel_cmd_handler_t *handler, int, char **, int)
{
    delete_mirel_cmd_handler(handler);
    journal::get().add("dropped");
    return MIREL_CMD_DONE;
}

inline void add_test_commands(mirel_cmd_handler_t *handler)
{
    static const mirel_command_def_t defs[] = {
        {"mark", "test", cmd_mark, "mark word"},       {"fail", "test", cmd_fail, "fail"},
        {"args", "test", cmd_args, "args ..."},        {"result", "test", cmd_result, "result n"},
        {"block", "test", cmd_block, "block"},         {"drop_handler", "test", cmd_drop_handler, "drop_handler"},
    };
    for (const mirel_command_def_t &def : defs)
        ASSERT_TRUE(mirel_cmd_handler_add(handler, &def, true));
}

// Settings, a synthesizer on them, and a handler with both and the test commands.
struct synth_setup {
    mirel_settings_t *settings = nullptr;
    mirel_synth_t *synth = nullptr;
    mirel_cmd_handler_t *handler = nullptr;

    synth_setup()
    {
        settings = new_mirel_settings();
        synth = new_mirel_synth(settings);
        EXPECT_NE(synth, nullptr);
        handler = new_mirel_cmd_handler(synth, nullptr);
        EXPECT_NE(handler, nullptr);
        add_test_commands(handler);
        journal::get().clear();
        gate::get().reset();
    }
    ~synth_setup()
    {
        delete_mirel_cmd_handler(handler);
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
    }
    synth_setup(const synth_setup &) = delete;
    synth_setup &operator=(const synth_setup &) = delete;

    // Forgets the handler when a test deleted it.
    void handler_deleted() { handler = nullptr; }

    // Deletes everything now, in the order a host shuts down.
    void delete_all()
    {
        delete_mirel_cmd_handler(handler);
        delete_mirel_synth(synth);
        delete_mirel_settings(settings);
        handler = nullptr;
        synth = nullptr;
        settings = nullptr;
    }
};

} // namespace shell_test
