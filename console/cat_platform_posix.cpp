// vornak_cat's platform section for POSIX.
#include "cat_platform.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace cat::os {

// Writes a whole buffer to standard output, carrying on after short writes and interrupted calls.
bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

Write write_stdout(const unsigned char* data, std::size_t count, std::string& problem) {
    while (count > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            // This is reached only if SIGPIPE is ignored or handled; by default the signal ends
            // the process before write returns.
            if (errno == EPIPE) return Write::closed;
            problem = std::strerror(errno);
            return Write::failed;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return Write::ok;
}

}  // namespace cat::os
