// Test and benchmark support: whole writes and reads on a file descriptor
// (a pipe or a socket), retried over short counts.
#ifndef VORNAK_TEST_FD_IO_H
#define VORNAK_TEST_FD_IO_H

#include <cstddef>

#include <unistd.h>

// True when all `count` bytes were written.
inline bool write_all(int fd, const void* data, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
        const ssize_t n = write(fd, p, count);
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// True when all `count` bytes were read (false at the end of the stream or
// on an error before).
inline bool read_all(int fd, void* out, std::size_t count) {
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        const ssize_t n = read(fd, p, count);
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

#endif
