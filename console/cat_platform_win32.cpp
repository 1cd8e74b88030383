// vornak_cat's platform section for Windows.
#include "cat_platform.h"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace cat::os {

namespace {

// Implements the platform calls with the Windows console and file functions. The system runs this
// handler on a thread of its own, so it only sets the shared stop flag and returns TRUE to keep
// the default handler from ending the process on Ctrl-C; other events are passed on.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_stop_requested = 1;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void prepare_process() {
    // In text mode the C runtime would expand each 0x0A byte sent through stdout to two bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

Write write_stdout(const unsigned char* data, std::size_t count, std::string& problem) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB:
        // 2.5 GiB takes pieces of 1, 1 and 0.5.
        const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(out, data, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            // A pipe whose reader has gone can give either code.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return Write::closed;
            problem = "write failed (Windows error " + std::to_string(error) + ")";
            return Write::failed;
        }
        data += written;
        count -= written;
    }
    return Write::ok;
}

std::unique_ptr<EntropySink> open_kernel_sink(std::string& problem, bool& not_permitted) {
    not_permitted = false;
    problem = "feeding the kernel is supported on Linux only";
    return nullptr;
}

}  // namespace cat::os
