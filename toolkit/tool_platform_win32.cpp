// The toolkit's platform section for Windows.
#include "tool_platform.h"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace toolkit::os {

namespace {

// Windows calls this on a thread of its own. TRUE keeps Ctrl-C from ending the process by default;
// FALSE passes other events on.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_stop_requested = 1;
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void prepare_process() {
    // Text mode would put a carriage return before each 0x0A byte of the output.
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::unique_ptr<EntropySink> open_kernel_sink(std::string& problem, bool& not_permitted) {
    not_permitted = false;
    problem = "feeding the kernel is supported on Linux only";
    return nullptr;
}

}  // namespace toolkit::os
