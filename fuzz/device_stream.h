// A stream of device bytes in which no two positions hold the same 4-byte
// word, so that a byte served twice, lost or made up shows as a mismatch
// against it (the wire fuzz targets).
#ifndef VORNAK_FUZZ_DEVICE_STREAM_H
#define VORNAK_FUZZ_DEVICE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "wire fuzz: %s\n", what);
        std::abort();
    }
}

// Byte `position` of the device stream that starts at word `base`: word w is
// base + w, little-endian. Successive inputs use fresh words.
class DeviceStream {
public:
    void restart(std::uint32_t base) { base_ = base; }
    unsigned char at(std::size_t position) const {
        const std::uint32_t word = base_ + static_cast<std::uint32_t>(position / 4);
        return static_cast<unsigned char>(word >> (8 * (position % 4)));
    }
    void fill(unsigned char* out, std::size_t from, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) out[i] = at(from + i);
    }
    bool matches(const unsigned char* data, std::size_t from, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (data[i] != at(from + i)) return false;
        }
        return true;
    }

private:
    std::uint32_t base_ = 0;
};

}  // namespace fuzz

#endif
