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
// A word is placed by a bijective multiply, spread(): its top 13 bits pick
// one of 8192 buckets, the 10 below them two filter positions, its low 48
// bits are its tag. One 64-bit word per bucket holds a filter of 24
// positions, a bit each in each of two generations (a generation holds 8192
// stores, the older one the 8192 before, so the two together always hold
// the last 64 KiB), and the index of the bucket's newest entry. Each store
// sets its two positions; a sound source's window finds both of its
// positions set with probability about 1/70 (1.5 stores a bucket in the two
// generations), and only then is the history searched: a chain per bucket,
// newest first, per entry its tag and the distance back to the previous
// entry in its bucket. A store touches its bucket's word and the next
// entry; a probe its bucket's word.
//
// False alarms: a window matches an entry when bucket and tag agree, 13 + 48
// = 61 bits. A probe of a sound source meets 8192 entries, each matching by
// chance with probability 2^-61, so it fails with probability at most
// 8192 * 2^-61 = 2^-48; with a probe every 7 bytes that is below 2^-50 per
// byte.
//
// Zero is the fresh state. The tables describe the device's plaintext:
// wipe() clears them (the owner calls it on reset and destruction). Size:
// 128 KiB.
#ifndef VORNAK_HEALTH_REPLAY_H
#define VORNAK_HEALTH_REPLAY_H

#include <cstdint>

constexpr int kHealthReplayStoreStep = 8;
constexpr int kHealthReplayProbeStep = 7;
constexpr int kHealthReplayHistoryBytes = 65536;
constexpr int kHealthReplayWords = kHealthReplayHistoryBytes / kHealthReplayStoreStep;  // 8192
constexpr int kHealthReplayBuckets = 8192;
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
    // `stores`: entries stored before the probe or store.
    bool probe(std::uint64_t spread_window, std::uint32_t stores) const;
    bool search(std::uint64_t spread_window, std::uint32_t newest, std::uint32_t stores) const;
    void store(std::uint64_t spread_word, std::uint32_t index, const std::uint64_t* filter);
    void new_generation();

    // Per bucket: bits 0..15 the index (mod 2^16) of its newest entry; bits
    // 16 + 2i and 17 + 2i filter position i in generations 0 and 1. An index
    // that has not been written for 2^16 stores aliases a later one; the
    // search then compares with entries that are in the history all the
    // same, so that costs time, never a missed match.
    std::uint64_t buckets_[kHealthReplayBuckets]{};
    // Per entry its tag (bits 16..63) and the distance back to the previous
    // entry of the same bucket (bits 0..15; 0: none left within the history).
    std::uint64_t entries_[kHealthReplayWords]{};
    std::uint64_t previous_word_{0};  // the last word of the previous block
    std::uint32_t stores_{0};         // words stored so far
    // Offset in the next block of its first probe, -7..-1 (0 at a stream's start).
    std::int32_t next_probe_{0};
};

#endif
