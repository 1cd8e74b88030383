// Wire frames: layout, tag and check, the builders of every frame the device
// sends, host commands, and the key derivations and keystream that host and
// device compute alike.
#include <cstring>

#include "security/frames.h"
#include "security/threefish256.h"

namespace {

// Builds, tags and checks the 64-byte text frames, and computes the host commands, derived keys
// and entropy keystream that go with them. A frame is made body first and tag last, because the
// tag is a keyed Skein result over positions 2..53. Where a function has a prepared twin, the
// plain form sets up a context from serial and key, runs the twin and wipes the context. The
// prepared forms only read their context and work on a local chaining value, so one context serves
// many frames. For a received entropy frame, entropy_frame_prepared checks the tag and releases
// the keystream, which decrypt_entropy_payload then applies without checking the tag itself.
constexpr int kTagOffset = kFrameTagAt;
constexpr int kMacMessageOffset = kFrameMacAt;
// 54 - 2 = 52 bytes. The tag code splits this into one 32-byte block and a remainder, so it holds
// only for lengths of 33 to 64; any other length needs a different number of blocks.
constexpr int kMacMessageBytes = kFrameMacChars;  // type letter, marker, sub-code, payload
// A character's index is its 6-bit value, so the order is part of the wire format and has to agree
// with decode_sub_code.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The prepared forms work on a context right after keyed_context_init
// (nothing buffered, the message type started) and run its UBI blocks
// directly on a local chaining value: the same blocks, tweaks and results as
// skein256_update and the finishing operations, without copying the state.

void load_chain(const Skein256State& context, std::uint64_t (&chain)[4]) {
    // Copying just these four words leaves the context unchanged, which is what lets callers reuse
    // it for the next frame.
    chain[0] = context.chain[0];
    chain[1] = context.chain[1];
    chain[2] = context.chain[2];
    chain[3] = context.chain[3];
}

// Writes the chaining value as 32 bytes, each word little-endian as Skein defines its output, so
// the bytes do not depend on the host's byte order.
void store_chain(const std::uint64_t (&chain)[4], unsigned char* out32) {
    for (int w = 0; w < 4; ++w) {
        threefish_detail::store_le64(out32 + 8 * w, chain[w]);
    }
}

// One UBI block with tweak (t0, t1) under the version 1.1 constants.
VORNAK_FORCE_INLINE void ubi_block(std::uint64_t (&chain)[4], std::uint64_t t0, std::uint64_t t1,
                                   const unsigned char* block32) {
    ubi256_block_with<kThreefishV11>(chain, t0, t1, block32);
}

// Two independent UBI blocks side by side. Threefish is bound by the latency
// of its rounds, so two interleaved chains take little more time than one.
template <int... G>
VORNAK_FORCE_INLINE void encrypt_two(const std::uint64_t (&ka)[5], const std::uint64_t (&ta)[3],
                                     std::uint64_t (&a)[4], const std::uint64_t (&kb)[5],
                                     const std::uint64_t (&tb)[3], std::uint64_t (&b)[4],
                                     std::integer_sequence<int, G...>) {
    using threefish_detail::eight_rounds;
    using threefish_detail::inject;
    // Threefish adds key and tweak once before the first round; the later additions belong to the
    // groups of rounds that follow.
    inject<0>(a[0], a[1], a[2], a[3], ka, ta);
    inject<0>(b[0], b[1], b[2], b[3], kb, tb);
    ((eight_rounds<kThreefishV11, G>(a[0], a[1], a[2], a[3], ka, ta),
      eight_rounds<kThreefishV11, G>(b[0], b[1], b[2], b[3], kb, tb)),
     ...);
}

// Gives the same results as two ubi_block calls. Neither chain may depend on the other's result
// from the same call, since both are read at the start and written only at the end.
VORNAK_FORCE_INLINE void ubi_block_pair(std::uint64_t (&chain_a)[4], std::uint64_t t0_a,
                                        std::uint64_t t1_a, const unsigned char* block_a,
                                        std::uint64_t (&chain_b)[4], std::uint64_t t0_b,
                                        std::uint64_t t1_b, const unsigned char* block_b) {
    using threefish_detail::load_le64;
    std::uint64_t wa[4], wb[4], a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        // The message words are kept twice: a and b are overwritten by the rounds, while wa and wb
        // keep the originals for the final XOR.
        a[i] = wa[i] = load_le64(block_a + 8 * i);
        b[i] = wb[i] = load_le64(block_b + 8 * i);
    }
    // The chaining value serves as the cipher key. Threefish extends the four key words with a
    // fifth, the XOR of all four and the parity constant.
    const std::uint64_t ka[5] = {chain_a[0], chain_a[1], chain_a[2], chain_a[3],
                                 kThreefishV11.parity ^ chain_a[0] ^ chain_a[1] ^ chain_a[2] ^
                                     chain_a[3]};
    const std::uint64_t kb[5] = {chain_b[0], chain_b[1], chain_b[2], chain_b[3],
                                 kThreefishV11.parity ^ chain_b[0] ^ chain_b[1] ^ chain_b[2] ^
                                     chain_b[3]};
    // The third tweak word is the XOR of the other two, as the Threefish key schedule requires.
    const std::uint64_t ta[3] = {t0_a, t1_a, t0_a ^ t1_a};
    const std::uint64_t tb[3] = {t0_b, t1_b, t0_b ^ t1_b};
    // Nine groups of eight rounds, G = 0..8, make up the 72 rounds of Threefish-256.
    encrypt_two(ka, ta, a, kb, tb, b, std::make_integer_sequence<int, 9>{});
    for (int i = 0; i < 4; ++i) {
        // UBI feeds the message block forward into the cipher output. Without this XOR the step
        // would be plain encryption, which anyone knowing the key could invert, and the results
        // would no longer be Skein's.
        chain_a[i] = a[i] ^ wa[i];
        chain_b[i] = b[i] ^ wb[i];
    }
}

