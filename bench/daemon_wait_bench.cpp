// vornakd with many clients waiting on a pool that is nearly always empty:
// the daemon's CPU and how evenly the waiting clients are served.
//
// One emulated device at 250 frames/s (8000 bytes/s) feeds vornakd; 64
// client connections each want 32 bytes at a time, far more than the device
// gives, for --seconds per phase. Two phases in the same run:
//   waiting read: each client sends the waiting read (protocol version 3,
//     up to 32 bytes, waiting up to 2 s), what the library's vornak_read
//     sends to the daemon;
//   polling (before): each client asks the bytes available and draws 32
//     when there are, else sleeps 1 ms, what vornak_read did through the
//     daemon before the daemon could wait for it.
// vornakd's CPU over each phase (user + system, from /proc), in % of one
// core, and each client's share: the least and the most bytes a client got,
// and their ratio (target: within 2 x, and no CPU to speak of for waiting).
//
// Then vornakd's resident memory: idle, with 256 clients connected that have
// each drawn, and 2 s after they have all left (target: back to idle).
//
//   daemon_wait_bench [--seconds S] [--clients N]
//
// Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "daemon_rig.h"
#include "fd_io.h"

namespace {

using Clock = std::chrono::steady_clock;

bool greet(int fd, unsigned char version) {
    const unsigned char hello[12] = {'V', 'K', 0x01, 0, 4, 0, 0, 0, version, 0, 0, 0};
    unsigned char welcome[16];
    return write_all(fd, hello, sizeof hello) && read_all(fd, welcome, sizeof welcome) && welcome[2] == 0x81;
}

// One request with an 8-byte payload of two u32; the answer's payload
// length (its bytes into `out`), -1 on failure.
long exchange(int fd, unsigned char type, std::uint32_t a, std::uint32_t b, unsigned char* out) {
    unsigned char request[16] = {'V', 'K', type, 0, static_cast<unsigned char>(type == 0x03 ? 0 : 8), 0, 0, 0};
    std::memcpy(request + 8, &a, 4);
    std::memcpy(request + 12, &b, 4);
    unsigned char header[8];
    if (!write_all(fd, request, type == 0x03 ? 8 : sizeof request) || !read_all(fd, header, sizeof header)) return -1;
    const long length = header[4] | (header[5] << 8) | (header[6] << 16);
    return read_all(fd, out, static_cast<std::size_t>(length)) ? length : -1;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

struct Phase {
    double cpu_percent;
    long least;
    long most;
    long total;
};

// `probe`: a connection of version 3 apart from the clients'.
Phase run_phase(const std::string& socket_path, pid_t daemon, int probe, int clients, double seconds, bool waiting) {
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        const int fd = connect_unix(socket_path);
        if (fd < 0 || !greet(fd, waiting ? 3 : 2)) {
            std::fprintf(stderr, "daemon_wait_bench: client %d not welcomed\n", c);
            std::exit(1);
        }
        fds.push_back(fd);
    }
    std::vector<long> got(static_cast<std::size_t>(clients), 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            unsigned char out[64];
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) {
                if (waiting) {
                    const long n = exchange(fds[c], 0x05, 32, 2000, out);
                    if (n < 0) return;
                    got[c] += n;
                } else {
                    const long available = exchange(fds[c], 0x03, 0, 0, out);
                    if (available < 0) return;
                    const long held = out[0] | (out[1] << 8) | (out[2] << 16);
                    const long n = held >= 32 ? exchange(fds[c], 0x02, 32, 0, out) : 0;
                    if (n < 0) return;
                    got[c] += n;
                    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    // The pool emptied first, so that every client starts on an empty pool.
    std::vector<unsigned char> drained(65536);
    while (exchange(probe, 0x05, 65536, 0, drained.data()) > 0) {
    }
    const long long ticks_before = cpu_ticks(daemon);
    const auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long ticks_after = cpu_ticks(daemon);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop.store(true);
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads) t.join();
    for (int fd : fds) close(fd);
    Phase phase{};
    phase.cpu_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) /
                        static_cast<double>(sysconf(_SC_CLK_TCK)) / elapsed;
    phase.least = *std::min_element(got.begin(), got.end());
    phase.most = *std::max_element(got.begin(), got.end());
    for (long n : got) phase.total += n;
    return phase;
}

// vornakd's resident memory idle, with 255 clients that each drew, and after
// they left.
void memory_phase(const std::string& daemon_socket, pid_t daemon) {
    unsigned char out[4096];
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle = resident_kib(daemon);
    std::vector<int> many;
    for (int c = 0; c < 256; ++c) {
        const int fd = connect_unix(daemon_socket);
        if (fd < 0 || !greet(fd, 3) || exchange(fd, 0x05, 4096, 0, out) < 0) break;
        many.push_back(fd);
    }
    const long connected = resident_kib(daemon);
    const std::size_t count = many.size();
    for (int fd : many) close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long left = resident_kib(daemon);
    std::printf("vornakd resident memory: idle %.1f MB, %zu clients connected %.1f MB, after they left %.1f MB\n",
                static_cast<double>(idle) / 1024.0, count, static_cast<double>(connected) / 1024.0,
                static_cast<double>(left) / 1024.0);
    std::printf("  back to idle (within 2 MB): %s\n", left <= idle + 2048 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int clients = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (option == "--clients") clients = std::atoi(argv[i + 1]);
    }
    // The device: vornak_emu at 250 frames/s; vornakd owning it.
    DaemonRig rig("daemon_wait_bench");
    const std::string& daemon_socket = rig.socket();
    const pid_t daemon = rig.start("250") ? rig.daemon_pid() : -1;
    const int probe = daemon > 0 ? connect_unix(daemon_socket) : -1;
    int status = probe >= 0 && greet(probe, 3) ? 0 : 1;
    if (status == 0) {
        unsigned char out[4096];
        // The device up: the first bytes through.
        for (int i = 0; i < 100 && exchange(probe, 0x05, 32, 2000, out) <= 0; ++i) {
        }
        const Phase waiting = run_phase(daemon_socket, daemon, probe, clients, seconds, true);
        const Phase polling = run_phase(daemon_socket, daemon, probe, clients, seconds, false);
        std::printf("%d clients waiting on a nearly empty pool (8000 device bytes/s), %.1f s per phase\n", clients,
                    seconds);
        const auto line = [](const char* name, const Phase& p) {
            std::printf("  %-22s vornakd CPU %6.1f %% of a core; shares %5ld .. %5ld bytes (%s), %ld bytes in all\n",
                        name, p.cpu_percent, p.least, p.most,
                        p.least > 0 ? (std::to_string(static_cast<double>(p.most) / static_cast<double>(p.least)).substr(0, 4) + " x").c_str()
                                    : "some got none",
                        p.total);
        };
        line("waiting read:", waiting);
        line("polling (before):", polling);
        const bool fair = waiting.least > 0 && waiting.most <= 2 * waiting.least;
        std::printf("  shares within 2 x with the waiting read: %s\n", fair ? "met" : "MISSED");

        memory_phase(daemon_socket, daemon);
    }
    if (probe >= 0) close(probe);
    return status;
}
