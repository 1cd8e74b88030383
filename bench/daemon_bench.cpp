// vornakd against bare baselines measured in the same run.
//
// Round trip: 16 client processes, each drawing 32 device bytes through the
// library attached to vornakd (vnak_get_bytes, device only) and, in the same
// tick, sending 16 bytes to a bare Unix-socket echo server (one thread per
// connection, blocking reads and writes) and reading them back; the two in
// alternating order, once per 1 ms tick each, for --seconds. Every call is
// timed; medians and p99.9 of both, and their ratios. Targets: median at
// most 2 x the echo's, p99.9 at most 5 x.
//
// One client in turn: the library attached to vornakd draws 32 and 4096
// device bytes (vnak_get_bytes) and reads 32 with a wait (vornak_read, 2 s:
// vornakd's waiting read), an EGD connection asks 0x01 for 32 bytes,
// and a bare echo of 16 bytes, one after the other, 1000 rounds from a pool
// that the unpaced device keeps full; medians, and each against the echo's.
// Targets: 32-byte draw <= 1.2 x the echo, EGD 0x01 <= 1.5 x.
//
// Serving rate: 16 threads with a connection each are released at once, and
// each draws 8 KiB (together the whole pool, 128 KiB) in one request; the
// burst's time from release to the last byte against memcpy of the same
// 16 x 8 KiB from one buffer into 16 others. The pool is full before each
// burst; --bursts bursts, medians.
//
//   daemon_bench [--seconds S] [--bursts N] [--vornakd PATH]
//
// The device is an emulated one on a pty, unpaced (it sends as fast as the
// daemon reads), in vornak_emu's process; vornakd serves it as a separate
// process. Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_rig.h"
#include "fd_io.h"
#include "vornak.h"
#include "vornak_c.h"

namespace {

using Clock = std::chrono::steady_clock;
// One number serves both phases: the client processes of the round trips and the threads of the
// serving-rate burst.
constexpr int kClients = 16;
constexpr int kPoolBytes = 131072;
// 131072 / 16 = 8192 bytes for one thread, with no remainder, so one burst asks for exactly the
// whole pool.
constexpr int kBurstBytes = kPoolBytes / kClients;

// Nanoseconds on the steady clock. The start of that clock is arbitrary, so just the difference of
// two readings in one process has a meaning.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- The client process: draws and echoes, once per tick each ----------------------
int run_client(const std::string& echo_path, double seconds, int index) {
    // The parent put the daemon's socket path into VORNAK_DAEMON before starting this process, and
    // the environment survives the exec.
    if (vnak_connect() < 1) return 1;
    const int echo = connect_unix(echo_path);
    if (echo < 0) return 1;
    std::vector<long long> draws, echoes;
    long long refused = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto tick = Clock::now();
    unsigned char bytes[32];
    unsigned char message[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Starting at the client's index makes neighbouring clients begin in opposite order, so that
    // in a given tick they do not all draw first.
    for (int round = index; Clock::now() < end; ++round) {
        for (int half = 0; half < 2; ++half) {
            const long long start = now_ns();
            // Round 0 draws and then echoes, round 1 echoes and then draws. Both halves of a round
            // together give one draw and one echo, whatever the parity.
            if ((round + half) % 2 == 0) {
                int from_device = 0;
                // A refused or short draw is counted, but its time still goes into the samples
                // below.
                if (vnak_get_bytes(bytes, 32, 1, &from_device) != 32) ++refused;
                draws.push_back(now_ns() - start);
            } else {
                // The echo is read back into the buffer it was sent from, so the next round sends
                // the same 16 bytes again.
                if (!write_all(echo, message, sizeof message) || !read_all(echo, message, sizeof message)) return 1;
                echoes.push_back(now_ns() - start);
            }
        }
        // The deadline moves by a fixed step from the previous deadline, not from the current
        // time. A round that overruns 1 ms does not shift the later ticks; the sleep returns at
        // once until the client has caught up.
        tick += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(tick);
    }
    // Counts and latencies on standard output, as binary.
    const long long counts[3] = {static_cast<long long>(draws.size()), static_cast<long long>(echoes.size()), refused};
    // The counts go first because the parent sizes its vectors from them, then the draws, then the
    // echoes; main reads in this same order. Writing after the measured loop keeps a full pipe
    // from delaying a timed call.
    write_all(1, reinterpret_cast<const unsigned char*>(counts), sizeof counts);
    write_all(1, reinterpret_cast<const unsigned char*>(draws.data()), draws.size() * sizeof(long long));
    write_all(1, reinterpret_cast<const unsigned char*>(echoes.data()), echoes.size() * sizeof(long long));
    vnak_disconnect();
    return 0;
}

// ---- The bare echo server ---------------------------------------------------------
void echo_server(int listener, std::atomic<bool>& stop) {
    // One thread per accepted connection, joined at the end. The join returns once the clients
    // have closed their sides, because a worker leaves its loop when read gives 0.
    std::vector<std::thread> workers;
    while (!stop.load()) {
        const int fd = accept(listener, nullptr, nullptr);
        // A failed accept leads back to the test of `stop`. That is how the thread ends after main
        // shuts the listener down.
        if (fd < 0) continue;
        workers.emplace_back([fd] {
            unsigned char buffer[64];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0 || !write_all(fd, buffer, static_cast<std::size_t>(n))) break;
            }
            close(fd);
        });
    }
    for (std::thread& worker : workers) worker.join();
}

