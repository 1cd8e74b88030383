// Serial link on a POSIX tty: exclusive raw open, writes, and the reads of
// the event loop: an epoll set of every link with an armed read, a read() of
// at most what the caller asked for once the port is ready, and an eventfd
// that wakes the wait.
#include "platform/posix/posix_platform.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kMaxEvents = 64;

std::atomic<int> wake_fd{-1};
std::atomic<int> epoll_fd{-1};

int fd_of(const Link& link) { return link.fd_plus_one - 1; }

void disarm(Link& link) {
    link.pending = 0;
    link.want = 0;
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
        const int efd = epoll_fd.load();
        if (link.watched != 0 && efd >= 0) epoll_ctl(efd, EPOLL_CTL_DEL, fd, nullptr);
        // The tty may outlive this descriptor (another process can hold it);
        // leave it open to others again.
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
    link = Link{};
}

void abandon_link(Link& link) {
    // No TIOCNXCL, no flush, no epoll change: the parent's port is the same
    // tty, and the wait set is the parent's too.
    if (link.fd_plus_one != 0) close(fd_of(link));
    link = Link{};
}

int poll_write(Link& link) {
    if (link.out_done >= link.out_count) {
        link.out_count = link.out_done = 0;
        return 1;
    }
    if (!link_is_open(link) || link.failed != 0) return -1;
    for (;;) {
        const ssize_t n = write(fd_of(link), link.out + link.out_done, link.out_count - link.out_done);
        if (n > 0) {
            link.out_done += static_cast<unsigned int>(n);
            if (link.out_done < link.out_count) continue;
            link.out_count = link.out_done = 0;
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // the port is full for now
        link.failed = 1;  // EIO: the other end is gone
        return -1;
    }
}

bool begin_write(Link& link, const unsigned char* data, unsigned int count) {
    if (!link_is_open(link) || data == nullptr) return false;
    if (link.out_done > 0) {
        std::memmove(link.out, link.out + link.out_done, link.out_count - link.out_done);
        link.out_count -= link.out_done;
        link.out_done = 0;
    }
    if (count > sizeof link.out - link.out_count) {
        link.failed = 1;  // more than a few commands behind: the port takes nothing
        return false;
    }
    std::memcpy(link.out + link.out_count, data, count);
    link.out_count += count;
    return poll_write(link) >= 0;
}

void transmit_break(Link& link) {
    if (!link_is_open(link)) return;
    // Output not yet sent is of no use to a device that is being reset.
    tcflush(fd_of(link), TCOFLUSH);
    link.out_count = link.out_done = 0;
    const unsigned char brk = 0x03;
    begin_write(link, &brk, 1);
}

void purge_receive(Link& link) {
    if (!link_is_open(link)) return;
    tcflush(fd_of(link), TCIFLUSH);
}

bool begin_read(Link& link, unsigned char* buffer, unsigned int want) {
    if (!link_is_open(link) || buffer == nullptr || want == 0 || link.failed != 0) {
        link.failed = 1;
        disarm(link);
        return false;
    }
    link.target = buffer;
    link.want = want;
    link.pending = 1;
    return true;
}

int take_read(Link& link) {
    if (!link_is_open(link) || link.pending == 0) return link.failed != 0 ? -1 : 0;
    for (;;) {
        const ssize_t n = read(fd_of(link), link.target, link.want);
        if (n > 0) {
            disarm(link);
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // read() == 0 (hang-up) or EIO and friends: the port will deliver no more.
        link.failed = 1;
        disarm(link);
        return -1;
    }
}

unsigned int cancel_read(Link& link) {
    disarm(link);
    return 0;  // bytes are only ever placed by take_read, which reports them
}

bool loop_init() {
    if (epoll_fd.load() < 0) {
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) return false;
        int expected = -1;
        if (!epoll_fd.compare_exchange_strong(expected, fd)) close(fd);
    }
    if (wake_fd.load() < 0) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return false;
        int expected = -1;
        if (!wake_fd.compare_exchange_strong(expected, fd)) {
            close(fd);
        } else {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = nullptr;  // the wake-up
            epoll_ctl(epoll_fd.load(), EPOLL_CTL_ADD, fd, &event);
        }
    }
    return true;
}