// Prefix "* " and the line end CR LF.
bool frame_layout_is_valid(const char* frame64) {
    // Looks at four fixed positions only. Unlike FrameView::has_frame_shape, it does not reject a
    // CR LF elsewhere in the frame.
    return frame64[0] == '*' && frame64[1] == ' ' && frame64[kFrameCrAt] == '\r' &&
           frame64[kFrameLfAt] == '\n';
}

// Everything but the tag: layout, type letter, marker, sub-code and the
// blank-padded payload text.
void write_frame_body(char type, char marker, const char* sub_code2, const char* payload,
                      int payload_chars, char* frame64) {
    // Positions 54..61 are left unwritten by this function, so a frame is incomplete until a tag
    // writer has run over the finished body.
    write_frame_layout(frame64);
    frame64[kFrameTypeAt] = type;
    frame64[kFrameMarkerAt] = marker;
    frame64[kFrameSubCodeAt] = sub_code2[0];
    frame64[kFrameSubCodeAt + 1] = sub_code2[1];
    // Clamps the length to 0..48 so that the copy cannot run into the tag: 60 becomes 48, and -1
    // becomes 0.
    const int used = payload_chars < 0                    ? 0
                     : payload_chars > kFramePayloadChars ? kFramePayloadChars
                                                          : payload_chars;
    // With nothing to copy, payload is not touched and may be null.
    if (used > 0) {
        std::memcpy(frame64 + kFramePayloadAt, payload, static_cast<std::size_t>(used));
    }
    // The blanks are covered by the tag, so both sides must pad alike. An entropy payload of 44
    // characters gets 4 blanks, a 16-character nonce gets 32.
    std::memset(frame64 + kFramePayloadAt + used, ' ',
                static_cast<std::size_t>(kFramePayloadChars - used));
}

