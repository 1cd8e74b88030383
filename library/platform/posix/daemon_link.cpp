// The connection to vornakd over a Unix stream socket.
#include "platform/daemon_link.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

// How long a connect may wait for the daemon to take the connection.
constexpr int kConnectLimitMs = 1000;
// 5 ms between tries, so a full backlog is asked at most about 200 times within the 1000 ms limit.
constexpr useconds_t kConnectRetryUs = 5000;

// The handle holds the descriptor plus one because 0 is a valid descriptor and an all-zero record
// must mean closed. Callers check for a zero handle first; a closed link would give -1 here.
int descriptor(const DaemonLink& link) { return static_cast<int>(link.handle - 1); }

// Monotonic, so setting the system's clock neither stretches nor cuts a deadline. Fractions are
// dropped: 12 s and 345678901 ns give 12345.
long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` until the deadline; false on a time-out or error.
bool wait_for(int fd, short events, long long deadline_ms) {
    for (;;) {
        // Worked out anew on each pass, so that signals interrupting poll() cannot lengthen the
        // total wait.
        const long long left = deadline_ms - now_ms();
        // Also keeps a negative value from poll(), which would take it as no limit. A deadline
        // already reached fails even if the descriptor is ready.
        if (left <= 0) return false;
        pollfd request{fd, events, 0};
        const int ready = poll(&request, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // A hang-up or error counts as ready: the caller's next socket call then reports what
        // happened.
        return (request.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

}  // namespace

namespace {
std::atomic<const char*> g_default_address_override{nullptr};
}  // namespace

// Only the pointer is kept, so the text must outlive its use; null brings back the built-in path.
void set_default_daemon_address(const char* address) { g_default_address_override.store(address); }

const char* default_daemon_address() {
    const char* chosen = g_default_address_override.load();
    return chosen != nullptr ? chosen : "/run/vornak/vornakd.sock";
}

bool daemon_address(const char* name, char* out, std::size_t bytes) {
    const std::size_t length = std::strlen(name);
    // The terminating NUL needs room too: a name of 20 characters takes 21 bytes.
    if (length + 1 > bytes) return false;
    std::memcpy(out, name, length + 1);
    return true;
}

DaemonOpen open_daemon_link(DaemonLink& link, const char* address, char* problem, std::size_t problem_bytes) {
    // Overwrites the record without closing it, so a link still open must be closed before. The
    // handle stays 0 on every failure below.
    link = DaemonLink{};
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (std::strlen(address) >= sizeof target.sun_path) {
        std::snprintf(problem, problem_bytes, "socket path too long");
        return DaemonOpen::failed;
    }
    std::strcpy(target.sun_path, address);
    // Non-blocking for the life of the link: this is why the send and receive functions handle
    // EAGAIN and do their waiting in wait_for().
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::snprintf(problem, problem_bytes, "socket: %s", std::strerror(errno));
        return DaemonOpen::failed;
    }
    // A blocking connect waits for as long as the listener's backlog is
    // full, which is for ever when the listener never accepts (a stopped or
    // wedged daemon). Without blocking, a full backlog fails with EAGAIN at
    // once: asked again every few milliseconds, up to the time limit.
    const long long deadline = now_ms() + kConnectLimitMs;
    int error = 0;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) break;
        error = errno;
        if (error == EINTR) continue;
        if (error == EINPROGRESS) {
            // Not seen on Unix sockets under Linux, but allowed elsewhere.
            socklen_t bytes = sizeof error;
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
            if (!wait_for(fd, POLLOUT, deadline)) {
                error = ETIMEDOUT;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &bytes) != 0) {
                error = errno;
            } else if (error == 0) {
                break;
            }
        } else if (error == EAGAIN && now_ms() < deadline) {
            usleep(kConnectRetryUs);
            continue;
        }
        // The cause is already held in `error`, since close() may change errno.
        close(fd);
        if (error == EAGAIN || error == ETIMEDOUT) {
            std::snprintf(problem, problem_bytes, "it does not accept connections (none taken within %d ms)",
                          kConnectLimitMs);
            return DaemonOpen::failed;
        }
        std::snprintf(problem, problem_bytes, "%s", std::strerror(error));
        // No such path, or a socket file without a listener, means no daemon; anything else, such
        // as a refused permission, is a failure to report.
        return error == ENOENT || error == ECONNREFUSED || error == ENOTDIR ? DaemonOpen::absent
                                                                             : DaemonOpen::failed;
    }
    link.handle = fd + 1;
    return DaemonOpen::ok;
}

void close_daemon_link(DaemonLink& link) {
    if (link.handle != 0) close(descriptor(link));
    link = DaemonLink{};
}

bool daemon_send(DaemonLink& link, const unsigned char* data, std::size_t count, int timeout_ms) {
    if (link.handle == 0) return false;
    const int fd = descriptor(link);
    const long long deadline = now_ms() + timeout_ms;
    while (count > 0) {
        // Without MSG_NOSIGNAL, writing after the daemon's end would raise SIGPIPE, which by
        // default ends the host process. It may take only part of the bytes.
        const ssize_t sent = send(fd, data, count, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            count -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // One deadline covers the whole message, however many parts it goes in. After false, part
        // of it may already have been sent.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

bool daemon_receive(DaemonLink& link, unsigned char* out, std::size_t count, int timeout_ms) {
    if (link.handle == 0) return false;
    const int fd = descriptor(link);
    const long long deadline = now_ms() + timeout_ms;
    while (count > 0) {
        // Reads before waiting, so bytes already here are taken even with a time-out of 0.
        const ssize_t got = recv(fd, out, count, 0);
        if (got > 0) {
            out += got;
            count -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;  // the daemon closed the connection
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool daemon_receive_split(DaemonLink& link, unsigned char* first, std::size_t first_bytes, unsigned char* second,
                          std::size_t second_most, std::size_t& second_got, int timeout_ms) {
    second_got = 0;
    if (link.handle == 0) return false;
    const int fd = descriptor(link);
    const long long deadline = now_ms() + timeout_ms;
    std::size_t got = 0;
    while (got < first_bytes) {
        // The answer comes after the request: wait first, then one read.
        if (!wait_for(fd, POLLIN, deadline)) return false;
        // readv() fills `first` before `second`, so `second` is untouched while this loop still
        // runs. With 8 first bytes, reads of 5 and then 10 give 3 more to `first` and 7 to
        // `second`.
        iovec parts[2] = {{first + got, first_bytes - got}, {second, second_most}};
        const ssize_t n = readv(fd, parts, second_most > 0 ? 2 : 1);
        if (n == 0) return false;  // the daemon closed the connection
        if (n < 0) {
            // Nothing was taken: wait again under the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // Cannot go below zero, as the loop ends only with `first` full. It may be less than the whole
    // payload; the rest is still to be received.
    second_got = got - first_bytes;
    return true;
}

}  // namespace platform
