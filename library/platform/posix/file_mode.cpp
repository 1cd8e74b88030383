// File permissions on POSIX: whether a file's mode lets its group or others read it.
#include "platform/platform.h"

#include <sys/stat.h>

namespace platform {

bool file_readable_by_others(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace platform