void loop_close() {
    const int wfd = wake_fd.exchange(-1);
    if (wfd >= 0) close(wfd);
    const int efd = epoll_fd.exchange(-1);
    if (efd >= 0) close(efd);
}

void abandon_loop() {
    // Closing a copy takes nothing out of the parent's wait set, and nothing
    // is written to its wake-up.
    const int wfd = wake_fd.exchange(-1);
    if (wfd >= 0) close(wfd);
    const int efd = epoll_fd.exchange(-1);
    if (efd >= 0) close(efd);
}

namespace {
constexpr unsigned int kWatchedArmed = 1;  // in the set, reporting input
constexpr unsigned int kWatchedIdle = 2;   // in the set, reporting nothing
char watcher_tag;                          // epoll data of the hot-plug watcher
}  // namespace

bool loop_watch(int fd) {
    const int efd = epoll_fd.load();
    if (efd < 0 || fd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &watcher_tag;
    return epoll_ctl(efd, EPOLL_CTL_ADD, fd, &event) == 0 || errno == EEXIST;
}

void loop_unwatch(int fd) {
    const int efd = epoll_fd.load();
    if (efd >= 0 && fd >= 0) epoll_ctl(efd, EPOLL_CTL_DEL, fd, nullptr);
}

int wait_links(Link* const* links, int count, int timeout_ms, int* ready, int max_ready,
               bool* woken) {
    *woken = false;
    const int efd = epoll_fd.load();
    if (efd < 0 || count < 0 || (count > 0 && links == nullptr)) return kWaitFailed;
    // A link joins the set when first seen armed; closing its descriptor
    // takes it out again. A link without an armed read stays in the set
    // with no events, so that bytes waiting on it do not end every wait
    // at once; the mask changes only when the link is armed or disarmed.
    for (int i = 0; i < count; ++i) {
        Link* link = links[i];
        if (link == nullptr || !link_is_open(*link)) continue;
        const unsigned int wanted = link->pending != 0 ? kWatchedArmed : kWatchedIdle;
        if (link->watched == wanted || (link->watched == 0 && wanted == kWatchedIdle)) continue;
        epoll_event event{};
        event.events = wanted == kWatchedArmed ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        event.data.ptr = link;
        int done = epoll_ctl(efd, link->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_of(*link), &event);
        if (done != 0 && errno == EEXIST) done = epoll_ctl(efd, EPOLL_CTL_MOD, fd_of(*link), &event);
        if (done == 0) link->watched = wanted;
    }
    epoll_event events[kMaxEvents];
    const std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int left = -1;
        if (deadline >= 0) {
            const std::int64_t now = monotonic_ms();
            left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int n = epoll_wait(efd, events, kMaxEvents, left);
        if (n < 0) {
            if (errno != EINTR) return kWaitFailed;
            continue;
        }
        int found = 0;
        for (int k = 0; k < n; ++k) {
            Link* link = static_cast<Link*>(events[k].data.ptr);
            if (link == nullptr || events[k].data.ptr == &watcher_tag) {
                *woken = true;  // the wake-up, or news of the watcher
                continue;
            }
            if (link->pending == 0) {
                // A hang-up or error is reported even with no events asked
                // for: drop the link from the set until it is armed again,
                // when its read meets the condition.
                if (link_is_open(*link)) epoll_ctl(efd, EPOLL_CTL_DEL, fd_of(*link), nullptr);
                link->watched = 0;
                continue;
            }
            for (int i = 0; i < count && found < max_ready; ++i) {
                if (links[i] == link) {
                    ready[found++] = i;
                    break;
                }
            }
        }
        if (found > 0 || *woken || n == 0 || left == 0) return found;
    }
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

}  // namespace platform
