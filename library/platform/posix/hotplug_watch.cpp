// The hot-plug watcher on Linux: kernel uevents of the tty subsystem from a
// NETLINK_KOBJECT_UEVENT socket, and inotify on the directory of every listed
// port name. Both descriptors sit in one epoll set of their own, whose
// descriptor is in the event loop's wait set: the loop wakes when either has
// news and takes it with watcher_take().
//
// A uevent names the tty as the kernel created it (DEVNAME=ttyACM0, relative
// to /dev). An inotify event names an entry of a watched directory: a node or
// link created, renamed into place (a re-pointed symbolic link is renamed
// over the old one), given new permissions (udev sets them up after the node
// exists), or removed.
#include "platform/posix/posix_platform.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kMaxWatchedNames = 64;
constexpr int kMaxDirectories = 16;
constexpr int kQueue = 64;
constexpr std::size_t kNameRoom = sizeof(PortChange{}.name);
constexpr std::uint32_t kAppearMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kVanishMask = IN_DELETE | IN_MOVED_FROM;

struct Directory {
    int wd;
    char prefix[kNameRoom];  // "shm/" for /dev/shm, "" for /dev itself
};

struct Watcher {
    bool started = false;
    bool covered = false;  // what watcher_start() answered
    int set_fd = -1;     // the epoll set of the two below
    int uevent_fd = -1;
    int inotify_fd = -1;
    char names[kMaxWatchedNames][kNameRoom] = {};
    int name_count = 0;
    Directory directories[kMaxDirectories] = {};
    int directory_count = 0;
    PortChange queue[kQueue] = {};
    int queued = 0;
    bool overflow = false;
};

Watcher watcher;
std::mutex watcher_mutex;  // the loop's thread and a stop from another

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void push(PortChange::Kind kind, const char* name) {
    if (watcher.queued >= kQueue) {
        watcher.overflow = true;  // reported as one rescan
        return;
    }
    const std::size_t length = std::strlen(name);
    if (length >= kNameRoom) return;
    PortChange& change = watcher.queue[watcher.queued++];
    change = PortChange{};
    change.kind = kind;
    std::memcpy(change.name, name, length);
}

bool listed(const char* name) {
    for (int i = 0; i < watcher.name_count; ++i) {
        if (std::strcmp(watcher.names[i], name) == 0) return true;
    }
    return false;
}

// Watches the directory holding the listed `name`; false when it cannot.
bool watch_directory_of(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::size_t prefix_length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
    for (int i = 0; i < watcher.directory_count; ++i) {
        const Directory& d = watcher.directories[i];
        if (std::strlen(d.prefix) == prefix_length && std::strncmp(d.prefix, name, prefix_length) == 0) return true;
    }
    if (watcher.directory_count >= kMaxDirectories) return false;
    char path[5 + kNameRoom] = "/dev/";
    std::strncat(path, name, prefix_length);
    const int wd = inotify_add_watch(watcher.inotify_fd, path, kAppearMask | kVanishMask | IN_ONLYDIR);
    if (wd < 0) return false;
    Directory& d = watcher.directories[watcher.directory_count++];
    d.wd = wd;
    std::memset(d.prefix, 0, sizeof d.prefix);
    std::memcpy(d.prefix, name, prefix_length);
    return true;
}

const Directory* directory_of(int wd) {
    for (int i = 0; i < watcher.directory_count; ++i) {
        if (watcher.directories[i].wd == wd) return &watcher.directories[i];
    }
    return nullptr;
}

bool open_uevents() {
    watcher.uevent_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (watcher.uevent_fd < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own announcements
    if (bind(watcher.uevent_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_fd(watcher.uevent_fd);
        return false;
    }
    return true;
}

void read_uevents() {
    char data[8192];
    for (;;) {
        sockaddr_nl sender{};
        iovec part{data, sizeof data - 1};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(watcher.uevent_fd, &message, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) watcher.overflow = true;  // the kernel dropped some
            return;
        }
        // Only the kernel (port id 0) speaks for devices; anything else is ignored.
        if (message.msg_namelen != sizeof sender || sender.nl_pid != 0 ||
            (message.msg_flags & MSG_TRUNC) != 0) {
            continue;
        }
        PortChange change{};
        if (!parse_uevent(data, static_cast<std::size_t>(n), change)) continue;
        if (watcher.name_count > 0 && !listed(change.name)) continue;
        push(change.kind, change.name);
    }
}

void read_inotify() {
    alignas(inotify_event) char data[4096];
    for (;;) {
        const ssize_t n = read(watcher.inotify_fd, data, sizeof data);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(data + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
                watcher.overflow = true;  // news lost, or a directory went away
                continue;
            }
            const Directory* directory = directory_of(event->wd);
            if (directory == nullptr || event->len == 0) continue;
            char name[kNameRoom * 2] = {};
            std::strncpy(name, directory->prefix, kNameRoom);
            std::strncat(name, event->name, kNameRoom);
            if (!listed(name)) continue;
            push((event->mask & kVanishMask) != 0 ? PortChange::vanished : PortChange::appeared, name);
        }
    }
}

}  // namespace

