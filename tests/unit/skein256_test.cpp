// Skein-256 engine: Threefish-256 and Skein-256-256 known answers of version
// 1.1, the constants of a later version failing them, and the buffering and
// finishing behaviour of the keyed state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security/security.h"
#include "security/threefish256.h"
#include "security_test_util.h"

namespace {

// Constants of the later Skein versions (1.2 / 1.3).
constexpr ThreefishConstants kThreefishLater{
    0x1BD11BDAA9FC1A22ULL,
    {{14, 16}, {52, 57}, {23, 40}, {5, 37}, {25, 33}, {46, 12}, {58, 22}, {32, 32}}};

// All four fields are hex strings in byte order: 32 bytes of key, 16 of tweak, 32 of plaintext and
// 32 of ciphertext. The tests turn them into little-endian words before the cipher sees them.
struct ThreefishVector {
    const char* key;
    const char* tweak;
    const char* plain;
    const char* cipher;
};

const ThreefishVector kThreefishVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "e39756f9f3b6cf3ff91d2bc3d324ce618574ea1623b2367f88382e2a93afa858"},
    {"101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
     "000102030405060708090a0b0c0d0e0f",
     "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0",
     "1e9b8f641bed9511be4f40df57c3d7a1bc42718edd7af7139b3d4c52b2a920f8"},
};

// Both fields are hex. The message may have any length, including none, and the digest is the
// 32-byte plain (unkeyed) result.
struct SkeinVector {
    const char* message;
    const char* digest;
};

// UpdateSplitsDoNotChangeTheResult picks entry 10 by its index and cuts it at offsets up to 160,
// so new entries belong at the end, and entry 10 must stay at least 160 bytes long.
const SkeinVector kSkeinVectors[] = {
    {"", "bc2763f707e262b80e0313791543a7ab0a4b6cd083270afb2fce4272e1bb0aa9"},
    {"cc", "a0aa5a5ffb8199e466d267221c79e544c3d096161603433bac41d9a423866cb3"},
    {"41fb", "02449ea981e941044fc13df468228ad570653012b383c3e72650c670d4aab93d"},
    {"84fb51b517df6c5accb5d022f8f28da09b10232d42320ffc32dbecc3835b29",
     "d18869e58a145f24a17b6019e1fb757e4f8b9e59ab3878f0b5eba1b85c1ffecd"},
    {"9f2fcc7c90de090d6b87cd7e9718c1ea6cb21118fc2d5de9f97e5db6ac1e9c10",
     "bb89ca6cd5e762dcf61524adeef4979b3d69bedbcb5027bfd1845cfd331ec689"},
    {"de8f1b3faa4b7040ed4563c3b8e598253178e87e4d0df75e4ff2f2dedd5a0be046",
     "2d9823a1abebf849043c460841bf3d50248ae45e87fc2bcc8ff9e3e35828c87a"},
    {"f57c64006d9ea761892e145c99df1b24640883da79d9ed5262859dcda8c3c32e05b03d984f1ab4a230242ab6b78d"
     "368dc5aaa1e6d3498d53371e84b0c1d4ba",
     "39cc11b707b7f07a4f8f3fe43bd5bdb7ac7f5a1ad059ae89ad517d1de94c7b34"},
    {"e926ae8b0af6e53176dbffcc2a6b88c6bd765f939d3d178a9bde9ef3aa131c61e31c1e42cdfaf4b4dcde579a37e1"
     "50efbef5555b4c1cb40439d835a724e2fae7",
     "45d05b0e3fdd024e08cfde9fee6001a5fc491bdefc49424f9f095a15e476ba33"},
    {"16e8b3d8f988e9bb04de9c96f2627811c973ce4a5296b4772ca3eefeb80a652bdf21f50df79f32db23f9f73d393b"
     "2d57d9a0297f7a2f2e79cfda39fa393df1ac00",
     "7e12a3244ede9b75c58309866be3c64e26fbec3b82647558251a5846301153af"},
    {"2b6db7ced8665ebe9deb080295218426bdaa7c6da9add2088932cdffbaa1c14129bccdd70f369efb149285858d2b"
     "1d155d14de2fdb680a8b027284055182a0cae275234cc9c92863c1b4ab66f304cf0621cd54565f5bff461d3b461b"
     "d40df28198e3732501b4860eadd503d26d6e69338f4e0456e9e9baf3d827ae685fb1d817",
     "4927d41bc1ff8fc716f95af2f239cf0ef16b21feb014e98e6b7b1de0c87026b3"},
    {"3a3a819c48efde2ad914fbf00e18ab6bc4f14513ab27d0c178a188b61431e7f5623cb66b23346775d386b50e982c"
     "493adbbfc54b9a3cd383382336a1a0b2150a15358f336d03ae18f666c7573d55c4fd181c29e6ccfde63ea35f0adf"
     "5885cfc0a3d84a2b2e4dd24496db789e663170cef74798aa1bbcd4574ea0bba40489d764b2f83aadc66b148b4a0c"
     "d95246c127d5871c4f11418690a5ddf01246a0c80a43c70088b6183639dcfda4125bd113a8f49ee23ed306faac57"
     "6c3fb0c1e256671d817fc2534a52f5b439f72e424de376f4c565cca82307dd9ef76da5b7c4eb7e085172e328807c"
     "02d011ffbf33785378d79dc266f6a5be6bb0e4a92eceebaeb1",
     "8e5161fc5ad52069b6589ba9f0f051d0d87ec870a3c45bbf164955f4cfb66c95"},
    {"ff", "a47be71a185ba0af820b3ce845a3d35a80ec64f96a0d6a36e3f5363624d8a091"},
    {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0",
     "cc2da82f3973c2f7a8ced0bbb54aa028ecaf6b5911628d0ffabb2008e411d171"},
    {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdbdad9d8d7d6d5d4d3d2"
     "d1d0cfcecdcccbcac9c8c7c6c5c4c3c2c1c0",
     "fa1a762b6b1c72b70d52926353e10eb8fb0edd7313da20a2413180b8e289b872"},
};

