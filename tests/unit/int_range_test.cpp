// Ranged integer draw: the bit cache of method 0 across calls, misses, the
// 2^32 range, wrap-around at the top of int, the remainder method, the calls
// that fetch nothing, a failing OS generator and concurrent callers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "library_internals.h"

namespace {

void push_bytes(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> padded = bytes;
    padded.resize((bytes.size() + 31) / 32 * 32, 0x00);
    for (std::size_t i = 0; i < padded.size(); i += 32) pool_push(padded.data() + i);
}

class IntRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empty pool, then use up whatever bits an earlier test left cached:
        // once the cache is empty, a one-bit draw has to fetch, which fails.
        pool_reset();
        for (int i = 0; i < 9; ++i) {
            int value = 1234;
            int flag = 0;
            if (vnak_get_int_range(&value, 0, 1, 0, 1, &flag) == 0) {
                ASSERT_EQ(value, 1234);
                return;
            }
        }
        FAIL() << "cache never ran dry";
    }
    void TearDown() override { pool_reset(); }

    // Method 0 draw from the pool only.
    static int draw(int low, int high, int* value, int* flag) {
        return vnak_get_int_range(value, low, high, 0, 1, flag);
    }
};

TEST_F(IntRangeTest, EmptyRangesFetchAndStoreNothing) {
    push_bytes({0xFF});
    const int ranges[][2] = {{5, 5}, {6, 5}, {INT_MAX, INT_MIN}, {0, -1}};
    for (const auto& range : ranges) {
        for (int method : {0, 1}) {
            int value = 77;
            int flag = 42;
            EXPECT_EQ(vnak_get_int_range(&value, range[0], range[1], method, 0, &flag), 0);
            EXPECT_EQ(value, 77);
            EXPECT_EQ(flag, 42);
        }
    }
    EXPECT_EQ(vnak_get_bytes_available(), 32);
}

