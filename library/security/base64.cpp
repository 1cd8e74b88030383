// Base64 text codec (standard alphabet, "=" padding) as used on the device
// link: a standard encoder and a group-wise decoder that stops quietly at the
// first group holding a character outside the alphabet, so that blank-padded
// fixed-width fields decode to their content.
#include <cstring>

#include "security/base64.h"
#include "security/wipe.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table value of one character; codes 128..255 are outside the table and invalid.
inline std::int32_t lookup(char c) {
    const unsigned char code = static_cast<unsigned char>(c);
    return code < 128 ? base64_decode_table[code] : -1;
}

}  // namespace

// Character code -> value: alphabet 0..63, "=" 0, everything else -1.
const std::int32_t base64_decode_table[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 0..15
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // 16..31
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63,  // 32..47
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1,  0, -1, -1,  // 48..63
    -1,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14,  // 64..79
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,  // 80..95
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  // 96..111
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,  // 112..127
};

int base64_encode(const unsigned char* source, char* destination, int length) {
    if (length <= 0) {
        return 0;
    }
    int written = 0;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned b0 = source[i], b1 = source[i + 1], b2 = source[i + 2];
        destination[written++] = kAlphabet[b0 >> 2];
        destination[written++] = kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
        destination[written++] = kAlphabet[((b1 & 15u) << 2) | (b2 >> 6)];
        destination[written++] = kAlphabet[b2 & 63u];
    }
    const int rest = length - i;
    if (rest == 2) {
        const unsigned b0 = source[i], b1 = source[i + 1];
        destination[written++] = kAlphabet[b0 >> 2];
        destination[written++] = kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
        destination[written++] = kAlphabet[(b1 & 15u) << 2];
        destination[written++] = '=';
    } else if (rest == 1) {
        const unsigned b0 = source[i];
        destination[written++] = kAlphabet[b0 >> 2];
        destination[written++] = kAlphabet[(b0 & 3u) << 4];
        destination[written++] = '=';
        destination[written++] = '=';
    }
    return written;
}

namespace {

// The decode loop's tables, one per position in a group of four, for all 256
// codes: an alphabet character's 6-bit value already shifted to its place in
// the group's 24 bits, kPadFlag for "=" (value 0), kInvalid for everything
// else. The OR of a group's four entries is its 24 bits plus both flags: one
// load per character, no range test and no shifts on the way in.
constexpr std::uint32_t kPadFlag = 1u << 24;
constexpr std::uint32_t kInvalid = 1u << 31;

struct GroupTables {
    std::uint32_t at[4][256];
};

constexpr GroupTables make_group_tables() {
    GroupTables tables{};
    for (int position = 0; position < 4; ++position) {
        const int shift = 18 - 6 * position;
        for (int code = 0; code < 256; ++code) {
            tables.at[position][code] = kInvalid;
        }
        for (int i = 0; i < 64; ++i) {
            tables.at[position][static_cast<unsigned char>(kAlphabet[i])] =
                static_cast<std::uint32_t>(i) << shift;
        }
        tables.at[position][static_cast<unsigned char>('=')] = kPadFlag;
    }
    return tables;
}

constexpr GroupTables kGroupTables = make_group_tables();

}  // namespace

int base64_decode(unsigned char* destination, const char* source, int length) {
    int written = 0;
    for (int i = 0; i + 4 <= length; i += 4) {
        // The group's characters are read before anything is stored, so the
        // stores (which may alias the source) force no reloads.
        const auto c2 = static_cast<unsigned char>(source[i + 2]);
        const auto c3 = static_cast<unsigned char>(source[i + 3]);
        const std::uint32_t group = kGroupTables.at[0][static_cast<unsigned char>(source[i])] |
                                    kGroupTables.at[1][static_cast<unsigned char>(source[i + 1])] |
                                    kGroupTables.at[2][c2] | kGroupTables.at[3][c3];
        if ((group & kInvalid) != 0) {
            break;
        }
        destination[written++] = static_cast<unsigned char>(group >> 16);
        if ((group & kPadFlag) == 0) {
            // Four alphabet characters: three bytes.
            destination[written] = static_cast<unsigned char>(group >> 8);
            destination[written + 1] = static_cast<unsigned char>(group);
            written += 2;
            continue;
        }
        // Padding in the group: "=" counts as 0, and at position 2 or 3 it
        // also drops the byte that it completes.
        if (c2 != '=') {
            destination[written++] = static_cast<unsigned char>(group >> 8);
        }
        if (c3 != '=') {
            destination[written++] = static_cast<unsigned char>(group);
        }
    }
    return written;
}

int decode_sub_code(const char* two_characters) {
    const std::int32_t x0 = lookup(two_characters[0]);
    const std::int32_t x1 = lookup(two_characters[1]);
    if (x0 < 0 || x1 < 0) {
        return 0;
    }
    return x0 | (x1 << 6);
}

bool base64_decode_exact(const char* text, unsigned char* out, int byte_count) {
    if (byte_count <= 0 || byte_count > kBase64ExactMaxBytes) {
        return false;
    }
    const std::size_t characters = 4 * static_cast<std::size_t>((byte_count + 2) / 3);
    const std::size_t padding = static_cast<std::size_t>((3 - byte_count % 3) % 3);
    if (std::strlen(text) != characters) {
        return false;
    }
    for (std::size_t i = 0; i < characters; ++i) {
        const bool is_padding = text[i] == '=';
        if (is_padding != (i >= characters - padding) || (!is_padding && lookup(text[i]) < 0)) {
            return false;
        }
    }
    unsigned char decoded[kBase64ExactMaxBytes];
    const bool exact = base64_decode(decoded, text, static_cast<int>(characters)) == byte_count;
    if (exact) {
        std::memcpy(out, decoded, static_cast<std::size_t>(byte_count));
    }
    secure_wipe(decoded, sizeof decoded);
    return exact;
}