// Entropy frame up to its tag: the payload is plaintext XOR keystream.
void write_entropy_body(int sequence, const unsigned char* plaintext32,
                        const unsigned char* keystream32, char* frame64) {
    // The keystream passed in must have been made from this same sequence's sub-code, because the
    // receiver derives its keystream from the two characters written here.
    char sub_code[2];
    encode_sub_code(sequence, sub_code);
    unsigned char cipher[kFrameEntropyBytes];
    for (int i = 0; i < kFrameEntropyBytes; ++i) {
        cipher[i] = static_cast<unsigned char>(plaintext32[i] ^ keystream32[i]);
    }
    // 32 bytes encode to 4 * ceil(32 / 3) = 44 characters, which fill the array exactly; there is
    // no room for a terminator and none is written.
    char text[kFrameEntropyChars];
    base64_encode(cipher, text, kFrameEntropyBytes);
    write_frame_body('E', '!', sub_code, text, kFrameEntropyChars, frame64);
    secure_wipe(cipher, sizeof cipher);
}

// Compares all eight tag characters regardless of where they first differ.
bool tag_matches(const char* tag8, const char* frame64) {
    // Differing bits are gathered over the whole loop instead of returning at the first mismatch,
    // so the running time does not tell how many leading characters were right.
    unsigned difference = 0;
    for (int i = 0; i < 8; ++i) {
        difference |= static_cast<unsigned char>(tag8[i] ^ frame64[kTagOffset + i]);
    }
    return difference == 0;
}

}  // namespace

// Three bytes encode to four characters without padding, so two such groups give exactly 8. The
// tag therefore carries 48 of the result's 256 bits.
void encode_tag(const unsigned char* result32, char* tag8) {
    base64_encode(result32, tag8, 3);
    base64_encode(result32 + 29, tag8 + 4, 3);
}

// Reads frame positions 2..53 only, so tag8 may point at the tag field of the same frame, as
// write_frame_tag does.
void compute_frame_tag(const unsigned char* serial12, const unsigned char* key32,
                       const char* frame, char* tag8) {
    Skein256State context;
    keyed_context_init(&context, serial12, key32, kPersonalisationFrameMac);
    compute_frame_tag_prepared(context, frame, tag8);
    secure_wipe(&context, sizeof context);
}

void compute_frame_tag_prepared(const Skein256State& frame_mac_context, const char* frame,
                                char* tag8) {
    // The 52-byte message is one full block and a final block of 20 bytes.
    const auto* message = reinterpret_cast<const unsigned char*>(frame + kMacMessageOffset);
    // Skein pads a short final block with zeros, so the 12 bytes after the 20 message bytes must
    // stay zero.
    unsigned char last[32] = {};
    std::memcpy(last, message + 32, kMacMessageBytes - 32);
    std::uint64_t chain[4];
    load_chain(frame_mac_context, chain);
    const std::uint64_t t0 = frame_mac_context.tweak[0];
    const std::uint64_t t1 = frame_mac_context.tweak[1];
    // The tweak's position counts message bytes up to and including this block. The context's t1
    // still carries the first-block flag, which is right for this block alone.
    ubi_block(chain, t0 + 32, t1, message);
    // The position advances to 52, not 64, because padding is not counted. The first flag is
    // cleared and the final flag set; a mistake in either changes every tag.
    ubi_block(chain, t0 + kMacMessageBytes, (t1 & ~kSkeinFirst) | kSkeinFinal, last);
    unsigned char result[32];
    store_chain(chain, result);
    // The tag is taken straight from the chaining value after the message, with no output block,
    // unlike the keystream below.
    encode_tag(result, tag8);
    secure_wipe(result, sizeof result);
    secure_wipe(chain, sizeof chain);
}

bool frame_is_valid(const char* frame64, const unsigned char* serial12,
                    const unsigned char* key32) {
    Skein256State context;
    keyed_context_init(&context, serial12, key32, kPersonalisationFrameMac);
    const bool valid = frame_is_valid_prepared(context, frame64);
    secure_wipe(&context, sizeof context);
    return valid;
}

