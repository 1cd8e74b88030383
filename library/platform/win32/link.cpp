// Serial link on a Win32 COM port: exclusive overlapped open, overlapped
// writes that the loop looks after without waiting, the overlapped reads of
// the event loop (each of exactly what completes the frame being received,
// into the loop's buffer of that port), and the wait for any of several
// reads, taken in turn.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/win32/win32_platform.h"

namespace platform {
namespace {

// Bound on the wait for a cancelled operation to settle. A port that does not
// settle within it is closed, which ends every operation on it.
constexpr DWORD kCancelSettleMs = 5000;

std::atomic<HANDLE> wake_event{nullptr};
std::atomic<bool> cancel_ignored{false};

// Where the next wait starts listing the links, always below the count of the
// last wait: stored reduced, so it never wraps. The loop thread's alone.
unsigned wait_rotation = 0;

void clear_overlapped(OVERLAPPED* overlapped, HANDLE event) {
    std::memset(overlapped, 0, sizeof *overlapped);
    overlapped->hEvent = event;
}

// Cancels the operation of `overlapped` and waits until the port has let go
// of its buffer. Returns true when the operation settled; the byte count of
// an operation that completed after all is in `transferred` and `completed`.
bool cancel_and_settle(HANDLE port, OVERLAPPED* overlapped, DWORD* transferred, bool* completed) {
    *transferred = 0;
    *completed = false;
    const bool ignored = cancel_ignored.load(std::memory_order_relaxed);
    if (!ignored) CancelIoEx(port, overlapped);
    if (WaitForSingleObject(overlapped->hEvent, ignored ? 0 : kCancelSettleMs) != WAIT_OBJECT_0)
        return false;
    DWORD count = 0;
    if (GetOverlappedResult(port, overlapped, &count, FALSE)) {
        *completed = true;
        *transferred = count;
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
        return false;
    }
    return true;
}

// True once the operation of `overlapped` has finished, whatever its result:
// its status is no longer "pending".
bool operation_finished(const OVERLAPPED* overlapped) {
    return *static_cast<const volatile ULONG_PTR*>(&overlapped->Internal) != STATUS_PENDING;
}

// Last resort when an operation does not settle: closing the handle ends
// every operation on it. Until the operation has finished the port may still
// write its OVERLAPPED and its buffer, so this returns only then (whoever
// owns them may reuse them at once: a stack record, or the Link's own record
// and the device's buffer that the next open_link reuses). The wait has no
// bound of its own: a driver must end every operation when its handle is
// closed, and until it has, nothing of the record may be given back. The link
// stays marked failed.
void abandon_port(Link& link, const OVERLAPPED* overlapped) {
    if (link.port != nullptr) CloseHandle(port_of(link));
    link.port = INVALID_HANDLE_VALUE;  // still "open" for close_link, but dead
    link.failed = 1;
    while (!operation_finished(overlapped)) {
        // The event is set when the operation finishes; should it be set
        // while the operation is still pending, the pause keeps this from
        // spinning.
        if (WaitForSingleObject(overlapped->hEvent, kCancelSettleMs) == WAIT_OBJECT_0 &&
            !operation_finished(overlapped))
            Sleep(1);
    }
}

void set_problem(LinkOpenProblem* problem, LinkOpenProblem::Kind kind, const char* text) {
    if (problem == nullptr) return;
    problem->kind = kind;
    std::snprintf(problem->text, sizeof problem->text, "%s", text);
}

// What CreateFileA's error means for a port.
void set_open_error(LinkOpenProblem* problem, DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            set_problem(problem, LinkOpenProblem::missing, "no such port");
            break;
        case ERROR_SHARING_VIOLATION:
            set_problem(problem, LinkOpenProblem::in_use, "");
            break;
        case ERROR_ACCESS_DENIED:
            // What a COM port that another program holds reports, too.
            set_problem(problem, LinkOpenProblem::denied, "access denied (or the port is in use by another program)");
            break;
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(error));
            set_problem(problem, LinkOpenProblem::failed, text);
            break;
        }
    }
}

}  // namespace

bool find_port_holder(const LinkOpenProblem&, char* out, std::size_t bytes) {
    if (bytes > 0) out[0] = '\0';
    return false;  // Windows does not tell who holds a COM port
}

