// The shell: a loop that reads command lines from a descriptor and executes them, run on the
// caller's thread (a shell without thread, the user shell, a sourced file) or on a detached
// thread of its own.
//
// A shell thread may outlive the host's interest in it: it can sit in a read for as long as
// its input stays open. Deleting the shell or its command handler therefore never waits for the
// thread; it tells the thread's loop to stop, and waits only while that loop is in the middle of
// a command on another thread, so that nothing the command works on goes away under it. The
// loop looks at its stop flag before every prompt and again after every line it reads, and
// leaves without executing the line once the flag is up. The shell record is shared by the
// host and the thread through a reference count; the thread reads and writes its own
// duplicates of the descriptors, which it closes last, so a host may close its own at once.
#include "shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "utils/sys.h"
#include "utils/threads.h"

namespace {

// Every running loop, with the lock that guards the list and the loops' shared fields, and the
// condition that tells a deleter a command has ended. It lives in static storage and is never
// destroyed, so that a shell thread still running while the process exits finds it intact.
struct loop_registry {
    std::mutex lock;
    std::condition_variable idle;
    mirel_shell_loop_t *running = nullptr;
};

alignas(loop_registry) unsigned char registry_storage[sizeof(loop_registry)];

loop_registry &registry()
{
    static loop_registry *r = new (registry_storage) loop_registry;
    return *r;
}

// The address of this variable tells the threads apart.
thread_local char this_thread_tag;

const void *this_thread()
{
    return &this_thread_tag;
}

// Under the registry lock.
void register_loop(loop_registry &r, mirel_shell_loop_t *loop)
{
    loop->next = r.running;
    r.running = loop;
}

void unregister_loop(loop_registry &r, mirel_shell_loop_t *loop)
{
    for (mirel_shell_loop_t **link = &r.running; *link != nullptr; link = &(*link)->next) {
        if (*link == loop) {
            *link = loop->next;
            break;
        }
    }
    loop->next = nullptr;
}

// Whether a deleter must wait for the loop: it is running a command on another thread.
bool must_wait_for(const mirel_shell_loop_t *loop)
{
    return loop->busy && loop->owner != this_thread();
}

bool stopped(mirel_shell_loop_t *loop)
{
    loop_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return loop->stop;
}

// One command of a loop: the handler to run it with, or null when the loop must stop.
class command_scope {
public:
    explicit command_scope(mirel_shell_loop_t *loop) : loop_(loop)
    {
        loop_registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (loop_->stop || loop_->handler == nullptr)
            return;
        loop_->busy = true;
        loop_->owner = this_thread();
        handler_ = loop_->handler;
    }

    ~command_scope()
    {
        if (handler_ == nullptr)
            return;
        loop_registry &r = registry();
        {
            std::lock_guard<std::mutex> guard(r.lock);
            loop_->busy = false;
        }
        r.idle.notify_all();
    }

    command_scope(const command_scope &) = delete;
    command_scope &operator=(const command_scope &) = delete;

    mirel_cmd_handler_t *handler() const { return handler_; }

private:
    mirel_shell_loop_t *loop_;
    mirel_cmd_handler_t *handler_ = nullptr;
};

int run_loop(mirel_shell_loop_t *loop, const char *prompt, int in, int out, bool with_settings)
{
    int result = 0;
    char line[mirel_shell_line_size];
    for (;;) {
        if (stopped(loop))
            return -1;
        // The reader that tells the end of input apart on every descriptor: standard input
        // ends the shell like any other input.
        int n = mirel_istream_read_line_to_end(in, out, prompt, line, sizeof line);
        command_scope command(loop);
        if (command.handler() == nullptr)
            return -1;
        if (n < 0) {
            mirel_log(MIREL_LOG_FATAL, "An error occurred while reading from stdin.");
            return -1;
        }
        int status = mirel_command(command.handler(), line, out);
        if (status == MIREL_CMD_ERROR)
            result = -1;
        if (status == MIREL_CMD_QUIT)
            break;
        if (n == 0) {
            if (with_settings)
                mirel_log(MIREL_LOG_INFO, "Received EOF while reading commands, exiting the shell.");
            break;
        }
    }
    return result;
}

// The prompt of a shell: "shell.prompt" with settings, else empty. Null when out of memory.
char *make_prompt(mirel_settings_t *settings)
{
    char *prompt = nullptr;
    if (settings != nullptr && mirel_settings_dupstr(settings, "shell.prompt", &prompt) == MIREL_OK &&
        prompt != nullptr)
        return prompt;
    return ::strdup("");
}

void free_shell(mirel_shell_t *shell)
{
    std::free(shell->prompt);
    std::free(shell);
}

void shell_thread(void *data)
{
    auto *shell = static_cast<mirel_shell_t *>(data);
    // Runs also if a command throws out of the loop.
    struct thread_end {
        mirel_shell_t *shell;
        ~thread_end()
        {
            const int in_fd = shell->thread_in;
            const int out_fd = shell->thread_out;
            loop_registry &r = registry();
            bool last;
            {
                std::lock_guard<std::mutex> guard(r.lock);
                unregister_loop(r, &shell->loop);
                last = --shell->refs == 0;
            }
            if (last)
                free_shell(shell);
            // Last of all: whoever reads the shell's output sees its end once the thread is gone.
            ::close(in_fd);
            ::close(out_fd);
        }
    } end{shell};

    run_loop(&shell->loop, shell->prompt, shell->thread_in, shell->thread_out, shell->settings != nullptr);
}

} // namespace

