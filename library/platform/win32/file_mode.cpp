// Files on Windows: access is governed by ACLs, not mode bits, so no file is
// reported as readable by others; and the current directory.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

bool file_readable_by_others(const char*) { return false; }

bool current_directory(char* out, std::size_t bytes) {
    if (bytes == 0) return false;
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(bytes), out);
    if (length > 0 && length < bytes) return true;
    out[0] = '\0';
    return false;
}

}  // namespace platform