using ProcessBlocks = void (*)(Skein256State*, const unsigned char*, std::size_t, std::uint32_t);

// Reads 8 * count bytes without checking the vector's size, so the hex text must supply at least
// that many: 32 bytes for a key or block, 16 for a tweak.
void words_from_bytes(const std::vector<unsigned char>& bytes, std::uint64_t* words, int count) {
    for (int i = 0; i < count; ++i) {
        words[i] = le_word(bytes.data() + 8 * i);
    }
}

// The inverse of words_from_bytes: each word goes out low byte first, so the word 0x0102 gives
// "0201000000000000".
std::string words_to_hex(const std::uint64_t* words, int count) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 8; ++b) {
            bytes.push_back(static_cast<unsigned char>(words[i] >> (8 * b)));
        }
    }
    return to_hex(bytes.data(), bytes.size());
}

// Opens a new stage by resetting the position, flags and buffer count. The chain is left alone on
// purpose: it carries the result of one stage into the next.
void start(Skein256State* state, std::uint64_t type, bool final_block) {
    state->tweak[0] = 0;
    // The block type sits in the bits from 56 up, below the first and final flags. A message stage
    // that is not yet final gives 0x7000000000000000, the same value the keyed init is expected to
    // leave.
    state->tweak[1] = kSkeinFirst | (type << 56) | (final_block ? kSkeinFinal : 0);
    state->buffered = 0;
}

// Unkeyed Skein-256 up to the start of the message: chain zero, one CFG block.
void plain_setup(Skein256State* state, ProcessBlocks process) {
    // The zero chain is what makes this hash unkeyed; start() would not clear it.
    std::memset(state, 0, sizeof *state);
    state->output_bits = 256;
    // The 22 bytes not listed are zero and are hashed as well, because the block is processed with
    // a count of 32.
    unsigned char cfg[32] = {'S', 'H', 'A', '3', 1, 0, 0, 0, 0, 1};  // 256 = 0x100 little-endian
    // The configuration is a single block, so it carries the first and the final flag together.
    start(state, kSkeinTypeCfg, true);
    process(state, cfg, 1, 32);
    // The final flag stays off here, as only the caller knows which message block is the last.
    start(state, kSkeinTypeMsg, false);
}

