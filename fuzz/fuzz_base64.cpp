// Fuzz target of the text codec: base64_decode over any text, decode_sub_code
// over every pair of input characters, and base64_encode of the input bytes.
//
// Checked on every input:
// - the decoder writes at most 3 bytes per complete group: its output goes to a
//   heap buffer of exactly 3 * (length / 4) bytes (AddressSanitizer stops any
//   write past it) and, a second time, to a buffer followed by guard bytes
//   that must stay untouched; both runs give the same count and bytes;
// - the count is the sum over the groups before the first group holding a
//   character outside the alphabet and "=" of 1 + (third character not "=")
//   + (fourth character not "=");
// - the leading groups made of alphabet characters only decode to bytes that
//   encode back to exactly those characters;
// - decode_sub_code gives 0..4095, 0 when either character is invalid, and
//   otherwise the first character's value plus 64 times the second's;
// - encoding the input bytes writes exactly 4 * ceil(n / 3) characters and
//   decoding them gives the input bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "security/security.h"

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kGuardBytes = 16;
constexpr unsigned char kGuardValue = 0xA5;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Value 0..63 of an alphabet character, -1 for "=" and everything else.
int alphabet_value(unsigned char c) {
    if (c == 0) {
        return -1;
    }
    const char* const p = std::strchr(kAlphabet, static_cast<char>(c));
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

bool is_group_character(unsigned char c) {
    return c == '=' || alphabet_value(c) >= 0;
}

void check_decode(const char* text, std::size_t size) {
    const int length = static_cast<int>(size);
    const std::size_t room = 3 * (size / 4);

    // Exact room on the heap: an overrun is a sanitizer report.
    auto* exact = static_cast<unsigned char*>(std::malloc(room == 0 ? 1 : room));
    require(exact != nullptr);
    const int count = base64_decode(room == 0 ? exact + 1 : exact, text, length);
    require(count >= 0 && static_cast<std::size_t>(count) <= room);

    // The same decode with guard bytes behind the room.
    static unsigned char guarded[3 * (kMaxInput / 4) + kGuardBytes];
    std::memset(guarded, kGuardValue, room + kGuardBytes);
    const int again = base64_decode(guarded, text, length);
    require(again == count);
    for (std::size_t i = room; i < room + kGuardBytes; ++i) {
        require(guarded[i] == kGuardValue);
    }
    require(std::memcmp(guarded, room == 0 ? exact + 1 : exact, static_cast<std::size_t>(count)) ==
            0);

    // Count from the groups that decode, and the clean prefix.
    int expected = 0;
    std::size_t clean_groups = 0;
    bool clean_so_far = true;
    for (std::size_t g = 0; g + 4 <= size; g += 4) {
        const auto* group = reinterpret_cast<const unsigned char*>(text + g);
        if (!is_group_character(group[0]) || !is_group_character(group[1]) ||
            !is_group_character(group[2]) || !is_group_character(group[3])) {
            break;
        }
        expected += 1 + (group[2] != '=' ? 1 : 0) + (group[3] != '=' ? 1 : 0);
        const bool clean = alphabet_value(group[0]) >= 0 && alphabet_value(group[1]) >= 0 &&
                           alphabet_value(group[2]) >= 0 && alphabet_value(group[3]) >= 0;
        clean_so_far = clean_so_far && clean;
        if (clean_so_far) {
            ++clean_groups;
        }
    }
    require(count == expected);

    if (clean_groups > 0) {
        static char reencoded[kMaxInput];
        const int characters =
            base64_encode(guarded, reencoded, static_cast<int>(3 * clean_groups));
        require(characters == static_cast<int>(4 * clean_groups));
        require(std::memcmp(reencoded, text, 4 * clean_groups) == 0);
    }
    std::free(exact);
}

void check_sub_codes(const char* text, std::size_t size) {
    for (std::size_t i = 0; i + 2 <= size; ++i) {
        const int value = decode_sub_code(text + i);
        require(value >= 0 && value <= 4095);
        const auto c0 = static_cast<unsigned char>(text[i]);
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        if (!is_group_character(c0) || !is_group_character(c1)) {
            require(value == 0);
            continue;
        }
        const int v0 = c0 == '=' ? 0 : alphabet_value(c0);
        const int v1 = c1 == '=' ? 0 : alphabet_value(c1);
        require(value == (v0 | (v1 << 6)));
    }
}

void check_encode(const unsigned char* bytes, std::size_t size) {
    const std::size_t characters = 4 * ((size + 2) / 3);
    auto* text = static_cast<char*>(std::malloc(characters == 0 ? 1 : characters));
    require(text != nullptr);
    const int written = base64_encode(bytes, text, static_cast<int>(size));
    require(written == static_cast<int>(characters));
    for (int i = 0; i < written; ++i) {
        require(is_group_character(static_cast<unsigned char>(text[i])));
    }
    auto* back = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    require(back != nullptr);
    require(base64_decode(back, text, written) == static_cast<int>(size));
    require(std::memcmp(back, bytes, size) == 0);
    std::free(back);
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) {
        size = kMaxInput;
    }
    // The input is used in place: libFuzzer hands it over in a heap block of
    // exactly `size` bytes, so a read past the text is reported as well.
    const char* const text = reinterpret_cast<const char*>(data);
    check_decode(text, size);
    check_sub_codes(text, size);
    check_encode(data, size);
    return 0;
}
