// A plain SHA-256 for tests: the steps of the standard one after another
// (pad the whole message, then one block at a time), with nothing of the
// library's own code, so that a test can compute the output it expects.
#ifndef VORNAK_TEST_SHA256_REFERENCE_H
#define VORNAK_TEST_SHA256_REFERENCE_H

#include <array>
#include <cstdint>
#include <vector>

namespace reference {

// Computes the 32-byte digest of a message held whole in memory: it pads a copy, folds each
// 64-byte block into eight chaining words and writes those out high byte first. The state left by
// one block is the start of the next, so the blocks must go in order. Nothing is kept between
// calls, and an empty message is accepted, padding to one block.
inline std::array<unsigned char, 32> sha256(const std::vector<unsigned char>& message) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // Holds for n from 1 to 31 only; n = 0 would shift by 32, which is undefined.
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    std::vector<unsigned char> padded = message;
    // Added whatever the length. The zeros then leave 8 bytes for the length: 3 bytes pad to 64,
    // but 56 bytes no longer fit and pad to 128.
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    // Taken from the message, since the padded copy has already grown.
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<unsigned char>(bits >> (8 * i)));

    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (std::size_t at = 0; at < padded.size(); at += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            w[t] = 0;
            for (int j = 0; j < 4; ++j) w[t] = (w[t] << 8) | padded[at + 4 * t + j];
        }
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = h[i];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t e = v[4], a = v[0];
            const std::uint32_t t1 = v[7] + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                                     ((e & v[5]) ^ (~e & v[6])) + k[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
            // Runs from the top down so that no word is overwritten before it is copied; t1 and t2
            // already hold what they need of the old words.
            for (int i = 7; i > 0; --i) v[i] = v[i - 1];
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; ++i) h[i] += v[i];
    }
    std::array<unsigned char, 32> digest{};
    // Byte 5, for example, is h[1] shifted right by 16.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

}  // namespace reference

#endif
