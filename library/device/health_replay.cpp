// The replay test; see health_replay.h.
#include "device/health_replay.h"

#include <type_traits>

#include "security/security.h"
#include "security/threefish256.h"  // VORNAK_FORCE_INLINE

namespace {

constexpr std::uint32_t kRingMask = kHealthReplayWords - 1;
static_assert((kHealthReplayWords & kRingMask) == 0 && kHealthReplayWords <= 0x8000,
              "ring indices and distances fit 16 bits");
static_assert(kHealthReplayBuckets == 4096, "bucket_of() takes the top 12 bits");
static_assert(kHealthReplayStoreStep == 8 && kHealthReplayProbeStep == 7,
              "submit() stores every word of a block; 7 and 8 are coprime");

constexpr std::uint64_t kIndexBits = 0xFFFF;
constexpr std::uint64_t kTagBits = ~kIndexBits;

// The spread's top 12 bits give the bucket, the 10 below the two filter
// positions (each 5 bits v, position 3v / 4, 0..23).
std::uint32_t bucket_of(std::uint64_t spread_word) { return static_cast<std::uint32_t>(spread_word >> 52); }

// The generation-0 bit of filter position 3v / 4, for v = 0..31.
constexpr auto kPositionBits = [] {
    struct Table {
        std::uint64_t bits[32];
    } table{};
    for (int v = 0; v < 32; ++v) table.bits[v] = std::uint64_t{1} << (16 + 2 * (v * 3 / 4));
    return table;
}();

// The generation-0 bits of the word's two filter positions.
std::uint64_t filter_bits(std::uint64_t spread_word) {
    return kPositionBits.bits[(spread_word >> 47) & 31] | kPositionBits.bits[(spread_word >> 42) & 31];
}

// The tag: the spread's low 48 bits, which the bucket's bits do not overlap.
std::uint64_t tag(std::uint64_t spread_word) { return spread_word << 16; }

}  // namespace

VORNAK_FORCE_INLINE bool ReplayHistory::probe(std::uint64_t spread_window) const {
    const std::uint64_t bits = filter_bits(spread_window);
    const std::uint64_t bucket = buckets_[bucket_of(spread_window)];
    // Either generation's bit at each of the two positions.
    const std::uint64_t seen = (bucket | bucket >> 1) & bits;
    if (seen != bits) return false;
    return search(spread_window, static_cast<std::uint32_t>(bucket & kIndexBits));
}

// The entries of a bucket, newest first; an entry stored `age` stores ago
// (1..8192) is still in the history.
bool ReplayHistory::search(std::uint64_t spread_window, std::uint32_t newest) const {
    const std::uint64_t want = tag(spread_window);
    std::uint32_t index = newest;
    std::uint32_t age = (stores_ - index) & 0xFFFF;
    bool found = false;
    while (age - 1 < static_cast<std::uint32_t>(kHealthReplayWords)) {
        const std::uint64_t entry = entries_[index & kRingMask];
        found |= (entry & kTagBits) == want;
        const std::uint32_t back = static_cast<std::uint32_t>(entry & kIndexBits);
        if (back == 0) break;
        index -= back;
        age += back;
    }
    return found;
}

void ReplayHistory::new_generation(std::uint32_t index) {
    // Keeps the indices and the generation that goes on.
    const std::uint64_t keep =
        ((index / kHealthReplayWords) % 2 == 0 ? 0xAAAAAAAAAAAAAAAAULL : 0x5555555555555555ULL) | kIndexBits;
    for (std::uint64_t& bucket : buckets_) bucket &= keep;
}

VORNAK_FORCE_INLINE void ReplayHistory::store(std::uint64_t spread_word, int generation) {
    const std::uint32_t index = stores_;
    std::uint64_t& bucket = buckets_[bucket_of(spread_word)];
    const std::uint64_t old = bucket;
    // The distance back to the bucket's newest entry, 0 when that has left
    // the history (about one store in 7: computed without a branch).
    const std::uint64_t back = (index - static_cast<std::uint32_t>(old)) & 0xFFFF;
    const std::uint64_t within = 0 - static_cast<std::uint64_t>(back <= kRingMask);
    entries_[index & kRingMask] = tag(spread_word) | (back & within);
    bucket = ((old | filter_bits(spread_word) << generation) & ~kIndexBits) | (index & kIndexBits);
    stores_ = index + 1;
}

