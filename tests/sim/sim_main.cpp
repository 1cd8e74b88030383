// sim: runs simulation schedules (see sim_world.h).
//
//   sim --seed N            one schedule, with what it chose and what broke
//   sim --seeds FIRST COUNT [--threads T]
//                           a fixed set (T worlds at a time, one per thread;
//                           default 1); every failing seed is printed
//   sim --minutes M [--start S]  new seeds from S (default: from the clock)
//                           for M minutes; prints how many ran and failed
//   sim --write-stall       the fixed schedule of a port that takes no writes
//   sim --bench [COUNT]     simulated device-seconds per CPU-second over
//                           COUNT schedules (default 200)
// With SIM_LOG set, the library's log goes to the standard output.
// Exit status 0 when no schedule broke an invariant.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sim_world.h"
#include "vornak.h"

namespace {

bool report(const std::string& name, const std::string& rerun, const sim::Result& r, bool verbose) {
    if (r.ok && !verbose) return true;
    std::printf("%s: %s (%d devices, %lld blocks pooled, %.1f device-seconds)\n", name.c_str(),
                r.ok ? "ok" : r.failure.c_str(), r.devices, r.blocks_pooled, r.device_seconds);
    std::printf("  schedule: %s\n  probabilities: %s\n  rerun: sim %s\n", r.schedule.c_str(), sim::probabilities().c_str(),
                rerun.c_str());
    return r.ok;
}

bool report(std::uint64_t seed, const sim::Result& r, bool verbose) {
    return report("seed " + std::to_string(seed), "--seed " + std::to_string(seed), r, verbose);
}

std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

int usage() {
    std::fprintf(stderr, "usage: sim --seed N | --seeds FIRST COUNT [--threads T] | --minutes M [--start S] | --bench [COUNT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    // SIM_LOG=1: the library's log lines of the run on the standard output.
    if (std::getenv("SIM_LOG") != nullptr) vnak_log_fptr = stdout;
    if (mode == "--write-stall" && argc == 2) return report("write stall", "--write-stall", sim::run_write_stall(), true) ? 0 : 1;
    if (mode == "--seed" && argc == 3) return report(number(argv[2]), sim::run(number(argv[2])), true) ? 0 : 1;
    if (mode == "--seeds" && (argc == 4 || (argc == 6 && std::strcmp(argv[4], "--threads") == 0))) {
        const std::uint64_t first = number(argv[2]);
        const std::uint64_t count = number(argv[3]);
        const unsigned threads = argc == 6 ? static_cast<unsigned>(std::max<std::uint64_t>(1, number(argv[5]))) : 1;
        std::vector<sim::Result> results(count);
        std::atomic<std::uint64_t> next{0};
        const std::clock_t start = std::clock();
        const auto work = [&] {
            for (std::uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) results[i] = sim::run(first + i);
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (std::thread& t : pool) t.join();
        const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        std::uint64_t failed = 0;
        double device_seconds = 0;
        long long by_mode[3] = {};
        long long made = 0, announcements = 0, retries = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const sim::Result& r = results[i];
            device_seconds += r.device_seconds;
            if (r.condition >= 0 && r.condition < 3) ++by_mode[r.condition];
            made += r.pool_blocks_made;
            announcements += r.announcements;
            retries += r.announced_retries;
            if (!report(first + i, r, false)) ++failed;
        }
        std::printf("%llu schedules, %llu failed, %.0f device-seconds in %.1f CPU-seconds (%.0f per CPU-second, %u thread%s)\n",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed), device_seconds, cpu,
                    cpu > 0 ? device_seconds / cpu : 0.0, threads, threads == 1 ? "" : "s");
        std::printf("conditioned: none %lld, sha256 %lld, mix %lld schedules, %lld pool blocks made; "
                    "%lld ports announced, %lld retries of them\n",
                    by_mode[0], by_mode[1], by_mode[2], made, announcements, retries);
        return failed == 0 ? 0 : 1;
    }
    if (mode == "--minutes" && (argc == 3 || (argc == 5 && std::strcmp(argv[3], "--start") == 0))) {
        const double minutes = std::strtod(argv[2], nullptr);
        std::uint64_t seed = argc == 5 ? number(argv[4])
                                       : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(minutes * 60);
        std::uint64_t ran = 0;
        std::uint64_t failed = 0;
        const std::uint64_t first = seed;
        while (std::chrono::steady_clock::now() < end) {
            if (!report(seed, sim::run(seed), false)) ++failed;
            ++seed;
            ++ran;
        }
        std::printf("%llu new schedules (seeds %llu..%llu), %llu failed\n", static_cast<unsigned long long>(ran),
                    static_cast<unsigned long long>(first), static_cast<unsigned long long>(seed - 1),
                    static_cast<unsigned long long>(failed));
        return failed == 0 ? 0 : 1;
    }
    if (mode == "--bench" && argc <= 3) {
        const std::uint64_t count = argc == 3 ? number(argv[2]) : 200;
        double device_seconds = 0;
        const std::clock_t start = std::clock();
        for (std::uint64_t seed = 1; seed <= count; ++seed) device_seconds += sim::run(seed).device_seconds;
        const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        std::printf("simulated device-seconds per CPU-second: %.0f (%.0f device-seconds, %llu schedules, %.2f CPU-seconds)\n",
                    device_seconds / cpu, device_seconds, static_cast<unsigned long long>(count), cpu);
        return 0;
    }
    return usage();
}
