// vornakd's platform section for POSIX: Unix and TCP stream sockets.
#include "daemon_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "stop_flag.h"

namespace vornakd::os {
namespace {

// Turns Unix and TCP stream sockets into listeners that hand out one connection object for each
// accepted client. The listen functions check the address, bind a non-blocking descriptor and give
// it to a SocketListener, whose accept wraps each new descriptor in a SocketConnection; each
// object closes its own. Reads and writes try the call first and, when it would block, look at the
// stop flag and poll for at most kSliceMs, so a stop is noticed within about a quarter of a
// second. prepare_socket_path shares its look at an existing path with the Unix listener, so it
// can report the same obstacles earlier.
constexpr int kSliceMs = 250;

// On the monotonic clock, setting the system time neither stretches nor cuts a deadline. The
// values mean something only as differences from one another.
long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads errno at the call, so the failure paths build their message before close or unlink can
// overwrite it.
std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Needs a non-blocking descriptor, which accept4 provides: on a blocking one recv and send would
// wait past the limits and past a stop.
class SocketConnection : public Connection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { close(fd_); }
    // A copy would close the same descriptor number twice, and by the second time it might belong
    // to another client.
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    Io read_some(unsigned char* out, std::size_t max, std::size_t& got, int limit_ms) override {
        got = 0;
        // -1 stands for no limit. With a limit of 0, bytes already there are still returned,
        // because recv comes before the first look at the deadline.
        const long long deadline = limit_ms < 0 ? -1 : now_ms() + limit_ms;
        for (;;) {
            // `max` must be above zero: a recv of no bytes returns 0, which the code below takes
            // for a hang-up.
            const ssize_t n = recv(fd_, out, max, 0);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return Io::ok;
            }
            if (n == 0) return Io::closed;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET ? Io::closed : Io::failed;
            // Looked at only when nothing is there to read, so bytes that have come are still
            // delivered after a stop.
            if (toolkit::g_stop_requested) return Io::stopped;
            long long wait_ms = kSliceMs;
            if (deadline >= 0) {
                // With limit_ms 600 and a silent client the waits are 250, 250 and 100 ms, and the
                // next round returns Io::idle.
                const long long left = deadline - now_ms();
                if (left <= 0) return Io::idle;
                if (left < wait_ms) wait_ms = left;
            }
            pollfd request{fd_, POLLIN, 0};
            // Readiness, a timeout and a signal all lead back to recv, which tells them apart. A
            // signal that sets the stop flag therefore takes effect at once instead of after the
            // slice.
            if (poll(&request, 1, static_cast<int>(wait_ms)) < 0 && errno != EINTR) return Io::failed;
        }
    }

