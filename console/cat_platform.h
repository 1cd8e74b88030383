// vornak_cat's own small platform section: the few things a console program
// does differently on POSIX and on Windows (what vornakd does alike is in
// the toolkit's, tool_platform.h). cat_platform_posix.cpp and
// cat_platform_win32.cpp implement it; nothing else in the program includes
// an OS header.
#ifndef VORNAK_CAT_PLATFORM_H
#define VORNAK_CAT_PLATFORM_H

#include <cstddef>
#include <string>

namespace cat::os {

bool stderr_is_terminal();

enum class Write { ok, closed, failed };
// Writes all `count` bytes to standard output. `closed`: its reader went
// away (EPIPE, broken pipe). `failed`: another error, described in `problem`.
Write write_stdout(const unsigned char* data, std::size_t count, std::string& problem);

}  // namespace cat::os

#endif