bool frame_is_valid_prepared(const Skein256State& frame_mac_context, const char* frame64) {
    // The four layout positions lie outside the tagged range 2..53, so the tag cannot vouch for
    // them and they need this check of their own.
    if (!frame_layout_is_valid(frame64)) {
        return false;
    }
    char tag[8];
    compute_frame_tag_prepared(frame_mac_context, frame64, tag);
    return tag_matches(tag, frame64);
}

void encode_sub_code(int value, char* sub_code2) {
    // Only the low 12 bits count: 100 gives "kB" (36, then 1), 4095 gives "//", and 4096 wraps
    // round to "AA", the same as 0. Sequence numbers a multiple of 4096 apart therefore get the
    // same characters.
    sub_code2[0] = kAlphabet[value & 63];
    sub_code2[1] = kAlphabet[(value >> 6) & 63];
}

void write_frame_layout(char* frame64) {
    frame64[0] = '*';
    frame64[1] = ' ';
    frame64[kFrameCrAt] = '\r';
    frame64[kFrameLfAt] = '\n';
}

void write_frame_tag(char* frame64, const unsigned char* serial12, const unsigned char* key32) {
    compute_frame_tag(serial12, key32, frame64, frame64 + kFrameTagAt);
}

void write_frame_tag_prepared(char* frame64, const Skein256State& frame_mac_context) {
    compute_frame_tag_prepared(frame_mac_context, frame64, frame64 + kFrameTagAt);
}

void make_frame(char type, char marker, const char* sub_code2, const char* payload,
                int payload_chars, const unsigned char* serial12, const unsigned char* key32,
                char* frame64) {
    Skein256State context;
    keyed_context_init(&context, serial12, key32, kPersonalisationFrameMac);
    make_frame_prepared(type, marker, sub_code2, payload, payload_chars, context, frame64);
    secure_wipe(&context, sizeof context);
}

void make_frame_prepared(char type, char marker, const char* sub_code2, const char* payload,
                         int payload_chars, const Skein256State& frame_mac_context,
                         char* frame64) {
    // The body has to be complete before the next call, which reads it to compute the tag.
    write_frame_body(type, marker, sub_code2, payload, payload_chars, frame64);
    write_frame_tag_prepared(frame64, frame_mac_context);
}

void make_serial_frame(const unsigned char* serial12, const unsigned char* key32, char* frame64) {
    char text[kFrameSerialChars];
    base64_encode(serial12, text, kSerialBytes);
    make_frame('S', '!', "AA", text, kFrameSerialChars, serial12, key32, frame64);
}

void make_nonce_reply_frame(char letter, const unsigned char* nonce12,
                            const unsigned char* serial12, const unsigned char* key32,
                            char* frame64) {
    char sub_code[2];
    // The nonce length 12 is written as "MA".
    encode_sub_code(kNonceBytes, sub_code);
    char text[kFrameNonceChars];
    base64_encode(nonce12, text, kNonceBytes);
    make_frame(letter, '!', sub_code, text, kFrameNonceChars, serial12, key32, frame64);
}

void make_entropy_frame(int sequence, const unsigned char* plaintext32,
                        const unsigned char* serial12, const unsigned char* session_key32,
                        char* frame64) {
    Skein256State frame_mac;
    Skein256State entropy;
    keyed_context_init(&frame_mac, serial12, session_key32, kPersonalisationFrameMac);
    keyed_context_init(&entropy, serial12, session_key32, kPersonalisationEntropy);
    make_entropy_frame_prepared(sequence, plaintext32, frame_mac, entropy, frame64);
    secure_wipe(&frame_mac, sizeof frame_mac);
    secure_wipe(&entropy, sizeof entropy);
}

