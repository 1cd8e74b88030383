// The emulated device's source of plaintext and nonces: xoshiro256**,
// seeded through SplitMix64, so that a seed gives the same stream each run.
#ifndef VORNAK_EMULATOR_GENERATOR_H
#define VORNAK_EMULATOR_GENERATOR_H

#include <cstddef>
#include <cstdint>

namespace emulator::detail {

class Generator {
public:
    explicit Generator(std::uint64_t seed) {
        // The four words come from four different counter values through a one-to-one mixing, so
        // at most one of them can be zero. An all-zero state would make next() return zero
        // forever.
        for (std::uint64_t& word : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        // Taken before s_[1] is overwritten below; the order of these updates defines the stream.
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Bytes leave each word lowest first, whatever the machine's byte order. A count of 10 uses
    // two words and drops six bytes of the second, so splitting a request can change the stream.
    void fill(unsigned char* out, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 8) {
            std::uint64_t v = next();
            for (std::size_t j = i; j < count && j < i + 8; ++j) {
                out[j] = static_cast<unsigned char>(v);
                v >>= 8;
            }
        }
    }

private:
    // k must be 1 to 63, since a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

}  // namespace emulator::detail

#endif