// Plain Skein-256-256 driven block by block through the given compression.
std::string plain_skein(ProcessBlocks process, const std::vector<unsigned char>& message) {
    // Does by hand what update and final do: whole blocks, a padded last block, then the output
    // stage. Buffering errors in the library therefore cannot affect this path, and any
    // compression function can be plugged in.
    Skein256State state;
    plain_setup(&state, process);
    const std::size_t length = message.size();
    // The last block is held back even when it is full, since it must be processed with the final
    // flag. Length 32 gives 0 whole blocks and a rest of 32; length 33 gives 1 and 1. Zero is
    // handled apart because length - 1 would wrap around.
    const std::size_t whole = length == 0 ? 0 : (length - 1) / 32;
    // For messages of up to 32 bytes this passes a count of zero, which has to leave the state
    // unchanged.
    process(&state, message.data(), whole, 32);
    unsigned char last[32] = {};
    const std::size_t rest = length - 32 * whole;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest != 0) {
        std::memcpy(last, message.data() + 32 * whole, rest);
    }
    // Setting the bit with |= keeps the first flag as the earlier blocks left it; a message of one
    // block needs both flags.
    state.tweak[1] |= kSkeinFinal;
    // The count is the number of real bytes, not 32, so zero padding does not make a short message
    // equal to one that truly ends in zeros.
    process(&state, last, 1, static_cast<std::uint32_t>(rest));
    unsigned char counter[32] = {};
    // The output stage hashes an 8-byte counter of value zero, hence the count of 8 below. The
    // chain after it is the digest, and one such block yields all 32 bytes.
    start(&state, kSkeinTypeOut, true);
    process(&state, counter, 1, 8);
    return words_to_hex(state.chain, 4);
}

std::string plain_skein_production(const std::vector<unsigned char>& message) {
    return plain_skein(skein256_process_blocks, message);
}

// Plain Skein-256-256 through update (split at the given points) and final.
std::string plain_skein_incremental(const std::vector<unsigned char>& message,
                                    const std::vector<std::size_t>& cuts) {
    Skein256State state;
    plain_setup(&state, skein256_process_blocks);
    std::size_t at = 0;
    // Cuts are offsets from the start of the message, not piece lengths. They must not decrease or
    // pass the end, or cut - at would wrap around; equal neighbours give an empty update.
    for (std::size_t cut : cuts) {
        skein256_update(&state, message.data() + at, cut - at);
        at = cut;
    }
    // Feeds what follows the last cut. Without cuts this is the whole message in one call, and
    // when the last cut is the end it is an empty update.
    skein256_update(&state, message.data() + at, message.size() - at);
    unsigned char out[32];
    skein256_final(&state, out);
    return to_hex(out, 32);
}

TEST(Threefish256, VersionOneOneBlockVectors) {
    for (const auto& v : kThreefishVectors) {
        std::uint64_t key[4], tweak[2], plain[4], cipher[4];
        words_from_bytes(from_hex(v.key), key, 4);
        words_from_bytes(from_hex(v.tweak), tweak, 2);
        words_from_bytes(from_hex(v.plain), plain, 4);
        threefish256_encrypt(key, tweak, plain, cipher);
        EXPECT_EQ(words_to_hex(cipher, 4), v.cipher) << "key " << v.key;
    }
}

// A control for the vectors: if the later constants also passed, the known answers could not tell
// which version the engine implements.
TEST(Threefish256, LaterVersionConstantsFailTheVectors) {
    for (const auto& v : kThreefishVectors) {
        std::uint64_t key[4], tweak[2], plain[4], cipher[4];
        words_from_bytes(from_hex(v.key), key, 4);
        words_from_bytes(from_hex(v.tweak), tweak, 2);
        words_from_bytes(from_hex(v.plain), plain, 4);
        threefish256_encrypt_with<kThreefishLater>(key, tweak, plain, cipher);
        EXPECT_NE(words_to_hex(cipher, 4), v.cipher) << "key " << v.key;
    }
    for (const auto& v : kSkeinVectors) {
        // The driver is the same one that gives the right digests with the production compression,
        // so the constants alone account for the difference.
        EXPECT_NE(plain_skein(ubi256_process_blocks_with<kThreefishLater>, from_hex(v.message)),
                  v.digest)
            << "message " << v.message;
    }
}

