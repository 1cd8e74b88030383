// Health tests of a device's plaintext; see health.h.
//
// The common path is a few vector or word operations per block: the byte
// comparisons of the repetition count and adaptive proportion tests in
// health_bytes.h, the repeated-block fingerprint from the four multiplies
// the replay test makes of the block's words anyway. Every test runs over
// the whole block with no early exit, and the result is decided once at its
// end.
#include "core/health.h"
#include "core/health_bytes.h"

#include <bit>

#include "security/security.h"
#include "security/threefish256.h"  // VORNAK_FORCE_INLINE, load_le64

namespace {

// Fingerprint of a block for the repeated-block test, from its words'
// spreads (the replay test's bijective multiply of each word), each at its
// own rotation. Two blocks that differ in one word always differ in their
// fingerprint; blocks of a good source that differ in more collide with
// probability about 2^-64. With 16 blocks remembered a false alarm has
// probability at most 16 * 2^-64 per block, far below the 2^-40 allowed.
std::uint64_t fingerprint(const std::uint64_t (&spreads)[4]) {
    return spreads[0] ^ std::rotl(spreads[1], 16) ^ std::rotl(spreads[2], 32) ^ std::rotl(spreads[3], 48);
}

}  // namespace

const char* health_failure_text(HealthFailure failure) {
    switch (failure) {
    case HealthFailure::repetition_count:
        return "repetition count";
    case HealthFailure::adaptive_proportion:
        return "adaptive proportion";
    case HealthFailure::repeated_block:
        return "repeated block";
    case HealthFailure::replay:
        return "replay";
    case HealthFailure::byte_distribution:
        return "byte distribution";
    case HealthFailure::bit_balance:
        return "bit balance";
    case HealthFailure::none:
        break;
    }
    return "none";
}

HealthMonitor::~HealthMonitor() { reset(); }

// The plain stores come first: the wipes that follow claim to read memory,
// so none of them is dropped as dead, even in the destructor.
void HealthMonitor::wipe_stream() {
    passed_blocks_ = 0;
    next_fingerprint_ = 0;
    apt_block_ = 0;
    apt_count_ = 0;
    failure_ = HealthFailure::none;
    secure_wipe(held_, sizeof held_);
    secure_wipe(fingerprints_, sizeof fingerprints_);
    secure_wipe(tags_, sizeof tags_);
    secure_wipe(&previous_equal_, sizeof previous_equal_);
    secure_wipe(&apt_value_, sizeof apt_value_);
    secure_wipe(&previous_byte_, sizeof previous_byte_);
    distribution_.wipe();
    replay_.end_stream();
}

void HealthMonitor::restart() { wipe_stream(); }

void HealthMonitor::reset() {
    tested_bytes_ = 0;
    failures_ = 0;
    quarantined_ = false;
    for (std::uint64_t& at : failure_at_) at = 0;
    wipe_stream();
    replay_.wipe();
}

// The rule of health.h: the third failure within kHealthQuarantineSpan
// tested bytes of the failure two before it quarantines.
void HealthMonitor::record_failure(HealthFailure failure) {
    constexpr int kEarlier = kHealthQuarantineFailures - 1;
    if (failures_ >= static_cast<std::uint32_t>(kEarlier) &&
        tested_bytes_ - failure_at_[0] < kHealthQuarantineSpan) {
        quarantined_ = true;
    }
    for (int i = 0; i + 1 < kEarlier; ++i) failure_at_[i] = failure_at_[i + 1];
    failure_at_[kEarlier - 1] = tested_bytes_;
    ++failures_;
    wipe_stream();
    failure_ = failure;
}

// The top 32 bits of each fingerprint are also kept as a tag: a fingerprint
// can only be in the ring if its tag is, and for a good source a tag
// matches by chance once in about 2^28 blocks, so the full comparison
// rarely runs. The tags of entries not yet in use are 0: a match there is
// only a reason to look at the fingerprints.
bool HealthMonitor::seen_recently(std::uint64_t print) const {
    const std::uint32_t tag = static_cast<std::uint32_t>(print >> 32);
    if (!tag_among(tags_, tag)) [[likely]] return false;
    return seen_recently_slow(print);
}

bool HealthMonitor::seen_recently_slow(std::uint64_t print) const {
    const std::uint32_t in_use =
        passed_blocks_ >= static_cast<std::uint32_t>(kHealthHistoryBlocks) ? kHealthHistoryBlocks : passed_blocks_;
    bool repeated = false;
    for (std::uint32_t i = 0; i < in_use; ++i) repeated = repeated || fingerprints_[i] == print;
    return repeated;
}

HealthFailure HealthMonitor::first_failure(std::uint32_t failed) {
    const HealthFailure result = static_cast<HealthFailure>(std::countr_zero(failed) + 1);
    record_failure(result);
    return result;
}

