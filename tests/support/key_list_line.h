// Test and benchmark support: an emulated device's line in a key list, its
// serial and its long-term key in base64 (written here, independently of
// the library's own decoder).
#ifndef VORNAK_TEST_KEY_LIST_LINE_H
#define VORNAK_TEST_KEY_LIST_LINE_H

#include <string>

#include "emulator.h"

inline std::string base64(const unsigned char* data, int length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (int i = 0; i < length; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < length ? data[i + 1] : 0u;
        const unsigned b2 = i + 2 < length ? data[i + 2] : 0u;
        text.push_back(alphabet[b0 >> 2]);
        text.push_back(alphabet[((b0 & 3u) << 4) | (b1 >> 4)]);
        text.push_back(i + 1 < length ? alphabet[((b1 & 15u) << 2) | (b2 >> 6)] : '=');
        text.push_back(i + 2 < length ? alphabet[b2 & 63u] : '=');
    }
    return text;
}

inline std::string key_list_line(const emulator::Config& config) {
    return base64(config.serial, 12) + " " + base64(config.long_term_key, 32) + "\n";
}

#endif
