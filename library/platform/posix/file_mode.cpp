// Files on POSIX: whether a file's mode lets its group or others read it,
// and the current directory.
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool file_readable_by_others(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool current_directory(char* out, std::size_t bytes) {
    if (bytes == 0) return false;
    if (getcwd(out, bytes) != nullptr) return true;
    out[0] = '\0';
    return false;
}

}  // namespace platform