void make_entropy_frame_prepared(int sequence, const unsigned char* plaintext32,
                                 const Skein256State& frame_mac_context,
                                 const Skein256State& entropy_context, char* frame64) {
    char sub_code[2];
    // The sub-code is the only input to the keystream that varies under one context. Two
    // plaintexts sent with the same sequence under the same session key would be XORed with the
    // same bytes.
    encode_sub_code(sequence, sub_code);
    unsigned char keystream[kFrameEntropyBytes];
    entropy_keystream_prepared(entropy_context, sub_code, keystream);
    write_entropy_body(sequence, plaintext32, keystream, frame64);
    write_frame_tag_prepared(frame64, frame_mac_context);
    secure_wipe(keystream, sizeof keystream);
}

void make_mac_command(const unsigned char* serial12, const unsigned char* long_term_key32,
                      const unsigned char* host_nonce12, char command[kMacCommandBytes]) {
    Skein256State state;
    keyed_context_init(&state, serial12, long_term_key32, kPersonalisationLongTermRekeyMac);
    skein256_update(&state, host_nonce12, kNonceBytes);
    unsigned char result[32];
    skein256_final_chain(&state, result);
    command[0] = 'M';
    // The letter and 8 tag characters fill the 9-byte command. Here the tag covers the host nonce
    // under the long-term key, not a frame.
    encode_tag(result, command + 1);
    secure_wipe(result, sizeof result);
    secure_wipe(&state, sizeof state);
}

void make_rekey_command(char letter, const unsigned char* host_nonce12,
                        char command[kRekeyCommandBytes]) {
    command[0] = letter;
    base64_encode(host_nonce12, command + 1, kNonceBytes);  // 16 characters
    // Index 17, directly after the letter at 0 and the nonce text at 1..16.
    command[kRekeyCommandBytes - 1] = '.';
}

void derive_key(const unsigned char* serial12, const unsigned char* key32,
                const unsigned char* personalisation96, const unsigned char* device_nonce,
                int device_nonce_length, const unsigned char* host_nonce12, unsigned char* out32) {
    Skein256State state;
    keyed_context_init(&state, serial12, key32, personalisation96);
    // A length of zero or less leaves the device nonce out, and its pointer is then not read. The
    // nonces are joined without a separator or length, so their order and sizes must match on both
    // sides.
    if (device_nonce_length > 0) {
        skein256_update(&state, device_nonce, static_cast<std::size_t>(device_nonce_length));
    }
    skein256_update(&state, host_nonce12, kNonceBytes);
    skein256_final(&state, out32);
    secure_wipe(&state, sizeof state);
}

void entropy_keystream(const unsigned char* serial12, const unsigned char* session_key32,
                       const char* sub_code2, unsigned char* out32) {
    Skein256State context;
    keyed_context_init(&context, serial12, session_key32, kPersonalisationEntropy);
    entropy_keystream_prepared(context, sub_code2, out32);
    secure_wipe(&context, sizeof context);
}

void entropy_keystream_prepared(const Skein256State& entropy_context, const char* sub_code2,
                                unsigned char* out32) {
    // The 2-byte message is one final block; then the output block, counter 0.
    unsigned char block[32] = {};
    // The characters themselves are hashed, not the number they encode, so the receiver can use
    // the frame's bytes directly.
    block[0] = static_cast<unsigned char>(sub_code2[0]);
    block[1] = static_cast<unsigned char>(sub_code2[1]);
    std::uint64_t chain[4];
    load_chain(entropy_context, chain);
    // Position 2 is the message length. The first flag is kept and the final flag added, because
    // this one block is both first and last.
    ubi_block(chain, entropy_context.tweak[0] + 2, entropy_context.tweak[1] | kSkeinFinal, block);
    // The buffer is reused for the output counter; clearing these two bytes makes it all zero
    // again, which is counter 0.
    block[0] = 0;
    block[1] = 0;
    // Skein's output stage hashes an 8-byte counter, hence position 8 and a fresh set of flags
    // with the output type. One such block yields the 32 bytes an entropy frame needs.
    ubi_block(chain, 8, kSkeinFirst | kSkeinFinal | (kSkeinTypeOut << 56), block);
    store_chain(chain, out32);
    secure_wipe(chain, sizeof chain);
}

