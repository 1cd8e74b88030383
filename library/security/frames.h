// Wire frames: tag and check, the builders of every frame the device sends,
// host commands, key derivations, the keystream and decryption. The
// unprepared forms set up a context and run the prepared ones.
#ifndef VORNAK_SECURITY_FRAMES_H
#define VORNAK_SECURITY_FRAMES_H

#include "security/frame_layout.h"
#include "security/keyed_context.h"
#include "security/wipe.h"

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

// The plaintext of an entropy frame: its payload decoded (it must hold
// exactly 32 bytes) XOR the keystream of its sub-code. False, with 32 zero
// bytes in `plaintext32`, when the payload holds another number of bytes.
bool decrypt_entropy_payload(const char* frame64, const unsigned char* keystream32,
                             unsigned char* plaintext32);

// Check of an entropy frame and its keystream in one pass, the two
// computations interleaved: the result is frame_is_valid_prepared's, and
// when it is true `keystream32` receives entropy_keystream_prepared over the
// frame's sub-code (positions 4 and 5); when it is false, 32 zero bytes.
bool entropy_frame_prepared(const Skein256State& frame_mac_context,
                            const Skein256State& entropy_context, const char* frame64,
                            unsigned char* keystream32);


#endif
