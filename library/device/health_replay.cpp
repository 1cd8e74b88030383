// The replay test; see health_replay.h.
#include "device/health_replay.h"

#include "security/security.h"

namespace {

constexpr std::uint32_t kRingMask = kHealthReplayWords - 1;
static_assert((kHealthReplayWords & kRingMask) == 0 && kHealthReplayWords <= 0x8000,
              "ring indices and distances fit 16 bits");
static_assert(kHealthReplayBuckets == 4096, "bucket() takes the top 12 bits");
static_assert(kHealthReplayStoreStep == 16 && kHealthReplayProbeStep == 7,
              "submit() stores words 0 and 2 of a block; 7 and 16 are coprime");

std::uint32_t bucket(std::uint64_t word) {
    return static_cast<std::uint32_t>((word * 0x9E3779B97F4A7C15ULL) >> 52);
}

std::uint32_t tag(std::uint64_t word) {
    return static_cast<std::uint32_t>((word * 0xD6E8FEB86659FD93ULL) >> 32);
}

// The word's filter word and its two positions there (of 32): one load per
// probe.
struct FilterPositions {
    std::uint32_t word;
    std::uint64_t bits;  // generation 0's bits of the two positions
};
FilterPositions filter_positions(std::uint64_t word) {
    const std::uint64_t h = word * 0xC2B2AE3D27D4EB4FULL;
    return {static_cast<std::uint32_t>(h >> 52),
            (std::uint64_t{1} << 2 * ((h >> 46) & 31)) | (std::uint64_t{1} << 2 * ((h >> 40) & 31))};
}

}  // namespace

bool ReplayHistory::probe(std::uint64_t window) const {
    const FilterPositions p = filter_positions(window);
    // Either generation's bit at each of the two positions.
    const std::uint64_t bits = filter_[p.word];
    const std::uint64_t seen = (bits | bits >> 1) & p.bits;
    if (seen != p.bits) return false;
    return search(window);
}

// The entries of a bucket, newest first; an entry stored `age` stores ago
// (1..4096) is still in the history.
bool ReplayHistory::search(std::uint64_t window) const {
    const std::uint32_t want = tag(window);
    std::uint32_t index = head_[bucket(window)];
    std::uint32_t age = (stores_ - index) & 0xFFFF;
    bool found = false;
    while (age - 1 < static_cast<std::uint32_t>(kHealthReplayWords)) {
        const std::uint32_t slot = index & kRingMask;
        found |= tags_[slot] == want;
        const std::uint32_t back = link_[slot];
        if (back == 0) break;
        index -= back;
        age += back;
    }
    return found;
}

void ReplayHistory::store(std::uint64_t word) {
    const std::uint32_t index = stores_;
    // A new filter generation every 4096 stores: the older one is cleared
    // and takes the stores from now on.
    if ((index & kRingMask) == 0 && index != 0) {
        const std::uint64_t keep = (index / kHealthReplayWords) % 2 == 0 ? 0xAAAAAAAAAAAAAAAAULL
                                                                           : 0x5555555555555555ULL;
        for (std::uint64_t& bits : filter_) bits &= keep;
    }
    const std::uint64_t generation = (index / kHealthReplayWords) % 2;
    const FilterPositions p = filter_positions(word);
    filter_[p.word] |= p.bits << generation;

    const std::uint32_t b = bucket(word);
    const std::uint32_t back = (index - head_[b]) & 0xFFFF;
    link_[index & kRingMask] = static_cast<std::uint16_t>(back <= kRingMask ? back : 0);
    tags_[index & kRingMask] = tag(word);
    head_[b] = static_cast<std::uint16_t>(index);
    stores_ = index + 1;
}

// In stream order: the probes that start at or before a stored word come
// before it is stored, so a window never meets itself, and the entry that a
// store pushes out of the history is 64 KiB before every later probe.
bool ReplayHistory::submit(const std::uint64_t (&words)[4]) {
    const std::uint64_t w[5] = {previous_word_, words[0], words[1], words[2], words[3]};
    bool found = false;
    int offset = next_probe_;
    const auto probe_to = [&](int last) {
        for (; offset <= last; offset += kHealthReplayProbeStep) {
            const int at = offset + 8;  // in w
            const int k = at >> 3;
            const int shift = 8 * (at & 7);
            const std::uint64_t window = shift == 0 ? w[k] : (w[k] >> shift) | (w[k + 1] << (64 - shift));
            found |= probe(window);
        }
    };
    probe_to(0);
    store(words[0]);
    probe_to(16);
    store(words[2]);
    probe_to(24);
    next_probe_ = offset - 32;
    previous_word_ = words[3];
    return found;
}

void ReplayHistory::end_stream() {
    next_probe_ = 0;
    secure_wipe(&previous_word_, sizeof previous_word_);
}

void ReplayHistory::wipe() {
    stores_ = 0;
    next_probe_ = 0;
    secure_wipe(filter_, sizeof filter_);
    secure_wipe(tags_, sizeof tags_);
    secure_wipe(link_, sizeof link_);
    secure_wipe(head_, sizeof head_);
    secure_wipe(&previous_word_, sizeof previous_word_);
}
