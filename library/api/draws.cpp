// Typed draws: bits, fixed-width integers and floating-point values built from
// pool bytes. Every fetch is one vnak_get_bytes call with the caller's
// device_only and from_device passed on unchanged. Multi-byte values are
// little-endian: the first byte fetched is the least significant.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "host/diagnostics.h"
#include "host/pool.h"
#include "platform/platform.h"
#include "security/security.h"

namespace {

// Bytes of a bit draw fetched through a temporary on the stack; more go
// through the heap.
constexpr int kSmallBitsFetch = 512;

// Little-endian assembly of `count` fetched bytes.
std::uint64_t little_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool fetch(unsigned char* bytes, int count, int device_only, int* from_device) {
    return vnak_get_bytes(bytes, count, device_only, from_device) == count;
}

// Mask and add for the upper 16 bits of the pattern, by exponent_bits k (index
// k, 1 .. width - 1). The mask keeps the sign, the k low exponent bits and the
// upper half's mantissa bits; the add puts bias + 1 - 2^(k-1) into the
// exponent field with no carry out of it.
constexpr std::uint16_t kFloatMask[8] = {0, 0x80FF, 0x81FF, 0x83FF, 0x87FF, 0x8FFF, 0x9FFF, 0xBFFF};
constexpr std::uint16_t kFloatAdd[8] = {0, 0x3F80, 0x3F00, 0x3E00, 0x3C00, 0x3800, 0x3000, 0x2000};
constexpr std::uint16_t kDoubleMask[11] = {0,      0x801F, 0x803F, 0x807F, 0x80FF, 0x81FF,
                                           0x83FF, 0x87FF, 0x8FFF, 0x9FFF, 0xBFFF};
constexpr std::uint16_t kDoubleAdd[11] = {0,      0x3FF0, 0x3FE0, 0x3FC0, 0x3F80, 0x3F00,
                                          0x3E00, 0x3C00, 0x3800, 0x3000, 0x2000};

}  // namespace

int vnak_get_bits(unsigned char* out, int bit_count, int device_only, int* from_device) {
    if (from_device != nullptr) {
        *from_device = 0;
    }
    if (bit_count < 1 || bit_count > kMaxBitsPerCall || out == nullptr) {
        return -1;
    }
    // The n bytes are fetched into a temporary, as for every draw, and
    // expanded from there: a fallback whose generator fails clears or
    // part-fills the buffer it was given, and `out` must stay untouched then.
    // Small draws use the stack; larger ones a heap buffer (a 128 KiB stack
    // array could overflow a small host thread stack, and a static one would
    // be shared by concurrent callers).
    const int n = (bit_count + 7) / 8;
    unsigned char small[kSmallBitsFetch];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* bytes = small;
    if (n > kSmallBitsFetch) {
        large.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(n)]);
        if (!large) {
            return 0;
        }
        bytes = large.get();
    }
    if (!fetch(bytes, n, device_only, from_device)) {
        return 0;
    }
    for (int i = 0; i < bit_count; ++i) {
        out[i] = static_cast<unsigned char>((bytes[i / 8] >> (i % 8)) & 1);
    }
    secure_wipe(bytes, static_cast<std::size_t>(n));
    return bit_count;
}

int vnak_get_int8(char* value, int device_only, int* from_device) {
    // Through a temporary like the wider integers: a fallback whose generator
    // fails clears its buffer, and `value` must stay untouched then.
    unsigned char byte = 0;
    if (value == nullptr || !fetch(&byte, 1, device_only, from_device)) {
        return 0;
    }
    *value = static_cast<char>(byte);
    return 1;
}

int vnak_get_int16(short* value, int device_only, int* from_device) {
    unsigned char bytes[2];
    if (value == nullptr || !fetch(bytes, 2, device_only, from_device)) {
        return 0;
    }
    *value = static_cast<short>(static_cast<std::uint16_t>(little_endian(bytes, 2)));
    return 1;
}

int vnak_get_int32(int* value, int device_only, int* from_device) {
    unsigned char bytes[4];
    if (value == nullptr || !fetch(bytes, 4, device_only, from_device)) {
        return 0;
    }
    *value = static_cast<int>(static_cast<std::uint32_t>(little_endian(bytes, 4)));
    return 1;
}

int vnak_get_int64(long long* value, int device_only, int* from_device) {
    unsigned char bytes[8];
    if (value == nullptr || !fetch(bytes, 8, device_only, from_device)) {
        return 0;
    }
    *value = static_cast<long long>(little_endian(bytes, 8));
    return 1;
}

int vnak_get_float(float* value, int exponent_bits, int device_only, int* from_device) {
    if (value == nullptr || exponent_bits < 1 || exponent_bits > 8) {
        return 0;
    }
    std::uint32_t pattern = 0;
    for (;;) {
        unsigned char bytes[4];
        if (!fetch(bytes, 4, device_only, from_device)) {
            return 0;
        }
        pattern = static_cast<std::uint32_t>(little_endian(bytes, 4));
        if (exponent_bits == 8) {
            const std::uint32_t exponent = (pattern >> 23) & 0xFFu;
            if (exponent == 0 || exponent == 0xFFu) {
                continue;  // zero, subnormal, infinity or NaN: draw again
            }
            break;
        }
        const std::uint32_t upper =
            ((pattern >> 16) & kFloatMask[exponent_bits]) + kFloatAdd[exponent_bits];
        pattern = ((upper & 0xFFFFu) << 16) | (pattern & 0xFFFFu);
        break;
    }
    std::memcpy(value, &pattern, sizeof pattern);
    return 1;
}

int vnak_get_double(double* value, int exponent_bits, int device_only, int* from_device) {
    if (value == nullptr || exponent_bits < 1 || exponent_bits > 11) {
        return 0;
    }
    std::uint64_t pattern = 0;
    for (;;) {
        unsigned char bytes[8];
        if (!fetch(bytes, 8, device_only, from_device)) {
            return 0;
        }
        pattern = little_endian(bytes, 8);
        if (exponent_bits == 11) {
            const std::uint64_t exponent = (pattern >> 52) & 0x7FFu;
            if (exponent == 0 || exponent == 0x7FFu) {
                continue;  // zero, subnormal, infinity or NaN: draw again
            }
            break;
        }
        const std::uint64_t upper =
            ((pattern >> 48) & kDoubleMask[exponent_bits]) + kDoubleAdd[exponent_bits];
        pattern = ((upper & 0xFFFFu) << 48) | (pattern & 0xFFFFFFFFFFFFull);
        break;
    }
    std::memcpy(value, &pattern, sizeof pattern);
    return 1;
}

int vnak_get_float01(float* value, int device_only, int* from_device) {
    unsigned char bytes[3];
    if (value == nullptr || !fetch(bytes, 3, device_only, from_device)) {
        return 0;
    }
    const auto m = static_cast<std::uint32_t>(little_endian(bytes, 3));  // 0 .. 2^24 - 1
    *value = static_cast<float>(m) * 0x1p-24f;                           // exact
    return 1;
}

int vnak_get_double01(double* value, int device_only, int* from_device) {
    unsigned char bytes[7];
    if (value == nullptr || !fetch(bytes, 7, device_only, from_device)) {
        return 0;
    }
    const std::uint64_t m = little_endian(bytes, 7);  // 0 .. 2^56 - 1
    // The conversion rounds to the nearest double, ties to even; the scaling
    // by a power of two is exact.
    *value = static_cast<double>(m) * 0x1p-56;
    return 1;
}
