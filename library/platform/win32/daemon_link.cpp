// The connection to vornakd over a named pipe, with overlapped reads and
// writes so that every call ends within its time limit.
#include "platform/daemon_link.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <windows.h>

namespace platform {
namespace {

// The most that daemon_receive_split takes in its one read: a header and a
// short payload (a draw, a status record) whole.
constexpr std::size_t kOneReadBytes = 8192;

HANDLE pipe_of(const DaemonLink& link) { return reinterpret_cast<HANDLE>(link.handle); }

// One overlapped transfer of at most `count` bytes; the bytes moved, or -1
// on a time-out (the transfer is cancelled), the daemon's end or an error.
long transfer(DaemonLink& link, bool write, unsigned char* data, DWORD count, DWORD timeout_ms) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = static_cast<HANDLE>(link.event);
    ResetEvent(overlapped.hEvent);
    DWORD moved = 0;
    const BOOL done = write ? WriteFile(pipe_of(link), data, count, &moved, &overlapped)
                            : ReadFile(pipe_of(link), data, count, &moved, &overlapped);
    if (!done) {
        if (GetLastError() != ERROR_IO_PENDING) return -1;
        if (WaitForSingleObject(overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0) {
            CancelIo(pipe_of(link));
            GetOverlappedResult(pipe_of(link), &overlapped, &moved, TRUE);
            return -1;
        }
        if (!GetOverlappedResult(pipe_of(link), &overlapped, &moved, FALSE)) return -1;
    }
    return moved == 0 ? -1 : static_cast<long>(moved);
}

bool transfer_all(DaemonLink& link, bool write, unsigned char* data, std::size_t count, int timeout_ms) {
    if (link.handle == 0) return false;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    while (count > 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        const DWORD chunk = count > 65536 ? 65536 : static_cast<DWORD>(count);
        const long moved = transfer(link, write, data, chunk, static_cast<DWORD>(deadline - now));
        if (moved <= 0) return false;
        data += moved;
        count -= static_cast<std::size_t>(moved);
    }
    return true;
}

}  // namespace

namespace {
std::atomic<const char*> g_default_address_override{nullptr};
}  // namespace

void set_default_daemon_address(const char* address) { g_default_address_override.store(address); }

const char* default_daemon_address() {
    const char* chosen = g_default_address_override.load();
    return chosen != nullptr ? chosen : "\\\\.\\pipe\\vornak";
}

bool daemon_address(const char* name, char* out, std::size_t bytes) {
    static const char kPrefix[] = "\\\\.\\pipe\\";
    const bool full = name[0] == '\\' && name[1] == '\\';
    const std::size_t need = std::strlen(name) + (full ? 0 : sizeof kPrefix - 1) + 1;
    if (need > bytes) return false;
    std::snprintf(out, bytes, "%s%s", full ? "" : kPrefix, name);
    return true;
}

DaemonOpen open_daemon_link(DaemonLink& link, const char* address, char* problem, std::size_t problem_bytes) {
    link = DaemonLink{};
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Every instance busy (the daemon is between two clients, or slow to
    // offer the next instance on a loaded machine): wait for a free one, up
    // to a limit. A daemon offers the next instance as soon as it has taken
    // a client; one that offers none for a second is stopped or hung, and a
    // program is not held up by it for longer.
    constexpr ULONGLONG kBusyLimitMs = 1000;
    const ULONGLONG deadline = GetTickCount64() + kBusyLimitMs;
    for (;;) {
        // Read and write the data, nothing more (the daemon grants no more).
        pipe = CreateFileA(address, GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            std::snprintf(problem, problem_bytes, "no such pipe");
            return DaemonOpen::absent;
        }
        if (error != ERROR_PIPE_BUSY) {
            std::snprintf(problem, problem_bytes, "cannot open the pipe (Windows error %lu)",
                          static_cast<unsigned long>(error));
            return DaemonOpen::failed;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        // Returns early when an instance is offered (or at once on some
        // systems): the loop asks again either way.
        if (!WaitNamedPipeA(address, static_cast<DWORD>(deadline - now < 1000 ? deadline - now : 1000))) Sleep(10);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        std::snprintf(problem, problem_bytes, "it does not accept connections (every instance of the pipe busy for %d ms)",
                      static_cast<int>(kBusyLimitMs));
        return DaemonOpen::failed;
    }
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        CloseHandle(pipe);
        std::snprintf(problem, problem_bytes, "CreateEvent failed");
        return DaemonOpen::failed;
    }
    link.handle = reinterpret_cast<std::intptr_t>(pipe);
    link.event = event;
    return DaemonOpen::ok;
}

void close_daemon_link(DaemonLink& link) {
    if (link.handle != 0) CloseHandle(pipe_of(link));
    if (link.event != nullptr) CloseHandle(static_cast<HANDLE>(link.event));
    link = DaemonLink{};
}

bool daemon_send(DaemonLink& link, const unsigned char* data, std::size_t count, int timeout_ms) {
    return transfer_all(link, true, const_cast<unsigned char*>(data), count, timeout_ms);
}

bool daemon_receive(DaemonLink& link, unsigned char* out, std::size_t count, int timeout_ms) {
    return transfer_all(link, false, out, count, timeout_ms);
}

bool daemon_receive_split(DaemonLink& link, unsigned char* first, std::size_t first_bytes, unsigned char* second,
                          std::size_t second_most, std::size_t& second_got, int timeout_ms) {
    second_got = 0;
    if (link.handle == 0) return false;
    // One read for the header and what follows it: a read of a byte-mode
    // pipe ends with what the daemon's write (one per answer) brought, so a
    // header and a payload that fit come together. ReadFile takes one
    // buffer: the read goes into this one and is copied apart (the payload's
    // copy wiped after).
    unsigned char whole[kOneReadBytes];
    if (first_bytes > sizeof whole) return transfer_all(link, false, first, first_bytes, timeout_ms);
    const std::size_t room = sizeof whole - first_bytes;
    const std::size_t want = first_bytes + (second_most < room ? second_most : room);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    const long moved = transfer(link, false, whole, static_cast<DWORD>(want), static_cast<DWORD>(timeout_ms));
    if (moved <= 0) return false;
    const std::size_t got = static_cast<std::size_t>(moved);
    const std::size_t header_got = got < first_bytes ? got : first_bytes;
    std::memcpy(first, whole, header_got);
    if (got > first_bytes) {
        second_got = got - first_bytes;
        std::memcpy(second, whole + first_bytes, second_got);
    }
    SecureZeroMemory(whole, got);
    if (header_got == first_bytes) return true;
    // The header came in parts: the rest of it alone.
    const ULONGLONG now = GetTickCount64();
    return now < deadline &&
           transfer_all(link, false, first + header_got, first_bytes - header_got, static_cast<int>(deadline - now));
}

}  // namespace platform