    Io write_all(const unsigned char* data, std::size_t count, int stall_ms) override {
        // The limit runs from the last byte taken, not from the start: with stall_ms 5000, a
        // client that takes some bytes every 4 seconds is served to the end, however long that
        // lasts.
        long long last_progress = now_ms();
        while (count > 0) {
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which
            // by default ends the whole process; with it the call fails with EPIPE, reported as
            // Io::closed.
            const ssize_t n = send(fd_, data, count, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                count -= static_cast<std::size_t>(n);
                last_progress = now_ms();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return errno == EPIPE || errno == ECONNRESET ? Io::closed : Io::failed;
            }
            // On this and every other result but Io::ok, the client may already have received the
            // first part of the data.
            if (toolkit::g_stop_requested) return Io::stopped;
            const long long left = last_progress + stall_ms - now_ms();
            if (left <= 0) return Io::stalled;
            pollfd request{fd_, POLLOUT, 0};
            if (poll(&request, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs)) < 0 && errno != EINTR) {
                return Io::failed;
            }
        }
        return Io::ok;
    }

    bool peer_gone() override {
        // POLLRDHUP shows the hang-up even while unread bytes are waiting, and takes none of them.
        // A client that has shut down only its sending side counts as gone too.
        pollfd request{fd_, POLLRDHUP, 0};
        return poll(&request, 1, 0) > 0 && (request.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    int fd_;
};

// Owns the listening descriptor and, when unlink_path_ is not empty, the socket file of that name,
// which goes away with the listener.
class SocketListener : public Listener {
public:
    SocketListener(int fd, std::string name, std::string unlink_path)
        : fd_(fd), name_(std::move(name)), unlink_path_(std::move(unlink_path)) {}
    ~SocketListener() override {
        close(fd_);
        if (!unlink_path_.empty()) unlink(unlink_path_.c_str());
    }
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    std::unique_ptr<Connection> accept(int timeout_ms) override {
        pollfd request{fd_, POLLIN, 0};
        // A timeout and an interrupting signal both give null, so null is no error: the caller
        // simply asks again.
        if (poll(&request, 1, timeout_ms) <= 0) return nullptr;
        sockaddr_storage peer{};
        socklen_t peer_bytes = sizeof peer;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it has
        // to be asked for here.
        const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_bytes, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // While descriptors are short the client stays in the queue and poll reports it at once;
        // without the 50 ms pause, a caller that loops on accept would spin.
        if (fd < 0) {
            // Out of descriptors and the like: wait a little, keep serving.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(50000);
            return nullptr;
        }
        auto connection = std::make_unique<SocketConnection>(fd);
        if (peer.ss_family == AF_UNIX) {
#if defined(SO_PEERCRED)
            ucred credentials{};
            socklen_t bytes = sizeof credentials;
            // The kernel recorded these at connect, so they are not the client's own claim. If the
            // call fails, pid and uid stay -1.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &bytes) == 0) {
                connection->pid = credentials.pid;
                connection->uid = credentials.uid;
            }
#endif
        } else {
            char host[NI_MAXHOST] = {};
            char port[NI_MAXSERV] = {};
            // The numeric flags keep getnameinfo from asking a name server, which could hold up
            // accepting.
            if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_bytes, host, sizeof host, port, sizeof port,
                            NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
                // An IPv6 client reads like ::1:40000, without brackets; the port is what follows
                // the last colon.
                connection->from = std::string(host) + ":" + port;
            }
        }
        return connection;
    }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    std::string name_;
    std::string unlink_path_;
};

// Whether something listens at the socket `address`. A blocking connect
// would wait for as long as a listener that never accepts has its backlog
// full: without blocking, that fails with EAGAIN at once, and is asked again
// every few milliseconds up to a time limit.
enum class Answer { nobody, answers, never_accepts };
Answer someone_answers(const sockaddr_un& address) {
    constexpr long long kLimitMs = 1000;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Answer::nobody;
    const long long deadline = now_ms() + kLimitMs;
    Answer answer = Answer::nobody;
    for (;;) {
        // This is a real connection: a daemon that listens there sees a client that hangs up at
        // once.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            answer = Answer::answers;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY) {
            answer = Answer::never_accepts;
            // With pauses of 5 ms this makes about 200 tries at most before the listener is taken
            // to be hung.
            if (now_ms() >= deadline) break;
            usleep(5000);
            continue;
        }
        break;  // ECONNREFUSED and the like: a socket left behind
    }
    close(fd);
    return answer;
}

// "/run/vornak/vornakd.sock" gives "/run/vornak", "/a.sock" gives "/", and "a.sock" gives ".".
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool socket_address(const std::string& path, sockaddr_un& address, std::string& problem) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room as well: with the 108 bytes of sun_path on Linux, the
    // longest path is 107 characters. A longer one is refused, since cutting it would name another
    // file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        problem = "socket path " + path + " is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// What is at `path` already: nothing, or a socket nobody answers at (left
