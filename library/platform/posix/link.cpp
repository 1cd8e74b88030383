// Serial link on a POSIX tty: exclusive raw open (of a node reached safely,
// its settings put back at close), writes, and the reads of
// the event loop: an epoll set of every link with an armed read, a read() of
// at most what the caller asked for once the port is ready, and an eventfd
// that wakes the wait.
#include "platform/posix/posix_platform.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

namespace {

static_assert(sizeof(termios) <= sizeof(Link::saved_settings), "the saved settings do not fit the link");

constexpr int kMaxLinksFollowed = 16;
constexpr std::size_t kWalkBytes = 1024;

void set_problem(LinkOpenProblem* problem, LinkOpenProblem::Kind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void set_problem(LinkOpenProblem* problem, LinkOpenProblem::Kind kind, const char* format, ...) {
    if (problem == nullptr) return;
    problem->kind = kind;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(problem->text, sizeof problem->text, format, arguments);
    va_end(arguments);
}

void set_errno_problem(LinkOpenProblem* problem, int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            set_problem(problem, LinkOpenProblem::missing, "%s", std::strerror(error));
            break;
        case EACCES:
        case EPERM:
            set_problem(problem, LinkOpenProblem::denied, "%s", std::strerror(error));
            break;
        case EBUSY:
        case EWOULDBLOCK:
            set_problem(problem, LinkOpenProblem::in_use, "%s", "");
            break;
        case ENOTDIR:
        case ENOTTY:
            set_problem(problem, LinkOpenProblem::not_terminal, "not a serial port");
            break;
        default:
            set_problem(problem, LinkOpenProblem::failed, "%s", std::strerror(error));
            break;
    }
}

// Others than root and this process's user may change the directory's entries.
bool writable_by_others(const struct stat& directory) {
    if ((directory.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
    return directory.st_uid != 0 && directory.st_uid != geteuid();
}

bool ours_or_roots(const struct stat& entry) { return entry.st_uid == 0 || entry.st_uid == geteuid(); }

// Where a walk of a port's name has come: the directory reached, and what
// is left of the name.
struct Walk {
    int directory = -1;
    struct stat directory_stat {};
    char pending[kWalkBytes];
    int links_followed = 0;
};

// The walk goes on from the root directory; false with the problem set.
bool walk_from_root(Walk& walk, LinkOpenProblem* problem) {
    walk.directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (walk.directory < 0) {
        set_errno_problem(problem, errno);
        return false;
    }
    fstat(walk.directory, &walk.directory_stat);
    return true;
}

// The entry `component` of the directory reached, without following it,
// and what it is (`entry_stat`). In a directory that others can write it
// must belong to root or to us. Returns its descriptor, or -1 with the
// problem set and the directory closed.
int look_at(Walk& walk, const char* component, struct stat& entry_stat, LinkOpenProblem* problem) {
    const int entry = openat(walk.directory, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) {
        set_errno_problem(problem, errno);
        close(walk.directory);
        return -1;
    }
    if (fstat(entry, &entry_stat) != 0) {
        set_errno_problem(problem, errno);
        close(entry);
        close(walk.directory);
        return -1;
    }
    if (writable_by_others(walk.directory_stat) && !ours_or_roots(entry_stat)) {
        set_problem(problem, LinkOpenProblem::unsafe,
                    "\"%.60s\" lies in a directory other users can write and belongs to user %u, not to root "
                    "or to this process's user",
                    component, static_cast<unsigned>(entry_stat.st_uid));
        close(entry);
        close(walk.directory);
        return -1;
    }
    return entry;
}

// The symbolic link `entry` (closed here) is read: its target, then `rest`,
// is what is left to walk; an absolute target is walked from the root. False
// with the problem set and the directory closed.
bool follow_link(Walk& walk, int entry, const char* rest, LinkOpenProblem* problem) {
    char target[kWalkBytes];
    const ssize_t length = readlinkat(entry, "", target, sizeof target - 1);
    close(entry);
    if (length <= 0 || ++walk.links_followed > kMaxLinksFollowed) {
        set_errno_problem(problem, length <= 0 ? errno : ELOOP);
        close(walk.directory);
        return false;
    }
    target[length] = '\0';
    char next[kWalkBytes];
    const int written = std::snprintf(next, sizeof next, "%s%s%s", target, rest != nullptr ? "/" : "",
                                      rest != nullptr ? rest : "");
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof next) {
        set_errno_problem(problem, ENAMETOOLONG);
        close(walk.directory);
        return false;
    }
    std::memcpy(walk.pending, next, static_cast<std::size_t>(written) + 1);
    if (target[0] == '/') {
        close(walk.directory);
        return walk_from_root(walk, problem);
    }
    return true;
}

// The last name, `component` of `directory` (closed here), looked at as
// `entry_stat`: opened, without following a link, when it is a character
// device, and checked to be the node that was looked at. Returns the open
// descriptor, or -1 with the problem set.
int open_node(int directory, const char* component, const struct stat& entry_stat, LinkOpenProblem* problem) {
    if (!S_ISCHR(entry_stat.st_mode)) {
        set_problem(problem, LinkOpenProblem::not_terminal, "not a serial port (not a character device)");
        close(directory);
        return -1;
    }
    const int fd = openat(directory, component, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    const int open_error = errno;
    close(directory);
    if (fd < 0) {
        set_errno_problem(problem, open_error);
        if (problem != nullptr) problem->device = static_cast<std::uint64_t>(entry_stat.st_rdev);
        return -1;
    }
    struct stat opened{};
    if (fstat(fd, &opened) != 0 || opened.st_dev != entry_stat.st_dev || opened.st_ino != entry_stat.st_ino) {
        set_problem(problem, LinkOpenProblem::unsafe, "the name changed while it was opened");
        close(fd);
        return -1;
    }
    return fd;
}

// Opens "/dev/" + name one step at a time, each step relative to the
// directory reached so far and never following a link by itself: a symbolic
// link is read and its target walked the same way. In a directory that
// others can write, a link, directory or node is used only when it belongs
// to root or to us (else someone could point a name of ours at any tty).
// The node must be a character device; it is opened without following a
// link and checked to be the node that was looked at. Returns the open
// descriptor, or -1 with the problem set.
int open_port_node(const char* name, LinkOpenProblem* problem) {
    Walk walk;
    std::snprintf(walk.pending, sizeof walk.pending, "dev/%s", name);
    if (!walk_from_root(walk, problem)) return -1;
    for (;;) {
        char* component = walk.pending;
        while (*component == '/') ++component;
        if (*component == '\0') {
            close(walk.directory);
            set_problem(problem, LinkOpenProblem::not_terminal, "not a serial port (a directory)");
            return -1;
        }
        char* rest = std::strchr(component, '/');
        if (rest != nullptr) *rest++ = '\0';
        if (std::strcmp(component, ".") == 0) {
            std::memmove(walk.pending, rest != nullptr ? rest : "", rest != nullptr ? std::strlen(rest) + 1 : 1);
            continue;
        }
        struct stat entry_stat{};
        const int entry = look_at(walk, component, entry_stat, problem);
        if (entry < 0) return -1;
        if (S_ISLNK(entry_stat.st_mode)) {
            if (!follow_link(walk, entry, rest, problem)) return -1;
            continue;
        }
        const bool last = rest == nullptr || rest[std::strspn(rest, "/")] == '\0';
        if (S_ISDIR(entry_stat.st_mode) && !last) {
            close(walk.directory);
            walk.directory = entry;
            walk.directory_stat = entry_stat;
            std::memmove(walk.pending, rest, std::strlen(rest) + 1);
            continue;
        }
        close(entry);
        if (!last) {
            set_errno_problem(problem, ENOTDIR);
            close(walk.directory);
            return -1;
        }
        return open_node(walk.directory, component, entry_stat, problem);
    }
}

}  // namespace

bool open_link(Link& link, const char* name, LinkOpenProblem* problem) {
    // A link still open is closed first: dropped as it is, its descriptor
    // would stay open with its lock, and the port in use for good.
    close_link(link);
    if (problem != nullptr) *problem = LinkOpenProblem{};
    if (!port_name_is_safe(name)) {
        set_problem(problem, LinkOpenProblem::bad_name, "a port name is relative to /dev, without \"..\"");
        return false;
    }
    const int fd = open_port_node(name, problem);
    if (fd < 0) return false;
    struct stat node{};
    fstat(fd, &node);
    if (problem != nullptr) problem->device = static_cast<std::uint64_t>(node.st_rdev);
    // The settings as found, before anything else: nothing is written to a
    // node that is not a terminal.
    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        set_problem(problem, LinkOpenProblem::not_terminal, "not a serial port (not a terminal)");
        close(fd);
        return false;
    }
    // Exclusive use: flock keeps out other cooperating openers, root
    // included; TIOCEXCL keeps out everyone else who is not root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        set_errno_problem(problem, errno);
        close(fd);
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        set_errno_problem(problem, errno);
        close(fd);
        return false;
    }
    termios tio = found;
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
        set_errno_problem(problem, errno);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return false;
    }
    std::memcpy(link.saved_settings, &found, sizeof found);
    link.settings_saved = 1;
    link.fd_plus_one = fd + 1;
    return true;
}

