// Wire frames and commands against the device's known answers, and the
// frame check's sensitivity to every covered position.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/security.h"
#include "security_test_util.h"

namespace {

// Checks the security functions against one chain of fixed values: a long-term key and two nonces
// give a derived key, that key and two more nonces give a session key, and the session key gives
// the keystream and the tag of an entropy frame. The same entropy frame is then damaged position
// by position to show what frame_is_valid rejects. Last, the library's frame builders are held to
// the fixed frames and to build_frame, which lays a frame out by itself but shares
// compute_frame_tag with the library.
const std::vector<unsigned char> kSerial = from_hex("0102030405060708090a0b0c");
const std::vector<unsigned char> kLongTermKey =
    from_hex("6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283");
const std::vector<unsigned char> kHostNonce = from_hex("000102030405060708090a0b");
const std::vector<unsigned char> kDeviceNonce = from_hex("a0a1a2a3a4a5a6a7a8a9aaab");
const std::vector<unsigned char> kSessionDeviceNonce = from_hex("b0b1b2b3b4b5b6b7b8b9babb");
const std::vector<unsigned char> kSessionHostNonce = from_hex("101112131415161718191a1b");
const char kDerivedLongTermKeyHex[] = "81b12389e67eac19151fde75db4a5441417a137cddd2ea4b913574a755fd8085";
const char kSessionKeyHex[] = "862db3553b210325dfd587010b7e91b695c84768af7beae8011921614fae9903";
const char kKeystreamHex[] = "210e9bfad3c0be340ba0a0fc42cdb66e5a076abdfa079fb47d49e25e83c1cf3f";
const std::string kSerialFrame = "* S!AAAQIDBAUGBwgJCgsM                                Rpz8STMd";
const std::string kEntropyFrame = "* E!FAIQ+Z+dfFuDMDqar3TsC4YUoWeK7uEomjZVD4RZ/c0SA=    M4K1kIWg";

std::string with_line_end(const std::string& text) { return text + "\r\n"; }

// Builds a frame the way the device does: prefix, type, marker, sub-code,
// payload text padded with blanks, tag under serial and key, CR LF.
std::string build_frame(char type, char marker, const char* sub_code, const std::string& payload,
                        const unsigned char* serial, const unsigned char* key) {
    std::string frame = "* ";
    frame += type;
    frame += marker;
    // Takes exactly two characters, so the text after them starts at position 6.
    frame += std::string(sub_code, 2);
    frame += payload;
    // 6 characters of header and 48 of payload end at 54, where the tag begins. A longer payload
    // would be cut here as well.
    frame.resize(54, ' ');
    char tag[8];
    // The frame holds just its first 54 characters at this point, which is enough because the tag
    // covers positions 2 to 53.
    compute_frame_tag(serial, key, frame.data(), tag);
    frame += std::string(tag, 8);
    frame += "\r\n";
    return frame;
}

TEST(ProtocolVectors, SerialNumberFrame) {
    char serial_text[16];
    // 12 bytes make exactly 16 base64 characters with no '=' and leave no space for a terminator,
    // so the length is passed along below.
    ASSERT_EQ(base64_encode(kSerial.data(), serial_text, 12), 16);
    const std::string frame = build_frame('S', '!', "AA", std::string(serial_text, 16),
                                          kSerial.data(), kInitialSessionKeyDefault);
    ASSERT_EQ(frame.size(), 64u);
    EXPECT_EQ(frame, with_line_end(kSerialFrame));
    EXPECT_TRUE(frame_is_valid(frame.data(), kSerial.data(), kInitialSessionKeyDefault));
}

TEST(ProtocolVectors, LongTermRekeyCommands) {
    char mac[kMacCommandBytes + 1];
    // A guard byte just past the command: it must survive, which shows that the builder writes no
    // terminator and nothing beyond its length.
    mac[kMacCommandBytes] = '#';
    make_mac_command(kSerial.data(), kLongTermKey.data(), kHostNonce.data(), mac);
    EXPECT_EQ(std::string(mac, kMacCommandBytes), "M0ZxdXCRC");
    EXPECT_EQ(mac[kMacCommandBytes], '#');

    char rekey[kRekeyCommandBytes + 1];
    rekey[kRekeyCommandBytes] = '#';
    make_rekey_command('L', kHostNonce.data(), rekey);
    // The letter, 16 base64 characters of the nonce and the full stop make 18 characters.
    EXPECT_EQ(std::string(rekey, kRekeyCommandBytes), "LAAECAwQFBgcICQoL.");
    EXPECT_EQ(rekey[kRekeyCommandBytes], '#');

    // Reuses the buffer, so the guard byte set above watches over this call too.
    make_rekey_command('K', kSessionHostNonce.data(), rekey);
    EXPECT_EQ(rekey[0], 'K');
    unsigned char nonce[12];
    EXPECT_EQ(base64_decode(nonce, rekey + 1, 16), 12);
    EXPECT_EQ(to_hex(nonce, 12), to_hex(kSessionHostNonce.data(), 12));
    EXPECT_EQ(rekey[17], '.');
    EXPECT_EQ(rekey[kRekeyCommandBytes], '#');
}

TEST(ProtocolVectors, KeyHierarchyKeystreamAndEntropyFrame) {
    unsigned char derived[32];
    // The result is the input key of the next derivation, so a mistake here also spoils the
    // session key and everything after it.
    derive_key(kSerial.data(), kLongTermKey.data(), kPersonalisationLongTermRekey,
               kDeviceNonce.data(), 12, kHostNonce.data(), derived);
    EXPECT_EQ(to_hex(derived, 32), kDerivedLongTermKeyHex);

    unsigned char session[32];
    // Keyed from the derived key, not from the long-term key itself, and with a nonce pair of its
    // own.
    derive_key(kSerial.data(), derived, kPersonalisationSessionRekey, kSessionDeviceNonce.data(), 12,
               kSessionHostNonce.data(), session);
    EXPECT_EQ(to_hex(session, 32), kSessionKeyHex);

    // The first character holds the low part of the number: in base64 F is 5 and A is 0, which
    // gives 5.
    EXPECT_EQ(decode_sub_code("FA"), 5);
    unsigned char keystream[32];
    entropy_keystream(kSerial.data(), session, "FA", keystream);
    EXPECT_EQ(to_hex(keystream, 32), kKeystreamHex);

    // Encrypt 00..1f the way the device does and compare the whole frame.
    unsigned char cipher[32];
    for (int i = 0; i < 32; ++i) {
        // The plain byte is its own index, so byte 1 becomes 0x01 ^ 0x0e = 0x0f.
        cipher[i] = static_cast<unsigned char>(i ^ keystream[i]);
    }
    char payload[44];
    // 32 bytes give 44 characters including one '='; build_frame fills the other 4 of the 48 with
    // blanks.
    ASSERT_EQ(base64_encode(cipher, payload, 32), 44);
    const std::string frame =
        build_frame('E', '!', "FA", std::string(payload, 44), kSerial.data(), session);
    EXPECT_EQ(frame, with_line_end(kEntropyFrame));

    // And the receiving side: check, decode 48 characters, decrypt.
    const std::string received = with_line_end(kEntropyFrame);
    ASSERT_TRUE(frame_is_valid(received.data(), kSerial.data(), session));
    EXPECT_FALSE(frame_is_valid(received.data(), kSerial.data(), kInitialSessionKeyDefault));
    unsigned char decoded[36];
    // The blanks after the '=' must not add bytes: 48 characters could hold 36, hence the buffer
    // size, but 32 come out.
    ASSERT_EQ(base64_decode(decoded, received.data() + 6, 48), 32);
    for (int i = 0; i < 32; ++i) {
        // Applying the same keystream again undoes the encryption.
        EXPECT_EQ(decoded[i] ^ keystream[i], i) << "byte " << i;
    }
}

TEST(ProtocolVectors, DerivationDependsOnEveryNonceByteAndItsLength) {
    unsigned char base[32], other[32];
    derive_key(kSerial.data(), kLongTermKey.data(), kPersonalisationLongTermRekey,
               kDeviceNonce.data(), 12, kHostNonce.data(), base);
    // The nonce bytes are the same and only the length passed differs, 11 instead of 12.
    derive_key(kSerial.data(), kLongTermKey.data(), kPersonalisationLongTermRekey,
               kDeviceNonce.data(), 11, kHostNonce.data(), other);
    EXPECT_NE(to_hex(base, 32), to_hex(other, 32));
    std::vector<unsigned char> host = kHostNonce;
    // Flips a single bit in the last byte of the host nonce.
    host[11] ^= 1;
    derive_key(kSerial.data(), kLongTermKey.data(), kPersonalisationLongTermRekey,
               kDeviceNonce.data(), 12, host.data(), other);
    EXPECT_NE(to_hex(base, 32), to_hex(other, 32));
    // A different role's personalisation gives a different key.
    derive_key(kSerial.data(), kLongTermKey.data(), kPersonalisationSessionRekey,
               kDeviceNonce.data(), 12, kHostNonce.data(), other);
    EXPECT_NE(to_hex(base, 32), to_hex(other, 32));
}

TEST(EntropyKeystream, DependsOnTheSubCodeText) {
    const std::vector<unsigned char> session = from_hex(kSessionKeyHex);
    unsigned char a[32], b[32];
    entropy_keystream(kSerial.data(), session.data(), "FA", a);
    // "FA" and "GA" stand for neighbouring numbers, 5 and 6. If their keystreams were equal, two
    // frames in a row would be encrypted with the same bytes.
    entropy_keystream(kSerial.data(), session.data(), "GA", b);
    EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
}

TEST(EncodeTag, UsesResultBytesZeroToTwoAndTwentyNineToThirtyOne) {
    unsigned char result[32];
    for (int i = 0; i < 32; ++i) {
        // Every byte gets a different value, from 0xff down to 0xe0, so a tag made from the wrong
        // positions would not match.
        result[i] = static_cast<unsigned char>(0xff - i);
    }
    char tag[9];
    tag[8] = '#';
    encode_tag(result, tag);
    // Three bytes fill four base64 characters exactly, so the two halves of the tag can be encoded
    // separately and compared without padding.
    char first[4], last[4];
    base64_encode(result, first, 3);
    base64_encode(result + 29, last, 3);
    EXPECT_EQ(std::string(tag, 4), std::string(first, 4));
    EXPECT_EQ(std::string(tag + 4, 4), std::string(last, 4));
    EXPECT_EQ(tag[8], '#');
    // The middle bytes are not sent.
    result[3] ^= 1;
    result[28] ^= 1;
    char again[8];
    // Bytes 3 and 28 lie right next to the ranges in use, so a range one byte too long would
    // change this second tag.
    encode_tag(result, again);
    EXPECT_EQ(std::string(tag, 8), std::string(again, 8));
}

// Gives each test a known good frame and the key it was tagged under. Tests change copies of the
// frame and keep its 64 bytes, since check passes on a pointer without a length.
class FrameCheck : public ::testing::Test {
protected:
    const std::string valid = with_line_end(kEntropyFrame);
    const std::vector<unsigned char> session = from_hex(kSessionKeyHex);

