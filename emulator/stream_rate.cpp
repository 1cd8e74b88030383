// vornak_emu_rate: entropy frames per second that one unpaced emulated
// device (rate 0) delivers to a host reading its pty, against a baseline
// measured in the same run: a bare pty through which a writer thread pushes
// ready-made 64-byte frames as fast as the same reader takes them.
//
//   vornak_emu_rate [SECONDS]     (default 3 per measurement)
//
// The host side runs the real handshake with the security core and sends a
// session re-key whenever the 4096 sequence numbers are used up, so the
// figure includes the re-keys the stream needs.
#include "emulator.h"

#include "security/security.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int open_raw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool read_exactly(int fd, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        const ssize_t r = read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads frames for `seconds`; `on_frames(total)` may write to the device.
template <class OnFrames>
double frames_per_second(int fd, double seconds, OnFrames&& on_frames) {
    static unsigned char buffer[1 << 16];
    long bytes = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    while ((elapsed = std::chrono::duration<double>(Clock::now() - start).count()) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r <= 0) break;
        const long before = bytes / kFrameBytes;
        bytes += r;
        if (bytes / kFrameBytes != before) on_frames(bytes / kFrameBytes);
    }
    return static_cast<double>(bytes) / kFrameBytes / elapsed;
}

double emulator_rate(double seconds) {
    emulator::Config config;
    for (int i = 0; i < kSerialBytes; ++i) config.serial[i] = static_cast<unsigned char>(i + 1);
    for (int i = 0; i < kKeyBytes; ++i) config.long_term_key[i] = static_cast<unsigned char>(i * 7);
    config.rate = 0;
    emulator::Emulator device;
    if (!device.start(config)) return 0;
    const int fd = open_raw("/dev/" + device.port_name());
    if (fd < 0) return 0;

    unsigned char frame[kFrameBytes];
    const unsigned char brk = 0x03;
    if (write(fd, &brk, 1) != 1) return 0;
    usleep(10000);
    tcflush(fd, TCIFLUSH);
    if (write(fd, &brk, 1) != 1 || !read_exactly(fd, frame, kFrameBytes)) return 0;
    const unsigned char host_nonce[kNonceBytes] = {9, 8, 7};
    char mac[kMacCommandBytes];
    make_mac_command(config.serial, config.long_term_key, host_nonce, mac);
    char rekey[kRekeyCommandBytes];
    make_rekey_command('L', host_nonce, rekey);
    if (write(fd, mac, sizeof mac) != kMacCommandBytes || !read_exactly(fd, frame, kFrameBytes) ||
        write(fd, rekey, sizeof rekey) != kRekeyCommandBytes || !read_exactly(fd, frame, kFrameBytes))
        return 0;
    make_rekey_command('K', host_nonce, rekey);
    if (write(fd, rekey, sizeof rekey) != kRekeyCommandBytes || !read_exactly(fd, frame, kFrameBytes)) return 0;

    // Every stream of 4096 frames ends in silence until the next "K"; its
    // "* K!" reply comes first in the next stream.
    long streamed_to = kFrameSequenceSpan;
    const double rate = frames_per_second(fd, seconds, [&](long frames) {
        if (frames >= streamed_to) {
            if (write(fd, rekey, sizeof rekey) != kRekeyCommandBytes) return;
            streamed_to += kFrameSequenceSpan + 1;
        }
    });
    close(fd);
    device.stop();
    return rate;
}

double bare_pty_rate(double seconds) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 0;
    const int fd = open_raw(ptsname(master));
    if (fd < 0) return 0;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        unsigned char batch[16 * kFrameBytes];
        std::memset(batch, 'A', sizeof batch);
        while (!stop.load()) {
            pollfd p{master, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (write(master, batch, sizeof batch) < 0 && errno != EAGAIN) break;
        }
    });
    const double rate = frames_per_second(fd, seconds, [](long) {});
    stop.store(true);
    writer.join();
    close(fd);
    close(master);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: vornak_emu_rate [SECONDS]\n");
        return 2;
    }
    const double bare = bare_pty_rate(seconds);
    const double emulated = emulator_rate(seconds);
    std::printf("bare pty:        %10.0f frames/s\n", bare);
    std::printf("emulated device: %10.0f frames/s (%.3f of the bare pty)\n", emulated,
                bare > 0 ? emulated / bare : 0.0);
    return emulated > 0 ? 0 : 1;
}
