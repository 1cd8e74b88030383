// The library's side of a connection to vornakd: a Unix stream socket on
// POSIX, a named pipe on Windows. Every call returns within its time limit.
#ifndef VORNAK_PLATFORM_DAEMON_LINK_H
#define VORNAK_PLATFORM_DAEMON_LINK_H

#include <cstddef>
#include <cstdint>

namespace platform {

struct DaemonLink {
    std::intptr_t handle;  // socket descriptor + 1, or the pipe's HANDLE; 0 when closed
    void* event;           // Windows: the event of overlapped reads and writes
};

// Where a daemon answers when VORNAK_DAEMON names none:
// "/run/vornak/vornakd.sock", or "\\.\pipe\vornak".
// (A test can stand a daemon elsewhere: tests/support/library_hooks.h.)
const char* default_daemon_address();

// The address as the OS takes it: on Windows a bare pipe name ("vornak")
// becomes "\\.\pipe\vornak"; elsewhere the text is kept. False when it does
// not fit `bytes`.
bool daemon_address(const char* name, char* out, std::size_t bytes);

enum class DaemonOpen { ok, absent, failed };
// Connects to the daemon at `address`. `absent`: nothing there (no such
// socket or pipe, or no one listening); `failed`: another error, described
// in `problem`.
DaemonOpen open_daemon_link(DaemonLink& link, const char* address, char* problem, std::size_t problem_bytes);
// Closes the descriptor or handle only (no shutdown): a copy that a forked
// child inherited is let go of without ending the parent's connection.
void close_daemon_link(DaemonLink& link);

// Sends all `count` bytes, or receives exactly `count` bytes, within
// `timeout_ms`. False on a time-out, the daemon's end, or an error.
bool daemon_send(DaemonLink& link, const unsigned char* data, std::size_t count, int timeout_ms);
bool daemon_receive(DaemonLink& link, unsigned char* out, std::size_t count, int timeout_ms);
// An answer: exactly `first_bytes` into `first` and, where the same read
// brings them, up to `second_most` more into `second` (`second_got` of
// them), so that a header and a short payload come in one read. POSIX
// waits first and reads once where the answer is there whole (readv into
// both); Windows reads once what the daemon's write brought, up to 8 KiB,
// and copies it apart.
bool daemon_receive_split(DaemonLink& link, unsigned char* first, std::size_t first_bytes, unsigned char* second,
                          std::size_t second_most, std::size_t& second_got, int timeout_ms);

}  // namespace platform

#endif
