// How soon a device is served after its port appears: from the moment the
// port's name leads to the device (a symbolic link in /dev/shm pointed at the
// emulated device's pty, as a replug or a new plug makes a name appear) to
// the device's first block in the pool, and to its first accepted frame.
//
// Two scenarios, each N trials (default 20):
// - replug: the device is served, unplugged (it hangs up and its name goes),
//   and plugged in again under the same name after a while;
// - hot-add: vnak_connect finds the listed port missing, and the device
//   appears under it later.
// Each trial runs twice back to back, with the announcements (the library as
// it is) and without them (a test hook makes the library ignore them, so
// that its scan once a second is all it has: the behaviour before
// announcements, the baseline), so both sides see the same load. The pause
// between vnak_connect (or the unplug) and the plug is drawn at random in
// [0, 1) s and is the same for both sides of a trial, so that the scan's
// phase is not always the same.
//
// The first block in the pool comes after the startup health test, which
// holds a connection's first 1024 bytes (32 entropy frames): 32 / rate of
// the figure is the device's sending time, not the library's.
//
// Target: with announcements, median <= 100 ms and no trial over 1 s, for
// both scenarios.
//
//   hotplug_bench [--trials N] [--rate FRAMES_PER_S]   (defaults: 20, 1000)
//
// The program works in a temporary directory of its own (the library reads
// vnak_list.txt from the current directory).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "emulator.h"
#include "host/hotplug.h"
#include "key_list_line.h"
#include "library_hooks.h"
#include "vornak.h"
#include "vornak_status.h"
#include "work_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetMedianMs = 100.0;
constexpr double kTargetMaxMs = 1000.0;
constexpr double kGiveUpS = 10.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

emulator::Config device_config(double rate) {
    emulator::Config config;
    for (int i = 0; i < 12; ++i) config.serial[i] = static_cast<unsigned char>(i * 19 + 5);
    for (int i = 0; i < 32; ++i) config.long_term_key[i] = static_cast<unsigned char>(i * 7 + 3);
    config.rate = rate;
    return config;
}

// A free "shm/vbXXX" name, nothing there yet.
std::string free_link_name() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    for (;;) {
        std::string name = "shm/vb";
        for (int i = 0; i < 3; ++i) name += kChars[source() % 36];
        if (access(("/dev/" + name).c_str(), F_OK) != 0) return name;
    }
}

// Points the link at the pty at once (a new link renamed over the old one).
bool point(const std::string& link, const std::string& port) {
    const std::string path = "/dev/" + link;
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    if (symlink(("/dev/" + port).c_str(), temporary.c_str()) != 0) return false;
    return rename(temporary.c_str(), path.c_str()) == 0;
}

void drain_pool() {
    static unsigned char buffer[131072];
    for (int available = vnak_get_bytes_available(); available > 0; available = vnak_get_bytes_available()) {
        int from_device = 0;
        vnak_get_bytes(buffer, std::min(available, static_cast<int>(sizeof buffer)), 1, &from_device);
    }
}

bool device_status(vnak_device_status& status) {
    status = vnak_device_status{};
    status.size = sizeof status;
    return vnak_get_device_count() > 0 && vnak_get_device_status(0, &status) != 0;
}

struct Times {
    bool ok = false;
    double first_frame_ms = 0;
    double first_block_ms = 0;
};

