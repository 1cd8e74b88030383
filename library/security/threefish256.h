// Threefish-256 and the UBI block compression of Skein-256, parameterised by
// the version-defining constants (key-schedule parity and rotation table).
// The library uses only the version 1.1 instantiation (kThreefishV11); the
// template stays visible so that tests can show that other constants give
// other results.
#ifndef VORNAK_THREEFISH256_H
#define VORNAK_THREEFISH256_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "security/skein256.h"

struct ThreefishConstants {
    std::uint64_t parity;        // fifth key word = parity ^ k0 ^ k1 ^ k2 ^ k3
    int rotation[8][2];          // rotation pair of rounds 0..7, repeating every 8 rounds
};

// Skein version 1.1, the constants the device family uses.
inline constexpr ThreefishConstants kThreefishV11{
    0x5555555555555555ULL,
    {{5, 56}, {36, 28}, {13, 46}, {58, 44}, {26, 20}, {53, 35}, {11, 42}, {59, 50}}};

// The round helpers must be folded into one straight-line body so that the
// words stay in registers; the compiler is told so explicitly.
// A rare path beside a hot one (the end of a distribution window in the
// health tests) is kept out of line and marked cold, so that the hot path's
// registers and layout are chosen for the hot path alone.
#if defined(__GNUC__) || defined(__clang__)
#define VORNAK_FORCE_INLINE inline __attribute__((always_inline))
#define VORNAK_COLD __attribute__((noinline, cold))
#elif defined(_MSC_VER)
#define VORNAK_FORCE_INLINE inline
#define VORNAK_COLD __declspec(noinline)
#else
#define VORNAK_FORCE_INLINE inline
#define VORNAK_COLD
#endif

namespace threefish_detail {

inline std::uint64_t load_le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
           (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24) |
           (static_cast<std::uint64_t>(p[4]) << 32) | (static_cast<std::uint64_t>(p[5]) << 40) |
           (static_cast<std::uint64_t>(p[6]) << 48) | (static_cast<std::uint64_t>(p[7]) << 56);
}

inline void store_le64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Four rounds starting at round R (0 or 4 within the 8-round cycle). The word
// permutation (v1 <-> v3 after every round) is folded into the choice of
// operands, so that after four rounds the words are back in place.
template <ThreefishConstants C, int R>
VORNAK_FORCE_INLINE void four_rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = std::rotl(v1, C.rotation[R + 0][0]) ^ v0;
    v2 += v3; v3 = std::rotl(v3, C.rotation[R + 0][1]) ^ v2;
    v0 += v3; v3 = std::rotl(v3, C.rotation[R + 1][0]) ^ v0;
    v2 += v1; v1 = std::rotl(v1, C.rotation[R + 1][1]) ^ v2;
    v0 += v1; v1 = std::rotl(v1, C.rotation[R + 2][0]) ^ v0;
    v2 += v3; v3 = std::rotl(v3, C.rotation[R + 2][1]) ^ v2;
    v0 += v3; v3 = std::rotl(v3, C.rotation[R + 3][0]) ^ v0;
    v2 += v1; v1 = std::rotl(v1, C.rotation[R + 3][1]) ^ v2;
}

// Subkey S of the key schedule added to the state.
template <int S>
VORNAK_FORCE_INLINE void inject(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                   const std::uint64_t (&ks)[5], const std::uint64_t (&ts)[3]) {
    v0 += ks[S % 5];
    v1 += ks[(S + 1) % 5] + ts[S % 3];
    v2 += ks[(S + 2) % 5] + ts[(S + 1) % 3];
    v3 += ks[(S + 3) % 5] + static_cast<std::uint64_t>(S);
}

