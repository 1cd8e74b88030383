// The distribution tests; see health_distribution.h.
#include "core/health_distribution.h"

#include "security/security.h"

// end_half() adds two halves into one window, so a step must be exactly half of it.
static_assert(kHealthDistributionWindow == 2 * kHealthDistributionStep, "a window is two halves");
static_assert(kHealthDistributionSamples * 4 == kHealthDistributionWindow, "a quarter of the bytes");

ByteDistribution::Verdict ByteDistribution::judge(const std::uint32_t (&counts)[256]) {
    std::uint64_t squares = 0;
    std::uint32_t ones[8] = {};
    for (int v = 0; v < 256; ++v) {
        const std::uint64_t c = counts[v];
        squares += c * c;
        for (int bit = 0; bit < 8; ++bit) {
            ones[bit] += (v >> bit & 1) != 0 ? counts[v] : 0;
        }
    }
    constexpr std::uint64_t kSamples = kHealthDistributionSamples;
    // X >= 448 multiplied through by N, so no division rounds. An even spread, 64 of each value,
    // gives 256 * 2^20 = N * N, so X = 0; one value alone gives 2^36, past 32 bits.
    if (256 * squares >= kSamples * (kSamples + kHealthChiSquareCutoff)) return Verdict::bytes;
    for (const std::uint32_t count : ones) {
        const std::uint32_t half = kHealthDistributionSamples / 2;
        // The counts are unsigned: taking the smaller from the larger keeps the difference from
        // wrapping. 7716 or 8668 ones already fail.
        const std::uint32_t off = count > half ? count - half : half - count;
        if (off >= static_cast<std::uint32_t>(kHealthBitBalanceCutoff)) return Verdict::bits;
    }
    return Verdict::pass;
}

ByteDistribution::Verdict ByteDistribution::end_half() {
    Verdict verdict = Verdict::pass;
    // The first half after a wipe has no partner yet, so it passes unjudged.
    if (other_half_full_) {
        std::uint32_t window[256];
        for (int v = 0; v < 256; ++v) {
            window[v] = counts_[0][0][v] + counts_[0][1][v] + counts_[1][0][v] + counts_[1][1][v];
        }
        verdict = judge(window);
        secure_wipe(window, sizeof window);
    }
    other_half_full_ = true;
    half_ ^= 1;
    in_half_ = 0;
    // After the flip half_ names the older half, which must be zero before submit() counts into
    // it.
    secure_wipe(counts_[half_], sizeof counts_[half_]);
    return verdict;
}

void ByteDistribution::wipe() {
    in_half_ = 0;
    half_ = 0;
    other_half_full_ = false;
    secure_wipe(counts_, sizeof counts_);
}
