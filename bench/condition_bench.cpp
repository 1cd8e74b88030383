// Speed of the conditioning (VORNAK_CONDITION), built into vornak_bench (its
// closing summary lists the ratios that have a target).
//
//   ConditionSha256     the conditioner's work for one 32-byte pool block in
//                       sha256 mode: two device blocks taken (queued, 64
//                       bytes hashed, the result pushed to the pool) / one
//                       Threefish-256 block; target <= 2
//   ConditionMix2, ConditionMix20
//                       the same in mix mode with 2 and 20 devices (each
//                       device's two blocks of one pool block); no target,
//                       the cost grows with the devices: n + 1 compressions
//   Sha256Portable      the hash of one 64-byte input with the portable
//                       compression, for machines without SHA instructions
//   DrawFullPool/MODE   vnak_get_bytes of 131072 bytes from a pool that the
//                       conditioner filled in that mode (bytes_per_second)
//   FillPool/MODE       the conditioner filling the whole pool from device
//                       blocks in that mode (pool bytes per second; the
//                       counter raw_per_byte gives the device bytes used)
//
// The ratios are timed as in vornak_bench.cpp: operation and baseline in
// alternating bursts, the best burst of each side counting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/conditioner.h"
#include "host/link_outputs.h"
#include "host/pool.h"
#include "host/status.h"
#include "security/security.h"
#include "vornak.h"
#include "vornak_status.h"

namespace {

using Clock = std::chrono::steady_clock;

// Distinct device blocks (splitmix64), used in turn.
struct DeviceBlocks {
    static constexpr int kCount = 1024;
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kCount * 32);
    DeviceBlocks() {
        std::uint64_t state = 20261224;
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(z >> (8 * j));
        }
    }
    const unsigned char* block(std::size_t n) const { return bytes.data() + (n % kCount) * 32; }
};

const DeviceBlocks& device_blocks() {
    static const DeviceBlocks blocks;
    return blocks;
}

void threefish_block() {
    static const std::uint64_t key[4] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                                         0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL};
    static const std::uint64_t tweak[2] = {32, 0x7000000000000000ULL};
    static std::uint64_t block[4] = {1, 2, 3, 4};
    threefish256_encrypt(key, tweak, block, block);
    benchmark::DoNotOptimize(block);
}

// Best mean of `op` over bursts against the best of the Threefish block,
// bursts alternating; sets the ratio counters (and the target when > 0).
template <typename Op>
void ratio_to_threefish(benchmark::State& state, Op&& op, double target) {
    constexpr int kBurst = 4000;
    double best[2] = {1e30, 1e30};  // operation, baseline
    for (int trial = 0; trial < 15; ++trial) {
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            for (int i = 0; i < kBurst; ++i) side == 0 ? op() : threefish_block();
            best[side] = std::min(best[side], std::chrono::duration<double>(Clock::now() - start).count() / kBurst);
        }
    }
    state.counters["ratio"] = best[0] / best[1];
    if (target > 0) state.counters["target"] = target;
    state.counters["base_ns"] = best[1] * 1e9;
    state.counters["op_ns"] = best[0] * 1e9;
}

// Feeds the conditioner in `mode` with `devices` devices: one call makes
// one pool block (each device gives two blocks). With `drain`, the pool is
// emptied now and then: a full pool does not matter there.
class Feeder {
public:
    Feeder(ConditionMode mode, int devices, bool drain)
        : devices_(mode == ConditionMode::none ? 1 : devices), mode_(mode), drain_(drain) {
        vnak_log_fptr = nullptr;
        pool_reset();
        // A minimum of one device: the first device's first blocks wait for
        // the others instead of being wiped while the mix is short of
        // devices, so every block fed is used. Once all are in, the work per
        // block is the same for any minimum.
        conditioner_start(mode, 1);
    }
    ~Feeder() {
        conditioner_start(ConditionMode::none);
        pool_reset();
    }
    void one_pool_block() {
        const int per_device = mode_ == ConditionMode::none ? 1 : 2;
        for (int b = 0; b < per_device; ++b) {
            for (int d = 0; d < devices_; ++d) conditioner_take(d, device_blocks().block(next_++));
        }
        if (drain_ && (++made_ & 2047u) == 0) g_pool.available.store(0);
    }

private:
    int devices_;
    ConditionMode mode_;
    bool drain_;
    std::size_t next_ = 0;
    std::uint32_t made_ = 0;
};

void run_condition(benchmark::State& state, ConditionMode mode, int devices, double target) {
    Feeder feeder(mode, devices, true);
    const long long before = status::g_pool_counters.pool_bytes_made.load();
    for (auto _ : state) feeder.one_pool_block();
    // Inputs go out two at a time: the last one may still be waiting.
    const bool made = status::g_pool_counters.pool_bytes_made.load() - before >= 32LL * (state.iterations() - 1);
    ratio_to_threefish(state, [&] { feeder.one_pool_block(); }, target);
    if (!made) state.SkipWithError("the conditioner made fewer pool blocks than it was fed for");
}