bool open_link(Link& link, const char* name, LinkOpenProblem* problem) {
    // A link still open is closed first: dropped as it is, its handle would
    // stay open and the port in use for good.
    close_link(link);
    if (problem != nullptr) *problem = LinkOpenProblem{};
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 32) {
        set_problem(problem, LinkOpenProblem::bad_name, "not a port name");
        return false;
    }
    char path[48] = "\\\\.\\";
    std::strcat(path, name);

    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        set_open_error(problem, GetLastError());
        return false;
    }
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        CloseHandle(port);
        return false;
    }
    // All five zero: a read completes only once every requested byte has come.
    COMMTIMEOUTS timeouts{};
    if (!SetCommTimeouts(port, &timeouts)) {
        CloseHandle(event);
        CloseHandle(port);
        return false;
    }
    HANDLE write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (write_event == nullptr) {
        CloseHandle(event);
        CloseHandle(port);
        return false;
    }
    link.port = port;
    link.event = event;
    link.write_event = write_event;
    clear_overlapped(overlapped_of(link), event);
    return true;
}

// A COM port's settings are the driver's own, set anew at every open.
void keep_line_settings(Link&) {}

void close_link(Link& link) {
    if (link.pending != 0 && link.port != nullptr && link.port != INVALID_HANDLE_VALUE) {
        // Never let the port write into a buffer after it has been given back.
        DWORD transferred = 0;
        bool completed = false;
        if (!cancel_and_settle(port_of(link), overlapped_of(link), &transferred, &completed))
            abandon_port(link, overlapped_of(link));
    }
    if (link.out_count != 0 && link.port != nullptr && link.port != INVALID_HANDLE_VALUE) {
        // The same for a write in progress and the link's bytes.
        DWORD transferred = 0;
        bool completed = false;
        if (!cancel_and_settle(port_of(link), write_overlapped_of(link), &transferred, &completed))
            abandon_port(link, write_overlapped_of(link));
    }
    if (link.port != nullptr && link.port != INVALID_HANDLE_VALUE) CloseHandle(port_of(link));
    if (link.event != nullptr) CloseHandle(event_of(link));
    if (link.write_event != nullptr) CloseHandle(static_cast<HANDLE>(link.write_event));
    link = Link{};
}

int poll_write(Link& link) {
    if (link.out_count == 0) return 1;
    if (!link_is_open(link) || link.port == INVALID_HANDLE_VALUE) return -1;
    DWORD written = 0;
    const bool done = GetOverlappedResult(port_of(link), write_overlapped_of(link), &written, FALSE) != 0;
    if (!done && GetLastError() == ERROR_IO_INCOMPLETE) return 0;
    const bool whole = done && written == link.out_count;
    link.out_count = 0;
    if (!whole) link.failed = 1;
    return whole ? 1 : -1;
}

bool begin_write(Link& link, const unsigned char* data, unsigned int count) {
    if (!link_is_open(link) || link.port == INVALID_HANDLE_VALUE || data == nullptr ||
        link.write_event == nullptr || count == 0 || count > sizeof link.out)
        return false;
    // One write at a time: a port that has not taken the last command yet
    // while the next is due has stopped taking commands.
    if (poll_write(link) == 0) {
        link.failed = 1;
        return false;
    }
    HANDLE event = static_cast<HANDLE>(link.write_event);
    clear_overlapped(write_overlapped_of(link), event);
    ResetEvent(event);
    std::memcpy(link.out, data, count);
    link.out_count = count;
    if (!WriteFile(port_of(link), link.out, count, nullptr, write_overlapped_of(link)) &&
        GetLastError() != ERROR_IO_PENDING) {
        link.out_count = 0;
        link.failed = 1;
        return false;
    }
    return true;  // completed at once or in progress: poll_write tells
}

void transmit_break(Link& link) {
    if (!link_is_open(link) || link.port == INVALID_HANDLE_VALUE) return;
    if (!TransmitCommChar(port_of(link), static_cast<char>(0x03))) {
        const unsigned char brk = 0x03;  // a port without the immediate path
        if (link.out_count == 0) begin_write(link, &brk, 1);
    }
}

void purge_receive(Link& link) {
    if (!link_is_open(link) || link.port == INVALID_HANDLE_VALUE) return;
    PurgeComm(port_of(link), PURGE_RXCLEAR);
}

