// SHA-256: the standard's example messages ("abc", the 448-bit message, one
// million "a"), in one piece and fed in pieces, on both compression paths;
// every length around the padding boundaries against a plain reference; and
// the block forms the conditioner uses (one message, two side by side).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "security/security.h"
#include "security_test_util.h"
#include "sha256_reference.h"

namespace {

struct Example {
    const char* name;
    std::string message;
    const char* digest;
};

const std::vector<Example>& examples() {
    static const std::vector<Example> list = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return list;
}

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Both compression paths (the second is the same as the first where the
// processor has no SHA instructions).
class Sha256Paths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { sha256_force_portable(GetParam()); }
    void TearDown() override { sha256_force_portable(false); }
};

TEST_P(Sha256Paths, StandardExamplesInOnePiece) {
    for (const Example& example : examples()) {
        unsigned char digest[32];
        sha256(bytes_of(example.message), example.message.size(), digest);
        EXPECT_EQ(to_hex(digest, 32), example.digest) << example.name;
    }
}

TEST_P(Sha256Paths, StandardExamplesFedInPieces) {
    // Piece sizes that straddle the block boundary in every way.
    for (const std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 1000u}) {
        for (const Example& example : examples()) {
            Sha256State state;
            sha256_init(&state);
            for (std::size_t at = 0; at < example.message.size(); at += piece) {
                const std::size_t n = std::min(piece, example.message.size() - at);
                sha256_update(&state, bytes_of(example.message) + at, n);
            }
            unsigned char digest[32];
            sha256_final(&state, digest);
            EXPECT_EQ(to_hex(digest, 32), example.digest) << example.name << ", pieces of " << piece;
        }
    }
}

TEST_P(Sha256Paths, EveryLengthUpToFourBlocksMatchesTheReference) {
    std::mt19937 random(180);
    std::vector<unsigned char> message(260);
    for (unsigned char& byte : message) byte = static_cast<unsigned char>(random());
    for (std::size_t length = 0; length <= message.size(); ++length) {
        const std::vector<unsigned char> part(message.begin(), message.begin() + static_cast<long>(length));
        unsigned char digest[32];
        sha256(part.data(), length, digest);
        const auto expected = reference::sha256(part);
        ASSERT_EQ(to_hex(digest, 32), to_hex(expected.data(), 32)) << "length " << length;
    }
}

TEST_P(Sha256Paths, BlockFormEqualsTheHashOfTheConcatenation) {
    std::mt19937 random(64);
    std::vector<unsigned char> storage(20 * 64);
    for (unsigned char& byte : storage) byte = static_cast<unsigned char>(random());
    for (int count = 1; count <= 20; ++count) {
        // Blocks taken out of order from the storage: the form must follow
        // the pointers, not assume the blocks are adjacent.
        std::vector<const unsigned char*> blocks;
        std::vector<unsigned char> joined;
        for (int i = 0; i < count; ++i) {
            const unsigned char* block = storage.data() + 64 * ((i * 7) % 20);
            blocks.push_back(block);
            joined.insert(joined.end(), block, block + 64);
        }
        unsigned char digest[32];
        sha256_of_blocks(blocks.data(), count, digest);
        const auto expected = reference::sha256(joined);
        EXPECT_EQ(to_hex(digest, 32), to_hex(expected.data(), 32)) << count << " blocks";

        // Side by side with another message (the same blocks in reverse).
        std::vector<const unsigned char*> reversed(blocks.rbegin(), blocks.rend());
        std::vector<unsigned char> joined_reversed;
        for (const unsigned char* block : reversed) joined_reversed.insert(joined_reversed.end(), block, block + 64);
        unsigned char first[32];
        unsigned char second[32];
        sha256_of_blocks_x2(blocks.data(), reversed.data(), count, first, second);
        EXPECT_EQ(to_hex(first, 32), to_hex(expected.data(), 32)) << count << " blocks, side by side";
        const auto expected_reversed = reference::sha256(joined_reversed);
        EXPECT_EQ(to_hex(second, 32), to_hex(expected_reversed.data(), 32)) << count << " blocks, side by side";
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, Sha256Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "portable" : "fastest"; });

TEST(Sha256, ReferenceItselfGivesTheStandardExamples) {
    for (const Example& example : examples()) {
        const std::vector<unsigned char> message(example.message.begin(), example.message.end());
        const auto digest = reference::sha256(message);
        EXPECT_EQ(to_hex(digest.data(), 32), example.digest) << example.name;
    }
}

}  // namespace
