// The table-driven group decoder against a plain reading of the decoding
// rule, on random texts mixing alphabet characters, "=", blanks and bytes
// outside the table: same count, same bytes, nothing written past the count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "security/security.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c == '=') return 0;
    const char* at = std::strchr(kAlphabet, c);
    return (c != '\0' && at != nullptr) ? static_cast<int>(at - kAlphabet) : -1;
}

// Group by group; a group with any character outside the alphabet and "="
// ends the decode; "=" is 0 and at group positions 2 and 3 drops the byte it
// completes.
int reference_decode(unsigned char* out, const char* text, int length) {
    int written = 0;
    for (int i = 0; i + 4 <= length; i += 4) {
        int v[4];
        for (int j = 0; j < 4; ++j) v[j] = value_of(text[i + j]);
        if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) break;
        out[written++] = static_cast<unsigned char>(((v[0] << 2) | (v[1] >> 4)) & 0xFF);
        if (text[i + 2] != '=') out[written++] = static_cast<unsigned char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF);
        if (text[i + 3] != '=') out[written++] = static_cast<unsigned char>(((v[2] << 6) | v[3]) & 0xFF);
    }
    return written;
}

TEST(Base64DecodeReference, AgreesOnRandomTexts) {
    std::mt19937 engine(1234);
    for (int round = 0; round < 20000; ++round) {
        const int length = static_cast<int>(engine() % 61);
        // Mostly alphabet characters, so that long valid runs occur, with
        // padding, blanks, other ASCII and bytes of 128 and above mixed in.
        const int noise = static_cast<int>(engine() % 4);  // 0: clean text
        std::string text(static_cast<std::size_t>(length), 'A');
        for (char& c : text) {
            const auto pick = static_cast<unsigned>(engine() % 100);
            if (noise == 0 || pick >= static_cast<unsigned>(6 * noise)) {
                c = kAlphabet[engine() % 64];
            } else if (pick % 3 == 0) {
                c = '=';
            } else if (pick % 3 == 1) {
                c = ' ';
            } else {
                c = static_cast<char>(engine() % 256);
            }
        }
        unsigned char got[64], expected[64];
        std::memset(got, 0xA5, sizeof got);
        std::memset(expected, 0xA5, sizeof expected);
        const int n = base64_decode(got, text.data(), length);
        const int m = reference_decode(expected, text.data(), length);
        SCOPED_TRACE("text \"" + text + "\"");
        ASSERT_EQ(n, m);
        ASSERT_EQ(std::memcmp(got, expected, sizeof got), 0);  // including the untouched rest
    }
}

}  // namespace
