// The narrow OS layer: exactly what the device link, the pool and the
// diagnostics need from the operating system, nothing more. One source file
// per OS backend implements it (posix/, win32/).
#ifndef VORNAK_PLATFORM_H
#define VORNAK_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

// ---- Serial link ---------------------------------------------------------
//
// A Link is one open port with the state of the one read that may be armed
// on it. A Link that is all zero is closed; close_link() returns it to all
// zero, so closing twice is harmless.
//
// Reads follow one model on both systems: begin_read() arms a read of at
// most `want` bytes into a buffer that lives as long as the link (the event
// loop's buffer of that port, never a caller's stack); wait_links() reports the
// links whose read can be taken; take_read() takes it. On POSIX the read
// happens in take_read() (epoll readiness); on Win32 begin_read() issues an
// overlapped read of exactly `want` bytes, which completes in the background.
#if defined(_WIN32)
struct Link {
    void* port;                       // HANDLE of the COM port, null when closed
    void* event;                      // manual-reset read event (also the OVERLAPPED's hEvent)
    // OVERLAPPED: 32 bytes in a 64-bit process, 20 in a 32-bit one.
    alignas(8) unsigned char overlapped[sizeof(void*) == 8 ? 32 : 20];
    unsigned char* target;            // buffer of the armed read
    unsigned int want;                // bytes asked for
    unsigned int pending;             // 1 while a read is armed
    unsigned int failed;              // the port reported an error or its end
    // The write in progress: its own OVERLAPPED, event and bytes.
    alignas(8) unsigned char write_overlapped[sizeof(void*) == 8 ? 32 : 20];
    void* write_event;
    unsigned char out[64];
    unsigned int out_count;           // bytes of the write in progress, 0 for none
};
#else
struct Link {
    int fd_plus_one;                  // file descriptor + 1; 0 when closed
    unsigned char* target;            // buffer of the armed read
    unsigned int want;                // at most this many bytes are taken
    unsigned int pending;             // 1 while a read is armed
    unsigned int failed;              // the port reported an error or hang-up
    unsigned int watched;             // in the wait set of wait_links()
    unsigned char out[64];            // bytes started but not yet taken by the port
    unsigned int out_count;
    unsigned int out_done;
    // The terminal's settings as the port was found, put back at close.
    alignas(8) unsigned char saved_settings[64];
    unsigned int settings_saved;
};
#endif

inline bool link_is_open(const Link& link) {
#if defined(_WIN32)
    return link.port != nullptr;
#else
    return link.fd_plus_one != 0;
#endif
}

// Why open_link did not open a port, for its log line.
struct LinkOpenProblem {
    enum Kind : unsigned char {
        none,
        bad_name,      // not a port name this system takes
        missing,       // nothing by that name, or no device behind it
        unsafe,        // reached through an entry another user may have placed
        not_terminal,  // not a serial port
        in_use,        // another process (or another open of this one) holds it
        denied,        // no permission
        failed,        // any other error
    };
    Kind kind;
    char text[200];             // what went wrong, in a few words (for in_use: empty)
    std::uint64_t device;       // POSIX: the port's device number, for find_port_holder
};

// Opens the port `name` (e.g. "COM7" or "pts/7") exclusively, read-write, raw,
// with no time-outs of its own, and creates its read event. Returns false and
// leaves `link` closed on failure, with the reason in `*problem` when given.
// POSIX: the name is taken relative to /dev; a symbolic link, directory or
// node met on the way in a directory that another user can write is used
// only when it belongs to root or to this process's user, and the node must
// be a terminal. The terminal's settings are kept and put back at close.
// A `link` still open is closed first.
bool open_link(Link& link, const char* name, LinkOpenProblem* problem = nullptr);
// For a problem of kind in_use: writes who holds the port ("vornakd, pid
// 812"), when the system can tell, to `out`; false when it cannot (out is
// then empty). Looks at every process it may see, so only worth calling for
// a line to be logged.
bool find_port_holder(const LinkOpenProblem& problem, char* out, std::size_t bytes);
// Closes port and event (each once) and clears the record. An armed read is
// cancelled first, and the port has let go of its buffer when this returns.
void close_link(Link& link);
// The port turned out to be a device of the family: close_link leaves its
// line raw instead of putting back the settings it was found with (a device
// that goes on sending into a line with echo on gets its own frames back,
// and the next program to open it reads them as the device's).
void keep_line_settings(Link& link);

