// The distribution tests of the health monitor over long windows: every
// 32 KiB of a stream, once it has 64 KiB, the last 64 KiB are judged by the
// counts c[0..255] of a quarter of their bytes, N = 16384 of them (bytes 0
// to 7 of one block, 8 to 15 of the next, then 16 to 23 and 24 to 31, so
// that every byte position and every block is seen):
//
//   byte distribution  Pearson's statistic X = sum (c[v] - N/256)^2 / (N/256)
//                      = 256 * sum c[v]^2 / N - N fails at 448 or more. For a
//                      sound source X follows the chi-square law with 255
//                      degrees of freedom, whose tail at 448 is 2^-40.02 (at
//                      447, 2^-39.70; regularised upper incomplete gamma,
//                      mpmath at 60 digits). With 64 expected per count the
//                      law is a close fit; allowing it to be off by a factor
//                      of 1000 in the far tail, a window still fails by
//                      chance with probability below 2^-30.
//   bit balance        the ones at each bit position, B ~ Bin(N, 1/2) for a
//                      sound source, fail when |B - N/2| >= 476:
//                      P = 2^-43.09 per position (exact binomial sum, mpmath),
//                      so at most 8 * 2^-43.09 = 2^-40.09 per window.
//
// So a window fails by chance with probability below 2^-30 (2^-39 by the
// chi-square law). Sources they catch within a window: uniform over 128
// values (X is about N = 16384), over 64 values (X about 3N), bits that are 1
// with p = 0.55 (X about 255 + 0.077 N = 1517, each B off by 819); a fault
// from any point on is caught within 64 KiB, by the window that ends at the
// first 32 KiB step with at least 32 KiB of the fault in it (X about N / 4
// for 128 values).
//
// Counts live in two halves of 32 KiB, so that a window is their sum and the
// older half is cleared to start the next. Zero is the fresh state. The
// counts describe the device's plaintext: wipe() clears them.
#ifndef VORNAK_HEALTH_DISTRIBUTION_H
#define VORNAK_HEALTH_DISTRIBUTION_H

#include <cstdint>

#include "security/threefish256.h"  // VORNAK_FORCE_INLINE, VORNAK_COLD

constexpr int kHealthDistributionWindow = 65536;
constexpr int kHealthDistributionStep = 32768;
constexpr int kHealthDistributionSamples = kHealthDistributionWindow / 4;  // N
// Fails when 256 * sum c^2 >= N * (N + kHealthChiSquareCutoff).
constexpr int kHealthChiSquareCutoff = 448;
// Fails when |ones - N/2| >= kHealthBitBalanceCutoff at any bit position.
constexpr int kHealthBitBalanceCutoff = 476;

class ByteDistribution {
public:
    enum class Verdict { pass, bytes, bits };

    // Counts a quarter of the next 32 bytes of the stream; at a step with a
    // whole window, judges it. (Inline: the monitor's hot path.)
    VORNAK_FORCE_INLINE Verdict submit(const unsigned char* block32) {
        std::uint32_t* const even = counts_[half_][0];
        std::uint32_t* const odd = counts_[half_][1];
        // Bytes 0..7 of one block, 8..15 of the next, then 16..23 and 24..31.
        const unsigned char* const sample = block32 + (in_half_ & 96) / 4;
        for (int i = 0; i < 8; i += 2) {
            ++even[sample[i]];
            ++odd[sample[i + 1]];
        }
        in_half_ += 32;
        if (in_half_ < static_cast<std::uint32_t>(kHealthDistributionStep)) [[likely]] return Verdict::pass;
        return end_half();
    }
    void wipe();

    // The judgement of a window's counts, as submit() makes it (tests).
    static Verdict judge(const std::uint32_t (&counts)[256]);

private:
    // A half is full: judges the window when there is a whole one, and
    // starts the next half. Once in 1024 blocks: out of line and cold (see
    // VORNAK_COLD).
    VORNAK_COLD Verdict end_half();

    // Halves, counts_[half_] being filled; even and odd bytes counted apart
    // (two counts of one value in a row then do not wait for each other).
    std::uint32_t counts_[2][2][256]{};
    std::uint32_t in_half_{0};        // bytes of the stream in counts_[half_]
    std::uint32_t half_{0};
    bool other_half_full_{false};     // counts_[half_ ^ 1] holds a whole half
};

#endif
