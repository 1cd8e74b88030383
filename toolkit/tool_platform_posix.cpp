// The toolkit's platform section for POSIX; the kernel feed is Linux's.
#include "tool_platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/random.h>
#endif

namespace toolkit::os {

namespace {

// Does nothing but store to the lock-free flag, since little else is allowed inside a signal
// handler.
extern "C" void on_stop_signal(int) { g_stop_requested = 1; }

#if defined(__linux__)
// RNDADDENTROPY on an open /dev/random; POLLOUT on it means that the kernel
// wants entropy (its pool fell below write_wakeup_threshold).
class RandomDeviceSink : public EntropySink {
public:
    // Takes ownership of the descriptor, which the destructor closes; copying is deleted because
    // two sinks would close the same one.
    explicit RandomDeviceSink(int fd) : fd_(fd) {}
    ~RandomDeviceSink() override {
        wipe();
        close(fd_);
    }
    RandomDeviceSink(const RandomDeviceSink&) = delete;
    RandomDeviceSink& operator=(const RandomDeviceSink&) = delete;

    Wait wait_until_wanted(int timeout_ms) override {
        pollfd request{fd_, POLLOUT, 0};
        const int ready = poll(&request, 1, timeout_ms);
        // A signal that interrupts the wait counts as not yet, so the feed loop comes round and
        // looks at the stop flag instead of reporting a failed sink.
        if (ready < 0) return errno == EINTR ? Wait::not_yet : Wait::failed;
        if (ready == 0) return Wait::not_yet;
        // Error bits are tested first, since they can arrive together with POLLOUT.
        if ((request.revents & (POLLERR | POLLNVAL)) != 0) return Wait::failed;
        return (request.revents & POLLOUT) != 0 ? Wait::wanted : Wait::not_yet;
    }

    int add(const unsigned char* data, int count, int bits) override {
        // storage_ has room for kFeedBlockBytes after the header, so a larger count would write
        // past its end.
        if (count < 0 || count > kFeedBlockBytes) return EINVAL;
        auto* info = reinterpret_cast<rand_pool_info*>(storage_);
        info->entropy_count = bits;
        info->buf_size = count;
        // The ioctl expects the bytes directly behind the two header fields, in one piece of
        // memory.
        std::memcpy(storage_ + sizeof(rand_pool_info), data, static_cast<std::size_t>(count));
        const int error = ioctl(fd_, RNDADDENTROPY, info) == 0 ? 0 : errno;
        wipe();
        return error;
    }

private:
    void wipe() {
        volatile unsigned char* p = storage_;
        for (std::size_t i = 0; i < sizeof storage_; ++i) p[i] = 0;
    }

    int fd_;
    // Aligned for the header, because add treats the start of these raw bytes as a rand_pool_info.
    alignas(rand_pool_info) unsigned char storage_[sizeof(rand_pool_info) + kFeedBlockBytes] = {};
};
#endif

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    // The flags stay zero, without SA_RESTART, so a read or write blocked when the signal comes
    // fails with EINTR instead of being resumed.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::unique_ptr<EntropySink> open_kernel_sink(std::string& problem, bool& not_permitted) {
    not_permitted = false;
#if defined(__linux__)
    const int fd = open("/dev/random", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        not_permitted = errno == EACCES || errno == EPERM;
        problem = std::string("cannot open /dev/random: ") + std::strerror(errno);
        return nullptr;
    }
    // An empty addition tells at once whether the ioctl is permitted.
    rand_pool_info empty{};
    if (ioctl(fd, RNDADDENTROPY, &empty) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        not_permitted = error == EPERM || error == EACCES;
        problem = not_permitted ? "feeding the kernel needs CAP_SYS_ADMIN (run as root or with that capability)"
                                : std::string("RNDADDENTROPY on /dev/random failed: ") + std::strerror(error);
        return nullptr;
    }
    // From here on the sink owns the descriptor.
    return std::make_unique<RandomDeviceSink>(fd);
#else
    problem = "feeding the kernel is supported on Linux only";
    return nullptr;
#endif
}

}  // namespace toolkit::os