VORNAK_FORCE_INLINE void HealthMonitor::remember(const unsigned char* block32, std::uint32_t equal, unsigned char apt_value,
                             std::uint32_t apt_count, std::uint64_t print) {
    previous_equal_ = equal;
    previous_byte_ = block32[kHealthBlockBytes - 1];
    apt_value_ = apt_value;
    apt_count_ = apt_count;
    apt_block_ = (apt_block_ + 1) % (kHealthAptWindow / kHealthBlockBytes);
    fingerprints_[next_fingerprint_] = print;
    tags_[next_fingerprint_] = static_cast<std::uint32_t>(print >> 32);
    next_fingerprint_ = (next_fingerprint_ + 1) % kHealthHistoryBlocks;  // a power of 2
}

VORNAK_FORCE_INLINE void HealthMonitor::release(const unsigned char* block32, HealthSink sink, void* context) {
    const std::uint32_t hold = hold_blocks();
    if (passed_blocks_ >= hold) {
        sink(block32, context);
        return;
    }
    if (failures_ != 0) {  // probation: tested, dropped
        ++passed_blocks_;
        return;
    }
    unsigned char* slot = held_ + passed_blocks_ * kHealthBlockBytes;
    for (int i = 0; i < kHealthBlockBytes; ++i) {
        slot[i] = block32[i];
    }
    ++passed_blocks_;
    if (passed_blocks_ == hold) {
        for (std::uint32_t b = 0; b < hold; ++b) {
            sink(held_ + b * kHealthBlockBytes, context);
        }
        secure_wipe(held_, sizeof held_);
    }
}

HealthFailure HealthMonitor::submit(const unsigned char* block32, HealthSink sink, void* context) {
    if (failure_ != HealthFailure::none) {
        return failure_;
    }
    using threefish_detail::load_le64;  // byte i of the block at bits 8i of its word
    const std::uint64_t w[4] = {load_le64(block32), load_le64(block32 + 8), load_le64(block32 + 16),
                                load_le64(block32 + 24)};

    // Adaptive proportion: windows are 16 whole blocks, so a window starts
    // at the first byte of a block; that byte is A and counts itself.
    static_assert(kHealthAptWindow % kHealthBlockBytes == 0, "windows are whole blocks");
    const unsigned char apt_value = apt_block_ == 0 ? block32[0] : apt_value_;
    const BlockBytes bytes = block_bytes(block32, w, previous_byte_, apt_value);

    // Repetition count. Bit i of `equal`: byte i equals the byte before it
    // (for byte 0, the last byte of the previous block, if there was one).
    // Six identical bytes in a row are five set bits in a row; with the
    // previous block's bits below this block's, any such run ends in this
    // block, since one that ended earlier would have failed earlier.
    std::uint32_t equal = bytes.equal;
    if (passed_blocks_ == 0) {
        equal &= ~1u;  // the first byte after a reset follows nothing
    }
    const std::uint64_t both = (static_cast<std::uint64_t>(equal) << 32) | previous_equal_;
    const std::uint64_t runs = both & (both >> 1) & (both >> 2) & (both >> 3) & (both >> 4);
    static_assert(kHealthRepetitionCutoff == 6, "the run test above looks for 5 equal pairs");

    // The count only grows within a window, so testing it at the block's
    // end finds every window that reaches the cutoff, in the block where it
    // does.
    const std::uint32_t apt_count = (apt_block_ == 0 ? 0 : apt_count_) + bytes.matches;

    // Repeated block, against the fingerprints of the blocks passed so far
    // (at most the last 16). The ring fills from entry 0 after a reset, so
    // the entries in use are the lowest `passed_blocks_` ones until it is full.
    static_assert(kHealthHistoryBlocks <= kHealthStartupBlocks && kHealthHistoryBlocks % 4 == 0,
                  "passed_blocks_ counts past a full ring; tags fill whole words");
    const std::uint64_t spreads[4] = {ReplayHistory::spread(w[0]), ReplayHistory::spread(w[1]),
                                      ReplayHistory::spread(w[2]), ReplayHistory::spread(w[3])};
    const std::uint64_t print = fingerprint(spreads);
    const bool repeated = seen_recently(print);

    // The long tests see every block of the stream, so that their windows
    // stay whole whichever test fails.
    const bool replayed = replay_.submit(block32, w, spreads);
    const ByteDistribution::Verdict spread = distribution_.submit(block32);
    tested_bytes_ += kHealthBlockBytes;

    // One branch for all the tests, in the order of HealthFailure.
    static_assert(static_cast<int>(HealthFailure::bit_balance) == 6, "six tests, bits 0..5");
    const std::uint32_t failed =
        static_cast<std::uint32_t>(runs != 0) | static_cast<std::uint32_t>(apt_count >= kHealthAptCutoff) << 1 |
        static_cast<std::uint32_t>(repeated) << 2 | static_cast<std::uint32_t>(replayed) << 3 |
        static_cast<std::uint32_t>(spread == ByteDistribution::Verdict::bytes) << 4 |
        static_cast<std::uint32_t>(spread == ByteDistribution::Verdict::bits) << 5;
    if (failed != 0) [[unlikely]] return first_failure(failed);

    remember(block32, equal, apt_value, apt_count, print);
    release(block32, sink, context);
    return HealthFailure::none;
}
