// Cost of the device link, against a bare epoll loop measured in the same
// window.
//
// Library: N emulated devices (in-process, one pty each, a thread each)
// stream 500 entropy frames/s each; the library connects to them and its
// event-loop thread reads, checks, decrypts, health-tests and pools the
// frames while the main thread drains the pool with device-only draws every
// millisecond. The figure is the CPU time of the library's threads (the
// threads that appear with vnak_connect; the event loop is the only one)
// over a measuring window, divided by the frames the pool received in that
// window (its growth in bytes / 32). The CPU time of a thread is the first
// field of /proc/self/task/<tid>/schedstat: user and system time together,
// in nanoseconds.
//
// Bare loop: N more ptys, a writer thread per pty that writes a 64-byte
// frame to its master 500 times a second, paced as the emulator paces its
// frames, and a reader thread that waits on the N slaves with epoll_wait and
// reads at most what completes the current frame from each ready slave: the
// shape of the library's work without any frame handling. It runs during the
// same window as the library, so both see the same load on the machine. The
// figure is the reader's CPU time per frame read, measured the same way.
//
// Also: the time vnak_connect takes for N devices (all healthy), for N = 1
// and N = 20.
//
// Targets: library / bare loop at most 1.5 for 1 and for 20 devices; connect
// time of 20 devices at most 3 x that of one device.
//
//   link_bench [--runs R] [--window SECONDS]   (defaults: 5 runs, 4 s)
//   link_bench --hold N SECONDS   connects N devices, prints the loop
//                                 thread's id and drains the pool for that
//                                 long (for perf or strace on that thread)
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
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "emulator.h"
#include "key_list_line.h"
#include "vornak.h"
#include "vornak_status.h"
#include "work_dir.h"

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