// The break character 0x03, sent ahead of any queued output (a write in
// progress is dropped). Never waits.
void transmit_break(Link& link);
// Discards received data not yet read.
void purge_receive(Link& link);
// Starts writing `count` bytes (a write in progress is continued: the bytes
// follow it, up to 64 in all) and returns at once. False when the port
// failed on it; the link is then marked failed.
bool begin_write(Link& link, const unsigned char* data, unsigned int count);
// Goes on with the write in progress without waiting: 1 all of it has been
// written (or nothing was in progress), 0 still in progress, -1 the port failed.
int poll_write(Link& link);

// Arms a read of at most `want` (1..64) bytes into `buffer`. Returns false
// when the request failed at once (port gone); the link is then marked failed.
bool begin_read(Link& link, unsigned char* buffer, unsigned int want);
// Takes the armed read without waiting: > 0 bytes were placed in the buffer
// and nothing is armed any more; 0 nothing has come yet (still armed); -1 the
// port has failed (hang-up, removal, error), nothing is armed.
int take_read(Link& link);
// Disarms the read; returns the bytes that had already been placed in the
// buffer (a Win32 read that completed in part), 0 if none.
unsigned int cancel_read(Link& link);

// The wait of the event loop. loop_init() sets up the wait set and the
// wake-up (idempotent); loop_close() releases them.
bool loop_init();
void loop_close();
// Waits up to `timeout_ms` (negative: no limit) until an armed read of
// `links[0..count-1]` can be taken or wake() is called. Writes the indexes
// of such links to `ready` (at most `max_ready`, each once) and returns how
// many; *woken tells whether wake() was called (cleared by reset_wake()).
// Returns kWaitFailed when the wait itself failed. Ports without an armed
// read cost nothing here.
constexpr int kWaitFailed = -2;
int wait_links(Link* const* links, int count, int timeout_ms, int* ready, int max_ready,
               bool* woken);
// Wake-up of wait_links from another thread; reset_wake() clears it again.
// News of the hot-plug watcher (below) wakes it the same way.
void wake();
void reset_wake();

// ---- Hot-plug watcher -------------------------------------------------------
//
// The system's announcements of serial ports that appear or vanish, for the
// event loop: it starts the watcher after loop_init(), and whenever
// wait_links() reports a wake-up it takes what has come with watcher_take().
// Linux: kernel uevents of the tty subsystem, and inotify on the directory of
// every listed name (which also sees a symbolic link that is re-pointed).
// Win32: arrivals and removals of COM-port device interfaces.
struct PortChange {
    enum Kind : unsigned char {
        appeared,  // `name` was created, re-pointed or given new permissions
        vanished,  // `name` was removed
        rescan,    // something changed, or news was lost: look at every port
    };
    Kind kind;
    char name[16];  // as open_link takes it; empty for rescan
};
// Starts watching for the ports `listed[0..count-1]` (VORNAK_PORTS), or for
// every serial port when count is 0. Returns true when every such port is
// covered by announcements; false when none or only some will come (the
// loop then relies on its scan). Idempotent until watcher_stop().
bool watcher_start(const char* const* listed, int count);
// Moves up to `max` announcements that have come into `out`; never waits.
// When it fills all of `out`, more may be left: call it again.
int watcher_take(PortChange* out, int max);
void watcher_stop();

// ---- Enumeration ----------------------------------------------------------
//
// Calls visit(interface_path, port_name, context) for every present USB
// device interface that has a serial port. `port_name` is what open_link
// takes, of whatever length the system gives it (the caller decides what it
// can use). Returns false when enumeration itself failed.
using VisitCandidate = void (*)(const char* interface_path, const char* port_name, void* context);
bool enumerate_candidates(VisitCandidate visit, void* context);
// (A test can present devices instead: tests/support/library_hooks.h.)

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

