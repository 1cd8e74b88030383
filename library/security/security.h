// Frame security: the base64 text codec, Skein-256 (version 1.1), SHA-256,
// keyed contexts with the device family's constants, and the wire frame formats.
// Pure functions over caller buffers; shared by the library and the emulator.
#ifndef VORNAK_SECURITY_H
#define VORNAK_SECURITY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Text codec -------------------------------------------------------------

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

// ---- Skein-256 (version 1.1) ------------------------------------------------

constexpr std::uint64_t kSkeinFirst = 1ULL << 62;
constexpr std::uint64_t kSkeinFinal = 1ULL << 63;
constexpr std::uint64_t kSkeinTypeKey = 0;
constexpr std::uint64_t kSkeinTypeCfg = 4;
constexpr std::uint64_t kSkeinTypePers = 8;
constexpr std::uint64_t kSkeinTypeMsg = 48;
constexpr std::uint64_t kSkeinTypeOut = 63;

struct Skein256State {
    std::uint32_t output_bits;
    std::uint32_t buffered;
    std::uint64_t tweak[2];
    std::uint64_t chain[4];
    unsigned char buffer[32];
};

// Threefish-256 of one block (version 1.1 constants): key 4 words, tweak 2
// words, plaintext 4 words -> ciphertext 4 words.
void threefish256_encrypt(const std::uint64_t key[4], const std::uint64_t tweak[2],
                          const std::uint64_t plain[4], std::uint64_t cipher[4]);

void skein256_process_blocks(Skein256State* state, const unsigned char* blocks,
                             std::size_t block_count, std::uint32_t byte_count);
int skein256_init_keyed(Skein256State* state, const unsigned char* key44);
int skein256_update(Skein256State* state, const unsigned char* message, std::size_t length);
int skein256_final(Skein256State* state, unsigned char* out32);
int skein256_final_chain(Skein256State* state, unsigned char* out32);

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------

constexpr int kSha256Bytes = 32;
constexpr int kSha256BlockBytes = 64;

struct Sha256State {
    std::uint32_t h[8];
    std::uint64_t length;     // message bytes so far
    std::uint32_t buffered;   // bytes in `buffer`, 0..63
    unsigned char buffer[kSha256BlockBytes];
};

void sha256_init(Sha256State* state);
void sha256_update(Sha256State* state, const unsigned char* message, std::size_t length);
// Writes the digest and wipes the state.
void sha256_final(Sha256State* state, unsigned char* out32);
void sha256(const unsigned char* message, std::size_t length, unsigned char* out32);
// SHA-256 of the concatenation of `count` (>= 1) blocks of 64 bytes each,
// without copying them: the conditioner's form.
void sha256_of_blocks(const unsigned char* const* blocks, int count, unsigned char* out32);
// Two such messages of `count` blocks each, hashed side by side (where the
// SHA instructions compute the hash, in not much more time than one).
void sha256_of_blocks_x2(const unsigned char* const* first, const unsigned char* const* second, int count,
                         unsigned char* first_out32, unsigned char* second_out32);
// True when the processor's SHA instructions compute the hash.
bool sha256_uses_extensions();
// Tests and benchmarks: the portable compression even where the SHA
// instructions exist (not thread-safe; set it while nothing hashes).
void sha256_force_portable(bool on);

// ---- Device constants and keyed contexts --------------------------------------

constexpr int kSerialBytes = 12;
constexpr int kKeyBytes = 32;
constexpr int kPersonalisationBytes = 96;

extern const char kHardwareIdText[];  // "vid_f0ad&pid_0b17"
extern const unsigned char kPersonalisationFrameMac[kPersonalisationBytes];
extern const unsigned char kPersonalisationLongTermRekeyMac[kPersonalisationBytes];
extern const unsigned char kPersonalisationLongTermRekey[kPersonalisationBytes];
extern const unsigned char kPersonalisationSessionRekey[kPersonalisationBytes];
extern const unsigned char kPersonalisationEntropy[kPersonalisationBytes];
// The built-in initial session key (the device family's fixed value).
extern const unsigned char kInitialSessionKeyDefault[kKeyBytes];

// Sets `state` up for one computation of a role: composite key serial||key,
// then the device's personalisation stage (two PERS blocks, never finished),
// then the start of the message. The composite key is assembled in a local
// buffer, so set-ups may run on several threads at once.
void keyed_context_init(Skein256State* state, const unsigned char* serial12,
                        const unsigned char* key32, const unsigned char* personalisation96);

// ---- Wire frames ---------------------------------------------------------------

// Frame layout: 64 bytes of text, positions counted from 0.
constexpr int kFrameBytes = 64;
constexpr int kFrameTypeAt = 2;           // type letter
constexpr int kFrameMarkerAt = 3;         // "!" or ">"
constexpr int kFrameSubCodeAt = 4;        // two base64 characters, 4..5
constexpr int kFrameSubCodeChars = 2;
constexpr int kFramePayloadAt = 6;        // base64 text, blank padded, 6..53
constexpr int kFramePayloadChars = 48;
constexpr int kFrameTagAt = 54;           // 8 tag characters, 54..61
constexpr int kFrameTagChars = 8;
constexpr int kFrameCrAt = 62;            // carriage return, then line feed at 63
constexpr int kFrameLfAt = 63;
constexpr int kFrameMacAt = kFrameTypeAt; // the tag covers positions 2..53
constexpr int kFrameMacChars = kFrameTagAt - kFrameMacAt;