// Exercises the compression without the library's buffering. If this passes and the next test
// fails, the fault lies in update or final.
TEST(Skein256, PlainDigestsThroughBlockCompression) {
    for (const auto& v : kSkeinVectors) {
        EXPECT_EQ(plain_skein_production(from_hex(v.message)), v.digest) << "message " << v.message;
    }
}

TEST(Skein256, PlainDigestsThroughUpdateAndFinal) {
    for (const auto& v : kSkeinVectors) {
        EXPECT_EQ(plain_skein_incremental(from_hex(v.message), {}), v.digest)
            << "message " << v.message;
    }
}

// Any split of the input into updates gives the one-shot result.
TEST(Skein256, UpdateSplitsDoNotChangeTheResult) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 199, which is at most six whole blocks and 7 bytes.
        std::vector<unsigned char> message(rng() % 200);
        for (auto& b : message) {
            b = static_cast<unsigned char>(rng());
        }
        const std::string whole = plain_skein_incremental(message, {});
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        // A step of 0 only repeats a cut, and the generator moves on, so the loop still reaches
        // the end. The last cut is always the message size.
        while (!message.empty() && at < message.size()) {
            at += rng() % 40;  // steps of 0 (empty updates) to 39 bytes
            if (at > message.size()) {
                at = message.size();
            }
            cuts.push_back(at);
        }
        EXPECT_EQ(plain_skein_incremental(message, cuts), whole) << "length " << message.size();
    }
    const std::vector<unsigned char> long_message = from_hex(kSkeinVectors[10].message);
    // The cuts walk the buffer through its edges: 1 buffered byte, then 1 again after a block is
    // processed at 33, a full 32 held back at 64, 1 at 65 and 97, and a full buffer again at 160.
    EXPECT_EQ(plain_skein_incremental(long_message, {1, 33, 64, 65, 97, 160}), kSkeinVectors[10].digest);
}

// Gives each test a freshly keyed state with a fixed key and message. Tests that compare two runs
// copy the state before feeding it, or key a new one.
class KeyedState : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 44; ++i) {
            // Gives 1, 4, 7 up to 130: no two bytes are equal and none is zero, which the search
            // for leftover key bytes relies on.
            key[i] = static_cast<unsigned char>(3 * i + 1);
        }
        for (int i = 0; i < 200; ++i) {
            // XOR with a constant keeps all 200 bytes distinct, so data taken from a wrong offset
            // shows up in a comparison.
            message[i] = static_cast<unsigned char>(i ^ 0x5a);
        }
        skein256_init_keyed(&state, key);
    }
    unsigned char key[44];
    unsigned char message[200];
    Skein256State state;
};

TEST_F(KeyedState, ReadyForMessageAfterInit) {
    EXPECT_EQ(state.tweak[0], 0u);
    EXPECT_EQ(state.tweak[1], 0x7000000000000000ULL);
    EXPECT_EQ(state.buffered, 0u);
    EXPECT_EQ(state.output_bits, 256u);
    // No bytes of the key stay behind in the buffer.
    for (int i = 0; i + 12 <= 32; ++i) {
        // Looks for the last 12 key bytes, those beyond the first 32-byte block, at each of the 21
        // offsets where they would fit. A buffer of zeros cannot match, because the key has no
        // zero byte.
        EXPECT_NE(std::memcmp(state.buffer + i, key + 32, 12), 0);
    }
}