void BM_ConditionSha256(benchmark::State& state) { run_condition(state, ConditionMode::sha256, 1, 2.0); }
BENCHMARK(BM_ConditionSha256)->Name("ConditionSha256/vs_ThreefishBlock/max_2");

void BM_ConditionMix2(benchmark::State& state) { run_condition(state, ConditionMode::mix, 2, 0); }
BENCHMARK(BM_ConditionMix2)->Name("ConditionMix2/vs_ThreefishBlock");

void BM_ConditionMix20(benchmark::State& state) { run_condition(state, ConditionMode::mix, 20, 0); }
BENCHMARK(BM_ConditionMix20)->Name("ConditionMix20/vs_ThreefishBlock");

// The hash of one 64-byte input alone, with the fastest compression and with
// the portable one.
void run_hash(benchmark::State& state, bool portable) {
    sha256_force_portable(portable);
    std::size_t n = 0;
    unsigned char out[32];
    const auto op = [&] {
        const unsigned char* input = device_blocks().block(2 * (n++ % 512));
        sha256_of_blocks(&input, 1, out);
        benchmark::DoNotOptimize(out);
    };
    for (auto _ : state) op();
    ratio_to_threefish(state, op, 0);
    state.SetLabel(sha256_uses_extensions() ? "SHA instructions" : "portable");
    sha256_force_portable(false);
}

void BM_Sha256Input(benchmark::State& state) { run_hash(state, false); }
BENCHMARK(BM_Sha256Input)->Name("Sha256Input/vs_ThreefishBlock");

void BM_Sha256Portable(benchmark::State& state) { run_hash(state, true); }

// Two inputs side by side, per input.
void BM_Sha256InputPair(benchmark::State& state) {
    std::size_t n = 0;
    unsigned char out[2][32];
    bool flip = false;
    const auto op = [&] {
        // Every other call hashes a pair: the mean is per input.
        flip = !flip;
        if (!flip) return;
        const unsigned char* first = device_blocks().block(2 * (n++ % 512));
        const unsigned char* second = device_blocks().block(2 * (n++ % 512));
        sha256_of_blocks_x2(&first, &second, 1, out[0], out[1]);
        benchmark::DoNotOptimize(out);
    };
    for (auto _ : state) op();
    ratio_to_threefish(state, op, 0);
}
BENCHMARK(BM_Sha256InputPair)->Name("Sha256InputPair/vs_ThreefishBlock");
BENCHMARK(BM_Sha256Portable)->Name("Sha256Portable/vs_ThreefishBlock");

struct ModeCase {
    ConditionMode mode;
    int devices;
};
const ModeCase kModes[] = {{ConditionMode::none, 1}, {ConditionMode::sha256, 1}, {ConditionMode::mix, 2}};

// Fills the pool to the brim through the conditioner.
void fill_pool(Feeder& feeder) {
    while (g_pool.available.load() < kPoolBytes) feeder.one_pool_block();
}

void BM_DrawFullPool(benchmark::State& state) {
    const ModeCase& c = kModes[state.range(0)];
    state.SetLabel(condition_mode_text(c.mode));
    static unsigned char out[kPoolBytes];
    Feeder feeder(c.mode, c.devices, false);
    bool all_from_device = true;
    for (auto _ : state) {
        // The refill is not timed: only the draw.
        g_pool.available.store(0);
        fill_pool(feeder);
        const auto start = Clock::now();
        int from_device = 0;
        all_from_device = vnak_get_bytes(out, kPoolBytes, 1, &from_device) == kPoolBytes && from_device == 1 &&
                          all_from_device;
        benchmark::DoNotOptimize(out);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(kPoolBytes));
    if (!all_from_device) state.SkipWithError("a draw was not served from the pool");
}
BENCHMARK(BM_DrawFullPool)->Name("DrawFullPool")->DenseRange(0, 2)->UseManualTime()->Iterations(300);

vnak_pool_status pool_status() {
    vnak_pool_status record{};
    record.size = sizeof record;
    vnak_get_pool_status(&record);
    return record;
}

void BM_FillPool(benchmark::State& state) {
    const ModeCase& c = kModes[state.range(0)];
    state.SetLabel(condition_mode_text(c.mode));
    Feeder feeder(c.mode, c.devices, false);
    const vnak_pool_status before = pool_status();
    for (auto _ : state) {
        g_pool.available.store(0);
        fill_pool(feeder);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(kPoolBytes));
    const vnak_pool_status after = pool_status();
    const long long made = after.pool_bytes_made - before.pool_bytes_made;
    if (made > 0) {
        state.counters["raw_per_byte"] =
            static_cast<double>(after.raw_bytes_consumed - before.raw_bytes_consumed) / static_cast<double>(made);
    }
}
BENCHMARK(BM_FillPool)->Name("FillPool")->DenseRange(0, 2);

}  // namespace