bool find_port_holder(const LinkOpenProblem& problem, char* out, std::size_t bytes) {
    if (bytes == 0) return false;
    out[0] = '\0';
    if (problem.device == 0) return false;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    const long self = static_cast<long>(getpid());
    std::size_t used = 0;
    int found = 0;
    bool self_holds = false;
    while (dirent* process = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || end == nullptr || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* descriptors = opendir(path);
        if (descriptors == nullptr) continue;  // gone, or not ours to look at
        bool holds = false;
        while (dirent* descriptor = readdir(descriptors)) {
            if (descriptor->d_name[0] == '.') continue;
            char fd_path[300];
            std::snprintf(fd_path, sizeof fd_path, "/proc/%ld/fd/%s", pid, descriptor->d_name);
            struct stat target{};
            if (stat(fd_path, &target) == 0 && S_ISCHR(target.st_mode) &&
                static_cast<std::uint64_t>(target.st_rdev) == problem.device) {
                holds = true;
                break;
            }
        }
        closedir(descriptors);
        if (!holds) continue;
        if (pid == self) {
            // Told only when no other process holds it: this process may
            // keep the port open for its own reasons (without locking it).
            self_holds = true;
            continue;
        }
        char command[32] = "?";
        std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        const int comm = open(path, O_RDONLY | O_CLOEXEC);
        if (comm >= 0) {
            const ssize_t n = read(comm, command, sizeof command - 1);
            close(comm);
            command[n > 0 ? n : 0] = '\0';
            if (char* newline = std::strchr(command, '\n')) *newline = '\0';
            if (command[0] == '\0') std::strcpy(command, "?");
        }
        const int written =
            std::snprintf(out + used, bytes - used, "%s%s, pid %ld", found > 0 ? "; " : "", command, pid);
        if (written < 0 || used + static_cast<std::size_t>(written) >= bytes) break;
        used += static_cast<std::size_t>(written);
        ++found;
    }
    closedir(processes);
    if (found == 0 && self_holds) {
        std::snprintf(out, bytes, "this process, pid %ld", self);
        return true;
    }
    return found > 0;
}

void close_link(Link& link) {
    if (link.fd_plus_one != 0) {
        const int fd = fd_of(link);
        const int efd = epoll_fd.load();
        if (link.watched != 0 && efd >= 0) epoll_ctl(efd, EPOLL_CTL_DEL, fd, nullptr);
        // The terminal as it was found: a port that outlives this
        // descriptor (another process can hold it) is not left raw.
        if (link.settings_saved != 0) {
            termios found{};
            std::memcpy(&found, link.saved_settings, sizeof found);
            tcsetattr(fd, TCSANOW, &found);
        }
        // Leave it open to others again.
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
    link = Link{};
}

void keep_line_settings(Link& link) { link.settings_saved = 0; }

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
