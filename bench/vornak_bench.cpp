// Speed of the frame path and of the draws.
//
// Primitive figures: one Threefish-256 block, the frame check and the
// entropy keystream, each uncached (a keyed set-up per call) and with the
// per-device prepared contexts the reader uses.
//
// Ratio figures: each library operation is timed against a baseline in the
// same benchmark run, the two in alternating bursts, the best burst of each
// side counting. The counter "ratio" is (time of the operation) / (time of
// the baseline), with "op_ns" and "base_ns" beside it; the benchmark's name
// carries the target ("max_5": the ratio should be at most 5). A summary of
// every ratio (median over repetitions) with its target closes the output.
//
//   EntropyFrame      a whole valid entropy frame handed to a streaming
//                     device machine (frame reader, check, keystream,
//                     decryption, health tests, push) / one Threefish-256
//                     block
//   GetInt32          vnak_get_int32 from a filled pool / one 4-byte draw of
//                     the platform's random generator
//   GetBytes128K      vnak_get_bytes of 131072 bytes from a full pool
//                     / memcpy of 131072 bytes
//   Fallback1M        vnak_get_bytes of 1 MiB, device_only = 0, empty pool
//                     / one 1 MiB draw of the platform's random generator
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "host/pool.h"
#include "host/status.h"
#include "machine_driver.h"
#include "platform/platform.h"
#include "security/security.h"
#include "vornak.h"
#include "vornak.hpp"
#include "vornak_c.h"

namespace {

// Known device values: serial 0102..0c, a session key and an entropy frame
// with sequence number 5 tagged under it.
const unsigned char kSerial[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const unsigned char kSessionKey[32] = {
    0x86, 0x2d, 0xb3, 0x55, 0x3b, 0x21, 0x03, 0x25, 0xdf, 0xd5, 0x87, 0x01, 0x0b, 0x7e, 0x91, 0xb6,
    0x95, 0xc8, 0x47, 0x68, 0xaf, 0x7b, 0xea, 0xe8, 0x01, 0x19, 0x21, 0x61, 0x4f, 0xae, 0x99, 0x03};
const char kEntropyFrame[65] =
    "* E!FAIQ+Z+dfFuDMDqar3TsC4YUoWeK7uEomjZVD4RZ/c0SA=    M4K1kIWg\r\n";
constexpr int kEntropyFrameSequence = 5;  // sub-code "FA"

constexpr std::size_t kFallbackBytes = 1u << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean seconds per call of `f`, over batches of `batch` calls until about
// `budget` seconds have passed (after one untimed warm-up batch).
template <typename F>
double mean_seconds(F&& f, int batch, double budget = 0.05) {
    for (int i = 0; i < batch; ++i) {
        f();
    }
    long long calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < batch; ++i) {
            f();
        }
        calls += batch;
        elapsed = seconds_since(start);
    } while (elapsed < budget);
    return elapsed / static_cast<double>(calls);
}

void one_block(std::uint64_t (&block)[4]) {
    static const std::uint64_t key[4] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                                         0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL};
    static const std::uint64_t tweak[2] = {32, 0x7000000000000000ULL};
    threefish256_encrypt(key, tweak, block, block);
}

// One Threefish-256 block: a chain of dependent blocks, as on the frame path;
// the best of several bursts, so that a busy moment of the machine does not
// count.
double block_seconds() {
    std::uint64_t block[4] = {1, 2, 3, 4};
    double best = 1e30;
    for (int burst = 0; burst < 15; ++burst) {
        best = std::min(best, mean_seconds([&] { one_block(block); }, 10000, 0.01));
    }
    benchmark::DoNotOptimize(block);
    return best;
}

double g_block_seconds = 0;  // measured in main, for the "blocks" counters

