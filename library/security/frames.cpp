// Wire frame tag and check, host commands, and the key derivations and
// keystream that host and device compute alike.
#include <cstring>

#include "security/security.h"

namespace {

constexpr int kTagOffset = 54;
constexpr int kMacMessageOffset = 2;
constexpr int kMacMessageBytes = 52;  // type letter, marker, sub-code, payload

}  // namespace

void secure_wipe(void* data, std::size_t length) {
#if defined(__GNUC__) || defined(__clang__)
    // The empty statement claims to read the memory, so the stores stay.
    std::memset(data, 0, length);
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = 0;
    }
#endif
}

void encode_tag(const unsigned char* result32, char* tag8) {
    base64_encode(result32, tag8, 3);
    base64_encode(result32 + 29, tag8 + 4, 3);
}

void compute_frame_tag(const unsigned char* serial12, const unsigned char* key32,
                       const char* frame, char* tag8) {
    Skein256State state;
    keyed_context_init(&state, serial12, key32, kPersonalisationFrameMac);
    skein256_update(&state, reinterpret_cast<const unsigned char*>(frame + kMacMessageOffset),
                    kMacMessageBytes);
    unsigned char result[32];
    skein256_final_chain(&state, result);
    encode_tag(result, tag8);
    secure_wipe(result, sizeof result);
    secure_wipe(&state, sizeof state);
}

bool frame_is_valid(const char* frame64, const unsigned char* serial12,
                    const unsigned char* key32) {
    if (frame64[0] != '*' || frame64[1] != ' ') {
        return false;
    }
    if (frame64[62] != '\r' || frame64[63] != '\n') {
        return false;
    }
    char tag[8];
    compute_frame_tag(serial12, key32, frame64, tag);
    // Compare all eight characters regardless of where they first differ.
    unsigned difference = 0;
    for (int i = 0; i < 8; ++i) {
        difference |= static_cast<unsigned char>(tag[i] ^ frame64[kTagOffset + i]);
    }
    return difference == 0;
}

void make_mac_command(const unsigned char* serial12, const unsigned char* long_term_key32,
                      const unsigned char* host_nonce12, char command[kMacCommandBytes]) {
    Skein256State state;
    keyed_context_init(&state, serial12, long_term_key32, kPersonalisationLongTermRekeyMac);
    skein256_update(&state, host_nonce12, kNonceBytes);
    unsigned char result[32];
    skein256_final_chain(&state, result);
    command[0] = 'M';
    encode_tag(result, command + 1);
    secure_wipe(result, sizeof result);
    secure_wipe(&state, sizeof state);
}

void make_rekey_command(char letter, const unsigned char* host_nonce12,
                        char command[kRekeyCommandBytes]) {
    command[0] = letter;
    base64_encode(host_nonce12, command + 1, kNonceBytes);  // 16 characters
    command[kRekeyCommandBytes - 1] = '.';
}

void derive_key(const unsigned char* serial12, const unsigned char* key32,
                const unsigned char* personalisation96, const unsigned char* device_nonce,
                int device_nonce_length, const unsigned char* host_nonce12, unsigned char* out32) {
    Skein256State state;
    keyed_context_init(&state, serial12, key32, personalisation96);
    if (device_nonce_length > 0) {
        skein256_update(&state, device_nonce, static_cast<std::size_t>(device_nonce_length));
    }
    skein256_update(&state, host_nonce12, kNonceBytes);
    skein256_final(&state, out32);
    secure_wipe(&state, sizeof state);
}

void entropy_keystream(const unsigned char* serial12, const unsigned char* session_key32,
                       const char* sub_code2, unsigned char* out32) {
    Skein256State state;
    keyed_context_init(&state, serial12, session_key32, kPersonalisationEntropy);
    skein256_update(&state, reinterpret_cast<const unsigned char*>(sub_code2), 2);
    skein256_final(&state, out32);
    secure_wipe(&state, sizeof state);
}
