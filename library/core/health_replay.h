// The replay test of the health monitor: does the device send again a
// stretch of what it sent in its last 64 KiB, at any byte offset?
//
// The history is the 8-byte word at every stream position that is a
// multiple of 8, for the last 64 KiB (8192 words, the word at 8n as entry
// n). The stream is probed with the 8-byte window at every position that is
// a multiple of kHealthReplayProbeStep (7), each against every word of the
// 64 KiB before it.
//
// Why every repeat of 63 bytes or more is found: let the stretch at p repeat
// the one at q (0 < p - q <= 64 KiB) for L bytes. The offsets j = 0 .. 55
// run through every pair of remainders (j mod 8, j mod 7), since 8 and 7 are
// coprime (Chinese remainder theorem: 56 = 8 * 7 consecutive values), so one
// of them has q + j a multiple of 8 (stored) and p + j a multiple of 7
// (probed). The probe's window p + j .. p + j + 7 lies inside the repeat as
// soon as L >= 55 + 8 = 63, and equals the stored word at q + j, which is at
// most 64 KiB before it, so it is still in the history. The probe ends at
// p + 62 at the latest: such a repeat fails in the block that holds its 63rd
// byte. Shorter repeats are found when a stored word of theirs is probed.
//
// A word is placed by a bijective multiply, spread(): its top 14 bits pick
// one of 16384 buckets, the 10 below them two filter positions, its low 48
// bits are its tag. One 64-bit word per bucket holds the index of the
// bucket's newest entry and two filters of 24 positions: the current
// generation's (the stores since the last multiple of 8192) and the union
// of that one and the one before. The union therefore always holds the last
// 64 KiB; at a new generation it becomes the old current one, and the
// current one starts empty. Each store sets its two positions in both; a
// probe asks the union. A sound source's window (0.75 stores a bucket in
// the union on average) finds both of its positions set about once in 100
// probes (measured), and only then is the history searched: a chain per
// bucket, newest first, per entry its tag and the index of the previous
// entry in its bucket. A store touches its bucket's word and the next
// entry; a probe its bucket's word.
//
// False alarms: a window matches an entry when bucket and tag agree, 14 + 48
// = 62 bits. A probe of a sound source meets 8192 entries, each matching by
// chance with probability 2^-62, so it fails with probability at most
// 8192 * 2^-62 = 2^-49; with a probe every 7 bytes that is below 2^-51 per
// byte.
//
// Indices are kept mod 2^16. A bucket or link not written for 2^16 stores
// may alias a younger entry; a search then compares with entries that are in
// the history all the same (the ages it follows must grow, so it ends),
// which costs time, never a missed match.
//
// Zero is the fresh state. The tables describe the device's plaintext:
// wipe() clears them (the owner calls it on reset and destruction). Size:
// 192 KiB. The per-block path is inline (below the class): it is the
// monitor's hot path.
#ifndef VORNAK_HEALTH_REPLAY_H
#define VORNAK_HEALTH_REPLAY_H

#include <cstdint>
#include <type_traits>

#include "security/threefish256.h"  // VORNAK_FORCE_INLINE, load_le64

constexpr int kHealthReplayStoreStep = 8;
constexpr int kHealthReplayProbeStep = 7;
constexpr int kHealthReplayHistoryBytes = 65536;
constexpr int kHealthReplayWords = kHealthReplayHistoryBytes / kHealthReplayStoreStep;  // 8192
constexpr int kHealthReplayBuckets = 16384;
// Length of a repeat that is always caught, by its last byte.
constexpr int kHealthReplayCatchBytes = 8 + kHealthReplayStoreStep * kHealthReplayProbeStep - 1;  // 63

class ReplayHistory {
public:
    // The multiply that places a word (bucket, filter positions and tag),
    // also usable by the owner as a bijective mixer of the block's words.
    static std::uint64_t spread(std::uint64_t word) { return word * 0x9E3779B97F4A7C15ULL; }