// Eight rounds with the subkeys that follow rounds 4 and 8 of the group.
template <ThreefishConstants C, int G>
VORNAK_FORCE_INLINE void eight_rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                         const std::uint64_t (&ks)[5], const std::uint64_t (&ts)[3]) {
    four_rounds<C, 0>(v0, v1, v2, v3);
    inject<2 * G + 1>(v0, v1, v2, v3, ks, ts);
    four_rounds<C, 4>(v0, v1, v2, v3);
    inject<2 * G + 2>(v0, v1, v2, v3, ks, ts);
}

template <ThreefishConstants C, int... G>
VORNAK_FORCE_INLINE void all_rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                       const std::uint64_t (&ks)[5], const std::uint64_t (&ts)[3],
                       std::integer_sequence<int, G...>) {
    inject<0>(v0, v1, v2, v3, ks, ts);
    (eight_rounds<C, G>(v0, v1, v2, v3, ks, ts), ...);
}

// 72 rounds, 19 subkey injections, fully unrolled.
template <ThreefishConstants C>
VORNAK_FORCE_INLINE void encrypt_words(const std::uint64_t key[4], std::uint64_t t0, std::uint64_t t1,
                          std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    const std::uint64_t ks[5] = {key[0], key[1], key[2], key[3],
                                 C.parity ^ key[0] ^ key[1] ^ key[2] ^ key[3]};
    const std::uint64_t ts[3] = {t0, t1, t0 ^ t1};
    all_rounds<C>(v0, v1, v2, v3, ks, ts, std::make_integer_sequence<int, 9>{});
}

}  // namespace threefish_detail

// One Threefish-256 block under the given constants.
template <ThreefishConstants C>
inline void threefish256_encrypt_with(const std::uint64_t key[4], const std::uint64_t tweak[2],
                                      const std::uint64_t plain[4], std::uint64_t cipher[4]) {
    std::uint64_t v0 = plain[0], v1 = plain[1], v2 = plain[2], v3 = plain[3];
    threefish_detail::encrypt_words<C>(key, tweak[0], tweak[1], v0, v1, v2, v3);
    cipher[0] = v0;
    cipher[1] = v1;
    cipher[2] = v2;
    cipher[3] = v3;
}

// One UBI block with tweak (t0, t1): chain = Threefish(chain, tweak, block) ^ block.
template <ThreefishConstants C>
VORNAK_FORCE_INLINE void ubi256_block_with(std::uint64_t (&chain)[4], std::uint64_t t0, std::uint64_t t1,
                                           const unsigned char* block32) {
    using threefish_detail::load_le64;
    const std::uint64_t w0 = load_le64(block32), w1 = load_le64(block32 + 8),
                        w2 = load_le64(block32 + 16), w3 = load_le64(block32 + 24);
    std::uint64_t v0 = w0, v1 = w1, v2 = w2, v3 = w3;
    threefish_detail::encrypt_words<C>(chain, t0, t1, v0, v1, v2, v3);
    chain[0] = v0 ^ w0;
    chain[1] = v1 ^ w1;
    chain[2] = v2 ^ w2;
    chain[3] = v3 ^ w3;
}

// UBI compression of whole 32-byte blocks: per block, T0 += byte_count, chain =
// Threefish(chain, tweak, block) ^ block, FIRST cleared.
template <ThreefishConstants C>
inline void ubi256_process_blocks_with(Skein256State* state, const unsigned char* blocks,
                                       std::size_t block_count, std::uint32_t byte_count) {
    std::uint64_t key[4] = {state->chain[0], state->chain[1], state->chain[2], state->chain[3]};
    std::uint64_t t0 = state->tweak[0];
    std::uint64_t t1 = state->tweak[1];
    for (std::size_t b = 0; b < block_count; ++b, blocks += 32) {
        t0 += byte_count;
        ubi256_block_with<C>(key, t0, t1, blocks);
        t1 &= ~kSkeinFirst;
    }
    state->chain[0] = key[0];
    state->chain[1] = key[1];
    state->chain[2] = key[2];
    state->chain[3] = key[3];
    state->tweak[0] = t0;
    state->tweak[1] = t1;
}

#endif
