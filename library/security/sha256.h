// SHA-256 (FIPS 180-4): the conditioner's hash.
#ifndef VORNAK_SECURITY_SHA256_H
#define VORNAK_SECURITY_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr int kSha256Bytes = 32;
constexpr int kSha256BlockBytes = 64;

struct Sha256State {
    std::uint32_t h[8];
    std::uint64_t length;     // message bytes so far
    std::uint32_t buffered;   // bytes in `buffer`, 0..63
    unsigned char buffer[kSha256BlockBytes];
};

void sha256_init(Sha256State* state);
void sha256_update(Sha256State* state, const unsigned char* message, std::size_t length);
// Writes the digest and wipes the state.
void sha256_final(Sha256State* state, unsigned char* out32);
void sha256(const unsigned char* message, std::size_t length, unsigned char* out32);
// SHA-256 of the concatenation of `count` (>= 1) blocks of 64 bytes each,
// without copying them: the conditioner's form.
void sha256_of_blocks(const unsigned char* const* blocks, int count, unsigned char* out32);
// Two such messages of `count` blocks each, hashed side by side (where the
// SHA instructions compute the hash, in not much more time than one).
void sha256_of_blocks_x2(const unsigned char* const* first, const unsigned char* const* second, int count,
                         unsigned char* first_out32, unsigned char* second_out32);
// True when the processor's SHA instructions compute the hash.
bool sha256_uses_extensions();
// Tests and benchmarks: the portable compression even where the SHA
// instructions exist (not thread-safe; set it while nothing hashes).
void sha256_force_portable(bool on);

// ---- Device constants and keyed contexts --------------------------------------

#endif