// behind by a daemon that ended; `stale`), or a problem.
bool check_existing(const std::string& path, const sockaddr_un& address, bool& stale, std::string& problem) {
    stale = false;
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link at the path is refused as not a socket,
    // even when it points to one.
    if (lstat(path.c_str(), &existing) != 0) return true;
    if (!S_ISSOCK(existing.st_mode)) {
        problem = path + " exists and is not a socket";
        return false;
    }
    switch (someone_answers(address)) {
        case Answer::answers:
            problem = "another daemon answers at " + path;
            return false;
        case Answer::never_accepts:
            problem = "another process listens at " + path +
                      " but accepts no connection (a stopped or hung daemon?); end it, or give another path";
            return false;
        case Answer::nobody:
            break;
    }
    // Only reported, not removed: prepare_socket_path leaves the file alone, and
    // listen_unix_socket unlinks it.
    stale = true;
    return true;
}

std::unique_ptr<Listener> listen_unix_socket(const std::string& path, std::string& problem) {
    sockaddr_un address{};
    if (!socket_address(path, address, problem)) return nullptr;
    bool stale = false;
    if (!check_existing(path, address, stale, problem)) return nullptr;
    // bind fails with EADDRINUSE while a file is at the path, even one nobody listens at.
    if (stale) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = error_text("socket");
        return nullptr;
    }
    // The socket file is created with mode 0660 (owner and group connect).
    const mode_t old_mask = umask(0117);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The mask belongs to the whole process, so it is put back before the result of bind is looked
    // at. umask does not fail, and errno still tells about bind.
    umask(old_mask);
    // The first failing call ends the chain, so errno is that call's.
    if (bound != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, 64) != 0) {
        problem = error_text("cannot listen at " + path);
        close(fd);
        return nullptr;
    }
    // Made by root (started by hand) in a directory of the group vornak
    // (/run/vornak), the socket is given to that group, as it has it under
    // the unit, which runs with that group: its members may connect.
    if (geteuid() == 0) {
        struct stat directory {};
        const group* vornak = getgrnam("vornak");
        // Outside a directory of that group, or where the group does not exist, the socket keeps
        // the group it was made with. The owner argument of -1 leaves the owner as it is.
        if (vornak != nullptr && stat(directory_of(path).c_str(), &directory) == 0 &&
            directory.st_gid == vornak->gr_gid && chown(path.c_str(), static_cast<uid_t>(-1), vornak->gr_gid) != 0) {
            problem = error_text("cannot give " + path + " to the group vornak");
            // No SocketListener owns the descriptor and the file yet, so both are undone by hand.
            close(fd);
            unlink(path.c_str());
            return nullptr;
        }
    }
    return std::make_unique<SocketListener>(fd, path, path);
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

bool prepare_socket_path(const std::string& path, std::string& problem) {
    sockaddr_un address{};
    if (!socket_address(path, address, problem)) return false;
    const std::string directory = directory_of(path);
    struct stat found {};
    if (stat(directory.c_str(), &found) != 0) {
        // Only a missing directory is made, and only its last level: when the parent is missing
        // too, mkdir fails and the problem is reported.
        if (errno != ENOENT) {
            problem = error_text("cannot use the socket directory " + directory);
            return false;
        }
        // Made as the service's runtime directory is: mode 0750, and (made
        // by root) the group vornak, whose members may then reach the socket.
        if (mkdir(directory.c_str(), 0750) != 0) {
            // Taken before the message is built, because that work may change errno.
            const bool not_permitted = errno == EACCES || errno == EPERM;
            problem = error_text("cannot create the socket directory " + directory) +
                      (not_permitted ? " (run as root, or give --socket PATH in a directory of yours)" : "");
            return false;
        }
        // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700 and
        // shut the group out.
        chmod(directory.c_str(), 0750);
        if (geteuid() == 0) {
            if (const group* vornak = getgrnam("vornak")) {
                if (chown(directory.c_str(), 0, vornak->gr_gid) != 0) {
                    problem = error_text("cannot give " + directory + " to the group vornak");
                    return false;
                }
            }
        }
    } else if (!S_ISDIR(found.st_mode)) {
        problem = "cannot make the socket " + path + ": " + directory + " is not a directory";
        return false;
    }
    // Making a file in a directory takes both write and search permission.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        problem = error_text("cannot make the socket " + path + " in " + directory);
        return false;
    }
    // A stale socket is no obstacle here, so the flag is dropped.
    bool stale = false;
    return check_existing(path, address, stale, problem);
}