// The window at `offset` (-7..24) of the block whose words follow the
// previous block's last word in w.
template <int Offset>
std::uint64_t window_at(const std::uint64_t (&w)[5]) {
    constexpr int at = Offset + 8;
    constexpr int k = at >> 3;
    constexpr int shift = 8 * (at & 7);
    if constexpr (shift == 0) {
        return w[k];
    } else {
        return (w[k] >> shift) | (w[k + 1] << (64 - shift));
    }
}

// One block whose first probe is at `First` (-7..0), in stream order: the
// probes that start at or before a stored word come before it is stored, so
// a window never meets itself, and the entry that a store pushes out of the
// history is 64 KiB before every later probe. Unrolled per phase (7 of them
// in turn), so that no branch depends on where the probes fall. A window at
// a word of the block has that word's spread already.
template <int First>
bool ReplayHistory::submit_from(const std::uint64_t (&w)[5], const std::uint64_t (&spreads)[4], int generation) {
    constexpr int step = kHealthReplayProbeStep;
    bool found = false;
    const auto event = [&](auto k) {
        constexpr int o = First + step * decltype(k)::value;
        constexpr int before = decltype(k)::value == 0 ? -100 : o - step;
        if constexpr (before <= 0 && o > 0) store(spreads[0], generation);    // the word at 0
        if constexpr (before <= 8 && o > 8) store(spreads[1], generation);    // the word at 8
        if constexpr (before <= 16 && o > 16) store(spreads[2], generation);  // the word at 16
        if constexpr (before <= 24 && o > 24) store(spreads[3], generation);  // the word at 24
        if constexpr (o <= 24) {
            if constexpr (o >= 0 && o % 8 == 0) {
                found |= probe(spreads[o / 8]);
            } else {
                found |= probe(spread(window_at<o>(w)));
            }
        }
    };
    static_assert(First + 5 * step > 24, "six slots reach past the last probe and every word");
    static_assert(step < kHealthReplayStoreStep, "at most one store between two probes");
    event(std::integral_constant<int, 0>{});
    event(std::integral_constant<int, 1>{});
    event(std::integral_constant<int, 2>{});
    event(std::integral_constant<int, 3>{});
    event(std::integral_constant<int, 4>{});
    event(std::integral_constant<int, 5>{});
    return found;
}

bool ReplayHistory::submit(const std::uint64_t (&words)[4], const std::uint64_t (&spreads)[4]) {
    // A new filter generation every 8192 stores (at a block's first, since
    // every block stores four): the older one is cleared and takes the
    // stores from now on.
    static_assert(kHealthReplayWords % 4 == 0, "generations start at a block");
    if ((stores_ & kRingMask) == 0 && stores_ != 0) new_generation(stores_);
    const int generation = static_cast<int>((stores_ / kHealthReplayWords) % 2);
    const std::uint64_t w[5] = {previous_word_, words[0], words[1], words[2], words[3]};
    bool found = false;
    switch (next_probe_) {
        case -7: found = submit_from<-7>(w, spreads, generation); break;
        case -6: found = submit_from<-6>(w, spreads, generation); break;
        case -5: found = submit_from<-5>(w, spreads, generation); break;
        case -4: found = submit_from<-4>(w, spreads, generation); break;
        case -3: found = submit_from<-3>(w, spreads, generation); break;
        case -2: found = submit_from<-2>(w, spreads, generation); break;
        case -1: found = submit_from<-1>(w, spreads, generation); break;
        default: found = submit_from<0>(w, spreads, generation); break;
    }
    // The first probe of the next block: probes every 7 bytes from this
    // block's first, the last one at or before 24.
    const int first = next_probe_;
    const int count = (24 - first) / kHealthReplayProbeStep + 1;
    next_probe_ = first + count * kHealthReplayProbeStep - 32;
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
    secure_wipe(buckets_, sizeof buckets_);
    secure_wipe(entries_, sizeof entries_);
    secure_wipe(&previous_word_, sizeof previous_word_);
}
