// The narrow OS layer: exactly what the device link, the pool and the
// diagnostics need from the operating system, nothing more. One source file
// per OS backend implements it (posix/, win32/).
#ifndef VORNAK_PLATFORM_H
#define VORNAK_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace platform {

// ---- Serial link ---------------------------------------------------------
//
// A Link is one open port with its read state: the port handle, the read
// completion event and the record of the one read that may be outstanding.
// A Link that is all zero is closed; close_link() returns it to all zero, so
// closing twice is harmless.
#if defined(_WIN32)
struct Link {
    void* port;                       // HANDLE of the COM port, null when closed
    void* event;                      // manual-reset read event (also the OVERLAPPED's hEvent)
    alignas(8) unsigned char overlapped[32];  // OVERLAPPED
    unsigned char* target;            // buffer of the outstanding read
    unsigned int pending;             // 1 while a read is outstanding
    unsigned int failed;              // the last read request failed at once
};
#else
struct Link {
    int fd_plus_one;                  // file descriptor + 1; 0 when closed
    unsigned char* target;            // buffer of the outstanding read
    unsigned int got;                 // bytes of the outstanding read received so far
    unsigned int pending;             // 1 while a read is outstanding
    unsigned int failed;              // the port reported an error or hang-up
};
#endif

inline bool link_is_open(const Link& link) {
#if defined(_WIN32)
    return link.port != nullptr;
#else
    return link.fd_plus_one != 0;
#endif
}

// Opens the port `name` (e.g. "COM7" or "pts/7") exclusively, read-write, raw,
// with no time-outs of its own, and creates its read event. Returns false and
// leaves `link` closed on failure.
bool open_link(Link& link, const char* name);
// Closes port and event (each once) and clears the record.
void close_link(Link& link);

// The break character 0x03, sent ahead of any queued output.
void transmit_break(Link& link);
// Discards received data not yet read.
void purge_receive(Link& link);
// Writes exactly `count` bytes and waits until the write has completed.
void write_bytes(Link& link, const unsigned char* data, unsigned int count);

// Issues a read of exactly 64 bytes into `buffer`. Returns false when the
// request failed at once (port gone); the link is then marked failed.
bool begin_read(Link& link, unsigned char* buffer);
// Waits up to `timeout_ms` (negative: no limit) for the outstanding read.
// Returns true when it completed (64 bytes, or fewer when the port failed),
// with the byte count in `transferred`; false on time-out, in which case the
// read has been cancelled and nothing is outstanding.
bool finish_read(Link& link, int timeout_ms, unsigned int* transferred);

// Result of wait_any besides a link index.
constexpr int kWaitWoken = -1;    // wake() was called
constexpr int kWaitFailed = -2;   // the wait itself failed

// Waits without time-out until the outstanding read of any of `links[0..count-1]`
// has completed (lowest index first when several have) or wake() is called.
// A completed read's byte count is fetched with finish_read(link, 0, ...).
// Links whose `pending` is 0 are not waited on.
int wait_any(Link* const* links, int count);
// Wake-up of wait_any from another thread; reset_wake() clears it again.
bool wake_init();
void wake();
void reset_wake();
void wake_close();

// ---- Enumeration ----------------------------------------------------------
//
// Calls visit(interface_path, port_name, context) for every present USB
// device interface that has a serial port. `port_name` is what open_link
// takes; names over 9 characters are skipped here. Returns false when
// enumeration itself failed.
using VisitCandidate = void (*)(const char* interface_path, const char* port_name, void* context);
bool enumerate_candidates(VisitCandidate visit, void* context);

// ---- Threads, time, randomness ---------------------------------------------
using ThreadEntry = unsigned int (*)(void* argument);
// Starts a thread; returns an opaque handle, null on failure.
void* start_thread(ThreadEntry entry, void* argument);
// Waits for the thread's end and releases its handle.
void join_thread(void* thread);
void sleep_ms(unsigned int milliseconds);
// Milliseconds of a clock that never goes back (boot time or similar origin).
std::int64_t monotonic_ms();

struct UtcTime {
    int year, month, day, hour, minute, second;
};
UtcTime utc_now();

// One 32-bit value from the OS's cryptographic generator.
std::uint32_t random_u32();
// `count` bytes from the OS's cryptographic generator (the pool's fallback).
void random_fill(unsigned char* out, std::size_t count);

// ---- Files ------------------------------------------------------------------
// True when the file at `path` may be read by its group or by others (POSIX
// mode bits). False when it cannot be examined, and always on Windows.
bool file_readable_by_others(const char* path);

}  // namespace platform

#endif
