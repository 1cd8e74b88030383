// Speed of the frame path: one Threefish-256 block, the frame check, the
// entropy keystream and a whole entropy frame (check, decode, keystream).
// Each figure also carries the counter "blocks": its time divided by the cost
// of one Threefish-256 block measured at start-up in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "security/security.h"

namespace {

// Known device values: serial 0102..0c, a session key and an entropy frame
// with sequence number 5 tagged under it.
const unsigned char kSerial[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const unsigned char kSessionKey[32] = {
    0x86, 0x2d, 0xb3, 0x55, 0x3b, 0x21, 0x03, 0x25, 0xdf, 0xd5, 0x87, 0x01, 0x0b, 0x7e, 0x91, 0xb6,
    0x95, 0xc8, 0x47, 0x68, 0xaf, 0x7b, 0xea, 0xe8, 0x01, 0x19, 0x21, 0x61, 0x4f, 0xae, 0x99, 0x03};
const char kEntropyFrame[65] =
    "* E!FAIQ+Z+dfFuDMDqar3TsC4YUoWeK7uEomjZVD4RZ/c0SA=    M4K1kIWg\r\n";

using Clock = std::chrono::steady_clock;

double g_block_seconds = 0;  // one Threefish-256 block, measured in main

void one_block(std::uint64_t (&block)[4]) {
    static const std::uint64_t key[4] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                                         0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL};
    static const std::uint64_t tweak[2] = {32, 0x7000000000000000ULL};
    threefish256_encrypt(key, tweak, block, block);
}

// Best of several timed runs of a chain of dependent blocks.
double measure_block_seconds() {
    std::uint64_t block[4] = {1, 2, 3, 4};
    constexpr int kBlocks = 200000;
    double best = 1e9;
    for (int run = 0; run < 7; ++run) {
        const auto begin = Clock::now();
        for (int i = 0; i < kBlocks; ++i) {
            one_block(block);
        }
        const auto stop = Clock::now();
        benchmark::DoNotOptimize(block);
        best = std::min(best, std::chrono::duration<double>(stop - begin).count() / kBlocks);
    }
    return best;
}

// Time per iteration of the loop that began at `start`, in one-block units.
void add_block_counter(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (state.iterations() > 0 && g_block_seconds > 0) {
        state.counters["blocks"] =
            seconds / static_cast<double>(state.iterations()) / g_block_seconds;
    }
}

void BM_ThreefishBlock(benchmark::State& state) {
    std::uint64_t block[4] = {1, 2, 3, 4};
    const auto start = Clock::now();
    for (auto _ : state) {
        one_block(block);
        benchmark::DoNotOptimize(block);
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_ThreefishBlock);

void BM_FrameIsValid(benchmark::State& state) {
    bool valid = false;
    const auto start = Clock::now();
    for (auto _ : state) {
        valid = frame_is_valid(kEntropyFrame, kSerial, kSessionKey);
        benchmark::DoNotOptimize(valid);
    }
    if (!valid) {
        state.SkipWithError("the sample frame did not pass the check");
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_FrameIsValid);

void BM_EntropyKeystream(benchmark::State& state) {
    unsigned char keystream[32];
    const auto start = Clock::now();
    for (auto _ : state) {
        entropy_keystream(kSerial, kSessionKey, kEntropyFrame + 4, keystream);
        benchmark::DoNotOptimize(keystream);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyKeystream);

// What the reader does with each entropy frame before the pool push.
void BM_EntropyFrame(benchmark::State& state) {
    unsigned char plain[36];
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!frame_is_valid(kEntropyFrame, kSerial, kSessionKey)) {
            state.SkipWithError("the sample frame did not pass the check");
            break;
        }
        unsigned char keystream[32];
        const int n = base64_decode(plain, kEntropyFrame + 6, 48);
        entropy_keystream(kSerial, kSessionKey, kEntropyFrame + 4, keystream);
        for (int i = 0; i < n && i < 32; ++i) {
            plain[i] = static_cast<unsigned char>(plain[i] ^ keystream[i]);
        }
        benchmark::DoNotOptimize(plain);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyFrame);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    g_block_seconds = measure_block_seconds();
    std::printf("one Threefish-256 block at start-up: %.2f ns\n", g_block_seconds * 1e9);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