int mirel_shell_run(mirel_cmd_handler_t *handler, const char *prompt, int in, int out, bool with_settings)
{
    mirel_shell_loop_t loop{};
    loop.handler = handler;
    loop.owner = this_thread();
    loop_registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        register_loop(r, &loop);
    }
    // Unlisted also if a command throws out of the loop.
    struct unlist {
        loop_registry &r;
        mirel_shell_loop_t *loop;
        ~unlist()
        {
            std::lock_guard<std::mutex> guard(r.lock);
            unregister_loop(r, loop);
        }
    } unlist_at_end{r, &loop};

    return run_loop(&loop, prompt, in, out, with_settings);
}

void mirel_shell_forget_handler(mirel_cmd_handler_t *handler)
{
    loop_registry &r = registry();
    std::unique_lock<std::mutex> lock(r.lock);
    for (;;) {
        bool wait = false;
        for (mirel_shell_loop_t *loop = r.running; loop != nullptr; loop = loop->next) {
            if (loop->handler != handler)
                continue;
            loop->stop = true;
            if (must_wait_for(loop))
                wait = true;
            else
                loop->handler = nullptr;
        }
        if (!wait)
            break;
        r.idle.wait(lock);
    }
}

mirel_shell_t *new_mirel_shell(mirel_settings_t *settings, mirel_cmd_handler_t *handler, int in, int out,
                               int thread)
{
    if (handler == nullptr)
        return nullptr;
    auto *shell = static_cast<mirel_shell_t *>(std::calloc(1, sizeof(mirel_shell_t)));
    if (shell == nullptr) {
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return nullptr;
    }
    shell->settings = settings;
    shell->handler = handler;
    shell->in = in;
    shell->out = out;
    shell->thread_in = shell->thread_out = -1;
    shell->refs = 1;

    char *prompt = make_prompt(settings);
    if (prompt == nullptr) {
        free_shell(shell);
        mirel_log(MIREL_LOG_FATAL, "Out of memory");
        return nullptr;
    }
    if (!thread) {
        mirel_shell_run(handler, prompt, in, out, settings != nullptr);
        std::free(prompt);
        return shell;
    }

    shell->prompt = prompt;
    shell->thread_in = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
    shell->thread_out = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    if (shell->thread_in < 0 || shell->thread_out < 0) {
        mirel_log(MIREL_LOG_ERROR, "Failed to create the shell thread: %s", std::strerror(errno));
        if (shell->thread_in >= 0)
            ::close(shell->thread_in);
        if (shell->thread_out >= 0)
            ::close(shell->thread_out);
        free_shell(shell);
        return nullptr;
    }

    // Listed before the thread starts, so that deleting the handler at once already stops it.
    shell->loop.handler = handler;
    shell->refs = 2;
    loop_registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        register_loop(r, &shell->loop);
    }
    mirel_thread_t *t = new_mirel_thread("shell", shell_thread, shell, 0, 1);
    if (t == nullptr) {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            unregister_loop(r, &shell->loop);
        }
        ::close(shell->thread_in);
        ::close(shell->thread_out);
        free_shell(shell);
        return nullptr;
    }
    // The thread never reads this field.
    shell->thread = t;
    return shell;
}

void delete_mirel_shell(mirel_shell_t *shell)
{
    if (shell == nullptr)
        return;
    if (shell->thread == nullptr) {
        free_shell(shell); // a shell without thread: its loop ended before it was handed out
        return;
    }
    // Once the host's reference is dropped the thread may release the record at any moment.
    delete_mirel_thread(shell->thread);
    shell->thread = nullptr;
    loop_registry &r = registry();
    bool last;
    {
        std::unique_lock<std::mutex> lock(r.lock);
        shell->loop.stop = true;
        while (must_wait_for(&shell->loop))
            r.idle.wait(lock);
        last = --shell->refs == 0;
    }
    if (last)
        free_shell(shell);
}

bool mirel_shell_stop_requested(const mirel_shell_t *shell)
{
    loop_registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return shell->loop.stop;
}

int mirel_usershell(mirel_settings_t *settings, mirel_cmd_handler_t *handler)
{
    if (handler == nullptr)
        return MIREL_FAILED;
    char *prompt = make_prompt(settings);
    if (prompt == nullptr)
        return mirel_log(MIREL_LOG_FATAL, "Out of memory");
    int result = mirel_shell_run(handler, prompt, mirel_get_stdin(), mirel_get_stdout(), settings != nullptr);
    std::free(prompt);
    return result;
}

int mirel_source(mirel_cmd_handler_t *handler, const char *filename)
{
    if (handler == nullptr || filename == nullptr)
        return MIREL_FAILED;
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        mirel_log(MIREL_LOG_ERROR, "Cannot open the command file '%s': %s", filename, std::strerror(errno));
        return fd;
    }
    int result = mirel_shell_run(handler, "", fd, mirel_get_stdout(), false);
    ::close(fd);
    return result;
}

namespace {

// Writes @p text into @p buf when it fits with its terminator; a path cut short would name
// another file, so one that does not fit gives null (and an empty buf when there is room).
char *write_path(char *buf, int len, const char *first, const char *second)
{
    if (buf == nullptr || len <= 0)
        return nullptr;
    int n = std::snprintf(buf, static_cast<size_t>(len), "%s%s", first, second);
    if (n < 0 || n >= len) {
        buf[0] = '\0';
        return nullptr;
    }
    return buf;
}

} // namespace

char *mirel_get_userconf(char *buf, int len)
{
    const char *home = std::getenv("HOME");
    if (home == nullptr)
        return nullptr;
    return write_path(buf, len, home, "/.mirelsynth");
}

char *mirel_get_sysconf(char *buf, int len)
{
    return write_path(buf, len, "/etc/mirelsynth.conf", "");
}
