// Entropy pool: takes, the fallback, the ring's wrap and overwrite, argument
// limits and exclusion between the producer and concurrent takers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "library_internals.h"

namespace {

// Block b of a numbered sequence: its number in the first four bytes, the
// rest derived from it and the position, so that order and origin are
// checkable.
void numbered_block(int b, unsigned char* block) {
    for (int j = 0; j < 4; ++j) block[j] = static_cast<unsigned char>((b >> (8 * j)) & 0xFF);
    for (int j = 4; j < 32; ++j) {
        block[j] = static_cast<unsigned char>((j * 11 + b * 3) & 0xFF);
    }
}

void push_numbered(int first, int count) {
    unsigned char block[32];
    for (int b = first; b < first + count; ++b) {
        numbered_block(b, block);
        pool_push(block);
    }
}

std::vector<unsigned char> numbered_bytes(int first, int count) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * 32);
    for (int b = 0; b < count; ++b) {
        numbered_block(first + b, bytes.data() + static_cast<std::size_t>(b) * 32);
    }
    return bytes;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { pool_reset(); }
    void TearDown() override { pool_reset(); }
};

TEST_F(PoolTest, TakesAreServedOldestFirstAndEmptyThePool) {
    push_numbered(0, 4);  // 128 bytes
    EXPECT_EQ(vnak_get_bytes_available(), 128);
    const std::vector<unsigned char> expected = numbered_bytes(0, 4);

    std::vector<unsigned char> out(128, 0xEE);
    int flag = 7;
    ASSERT_EQ(vnak_get_bytes(out.data(), 10, 1, &flag), 10);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(vnak_get_bytes_available(), 118);
    ASSERT_EQ(vnak_get_bytes(out.data() + 10, 118, 1, &flag), 118);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(vnak_get_bytes_available(), 0);

    unsigned char more[1] = {0x5A};
    EXPECT_EQ(vnak_get_bytes(more, 1, 1, &flag), 0);
    EXPECT_EQ(more[0], 0x5A);
    EXPECT_EQ(flag, 0);
}

TEST_F(PoolTest, ShortDeviceOnlyTakeTakesNothing) {
    push_numbered(0, 4);
    std::vector<unsigned char> out(129, 0xAA);
    int flag = 1;
    EXPECT_EQ(vnak_get_bytes(out.data(), 129, 1, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out, std::vector<unsigned char>(129, 0xAA));
    EXPECT_EQ(vnak_get_bytes_available(), 128);

    ASSERT_EQ(vnak_get_bytes(out.data(), 128, 1, &flag), 128);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, numbered_bytes(0, 4).begin()));
}

TEST_F(PoolTest, ShortTakeWithFallbackComesWhollyFromTheGeneratorAndLeavesThePool) {
    push_numbered(0, 4);
    const std::vector<unsigned char> pooled = numbered_bytes(0, 4);
    std::vector<unsigned char> out(129, 0xAA);
    int flag = 1;
    EXPECT_EQ(vnak_get_bytes(out.data(), 129, 0, &flag), 129);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(vnak_get_bytes_available(), 128);
    // Not the pooled bytes (the generator matching 128 of them is out of the
    // question), and the whole request was written.
    EXPECT_FALSE(std::equal(pooled.begin(), pooled.end(), out.begin()));
    EXPECT_NE(out, std::vector<unsigned char>(129, 0xAA));

    std::vector<unsigned char> rest(128);
    ASSERT_EQ(vnak_get_bytes(rest.data(), 128, 1, &flag), 128);
    EXPECT_EQ(rest, pooled);
}

TEST_F(PoolTest, PushAndTakeWrapAtTheRingsEnd) {
    g_pool.write_position = kPoolBytes - 12;
    unsigned char block[32];
    for (int j = 0; j < 32; ++j) block[j] = static_cast<unsigned char>(0x40 + j);
    pool_push(block);
    EXPECT_EQ(g_pool.write_position, 20);
    EXPECT_EQ(vnak_get_bytes_available(), 32);
    EXPECT_EQ(std::memcmp(g_pool.ring + kPoolBytes - 12, block, 12), 0);
    EXPECT_EQ(std::memcmp(g_pool.ring, block + 12, 20), 0);

    unsigned char out[32] = {};
    int flag = 0;
    ASSERT_EQ(vnak_get_bytes(out, 32, 1, &flag), 32);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(std::memcmp(out, block, 32), 0);
}

TEST_F(PoolTest, FullPoolOverwritesTheOldestBytes) {
    constexpr int kBlocks = kPoolBytes / 32;
    push_numbered(0, kBlocks + 1);  // one block more than the ring holds
    EXPECT_EQ(vnak_get_bytes_available(), kPoolBytes);

    std::vector<unsigned char> out(kPoolBytes);
    int flag = 0;
    ASSERT_EQ(vnak_get_bytes(out.data(), kPoolBytes, 1, &flag), kPoolBytes);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out, numbered_bytes(1, kBlocks));  // block 0 was overwritten
    EXPECT_EQ(vnak_get_bytes_available(), 0);
}

