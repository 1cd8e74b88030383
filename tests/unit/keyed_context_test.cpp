// Keyed contexts: the unfinished personalisation stage of the device, the
// state it leaves, and the device family's constants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/security.h"
#include "security_test_util.h"

namespace {

// Checks keyed_context_init by its properties, not by fixed digests: the tweak and counters it
// leaves, its difference from a complete personalisation stage, and which input bytes reach the
// result. SetUp fills the serial, key and personalisation afresh for each test, and result_with
// turns them into one hex string that tests compare before and after flipping single bits. The
// last test stands apart from the fixture and compares the personalisation constants with their
// texts.
class KeyedContext : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kSerialBytes; ++i) {
            serial[i] = static_cast<unsigned char>(i + 1);
        }
        for (int i = 0; i < kKeyBytes; ++i) {
            key[i] = static_cast<unsigned char>(0x64 + i);
        }
        std::memcpy(personalisation, kPersonalisationLongTermRekey, kPersonalisationBytes);
    }

    // Result of the role with the given personalisation over a fixed message,
    // both finishing operations concatenated.
    std::string result_with(const unsigned char* pers) const {
        const unsigned char message[24] = "twenty-three byte input";
        Skein256State a;
        keyed_context_init(&a, serial, key, pers);
        // The copy is taken before any message byte goes in, so both finishing operations start
        // from the same keyed state and neither sees what the other does to it.
        Skein256State b = a;
        skein256_update(&a, message, sizeof message);
        skein256_update(&b, message, sizeof message);
        unsigned char out[64];
        skein256_final(&a, out);
        // Fills bytes 32 to 63, so in the hex string characters 0 to 63 belong to the first
        // operation and 64 to 127 to this one; a later test splits at 64.
        skein256_final_chain(&b, out + 32);
        return to_hex(out, 64);
    }

    unsigned char serial[kSerialBytes];
    unsigned char key[kKeyBytes];
    unsigned char personalisation[kPersonalisationBytes];
};

TEST_F(KeyedContext, StateIsReadyForTheMessage) {
    Skein256State state;
    // Junk in the state beforehand exposes a field that the set-up leaves unwritten: buffered, for
    // one, would not read 0.
    std::memset(&state, 0xa5, sizeof state);
    keyed_context_init(&state, serial, key, personalisation);
    EXPECT_EQ(state.tweak[0], 0u);
    EXPECT_EQ(state.tweak[1], kSkeinFirst | (kSkeinTypeMsg << 56));
    EXPECT_EQ(state.buffered, 0u);
    EXPECT_EQ(state.output_bits, 256u);
}

// A textbook personalised set-up (all 96 bytes absorbed, last block FINAL)
// must not be what the device computes.
TEST_F(KeyedContext, ChainDiffersFromACompletePersonalisationStage) {
    unsigned char composite[44];
    std::memcpy(composite, serial, 12);
    std::memcpy(composite + 12, key, 32);
    Skein256State textbook;
    skein256_init_keyed(&textbook, composite);
    textbook.tweak[0] = 0;
    textbook.tweak[1] = kSkeinFirst | (kSkeinTypePers << 56);
    // Bytes 0 to 63 go in as two blocks without FINAL; bytes 64 to 95 follow with it.
    skein256_process_blocks(&textbook, personalisation, 2, 32);
    textbook.tweak[1] |= kSkeinFinal;
    skein256_process_blocks(&textbook, personalisation + 64, 1, 32);

    Skein256State state;
    keyed_context_init(&state, serial, key, personalisation);
    EXPECT_NE(std::memcmp(state.chain, textbook.chain, sizeof state.chain), 0);
}

TEST_F(KeyedContext, OnlyTheFirstSixtyFourPersonalisationBytesCount) {
    const std::string base = result_with(personalisation);
    for (int i = 0; i < kPersonalisationBytes; ++i) {
        unsigned char changed[kPersonalisationBytes];
        std::memcpy(changed, personalisation, sizeof changed);
        changed[i] ^= 0x01;
        const std::string result = result_with(changed);
        if (i < 64) {
            EXPECT_NE(result.substr(0, 64), base.substr(0, 64)) << "byte " << i;
            EXPECT_NE(result.substr(64), base.substr(64)) << "byte " << i;
        } else {
            EXPECT_EQ(result, base) << "byte " << i;
        }
    }
}

TEST_F(KeyedContext, SerialAndKeyBothEnterTheResult) {
    const std::string base = result_with(personalisation);
    serial[11] ^= 0x80;
    EXPECT_NE(result_with(personalisation), base);
    // Undoes the flip, so the next comparison tests the key alone.
    serial[11] ^= 0x80;
    key[0] ^= 0x01;
    EXPECT_NE(result_with(personalisation), base);
    key[0] ^= 0x01;
    // With both flips undone the base must come back, which ties the differences to the flips.
    EXPECT_EQ(result_with(personalisation), base);
}

TEST(DeviceConstants, PersonalisationsAreBlankPaddedTexts) {
    struct Case {
        const unsigned char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {kPersonalisationFrameMac, "20261222 vornak protocol 1 frame MAC"},
        {kPersonalisationLongTermRekeyMac, "20261222 vornak protocol 1 long-term re-key MAC"},
        {kPersonalisationLongTermRekey, "20261222 vornak protocol 1 long-term re-key"},
        {kPersonalisationSessionRekey, "20261222 vornak protocol 1 session re-key"},
        {kPersonalisationEntropy, "20261222 vornak protocol 1 entropy encryption"},
    };
    for (const auto& c : cases) {
        std::string expected(c.text);
        // The 36 characters of the frame MAC text, for one, are followed by 60 blanks.
        expected.resize(kPersonalisationBytes, ' ');
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.bytes), kPersonalisationBytes), expected);
    }
}

}  // namespace
