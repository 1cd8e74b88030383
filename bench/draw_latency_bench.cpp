// Draw latency under load: host threads drawing int32 from a full pool while
// an emulated device streams entropy frames at 2000 frames/s over a pty, and
// the same threads timing getrandom(4) in the same run as the baseline.
//
// Latency: 1, 8 and 16 threads, each drawing one int32 (device only) and
// calling getrandom(4) once per tick (0.5 ms; 1.5 ms for 16 threads, so that
// the threads together draw more slowly than the device supplies and the
// pool stays full), the two in alternating order, for 3 s. Every call is timed; the percentiles p50, p99,
// p99.9 and the maximum are given for both.
//
// Burst: 32000 int32 draws from a full pool by 1 thread, then by 16 threads
// (2000 each), all released at once; draws per second over the whole burst.
//
// Targets: p99.9 of the draw at 8 threads at most 20 us; the slowest draw at
// most 2 x the slowest getrandom(4) of the same phase, or at most 1 ms; the
// burst from 16 threads at least as fast as from one.
//
//   draw_latency_bench [--runs N] [--seconds S]
//
// Google Benchmark's model (mean time per iteration) does not give tail
// percentiles over threads that draw at a fixed rate, so this is a plain
// program. Linux only (the emulator runs on a pty).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#include "emulator.h"
#include "key_list_line.h"
#include "vornak.h"
#include "work_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPoolBytes = 131072;
constexpr int kBurstDraws = 32000;

bool wait_for_full_pool(int timeout_s = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (vnak_get_bytes_available() < kPoolBytes) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint32_t nanoseconds(Clock::time_point a, Clock::time_point b) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    return static_cast<std::uint32_t>(std::min<long long>(ns, 0xFFFFFFFFll));
}

struct Percentiles {
    double p50, p99, p999, max;  // microseconds
};

Percentiles percentiles(std::vector<std::uint32_t>& ns) {
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
        const std::size_t index = std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())));
        return ns[index] / 1000.0;
    };
    return Percentiles{at(0.50), at(0.99), at(0.999), ns.back() / 1000.0};
}

struct LatencyResult {
    int threads;
    std::size_t samples;
    long long refusals;
    Percentiles draw, getrandom;
};

LatencyResult latency_phase(int threads, std::chrono::microseconds period, double seconds) {
    std::vector<std::vector<std::uint32_t>> draw_ns(threads), random_ns(threads);
    std::vector<long long> refusals(threads, 0);
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto expected = static_cast<std::size_t>(seconds * 1e6 / static_cast<double>(period.count())) + 16;
            draw_ns[t].reserve(expected);
            random_ns[t].reserve(expected);
            // Ticks staggered over the period, as independent callers would be.
            auto next = start + period * t / threads;
            for (long long tick = 0; next < end; ++tick, next += period) {
                std::this_thread::sleep_until(next);
                int value = 0;
                int from_device = 0;
                unsigned char bytes[4];
                if (tick % 2 == 0) {
                    const auto a = Clock::now();
                    const int got = vnak_get_int32(&value, 1, &from_device);
                    const auto b = Clock::now();
                    const ssize_t r = getrandom(bytes, sizeof bytes, 0);
                    const auto c = Clock::now();
                    if (got != 1) ++refusals[t];
                    draw_ns[t].push_back(nanoseconds(a, b));
                    if (r == 4) random_ns[t].push_back(nanoseconds(b, c));
                } else {
                    const auto a = Clock::now();
                    const ssize_t r = getrandom(bytes, sizeof bytes, 0);
                    const auto b = Clock::now();
                    const int got = vnak_get_int32(&value, 1, &from_device);
                    const auto c = Clock::now();
                    if (got != 1) ++refusals[t];
                    if (r == 4) random_ns[t].push_back(nanoseconds(a, b));
                    draw_ns[t].push_back(nanoseconds(b, c));
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::vector<std::uint32_t> all_draws, all_random;
    long long refused = 0;
    for (int t = 0; t < threads; ++t) {
        all_draws.insert(all_draws.end(), draw_ns[t].begin(), draw_ns[t].end());
        all_random.insert(all_random.end(), random_ns[t].begin(), random_ns[t].end());
        refused += refusals[t];
    }
    LatencyResult result{threads, all_draws.size(), refused, {}, {}};
    result.draw = percentiles(all_draws);
    result.getrandom = percentiles(all_random);
    return result;
}

// Draws per second of a burst of kBurstDraws int32 draws split over `threads`.
double burst_phase(int threads, long long* refused) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<Clock::time_point> finished(threads);
    std::vector<long long> refusals(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const int count = kBurstDraws / threads;
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < count; ++i) {
                int value = 0;
                int from_device = 0;
                if (vnak_get_int32(&value, 1, &from_device) != 1) ++refusals[t];
            }
            finished[t] = Clock::now();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& worker : workers) worker.join();
    const auto last = *std::max_element(finished.begin(), finished.end());
    *refused = 0;
    for (long long r : refusals) *refused += r;
    const double seconds = std::chrono::duration<double>(last - start).count();
    return kBurstDraws / seconds;
}