// One 32-bit value from the OS's cryptographic generator; false when the
// generator failed (*value is then 0).
bool random_u32(std::uint32_t* value);
// `count` bytes from the OS's cryptographic generator (the pool's fallback).
// Returns false when the generator failed; `out` then holds no usable bytes.
bool random_fill(unsigned char* out, std::size_t count);
// (A test can make it fail: tests/support/library_hooks.h.)

// ---- Forks -------------------------------------------------------------------
//
// A child of fork() starts with a copy of everything the library holds (the
// pool, the conditioner, the machines, the daemon connection): it must forget
// all of it before it serves a byte. watch_forks() arranges for `handler` to
// run once in every such child, before the child draws:
// - Linux: a page that the kernel clears in every child (MADV_WIPEONFORK),
//   whatever made it (the C library's fork, a raw clone or fork system
//   call): check_fork() finds the page clear and runs the handler at the
//   child's next draw. Where the kernel lacks the advice, check_fork()
//   compares the process id instead (a system call).
// - POSIX, after answer_forks_at_once(): also a pthread_atfork child
//   handler, which runs it in the child of fork() (and of every call that
//   goes through the C library's fork) before fork() returns there, so that
//   what the handler wipes does not outlive the fork in a child that never
//   calls the library again. (Registering it maps the C library's pages of
//   its fork handlers: a client of vornakd, which holds nothing of that
//   kind, goes without.)
// A vfork-style child (vfork, posix_spawn) shares the parent's memory until
// it executes a program; it runs neither, and draws nothing.
// Windows has no fork: watch_forks() does nothing and check_fork() is false.
//
// `handler` may do only what is safe in the child of a threaded process: it
// wipes memory, closes descriptors, stores atomics. It runs on the child's
// one thread.
using ForkHandler = void (*)();
// Idempotent; a second handler replaces nothing (the first stays).
void watch_forks(ForkHandler handler);
// The atfork handler as well (above); after watch_forks(). Idempotent.
void answer_forks_at_once();
// The marker check_fork() looks at: null until watch_forks() (and always on
// Windows); kForkMarkerArmed while no fork is left to answer. A backend
// whose marker cannot tell a child (no page the kernel clears) sets
// g_fork_marker_exact false: every check then takes the slow path.
constexpr unsigned kForkMarkerArmed = 1;
extern std::atomic<std::atomic<unsigned>*> g_fork_marker;
extern bool g_fork_marker_exact;
bool answer_fork_if_child();
// At the start of a draw: runs the handler when this process is the child of
// a fork it has not answered yet (then true); false otherwise. Cheap: one
// load from the page above.
inline bool check_fork() {
    const std::atomic<unsigned>* const marker = g_fork_marker.load(std::memory_order_acquire);
    if (marker == nullptr) return false;  // not watching: nothing was inherited
    if (marker->load(std::memory_order_acquire) == kForkMarkerArmed && g_fork_marker_exact) return false;
    return answer_fork_if_child();
}
// Descriptors inherited from the parent that the child lets go of: closed
// here, nothing sent, no mode or lock of the port changed (the parent still
// uses the same port), and the record cleared.
void abandon_link(Link& link);
// The event loop's wait set and wake-up, and the hot-plug watcher's
// descriptors, let go of the same way.
void abandon_loop();
void abandon_watcher();
// A thread handle of the parent (the thread does not exist in the child):
// forgotten without waiting for it.
void abandon_thread(void* thread);

// ---- Files ------------------------------------------------------------------
// True when the file at `path` may be read by its group or by others (POSIX
// mode bits). False when it cannot be examined, and always on Windows.
bool file_readable_by_others(const char* path);
// The current directory (where relative file names are looked for) into
// `out`; false (out empty) when it cannot be told or does not fit.
bool current_directory(char* out, std::size_t bytes);

}  // namespace platform

#endif
