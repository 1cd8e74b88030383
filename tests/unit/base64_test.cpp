// Base64 codec: standard encoder, the decoder's group-wise stop and padding
// quirks that fixed-width fields rely on, and the sub-code value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/security.h"
#include "security_test_util.h"

namespace {

// Checks the codec with tables of fixed cases and with loops over whole ranges, covering the
// encoder, the tolerant decoder and its table, the two-character sub-code and the strict decoder.
// The tests share no state, so their order does not matter. The tolerant decoder reports an early
// stop only by a smaller count, so the cases compare count and bytes together, while the strict
// one answers true or false.
TEST(Base64Encode, PaddingAndExactLength) {
    struct Case {
        std::string hex;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"66", "Zg=="},
        {"666f", "Zm8="},
        {"666f6f", "Zm9v"},
        {"666f6f62", "Zm9vYg=="},
        {"fbff", "+/8="},
        {"0102030405060708090a0b0c", "AQIDBAUGBwgJCgsM"},
        {"000000", "AAAA"},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> bytes = from_hex(c.hex);
        char out[40];
        std::memset(out, '#', sizeof out);
        const int n = base64_encode(bytes.data(), out, static_cast<int>(bytes.size()));
        EXPECT_EQ(n, static_cast<int>(c.text.size())) << c.hex;
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.text) << c.hex;
        // Also rules out a terminating zero: for empty input n is 0 and out[0] must still be the
        // marker.
        EXPECT_EQ(out[n], '#') << "wrote past the result for " << c.hex;
    }
    const unsigned char byte = 1;
    char out = '#';
    // A negative length must give 0 and write nothing; the output here is a single character.
    EXPECT_EQ(base64_encode(&byte, &out, -3), 0);
    EXPECT_EQ(out, '#');
}

// A bad character discards its whole group and ends the decode, but earlier groups stay. "=" reads
// as 0 and drops a byte only in positions 2 and 3: "Zm=v" has the values 25, 38, 0, 47, so the
// first byte is 0x66, the second is dropped and the third is 0x2f.
TEST(Base64Decode, GroupWiseQuirks) {
    struct Case {
        const char* name;
        std::string text;
        std::string hex;  // expected bytes
    };
    const std::string serial = "AQIDBAUGBwgJCgsM";
    // One character short of eleven groups, so the cases add the "=" themselves. Four more "="
    // then form a twelfth group, which yields a 33rd byte of 00, whereas four blanks yield
    // nothing.
    const std::string key43 = "Fqs5dLXL3PT5DBAgHK5iRxKKNmeOP/sFnYBThPZERt4";
    const Case cases[] = {
        {"plain group", "Zm9v", "666f6f"},
        {"two padding characters", "Zg==", "66"},
        {"one padding character", "Zm8=", "666f"},
        {"all padding", "====", "00"},
        {"padding only in position 2", "Zm=v", "662f"},
        {"padding in positions 0 and 1 counts as A", "==9v", "000f6f"},
        {"decoding continues after padding", "Zg==Zm9v", "66666f6f"},
        {"blank stops before its group", "Zm9vZm 9", "666f6f"},
        {"line feed stops before its group", "Zm9v\nm9vZm9v", "666f6f"},
        {"carriage return in last position", "Zm9vZm9\r", "666f6f"},
        {"invalid character in the first group", "Z-9vZm9v", ""},
        {"partial group ignored", "Zm9vZm", "666f6f"},
        {"shorter than a group", "Zm9", ""},
        {"empty", "", ""},
        {"serial then blanks", serial + std::string(32, ' '), "0102030405060708090a0b0c"},
        {"key then four blanks", key43 + "=    ",
         "16ab3974b5cbdcf4f90c10201cae6247128a36678e3ffb059d805384f64446de"},
        {"key then four padding characters", key43 + "=====",
         "16ab3974b5cbdcf4f90c10201cae6247128a36678e3ffb059d805384f64446de00"},
    };
    for (const auto& c : cases) {
        unsigned char out[64];
        std::memset(out, 0xee, sizeof out);
        const int n = base64_decode(out, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(to_hex(out, static_cast<std::size_t>(n)), c.hex) << c.name;
        // When the first group is refused n is 0, so this also shows that no part of a bad group
        // was written.
        EXPECT_EQ(out[n], 0xee) << c.name;
    }
}

// Where char is signed these codes are negative, so using one directly as a table index would read
// before the table.
TEST(Base64Decode, CodesAboveOneTwentySevenAreInvalid) {
    for (int code = 128; code < 256; ++code) {
        char text[8] = {'Z', 'm', '9', 'v', 'Z', 'm', '9', 'v'};
        // Position 5 lies in the second group, so the first still decodes and the count is 3.
        text[5] = static_cast<char>(code);
        unsigned char out[6];
        EXPECT_EQ(base64_decode(out, text, 8), 3) << code;
        const char sub[2] = {static_cast<char>(code), 'A'};
        EXPECT_EQ(decode_sub_code(sub), 0) << code;
    }
}

// Lengths 1 to 40 cover every remainder modulo 3, and so each amount of padding. The buffers fit
// the longest case: 40 bytes make 14 groups, which are 56 characters and at most 42 bytes back.
TEST(Base64Decode, RoundTripOfEveryLength) {
    unsigned char bytes[40];
    for (int i = 0; i < 40; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (int length = 1; length <= 40; ++length) {
        char text[56];
        const int chars = base64_encode(bytes, text, length);
        ASSERT_EQ(chars, 4 * ((length + 2) / 3));
        unsigned char back[42];
        ASSERT_EQ(base64_decode(back, text, chars), length);
        EXPECT_EQ(std::memcmp(back, bytes, static_cast<std::size_t>(length)), 0) << length;
    }
}

TEST(Base64DecodeTable, AlphabetPaddingAndInvalid) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int code = 0; code < 128; ++code) {
        const std::size_t at = alphabet.find(static_cast<char>(code));
        // "=" shares the value 0 with "A", so the table alone cannot tell padding from data. Code
        // 0 is expected to be -1, as find does not match the string's terminator.
        const int expected = code == '=' ? 0 : (at == std::string::npos ? -1 : static_cast<int>(at));
        EXPECT_EQ(base64_decode_table[code], expected) << "code " << code;
    }
}