TEST_F(PoolTest, LengthLimits) {
    struct Case {
        int length;
        int device_only;
        bool fill_pool;
        int result;
        int flag;
    };
    const Case cases[] = {
        {0, 0, false, -1, 0},
        {0, 1, false, -1, 0},
        {-1, 0, false, -1, 0},
        {-1, 1, false, -1, 0},
        {INT32_MIN, 0, false, -1, 0},
        {kPoolBytes + 1, 1, true, -1, 0},
        {kPoolBytes + 1, 0, true, kPoolBytes + 1, 0},  // generator; pool kept
        {kPoolBytes, 1, false, 0, 0},
        {kPoolBytes, 1, true, kPoolBytes, 1},
        {kPoolBytes, 0, true, kPoolBytes, 1},
    };
    std::vector<unsigned char> out(kPoolBytes + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " device_only " << c.device_only
                                        << " full " << c.fill_pool);
        pool_reset();
        if (c.fill_pool) push_numbered(0, kPoolBytes / 32);
        const int before = vnak_get_bytes_available();
        int flag = 9;
        EXPECT_EQ(vnak_get_bytes(out.data(), c.length, c.device_only, &flag), c.result);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(vnak_get_bytes_available(), c.flag == 1 ? before - c.length : before);
    }
}

TEST_F(PoolTest, NullPointers) {
    push_numbered(0, 2);
    int flag = 1;
    EXPECT_EQ(vnak_get_bytes(nullptr, 32, 1, &flag), -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(vnak_get_bytes_available(), 64);
    // Without an out-flag the draw still works.
    unsigned char out[32];
    EXPECT_EQ(vnak_get_bytes(out, 32, 1, nullptr), 32);
    EXPECT_EQ(vnak_get_bytes(out, 33, 1, nullptr), 0);
    EXPECT_EQ(vnak_get_bytes(out, 32, 0, nullptr), 32);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
}

TEST_F(PoolTest, ResetEmptiesThePool) {
    push_numbered(0, 3);
    pool_reset();
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    EXPECT_EQ(g_pool.write_position, 0);
    push_numbered(10, 1);
    unsigned char out[32];
    int flag = 0;
    ASSERT_EQ(vnak_get_bytes(out, 32, 1, &flag), 32);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 32), numbered_bytes(10, 1));
}

// One producer pushes numbered blocks (never more than the ring holds, so no
// block may be lost) for 1.5 s while several takers take whole blocks. If a take ever
// overlapped a push or another take, the accounting breaks: a block is torn,
// delivered twice, skipped, out of order, or invented.
TEST(PoolConcurrency, EveryPushedBlockIsDeliveredOnceIntactAndInOrder) {
    pool_reset();
    constexpr int kTotal = 1000000;  // or as many as 1.5 s allow
    constexpr int kTakers = 3;
    std::atomic<bool> producer_done{false};
    std::atomic<int> delivered{0};
    int pushed = 0;

    std::thread producer([&] {
        unsigned char block[32];
        int burst = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int b = 0; b < kTotal; ++b) {
            // Keep the ring from overflowing: only the producer raises the count.
            while (vnak_get_bytes_available() > kPoolBytes - 32) std::this_thread::yield();
            numbered_block(b, block);
            pool_push(block);
            pushed = b + 1;
            // Bursts of 1 to 64 pushes with short pauses between them.
            if (--burst == 0) {
                if (std::chrono::steady_clock::now() > deadline) break;
                burst = 1 + static_cast<int>((static_cast<unsigned>(b) * 2654435761u) >> 26);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        producer_done.store(true);
    });

    struct Taken {
        int first;
        int count;
    };
    std::vector<std::vector<Taken>> taken(kTakers);
    std::vector<int> faults(kTakers, 0);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&, t] {
            unsigned char out[32 * 3];
            unsigned char expected[32];
            int want = 1 + t % 3;
            const int device_only = t % 2;  // half of them may fall back
            for (;;) {
                int flag = -1;
                const int got = vnak_get_bytes(out, want * 32, device_only, &flag);
                if (got == want * 32 && flag == 1) {
                    const int first = out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24);
                    int ok = 1;
                    for (int k = 0; k < want; ++k) {
                        numbered_block(first + k, expected);
                        if (std::memcmp(out + 32 * k, expected, 32) != 0) ok = 0;
                    }
                    if (!ok) ++faults[t];
                    taken[t].push_back({first, want});
                    delivered.fetch_add(want);
                    want = 1 + t % 3;
                } else if (got == want * 32 && flag == 0 && device_only == 0) {
                    // Served by the generator: the pool held too few bytes.
                    std::this_thread::yield();
                } else if (got == 0 && device_only == 1) {
                    want = 1;  // the rest may be fewer than `want` blocks
                    std::this_thread::yield();
                } else {
                    ++faults[t];
                }
                if (producer_done.load() && vnak_get_bytes_available() < 32) break;
            }
        });
    }
    producer.join();
    for (std::thread& taker : takers) taker.join();

    for (int t = 0; t < kTakers; ++t) EXPECT_EQ(faults[t], 0) << "taker " << t;
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    EXPECT_EQ(delivered.load(), pushed);

    std::vector<Taken> all;
    for (const auto& list : taken) {
        // Each taker sees its blocks in increasing order.
        for (std::size_t i = 1; i < list.size(); ++i) {
            EXPECT_GT(list[i].first, list[i - 1].first);
        }
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end(), [](const Taken& a, const Taken& b) { return a.first < b.first; });
    int next = 0;
    for (const Taken& take : all) {
        ASSERT_EQ(take.first, next) << "block skipped or delivered twice";
        next += take.count;
    }
    EXPECT_EQ(next, pushed);
    pool_reset();
}

}  // namespace
