// Skein-256 (version 1.1) and the Threefish-256 block it runs on.
#ifndef VORNAK_SECURITY_SKEIN256_H
#define VORNAK_SECURITY_SKEIN256_H

#include <cstddef>
#include <cstdint>

// Flags and type share tweak[1]. FIRST is cleared once a block has been processed; callers set
// FINAL before the last one.
constexpr std::uint64_t kSkeinFirst = 1ULL << 62;
constexpr std::uint64_t kSkeinFinal = 1ULL << 63;
// Type values are shifted left by 56; the largest, 63, fills bits 56..61 and stays clear of the
// two flags.
constexpr std::uint64_t kSkeinTypeKey = 0;
constexpr std::uint64_t kSkeinTypeCfg = 4;
constexpr std::uint64_t kSkeinTypePers = 8;
constexpr std::uint64_t kSkeinTypeMsg = 48;
constexpr std::uint64_t kSkeinTypeOut = 63;

struct Skein256State {
    std::uint32_t output_bits;
    // 0..32: a full block may wait here until more data or the end arrives.
    std::uint32_t buffered;
    std::uint64_t tweak[2];
    std::uint64_t chain[4];
    unsigned char buffer[32];
};

// Threefish-256 of one block (version 1.1 constants): key 4 words, tweak 2
// words, plaintext 4 words -> ciphertext 4 words.
void threefish256_encrypt(const std::uint64_t key[4], const std::uint64_t tweak[2],
                          const std::uint64_t plain[4], std::uint64_t cipher[4]);

// byte_count is added to tweak[0] for each block, not once per call, so several blocks together
// need 32.
void skein256_process_blocks(Skein256State* state, const unsigned char* blocks,
                             std::size_t block_count, std::uint32_t byte_count);
int skein256_init_keyed(Skein256State* state, const unsigned char* key44);
int skein256_update(Skein256State* state, const unsigned char* message, std::size_t length);
int skein256_final(Skein256State* state, unsigned char* out32);
int skein256_final_chain(Skein256State* state, unsigned char* out32);

#endif
