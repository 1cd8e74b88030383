// Continuous health tests of a device's decrypted plaintext, run on every
// 32-byte block before any of its bytes may reach the pool. Bytes are the
// samples; the source is assumed to give 8 bits of min-entropy per byte.
//
// Per block (false-alarm probability at most 2^-40 each):
//   repetition count     6 identical bytes in a row fail (1 + ceil(40 / 8));
//   adaptive proportion  a window of 512 bytes in which its first byte occurs
//                        20 times or more fails (see kHealthAptCutoff);
//   repeated block       a block equal to one of the last 16 blocks fails.
// Over longer stretches (health_replay.h, health_distribution.h):
//   replay               a stretch of 63 bytes or more that repeats one of
//                        the device's last 64 KiB, at any byte offset, fails
//                        by its 63rd byte (shorter ones when a stored word
//                        of theirs is probed);
//   byte distribution    every 32 KiB, the last 64 KiB: a chi-square of the
//   bit balance          byte counts (of a quarter of the bytes), and the ones of
//                        each bit position (at most 2^-30 per window).
//
// What is released to the pool, per stream (a reset of the link starts one):
//   - a device that has not failed since reset(): the stream's first 1024
//     bytes are held and released in order once all of them have passed;
//     from then on every block that passes is released at once;
//   - a device that has failed: the stream's first kHealthProbationBlocks
//     blocks are tested and dropped (a probation long enough for a whole
//     distribution window and a replay of 64 KiB), then as above;
//   - a failure releases nothing more: the held bytes are wiped, and the
//     monitor stays failed (and releases nothing) until the next stream.
// Replays are caught in the block that holds their 63rd byte at the latest,
// and blocks are released only once they have passed, so of a replay at most
// its first 62 bytes are ever released: no further hold is needed.
//
// Quarantine, by failure rate: the sum of all the tests' false-alarm rates
// for a sound source is below 2^-39 per byte, so it fails about once in 2^39
// bytes (at 8 KB/s, once in two years). A device whose third failure comes
// within kHealthQuarantineSpan (2^34) tested bytes of its first-but-one is
// quarantined until reset(): for a sound source that takes two more false
// alarms within 2^34 bytes of one, probability below (2^34 * 2^-39)^2 / 2 =
// 2^-11 per false alarm, so about once in 2^50 bytes; a source failing at
// least once in 2^33 bytes is quarantined at its third failure, however much
// healthy-looking output lies between its failures. The caller retries a
// quarantined device only after a pause; each retry is a new stream with its
// probation.
//
// All zero is the fresh state, so a monitor in zero-initialised storage is
// ready for use. The monitor holds secrets (held plaintext, the device's last
// 64 KiB, byte counts) and wipes them on reset and destruction; it is not
// copyable. It never allocates. Size: about 197 KiB (sizeof(HealthMonitor)).
#ifndef VORNAK_HEALTH_H
#define VORNAK_HEALTH_H

#include <cstdint>

#include "core/health_distribution.h"
#include "core/health_replay.h"

enum class HealthFailure {
    none,
    repetition_count,
    adaptive_proportion,
    repeated_block,
    replay,
    byte_distribution,
    bit_balance,
};

// "repetition count", "adaptive proportion", "repeated block", "replay",
// "byte distribution", "bit balance" ("none" for none).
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
// Probation of a device that has failed: blocks tested and dropped at the
// start of each later stream (a distribution window and a 64 KiB replay's
// first 63 bytes, rounded up to whole blocks).
constexpr int kHealthProbationBlocks =
    (kHealthDistributionWindow + kHealthReplayCatchBytes + kHealthBlockBytes - 1) / kHealthBlockBytes;
// Quarantine: the third failure within this many tested bytes of the failure
// two before it (see above).
constexpr int kHealthQuarantineFailures = 3;
constexpr std::uint64_t kHealthQuarantineSpan = std::uint64_t{1} << 34;

// Receives a released block (32 bytes, valid for the duration of the call).
using HealthSink = void (*)(const unsigned char* block32, void* context);

class HealthMonitor {
public:
    constexpr HealthMonitor() = default;
    ~HealthMonitor();
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Back to the fresh state (a new device or a new connection): the
    // failure record and the quarantine are cleared, everything held or
    // remembered is wiped.
    void reset();

    // The device's next stream (its link was reset): the tests of a stream
    // start again, held bytes are wiped, the failure is cleared. The failure
    // record, the quarantine and the device's last 64 KiB (for the replay
    // test: a device that sends again what it sent before is caught) are
    // kept. After a failure the stream starts with the probation.
    void restart();

    // Tests the next 32-byte block of the device. Returns none when it
    // passed; it is then released through `sink` (non-null), held, or
    // dropped in the probation, as above. Otherwise returns the failure (the
    // first of the tests in the order of HealthFailure that the block failed,
    // or the stream's earlier failure) and releases nothing.
    HealthFailure submit(const unsigned char* block32, HealthSink sink, void* context);

    // True while the stream has released nothing yet and has not failed
    // (startup hold or probation).
    bool in_startup() const {
        return failure_ == HealthFailure::none && passed_blocks_ < hold_blocks();
    }
    HealthFailure failure() const { return failure_; }
    // The failure rate has quarantined the device (until reset()).
    bool quarantined() const { return quarantined_; }
    // Failures since reset().
    std::uint32_t failures() const { return failures_; }

private:
    void wipe_stream();
    std::uint32_t hold_blocks() const {
        return failures_ == 0 ? kHealthStartupBlocks : kHealthProbationBlocks;
    }
    void record_failure(HealthFailure failure);
    // Whether a block of fingerprint `print` is among the last 16 passed.
    bool seen_recently(std::uint64_t print) const;
    // The same for the rare block whose tag is among theirs.
    bool seen_recently_slow(std::uint64_t print) const;
    // The first of the tests in `failed` (bit i: HealthFailure i + 1 failed).
    HealthFailure first_failure(std::uint32_t failed);
    // Keeps what the next block's short tests need of a block that passed.
    void remember(const unsigned char* block32, std::uint32_t equal, unsigned char apt_value,
                  std::uint32_t apt_count, std::uint64_t print);
    // Sends a passed block on, or holds it while the stream starts.
    void release(const unsigned char* block32, HealthSink sink, void* context);

    ReplayHistory replay_;
    ByteDistribution distribution_;
    unsigned char held_[kHealthStartupBlocks * kHealthBlockBytes]{};
    std::uint64_t fingerprints_[kHealthHistoryBlocks]{};
    std::uint32_t tags_[kHealthHistoryBlocks]{};  // top 32 bits of each fingerprint
    // Bytes tested since reset(), and when the last two failures came.
    std::uint64_t tested_bytes_{0};
    std::uint64_t failure_at_[kHealthQuarantineFailures - 1]{};
    std::uint32_t failures_{0};
    // Bit i: byte i of the last passed block equals the byte before it.
    std::uint32_t previous_equal_{0};
    // Blocks passed in this stream, counted up to hold_blocks().
    std::uint32_t passed_blocks_{0};
    std::uint32_t next_fingerprint_{0};  // ring position of the next fingerprint
    std::uint32_t apt_block_{0};         // blocks of the current window already counted
    std::uint32_t apt_count_{0};         // occurrences of apt_value_ in the window
    unsigned char apt_value_{0};
    unsigned char previous_byte_{0};     // last byte of the last passed block
    bool quarantined_{false};
    HealthFailure failure_{HealthFailure::none};
};

#endif