// The first character gives the low six bits and the second the high six: "AB" is 0 + 1 * 64 = 64.
// An invalid character in either place makes the whole value 0, so "/ " is 0 and not 63, and a
// result of 0 does not tell "AA" from bad text.
TEST(DecodeSubCode, LowBitsFirst) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"AA", 0},   {"MA", 12},  {"AB", 64},  {"//", 4095}, {"FA", 5},
                          {"A ", 0},   {" A", 0},   {"/ ", 0},   {"=A", 0},    {"B=", 1},
                          {"/=", 63},  {"=/", 4032}, {"\nB", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(decode_sub_code(c.text), c.value) << "'" << c.text << "'";
    }
}

}  // namespace

// The strict decode used for key list fields and key settings: exactly the
// canonical padded text of the given byte count, nothing else.
TEST(Base64DecodeExact, AcceptsOnlyTheCanonicalTextOfTheByteCount) {
    struct Case {
        const char* text;
        int bytes;
        bool accepted;
    };
    // The byte count is part of the match: the text ending in "go==" is well formed but holds 31
    // bytes, so it is refused for 32. Empty text is refused even for a count of 0, where the
    // tolerant decoder just returns 0.
    const Case cases[] = {
        {"AQIDBAUGBwgJCgsM", 12, true},
        {"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=", 32, true},
        {"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM", 32, false},     // padding missing
        {"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgo==", 32, false},    // too much padding
        {"ZGVmZ2hpamtsbW5vcHFy=3R1dnd4eXp7fH1+f4CBgoM=", 32, false},    // "=" inside
        {"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=x", 32, false},   // one more character
        {"AQIDBAUGBwgJCgs ", 12, false},                                 // blank
        {"AQIDBAUGBwgJCgsM", 11, false},                                 // other byte count
        {"AQ==", 1, true},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        unsigned char out[48] = {};
        EXPECT_EQ(base64_decode_exact(c.text, out, c.bytes), c.accepted) << c.text;
    }
    // The table checks only the verdict; this checks that an accepted text also delivers its
    // bytes, 1 to 12.
    unsigned char serial[12] = {};
    ASSERT_TRUE(base64_decode_exact("AQIDBAUGBwgJCgsM", serial, 12));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(serial[i], i + 1);
}