// Time per iteration of the loop that began at `start`, in one-block units.
void add_block_counter(benchmark::State& state, Clock::time_point start) {
    const double seconds = seconds_since(start);
    if (state.iterations() > 0 && g_block_seconds > 0) {
        state.counters["blocks"] =
            seconds / static_cast<double>(state.iterations()) / g_block_seconds;
    }
}

// A ratio figure: the operation and its baseline timed in alternating bursts
// of `batch` calls each, `trials` times, and the best (lowest) mean of each
// side taken, so that a disturbance of the machine during one burst does not
// move the ratio. gbench's own loop times the operation as usual.
template <typename Op, typename Base>
void add_ratio(benchmark::State& state, Op&& op, Base&& base, int op_batch, int base_batch,
               double target, int trials = 15) {
    double best_op = 1e30;
    double best_base = 1e30;
    for (int t = 0; t < trials; ++t) {
        auto start = Clock::now();
        for (int i = 0; i < base_batch; ++i) {
            base();
        }
        best_base = std::min(best_base, seconds_since(start) / base_batch);
        start = Clock::now();
        for (int i = 0; i < op_batch; ++i) {
            op();
        }
        best_op = std::min(best_op, seconds_since(start) / op_batch);
    }
    state.counters["ratio"] = best_op / best_base;
    state.counters["target"] = target;
    state.counters["base_ns"] = best_base * 1e9;
    state.counters["op_ns"] = best_op * 1e9;
}

// ---- Primitives -----------------------------------------------------------------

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
        entropy_keystream(kSerial, kSessionKey, kEntropyFrame + kFrameSubCodeAt, keystream);
        benchmark::DoNotOptimize(keystream);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyKeystream);

// The same two from contexts prepared once, as the reader uses them.
Skein256State prepared(const unsigned char* personalisation96) {
    Skein256State context;
    keyed_context_init(&context, kSerial, kSessionKey, personalisation96);
    return context;
}