bool entropy_frame_prepared(const Skein256State& frame_mac_context,
                            const Skein256State& entropy_context, const char* frame64,
                            unsigned char* keystream32) {
    // The keystream buffer is zeroed on this early return too, so a caller finds no leftover bytes
    // from an earlier frame.
    if (!frame_layout_is_valid(frame64)) {
        std::memset(keystream32, 0, 32);
        return false;
    }
    // The frame MAC's two message blocks run beside the keystream's message
    // and output blocks: the same four blocks as compute_frame_tag_prepared
    // and entropy_keystream_prepared.
    const auto* message = reinterpret_cast<const unsigned char*>(frame64 + kMacMessageOffset);
    unsigned char last[32] = {};
    std::memcpy(last, message + 32, kMacMessageBytes - 32);
    unsigned char sub_code[32] = {};
    sub_code[0] = static_cast<unsigned char>(frame64[kFrameSubCodeAt]);
    sub_code[1] = static_cast<unsigned char>(frame64[kFrameSubCodeAt + 1]);
    static const unsigned char kCounterZero[32] = {};

    std::uint64_t mac[4];
    std::uint64_t stream[4];
    load_chain(frame_mac_context, mac);
    load_chain(entropy_context, stream);
    const std::uint64_t mac_t0 = frame_mac_context.tweak[0];
    const std::uint64_t mac_t1 = frame_mac_context.tweak[1];
    // Both sides need exactly two blocks, which is what lets them pair up. The sub-code's
    // keystream is computed before the tag is known to match, so it stays in the local stream
    // until then.
    ubi_block_pair(mac, mac_t0 + 32, mac_t1, message,  //
                   stream, entropy_context.tweak[0] + 2, entropy_context.tweak[1] | kSkeinFinal,
                   sub_code);
    // The MAC's padded second block runs with the keystream's output block; each continues from
    // its own chain as left by the pair above.
    ubi_block_pair(mac, mac_t0 + kMacMessageBytes, (mac_t1 & ~kSkeinFirst) | kSkeinFinal, last,
                   stream, 8, kSkeinFirst | kSkeinFinal | (kSkeinTypeOut << 56), kCounterZero);

    unsigned char result[32];
    store_chain(mac, result);
    char tag[8];
    encode_tag(result, tag);
    const bool valid = tag_matches(tag, frame64);
    // The keystream leaves this function only for a frame whose tag matched.
    if (valid) {
        store_chain(stream, keystream32);
    } else {
        std::memset(keystream32, 0, 32);
    }
    secure_wipe(result, sizeof result);
    secure_wipe(mac, sizeof mac);
    secure_wipe(stream, sizeof stream);
    return valid;
}

bool decrypt_entropy_payload(const char* frame64, const unsigned char* keystream32,
                             unsigned char* plaintext32) {
    unsigned char decoded[kFramePayloadChars / 4 * 3];
    // The 44 characters decode to 10 * 3 + 2 = 32 bytes, and decoding stops at the group of four
    // blanks. A payload with 48 alphabet characters would give 36 bytes and be refused; the buffer
    // is sized for that case.
    const bool whole =
        base64_decode(decoded, frame64 + kFramePayloadAt, kFramePayloadChars) == kFrameEntropyBytes;
    for (int i = 0; i < kFrameEntropyBytes; ++i) {
        // When the count is wrong, decoded may be only partly filled, so it is not read and zeros
        // are written instead.
        plaintext32[i] = whole ? static_cast<unsigned char>(decoded[i] ^ keystream32[i]) : 0;
    }
    secure_wipe(decoded, sizeof decoded);
    return whole;
}
