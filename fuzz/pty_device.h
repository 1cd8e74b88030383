// A device slot of the library's device table on a pseudo-terminal whose
// master side the fuzz harness holds: what the library writes to the port is
// read back from the master, and what the harness writes to the master is the
// device's output. Nobody else answers, so a handshake that finds no reply
// ends at the read time limit.
#ifndef VORNAK_FUZZ_PTY_DEVICE_H
#define VORNAK_FUZZ_PTY_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "device/device.h"
#include "vornak.h"

namespace fuzz {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct PtyDevice {
    int master = -1;
    int slave = -1;  // kept open so that the pty lives as long as the harness
};

// Opens a pty, puts its slave's name (relative to /dev) into the slot's port
// name and opens the slot's link on it. The master is non-blocking.
inline PtyDevice open_pty_device(int index) {
    PtyDevice pty;
    char path[128] = {};
    require(openpty(&pty.master, &pty.slave, path, nullptr, nullptr) == 0);
    require(std::strncmp(path, "/dev/", 5) == 0);
    const int flags = fcntl(pty.master, F_GETFL);
    require(flags >= 0 && fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) == 0);

    DeviceRecord& device = g_devices[index];
    const char* const name = path + 5;
    require(std::strlen(name) < sizeof device.port_name);
    std::memset(device.port_name, 0, sizeof device.port_name);
    std::memcpy(device.port_name, name, std::strlen(name));
    require(platform::open_link(device.link, device.port_name));
    return pty;
}

// Everything the library has written to the port since the last drain, up to
// `room` bytes kept in `out` (the rest is read and dropped). Returns the total.
inline std::size_t drain_master(const PtyDevice& pty, unsigned char* out, std::size_t room) {
    std::size_t total = 0;
    unsigned char chunk[512];
    for (;;) {
        const ssize_t n = read(pty.master, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i, ++total) {
            if (total < room) {
                out[total] = chunk[i];
            }
        }
    }
    return total;
}

inline int bytes_waiting_on_slave(const PtyDevice& pty) {
    int waiting = 0;
    if (ioctl(pty.slave, FIONREAD, &waiting) != 0) {
        return -1;
    }
    return waiting;
}

// Writes device output to the master and waits (briefly, bounded) until the
// slave side holds all of it, so that the library's short read time limit
// does not depend on how fast the pty moves the bytes. Returns the bytes
// written (a full pty input queue takes no more); `*settled` tells whether
// all of them had reached the slave's input queue in time. Keep `size` below
// 4096, the size of that queue.
inline std::size_t feed_device_output(const PtyDevice& pty, const unsigned char* data,
                                      std::size_t size, bool* settled) {
    *settled = false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(pty.master, data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    for (int spin = 0; spin < 2000; ++spin) {
        const int waiting = bytes_waiting_on_slave(pty);
        if (waiting >= 0 && static_cast<std::size_t>(waiting) >= written) {
            *settled = true;
            break;
        }
        const timespec pause{0, 20000};
        nanosleep(&pause, nullptr);
    }
    return written;
}

// Empties both directions: unread device output and unread host commands.
inline void purge(const PtyDevice& pty) {
    tcflush(pty.slave, TCIFLUSH);
    unsigned char ignored[1];
    drain_master(pty, ignored, 0);
}

}  // namespace fuzz

#endif
