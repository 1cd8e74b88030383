// Conditioner: what reaches the pool in each mode for blocks fed as the
// device machine feeds them (device slot, 32 bytes of plaintext that passed
// the health tests), against a reference computed from the same plaintext:
// none passes blocks through unchanged; sha256 hashes each device's bytes
// 64 at a time (two such inputs at once), whatever the interleaving of
// devices; mix hashes 64 bytes of
// every device in the mix in slot order (not arrival order), waits for the
// slowest, lets devices join and leave (logged), and drops what a device far
// ahead of the others sends. It pools nothing while fewer devices than its
// minimum are in it (2 unless chosen), so no device decides a block alone.
// The status counters follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/conditioner.h"
#include "library_internals.h"
#include "sha256_reference.h"
#include "work_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hash_of(const Bytes& input) {
    const auto digest = reference::sha256(input);
    return Bytes(digest.begin(), digest.end());
}

long count_of(const std::string& text, const std::string& part) {
    long n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class ConditionerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
        for (int i = 0; i < 3; ++i) status::slot_reset(i, VNAK_DEVICE_SERVING, ("pts/" + std::to_string(40 + i)).c_str());
        pool_reset();
    }
    void TearDown() override {
        conditioner_start(ConditionMode::none);
        vnak_log_fptr = nullptr;
        std::fclose(log_);
        for (int i = 0; i < 3; ++i) status::slot_reset(i, 0, "");
        pool_reset();
    }
    // Device `index`'s next block (a stream of its own per device).
    Bytes next_block(int index) {
        Bytes block(32);
        for (unsigned char& byte : block) byte = static_cast<unsigned char>(random_[index]());
        return block;
    }
    Bytes feed(int index) {
        const Bytes block = next_block(index);
        conditioner_take(index, block.data());
        return block;
    }
    static Bytes pool_bytes() {
        Bytes out(static_cast<std::size_t>(vnak_get_bytes_available()));
        int from_device = 0;
        if (!out.empty()) {
            EXPECT_EQ(vnak_get_bytes(out.data(), static_cast<int>(out.size()), 1, &from_device),
                      static_cast<int>(out.size()));
        }
        return out;
    }
    static vnak_pool_status pool_status() {
        vnak_pool_status record{};
        record.size = sizeof record;
        EXPECT_EQ(vnak_get_pool_status(&record), 1);
        return record;
    }
    std::string log_text() { return stream_text(log_); }

    std::mt19937 random_[3] = {std::mt19937(1), std::mt19937(2), std::mt19937(3)};
    FILE* log_ = nullptr;
};

TEST_F(ConditionerTest, NonePassesEveryBlockThroughUnchanged) {
    conditioner_start(ConditionMode::none);
    Bytes expected;
    for (int i = 0; i < 5; ++i) {
        expected = cat({expected, feed(i % 2)});
    }
    EXPECT_EQ(pool_bytes(), expected);
    const vnak_pool_status s = pool_status();
    EXPECT_EQ(s.condition_mode, VNAK_CONDITION_NONE);
    EXPECT_EQ(s.raw_bytes_per_byte, 1);
    EXPECT_EQ(s.raw_bytes_consumed, 160);
    EXPECT_EQ(s.pool_bytes_made, 160);
}

TEST_F(ConditionerTest, Sha256HashesEachDevicesOwnBytesSixtyFourAtATime) {
    conditioner_start(ConditionMode::sha256);
    // Devices 0 and 1 interleaved unevenly. Inputs go out two at a time.
    const Bytes a0 = feed(0);
    const Bytes b0 = feed(1);
    const Bytes b1 = feed(1);
    const Bytes a1 = feed(0);
    const Bytes b2 = feed(1);
    const Bytes a2 = feed(0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);  // one and a half inputs each
    const Bytes a3 = feed(0);
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a0, a1})), hash_of(cat({a2, a3}))}));
    const Bytes b3 = feed(1);
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({b0, b1})), hash_of(cat({b2, b3}))}));
    const vnak_pool_status s = pool_status();
    EXPECT_EQ(s.condition_mode, VNAK_CONDITION_SHA256);
    EXPECT_EQ(s.raw_bytes_per_byte, 2);
    EXPECT_EQ(s.raw_bytes_consumed, 256);
    EXPECT_EQ(s.pool_bytes_made, 128);
    // A device that stops being served loses what it has waiting; its next
    // input starts afresh.
    feed(1);
    feed(1);
    feed(1);
    conditioner_leave(1, "recovering");
    EXPECT_EQ(pool_status().raw_bytes_dropped, 96);
    const Bytes b4 = feed(1);
    const Bytes b5 = feed(1);
    const Bytes b6 = feed(1);
    const Bytes b7 = feed(1);
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({b4, b5})), hash_of(cat({b6, b7}))}));
    EXPECT_EQ(log_text().find("mix"), std::string::npos) << log_text();
}

