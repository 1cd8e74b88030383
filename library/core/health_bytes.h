// The byte comparisons of the repetition count and adaptive proportion
// tests over one 32-byte block: which bytes equal the byte before them, and
// how many equal a given value. A portable form on 64-bit words, and a form
// with 16-byte vector compares (SSE2) where the compiler offers it; the two
// give the same results (the unit test compares them on every kind of
// block), and block_bytes() is the one the monitor uses.
#ifndef VORNAK_HEALTH_BYTES_H
#define VORNAK_HEALTH_BYTES_H

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VORNAK_HEALTH_SSE2 1
#include <emmintrin.h>
#endif

struct BlockBytes {
    // Bit i: byte i equals the byte before it (byte 0: `previous`).
    std::uint32_t equal;
    // Bytes equal to `value`.
    std::uint32_t matches;
};

namespace health_bytes_detail {

constexpr std::uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// The high bit of each byte of the result is set exactly when that byte of
// `x` is zero; every other bit is clear. (No borrow crosses a byte: each byte
// adds at most 0x7F + 0x7F.)
inline std::uint64_t zero_byte_mask(std::uint64_t x) {
    const std::uint64_t y = (x & kLowSevenBits) + kLowSevenBits;
    return ~(y | x | kLowSevenBits);
}

// The eight high bits of a zero_byte_mask gathered into bits 0..7: each
// product term lands on its own bit, so no carries disturb bits 56..63.
inline std::uint32_t gather_high_bits(std::uint64_t mask) {
    return static_cast<std::uint32_t>(((mask >> 7) * 0x0102040810204080ULL) >> 56);
}

}  // namespace health_bytes_detail

// `w`: the block as four little-endian words (byte i at bits 8i of its word).
inline BlockBytes block_bytes_portable(const std::uint64_t (&w)[4], unsigned char previous,
                                       unsigned char value) {
    using namespace health_bytes_detail;
    BlockBytes out{0, 0};
    std::uint64_t before = previous;
    const std::uint64_t pattern = value * kEveryByte;
    // Each word's match mask, shifted down, has 0 or 1 in each byte; the four
    // are added bytewise (at most 4 each) and the bytes summed by one
    // multiply into the top byte (at most 32).
    std::uint64_t matches = 0;
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t shifted = (w[k] << 8) | before;
        out.equal |= gather_high_bits(zero_byte_mask(w[k] ^ shifted)) << (8 * k);
        before = w[k] >> 56;
        matches += zero_byte_mask(w[k] ^ pattern) >> 7;
    }
    out.matches = static_cast<std::uint32_t>((matches * kEveryByte) >> 56);
    return out;
}

#ifdef VORNAK_HEALTH_SSE2
inline BlockBytes block_bytes_sse2(const unsigned char* block32, unsigned char previous, unsigned char value) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block32));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block32 + 16));
    // Each half against itself one byte later: the byte before each byte.
    const __m128i lo_before = _mm_or_si128(_mm_slli_si128(lo, 1), _mm_cvtsi32_si128(previous));
    const __m128i hi_before = _mm_or_si128(_mm_slli_si128(hi, 1), _mm_srli_si128(lo, 15));
    BlockBytes out;
    out.equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, lo_before))) |
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, hi_before))) << 16;
    // Matches are -1 per byte; the halves' sum negated is 0..2 a byte, and
    // the sums of absolute differences add each 8 of them.
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
    const __m128i sum = _mm_add_epi8(_mm_cmpeq_epi8(lo, pattern), _mm_cmpeq_epi8(hi, pattern));
    const __m128i zero = _mm_setzero_si128();
    const __m128i sad = _mm_sad_epu8(_mm_sub_epi8(zero, sum), zero);
    out.matches = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4));
    return out;
}
#endif

// Whether `tag` is among the 16 `tags`.
inline bool tag_among_portable(const std::uint32_t (&tags)[16], std::uint32_t tag) {
    bool found = false;
    for (const std::uint32_t t : tags) found |= t == tag;
    return found;
}

#ifdef VORNAK_HEALTH_SSE2
inline bool tag_among_sse2(const std::uint32_t (&tags)[16], std::uint32_t tag) {
    const __m128i want = _mm_set1_epi32(static_cast<int>(tag));
    const auto* v = reinterpret_cast<const __m128i*>(tags);
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(_mm_loadu_si128(v), want), _mm_cmpeq_epi32(_mm_loadu_si128(v + 1), want)),
        _mm_or_si128(_mm_cmpeq_epi32(_mm_loadu_si128(v + 2), want), _mm_cmpeq_epi32(_mm_loadu_si128(v + 3), want)));
    return _mm_movemask_epi8(any) != 0;
}
#endif

inline bool tag_among(const std::uint32_t (&tags)[16], std::uint32_t tag) {
#ifdef VORNAK_HEALTH_SSE2
    return tag_among_sse2(tags, tag);
#else
    return tag_among_portable(tags, tag);
#endif
}

inline BlockBytes block_bytes(const unsigned char* block32, const std::uint64_t (&w)[4], unsigned char previous,
                              unsigned char value) {
#ifdef VORNAK_HEALTH_SSE2
    (void)w;
    return block_bytes_sse2(block32, previous, value);
#else
    (void)block32;
    return block_bytes_portable(w, previous, value);
#endif
}

#endif
