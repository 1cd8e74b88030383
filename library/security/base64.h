// The base64 text codec of frames, commands, key lists and key settings.
#ifndef VORNAK_SECURITY_BASE64_H
#define VORNAK_SECURITY_BASE64_H

#include <cstdint>

extern const std::int32_t base64_decode_table[128];

// Standard padded base64 of `length` bytes; returns characters written
// (4 * ceil(length / 3)), 0 for length <= 0. No terminator.
int base64_encode(const unsigned char* source, char* destination, int length);
// Group-wise decode that stops at the first group holding a character outside
// the alphabet and "="; returns the bytes written (at most 3 * (length / 4)).
int base64_decode(unsigned char* destination, const char* source, int length);
// Two-character sub-code: first character low 6 bits, second high 6 bits;
// 0 when either character is invalid.
int decode_sub_code(const char* two_characters);
// Strict form for texts that must hold exactly `byte_count` bytes (1..48):
// true when `text` (NUL-terminated) is 4 * ceil(byte_count / 3) characters of
// the alphabet with exactly the padding that byte count needs; the bytes are
// then written to `out`. Used for key list fields and key settings.
constexpr int kBase64ExactMaxBytes = 48;
bool base64_decode_exact(const char* text, unsigned char* out, int byte_count);

#endif
