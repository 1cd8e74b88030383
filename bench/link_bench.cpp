// Cost of the device link, against a bare epoll loop measured in the same run.
//
// Library: N emulated devices (in-process, one pty each) stream 500 entropy
// frames/s each; the library connects to them and its event-loop thread (the
// thread named "vornak") reads, checks, decrypts, health-tests and pools the
// frames while the main thread drains the pool with device-only draws. The
// figure is the loop thread's CPU time (first field of its
// /proc/self/task/<tid>/schedstat) over a measuring window, divided by the
// frames the pool received in that window (its growth in bytes / 32).
//
// Bare loop: N ptys, one writer thread that writes a 64-byte frame to each
// pty's master 500 times a second (each pty at a phase of its own), and a
// reader thread that waits on the N slaves with epoll_wait and reads at most
// what completes the current frame from each ready slave: the shape of the
// library's work without any frame handling. The figure is the reader's CPU
// time per frame read, measured the same way.
//
// Also: the time vnak_connect takes for N devices (all healthy), for N = 1
// and N = 20.
//
// Targets: library / bare loop at most 1.5 for 1 and for 20 devices; connect
// time of 20 devices at most 3 x that of one device.
//
//   link_bench [--runs R] [--window SECONDS]   (defaults: 3 runs, 4 s)
//
// The program works in a temporary directory of its own (the library reads
// vnak_list.txt from the current directory) and sets VORNAK_PORTS and
// VORNAK_HOTPLUG=0 for the library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "emulator.h"
#include "vornak.h"
#include "vornak_status.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameRate = 500.0;
constexpr int kFrameBytes = 64;
constexpr int kBlockBytes = 32;
constexpr double kRatioTarget = 1.5;
constexpr double kConnectTarget = 3.0;
const int kDeviceCounts[] = {1, 20};

// A well-formed entropy frame (sequence number 5 under some session key):
// what the bare loop's writer sends.
const char kFrame[kFrameBytes + 1] = "* E!FAIQ+Z+dfFuDMDqar3TsC4YUoWeK7uEomjZVD4RZ/c0SA=    M4K1kIWg\r\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A thread's scheduler figures: nanoseconds on a CPU and the number of
// times it was put on one (each wake-up from a wait counts once).
struct ThreadCpu {
    long long ns = 0;
    long long runs = 0;
};

bool read_thread_cpu(long tid, ThreadCpu& out) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    long long waited = 0;
    const int fields = std::fscanf(f, "%lld %lld %lld", &out.ns, &waited, &out.runs);
    std::fclose(f);
    return fields == 3;
}

// The id of this process's thread called `name`, or -1.
long find_thread(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    long found = -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char comm[64] = {};
        if (std::fgets(comm, sizeof comm, f) != nullptr) {
            comm[std::strcspn(comm, "\n")] = '\0';
            if (std::strcmp(comm, name) == 0) found = std::strtol(entry->d_name, nullptr, 10);
        }
        std::fclose(f);
        if (found >= 0) break;
    }
    closedir(dir);
    return found;
}

std::string base64(const unsigned char* data, int length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (int i = 0; i < length; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < length ? data[i + 1] : 0u;
        const unsigned b2 = i + 2 < length ? data[i + 2] : 0u;
        text.push_back(alphabet[b0 >> 2]);
        text.push_back(alphabet[((b0 & 3u) << 4) | (b1 >> 4)]);
        text.push_back(i + 1 < length ? alphabet[((b1 & 15u) << 2) | (b2 >> 6)] : '=');
        text.push_back(i + 2 < length ? alphabet[b2 & 63u] : '=');
    }
    return text;
}

// Device `number`'s configuration: a serial and a long-term key of its own.
emulator::Config device_config(int number) {
    emulator::Config config;
    for (int i = 0; i < 12; ++i) config.serial[i] = static_cast<unsigned char>(i * 19 + 1);
    config.serial[0] = static_cast<unsigned char>(number);
    for (int i = 0; i < 32; ++i) config.long_term_key[i] = static_cast<unsigned char>(number * 37 + i * 5 + 3);
    config.seed = static_cast<std::uint64_t>(number) * 1000 + 7;
    config.rate = kFrameRate;
    return config;
}

// A fresh directory under the system's temporary directory, made the current
// directory; removed again at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornak_link_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

struct Sample {
    bool ok = false;
    double us_per_frame = 0;
    long long frames = 0;
    double frames_per_wake = 0;  // frames per time the measured thread was put on a CPU
    double connect_ms = 0;       // library only
};

// ---------------------------------------------------------------- library

// Bytes the main thread has drawn from the pool.
long long g_drained_bytes = 0;

