// Threads, sleeping, the UTC clock and the OS's cryptographic generator.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {
namespace {

// Provides POSIX threads, sleeping, clocks and random bytes. A started thread is described by a
// heap record whose address is the caller's opaque handle: start_thread allocates it, thread_main
// runs the entry from it and join_thread frees it. Random bytes come from an installed hook or
// else from getrandom(), with /dev/urandom as the fallback. The hook pointer is the only global
// state here.
struct Thread {
    pthread_t id;
    ThreadEntry entry;
    void* argument;
};

void* thread_main(void* raw) {
    Thread* thread = static_cast<Thread*>(raw);
    thread->entry(thread->argument);
    return nullptr;
}

// /dev/urandom for kernels without getrandom(); returns false on failure.
bool fill_from_urandom(unsigned char* out, std::size_t count) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, out + done, count - done);
        if (n > 0) {
            // A short read is normal, so the loop asks for the rest. End of file counts as
            // failure, while an interrupted read is repeated.
            done += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

void* start_thread(ThreadEntry entry, void* argument) {
    if (entry == nullptr) return nullptr;
    Thread* thread = new (std::nothrow) Thread{};
    if (thread == nullptr) return nullptr;
    thread->entry = entry;
    thread->argument = argument;
    // The record must be filled in before this call, since the new thread may read entry and
    // argument at once.
    if (pthread_create(&thread->id, nullptr, thread_main, thread) != 0) {
        delete thread;
        return nullptr;
    }
#if defined(__linux__)
    pthread_setname_np(thread->id, "vornak");  // how tools such as top show it
#endif
    return thread;
}

// Blocks until the entry returns, then frees the record, so a handle may be joined only once.
void join_thread(void* handle) {
    if (handle == nullptr) return;
    Thread* thread = static_cast<Thread*>(handle);
    pthread_join(thread->id, nullptr);
    delete thread;
}

void abandon_thread(void* /*handle*/) {
    // Its few bytes stay: after a raw fork system call a thread of the
    // parent may have held the allocator's lock, which nothing releases here.
}

void sleep_ms(unsigned int milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep stores the unslept time in `left`, so the next round
    // sleeps only the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down to whole milliseconds: 2 s and 3,999,999 ns give 2003.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

UtcTime utc_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return UtcTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

namespace {

using RandomFillHook = bool (*)(unsigned char* out, std::size_t count);
std::atomic<RandomFillHook> g_random_fill_hook{nullptr};

bool os_random_fill(unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Keeps the bytes already delivered: with 10 of 32 done, the fallback fills the other 22.
        return fill_from_urandom(out + done, count - done);
    }
    return true;
}

}  // namespace

void set_random_fill_hook(bool (*hook)(unsigned char* out, std::size_t count)) { g_random_fill_hook.store(hook); }

bool random_fill(unsigned char* out, std::size_t count) {
    if (out == nullptr) return count == 0;
    if (const RandomFillHook hook = g_random_fill_hook.load(std::memory_order_relaxed)) {
        return hook(out, count);
    }
    return os_random_fill(out, count);
}

// Bypasses the hook of random_fill. The first byte is the lowest, so 1, 2, 0, 0 give 513; on
// failure `value` stays 0.
bool random_u32(std::uint32_t* value) {
    unsigned char bytes[4];
    *value = 0;
    if (!os_random_fill(bytes, sizeof bytes)) return false;
    *value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

}  // namespace platform
