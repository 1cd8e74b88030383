// Small helpers shared by the security unit tests.
#ifndef VORNAK_SECURITY_TEST_UTIL_H
#define VORNAK_SECURITY_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "security/security.h"

// Converts hex text to bytes and back, and reads eight bytes as a little-endian word. An unpaired
// last hex digit is dropped.
inline std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string to_hex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

inline std::uint64_t le_word(const unsigned char* p) {
    std::uint64_t w = 0;
    // Starts at p[7] so that p[0] ends up in the lowest byte: 01 02 followed by six zeros gives
    // 0x0201.
    for (int i = 7; i >= 0; --i) {
        w = (w << 8) | p[i];
    }
    return w;
}

#endif