// Bytes the pool has received so far: drawn plus still held.
long long pool_bytes_received() { return g_drained_bytes + vnak_get_bytes_available(); }

long long frames_accepted(int devices) {
    long long sum = 0;
    for (int i = 0; i < devices; ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        if (vnak_get_device_status(i, &status) != 0) sum += status.frames_accepted;
    }
    return sum;
}

bool all_serving(int devices) {
    if (vnak_get_device_count() != devices) return false;
    for (int i = 0; i < devices; ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        if (vnak_get_device_status(i, &status) == 0 || status.state != VNAK_DEVICE_SERVING ||
            status.frames_accepted == 0) {
            return false;
        }
    }
    return true;
}

// Takes every whole block the pool holds.
void drain_pool() {
    static unsigned char buffer[1 << 20];
    int available = vnak_get_bytes_available() / kBlockBytes * kBlockBytes;
    if (available > static_cast<int>(sizeof buffer)) available = static_cast<int>(sizeof buffer);
    if (available <= 0) return;
    int from_device = 0;
    const int got = vnak_get_bytes(buffer, available, 1, &from_device);
    if (got > 0 && from_device == 1) g_drained_bytes += got;
}

// Drains the pool for `seconds`, every millisecond.
void drain_for(double seconds) {
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        drain_pool();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void print_log_tail(FILE* log) {
    if (log == nullptr) return;
    std::fflush(log);
    const long size = std::ftell(log);
    std::fseek(log, size > 4000 ? size - 4000 : 0, SEEK_SET);
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, log);
    std::fprintf(stderr, "--- library log (tail) ---\n%.*s--- end of log ---\n", static_cast<int>(n), buffer);
    std::fseek(log, 0, SEEK_END);
}

Sample run_library(int devices, double window) {
    Sample sample;
    std::vector<std::unique_ptr<emulator::Emulator>> emulators;
    std::string key_list;
    std::string ports;
    for (int i = 0; i < devices; ++i) {
        const emulator::Config config = device_config(i + 1);
        emulators.push_back(std::make_unique<emulator::Emulator>());
        if (!emulators.back()->start(config)) {
            std::fprintf(stderr, "link_bench: cannot start emulated device %d\n", i + 1);
            return sample;
        }
        key_list += base64(config.serial, 12) + " " + base64(config.long_term_key, 32) + "\n";
        if (!ports.empty()) ports += ";";
        ports += emulators.back()->port_name();
    }
    FILE* list = std::fopen("vnak_list.txt", "wb");
    if (list == nullptr) return sample;
    std::fwrite(key_list.data(), 1, key_list.size(), list);
    std::fclose(list);
    setenv("VORNAK_PORTS", ports.c_str(), 1);

    FILE* log = std::tmpfile();
    vnak_log_fptr = log;

    const auto connect_start = Clock::now();
    const int connected = vnak_connect();
    sample.connect_ms = seconds_since(connect_start) * 1000.0;

    const long tid = find_thread("vornak");
    bool ready = connected == devices && tid >= 0;
    if (ready) {
        // Until every device streams into the pool (past the startup hold).
        const auto start = Clock::now();
        while (!all_serving(devices) && seconds_since(start) < 20.0) drain_for(0.01);
        ready = all_serving(devices);
        drain_for(0.5);
    }
    ThreadCpu before;
    ThreadCpu after;
    if (ready && read_thread_cpu(tid, before)) {
        const long long bytes_before = pool_bytes_received();
        const long long accepted_before = frames_accepted(devices);
        drain_for(window);
        const long long bytes_after = pool_bytes_received();
        const long long accepted = frames_accepted(devices) - accepted_before;
        if (read_thread_cpu(tid, after) && bytes_after > bytes_before) {
            sample.frames = (bytes_after - bytes_before) / kBlockBytes;
            // The pool's growth and the devices' counters tell the same
            // story, up to the frames in flight at the window's two ends.
            if (std::llabs(accepted - sample.frames) > 2 * devices + sample.frames / 100) {
                std::fprintf(stderr, "link_bench: %lld frames reached the pool, %lld were accepted\n",
                             sample.frames, accepted);
            }
            sample.us_per_frame = static_cast<double>(after.ns - before.ns) / 1000.0 /
                                  static_cast<double>(sample.frames);
            sample.frames_per_wake = static_cast<double>(sample.frames) /
                                     static_cast<double>(std::max(1LL, after.runs - before.runs));
            sample.ok = true;
        }
    }
    if (!sample.ok) {
        std::fprintf(stderr, "link_bench: library with %d devices: %d connected, loop thread %ld\n",
                     devices, connected, tid);
        for (int i = 0; i < vnak_get_device_count(); ++i) {
            vnak_device_status status{};
            status.size = sizeof status;
            if (vnak_get_device_status(i, &status) == 0) continue;
            std::fprintf(stderr, "  %s: state %d, %lld frames accepted, %lld rejected\n", status.port_name,
                         status.state, status.frames_accepted, status.frames_rejected);
        }
        print_log_tail(log);
    }
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    if (log != nullptr) std::fclose(log);
    for (auto& device : emulators) device->stop();
    return sample;
}