bool parse_uevent(const char* data, std::size_t length, PortChange& change) {
    if (data == nullptr || length == 0) return false;
    // The header "ACTION@DEVPATH" comes first; udev's own messages begin
    // "libudev" and are not for us.
    if (std::memchr(data, '@', strnlen(data, length)) == nullptr) return false;
    const char* action = nullptr;
    const char* subsystem = nullptr;
    const char* devname = nullptr;
    for (std::size_t at = strnlen(data, length) + 1; at < length;) {
        const char* field = data + at;
        const std::size_t field_length = strnlen(field, length - at);
        if (at + field_length >= length) break;  // not terminated: ignored
        if (std::strncmp(field, "ACTION=", 7) == 0) action = field + 7;
        if (std::strncmp(field, "SUBSYSTEM=", 10) == 0) subsystem = field + 10;
        if (std::strncmp(field, "DEVNAME=", 8) == 0) devname = field + 8;
        at += field_length + 1;
    }
    if (action == nullptr || subsystem == nullptr || devname == nullptr) return false;
    if (std::strcmp(subsystem, "tty") != 0) return false;
    change = PortChange{};
    if (std::strcmp(action, "add") == 0) {
        change.kind = PortChange::appeared;
    } else if (std::strcmp(action, "remove") == 0) {
        change.kind = PortChange::vanished;
    } else {
        return false;
    }
    if (std::strncmp(devname, "/dev/", 5) == 0) devname += 5;
    if (std::strlen(devname) >= kNameRoom || !port_name_is_safe(devname)) return false;
    std::strcpy(change.name, devname);
    return true;
}

bool watcher_start(const char* const* names, int count) {
    std::lock_guard<std::mutex> guard(watcher_mutex);
    if (watcher.started) return watcher.covered;
    watcher = Watcher{};
    watcher.started = true;
    watcher.set_fd = epoll_create1(EPOLL_CLOEXEC);
    if (watcher.set_fd < 0) return false;  // stays started, covering nothing
    bool covered = true;
    if (count > 0) {
        watcher.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watcher.inotify_fd < 0) covered = false;
        for (int i = 0; i < count && watcher.name_count < kMaxWatchedNames; ++i) {
            const char* name = names[i];
            if (name == nullptr || std::strlen(name) >= kNameRoom || !port_name_is_safe(name)) continue;
            std::strcpy(watcher.names[watcher.name_count++], name);
            if (watcher.inotify_fd < 0 || !watch_directory_of(name)) covered = false;
        }
        if (watcher.name_count < count) covered = false;
    }
    // Uevents add devices that come and go under their own names; for
    // listed names the directories are what counts.
    const bool uevents = open_uevents();
    if (count == 0 && !uevents) covered = false;
    for (int fd : {watcher.uevent_fd, watcher.inotify_fd}) {
        if (fd < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(watcher.set_fd, EPOLL_CTL_ADD, fd, &event) != 0) covered = false;
    }
    const bool woken = loop_watch(watcher.set_fd);  // partial news is news too
    watcher.covered = covered && woken;
    return watcher.covered;
}

int watcher_take(PortChange* out, int max) {
    std::lock_guard<std::mutex> guard(watcher_mutex);
    if (!watcher.started || out == nullptr || max <= 0) return 0;
    if (watcher.uevent_fd >= 0) read_uevents();
    if (watcher.inotify_fd >= 0) read_inotify();
    int taken = 0;
    if (watcher.overflow) {
        out[taken] = PortChange{};
        out[taken++].kind = PortChange::rescan;
        watcher.overflow = false;
    }
    const int moved = watcher.queued < max - taken ? watcher.queued : max - taken;
    for (int i = 0; i < moved; ++i) out[taken++] = watcher.queue[i];
    std::memmove(watcher.queue, watcher.queue + moved, sizeof(PortChange) * static_cast<std::size_t>(watcher.queued - moved));
    watcher.queued -= moved;
    return taken;
}

void watcher_stop() {
    std::lock_guard<std::mutex> guard(watcher_mutex);
    if (!watcher.started) return;
    loop_unwatch(watcher.set_fd);
    close_fd(watcher.uevent_fd);
    close_fd(watcher.inotify_fd);
    close_fd(watcher.set_fd);
    watcher.started = false;
}

void abandon_watcher() {
    // The child's one thread: a lock that another thread of the parent held
    // at the fork is never released here, so the lock starts afresh.
    new (&watcher_mutex) std::mutex;
    close_fd(watcher.uevent_fd);
    close_fd(watcher.inotify_fd);
    close_fd(watcher.set_fd);
    watcher.started = false;
    watcher.queued = 0;
}

}  // namespace platform