    bool check(const std::string& frame) const {
        return frame_is_valid(frame.data(), kSerial.data(), session.data());
    }
};

TEST_F(FrameCheck, EveryCoveredOrTagPositionMatters) {
    ASSERT_TRUE(check(valid));
    // Positions 2 to 53 are covered by the tag and 54 to 61 are the tag itself. The prefix and
    // line end have their own test below.
    for (std::size_t i = 2; i <= 61; ++i) {
        for (char replacement : {'A', 'z', ' ', '=', '\0'}) {
            // Putting back the character already there would leave the frame valid; position 5,
            // for one, is 'A' to begin with.
            if (valid[i] == replacement) {
                continue;
            }
            std::string frame = valid;
            frame[i] = replacement;
            EXPECT_FALSE(check(frame)) << "position " << i << " set to " << int(replacement);
        }
    }
}

TEST_F(FrameCheck, PrefixAndLineEndAreRequired) {
    // The tag does not cover these positions and stays correct, so a rejection must come from
    // comparing the prefix and line end themselves. The tab shows that other white space does not
    // pass for the blank.
    const struct {
        std::size_t position;
        char value;
    } cases[] = {{0, '+'}, {1, '*'}, {1, '\t'}, {62, '\n'}, {63, '\r'}, {62, ' '}, {63, '\0'}};
    for (const auto& c : cases) {
        std::string frame = valid;
        frame[c.position] = c.value;
        EXPECT_FALSE(check(frame)) << "position " << c.position;
    }
    std::string swapped = valid;
    // Both characters are still present, but their order counts.
    std::swap(swapped[62], swapped[63]);
    EXPECT_FALSE(check(swapped));
}

TEST_F(FrameCheck, WrongKeyOrSerialFails) {
    std::vector<unsigned char> other_serial = kSerial;
    // One changed bit is enough in either the serial or the key, as both go into the tag.
    other_serial[0] ^= 1;
    EXPECT_FALSE(frame_is_valid(valid.data(), other_serial.data(), session.data()));
    std::vector<unsigned char> other_key = session;
    other_key[31] ^= 0x80;
    EXPECT_FALSE(frame_is_valid(valid.data(), kSerial.data(), other_key.data()));
}

TEST_F(FrameCheck, TagIgnoresPrefixTagAndLineEnd) {
    char tag[8];
    compute_frame_tag(kSerial.data(), session.data(), valid.data(), tag);
    std::string frame = valid;
    frame[0] = '#';
    frame[1] = '#';
    // Overwrites the tag and the line end. Since the result must not change, a tag can be computed
    // in a buffer whose last 10 bytes are not filled in yet.
    for (std::size_t i = 54; i < 64; ++i) {
        frame[i] = 'x';
    }
    char other[8];
    compute_frame_tag(kSerial.data(), session.data(), frame.data(), other);
    EXPECT_EQ(std::string(tag, 8), std::string(other, 8));
    // Ties the computed tag to the one in the fixed frame, so two equally wrong results would not
    // pass.
    EXPECT_EQ(std::string(tag, 8), valid.substr(54, 8));
}

TEST_F(FrameCheck, AnyTypeLetterAndMarkerPassWhenTagged) {
    // A valid frame says nothing about its kind: code that waits for a certain frame has to look
    // at the type and marker itself.
    for (const char* kind : {"E?", "k!", "Z>", "S!"}) {
        const std::string frame = build_frame(kind[0], kind[1], "AB", "payload", kSerial.data(),
                                              session.data());
        EXPECT_TRUE(check(frame)) << kind;
        EXPECT_FALSE(frame_is_valid(frame.data(), kSerial.data(), kInitialSessionKeyDefault)) << kind;
    }
}

// The frame builders the device side uses, checked against the vectors and
// against the independent builder above.
std::string built(const char* frame64) { return std::string(frame64, kFrameBytes); }

// Does the keyed setup once for a given key and purpose, under the file's serial, so that the
// prepared builders can start from the finished state.
Skein256State prepared_context(const unsigned char* key, const unsigned char* personalisation) {
    Skein256State state;
    keyed_context_init(&state, kSerial.data(), key, personalisation);
    return state;
}

TEST(FrameBuilders, ReproduceTheVectors) {
    char frame[kFrameBytes];
    make_serial_frame(kSerial.data(), kInitialSessionKeyDefault, frame);
    EXPECT_EQ(built(frame), with_line_end(kSerialFrame));

    const std::vector<unsigned char> session = from_hex(kSessionKeyHex);
    unsigned char plain[32];
    for (int i = 0; i < 32; ++i) plain[i] = static_cast<unsigned char>(i);
    make_entropy_frame(5, plain, kSerial.data(), session.data(), frame);
    EXPECT_EQ(built(frame), with_line_end(kEntropyFrame));
    // Wipes the result of the first builder, or the comparison below could pass on its leftovers.
    std::memset(frame, 0, sizeof frame);
    // Both contexts have the same type, so the compiler would not notice a swap: the one for the
    // tag comes first, the one for the keystream second.
    make_entropy_frame_prepared(5, plain, prepared_context(session.data(), kPersonalisationFrameMac),
                                prepared_context(session.data(), kPersonalisationEntropy), frame);
    EXPECT_EQ(built(frame), with_line_end(kEntropyFrame));
}

TEST(FrameBuilders, MatchTheIndependentBuilder) {
    const std::vector<unsigned char> key = from_hex(kSessionKeyHex);
    // One context serves every payload in the loop below, so building a frame must leave it as it
    // was.
    const Skein256State mac = prepared_context(key.data(), kPersonalisationFrameMac);
    char frame[kFrameBytes];

    char nonce_text[16];
    base64_encode(kDeviceNonce.data(), nonce_text, 12);
    for (const char letter : {'L', 'K'}) {
        make_nonce_reply_frame(letter, kDeviceNonce.data(), kSerial.data(), key.data(), frame);
        // "MA" is the sub-code for 12, the nonce length in bytes.
        EXPECT_EQ(built(frame), build_frame(letter, '!', "MA", std::string(nonce_text, 16), kSerial.data(), key.data()));
    }

    const std::string long_text(60, 'Q');
    const struct {
        // The length handed to the builder, which may exceed the 48 characters that fit: of 60,
        // the first 48 must land and the rest be dropped.
        int chars;
        std::string payload;  // what lands at 6..53 before blank padding
    } payloads[] = {{0, ""}, {7, "payload"}, {48, long_text.substr(0, 48)}, {60, long_text.substr(0, 48)}};
    for (const auto& p : payloads) {
        const std::string expected = build_frame('X', '>', "Bz", p.payload, kSerial.data(), key.data());
        // Filled with a character that no expected frame is padded with, so blanks the builder
        // failed to write would show.
        std::memset(frame, '#', sizeof frame);
        // With a length of 0 the pointer still leads to a row of Qs, none of which may reach the
        // frame.
        make_frame('X', '>', "Bz", p.chars == 7 ? "payload" : long_text.c_str(), p.chars, kSerial.data(), key.data(), frame);
        EXPECT_EQ(built(frame), expected) << p.chars;
        std::memset(frame, '#', sizeof frame);
        make_frame_prepared('X', '>', "Bz", p.chars == 7 ? "payload" : long_text.c_str(), p.chars, mac, frame);
        EXPECT_EQ(built(frame), expected) << p.chars;
    }
}

TEST(FrameBuilders, SubCodesAndSealingRoundTrip) {
    // Goes through the whole range of sequence numbers, both ends included, so each must have a
    // sub-code that decodes back to it.
    for (int value = 0; value < kFrameSequenceSpan; ++value) {
        char sub[2];
        encode_sub_code(value, sub);
        ASSERT_EQ(decode_sub_code(sub), value);
    }
    char frame[kFrameBytes];
    std::memset(frame, 'A', sizeof frame);
    const std::vector<unsigned char> key = from_hex(kSessionKeyHex);
    // The tag may be written before the prefix and line end because it does not depend on them.
    write_frame_tag(frame, kSerial.data(), key.data());
    EXPECT_FALSE(frame_is_valid(frame, kSerial.data(), key.data())) << "no prefix and line end yet";
    write_frame_layout(frame);
    EXPECT_TRUE(frame_is_valid(frame, kSerial.data(), key.data()));
    // Changing the payload makes the tag out of date, so the frame has to be tagged again. The
    // prefix and line end are still in place and need no second write.
    frame[kFramePayloadAt] = 'B';
    write_frame_tag_prepared(frame, prepared_context(key.data(), kPersonalisationFrameMac));
    EXPECT_TRUE(frame_is_valid(frame, kSerial.data(), key.data()));
}

}  // namespace