// ---------------------------------------------------------------- bare loop

struct Pty {
    int master = -1;
    int slave = -1;
};

bool open_pty(Pty& pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) return false;
    const char* name = ptsname(pty.master);
    if (name == nullptr) return false;
    termios tio{};
    if (tcgetattr(pty.master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty.master, TCSANOW, &tio);
    }
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.slave < 0 || tcgetattr(pty.slave, &tio) != 0) return false;
    // Raw, as the library sets its ports up.
    cfmakeraw(&tio);
    tio.c_cflag |= static_cast<tcflag_t>(CREAD | CLOCAL);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(pty.slave, TCSANOW, &tio) == 0;
}

void close_pty(Pty& pty) {
    if (pty.slave >= 0) close(pty.slave);
    if (pty.master >= 0) close(pty.master);
    pty = Pty{};
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Writes one frame to each master `kFrameRate` times a second, each pty at
// its own random phase within the frame period, until `stop`.
void bare_writer(const std::vector<Pty>& ptys, const std::atomic<bool>& stop, unsigned seed) {
    const auto period = static_cast<std::int64_t>(1e9 / kFrameRate);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> phase(0, period - 1);
    const std::int64_t start = monotonic_ns();
    std::vector<std::int64_t> due(ptys.size());
    for (auto& d : due) d = start + phase(random);
    while (!stop.load(std::memory_order_relaxed)) {
        const auto next = static_cast<std::size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        const timespec at{static_cast<time_t>(due[next] / 1000000000LL), static_cast<long>(due[next] % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        if (write(ptys[next].master, kFrame, kFrameBytes) != kFrameBytes) {
            // A full pty (the reader stalled): the frame is dropped, as a
            // device's would be lost.
        }
        // Catch up after a late wake-up without a burst, as the emulator does.
        due[next] = std::max(due[next] + period, monotonic_ns() - period);
    }
}

struct BareReader {
    std::atomic<long> tid{-1};
    std::atomic<long long> frames{0};
    long long checksum = 0;
};

// One epoll_wait, then one read of at most what completes the current frame
// from each ready slave; counts whole frames.
void bare_reader(const std::vector<Pty>& ptys, int stop_fd, BareReader& out) {
    out.tid.store(static_cast<long>(syscall(SYS_gettid)));
    const int efd = epoll_create1(EPOLL_CLOEXEC);
    if (efd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = 0xffffffffu;
    epoll_ctl(efd, EPOLL_CTL_ADD, stop_fd, &event);
    for (std::size_t i = 0; i < ptys.size(); ++i) {
        event.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(efd, EPOLL_CTL_ADD, ptys[i].slave, &event);
    }
    std::vector<unsigned char> buffers(ptys.size() * kFrameBytes);
    std::vector<int> have(ptys.size(), 0);
    epoll_event events[64];
    long long frames = 0;
    for (;;) {
        const int n = epoll_wait(efd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool stop = false;
        for (int k = 0; k < n; ++k) {
            const std::uint32_t i = events[k].data.u32;
            if (i == 0xffffffffu) {
                stop = true;
                continue;
            }
            unsigned char* frame = &buffers[i * kFrameBytes];
            const ssize_t got = read(ptys[i].slave, frame + have[i], static_cast<std::size_t>(kFrameBytes - have[i]));
            if (got <= 0) continue;
            have[i] += static_cast<int>(got);
            if (have[i] == kFrameBytes) {
                have[i] = 0;
                out.checksum += frame[kFrameBytes / 2];
                out.frames.store(++frames, std::memory_order_relaxed);
            }
        }
        if (stop) break;
    }
    close(efd);
}

Sample run_bare(int devices, double window, unsigned seed) {
    Sample sample;
    std::vector<Pty> ptys(static_cast<std::size_t>(devices));
    bool opened = true;
    for (Pty& pty : ptys) opened = opened && open_pty(pty);
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (opened && stop_fd >= 0) {
        std::atomic<bool> stop_writer{false};
        BareReader reader;
        std::thread reading(bare_reader, std::cref(ptys), stop_fd, std::ref(reader));
        std::thread writing(bare_writer, std::cref(ptys), std::cref(stop_writer), seed);
        sleep_seconds(0.5);
        ThreadCpu before;
        ThreadCpu after;
        const long tid = reader.tid.load();
        const long long frames_before = reader.frames.load();
        if (tid >= 0 && read_thread_cpu(tid, before)) {
            sleep_seconds(window);
            const long long frames_after = reader.frames.load();
            if (read_thread_cpu(tid, after) && frames_after > frames_before) {
                sample.frames = frames_after - frames_before;
                sample.us_per_frame = static_cast<double>(after.ns - before.ns) / 1000.0 /
                                      static_cast<double>(sample.frames);
                sample.frames_per_wake = static_cast<double>(sample.frames) /
                                         static_cast<double>(std::max(1LL, after.runs - before.runs));
                sample.ok = true;
            }
        }
        stop_writer.store(true);
        writing.join();
        const std::uint64_t one = 1;
        if (write(stop_fd, &one, sizeof one) != sizeof one) std::fprintf(stderr, "link_bench: cannot stop the reader\n");
        reading.join();
    }
    if (!sample.ok) std::fprintf(stderr, "link_bench: bare loop with %d ptys failed\n", devices);
    if (stop_fd >= 0) close(stop_fd);
    for (Pty& pty : ptys) close_pty(pty);
    return sample;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    double window = 4.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            window = std::max(0.5, std::atof(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs R] [--window SECONDS]\n", argv[0]);
            return 2;
        }
    }
    TempDir dir;
    if (!dir.ok()) {
        std::fprintf(stderr, "link_bench: cannot make a temporary directory\n");
        return 1;
    }
    setenv("VORNAK_HOTPLUG", "0", 1);
    unsetenv("VORNAK_INITIAL_SESSION_KEY");
    unsetenv("VORNAK_READ_TIMEOUT_MS");

    std::printf("Device link: CPU of the library's event-loop thread per delivered frame against a bare\n"
                "epoll loop reading the same frames from as many ptys; %.0f frames/s per device,\n"
                "%.1f s windows, %d runs. frames/wake = frames per time the thread was put on a CPU.\n\n",
                kFrameRate, window, runs);
    std::printf("%7s %4s %12s %12s %7s %7s %9s %9s %10s %10s\n", "devices", "run", "library_us", "bare_us",
                "ratio", "target", "lib_frms", "bare_frms", "lib_f/wake", "bare_f/wake");

    constexpr int kCounts = sizeof kDeviceCounts / sizeof kDeviceCounts[0];
    std::vector<double> ratios[kCounts];
    std::vector<double> connect_ms[kCounts];
    bool all_ok = true;
    for (int run = 1; run <= runs; ++run) {
        for (int c = 0; c < kCounts; ++c) {
            const int devices = kDeviceCounts[c];
            const Sample library = run_library(devices, window);
            const Sample bare = run_bare(devices, window, static_cast<unsigned>(run * 100 + devices));
            if (!library.ok || !bare.ok) {
                all_ok = false;
                continue;
            }
            const double ratio = library.us_per_frame / bare.us_per_frame;
            ratios[c].push_back(ratio);
            connect_ms[c].push_back(library.connect_ms);
            std::printf("%7d %4d %12.2f %12.2f %7.2f %7s %9lld %9lld %10.2f %10.2f\n", devices, run,
                        library.us_per_frame, bare.us_per_frame, ratio, "<= 1.5", library.frames,
                        bare.frames, library.frames_per_wake, bare.frames_per_wake);
            std::fflush(stdout);
        }
    }

    std::printf("\nvnak_connect (all devices healthy)\n%4s %12s %12s %7s %7s\n", "run", "1_device_ms",
                "20_devices_ms", "ratio", "target");
    std::vector<double> connect_ratios;
    const std::size_t connects = std::min(connect_ms[0].size(), connect_ms[1].size());
    for (std::size_t i = 0; i < connects; ++i) {
        const double ratio = connect_ms[1][i] / connect_ms[0][i];
        connect_ratios.push_back(ratio);
        std::printf("%4zu %12.1f %12.1f %7.2f %7s\n", i + 1, connect_ms[0][i], connect_ms[1][i], ratio, "<= 3");
    }

    std::printf("\nSummary (median over runs)\n");
    for (int c = 0; c < kCounts; ++c) {
        const double m = median(ratios[c]);
        std::printf("  link cost, %2d device%s: ratio %.2f (target <= %.1f) %s\n", kDeviceCounts[c],
                    kDeviceCounts[c] == 1 ? " " : "s", m, kRatioTarget, m <= kRatioTarget ? "met" : "MISSED");
    }
    const double cm = median(connect_ratios);
    std::printf("  connect, 20 / 1 devices: ratio %.2f (target <= %.0f) %s\n", cm, kConnectTarget,
                cm <= kConnectTarget ? "met" : "MISSED");
    return all_ok ? 0 : 1;
}