TEST_F(IntRangeTest, CachedBitsCarryOverBetweenCalls) {
    push_bytes({0xB4, 0xE0});
    int value = 0;
    int flag = 0;
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // fetches 0xB4, bits 7..6
    EXPECT_EQ(value, 12);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(vnak_get_bytes_available(), 31);
    flag = 42;
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // bits 5..4, no fetch
    EXPECT_EQ(value, 13);
    EXPECT_EQ(flag, 42);
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // bits 3..2
    EXPECT_EQ(value, 11);
    EXPECT_EQ(vnak_get_bytes_available(), 31);

    // Two bits left (0, 0); a 5-bit range takes them as its top bits and the
    // top three bits of the next byte 0xE0 (1, 1, 1): 0b00111.
    ASSERT_EQ(draw(0, 31, &value, &flag), 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(vnak_get_bytes_available(), 30);
    flag = 42;
    ASSERT_EQ(draw(0, 31, &value, &flag), 1);  // the five bits left: 0
    EXPECT_EQ(value, 0);
    EXPECT_EQ(flag, 42);
    EXPECT_EQ(vnak_get_bytes_available(), 30);

    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // cache empty: fetches
    EXPECT_EQ(vnak_get_bytes_available(), 29);
}

TEST_F(IntRangeTest, OneBitRangeUsesEachByteFromTheTopBitDown) {
    push_bytes({0x96});  // 1001 0110
    const int expected[] = {1, 0, 0, 1, 0, 1, 1, 0};
    for (int bit : expected) {
        int value = -1;
        int flag = 0;
        ASSERT_EQ(draw(0, 1, &value, &flag), 1);
        EXPECT_EQ(value, bit);
    }
    EXPECT_EQ(vnak_get_bytes_available(), 31);
}

TEST_F(IntRangeTest, MissStoresTheOutOfRangeValue) {
    push_bytes({0xC0});  // 11 00 00 00
    int value = -1;
    int flag = 0;
    EXPECT_EQ(draw(0, 2, &value, &flag), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(draw(0, 2, &value, &flag), 1);
    EXPECT_EQ(value, 0);
}

TEST_F(IntRangeTest, WrapAroundAboveIntMaxIsAMiss) {
    // low = 2^31 - 6, R = 6, n = 3: A = 6 and 7 wrap below low.
    push_bytes({0xDD, 0x80});  // 110 111 01 | 1...
    const int low = INT_MAX - 5;
    int value = 0;
    int flag = 0;
    EXPECT_EQ(draw(low, INT_MAX, &value, &flag), 0);
    EXPECT_EQ(value, INT_MIN);
    EXPECT_EQ(draw(low, INT_MAX, &value, &flag), 0);
    EXPECT_EQ(value, INT_MIN + 1);
    EXPECT_EQ(draw(low, INT_MAX, &value, &flag), 1);  // 01 then 1: A = 3
    EXPECT_EQ(value, low + 3);
}

TEST_F(IntRangeTest, FullIntRange) {
    push_bytes({0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    int value = 0;
    int flag = 0;
    // Method 0: 32 bits, the first byte most significant.
    ASSERT_EQ(vnak_get_int_range(&value, INT_MIN, INT_MAX, 0, 1, &flag), 1);
    EXPECT_EQ(static_cast<std::uint32_t>(value), 0x92345678u);
    // Remainder: X = 0x0807060504030201, X mod 2^32 = 0x04030201.
    ASSERT_EQ(vnak_get_int_range(&value, INT_MIN, INT_MAX, 1, 1, &flag), 1);
    EXPECT_EQ(value, INT_MIN + 0x04030201);
    EXPECT_EQ(vnak_get_bytes_available(), 20);
}

TEST_F(IntRangeTest, RemainderMethod) {
    struct Case {
        int low, high, method;
        std::uint64_t x;
    };
    const Case cases[] = {
        {0, 9, 1, ~0ull},
        {-100, 100, 7, ~0ull},
        {-100, 100, -1, 0},
        {1, 2, 1, 0x8000000000000001ull},
        {INT_MIN, INT_MIN + 1, 1, 3},
        {INT_MAX - 1, INT_MAX, 1, 5},
        {-3, 1000003, 1, 0x0123456789ABCDEFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " x " << c.x);
        pool_reset();
        std::vector<unsigned char> bytes;
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<unsigned char>(c.x >> (8 * k)));
        push_bytes(bytes);
        const std::int64_t range = std::int64_t{c.high} - c.low + 1;
        int value = 0;
        int flag = 0;
        ASSERT_EQ(vnak_get_int_range(&value, c.low, c.high, c.method, 1, &flag), 1);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(value, c.low + static_cast<std::int64_t>(c.x % static_cast<std::uint64_t>(range)));
        EXPECT_EQ(vnak_get_bytes_available(), 24);
    }
    // From the fallback the value always lies within the range.
    pool_reset();
    for (int n = 0; n < 1000; ++n) {
        int value = 0;
        int flag = 1;
        ASSERT_EQ(vnak_get_int_range(&value, -7, 5, 1, 0, &flag), 1);
        ASSERT_GE(value, -7);
        ASSERT_LE(value, 5);
        EXPECT_EQ(flag, 0);
    }
}

TEST_F(IntRangeTest, RemainderMethodLeavesTheCacheAlone) {
    push_bytes({0xB4});
    int value = 0;
    int flag = 0;
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // bits 7..6 of 0xB4, six left
    EXPECT_EQ(value, 12);
    std::vector<unsigned char> rest(31);
    ASSERT_EQ(vnak_get_bytes(rest.data(), 31, 1, &flag), 31);

    // Short pool: result 0, value untouched.
    value = 55;
    EXPECT_EQ(vnak_get_int_range(&value, 0, 100, 1, 1, &flag), 0);
    EXPECT_EQ(value, 55);
    EXPECT_EQ(flag, 0);
    // A successful remainder draw neither.
    push_bytes({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(vnak_get_int_range(&value, 0, 100, 1, 1, &flag), 1);
    // The cache still holds bits 5..0 of 0xB4.
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);
    EXPECT_EQ(value, 13);
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);
    EXPECT_EQ(value, 11);
}

TEST_F(IntRangeTest, FailedFetchLosesTheBitsTakenSoFar) {
    push_bytes({0xB7});  // 10 11 01 11
    std::vector<unsigned char> rest(31);
    int value = 0;
    int flag = 0;
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);
    ASSERT_EQ(draw(10, 13, &value, &flag), 1);  // bits 1..0 (1, 1) left
    ASSERT_EQ(vnak_get_bytes(rest.data(), 31, 1, &flag), 31);

    value = 55;
    EXPECT_EQ(draw(0, 31, &value, &flag), 0);  // needs 5 bits, pool empty
    EXPECT_EQ(value, 55);
    EXPECT_EQ(flag, 0);
    push_bytes({0x00});
    ASSERT_EQ(draw(0, 1, &value, &flag), 1);  // bit 7 of the new byte
    EXPECT_EQ(value, 0);
    EXPECT_EQ(vnak_get_bytes_available(), 31);
}

// With the pool empty and the OS generator failing, both methods fail with
// nothing stored.
TEST_F(IntRangeTest, FailingGeneratorStoresNothing) {
    platform::set_random_fill_hook([](unsigned char*, std::size_t) { return false; });
    for (int method : {0, 1}) {
        int value = 77;
        int flag = 1;
        EXPECT_EQ(vnak_get_int_range(&value, 0, 1000, method, 0, &flag), 0) << method;
        EXPECT_EQ(value, 77);
        EXPECT_EQ(flag, 0);
    }
    platform::set_random_fill_hook(nullptr);
}

// Method 0 from several threads at once: every call takes its bits from the
// shared cache under the range lock, so one-bit draws use exactly one pool
// byte per eight calls and every bit of the pool comes out exactly once
// (the ones and zeros of each byte are counted).
TEST_F(IntRangeTest, ConcurrentCallersShareTheBitCacheWithoutLosingBits) {
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 8 * 32 * 16;  // 16 blocks of bits per thread
    constexpr int kBlocks = kThreads * 16;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kBlocks) * 32);
    long long expected_ones = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        bytes[k] = static_cast<unsigned char>((k * 37 + 11) & 0xFF);
        for (int b = 0; b < 8; ++b) expected_ones += (bytes[k] >> b) & 1;
    }
    push_bytes(bytes);

    std::vector<long long> ones(kThreads, 0);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                int value = -1;
                int flag = 0;
                if (vnak_get_int_range(&value, 0, 1, 0, 1, &flag) != 1) {
                    ++failures[t];
                } else {
                    ones[t] += value;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    long long total_ones = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        total_ones += ones[t];
    }
    EXPECT_EQ(total_ones, expected_ones);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
}

}  // namespace
