// vornak_cat's own small platform section: the few things a console program
// does differently on POSIX and on Windows. cat_platform_posix.cpp and
// cat_platform_win32.cpp implement it; nothing else in the program includes
// an OS header.
#ifndef VORNAK_CAT_PLATFORM_H
#define VORNAK_CAT_PLATFORM_H

#include <cstddef>
#include <memory>
#include <string>

#include "kernel_feed.h"

namespace cat::os {

// Once at start: a write to a pipe whose reader is gone fails with an error
// instead of killing the process (POSIX); standard output is binary
// (Windows); SIGINT and SIGTERM (and the console's Ctrl-C) set
// g_stop_requested.
void prepare_process();

bool stderr_is_terminal();

enum class Write { ok, closed, failed };
// Writes all `count` bytes to standard output. `closed`: its reader went
// away (EPIPE, broken pipe). `failed`: another error, described in `problem`.
Write write_stdout(const unsigned char* data, std::size_t count, std::string& problem);

// The kernel's entropy pool (/dev/random on Linux). Returns null with a
// one-line `problem` when it cannot be fed; `not_permitted` tells a missing
// CAP_SYS_ADMIN apart from other failures.
std::unique_ptr<EntropySink> open_kernel_sink(std::string& problem, bool& not_permitted);

}  // namespace cat::os

#endif
