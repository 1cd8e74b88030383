// vornak_cat's platform section for Windows.
#include "cat_platform.h"

#include <cstdio>

#include <io.h>
#include <windows.h>

namespace cat::os {

// Sends a whole buffer to standard output through WriteFile, looping over partial writes and
// telling a vanished reader from other errors.
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

Write write_stdout(const unsigned char* data, std::size_t count, std::string& problem) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB;
        // 2.5 GiB needs at least three calls.
        const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(out, data, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return Write::closed;
            problem = "write failed (Windows error " + std::to_string(error) + ")";
            return Write::failed;
        }
        data += written;
        count -= written;
    }
    return Write::ok;
}

}  // namespace cat::os
