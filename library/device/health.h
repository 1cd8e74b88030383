// Continuous health tests of a device's decrypted plaintext, run on every
// 32-byte block before any of its bytes may reach the pool. Bytes are the
// samples; the source is assumed to give 8 bits of min-entropy per byte and
// each test is set for a false-alarm probability of at most 2^-40:
//
//   repetition count     6 identical bytes in a row fail (1 + ceil(40 / 8));
//   adaptive proportion  a window of 512 bytes in which its first byte occurs
//                        20 times or more fails (see kHealthAptCutoff);
//   repeated block       a block equal to one of the last 16 blocks fails.
//
// After each reset (a new connection or a recovery) the first 1024 bytes are
// held and released in order only once all of them have passed; from then on
// every block that passes is released at once. A failure releases nothing
// more: the held bytes are wiped, and the monitor stays failed (and releases
// nothing) until it is reset.
//
// All zero is the fresh state, so a monitor in zero-initialised storage is
// ready for use. The monitor holds secrets (the held plaintext and what it
// remembers of recent bytes) and wipes them on reset and destruction; it is
// not copyable. It never allocates.
#ifndef VORNAK_HEALTH_H
#define VORNAK_HEALTH_H

#include <cstdint>

enum class HealthFailure { none, repetition_count, adaptive_proportion, repeated_block };

// "repetition count", "adaptive proportion", "repeated block" ("none" for none).
const char* health_failure_text(HealthFailure failure);

constexpr int kHealthBlockBytes = 32;
// Repetition Count Test: a run of this many identical bytes fails.
constexpr int kHealthRepetitionCutoff = 6;
// Adaptive Proportion Test: windows of this many bytes, starting with the
// first byte after a reset.
constexpr int kHealthAptWindow = 512;
// The window's first byte A counts itself; the window fails when A occurs
// this many times in it. With p = 2^-8 the count is B = 1 + X, X binomial
// over the other 511 bytes: B ~ 1 + Bin(511, 2^-8). The cutoff is the
// smallest C with P(B >= C) <= 2^-40, computed once with exact rational
// arithmetic (Python fractions, the sum of the binomial terms from C - 1 up):
//   P(B >= 19) = 2^-37.63   P(B >= 20) = 2^-40.93
// so C = 20. (The textbook form 1 + CRITBINOM(512, 2^-8, 1 - 2^-40), which
// treats all 512 bytes as trials, gives 19; its per-window false-alarm
// probability for a count that includes A itself is 2^-37.6, above the
// target. The unit test recomputes the tail with long double.)
constexpr int kHealthAptCutoff = 20;
// Repeated-block test: blocks remembered (as 64-bit fingerprints).
constexpr int kHealthHistoryBlocks = 16;
// Startup test: blocks held after a reset before the first is released.
constexpr int kHealthStartupBlocks = 32;  // 1024 bytes

// Receives a released block (32 bytes, valid for the duration of the call).
using HealthSink = void (*)(const unsigned char* block32, void* context);

class HealthMonitor {
public:
    constexpr HealthMonitor() = default;
    ~HealthMonitor();
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Back to the fresh state: the startup test begins again, the failure is
    // cleared, everything held or remembered is wiped.
    void reset();

    // Tests the next 32-byte block of the device. Returns none when it
    // passed; it is then released through `sink` (non-null) at once, or, in
    // the startup test, held, and the 32 held blocks are released in order
    // when the last of them has passed. Otherwise returns the failure (the
    // first of repetition count, adaptive proportion, repeated block that
    // the block failed, or the earlier failure if the monitor had already
    // failed) and releases nothing.
    HealthFailure submit(const unsigned char* block32, HealthSink sink, void* context);

    // True while blocks are being held (no failure, startup not yet passed).
    bool in_startup() const {
        return failure_ == HealthFailure::none && passed_blocks_ < kHealthStartupBlocks;
    }
    HealthFailure failure() const { return failure_; }

private:
    void wipe();

    unsigned char held_[kHealthStartupBlocks * kHealthBlockBytes]{};
    std::uint64_t fingerprints_[kHealthHistoryBlocks]{};
    std::uint64_t tags_[kHealthHistoryBlocks / 4]{};  // top 16 bits of each fingerprint
    // Bit i: byte i of the last passed block equals the byte before it.
    std::uint32_t previous_equal_{0};
    // Blocks passed since the reset, counted up to kHealthStartupBlocks.
    std::uint32_t passed_blocks_{0};
    std::uint32_t next_fingerprint_{0};  // ring position of the next fingerprint
    std::uint32_t apt_block_{0};         // blocks of the current window already counted
    std::uint32_t apt_count_{0};         // occurrences of apt_value_ in the window
    unsigned char apt_value_{0};
    unsigned char previous_byte_{0};     // last byte of the last passed block
    HealthFailure failure_{HealthFailure::none};
};

#endif