TEST_F(ConditionerTest, MixTakesSixtyFourBytesOfEveryDeviceInSlotOrder) {
    conditioner_start(ConditionMode::mix, 1);
    // Device 2 arrives first, then 0: both are in the mix from their first
    // block on, and each input is in slot order, 0 before 2.
    std::vector<Bytes> a, c;
    c.push_back(feed(2));
    a.push_back(feed(0));
    for (int i = 0; i < 7; ++i) c.push_back(feed(2));
    for (int i = 0; i < 2; ++i) a.push_back(feed(0));
    EXPECT_EQ(vnak_get_bytes_available(), 0);  // waits for device 0
    a.push_back(feed(0));
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], c[0], c[1]})), hash_of(cat({a[2], a[3], c[2], c[3]}))}));
    for (int i = 0; i < 4; ++i) a.push_back(feed(0));
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[4], a[5], c[4], c[5]})), hash_of(cat({a[6], a[7], c[6], c[7]}))}));
    const vnak_pool_status s = pool_status();
    EXPECT_EQ(s.condition_mode, VNAK_CONDITION_MIX);
    EXPECT_EQ(s.raw_bytes_per_byte, 4);
    EXPECT_EQ(s.raw_bytes_consumed, 512);
    EXPECT_EQ(s.pool_bytes_made, 128);
    EXPECT_NE(log_text().find("pts/42: Joined the mix; 1 device in the mix\n"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("pts/40: Joined the mix; 2 devices in the mix\n"), std::string::npos) << log_text();
}

TEST_F(ConditionerTest, MixWithOneDeviceEqualsSha256) {
    Bytes from_mix;
    Bytes from_sha256;
    for (const ConditionMode mode : {ConditionMode::mix, ConditionMode::sha256}) {
        random_[1] = std::mt19937(2);
        conditioner_start(mode, 1);
        for (int i = 0; i < 12; ++i) feed(1);
        (mode == ConditionMode::mix ? from_mix : from_sha256) = pool_bytes();
    }
    EXPECT_EQ(from_mix.size(), 192u);
    EXPECT_EQ(from_mix, from_sha256);
}

TEST_F(ConditionerTest, ADeviceThatLeavesTheMixStopsContributingAndNoLongerHoldsItUp) {
    conditioner_start(ConditionMode::mix, 1);  // one device may go on alone
    std::vector<Bytes> a, b;
    for (int i = 0; i < 4; ++i) {
        a.push_back(feed(0));
        b.push_back(feed(1));
    }
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], b[0], b[1]})), hash_of(cat({a[2], a[3], b[2], b[3]}))}));
    // Device 0 is ahead by two inputs and a half when device 1 fails.
    for (int i = 4; i < 9; ++i) a.push_back(feed(0));
    b.push_back(feed(1));
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    conditioner_leave(1, "health test failed");
    EXPECT_NE(log_text().find("pts/41: Left the mix (health test failed); 1 device in the mix\n"), std::string::npos)
        << log_text();
    // Device 0's waiting inputs go out at once, without device 1's bytes.
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[4], a[5]})), hash_of(cat({a[6], a[7]}))}));
    EXPECT_EQ(pool_status().raw_bytes_per_byte, 2);
    EXPECT_EQ(pool_status().raw_bytes_dropped, 32);  // b[4]
    for (int i = 9; i < 12; ++i) a.push_back(feed(0));
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[8], a[9]})), hash_of(cat({a[10], a[11]}))}));
    // Back after a new startup test: it joins again with its new bytes.
    std::vector<Bytes> b_new;
    for (int i = 12; i < 16; ++i) {
        b_new.push_back(feed(1));
        a.push_back(feed(0));
    }
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[12], a[13], b_new[0], b_new[1]})),
                                 hash_of(cat({a[14], a[15], b_new[2], b_new[3]}))}));
    // Leaving again while not in the mix is silent.
    conditioner_leave(2, "recovering");
    EXPECT_EQ(log_text().find("pts/42"), std::string::npos);
}