void BM_FrameIsValidPrepared(benchmark::State& state) {
    const Skein256State context = prepared(kPersonalisationFrameMac);
    bool valid = false;
    const auto start = Clock::now();
    for (auto _ : state) {
        valid = frame_is_valid_prepared(context, kEntropyFrame);
        benchmark::DoNotOptimize(valid);
    }
    if (!valid) {
        state.SkipWithError("the sample frame did not pass the check");
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_FrameIsValidPrepared);

void BM_EntropyKeystreamPrepared(benchmark::State& state) {
    const Skein256State context = prepared(kPersonalisationEntropy);
    unsigned char keystream[32];
    const auto start = Clock::now();
    for (auto _ : state) {
        entropy_keystream_prepared(context, kEntropyFrame + kFrameSubCodeAt, keystream);
        benchmark::DoNotOptimize(keystream);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyKeystreamPrepared);

// Both at once, interleaved, as the reader runs them for an entropy frame.
void BM_EntropyFramePrepared(benchmark::State& state) {
    const Skein256State mac = prepared(kPersonalisationFrameMac);
    const Skein256State entropy = prepared(kPersonalisationEntropy);
    unsigned char keystream[32];
    bool valid = false;
    const auto start = Clock::now();
    for (auto _ : state) {
        valid = entropy_frame_prepared(mac, entropy, kEntropyFrame, keystream);
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(keystream);
        benchmark::ClobberMemory();
    }
    if (!valid) {
        state.SkipWithError("the sample frame did not pass the check");
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyFramePrepared);

// The other per-frame steps: payload decode and the pool push.
void BM_PayloadDecode(benchmark::State& state) {
    unsigned char decoded[36];
    int n = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        n = base64_decode(decoded, kEntropyFrame + kFramePayloadAt, kFramePayloadChars);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(decoded);
    }
    if (n != 32) {
        state.SkipWithError("the sample payload did not decode to 32 bytes");
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_PayloadDecode);

void BM_PoolPush(benchmark::State& state) {
    unsigned char block[32] = {1, 2, 3};
    pool_reset();
    const auto start = Clock::now();
    for (auto _ : state) {
        pool_push(block);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
    pool_reset();
}
BENCHMARK(BM_PoolPush);

// What the reader did with each entropy frame before the pool push when it
// set up both keyed contexts for every frame.
void BM_EntropyFrameUncached(benchmark::State& state) {
    unsigned char plain[36];
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!frame_is_valid(kEntropyFrame, kSerial, kSessionKey)) {
            state.SkipWithError("the sample frame did not pass the check");
            break;
        }
        unsigned char keystream[32];
        const int n = base64_decode(plain, kEntropyFrame + kFramePayloadAt, kFramePayloadChars);
        entropy_keystream(kSerial, kSessionKey, kEntropyFrame + kFrameSubCodeAt, keystream);
        for (int i = 0; i < n && i < 32; ++i) {
            plain[i] = static_cast<unsigned char>(plain[i] ^ keystream[i]);
        }
        benchmark::DoNotOptimize(plain);
        benchmark::ClobberMemory();
    }
    add_block_counter(state, start);
}
BENCHMARK(BM_EntropyFrameUncached);

// ---- Ratios -----------------------------------------------------------------------

// A streaming machine and entropy frames for it under its session key,
// numbered 0..4095, each with its own random plaintext: the health tests
// see fresh bytes frame after frame (128 KiB before the stream repeats).
// After frame 4095 the machine asks for a session re-key; with its host
// nonces made by a fixed generator and the device's reply fixed too, every
// re-key gives the same session key, so the frames stay valid.
constexpr int kSampleFrames = 4096;

bool fixed_nonce_source(unsigned char* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(i * 37 + 11);
    return true;
}

struct StreamingMachine {
    StreamingMachine() : driver(kSerial, kSessionKey, 2000) {
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
        driver.settings.random_fill = fixed_nonce_source;
        ready = driver.connect();
        driver.pass_startup_test();
        ready = ready && driver.machine.phase() == Phase::streaming;
        frames.resize(kSampleFrames);
        std::mt19937_64 random(20261222);
        for (int n = 0; n < kSampleFrames; ++n) {
            unsigned char plain[32];
            for (unsigned char& byte : plain) byte = static_cast<unsigned char>(random());
            make_entropy_frame(n, plain, kSerial, driver.session_key, frames[n].data());
        }
    }
    MachineDriver driver;
    std::vector<std::array<char, kFrameBytes>> frames;
    bool ready = false;
};

void BM_EntropyFrame(benchmark::State& state) {
    StreamingMachine device;
    DeviceMachine& machine = device.driver.machine;
    pool_reset();
    std::uint32_t count = kHealthStartupBlocks;  // the startup test took the numbers before
    bool all_taken = device.ready;
    const auto op = [&] {
        // A whole frame has been received; its blocks go to the pool as the
        // loop pushes them.
        const int n = static_cast<int>(count % kSampleFrames);
        Actions actions;
        machine.on_bytes(reinterpret_cast<const unsigned char*>(device.frames[n].data()), kFrameBytes, 1000,
                         actions);
        for (int k = 0; k < actions.block_count; ++k) pool_push(actions.blocks + 32 * k);
        if (n == kSampleFrames - 1) {
            device.driver.written.assign(reinterpret_cast<const char*>(actions.write), actions.write_count);
            all_taken = device.driver.session_rekey_reply(device.driver.session_key) && all_taken;
        }
        if ((++count & 1023u) == 0) {
            g_pool.available.store(0);  // drained: a full pool never matters
        }
    };
    std::uint64_t block[4] = {1, 2, 3, 4};
    const auto base = [&] {
        one_block(block);
        benchmark::DoNotOptimize(block);
    };
    const long long accepted_before = machine.stats().frames_accepted;
    for (auto _ : state) {
        op();
    }
    const bool pushed = g_pool.write_position != 0 || g_pool.available.load() != 0;
    add_ratio(state, op, base, 2000, 10000, 5.0);
    const long long accepted = machine.stats().frames_accepted - accepted_before;
    if (!all_taken || !pushed || machine.phase() != Phase::streaming || machine.quarantined() ||
        accepted < static_cast<long long>(state.iterations())) {
        state.SkipWithError("the sample frames were not all accepted and pushed");
    }
}
BENCHMARK(BM_EntropyFrame)->Name("EntropyFrame/vs_ThreefishBlock/max_5");

void BM_GetInt32(benchmark::State& state) {
    pool_reset();
    g_pool.write_position = 4096;
    g_pool.available.store(kPoolBytes);
    std::uint32_t takes = 0;
    bool all_from_device = true;
    const auto op = [&] {
        int value = 0;
        int from_device = 0;
        vnak_get_int32(&value, 1, &from_device);
        benchmark::DoNotOptimize(value);
        all_from_device = all_from_device && from_device == 1;
        if ((++takes & 32767u) == 0) {
            g_pool.available.store(kPoolBytes);  // refilled
        }
    };
    unsigned char bytes[4];
    const auto base = [&] {
        platform::random_fill(bytes, sizeof bytes);
        benchmark::DoNotOptimize(bytes);
    };
    for (auto _ : state) {
        op();
    }
    add_ratio(state, op, base, 20000, 1000, 0.2);
    if (!all_from_device) {
        state.SkipWithError("a draw was not served from the pool");
    }
}
BENCHMARK(BM_GetInt32)->Name("GetInt32/vs_getrandom4/max_0.2");

unsigned char g_source[kPoolBytes];
unsigned char g_out[kFallbackBytes];

void BM_GetBytes128K(benchmark::State& state) {
    std::memset(g_source, 0x5a, sizeof g_source);
    std::memset(g_out, 0, sizeof g_out);
    pool_reset();
    g_pool.write_position = 40000;  // the take wraps at the ring's end
    bool all_from_device = true;
    const auto op = [&] {
        g_pool.available.store(kPoolBytes);  // full again
        int from_device = 0;
        const int got = vnak_get_bytes(g_out, kPoolBytes, 1, &from_device);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
        all_from_device = all_from_device && got == kPoolBytes && from_device == 1;
    };
    const auto base = [&] {
        std::memcpy(g_out, g_source, kPoolBytes);
        benchmark::DoNotOptimize(g_out);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        op();
    }
    add_ratio(state, op, base, 200, 200, 2.0);
    if (!all_from_device) {
        state.SkipWithError("a take was not served from the pool");
    }
}
BENCHMARK(BM_GetBytes128K)->Name("GetBytes128K/vs_memcpy128K/max_2");

void BM_Fallback1M(benchmark::State& state) {
    pool_reset();
    bool all_fallback = true;
    const auto op = [&] {
        int from_device = 1;
        const int got = vnak_get_bytes(g_out, static_cast<int>(kFallbackBytes), 0, &from_device);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
        all_fallback = all_fallback && got == static_cast<int>(kFallbackBytes) && from_device == 0;
    };
    const auto base = [&] {
        platform::random_fill(g_out, kFallbackBytes);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        op();
    }
    add_ratio(state, op, base, 2, 2, 1.2, 9);
    if (!all_fallback) {
        state.SkipWithError("the request was not served by the fallback");
    }
}
BENCHMARK(BM_Fallback1M)->Name("Fallback1M/vs_getrandom1M/max_1.2");

// The engines of the language interfaces against the family's own 32-bit
// draw, all from a filled pool: vornak::engine (C++) and the C bit generator
// behind numpy each take the pool's bytes in batches and hand them out a
// word at a time. Either one refills the pool every 32768 words (131072
// bytes), as GetInt32 does.
template <typename Draw>
void engine_ratio(benchmark::State& state, Draw&& draw, double target = 0.5) {
    pool_reset();
    g_pool.write_position = 4096;
    g_pool.available.store(kPoolBytes);
    std::uint32_t words = 0;
    const auto refill_now_and_then = [&] {
        if ((++words & 32767u) == 0) g_pool.available.store(kPoolBytes);
    };
    const auto op = [&] {
        benchmark::DoNotOptimize(draw());
        refill_now_and_then();
    };
    const auto base = [&] {
        int value = 0;
        int from_device = 0;
        vnak_get_int32(&value, 1, &from_device);
        benchmark::DoNotOptimize(value);
        refill_now_and_then();
    };
    for (auto _ : state) {
        op();
    }
    add_ratio(state, op, base, 20000, 20000, target);
}

void BM_CppEngine(benchmark::State& state) {
    vornak::engine device(vornak::source::device_only, std::chrono::milliseconds(0));
    engine_ratio(state, [&] { return device(); });
    if (!device.from_device()) state.SkipWithError("a batch was not served from the pool");
}
BENCHMARK(BM_CppEngine)->Name("CppEngine/vs_GetInt32/max_0.5");

void BM_BitgenUint32(benchmark::State& state) {
    vornak_bitgen* const generator = vornak_bitgen_create(1, 0);
    engine_ratio(state, [&] { return vornak_bitgen_next_uint32(generator); });
    if (vornak_bitgen_take_failures(generator) != 0) state.SkipWithError("a draw was not served from the pool");
    vornak_bitgen_destroy(generator);
}
BENCHMARK(BM_BitgenUint32)->Name("BitgenUint32/vs_GetInt32/max_0.5");

// What the fork check costs. Every draw starts with platform::check_fork()
// (one load from the page the kernel clears in a child), and the engines
// compare their batch's fork generation with vornak_fork_generation() at
// every word. The check alone against a whole 32-bit draw; each engine
// against a copy of itself without the check (the code before the check
// came), in the same run.
void BM_ForkCheck(benchmark::State& state) {
    vornak_fork_generation();  // arms the check, as a connect does
    engine_ratio(state, [] { return platform::check_fork() ? 1u : 0u; }, 0.1);
}
BENCHMARK(BM_ForkCheck)->Name("ForkCheck/vs_GetInt32/max_0.1");

// vornak::engine's word path without the generation check.
class UncheckedEngine {
public:
    std::uint32_t operator()() {
        if (end_ - position_ < 4) refill();
        const unsigned char* const b = buffer_ + position_;
        position_ += 4;
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }

private:
    void refill() {
        int kept = end_ - position_;
        for (int i = 0; i < kept; ++i) buffer_[i] = buffer_[position_ + i];
        position_ = 0;
        end_ = kept;
        while (end_ < 4) {
            const int got = vornak_read(buffer_ + end_, 256 - end_, 1, 0, nullptr);
            if (got <= 0) std::abort();  // the pool is kept filled
            end_ += got;
        }
    }
    int position_ = 0;
    int end_ = 0;
    unsigned char buffer_[256] = {};
};

// The bit generator's 32-bit path without the generation check, out of line
// as the exported function is (numpy calls it through a pointer).
class UncheckedBitgen {
public:
    [[gnu::noinline]] std::uint32_t next_uint32() {
        if (end_ - position_ < 4 && !make_ready()) return 0;
        std::uint32_t value;
        std::memcpy(&value, buffer_ + position_, 4);
        position_ += 4;
        return value;
    }

private:
    bool make_ready() {
        if (position_ > 0) {
            std::memmove(buffer_, buffer_ + position_, static_cast<std::size_t>(end_ - position_));
            end_ -= position_;
            position_ = 0;
        }
        while (end_ < 4) {
            const int got = vornak_read(buffer_ + end_, static_cast<int>(sizeof buffer_) - end_, 1, 0, nullptr);
            if (got <= 0) std::abort();  // the pool is kept filled
            end_ += got;
        }
        return true;
    }
    int position_ = 0;
    int end_ = 0;
    unsigned char buffer_[4096];
};

// An engine's draw against its unchecked copy: both from a filled pool,
// refilled every 16384 words (the two engines' batches together never hold
// the other half).
template <typename Draw, typename Unchecked>
void checked_ratio(benchmark::State& state, Draw&& draw, Unchecked&& unchecked, double target) {
    pool_reset();
    g_pool.write_position = 4096;
    g_pool.available.store(kPoolBytes);
    std::uint32_t words = 0;
    const auto refill_now_and_then = [&] {
        if ((++words & 16383u) == 0) g_pool.available.store(kPoolBytes);
    };
    const auto op = [&] {
        benchmark::DoNotOptimize(draw());
        refill_now_and_then();
    };
    const auto base = [&] {
        benchmark::DoNotOptimize(unchecked());
        refill_now_and_then();
    };
    for (auto _ : state) {
        op();
    }
    add_ratio(state, op, base, 200000, 200000, target);
}

void BM_CppEngineForkCheck(benchmark::State& state) {
    vornak::engine device(vornak::source::device_only, std::chrono::milliseconds(0));
    UncheckedEngine unchecked;
    checked_ratio(state, [&] { return device(); }, [&] { return unchecked(); }, 5.0);
}
BENCHMARK(BM_CppEngineForkCheck)->Name("CppEngine/vs_unchecked/max_5");

void BM_BitgenForkCheck(benchmark::State& state) {
    vornak_bitgen* const generator = vornak_bitgen_create(1, 0);
    UncheckedBitgen unchecked;
    checked_ratio(state, [&] { return vornak_bitgen_next_uint32(generator); }, [&] { return unchecked.next_uint32(); },
                  3.0);
    if (vornak_bitgen_take_failures(generator) != 0) state.SkipWithError("a draw was not served from the pool");
    vornak_bitgen_destroy(generator);
}
BENCHMARK(BM_BitgenForkCheck)->Name("BitgenUint32/vs_unchecked/max_3");

// Console output as usual, plus a closing summary of the ratio counters.
class RatioSummary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Single runs, or only the median when aggregates alone are reported.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) {
                continue;
            }
            const auto ratio = run.counters.find("ratio");
            const auto target = run.counters.find("target");
            if (ratio == run.counters.end() || target == run.counters.end()) {
                continue;
            }
            Entry& entry = entries_[run.run_name.function_name];
            (median ? entry.medians : entry.ratios).push_back(ratio->second.value);
            if (median) {
                entry.median_of = run.repetitions;
            }
            entry.target = target->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (entries_.empty()) {
            return;
        }
        std::printf("\nratios (median over the repetitions)\n");
        int missed = 0;
        for (auto& [name, entry] : entries_) {
            long long runs = static_cast<long long>(entry.ratios.size());
            if (entry.ratios.empty()) {
                entry.ratios = entry.medians;
                runs = entry.median_of;
            }
            if (entry.ratios.empty()) {
                continue;
            }
            std::sort(entry.ratios.begin(), entry.ratios.end());
            const std::size_t n = entry.ratios.size();
            const double median = n % 2 == 1 ? entry.ratios[n / 2]
                                             : (entry.ratios[n / 2 - 1] + entry.ratios[n / 2]) / 2;
            const bool met = median <= entry.target;
            missed += met ? 0 : 1;
            std::printf("  %-40s ratio %7.3f  target <= %-4g  %-6s  (%lld runs)\n", name.c_str(),
                        median, entry.target, met ? "met" : "MISSED", runs);
        }
        std::printf("%s\n", missed == 0 ? "all targets met" : "some targets missed");
        std::fflush(stdout);
    }

private:
    struct Entry {
        std::vector<double> ratios;   // one per repetition
        std::vector<double> medians;  // the median aggregate, when only aggregates come
        long long median_of = 0;      // repetitions behind that median
        double target = 0;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    g_block_seconds = block_seconds();
    std::printf("one Threefish-256 block at start-up: %.2f ns\n", g_block_seconds * 1e9);
    RatioSummary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
