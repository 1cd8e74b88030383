// vornakd's platform section: the listening endpoints, client connections
// and the few process matters that differ between POSIX and Windows.
// daemon_platform_posix.cpp and daemon_platform_win32.cpp implement it;
// nothing else in the daemon includes an OS header but the metrics file's
// replacement (metrics_file_posix.cpp).
#ifndef VORNAKD_PLATFORM_H
#define VORNAKD_PLATFORM_H

#include <cstddef>
#include <memory>
#include <string>

namespace vornakd::os {

// idle: nothing came within a read's time limit.
enum class Io { ok, closed, stalled, idle, stopped, failed };

// One client's connection. Every wait ends soon after a stop signal
// (toolkit::g_stop_requested) with Io::stopped.
class Connection {
public:
    virtual ~Connection() = default;
    // Waits until at least one byte has come, then reads up to `max`; gives
    // up with Io::idle when nothing came within `limit_ms` (negative: no
    // limit).
    virtual Io read_some(unsigned char* out, std::size_t max, std::size_t& got, int limit_ms) = 0;
    // Writes all `count` bytes without blocking the process: gives up with
    // Io::stalled when the client takes nothing for `stall_ms`.
    virtual Io write_all(const unsigned char* data, std::size_t count, int stall_ms) = 0;
    // True when the client has hung up (asked without waiting).
    virtual bool peer_gone() = 0;

    // What the OS tells about the client: -1 when unknown.
    long long pid = -1;
    long long uid = -1;
    std::string from;  // remote address of a TCP client, else empty
};

class Listener {
public:
    virtual ~Listener() = default;
    // Waits up to `timeout_ms` for the next client; null when none came.
    virtual std::unique_ptr<Connection> accept(int timeout_ms) = 0;
    // Where it listens, for messages.
    virtual const std::string& name() const = 0;
};

// The clients' endpoint: a Unix stream socket of mode 0660 at `address`
// (Linux), or the named pipe `address` (Windows: "vornak" or
// "\\.\pipe\vornak"), admitting local clients only. Refuses when another
// daemon answers there; a stale socket left behind is replaced.
std::unique_ptr<Listener> listen_clients(const std::string& address, std::string& problem);
// EGD endpoints: a Unix socket (mode 0660), and TCP on HOST:PORT (loopback
// addresses only unless `allow_remote`). `option` names the option that gave
// HOST:PORT in messages, `remote_rule` tells why other addresses need the
// option that allows them.
std::unique_ptr<Listener> listen_unix(const std::string& path, std::string& problem);
std::unique_ptr<Listener> listen_tcp(const std::string& host_port, bool allow_remote, const std::string& option,
                                     const std::string& remote_rule, std::string& problem);

// Before the devices are connected: whether a Unix socket can be made at
// `path` (Linux), so that a daemon that cannot serve fails at once. A
// missing directory of the socket is made (mode 0750; made by root, of the
// group vornak when there is one); false with `problem` when the directory
// cannot be made or written, or something else is at `path`. Windows: true.
bool prepare_socket_path(const std::string& path, std::string& problem);

const char* default_address();
// True in the Windows build (its options differ).
bool is_windows();
// For this process and the library in it.
void set_environment(const char* name, const char* value);
long long process_id();
// Before the first client thread: the threads allocate from one shared pool
// of the C library's, so that what a client's thread freed can go back to
// the system (glibc keeps a pool per thread otherwise, and never gives back
// the top of one).
void share_one_memory_pool();
// Gives the memory that freed allocations still hold back to the system.
void release_free_memory();

// Windows services: register this program (with `arguments`, run as
// "vornakd --service ARGUMENTS") or remove it; run_service hands the
// process to the service manager, which calls `body` and stops it through
// the stop signal. Elsewhere these fail with a message.
bool install_service(const std::string& arguments, std::string& problem);
bool remove_service(std::string& problem);
int run_service(int (*body)(), std::string& problem);

}  // namespace vornakd::os

#endif
