// Speed of the health tests, built into vornak_bench (its closing summary
// lists this ratio with the others).
//
//   HealthSubmit      HealthMonitor::submit of one 32-byte block after the
//                     startup hold (every test: repetition count, adaptive
//                     proportion, repeated block, replay, byte distribution
//                     and bit balance, the block released to a sink that does
//                     nothing) / one Threefish-256 block
//
// As in vornak_bench.cpp, the two are timed in alternating bursts and the
// best burst of each side counts; "ratio" is operation / baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/health.h"
#include "security/security.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Good plaintext: splitmix64 output, 8192 blocks (256 KiB) used in turn, so
// that the data stays in the cache and nothing repeats within what the
// replay test remembers: its history is 64 KiB, and its filter may still
// hold stores from up to 128 KiB back (a good source's windows never meet
// those, a table of 128 KiB would meet them at every period).
std::vector<unsigned char> sample_blocks() {
    std::vector<unsigned char> bytes(8192 * kHealthBlockBytes);
    std::uint64_t state = 2026;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(z >> (8 * j));
    }
    return bytes;
}

void released(const unsigned char* block32, void* context) {
    *static_cast<unsigned*>(context) += block32[0];
}

void BM_HealthSubmit(benchmark::State& state) {
    const std::vector<unsigned char> blocks = sample_blocks();
    const std::size_t block_count = blocks.size() / kHealthBlockBytes;
    static HealthMonitor monitor;  // 70 KiB: not on the stack
    monitor.reset();
    unsigned sink = 0;
    std::size_t next = 0;
    bool all_passed = true;
    const auto op = [&] {
        const HealthFailure f = monitor.submit(blocks.data() + next * kHealthBlockBytes, released, &sink);
        all_passed = all_passed && f == HealthFailure::none;
        next = next + 1 == block_count ? 0 : next + 1;
    };
    for (int b = 0; b < kHealthStartupBlocks; ++b) op();  // past the startup hold

    static const std::uint64_t key[4] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                                         0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL};
    static const std::uint64_t tweak[2] = {32, 0x7000000000000000ULL};
    std::uint64_t block[4] = {1, 2, 3, 4};
    const auto base = [&] {
        threefish256_encrypt(key, tweak, block, block);
        benchmark::DoNotOptimize(block);
    };

    for (auto _ : state) {
        op();
    }
    double best_op = 1e30;
    double best_base = 1e30;
    for (int trial = 0; trial < 15; ++trial) {
        auto start = Clock::now();
        for (int i = 0; i < 10000; ++i) base();
        best_base = std::min(best_base, seconds_since(start) / 10000);
        start = Clock::now();
        for (int i = 0; i < 10000; ++i) op();
        best_op = std::min(best_op, seconds_since(start) / 10000);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ratio"] = best_op / best_base;
    state.counters["target"] = 0.5;
    state.counters["base_ns"] = best_base * 1e9;
    state.counters["op_ns"] = best_op * 1e9;
    if (!all_passed) {
        state.SkipWithError("a good block failed a health test");
    }
}
BENCHMARK(BM_HealthSubmit)->Name("HealthSubmit/vs_ThreefishBlock/max_0.5");

}  // namespace
