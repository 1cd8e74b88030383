// The replay test; see health_replay.h.
#include "device/health_replay.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "security/security.h"
#include "security/threefish256.h"  // VORNAK_FORCE_INLINE

namespace {

constexpr std::uint32_t kRingMask = kHealthReplayWords - 1;
static_assert((kHealthReplayWords & kRingMask) == 0 && kHealthReplayWords <= 0x8000,
              "ring indices and distances fit 16 bits");
static_assert(kHealthReplayBuckets == 8192, "bucket_of() takes the top 13 bits");
static_assert(kHealthReplayStoreStep == 8 && kHealthReplayProbeStep == 7,
              "submit() stores every word of a block; 7 and 8 are coprime");

constexpr std::uint64_t kIndexBits = 0xFFFF;
constexpr std::uint64_t kTagBits = ~kIndexBits;

// The spread's top 13 bits give the bucket, the 10 below the two filter
// positions (each 5 bits v, position 3v / 4, 0..23), the low 48 the tag.
std::uint32_t bucket_of(std::uint64_t spread_word) { return static_cast<std::uint32_t>(spread_word >> 51); }

// The bits of both filter positions in generation g, for each 10-bit value
// v: bits[g][v].
constexpr auto kFilterBits = [] {
    struct Table {
        std::uint64_t bits[2][1024];
    } table{};
    for (int g = 0; g < 2; ++g) {
        for (int v = 0; v < 1024; ++v) {
            const int first = (v & 31) * 3 / 4;
            const int second = (v >> 5) * 3 / 4;
            table.bits[g][v] = std::uint64_t{1} << (16 + 2 * first + g) | std::uint64_t{1} << (16 + 2 * second + g);
        }
    }
    return table;
}();

std::uint32_t filter_value(std::uint64_t spread_word) { return static_cast<std::uint32_t>(spread_word >> 41) & 1023; }

// The tag: the spread's low 48 bits, which the bucket's bits do not overlap.
std::uint64_t tag(std::uint64_t spread_word) { return spread_word << 16; }

// The 8 bytes at p as a little-endian word.
std::uint64_t load_at(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i, w >>= 8) swapped = (swapped << 8) | (w & 0xFF);
        w = swapped;
    }
    return w;
}

}  // namespace

VORNAK_FORCE_INLINE bool ReplayHistory::probe(std::uint64_t spread_window, std::uint32_t stores) const {
    const std::uint64_t bits = kFilterBits.bits[0][filter_value(spread_window)];
    const std::uint64_t bucket = buckets_[bucket_of(spread_window)];
    // Either generation's bit at each of the two positions.
    if (((bucket | bucket >> 1) & bits) != bits) [[likely]] return false;
    return search(spread_window, static_cast<std::uint32_t>(bucket & kIndexBits), stores);
}

// The entries of a bucket, newest first; an entry stored `age` stores ago
// (1..8192) is still in the history.
bool ReplayHistory::search(std::uint64_t spread_window, std::uint32_t newest, std::uint32_t stores) const {
    const std::uint64_t want = tag(spread_window);
    std::uint32_t index = newest;
    std::uint32_t age = (stores - index) & 0xFFFF;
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

// A new filter generation every 8192 stores: the older one is cleared and
// takes the stores from now on.
void ReplayHistory::new_generation() {
    const std::uint64_t keep =
        ((stores_ / kHealthReplayWords) % 2 == 0 ? 0xAAAAAAAAAAAAAAAAULL : 0x5555555555555555ULL) | kIndexBits;
    for (std::uint64_t& bucket : buckets_) bucket &= keep;
}

// The word stored as entry `index`; `filter` the bits of its generation.
VORNAK_FORCE_INLINE void ReplayHistory::store(std::uint64_t spread_word, std::uint32_t index,
                                              const std::uint64_t* filter) {
    std::uint64_t& bucket = buckets_[bucket_of(spread_word)];
    const std::uint64_t old = bucket;
    // The distance back to the bucket's newest entry, 0 when that has left
    // the history (about one store in 3: computed without a branch).
    const std::uint64_t back = (index - static_cast<std::uint32_t>(old)) & 0xFFFF;
    const std::uint64_t within = 0 - static_cast<std::uint64_t>(back <= kRingMask);
    entries_[index & kRingMask] = tag(spread_word) | (back & within);
    bucket = ((old | filter[filter_value(spread_word)]) & kTagBits) | (index & kIndexBits);
}

// One block whose first probe is at `First` (-7..0), in stream order: the
// probes that start at or before a stored word come before it is stored, so
// a window never meets itself, and the entry that a store pushes out of the
// history is 64 KiB before every later probe. Unrolled per phase (7 of them
// in turn), so that no branch depends on where the probes fall. A window at
// a word of the block has that word's spread already; one that starts in
// the previous block is put together from its last word.
template <int First>
bool ReplayHistory::submit_from(const unsigned char* block32, const std::uint64_t (&words)[4],
                                const std::uint64_t (&spreads)[4]) {
    constexpr int step = kHealthReplayProbeStep;
    const std::uint32_t first_index = stores_;
    const std::uint64_t* const generation = kFilterBits.bits[(first_index / kHealthReplayWords) % 2];
    bool found = false;
    const auto event = [&](auto k) {
        constexpr int o = First + step * decltype(k)::value;
        constexpr int before = decltype(k)::value == 0 ? -100 : o - step;
        // Stores so far: the words of the block before this event's probe.
        constexpr std::uint32_t stored = o <= 0 ? 0 : (o + 7) / 8;
        if constexpr (before <= 0 && o > 0) store(spreads[0], first_index, generation);        // the word at 0
        if constexpr (before <= 8 && o > 8) store(spreads[1], first_index + 1, generation);    // the word at 8
        if constexpr (before <= 16 && o > 16) store(spreads[2], first_index + 2, generation);  // the word at 16
        if constexpr (before <= 24 && o > 24) store(spreads[3], first_index + 3, generation);  // the word at 24
        if constexpr (o < 0) {
            found |= probe(spread(previous_word_ >> (8 * (8 + o)) | words[0] << (-8 * o)), first_index);
        } else if constexpr (o % 8 == 0 && o <= 24) {
            found |= probe(spreads[o / 8], first_index + stored);
        } else if constexpr (o <= 24) {
            found |= probe(spread(load_at(block32 + o)), first_index + stored);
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
    // The next block's first probe: 7 bytes after this block's last.
    constexpr int last = First + (24 - First) / step * step;
    next_probe_ = last + step - 32;
    stores_ = first_index + 4;
    return found;
}

bool ReplayHistory::submit(const unsigned char* block32, const std::uint64_t (&words)[4],
                           const std::uint64_t (&spreads)[4]) {
    // Every block stores four words, so generations start at a block.
    static_assert(kHealthReplayWords % 4 == 0, "generations start at a block");
    if ((stores_ & kRingMask) == 0 && stores_ != 0) [[unlikely]] new_generation();
    bool found = false;
    switch (next_probe_) {
        case -7: found = submit_from<-7>(block32, words, spreads); break;
        case -6: found = submit_from<-6>(block32, words, spreads); break;
        case -5: found = submit_from<-5>(block32, words, spreads); break;
        case -4: found = submit_from<-4>(block32, words, spreads); break;
        case -3: found = submit_from<-3>(block32, words, spreads); break;
        case -2: found = submit_from<-2>(block32, words, spreads); break;
        case -1: found = submit_from<-1>(block32, words, spreads); break;
        default: found = submit_from<0>(block32, words, spreads); break;
    }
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