int run(int index, double seconds) {
    emulator::Config config;
    for (int i = 0; i < 12; ++i) config.serial[i] = static_cast<unsigned char>(i * 19 + 1);
    for (int i = 0; i < 32; ++i) config.long_term_key[i] = static_cast<unsigned char>(i * 5 + 3);
    config.seed = 1000u + static_cast<unsigned>(index);
    config.rate = 2000.0;
    config.stable_name = true;  // never a bare pty, whose number the next pty made anywhere takes
    emulator::Emulator device;
    if (!device.start(config)) {
        std::fprintf(stderr, "cannot start the emulated device\n");
        return 1;
    }
    if (!write_key_list(key_list_line(config))) return 1;
    setenv("VORNAK_PORTS", device.port_name().c_str(), 1);
    if (vnak_connect() != 1) {
        std::fprintf(stderr, "vnak_connect did not connect the emulated device\n");
        return 1;
    }
    if (!wait_for_full_pool()) {
        std::fprintf(stderr, "the pool did not fill\n");
        return 1;
    }

    std::printf("run %d: latency in us, int32 draw (device only) | getrandom(4), same threads\n", index);
    std::printf("  threads  samples  refused |   p50     p99   p99.9      max |   p50     p99   p99.9      max | max/max\n");
    bool ok = true;
    for (int threads : {1, 8, 16}) {
        if (!wait_for_full_pool()) return 1;
        const auto period = std::chrono::microseconds(threads == 16 ? 1500 : 500);
        const LatencyResult r = latency_phase(threads, period, seconds);
        std::printf("  %7d %8zu %8lld | %5.2f %7.2f %7.2f %8.1f | %5.2f %7.2f %7.2f %8.1f | %6.2f\n", r.threads,
                    r.samples, r.refusals, r.draw.p50, r.draw.p99, r.draw.p999, r.draw.max, r.getrandom.p50,
                    r.getrandom.p99, r.getrandom.p999, r.getrandom.max, r.draw.max / r.getrandom.max);
        const bool slowest_ok = r.draw.max <= 2 * r.getrandom.max || r.draw.max <= 1000.0;
        if (!slowest_ok) ok = false;
        if (threads == 8 && r.draw.p999 > 20.0) ok = false;
    }

    double rate[2] = {0, 0};
    long long refused[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        if (!wait_for_full_pool()) return 1;
        rate[k] = burst_phase(k == 0 ? 1 : 16, &refused[k]);
    }
    std::printf("  burst of %d draws: 1 thread %.2f M/s, 16 threads %.2f M/s (16/1 = %.2f; refused %lld, %lld)\n",
                kBurstDraws, rate[0] / 1e6, rate[1] / 1e6, rate[1] / rate[0], refused[0], refused[1]);
    if (rate[1] < rate[0]) ok = false;
    std::printf("  targets (8-thread p99.9 <= 20 us, slowest <= 2 x getrandom's or <= 1 ms, 16 >= 1): %s\n",
                ok ? "met" : "MISSED");
    std::fflush(stdout);

    vnak_disconnect();
    device.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 3.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    // The key list lives in a temporary working directory.
    const WorkDir dir("vornak_draw_latency");
    unsetenv("VORNAK_INITIAL_SESSION_KEY");
    setenv("VORNAK_DAEMON", "off", 1);  // the library's own port, never a vornakd of the machine
    int status = 0;
    for (int r = 1; r <= runs && status == 0; ++r) status = run(r, seconds);
    return status;
}