bool begin_read(Link& link, unsigned char* buffer, unsigned int want) {
    if (link.pending != 0) return false;  // one read at a time; the armed one stays
    if (!link_is_open(link) || link.port == INVALID_HANDLE_VALUE || buffer == nullptr ||
        want == 0 || link.failed != 0) {
        link.failed = 1;
        return false;
    }
    OVERLAPPED* overlapped = overlapped_of(link);
    clear_overlapped(overlapped, event_of(link));
    ResetEvent(event_of(link));
    link.target = buffer;
    link.want = want;
    if (!ReadFile(port_of(link), buffer, want, nullptr, overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        link.failed = 1;
        link.target = nullptr;
        link.want = 0;
        return false;
    }
    // Completed at once or in progress: either way the event tells.
    link.pending = 1;
    return true;
}

int take_read(Link& link) {
    if (!link_is_open(link) || link.pending == 0) return link.failed != 0 ? -1 : 0;
    DWORD count = 0;
    if (!GetOverlappedResult(port_of(link), overlapped_of(link), &count, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
        link.failed = 1;  // the port failed
    } else if (count < link.want) {
        // With all time-outs zero a read ends early only at the port's end
        // (a hung-up or removed device): it will deliver no more.
        link.failed = 1;
    }
    link.pending = 0;
    link.target = nullptr;
    link.want = 0;
    if (count > 0) return static_cast<int>(count);
    return link.failed != 0 ? -1 : 0;
}

unsigned int cancel_read(Link& link) {
    if (link.pending == 0 || !link_is_open(link) || link.port == INVALID_HANDLE_VALUE) {
        link.pending = 0;
        return 0;
    }
    DWORD count = 0;
    bool completed = false;
    if (!cancel_and_settle(port_of(link), overlapped_of(link), &count, &completed)) {
        abandon_port(link, overlapped_of(link));
        count = 0;
    }
    link.pending = 0;
    link.target = nullptr;
    link.want = 0;
    return count;
}

bool loop_init() {
    if (wake_event.load() != nullptr) return true;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    HANDLE expected = nullptr;
    if (!wake_event.compare_exchange_strong(expected, event)) CloseHandle(event);
    return true;
}

void loop_close() {
    HANDLE event = wake_event.exchange(nullptr);
    if (event != nullptr) CloseHandle(event);
}

int wait_links(Link* const* links, int count, int timeout_ms, int* ready, int max_ready,
               bool* woken) {
    *woken = false;
    if (count < 0 || count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && links == nullptr))
        return kWaitFailed;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    int index_of[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    // The wake-up event comes first, so that a stop is seen even while reads
    // keep completing.
    HANDLE wake_handle = wake_event.load();
    if (wake_handle != nullptr) {
        handles[n] = wake_handle;
        index_of[n++] = -1;
    }
    // Links are listed from a start that moves on with every wait, so that
    // among several completed reads each link is served in turn.
    const unsigned links_listed = static_cast<unsigned>(count);
    const int start = count > 0 ? static_cast<int>(wait_rotation % links_listed) : 0;
    wait_rotation = count > 0 ? (static_cast<unsigned>(start) + 1) % links_listed : 0;
    for (int k = 0; k < count; ++k) {
        const int i = (start + k) % count;
        Link* link = links[i];
        if (link == nullptr || link->pending == 0 || !link_is_open(*link) ||
            link->event == nullptr)
            continue;
        handles[n] = event_of(*link);
        index_of[n++] = i;
    }
    if (n == 0) {
        Sleep(timeout_ms < 0 ? 10 : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    const DWORD result = WaitForMultipleObjects(n, handles, FALSE, limit);
    if (result == WAIT_TIMEOUT) return 0;
    if (result < WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + n) return kWaitFailed;
    const int index = index_of[result - WAIT_OBJECT_0];
    if (index < 0) {
        *woken = true;
        return 0;
    }
    if (max_ready < 1) return 0;
    ready[0] = index;
    return 1;
}

void set_wait_rotation(unsigned rotation) { wait_rotation = rotation; }

void set_cancel_ignored(bool ignored) { cancel_ignored.store(ignored); }

void wake() {
    HANDLE event = wake_event.load();
    if (event != nullptr) SetEvent(event);
}

void reset_wake() {
    HANDLE event = wake_event.load();
    if (event != nullptr) ResetEvent(event);
}

}  // namespace platform
