// Runs a piece of a test in a child of fork() and brings its findings back
// to the parent, which makes the assertions (a failed assertion in a child
// would be lost with it).
#ifndef VORNAK_TEST_FORK_CHILD_H
#define VORNAK_TEST_FORK_CHILD_H

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"

// What a child found: numbers in the order it noted them, and bytes.
struct ChildReport {
    std::vector<long long> numbers;
    std::vector<unsigned char> bytes;
    bool ended_well = false;  // the child ran to its end and said so

    void note(long long value) { numbers.push_back(value); }
    void add(const unsigned char* data, std::size_t count) { bytes.insert(bytes.end(), data, data + count); }
    long long number(std::size_t index) const { return index < numbers.size() ? numbers[index] : -999; }
};

enum class ForkKind {
    c_library,    // fork(): the C library's atfork handlers run in the child
    system_call,  // a raw clone system call: no handler runs in the child
};

inline const char* fork_kind_name(ForkKind kind) {
    return kind == ForkKind::c_library ? "fork()" : "clone system call";
}

inline pid_t fork_by(ForkKind kind) {
    if (kind == ForkKind::c_library) return fork();
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Forks (as `kind` says), runs `body` in the child with a report to fill,
// and returns the report once the child has ended.
inline ChildReport in_child(ForkKind kind, const std::function<void(ChildReport&)>& body) {
    int channel[2];
    ChildReport report;
    if (pipe(channel) != 0) return report;
    const pid_t pid = fork_by(kind);
    if (pid == 0) {
        close(channel[0]);
        ChildReport found;
        body(found);
        const std::uint64_t counts[2] = {found.numbers.size(), found.bytes.size()};
        const bool sent = write_all(channel[1], counts, sizeof counts) &&
                          write_all(channel[1], found.numbers.data(), found.numbers.size() * sizeof(long long)) &&
                          write_all(channel[1], found.bytes.data(), found.bytes.size());
        _exit(sent ? 0 : 3);
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return report;
    }
    // A child that hangs (a fault) is ended after a minute, so that the test
    // fails instead of waiting for ever.
    std::vector<unsigned char> received;
    unsigned char chunk[65536];
    for (;;) {
        pollfd ready{channel[0], POLLIN, 0};
        const int polled = poll(&ready, 1, 60000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(channel[0], chunk, sizeof chunk);
        if (n > 0) {
            received.insert(received.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::uint64_t counts[2] = {0, 0};
    if (received.size() < sizeof counts) return report;
    std::memcpy(counts, received.data(), sizeof counts);
    if (received.size() != sizeof counts + counts[0] * sizeof(long long) + counts[1]) return report;
    report.numbers.resize(counts[0]);
    std::memcpy(report.numbers.data(), received.data() + sizeof counts, counts[0] * sizeof(long long));
    const unsigned char* bytes = received.data() + sizeof counts + counts[0] * sizeof(long long);
    report.bytes.assign(bytes, bytes + counts[1]);
    report.ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return report;
}

// The thread sanitizer follows fork() but not a raw clone system call (it
// takes the child for the parent's thread, racing with the parent's other
// threads), and a child of a process with threads may not start threads of
// its own under it (the child that connects starts the event loop): those
// cases are skipped in its builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#endif