TEST_F(ConditionerTest, MixPoolsNothingWhileFewerDevicesThanItsMinimumAreInIt) {
    conditioner_start(ConditionMode::mix);  // the default minimum: 2
    // Device 0 alone: its blocks are wiped as they come, not kept for later.
    for (int i = 0; i < 5; ++i) feed(0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    vnak_pool_status s = pool_status();
    EXPECT_EQ(s.mix_devices, 1);
    EXPECT_EQ(s.mix_min, 2);
    EXPECT_EQ(s.raw_bytes_per_byte, 0);
    EXPECT_EQ(s.raw_bytes_dropped, 5 * 32);
    // Device 1 joins: every block from then on holds 64 bytes of each, device
    // 1's from its first block.
    std::vector<Bytes> a, b;
    for (int i = 0; i < 4; ++i) {
        b.push_back(feed(1));
        a.push_back(feed(0));
    }
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], b[0], b[1]})), hash_of(cat({a[2], a[3], b[2], b[3]}))}));
    s = pool_status();
    EXPECT_EQ(s.mix_devices, 2);
    EXPECT_EQ(s.raw_bytes_per_byte, 4);
    // Device 1 leaves with inputs half made: what both held is wiped, and
    // device 0 alone pools nothing again.
    for (int i = 0; i < 3; ++i) feed(0);
    feed(1);
    conditioner_leave(1, "port lost");
    for (int i = 0; i < 8; ++i) feed(0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    EXPECT_EQ(pool_status().raw_bytes_dropped, (5 + 4 + 8) * 32);
    EXPECT_EQ(pool_status().mix_devices, 1);
    // Back: the mix starts again from both devices' next bytes.
    a.clear();
    b.clear();
    for (int i = 0; i < 4; ++i) {
        b.push_back(feed(1));
        a.push_back(feed(0));
    }
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], b[0], b[1]})), hash_of(cat({a[2], a[3], b[2], b[3]}))}));
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "vornak: Mix waiting: 1 of 2 devices\n"), 2) << text;
    EXPECT_EQ(count_of(text, "Mix waiting"), 2) << text;

    // A minimum of 3: a line for each count short of it.
    conditioner_start(ConditionMode::mix, 3);
    feed(0);
    feed(1);
    for (int i = 0; i < 3; ++i) {
        feed(0);
        feed(1);
    }
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    const std::string more = log_text().substr(text.size());
    EXPECT_EQ(count_of(more, "vornak: Mix waiting: 1 of 3 devices\n"), 1) << more;
    EXPECT_EQ(count_of(more, "vornak: Mix waiting: 2 of 3 devices\n"), 1) << more;
    a.clear();
    b.clear();
    std::vector<Bytes> c;
    for (int i = 0; i < 4; ++i) {
        c.push_back(feed(2));
        a.push_back(feed(0));
        b.push_back(feed(1));
    }
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], b[0], b[1], c[0], c[1]})),
                                 hash_of(cat({a[2], a[3], b[2], b[3], c[2], c[3]}))}));
    EXPECT_EQ(pool_status().mix_min, 3);
    EXPECT_EQ(count_of(log_text(), "Mix waiting"), 4);
    // Other modes report no mix.
    conditioner_start(ConditionMode::sha256, 3);
    EXPECT_EQ(pool_status().mix_min, 0);
    EXPECT_EQ(pool_status().mix_devices, 0);
}

TEST_F(ConditionerTest, ADeviceFarAheadInTheMixHasItsNewestBlocksDropped) {
    conditioner_start(ConditionMode::mix, 1);  // device 1's first block is held until device 0 comes
    std::vector<Bytes> b = {feed(1)};
    std::vector<Bytes> a;
    for (int i = 0; i < kConditionQueueBlocks + 3; ++i) a.push_back(feed(0));
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    EXPECT_EQ(pool_status().raw_bytes_dropped, 3 * 32);
    const std::string text = log_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // two joins, one line for the drops
    EXPECT_NE(text.find("pts/40: Ahead of the other devices in the mix; its newest bytes are dropped\n"),
              std::string::npos) << text;
    for (int i = 0; i < 3; ++i) b.push_back(feed(1));
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a[0], a[1], b[0], b[1]})), hash_of(cat({a[2], a[3], b[2], b[3]}))}));
    // There is room again: device 0's next blocks queue behind its others.
    const Bytes a_next = feed(0);
    Bytes expected;
    for (int i = 4; i + 3 < kConditionQueueBlocks; i += 4) {
        Bytes in[4];
        for (Bytes& block : in) block = feed(1);
        expected = cat({expected, hash_of(cat({a[i], a[i + 1], in[0], in[1]})),
                        hash_of(cat({a[i + 2], a[i + 3], in[2], in[3]}))});
    }
    EXPECT_EQ(pool_bytes(), expected);
    const Bytes a_after[3] = {feed(0), feed(0), feed(0)};
    Bytes in[4];
    for (Bytes& block : in) block = feed(1);
    EXPECT_EQ(pool_bytes(), cat({hash_of(cat({a_next, a_after[0], in[0], in[1]})),
                                 hash_of(cat({a_after[1], a_after[2], in[2], in[3]}))}));
    EXPECT_EQ(pool_status().raw_bytes_dropped, 3 * 32);
}

}  // namespace

// A block is counted before it reaches the pool: a reader on another thread
// who has drawn bytes finds them all in pool_bytes_made, in every mode.
TEST_F(ConditionerTest, AReaderFindsEveryBlockItDrewCounted) {
    for (const ConditionMode mode : {ConditionMode::none, ConditionMode::sha256}) {
        SCOPED_TRACE(static_cast<int>(mode));
        conditioner_start(mode);
        const long long made_before = pool_status().pool_bytes_made;
        std::atomic<bool> fed{false};
        std::thread feeder([&] {
            for (int i = 0; i < 40000; ++i) feed(0);
            fed = true;
        });
        long long drawn = 0, short_counts = 0;
        unsigned char bytes[32];
        for (;;) {
            const bool done = fed.load();
            if (pool_take(bytes, sizeof bytes, 1)) {
                drawn += sizeof bytes;
                if (pool_status().pool_bytes_made - made_before < drawn) ++short_counts;
            } else if (done) {
                break;
            }
        }
        feeder.join();
        EXPECT_GT(drawn, 0);
        EXPECT_EQ(short_counts, 0) << "draws that found their bytes not yet counted, of " << drawn / 32;
    }
}
