// Stands in for the shell's mirel_source() until the library has it: runs the lines of a file
// as commands with standard output as their output, stops at "quit", and fails when a command
// failed or the file cannot be opened. Remove it when the shell is part of the library.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "shell/command_runner.h"
#include "shell/commands.h"

extern "C" int mirel_source(mirel_cmd_handler_t *handler, const char *filename)
{
    const int fd = ::open(filename, O_RDONLY);
    if (fd < 0)
        return fd;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);

    bool failed = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const int result = mirel_test::dispatch_line(handler, text.substr(start, end - start), 1);
        if (result == MIREL_CMD_ERROR)
            failed = true;
        if (result == MIREL_CMD_QUIT)
            break;
        start = end + 1;
    }
    return failed ? -1 : 0;
}
