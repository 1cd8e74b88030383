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
// A probe asks a filter first: two positions of one of 4096 filter words (32
// positions each), a bit each in each of two generations (a generation holds
// 8192 stores, the older one the 8192 before, so the two together always
// hold the last 64 KiB); a sound source's window passes it with probability
// about 1/40. Only then is the history searched: a chained hash, per bucket
// (8192) the newest entry, per entry a 48-bit tag of its word (from a
// multiplier of its own) and the distance back to the previous entry in its
// bucket.
//
// False alarms: a window matches an entry when bucket and tag agree, 13 + 48
// = 61 bits. A probe of a sound source meets 8192 entries, each matching by
// chance with probability 2^-61, so it fails with probability at most
// 8192 * 2^-61 = 2^-48; with a probe every 7 bytes that is below 2^-50 per
// byte.
//
// Zero is the fresh state. The tables describe the device's plaintext:
// wipe() clears them (the owner calls it on reset and destruction). Size:
// 112 KiB.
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
    // Probes and stores the next 32-byte block, given as its four
    // little-endian words (byte i of the block at bits 8i of its word).
    // True when a window ending in this block repeats an earlier one.
    bool submit(const std::uint64_t (&words)[4]);
    // The stream ends: the next block starts a new one (no window spans the
    // two; the history is kept).
    void end_stream();
    void wipe();

private:
    static constexpr int kFilterWords = 4096;  // 32 positions each, 2 bits each

    template <int First>
    bool submit_from(const std::uint64_t (&w)[5]);
    bool probe(std::uint64_t window) const;
    bool search(std::uint64_t window, std::uint32_t bucket) const;
    void store(std::uint64_t word);
    void new_generation(std::uint32_t index);

    // Position i of a word: bit 2i (generation 0) and bit 2i + 1
    // (generation 1).
    std::uint64_t filter_[kFilterWords]{};
    // Per entry its tag (bits 16..63) and the distance back to the previous
    // entry of the same bucket (bits 0..15; 0: none left within the history).
    std::uint64_t entries_[kHealthReplayWords]{};
    // Per bucket the index (mod 2^16) of its newest entry. An index that has
    // not been written for 2^16 stores aliases a later one; the search then
    // compares with entries that are in the history all the same, so that
    // costs time, never a false match or a missed one.
    std::uint16_t head_[kHealthReplayBuckets]{};
    std::uint64_t previous_word_{0};  // the last word of the previous block
    std::uint32_t stores_{0};         // words stored so far
    // Offset in the next block of its first probe, -7..-1 (0 at a stream's start).
    std::int32_t next_probe_{0};
};

#endif
