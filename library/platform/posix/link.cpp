// Serial link on a POSIX tty: exclusive raw open, writes, and the emulated
// overlapped 64-byte reads that the device link and the reader thread use.
#include "platform/posix/posix_platform.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr unsigned int kReadBytes = 64;
// A write to a port that accepts nothing for this long is abandoned.
constexpr int kWriteStallMs = 2000;
constexpr int kMaxWaitLinks = 64;

std::atomic<int> wake_fd{-1};

int fd_of(const Link& link) { return link.fd_plus_one - 1; }

bool read_complete(const Link& link) { return link.got >= kReadBytes || link.failed != 0; }

// Moves whatever the port holds for the outstanding read into its target,
// never more than the read still lacks. Marks the link failed on a hang-up
// or a read error. Returns true when the read is complete.
bool pump(Link& link) {
    if (link.pending == 0) return false;
    const int fd = fd_of(link);
    while (!read_complete(link)) {
        const ssize_t n = read(fd, link.target + link.got, kReadBytes - link.got);
        if (n > 0) {
            link.got += static_cast<unsigned int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        link.failed = 1;  // read() == 0 (hang-up) or EIO and friends
    }
    return read_complete(link);
}

// Takes the result of a complete read off the link.
void collect(Link& link, unsigned int* transferred) {
    if (transferred != nullptr) *transferred = link.got;
    link.pending = 0;
    link.target = nullptr;
}

void cancel(Link& link) {
    link.pending = 0;
    link.got = 0;
    link.target = nullptr;
}

}  // namespace

bool port_name_is_safe(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '/') return false;
    if (std::strstr(name, "..") != nullptr) return false;
    return std::strlen(name) < 64;
}

bool open_link(Link& link, const char* name) {
    link = Link{};
    if (!port_name_is_safe(name)) return false;
    char path[80];
    std::strcpy(path, "/dev/");
    std::strcat(path, name);

    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Exclusive use: flock keeps out other cooperating openers, root
    // included; TIOCEXCL keeps out everyone else who is not root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        return false;
    }
    // Raw bytes in both directions; speed, parity and flow control stay.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    tio.c_cflag |= static_cast<tcflag_t>(CS8 | CREAD | CLOCAL);
    // With VMIN 1 a non-blocking read of an empty port fails with EAGAIN,
    // so that a read of 0 bytes means the other end hung up (VMIN 0 would
    // make both look alike).
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        return false;
    }
    link.fd_plus_one = fd + 1;
    return true;
}

void close_link(Link& link) {
    if (link.fd_plus_one != 0) {
        const int fd = fd_of(link);
        // The tty may outlive this descriptor (another process can hold it);
        // leave it open to others again.
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
    link = Link{};
}

void write_bytes(Link& link, const unsigned char* data, unsigned int count) {
    if (!link_is_open(link) || data == nullptr) return;
    const int fd = fd_of(link);
    unsigned int done = 0;
    while (done < count) {
        const ssize_t n = write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<unsigned int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int r = poll(&p, 1, kWriteStallMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;  // the port has stopped taking data
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                link.failed = 1;
                return;
            }
            continue;
        }
        link.failed = 1;  // EIO: the other end is gone
        return;
    }
}

void transmit_break(Link& link) {
    const unsigned char brk = 0x03;
    write_bytes(link, &brk, 1);
}

void purge_receive(Link& link) {
    if (!link_is_open(link)) return;
    tcflush(fd_of(link), TCIFLUSH);
}

bool begin_read(Link& link, unsigned char* buffer) {
    if (!link_is_open(link) || buffer == nullptr || link.failed != 0) {
        link.failed = 1;
        cancel(link);
        return false;
    }
    link.target = buffer;
    link.got = 0;
    link.pending = 1;
    return true;
}

bool finish_read(Link& link, int timeout_ms, unsigned int* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!link_is_open(link) || link.pending == 0) return false;
    const std::int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        if (pump(link)) {
            collect(link, transferred);
            return true;
        }
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const std::int64_t left = deadline - monotonic_ms();
            if (left <= 0) break;
            wait_ms = static_cast<int>(left);
        }
        pollfd p{fd_of(link), POLLIN, 0};
        const int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            link.failed = 1;
            continue;  // completes with the bytes so far
        }
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0)
            link.failed = 1;
    }
    cancel(link);
    return false;
}

int wait_any(Link* const* links, int count) {
    if (count < 0 || count > kMaxWaitLinks || (count > 0 && links == nullptr)) return kWaitFailed;
    pollfd fds[kMaxWaitLinks + 1];
    int index_of[kMaxWaitLinks + 1];
    for (;;) {
        const int wfd = wake_fd.load();
        if (wfd >= 0) {
            pollfd p{wfd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) return kWaitWoken;
        }
        int lowest = -1;
        int n = 0;
        if (wfd >= 0) {
            fds[n] = pollfd{wfd, POLLIN, 0};
            index_of[n++] = -1;
        }
        for (int i = 0; i < count; ++i) {
            Link* link = links[i];
            if (link == nullptr || link->pending == 0 || !link_is_open(*link)) continue;
            if (pump(*link)) {
                if (lowest < 0) lowest = i;
                continue;
            }
            fds[n] = pollfd{fd_of(*link), POLLIN, 0};
            index_of[n++] = i;
        }
        if (lowest >= 0) return lowest;
        if (n == 0) return kWaitFailed;  // nothing that could ever end the wait
        const int r = poll(fds, static_cast<nfds_t>(n), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        for (int k = 0; k < n; ++k) {
            if (index_of[k] < 0) continue;
            const short ev = fds[k].revents;
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ev & POLLIN) == 0) {
                Link* link = links[index_of[k]];
                pump(*link);
                link->failed = 1;
            }
        }
    }
}

bool wake_init() {
    if (wake_fd.load() >= 0) {
        reset_wake();
        return true;
    }
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    int expected = -1;
    if (!wake_fd.compare_exchange_strong(expected, fd)) close(fd);
    return true;
}

void wake() {
    const int fd = wake_fd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void reset_wake() {
    const int fd = wake_fd.load();
    if (fd < 0) return;
    std::uint64_t value = 0;
    while (read(fd, &value, sizeof value) > 0 || errno == EINTR) {
    }
}

void wake_close() {
    const int fd = wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

}  // namespace platform