// Update must hold back a full block until more input arrives, since that block may turn out to be
// the last and then needs the final flag.
TEST_F(KeyedState, UpdateKeepsTheLastBlockBuffered) {
    struct Case {
        std::size_t length;
        std::uint64_t processed;  // T0 after the update
        std::uint32_t buffered;
    };
    // The processed count is 32 * ((length - 1) / 32): length 64 leaves a full block waiting,
    // while 65 releases it and buffers 1 byte.
    const Case cases[] = {{1, 0, 1}, {32, 0, 32}, {33, 32, 1}, {52, 32, 20}, {64, 32, 32},
                          {65, 64, 1}, {200, 192, 8}};
    for (const auto& c : cases) {
        Skein256State s;
        skein256_init_keyed(&s, key);
        const std::uint64_t chain_before = s.chain[0];
        skein256_update(&s, message, c.length);
        EXPECT_EQ(s.tweak[0], c.processed) << "length " << c.length;
        EXPECT_EQ(s.buffered, c.buffered) << "length " << c.length;
        // The chain may change only when a block was really compressed; a change for 32 bytes or
        // fewer would mean the block was not held back.
        EXPECT_EQ(s.chain[0] == chain_before, c.processed == 0) << "length " << c.length;
        EXPECT_EQ(std::memcmp(s.buffer, message + c.processed, c.buffered), 0) << "length " << c.length;
        if (c.processed != 0) {
            EXPECT_EQ(s.tweak[1] & kSkeinFirst, 0u) << "length " << c.length;
        }
        // The finishing operation counts exactly the buffered bytes.
        unsigned char out[32];
        skein256_final_chain(&s, out);
        // For length 33 the position must end at 33, not at 64: the padding is not counted.
        EXPECT_EQ(s.tweak[0], c.length) << "length " << c.length;
    }
}

TEST_F(KeyedState, ThirtySixThenTwelveEqualsFortyEight) {
    // The copy has to be taken before either state is fed. The first piece leaves 4 bytes in the
    // buffer and the second brings them to 16, the same rest that 48 bytes leave in one call.
    Skein256State split = state;
    skein256_update(&split, message, 36);
    skein256_update(&split, message + 36, 12);
    skein256_update(&state, message, 48);
    unsigned char a[32], b[32];
    skein256_final(&split, a);
    skein256_final(&state, b);
    EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
}

TEST_F(KeyedState, FinalLeavesOutputStageState) {
    skein256_update(&state, message, 52);
    unsigned char out[32];
    skein256_final(&state, out);
    EXPECT_EQ(state.tweak[0], 8u);
    // The first flag must be gone, as it is dropped once the stage's block has been processed.
    EXPECT_EQ(state.tweak[1], kSkeinFinal | (kSkeinTypeOut << 56));
    const unsigned char zero[32] = {};
    // The 52-byte message left 20 bytes in the buffer, so this fails if final leaves message bytes
    // behind.
    EXPECT_EQ(std::memcmp(state.buffer, zero, 32), 0);
}

TEST_F(KeyedState, FinalChainIsTheChainAfterTheLastBlock) {
    Skein256State with_output = state;
    skein256_update(&state, message, 40);
    skein256_update(&with_output, message, 40);
    unsigned char chain_result[32], final_result[32];
    skein256_final_chain(&state, chain_result);
    skein256_final(&with_output, final_result);
    // The full final runs one more compression, the output stage, on top of the same chain, so the
    // two results must differ.
    EXPECT_NE(to_hex(chain_result, 32), to_hex(final_result, 32));
    EXPECT_EQ(to_hex(chain_result, 32), words_to_hex(state.chain, 4));
    // The last 8 message bytes were processed as the final block.
    EXPECT_EQ(state.tweak[0], 40u);
    // The first flag is absent because the 40 bytes took two blocks, and only the first of them
    // carries it.
    EXPECT_EQ(state.tweak[1], kSkeinFinal | (kSkeinTypeMsg << 56));
}

TEST_F(KeyedState, EmptyMessageFinishesWithOneZeroBlockOfCountZero) {
    Skein256State expected = state;
    const unsigned char zero[32] = {};
    // No message block has been processed yet, so this one block carries both the first and the
    // final flag.
    expected.tweak[1] |= kSkeinFinal;
    skein256_process_blocks(&expected, zero, 1, 0);
    unsigned char out[32];
    skein256_final_chain(&state, out);
    EXPECT_EQ(to_hex(out, 32), words_to_hex(expected.chain, 4));
    EXPECT_EQ(state.tweak[0], 0u);
}

TEST_F(KeyedState, DifferentKeysGiveDifferentChains) {
    unsigned char other[44];
    std::memcpy(other, key, 44);
    // The change lies past the first 32 key bytes, so an init that ignored the remaining 12 would
    // give equal chains and fail here.
    other[43] ^= 1;  // a byte of the final KEY block
    Skein256State s;
    skein256_init_keyed(&s, other);
    EXPECT_NE(words_to_hex(s.chain, 4), words_to_hex(state.chain, 4));
}

}  // namespace