// Sorts the caller's vector in place and turns nanoseconds into microseconds. With 20 values and p
// = 0.5 the index is 10, the eleventh smallest; the min keeps p = 1 inside the vector. An empty
// vector gives 0.
double percentile(std::vector<long long>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[at]) / 1000.0;
}

// ---- The raw protocol, for the serving rate ------------------------------------------
bool greet(int fd) {
    // An 8-byte header, with the body length in little-endian order from byte 4 on, then a body of
    // 4 bytes. This exchange must come before other requests on a connection; main greets each one
    // it opens before using it.
    const unsigned char hello[12] = {'V', 'K', 0x01, 0, 4, 0, 0, 0, 1, 0, 0, 0};
    unsigned char welcome[16];
    return write_all(fd, hello, sizeof hello) && read_all(fd, welcome, sizeof welcome) && welcome[2] == 0x81;
}
// Asks for the pool's fill level: a header without a body, answered by a header and a 4-byte
// little-endian number. A failed exchange gives -1, which wait_full treats as not yet full.
int available(int fd) {
    const unsigned char ask[8] = {'V', 'K', 0x03, 0, 0, 0, 0, 0};
    unsigned char answer[12];
    if (!write_all(fd, ask, sizeof ask) || !read_all(fd, answer, sizeof answer)) return -1;
    return answer[8] | (answer[9] << 8) | (answer[10] << 16) | (answer[11] << 24);
}
// One draw of `count` bytes; the bytes answered (0: refused), -1 on failure.
long draw(int fd, int count, unsigned char* out) {
    // The body is 8 bytes: the count goes into the first four, and the initializer leaves the
    // other four at zero.
    unsigned char request[16] = {'V', 'K', 0x02, 0, 8, 0, 0, 0};
    std::memcpy(request + 8, &count, 4);
    unsigned char header[8];
    if (!write_all(fd, request, sizeof request) || !read_all(fd, header, sizeof header)) return -1;
    // The body length decides how much is read next. For 8192 bytes the header holds 0, 0x20, 0,
    // and 0x20 << 8 = 8192; a refusal has length 0 and returns 0.
    const long length = header[4] | (header[5] << 8) | (header[6] << 16);
    return read_all(fd, out, static_cast<std::size_t>(length)) ? length : -1;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int bursts = 20;
    std::string client_echo;
    int client_index = 0;
    std::string vornakd_path = VORNAKD_PATH;  // another build's, to compare
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (option == "--bursts") bursts = std::atoi(argv[i + 1]);
        else if (option == "--client-echo") client_echo = argv[i + 1];
        else if (option == "--client-index") client_index = std::atoi(argv[i + 1]);
        else if (option == "--vornakd") vornakd_path = argv[i + 1];
    }
    if (!client_echo.empty()) return run_client(client_echo, seconds, client_index);

    DaemonRig rig("daemon_bench", vornakd_path);
    const std::string& daemon_socket = rig.socket();
    const std::string echo_socket = rig.path("echo.sock");
    const std::string egd_socket = rig.path("egd.sock");
    // The device: vornak_emu, unpaced; vornakd owning it.
    setenv("VORNAK_DAEMON", "off", 1);  // the baseline: the library's own port
    const bool up = rig.start("0", {"--egd", egd_socket});
    const int probe = up ? connect_unix(daemon_socket) : -1;
    const auto wait_full = [&] {
        for (int i = 0; i < 3000; ++i) {
            if (available(probe) >= kPoolBytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    int status = 0;
    if (probe < 0 || !greet(probe) || !wait_full()) {
        std::fprintf(stderr, "daemon_bench: vornakd did not come up with a full pool\n");
        status = 1;
    }

    // ---- Round trips -------------------------------------------------------------
    const int echo_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un echo_address{};
    echo_address.sun_family = AF_UNIX;
    std::snprintf(echo_address.sun_path, sizeof echo_address.sun_path, "%s", echo_socket.c_str());
    bind(echo_listener, reinterpret_cast<sockaddr*>(&echo_address), sizeof echo_address);
    listen(echo_listener, 64);
    std::atomic<bool> stop_echo{false};
    std::thread echo(echo_server, echo_listener, std::ref(stop_echo));
    std::vector<long long> draws, echoes;
    long long refused = 0;
    if (status == 0) {
        setenv("VORNAK_DAEMON", daemon_socket.c_str(), 1);
        std::vector<std::pair<pid_t, int>> children;
        for (int c = 0; c < kClients; ++c) {
            int out[2];
            if (pipe(out) != 0) return 1;
            const pid_t child = fork();
            if (child == 0) {
                dup2(out[1], 1);
                const std::string seconds_text = std::to_string(seconds);
                const std::string index_text = std::to_string(c);
                execl("/proc/self/exe", argv[0], "--seconds", seconds_text.c_str(), "--client-echo",
                      echo_socket.c_str(), "--client-index", index_text.c_str(), nullptr);
                _exit(127);
            }
            close(out[1]);
            children.emplace_back(child, out[0]);
        }
        for (auto [child, fd] : children) {
            long long counts[3] = {};
            if (read_all(fd, reinterpret_cast<unsigned char*>(counts), sizeof counts)) {
                const std::size_t d = draws.size(), e = echoes.size();
                draws.resize(d + static_cast<std::size_t>(counts[0]));
                echoes.resize(e + static_cast<std::size_t>(counts[1]));
                read_all(fd, reinterpret_cast<unsigned char*>(draws.data() + d), static_cast<std::size_t>(counts[0]) * 8);
                read_all(fd, reinterpret_cast<unsigned char*>(echoes.data() + e), static_cast<std::size_t>(counts[1]) * 8);
                refused += counts[2];
            } else {
                status = 1;
            }
            close(fd);
            int child_status = 0;
            waitpid(child, &child_status, 0);
            if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
        }
    }
    // ---- One client in turn --------------------------------------------------------
    if (status == 0) {
        const int echo_fd = connect_unix(echo_socket);
        const int egd = connect_unix(egd_socket);
        if (vnak_connect() < 1 || echo_fd < 0 || egd < 0) {
            status = 1;
        } else {
            std::vector<long long> d32, d4096, r32, egd01, echo16;
            long long short_draws = 0;
            std::vector<unsigned char> bytes(4096);
            unsigned char message[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            for (int round = 0; round < 1000 && status == 0; ++round) {
                wait_full();
                int from_device = 0;
                long long start = now_ns();
                if (vnak_get_bytes(bytes.data(), 32, 1, &from_device) != 32) ++short_draws;
                d32.push_back(now_ns() - start);
                start = now_ns();
                if (vnak_get_bytes(bytes.data(), 4096, 1, &from_device) != 4096) ++short_draws;
                d4096.push_back(now_ns() - start);
                start = now_ns();
                if (vornak_read(bytes.data(), 32, 1, 2000, &from_device) != 32) ++short_draws;
                r32.push_back(now_ns() - start);
                const unsigned char ask[2] = {0x01, 32};
                unsigned char answer[33];
                start = now_ns();
                if (!write_all(egd, ask, sizeof ask) || !read_all(egd, answer, 1) || !read_all(egd, answer + 1, answer[0])) status = 1;
                egd01.push_back(now_ns() - start);
                if (answer[0] != 32) ++short_draws;
                start = now_ns();
                if (!write_all(echo_fd, message, sizeof message) || !read_all(echo_fd, message, sizeof message)) status = 1;
                echo16.push_back(now_ns() - start);
            }
            vnak_disconnect();
            const double e = percentile(echo16, 0.5), a = percentile(d32, 0.5), b = percentile(d4096, 0.5),
                         c = percentile(egd01, 0.5), r = percentile(r32, 0.5);
            std::printf("one client in turn, %zu rounds (%lld short of bytes)\n", echo16.size(), short_draws);
            std::printf("  bare echo of 16 bytes: median %8.1f us\n", e);
            std::printf("  draw of 32 bytes:      median %8.1f us  %.2f x echo (target <= 1.2 x: %s)\n", a, a / e,
                        a <= 1.2 * e ? "met" : "MISSED");
            std::printf("  draw of 4096 bytes:    median %8.1f us  %.2f x echo\n", b, b / e);
            std::printf("  waiting read of 32:    median %8.1f us  %.2f x echo, %.2f x the draw\n", r, r / e, r / a);
            std::printf("  EGD 0x01 of 32 bytes:  median %8.1f us  %.2f x echo (target <= 1.5 x: %s)\n", c, c / e,
                        c <= 1.5 * e ? "met" : "MISSED");
        }
        if (echo_fd >= 0) close(echo_fd);
        if (egd >= 0) close(egd);
    }
    stop_echo.store(true);
    shutdown(echo_listener, SHUT_RDWR);
    close(echo_listener);
    echo.join();
    if (status == 0) {
        const double draw_median = percentile(draws, 0.5), draw_tail = percentile(draws, 0.999);
        const double echo_median = percentile(echoes, 0.5), echo_tail = percentile(echoes, 0.999);
        std::printf("round trip, %d clients at once, %zu draws of 32 bytes (%lld refused: pool short) and %zu echoes\n",
                    kClients, draws.size(), refused, echoes.size());
        std::printf("  draw through vornakd: median %8.1f us   p99.9 %8.1f us\n", draw_median, draw_tail);
        std::printf("  bare Unix-socket echo: median %8.1f us   p99.9 %8.1f us\n", echo_median, echo_tail);
        std::printf("  ratio: median %.2f x (target <= 2 x: %s), p99.9 %.2f x (target <= 5 x: %s)\n",
                    draw_median / echo_median, draw_median <= 2 * echo_median ? "met" : "MISSED",
                    draw_tail / echo_tail, draw_tail <= 5 * echo_tail ? "met" : "MISSED");
    }

    // ---- Serving rate ------------------------------------------------------------
    if (status == 0) {
        std::vector<int> connections;
        for (int c = 0; c < kClients; ++c) {
            const int fd = connect_unix(daemon_socket);
            if (fd < 0 || !greet(fd)) status = 1;
            connections.push_back(fd);
        }
        std::vector<std::vector<unsigned char>> buffers(kClients, std::vector<unsigned char>(kBurstBytes));
        std::vector<long long> serve_ns, copy_ns;
        std::vector<unsigned char> source(kPoolBytes, 0x5a);
        long served_bytes = 0;
        for (int b = 0; b < bursts && status == 0; ++b) {
            if (!wait_full()) {
                status = 1;
                break;
            }
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::atomic<long> got{0};
            std::vector<std::thread> threads;
            for (int c = 0; c < kClients; ++c) {
                threads.emplace_back([&, c] {
                    ready.fetch_add(1);
                    while (!go.load()) std::this_thread::yield();
                    const long n = draw(connections[c], kBurstBytes, buffers[c].data());
                    if (n > 0) got.fetch_add(n);
                });
            }
            while (ready.load() < kClients) std::this_thread::yield();
            const long long start = now_ns();
            go.store(true);
            for (std::thread& t : threads) t.join();
            serve_ns.push_back(now_ns() - start);
            served_bytes += got.load();
            // The baseline: the same bytes by memcpy.
            const long long copy_start = now_ns();
            for (int c = 0; c < kClients; ++c)
                std::memcpy(buffers[c].data(), source.data() + c * kBurstBytes, kBurstBytes);
            asm volatile("" : : "r"(buffers[kClients - 1].data()) : "memory");
            copy_ns.push_back(now_ns() - copy_start);
        }
        if (status == 0) {
            const double serve = percentile(serve_ns, 0.5), copy = percentile(copy_ns, 0.5);
            std::printf("serving rate, %d clients x %d bytes from a full pool, %d bursts (%ld of %ld bytes served)\n",
                        kClients, kBurstBytes, bursts, served_bytes, static_cast<long>(bursts) * kPoolBytes);
            std::printf("  vornakd: median %8.1f us per burst (%.0f MB/s)\n", serve,
                        kPoolBytes / serve);
            std::printf("  memcpy:  median %8.1f us per burst (%.0f MB/s)\n", copy, kPoolBytes / copy);
            std::printf("  ratio: %.1f x the time of memcpy\n", serve / copy);
        }
        for (int fd : connections) close(fd);
    }
    if (probe >= 0) close(probe);
    return status;
}