std::unique_ptr<Listener> listen_clients(const std::string& address, std::string& problem) {
    return listen_unix_socket(address, problem);
}

std::unique_ptr<Listener> listen_unix(const std::string& path, std::string& problem) {
    return listen_unix_socket(path, problem);
}

// Splits the text, resolves the host and listens at the first address found; later ones are not
// tried.
std::unique_ptr<Listener> listen_tcp(const std::string& host_port, bool allow_remote, const std::string& option,
                                     const std::string& remote_rule, std::string& problem) {
    // HOST:PORT, or [IPV6]:PORT.
    std::string host;
    std::string port;
    if (!host_port.empty() && host_port[0] == '[') {
        const std::size_t close_bracket = host_port.find(']');
        // The length is checked before the character after the bracket is read, so "[::1]" without
        // a port is refused. "[::1]:8888" has its bracket at 4, giving host "::1" and port "8888".
        if (close_bracket == std::string::npos || close_bracket + 1 >= host_port.size() ||
            host_port[close_bracket + 1] != ':') {
            problem = option + " takes HOST:PORT or [ADDRESS]:PORT, not " + host_port;
            return nullptr;
        }
        host = host_port.substr(1, close_bracket - 1);
        port = host_port.substr(close_bracket + 2);
    } else {
        // The last colon separates the port, so an unbracketed "::1:8888" is also split into "::1"
        // and "8888".
        const std::size_t colon = host_port.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            problem = option + " takes HOST:PORT, not " + host_port;
            return nullptr;
        }
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    // The test for digits comes first because atoi alone would accept " 80" or "80x". Port 0 is
    // refused: it would let the system pick one.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || std::atoi(port.c_str()) < 1 ||
        std::atoi(port.c_str()) > 65535) {
        problem = option + ": bad port in " + host_port;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        problem = option + ": cannot resolve " + host;
        return nullptr;
    }
    // Frees the list on every return below; it must live until bind, which reads the address out
    // of it.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    // Judges the resolved address, the same one that is bound below, and not the name: "localhost"
    // passes when it resolves to 127.0.0.1.
    if (!allow_remote && !is_loopback(found->ai_addr)) {
        problem = option + ": " + host + " is not a loopback address; " + remote_rule;
        return nullptr;
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = error_text("socket");
        return nullptr;
    }
    const int on = 1;
    // Lets a restarted daemon bind while connections of the one before are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        problem = error_text("cannot listen at " + host_port);
        close(fd);
        return nullptr;
    }
    return std::make_unique<SocketListener>(fd, host_port, "");
}

const char* default_address() { return "/run/vornak/vornakd.sock"; }

bool is_windows() { return false; }

// Replaces a value already set. setenv must not run while another thread reads the environment, so
// it belongs before the threads start.
void set_environment(const char* name, const char* value) { setenv(name, value, 1); }

long long process_id() { return static_cast<long long>(getpid()); }

void share_one_memory_pool() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // The argument 0 asks for no spare memory to be kept at the top of the heap.
    malloc_trim(0);
#endif
}

bool install_service(const std::string&, std::string& problem) {
    problem = "--install-service is for Windows; on Linux the package installs vornakd.service for systemd";
    return false;
}
bool remove_service(std::string& problem) {
    problem = "--remove-service is for Windows";
    return false;
}
// The body is not run; the 1 is a failure result for the caller.
int run_service(int (*)(), std::string& problem) {
    problem = "--service is for Windows";
    return 1;
}

}  // namespace vornakd::os