constexpr int kNonceBytes = 12;
constexpr int kMacCommandBytes = 9;
constexpr int kRekeyCommandBytes = 18;
constexpr int kFrameSerialChars = 16;     // base64 of the 12-byte serial
constexpr int kFrameNonceChars = 16;      // base64 of a 12-byte nonce
constexpr int kFrameEntropyBytes = 32;    // plaintext of one entropy frame
constexpr int kFrameEntropyChars = 44;    // base64 of 32 bytes, ending in one "="
constexpr int kFrameSequenceSpan = 4096;  // sub-code values 0..4095

// Tag characters: base64 of result bytes 0..2, then of bytes 29..31.
void encode_tag(const unsigned char* result32, char* tag8);
// Frame MAC role over frame positions 2..53, turned into the 8-character tag.
void compute_frame_tag(const unsigned char* serial12, const unsigned char* key32,
                       const char* frame, char* tag8);
// Prefix "* ", CR LF at 62/63 and the tag at 54..61 under serial and key.
bool frame_is_valid(const char* frame64, const unsigned char* serial12, const unsigned char* key32);

// The same tag and check from a frame MAC context prepared once for the
// device's serial and key (keyed_context_init with the frame MAC
// personalisation): the prepared state is copied, never changed, so one set-up
// serves every frame until the key changes. Results equal the unprepared forms.
void compute_frame_tag_prepared(const Skein256State& frame_mac_context, const char* frame,
                                char* tag8);
bool frame_is_valid_prepared(const Skein256State& frame_mac_context, const char* frame64);

// Building frames (the device's side, tests and fuzzers). Every builder
// writes all 64 bytes of `frame` and no terminator.

// Sub-code characters of `value` (0..4095): low 6 bits first.
void encode_sub_code(int value, char* sub_code2);
// Prefix "* " at 0..1 and the line end CR LF at 62..63; nothing else.
void write_frame_layout(char* frame64);
// The tag at 54..61 over positions 2..53 under serial and key.
void write_frame_tag(char* frame64, const unsigned char* serial12, const unsigned char* key32);
void write_frame_tag_prepared(char* frame64, const Skein256State& frame_mac_context);
// Any frame: type letter, marker, sub-code, the first `payload_chars` (at
// most 48) characters of `payload` followed by blanks, the tag and line end.
void make_frame(char type, char marker, const char* sub_code2, const char* payload,
                int payload_chars, const unsigned char* serial12, const unsigned char* key32,
                char* frame64);
void make_frame_prepared(char type, char marker, const char* sub_code2, const char* payload,
                         int payload_chars, const Skein256State& frame_mac_context,
                         char* frame64);
// Serial Number Frame: "* S!AA", the serial's 16 base64 characters, 32
// blanks, tagged under `key32` (the initial session key).
void make_serial_frame(const unsigned char* serial12, const unsigned char* key32, char* frame64);
// Nonce reply: "* L!" (letter 'L') or "* K!" (letter 'K'), sub-code 12 (the
// nonce length), the nonce's 16 base64 characters, tagged under `key32`.
void make_nonce_reply_frame(char letter, const unsigned char* nonce12,
                            const unsigned char* serial12, const unsigned char* key32,
                            char* frame64);
// Entropy frame numbered `sequence`: "* E!", the sub-code, the 32 plaintext
// bytes encrypted with the keystream of that sub-code as 44 base64
// characters and 4 blanks, tagged under the session key.
void make_entropy_frame(int sequence, const unsigned char* plaintext32,
                        const unsigned char* serial12, const unsigned char* session_key32,
                        char* frame64);
// The same from the frame MAC and entropy contexts prepared for the serial
// and session key; equal results, a fraction of the work.
void make_entropy_frame_prepared(int sequence, const unsigned char* plaintext32,
                                 const Skein256State& frame_mac_context,
                                 const Skein256State& entropy_context, char* frame64);

// Host commands, written at fixed positions without terminator.
void make_mac_command(const unsigned char* serial12, const unsigned char* long_term_key32,
                      const unsigned char* host_nonce12, char command[kMacCommandBytes]);
// letter 'L' (long-term re-key) or 'K' (session re-key).
void make_rekey_command(char letter, const unsigned char* host_nonce12,
                        char command[kRekeyCommandBytes]);

// Derivations shared by both sides: Skein with output stage over
// device nonce then host nonce, in the long-term re-key or session re-key role.
void derive_key(const unsigned char* serial12, const unsigned char* key32,
                const unsigned char* personalisation96, const unsigned char* device_nonce,
                int device_nonce_length, const unsigned char* host_nonce12, unsigned char* out32);
// Entropy keystream: entropy encryption role over the two sub-code characters.
void entropy_keystream(const unsigned char* serial12, const unsigned char* session_key32,
                       const char* sub_code2, unsigned char* out32);

// The same keystream from an entropy encryption context prepared once for the
// device's serial and session key (keyed_context_init with the entropy
// personalisation); the prepared state is copied, never changed.
void entropy_keystream_prepared(const Skein256State& entropy_context, const char* sub_code2,
                                unsigned char* out32);

// Check of an entropy frame and its keystream in one pass, the two
// computations interleaved: the result is frame_is_valid_prepared's, and
// when it is true `keystream32` receives entropy_keystream_prepared over the
// frame's sub-code (positions 4 and 5); when it is false, 32 zero bytes.
bool entropy_frame_prepared(const Skein256State& frame_mac_context,
                            const Skein256State& entropy_context, const char* frame64,
                            unsigned char* keystream32);

// Overwrites `length` bytes with zeros in a way the optimiser keeps. Inline,
// so that the fixed-size wipes of the frame path become a few stores.
inline void secure_wipe(void* data, std::size_t length) {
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

#endif