// From `plugged` until the device's first accepted frame (beyond
// `frames_before`) and its first block in the pool.
Times wait_for_service(Clock::time_point plugged, long long frames_before) {
    Times times;
    bool framed = false;
    while (ms_between(plugged, Clock::now()) < kGiveUpS * 1000) {
        vnak_device_status status;
        if (!framed && device_status(status) && status.frames_accepted > frames_before) {
            times.first_frame_ms = ms_between(plugged, Clock::now());
            framed = true;
        }
        if (vnak_get_bytes_available() > 0) {
            times.first_block_ms = ms_between(plugged, Clock::now());
            if (!framed) times.first_frame_ms = times.first_block_ms;
            times.ok = true;
            return times;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return times;
}

void set_announcements(bool on) { hotplug_set_test_hooks(HotplugTestHooks{!on, 0, nullptr}); }

// vnak_connect finds the port missing; the device appears after `pause`.
Times hot_add_trial(const emulator::Config& config, bool announcements, std::chrono::milliseconds pause) {
    set_announcements(announcements);
    const std::string link = free_link_name();
    setenv("VORNAK_PORTS", link.c_str(), 1);
    Times times;
    emulator::Emulator device;
    if (vnak_connect() == 0 && device.start(config)) {
        std::this_thread::sleep_for(pause);
        drain_pool();
        const Clock::time_point plugged = Clock::now();
        if (point(link, device.port_name())) times = wait_for_service(plugged, 0);
    }
    vnak_disconnect();
    device.stop();
    unlink(("/dev/" + link).c_str());
    return times;
}

// The device is served, unplugged, and plugged in again after `pause`.
Times replug_trial(const emulator::Config& config, bool announcements, std::chrono::milliseconds pause) {
    set_announcements(announcements);
    const std::string link = free_link_name();
    setenv("VORNAK_PORTS", link.c_str(), 1);
    Times times;
    auto first = std::make_unique<emulator::Emulator>();
    emulator::Emulator second;
    vnak_device_status status;
    if (first->start(config) && point(link, first->port_name()) && vnak_connect() == 1) {
        const Clock::time_point connected = Clock::now();
        while (vnak_get_bytes_available() == 0 && ms_between(connected, Clock::now()) < kGiveUpS * 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Unplugged: the name goes first, so that the library, looking for
        // its lost device, never opens the freed pty's number (the next pty
        // made anywhere takes it).
        unlink(("/dev/" + link).c_str());
        first->stop();  // the device hangs up
        const Clock::time_point unplugged = Clock::now();
        while (!(device_status(status) && status.state == VNAK_DEVICE_RECOVERING) &&
               ms_between(unplugged, Clock::now()) < kGiveUpS * 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(pause);
        drain_pool();
        const long long frames_before = device_status(status) ? status.frames_accepted : 0;
        // The device plugged in again sends new output: the same output again
        // is a replay, which the health tests hold back.
        emulator::Config again = config;
        again.seed += 1;
        if (second.start(again)) {
            const Clock::time_point plugged = Clock::now();
            if (point(link, second.port_name())) times = wait_for_service(plugged, frames_before);
        }
    }
    vnak_disconnect();
    first->stop();
    second.stop();
    unlink(("/dev/" + link).c_str());
    return times;
}

struct Series {
    std::vector<double> frame_ms;
    std::vector<double> block_ms;
    int failed = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void add(Series& series, const Times& times) {
    if (!times.ok) {
        ++series.failed;
        return;
    }
    series.frame_ms.push_back(times.first_frame_ms);
    series.block_ms.push_back(times.first_block_ms);
}

}  // namespace

int main(int argc, char** argv) {
    int trials = 20;
    double rate = 1000.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
            trials = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: hotplug_bench [--trials N] [--rate FRAMES_PER_S]\n");
            return 2;
        }
    }
    if (trials < 1 || rate <= 0) {
        std::fprintf(stderr, "hotplug_bench: trials and rate must be positive\n");
        return 2;
    }
    const WorkDir dir("vornak_hotplug_bench");
    unsetenv("VORNAK_HOTPLUG");
    setenv("VORNAK_READ_TIMEOUT_MS", "1000", 1);
    setenv("VORNAK_DAEMON", "off", 1);  // the library's own port, never a vornakd of the machine
    const emulator::Config config = device_config(rate);
    if (!write_key_list(key_list_line(config))) {
        std::fprintf(stderr, "hotplug_bench: cannot write the key list\n");
        return 1;
    }

    const char* const kScenarios[] = {"replug", "hot-add"};
    Series series[2][2];  // [scenario][0: announcements, 1: scan only]
    std::mt19937 pauses(12345);
    std::uniform_int_distribution<int> pause_ms(0, 999);
    for (int t = 0; t < trials; ++t) {
        for (int s = 0; s < 2; ++s) {
            const std::chrono::milliseconds pause(pause_ms(pauses));
            for (int mode = 0; mode < 2; ++mode) {
                const bool announcements = mode == 0;
                add(series[s][mode], s == 0 ? replug_trial(config, announcements, pause)
                                            : hot_add_trial(config, announcements, pause));
            }
        }
        std::fprintf(stderr, "\rtrial %d of %d", t + 1, trials);
    }
    std::fprintf(stderr, "\n");
    set_announcements(true);

    std::printf("emulated device at %.0f frames/s: the startup test's 32 frames take %.0f ms of each figure to the pool\n",
                rate, 32000.0 / rate);
    std::printf("%-8s %-14s %7s %7s %7s %7s %7s\n", "", "", "frame", "frame", "pool", "pool", "failed");
    std::printf("%-8s %-14s %7s %7s %7s %7s %7s\n", "", "", "median", "max", "median", "max", "trials");
    for (int s = 0; s < 2; ++s) {
        for (int mode = 0; mode < 2; ++mode) {
            const Series& x = series[s][mode];
            std::printf("%-8s %-14s %7.1f %7.1f %7.1f %7.1f %7d\n", kScenarios[s],
                        mode == 0 ? "announcements" : "scan only", median(x.frame_ms), maximum(x.frame_ms),
                        median(x.block_ms), maximum(x.block_ms), x.failed);
        }
        const Series& on = series[s][0];
        const Series& off = series[s][1];
        const bool ok = on.failed == 0 && median(on.block_ms) <= kTargetMedianMs && maximum(on.block_ms) <= kTargetMaxMs;
        std::printf("%-8s pool median with announcements / scan only: %.3f; target median <= %.0f ms, max <= %.0f ms: %s\n",
                    kScenarios[s], median(on.block_ms) / std::max(1e-9, median(off.block_ms)), kTargetMedianMs,
                    kTargetMaxMs, ok ? "met" : "NOT met");
    }
    return 0;
}