// The ids of this process's threads.
std::vector<long> list_threads() {
    std::vector<long> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The summed CPU figures of the threads `ids`; false if one is gone.
bool read_threads_cpu(const std::vector<long>& ids, ThreadCpu& out) {
    out = ThreadCpu{};
    for (const long id : ids) {
        ThreadCpu one;
        if (!read_thread_cpu(id, one)) return false;
        out.ns += one.ns;
        out.runs += one.runs;
    }
    return true;
}

// Device `number`'s configuration: a serial and a long-term key of its own.
emulator::Config device_config(int number) {
    emulator::Config config;
    for (int i = 0; i < 12; ++i) config.serial[i] = static_cast<unsigned char>(i * 19 + 1);
    config.serial[0] = static_cast<unsigned char>(number);
    for (int i = 0; i < 32; ++i) config.long_term_key[i] = static_cast<unsigned char>(number * 37 + i * 5 + 3);
    config.seed = static_cast<std::uint64_t>(number) * 1000 + 7;
    config.rate = kFrameRate;
    config.stable_name = true;  // never a bare pty, whose number the next pty made anywhere takes
    return config;
}

// What one side measured over a window.
struct Sample {
    bool ok = false;
    double us_per_frame = 0;
    long long frames = 0;
    double frames_per_run = 0;  // frames per time the measured threads were put on a CPU
};

Sample make_sample(const ThreadCpu& before, const ThreadCpu& after, long long frames) {
    Sample sample;
    if (frames <= 0) return sample;
    sample.frames = frames;
    sample.us_per_frame = static_cast<double>(after.ns - before.ns) / 1000.0 / static_cast<double>(frames);
    sample.frames_per_run =
        static_cast<double>(frames) / static_cast<double>(std::max(1LL, after.runs - before.runs));
    sample.ok = true;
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

int unread_bytes(int fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

// Writes a frame to the pty's master `kFrameRate` times a second until
// `stop`, the way the emulator writes its entropy frames:
// - paced alike: a frame when it is due, the next one a period later (or at
//   most a period behind the clock after a late wake-up), and a ppoll() until
//   then; so the frames of N ptys arrive with the same timing as those of N
//   emulated devices, each pty drifting against the others;
// - watched alike: the emulator looks at the host side's unread count
//   (FIONREAD on the slave) before each frame and, after the write, up to 32
//   times with a sched_yield() between until the frame is seen to arrive.
//   Those looks take the tty's locks that the reader's read takes too, so
//   they weigh on the reader; the bare loop's reader bears them as well.
void bare_writer(int master, int slave, const std::atomic<bool>& stop) {
    pthread_setname_np(pthread_self(), "bare_writer");
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kFrameRate));
    Clock::time_point due = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point t = Clock::now();
        if (t >= due) {
            int before = unread_bytes(slave);
            if (write(master, kFrame, kFrameBytes) == kFrameBytes) {
                for (int look = 0; look < 32; ++look) {
                    const int unread = unread_bytes(slave);
                    if (unread > before) break;
                    before = std::min(before, unread);
                    sched_yield();
                }
            }
            // (A short write means a full pty, the reader stalled: the
            // frame is dropped.)
            due = std::max(due + period, t - period);
        }
        const auto left = std::max<Clock::duration>(due - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ppoll(nullptr, 0, &timeout, nullptr);
    }
}

// N ptys with a writer each and one epoll reader over their slaves.
class BareLoop {
public:
    BareLoop() = default;
    BareLoop(const BareLoop&) = delete;
    BareLoop& operator=(const BareLoop&) = delete;
    ~BareLoop() { stop(); }

    bool start(int devices) {
        ptys_.resize(static_cast<std::size_t>(devices));
        for (Pty& pty : ptys_) {
            if (!open_pty(pty)) return false;
        }
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        if (stop_fd_ < 0) return false;
        reader_ = std::thread([this] { read_loop(); });
        for (const Pty& pty : ptys_) writers_.emplace_back(bare_writer, pty.master, pty.slave, std::cref(stop_writers_));
        const auto start = Clock::now();
        while (tid_.load() < 0 && seconds_since(start) < 5.0) sleep_seconds(0.001);
        return tid_.load() >= 0;
    }

    long tid() const { return tid_.load(); }
    long long frames() const { return frames_.load(std::memory_order_relaxed); }

    void stop() {
        stop_writers_.store(true);
        for (std::thread& writer : writers_) writer.join();
        writers_.clear();
        if (reader_.joinable()) {
            const std::uint64_t one = 1;
            if (write(stop_fd_, &one, sizeof one) != sizeof one) std::fprintf(stderr, "link_bench: cannot stop the reader\n");
            reader_.join();
        }
        if (stop_fd_ >= 0) close(stop_fd_);
        stop_fd_ = -1;
        for (Pty& pty : ptys_) close_pty(pty);
        ptys_.clear();
    }

private:
    // One epoll_wait, then one read of at most what completes the current
    // frame from each ready slave; counts whole frames.
    void read_loop() {
        const int efd = epoll_create1(EPOLL_CLOEXEC);
        if (efd < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = 0xffffffffu;
        epoll_ctl(efd, EPOLL_CTL_ADD, stop_fd_, &event);
        for (std::size_t i = 0; i < ptys_.size(); ++i) {
            event.data.u32 = static_cast<std::uint32_t>(i);
            epoll_ctl(efd, EPOLL_CTL_ADD, ptys_[i].slave, &event);
        }
        std::vector<unsigned char> buffers(ptys_.size() * kFrameBytes);
        std::vector<int> have(ptys_.size(), 0);
        epoll_event events[64];
        long long frames = 0;
        pthread_setname_np(pthread_self(), "bare_reader");
        tid_.store(static_cast<long>(syscall(SYS_gettid)));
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
                const ssize_t got =
                    read(ptys_[i].slave, frame + have[i], static_cast<std::size_t>(kFrameBytes - have[i]));
                if (got <= 0) continue;
                have[i] += static_cast<int>(got);
                if (have[i] == kFrameBytes) {
                    have[i] = 0;
                    checksum_ += frame[kFrameBytes / 2];
                    frames_.store(++frames, std::memory_order_relaxed);
                }
            }
            if (stop) break;
        }
        close(efd);
    }

    std::vector<Pty> ptys_;
    int stop_fd_ = -1;
    std::atomic<bool> stop_writers_{false};
    std::atomic<long> tid_{-1};
    std::atomic<long long> frames_{0};
    long long checksum_ = 0;  // keeps the reader's look at each frame
    std::thread reader_;
    std::vector<std::thread> writers_;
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

void print_devices() {
    for (int i = 0; i < vnak_get_device_count(); ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        if (vnak_get_device_status(i, &status) == 0) continue;
        std::fprintf(stderr, "  %s: state %d, %lld frames accepted, %lld rejected\n", status.port_name, status.state,
                     status.frames_accepted, status.frames_rejected);
    }
}

// One run with N devices: the library and (unless `with_bare` is false) the
// bare loop, measured over the same window.
struct Run {
    bool ok = false;
    bool connected_all = false;  // vnak_connect connected every device
    double connect_ms = 0;
    std::size_t library_threads = 0;
    Sample library;
    Sample bare;
};

Run run_once(int devices, double window, bool with_bare, double hold_seconds) {
    Run run;
    std::vector<std::unique_ptr<emulator::Emulator>> emulators;
    std::string key_list;
    std::string ports;
    for (int i = 0; i < devices; ++i) {
        const emulator::Config config = device_config(i + 1);
        emulators.push_back(std::make_unique<emulator::Emulator>());
        if (!emulators.back()->start(config)) {
            std::fprintf(stderr, "link_bench: cannot start emulated device %d\n", i + 1);
            return run;
        }
        key_list += key_list_line(config);
        if (!ports.empty()) ports += ";";
        ports += emulators.back()->port_name();
    }
    if (!write_key_list(key_list)) return run;
    setenv("VORNAK_PORTS", ports.c_str(), 1);

    FILE* log = std::tmpfile();
    vnak_log_fptr = log;

    // The library's threads are those that appear with vnak_connect.
    const std::vector<long> threads_before = list_threads();
    const auto connect_start = Clock::now();
    const int connected = vnak_connect();
    run.connect_ms = seconds_since(connect_start) * 1000.0;
    run.connected_all = connected == devices;
    std::vector<long> library_threads;
    const std::vector<long> threads_after = list_threads();
    std::set_difference(threads_after.begin(), threads_after.end(), threads_before.begin(), threads_before.end(),
                        std::back_inserter(library_threads));
    run.library_threads = library_threads.size();
    if (hold_seconds > 0) {
        std::printf("library thread%s", library_threads.size() == 1 ? "" : "s");
        for (const long id : library_threads) std::printf(" %ld", id);
        std::printf("; %d of %d devices connected; holding for %.0f s\n", connected, devices, hold_seconds);
        std::fflush(stdout);
    }

    // Started after the connect, so that it does not weigh on its time.
    BareLoop bare;
    bool ready = connected == devices && !library_threads.empty() && (!with_bare || bare.start(devices));
    if (ready) {
        // Until every device streams into the pool (past the startup hold),
        // then a little longer for both sides to settle.
        const auto start = Clock::now();
        while (!all_serving(devices) && seconds_since(start) < 20.0) drain_for(0.01);
        ready = all_serving(devices);
        drain_for(0.5);
    }
    ThreadCpu library_before;
    ThreadCpu bare_before;
    bool measured = false;
    if (ready && read_threads_cpu(library_threads, library_before) &&
        (!with_bare || read_thread_cpu(bare.tid(), bare_before))) {
        const long long bytes_before = pool_bytes_received();
        const long long accepted_before = frames_accepted(devices);
        const long long bare_frames_before = with_bare ? bare.frames() : 0;
        drain_for(window);
        const long long bytes_after = pool_bytes_received();
        const long long bare_frames_after = with_bare ? bare.frames() : 0;
        const long long accepted = frames_accepted(devices) - accepted_before;
        ThreadCpu library_after;
        ThreadCpu bare_after;
        if (read_threads_cpu(library_threads, library_after) &&
            (!with_bare || read_thread_cpu(bare.tid(), bare_after))) {
            const long long frames = (bytes_after - bytes_before) / kBlockBytes;
            // The pool's growth and the devices' counters tell the same
            // story, up to the frames in flight at the window's two ends.
            if (std::llabs(accepted - frames) > 2 * devices + frames / 100) {
                std::fprintf(stderr, "link_bench: %lld frames reached the pool, %lld were accepted\n", frames,
                             accepted);
            }
            run.library = make_sample(library_before, library_after, frames);
            if (with_bare) run.bare = make_sample(bare_before, bare_after, bare_frames_after - bare_frames_before);
            measured = run.library.ok && (!with_bare || run.bare.ok);
        }
    }
    bare.stop();
    run.ok = measured;
    if (!run.ok) {
        std::fprintf(stderr, "link_bench: %d devices: %d connected, %zu library threads, bare loop %s\n", devices,
                     connected, library_threads.size(), !with_bare ? "off" : run.bare.ok ? "ok" : "failed");
        print_devices();
        print_log_tail(log);
    }
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    if (log != nullptr) std::fclose(log);
    for (auto& device : emulators) device->stop();
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

const char* plural(int devices) { return devices == 1 ? "device " : "devices"; }

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double window = 4.0;
    int hold_devices = 0;
    double hold_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold") == 0 && i + 2 < argc) {
            hold_devices = std::max(1, std::atoi(argv[++i]));
            hold_seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            window = std::max(0.5, std::atof(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs R] [--window SECONDS] | --hold N SECONDS\n", argv[0]);
            return 2;
        }
    }
    const WorkDir dir("vornak_link_bench");
    setenv("VORNAK_HOTPLUG", "0", 1);
    setenv("VORNAK_DAEMON", "off", 1);  // the library's own ports, never a vornakd of the machine
    unsetenv("VORNAK_INITIAL_SESSION_KEY");
    unsetenv("VORNAK_READ_TIMEOUT_MS");
    if (hold_devices > 0) {
        const Run held = run_once(hold_devices, hold_seconds, false, hold_seconds);
        if (!held.ok) return 1;
        std::printf("%d %s: %.2f us of library CPU per frame over %lld frames\n", hold_devices,
                    plural(hold_devices), held.library.us_per_frame, held.library.frames);
        return 0;
    }

    std::printf("Device link: CPU of the library's threads per frame delivered to the pool, against a bare\n"
                "epoll loop reading as many frames from as many ptys in the same window; %.0f frames/s\n"
                "per device, %.1f s windows, %d runs. us = microseconds of CPU per frame;\n"
                "f/run = frames per time the measured thread was put on a CPU.\n\n",
                kFrameRate, window, runs);
    std::printf("%7s %4s %11s %9s %7s %9s %9s %9s %10s %7s\n", "devices", "run", "library_us", "bare_us", "ratio",
                "lib_frms", "bare_frms", "lib_f/run", "bare_f/run", "threads");

    constexpr int kCounts = sizeof kDeviceCounts / sizeof kDeviceCounts[0];
    std::vector<double> library_us[kCounts];
    std::vector<double> bare_us[kCounts];
    std::vector<double> ratios[kCounts];
    std::vector<double> connect_ms[kCounts];  // of the runs in which every count connected fully
    bool all_ok = true;
    for (int r = 1; r <= runs; ++r) {
        double connect_this_run[kCounts];
        for (int c = 0; c < kCounts; ++c) {
            const int devices = kDeviceCounts[c];
            const Run run = run_once(devices, window, true, 0);
            connect_this_run[c] = run.connected_all ? run.connect_ms : -1.0;
            if (!run.ok) {
                all_ok = false;
                continue;
            }
            const double ratio = run.library.us_per_frame / run.bare.us_per_frame;
            library_us[c].push_back(run.library.us_per_frame);
            bare_us[c].push_back(run.bare.us_per_frame);
            ratios[c].push_back(ratio);
            std::printf("%7d %4d %11.2f %9.2f %7.2f %9lld %9lld %9.2f %10.2f %7zu\n", devices, r,
                        run.library.us_per_frame, run.bare.us_per_frame, ratio, run.library.frames, run.bare.frames,
                        run.library.frames_per_run, run.bare.frames_per_run, run.library_threads);
            std::fflush(stdout);
        }
        if (std::all_of(std::begin(connect_this_run), std::end(connect_this_run), [](double ms) { return ms >= 0; })) {
            for (int c = 0; c < kCounts; ++c) connect_ms[c].push_back(connect_this_run[c]);
        }
    }

    std::printf("\nvnak_connect (all devices healthy)\n%4s %12s %13s %7s\n", "run", "1_device_ms", "20_devices_ms",
                "ratio");
    std::vector<double> connect_ratios;
    const std::size_t connects = std::min(connect_ms[0].size(), connect_ms[1].size());
    for (std::size_t i = 0; i < connects; ++i) {
        const double ratio = connect_ms[1][i] / connect_ms[0][i];
        connect_ratios.push_back(ratio);
        std::printf("%4zu %12.1f %13.1f %7.2f\n", i + 1, connect_ms[0][i], connect_ms[1][i], ratio);
    }

    std::printf("\nSummary (median over runs)\n");
    for (int c = 0; c < kCounts; ++c) {
        const int devices = kDeviceCounts[c];
        if (ratios[c].empty()) {
            std::printf("  link cost, %2d %s: no figure (the runs failed)\n", devices, plural(devices));
            continue;
        }
        const double m = median(ratios[c]);
        std::printf("  link cost, %2d %s: library %.2f us, bare loop %.2f us per frame; ratio %.2f (target <= %.1f) %s\n",
                    devices, plural(devices), median(library_us[c]), median(bare_us[c]), m, kRatioTarget,
                    m <= kRatioTarget ? "met" : "MISSED");
    }
    if (connect_ratios.empty()) {
        std::printf("  connect, 20 / 1 devices: no figure (the runs failed)\n");
    } else {
        const double cm = median(connect_ratios);
        std::printf("  connect: 1 device %.1f ms, 20 devices %.1f ms; ratio %.2f (target <= %.0f) %s\n",
                    median(connect_ms[0]), median(connect_ms[1]), cm, kConnectTarget,
                    cm <= kConnectTarget ? "met" : "MISSED");
    }
    return all_ok ? 0 : 1;
}
