// The toolkit's platform section: what vornak_cat and vornakd both do
// differently on POSIX and on Windows. tool_platform_posix.cpp and
// tool_platform_win32.cpp implement it.
#ifndef VORNAK_TOOLKIT_PLATFORM_H
#define VORNAK_TOOLKIT_PLATFORM_H

#include <memory>
#include <string>

#include "kernel_feed.h"

namespace toolkit::os {

// Once at start: a write to a pipe whose reader is gone fails with an error
// instead of killing the process (POSIX); standard output is binary
// (Windows); SIGINT and SIGTERM (and the console's Ctrl-C) set
// g_stop_requested.
void prepare_process();

// The kernel's entropy pool (/dev/random on Linux). Returns null with a
// one-line `problem` when it cannot be fed; `not_permitted` tells a missing
// CAP_SYS_ADMIN apart from other failures.
std::unique_ptr<EntropySink> open_kernel_sink(std::string& problem, bool& not_permitted);

}  // namespace toolkit::os

#endif
