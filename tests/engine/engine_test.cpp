// The C++ engine (vornak.hpp) with <random>, end to end against an emulated
// device: its words are the device's bytes as sent, little-endian; the
// standard distributions and algorithms take it; a device-only engine throws
// when no device bytes come, one with the OS generator allowed does not.
#include <algorithm>
#include <concepts>
#include <numeric>
#include <random>
#include <type_traits>

#include "e2e_rig.h"
#include "vornak.hpp"

static_assert(std::uniform_random_bit_generator<vornak::engine>);
static_assert(std::is_default_constructible_v<vornak::engine>);
static_assert(std::is_default_constructible_v<vornak::session>);
// A copy would hand the same device bytes out twice.
static_assert(!std::is_copy_constructible_v<vornak::engine> && !std::is_copy_assignable_v<vornak::engine>);
static_assert(std::is_nothrow_move_constructible_v<vornak::engine>);

namespace e2e {
namespace {

class Engine : public Rig {
protected:
    // The little-endian word of the device's plaintext at `offset`, waiting
    // until the emulator has recorded it.
    std::uint32_t sent_word(std::size_t offset) {
        std::vector<unsigned char> sent;
        EXPECT_TRUE(wait_until([&] {
            sent = devices_[0]->plaintext();
            return sent.size() >= offset + 4;
        }));
        if (sent.size() < offset + 4) return 0;
        return static_cast<std::uint32_t>(sent[offset]) | static_cast<std::uint32_t>(sent[offset + 1]) << 8 |
               static_cast<std::uint32_t>(sent[offset + 2]) << 16 |
               static_cast<std::uint32_t>(sent[offset + 3]) << 24;
    }
    static emulator::Config fast_device() {
        emulator::Config config = device_config(3);
        config.rate = 4000.0;
        return config;
    }
};

TEST_F(Engine, WordsAreTheDevicesBytesInOrder) {
    start_listed({fast_device()});
    std::size_t offset = 0;
    {
        vornak::session session;
        ASSERT_EQ(session.devices(), 1);
        EXPECT_FALSE(port_is_free(devices_[0]->port_name()));
        vornak::engine device;
        EXPECT_TRUE(device.device_only());
        for (int i = 0; i < 1000; ++i, offset += 4) {
            const std::uint32_t word = device();
            ASSERT_EQ(word, sent_word(offset)) << "word " << i;
            ASSERT_TRUE(device.from_device());
        }
        // A moved engine goes on with the same sequence; the moved-from one
        // holds nothing.
        vornak::engine moved(std::move(device));
        EXPECT_EQ(device.buffered(), 0);
        for (int i = 0; i < 100; ++i, offset += 4) ASSERT_EQ(moved(), sent_word(offset)) << "moved word " << i;
        device = std::move(moved);
        EXPECT_EQ(device(), sent_word(offset));
    }
    // The session's end disconnected.
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
}

TEST_F(Engine, StandardDistributionsAndAlgorithms) {
    start_listed({fast_device()});
    vornak::session session;
    ASSERT_EQ(session.devices(), 1);
    vornak::engine device;

    std::uniform_int_distribution<int> die(1, 6);
    int counts[7] = {};
    for (int i = 0; i < 6000; ++i) {
        const int roll = die(device);
        ASSERT_GE(roll, 1);
        ASSERT_LE(roll, 6);
        ++counts[roll];
    }
    // Every face comes up (a stuck or truncated word would leave faces out).
    for (int face = 1; face <= 6; ++face) EXPECT_GT(counts[face], 700) << "face " << face;

    std::vector<int> deck(52);
    std::iota(deck.begin(), deck.end(), 0);
    std::vector<int> shuffled = deck;
    std::shuffle(shuffled.begin(), shuffled.end(), device);
    EXPECT_NE(shuffled, deck);
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), deck.begin()));

    double sum = 0;
    for (int i = 0; i < 2000; ++i) {
        const double u = std::generate_canonical<double, 53>(device);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
    }
    EXPECT_NEAR(sum / 2000, 0.5, 0.05);
}

TEST_F(Engine, DeviceOnlyThrowsWhenNoBytesComeTheOptionFallsBack) {
    // No connection, and the pool emptied of what earlier tests left.
    while (vornak_read(std::vector<unsigned char>(4096).data(), 4096, 1, 0, nullptr) > 0) {
    }
    vornak::engine device(vornak::source::device_only, std::chrono::milliseconds(30));
    std::uniform_int_distribution<int> die(1, 6);
    EXPECT_THROW(device(), vornak::no_device_bytes);
    EXPECT_THROW(die(device), vornak::no_device_bytes);  // still usable, throws again

    vornak::engine either(vornak::source::device_or_os, std::chrono::milliseconds(30));
    std::vector<std::uint32_t> words(64);
    for (auto& word : words) word = either();
    EXPECT_FALSE(either.from_device());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::unique(words.begin(), words.end()), words.end());  // 64 distinct words

    // With a device connected, the same device-only engine serves.
    start_listed({fast_device()});
    vornak::session session;
    ASSERT_EQ(session.devices(), 1);
    ASSERT_TRUE(wait_until([] { return vornak_get_bytes_available() >= 4; }));
    EXPECT_EQ(device(), sent_word(0));
}

}  // namespace
}  // namespace e2e
