// Waiting-read latency: from a block's arrival in the pool (pool_push, as
// the loop thread does it) to the return of a reader that was waiting for
// it in vornak_read, against the same reader polling the pool with 1 ms
// sleeps (what vornak_read, the OpenSSL provider, vornak_cat and vornakd did
// before the pool woke its waiters), measured in the same run.
//
// Each round the reader starts its read on an empty pool; the block is
// pushed 0.3 .. 1.3 ms later (a random phase against the poll's sleeps), and
// the time from just before the push to the reader's return is recorded.
// Medians and p99 of both, and their ratio.
//
//   wake_latency_bench [--rounds N]
//
// A plain program: Google Benchmark's model (mean time per iteration) gives
// no percentiles of a two-thread hand-off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "host/pool.h"
#include "vornak.h"
#include "vornak_c.h"

namespace {

using Clock = std::chrono::steady_clock;

// The waiting read as it was: look at the pool, take what it holds, else
// sleep 1 ms and look again.
int polling_read(unsigned char* out, int length, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int held = std::min(vnak_get_bytes_available(), length);
        int from_device = 0;
        if (held > 0 && vnak_get_bytes(out, held, 1, &from_device) == held) return held;
        if (Clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Figures {
    double median_us;
    double p99_us;
};

template <class Read>
Figures run(int rounds, Read read) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(rounds));
    std::mt19937 random(29);
    std::uniform_int_distribution<int> phase_us(300, 1300);
    unsigned char block[32];
    std::memset(block, 0xA5, sizeof block);
    for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> started{false};
        Clock::time_point returned{};
        int got = 0;
        std::thread reader([&] {
            unsigned char out[32];
            started.store(true);
            got = read(out, 32, 5000);
            returned = Clock::now();
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
        const Clock::time_point pushed = Clock::now();
        pool_push(block);
        reader.join();
        if (got != 32) {
            std::fprintf(stderr, "wake_latency_bench: a read returned %d bytes\n", got);
            std::exit(1);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(returned - pushed).count());
    }
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    if (rounds < 10) rounds = 10;
    const Figures waiting = run(rounds, [](unsigned char* out, int length, int timeout_ms) {
        return vornak_read(out, length, 1, timeout_ms, nullptr);
    });
    const Figures polling = run(rounds, polling_read);
    std::printf("block arrival -> waiting reader's return, %d rounds\n", rounds);
    std::printf("%-28s %10s %10s\n", "", "median us", "p99 us");
    std::printf("%-28s %10.1f %10.1f\n", "vornak_read (pool wake-up)", waiting.median_us, waiting.p99_us);
    std::printf("%-28s %10.1f %10.1f\n", "1 ms polling (before)", polling.median_us, polling.p99_us);
    std::printf("%-28s %10.3f %10.3f\n", "ratio wake-up / polling", waiting.median_us / polling.median_us,
                waiting.p99_us / polling.p99_us);
    return 0;
}