    // Probes and stores the next 32-byte block, given as its bytes, its four
    // little-endian words (byte i of the block at bits 8i of its word) and
    // their spread(). True when a window ending in this block repeats an
    // earlier one.
    bool submit(const unsigned char* block32, const std::uint64_t (&words)[4], const std::uint64_t (&spreads)[4]);
    // The stream ends: the next block starts a new one (no window spans the
    // two; the history is kept).
    void end_stream();
    void wipe();

private:
    template <int First>
    bool submit_from(const unsigned char* block32, const std::uint64_t (&words)[4],
                     const std::uint64_t (&spreads)[4]);
    // `stores`: the entries stored before the probe.
    bool probe(std::uint64_t spread_window, std::uint32_t stores) const;
    bool search(std::uint64_t spread_window, std::uint32_t newest, std::uint32_t stores) const;
    void store(std::uint64_t spread_word, std::uint32_t index);
    void new_generation();

    // Per bucket: bits 0..15 the index (mod 2^16) of its newest entry, bits
    // 16..39 the union filter, bits 40..63 the current generation's.
    std::uint64_t buckets_[kHealthReplayBuckets]{};
    // Per entry its tag (bits 16..63) and the index (mod 2^16) of the
    // previous entry of the same bucket (bits 0..15).
    std::uint64_t entries_[kHealthReplayWords]{};
    std::uint64_t previous_word_{0};  // the last word of the previous block
    std::uint32_t stores_{0};         // words stored so far
    // Offset in the next block of its first probe, -7..-1 (0 at a stream's start).
    std::int32_t next_probe_{0};
};

// ---- The per-block path -------------------------------------------------------------

namespace health_replay_detail {

constexpr std::uint32_t kRingMask = kHealthReplayWords - 1;
static_assert((kHealthReplayWords & kRingMask) == 0 && kHealthReplayWords <= 0x8000, "ring indices fit 16 bits");
static_assert(kHealthReplayBuckets == 16384, "bucket_of() takes the top 14 bits");
static_assert(kHealthReplayStoreStep == 8 && kHealthReplayProbeStep == 7,
              "submit() stores every word of a block; 7 and 8 are coprime");

constexpr std::uint64_t kIndexBits = 0xFFFF;
constexpr std::uint64_t kTagBits = ~kIndexBits;
constexpr std::uint64_t kUnionBits = 0xFFFFFFULL << 16;

inline std::uint32_t bucket_of(std::uint64_t spread_word) { return static_cast<std::uint32_t>(spread_word >> 50); }
// The 10 bits below the bucket's: two 5-bit values v, positions 3v / 4 (0..23).
inline std::uint32_t filter_value(std::uint64_t spread_word) {
    return static_cast<std::uint32_t>(spread_word >> 40) & 1023;
}
// The tag: the spread's low 48 bits, which the bucket's bits do not overlap.
inline std::uint64_t tag(std::uint64_t spread_word) { return spread_word << 16; }

// Per filter value, the bits of its two positions in both filters (a store)
// and in the union alone (a probe).
struct FilterTable {
    std::uint64_t store[1024];
    std::uint64_t probe[1024];
};
inline constexpr FilterTable kFilterBits = [] {
    FilterTable table{};
    for (int v = 0; v < 1024; ++v) {
        const std::uint64_t field = std::uint64_t{1} << ((v & 31) * 3 / 4) | std::uint64_t{1} << ((v >> 5) * 3 / 4);
        table.store[v] = field << 16 | field << 40;
        table.probe[v] = field << 16;
    }
    return table;
}();

}  // namespace health_replay_detail

// The rare paths, in sight of the hot one. (Marked cold they made it slower
// with GCC 12, unlike the distribution's end of a half.)

// The entries of a bucket, newest first; an entry stored `age` stores ago
// (1..8192) is still in the history. Each link is followed while it leads
// to an older entry in the history (one that has left it may alias a younger
// one).
inline bool ReplayHistory::search(std::uint64_t spread_window, std::uint32_t newest, std::uint32_t stores) const {
    using namespace health_replay_detail;
    const std::uint64_t want = tag(spread_window);
    std::uint32_t index = newest;
    std::uint32_t age = (stores - index) & 0xFFFF;
    bool found = false;
    while (age - 1 < static_cast<std::uint32_t>(kHealthReplayWords)) {
        const std::uint64_t entry = entries_[index & kRingMask];
        found |= (entry & kTagBits) == want;
        index = static_cast<std::uint32_t>(entry & kIndexBits);
        const std::uint32_t older = (stores - index) & 0xFFFF;
        if (older <= age) break;
        age = older;
    }
    return found;
}

// Every 8192 stores: the union becomes the generation that ends (which holds
// the last 8192 stores), and the current one starts empty.
inline void ReplayHistory::new_generation() {
    using namespace health_replay_detail;
    for (std::uint64_t& bucket : buckets_) bucket = (bucket & kIndexBits) | (bucket >> 24 & kUnionBits);
}

VORNAK_FORCE_INLINE bool ReplayHistory::probe(std::uint64_t spread_window, std::uint32_t stores) const {
    using namespace health_replay_detail;
    const std::uint64_t bits = kFilterBits.probe[filter_value(spread_window)];
    const std::uint64_t bucket = buckets_[bucket_of(spread_window)];
    if ((bucket & bits) != bits) [[likely]] return false;
    return search(spread_window, static_cast<std::uint32_t>(bucket & kIndexBits), stores);
}

// The word stored as entry `index`.
VORNAK_FORCE_INLINE void ReplayHistory::store(std::uint64_t spread_word, std::uint32_t index) {
    using namespace health_replay_detail;
    std::uint64_t& bucket = buckets_[bucket_of(spread_word)];
    const std::uint64_t old = bucket;
    entries_[index & kRingMask] = tag(spread_word) | (old & kIndexBits);  // linked to the bucket's newest
    bucket = ((old | kFilterBits.store[filter_value(spread_word)]) & kTagBits) | (index & kIndexBits);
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
    using namespace health_replay_detail;
    constexpr int step = kHealthReplayProbeStep;
    const std::uint32_t first_index = stores_;
    bool found = false;
    const auto event = [&](auto k) {
        constexpr int o = First + step * decltype(k)::value;
        constexpr int before = decltype(k)::value == 0 ? -100 : o - step;
        // The words of the block stored before this event's probe.
        constexpr std::uint32_t stored = o <= 0 ? 0 : (o + 7) / 8;
        if constexpr (before <= 0 && o > 0) store(spreads[0], first_index);        // the word at 0
        if constexpr (before <= 8 && o > 8) store(spreads[1], first_index + 1);    // the word at 8
        if constexpr (before <= 16 && o > 16) store(spreads[2], first_index + 2);  // the word at 16
        if constexpr (before <= 24 && o > 24) store(spreads[3], first_index + 3);  // the word at 24
        if constexpr (o < 0) {
            found |= probe(spread(previous_word_ >> (8 * (8 + o)) | words[0] << (-8 * o)), first_index);
        } else if constexpr (o % 8 == 0 && o <= 24) {
            found |= probe(spreads[o / 8], first_index + stored);
        } else if constexpr (o <= 24) {
            found |= probe(spread(threefish_detail::load_le64(block32 + o)), first_index + stored);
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
    stores_ = first_index + 4;
    // The next block's first probe: 7 bytes after this block's last.
    constexpr int last = First + (24 - First) / step * step;
    next_probe_ = last + step - 32;
    return found;
}

VORNAK_FORCE_INLINE bool ReplayHistory::submit(const unsigned char* block32, const std::uint64_t (&words)[4],
                                               const std::uint64_t (&spreads)[4]) {
    // Every block stores four words, so generations start at a block.
    static_assert(kHealthReplayWords % 4 == 0, "generations start at a block");
    if ((stores_ & health_replay_detail::kRingMask) == 0 && stores_ != 0) [[unlikely]] new_generation();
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

#endif
