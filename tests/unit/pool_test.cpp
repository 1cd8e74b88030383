// Entropy pool: takes, the fallback (outside the pool, and failing cleanly
// when the OS generator fails), the pool counters, the ring's wrap and
// overwrite, argument limits and exclusion between the producer and
// concurrent takers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "host/status.h"
#include "library_internals.h"
#include "vornak_c.h"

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

// OS generator stand-ins for the fallback.
bool failing_generator(unsigned char* out, std::size_t count) {
    std::memset(out, 0xA5, count / 2);  // a part filled before the failure
    return false;
}

std::atomic<bool> g_generator_entered{false};
std::atomic<bool> g_generator_release{false};

// Blocks until released (or a generous deadline), then fills with 0x3C.
bool blocking_generator(unsigned char* out, std::size_t count) {
    g_generator_entered.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_generator_release.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::memset(out, 0x3C, count);
    return true;
}

struct GeneratorHook {
    explicit GeneratorHook(platform::RandomFillHook hook) { platform::set_random_fill_hook(hook); }
    ~GeneratorHook() { platform::set_random_fill_hook(nullptr); }
};

TEST_F(PoolTest, FailingGeneratorMakesTheFallbackDeliverNothing) {
    const GeneratorHook hook(failing_generator);
    push_numbered(0, 1);
    struct Case {
        int length;
    };
    for (const Case c : {Case{33}, Case{kPoolBytes + 1}}) {
        SCOPED_TRACE(c.length);
        std::vector<unsigned char> out(static_cast<std::size_t>(c.length), 0xEE);
        int flag = 1;
        EXPECT_EQ(vnak_get_bytes(out.data(), c.length, 0, &flag), 0);
        EXPECT_EQ(flag, 0);
        // Neither the generator's part-fill nor anything else that could pass
        // for random bytes is left behind.
        EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0));
    }
    // The pool is untouched and still serves.
    EXPECT_EQ(vnak_get_bytes_available(), 32);
    unsigned char out[32];
    int flag = 0;
    ASSERT_EQ(vnak_get_bytes(out, 32, 0, &flag), 32);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 32), numbered_bytes(0, 1));
}

// While the fallback waits in the OS generator, the producer pushes and other
// takes are served: the fallback holds neither the pool nor the take lock.
TEST_F(PoolTest, FallbackRunsOutsideThePool) {
    g_generator_entered.store(false);
    g_generator_release.store(false);
    const GeneratorHook hook(blocking_generator);
    push_numbered(0, 1);

    std::vector<unsigned char> fallback_out(64, 0xEE);
    int fallback_flag = 1;
    int fallback_result = -5;
    std::thread fallback([&] {
        fallback_result = vnak_get_bytes(fallback_out.data(), 64, 0, &fallback_flag);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_generator_entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_generator_entered.load());

    std::atomic<bool> others_done{false};
    std::vector<unsigned char> taken(64);
    int take_result = -5;
    std::thread others([&] {
        push_numbered(1, 1);  // would spin forever if the fallback held the pool
        int flag = 0;
        take_result = vnak_get_bytes(taken.data(), 64, 1, &flag);
        others_done.store(true);
    });
    while (!others_done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool done_while_generating = others_done.load();
    g_generator_release.store(true);
    others.join();
    fallback.join();

    EXPECT_TRUE(done_while_generating) << "push or take waited for the fallback";
    EXPECT_EQ(take_result, 64);
    EXPECT_EQ(taken, numbered_bytes(0, 2));
    EXPECT_EQ(fallback_result, 64);
    EXPECT_EQ(fallback_flag, 0);
    EXPECT_EQ(fallback_out, std::vector<unsigned char>(64, 0x3C));
    EXPECT_EQ(vnak_get_bytes_available(), 0);
}

// Each call moves the pool counters by exactly what it took and where from.
TEST_F(PoolTest, CountersFollowTheDraws) {
    struct Counts {
        long long device, fallback_bytes, fallback_calls, refusals;
    };
    const auto now = [] {
        return Counts{status::g_pool_counters.device_bytes_served.load(),
                      status::g_pool_counters.fallback_bytes_served.load(),
                      status::g_pool_counters.fallback_requests.load(),
                      status::g_pool_counters.device_only_refusals.load()};
    };
    struct Case {
        const char* what;
        int length;
        int device_only;
        bool generator_fails;
        Counts delta;
    };
    // The pool holds 100 bytes before each case.
    const Case cases[] = {
        {"served from the pool", 100, 1, false, {100, 0, 0, 0}},
        {"served from the pool, fallback allowed", 40, 0, false, {40, 0, 0, 0}},
        {"device-only, too few bytes", 101, 1, false, {0, 0, 0, 1}},
        {"fallback", 101, 0, false, {0, 101, 1, 0}},
        {"fallback, generator fails", 101, 0, true, {0, 0, 1, 0}},
        {"out of range", 0, 0, false, {0, 0, 0, 0}},
        {"device-only, over the pool's size", kPoolBytes + 1, 1, false, {0, 0, 0, 0}},
    };
    std::vector<unsigned char> out(kPoolBytes + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pool_reset();
        push_numbered(0, 3);
        unsigned char block[32] = {};
        pool_push(block);
        ASSERT_EQ(vnak_get_bytes(out.data(), 28, 1, nullptr), 28);  // leaves 100
        const Counts before = now();
        platform::set_random_fill_hook(c.generator_fails ? failing_generator : nullptr);
        vnak_get_bytes(out.data(), c.length, c.device_only, nullptr);
        platform::set_random_fill_hook(nullptr);
        const Counts after = now();
        EXPECT_EQ(after.device - before.device, c.delta.device);
        EXPECT_EQ(after.fallback_bytes - before.fallback_bytes, c.delta.fallback_bytes);
        EXPECT_EQ(after.fallback_calls - before.fallback_calls, c.delta.fallback_calls);
        EXPECT_EQ(after.refusals - before.refusals, c.delta.refusals);
    }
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
// delivered twice, skipped, out of order, or invented. The pool counters,
// updated under the take lock without locked instructions, must match what
// the takers saw.
// Threads get the take slots in turn, and the turn goes on past the points
// where a counter of all threads ever started would wrap (signed, then
// unsigned): every slot handed out is one of the 16, in turn.
TEST(PoolTakeSlots, TurnsGoOnInRangeAcrossACountersWrap) {
    for (const unsigned turn : {0u, 0x7FFFFFFFu - 2, 0xFFFFFFFFu - 2}) {
        SCOPED_TRACE(turn);
        set_take_slot_turn(turn);
        int previous = first_take_slot_of_new_thread();
        EXPECT_EQ(previous, static_cast<int>(turn % 16));
        for (int k = 0; k < 40; ++k) {
            const int slot = first_take_slot_of_new_thread();
            ASSERT_GE(slot, 0);
            ASSERT_LT(slot, 16);
            EXPECT_EQ(slot, (previous + 1) % 16);
            previous = slot;
        }
    }
    set_take_slot_turn(0);
}

TEST(PoolConcurrency, EveryPushedBlockIsDeliveredOnceIntactAndInOrder) {
    pool_reset();
    constexpr int kTotal = 1000000;  // or as many as 1.5 s allow
    constexpr int kTakers = 3;
    std::atomic<bool> producer_done{false};
    std::atomic<int> delivered{0};
    std::atomic<long long> fallbacks{0};
    std::atomic<long long> fallback_bytes{0};
    std::atomic<long long> refusals{0};
    int pushed = 0;
    const long long device_before = status::g_pool_counters.device_bytes_served.load();
    const long long fallback_before = status::g_pool_counters.fallback_requests.load();
    const long long fallback_bytes_before = status::g_pool_counters.fallback_bytes_served.load();
    const long long refusals_before = status::g_pool_counters.device_only_refusals.load();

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
                    fallbacks.fetch_add(1);
                    fallback_bytes.fetch_add(want * 32);
                    std::this_thread::yield();
                } else if (got == 0 && device_only == 1) {
                    want = 1;  // the rest may be fewer than `want` blocks
                    refusals.fetch_add(1);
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
    EXPECT_EQ(status::g_pool_counters.device_bytes_served.load() - device_before, 32LL * pushed);
    EXPECT_EQ(status::g_pool_counters.fallback_requests.load() - fallback_before, fallbacks.load());
    EXPECT_EQ(status::g_pool_counters.fallback_bytes_served.load() - fallback_bytes_before,
              fallback_bytes.load());
    EXPECT_EQ(status::g_pool_counters.device_only_refusals.load() - refusals_before, refusals.load());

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

// Many threads taking 4 bytes at a time while one producer pushes numbered
// 4-byte words: the small takes are served by whichever thread holds the take
// lock, into per-thread slots. Every word must come out exactly once, whole,
// and in increasing order within each thread.
TEST(PoolConcurrency, SmallTakesFromManyThreadsDeliverEveryWordOnce) {
    pool_reset();
    constexpr int kThreads = 12;
    constexpr std::uint32_t kBlocks = 20000;
    std::atomic<bool> producer_done{false};
    std::thread producer([&] {
        unsigned char block[32];
        for (std::uint32_t b = 0; b < kBlocks; ++b) {
            while (vnak_get_bytes_available() > kPoolBytes - 32) std::this_thread::yield();
            for (std::uint32_t w = 0; w < 8; ++w) {
                const std::uint32_t word = b * 8 + w;
                std::memcpy(block + 4 * w, &word, 4);
            }
            pool_push(block);
        }
        producer_done.store(true);
    });
    std::vector<std::vector<std::uint32_t>> words(kThreads);
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; ++t) {
        takers.emplace_back([&, t] {
            for (;;) {
                unsigned char out[4];
                int flag = -1;
                const int got = vnak_get_bytes(out, 4, 1, &flag);
                if (got == 4 && flag == 1) {
                    std::uint32_t word;
                    std::memcpy(&word, out, 4);
                    words[t].push_back(word);
                } else if (got != 0 || flag != 0) {
                    ++faults[t];
                } else if (producer_done.load() && vnak_get_bytes_available() == 0) {
                    break;
                }
            }
        });
    }
    producer.join();
    for (std::thread& taker : takers) taker.join();

    std::vector<std::uint32_t> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(faults[t], 0) << "taker " << t;
        EXPECT_TRUE(std::is_sorted(words[t].begin(), words[t].end())) << "taker " << t;
        all.insert(all.end(), words[t].begin(), words[t].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{kBlocks} * 8);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], i) << "word lost, torn or delivered twice";
    }
    pool_reset();
}

}  // namespace

// The waiting read: readers asleep on an empty pool are woken by the pushes
// (a minute's limit, never reached), each returns what it took, and no
// block goes to two of them. A wait with nothing coming ends at its limit.
TEST_F(PoolTest, WaitingReadersAreWokenByPushesAndShareNoBlock) {
    constexpr int kReaders = 4;
    std::vector<std::vector<unsigned char>> taken(kReaders);
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            unsigned char out[32];
            started.fetch_add(1);
            int from_device = 0;
            const int got = vornak_read(out, sizeof out, 1, 60000, &from_device);
            if (got > 0 && from_device == 1) taken[r].assign(out, out + got);
        });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    for (int b = 0; b < kReaders; ++b) push_numbered(b, 1);
    for (std::thread& reader : readers) reader.join();

    std::vector<unsigned char> all;
    for (const auto& bytes : taken) {
        EXPECT_EQ(bytes.size() % 32, 0u);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kReaders) * 32);
    std::vector<int> numbers;
    for (std::size_t at = 0; at < all.size(); at += 32) numbers.push_back(all[at]);
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));

    // Nothing comes: the wait ends at its limit and the read returns nothing.
    EXPECT_FALSE(pool_wait(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    unsigned char out[32];
    int from_device = -1;
    EXPECT_EQ(vornak_read(out, sizeof out, 1, 20, &from_device), 0);
    EXPECT_EQ(from_device, 0);
    push_numbered(7, 1);
    EXPECT_TRUE(pool_wait(32, std::chrono::steady_clock::now()));
}

// What the pool status counts when an empty pool cannot serve: a device-only
// request refused at once is one refusal; a waiting read whose time ran out
// is none (its caller chose the wait and may ask again: a program that waits
// in slices to look at a stop flag would count one a slice); a request the
// OS generator serves is a fallback request.
TEST_F(PoolTest, RefusalsAreRequestsRefusedAtOnce) {
    struct Case {
        const char* what;
        bool read;  // vornak_read, else vnak_get_bytes
        int device_only;
        int timeout_ms;
        int returned;
        long long refusals, fallbacks;
    };
    const Case cases[] = {
        {"waiting read, its time ran out", true, 1, 30, 0, 0, 0},
        {"waiting read, time ran out again", true, 1, 1, 0, 0, 0},
        {"read without a wait", true, 1, 0, 0, 1, 0},
        {"device-only draw", false, 1, 0, 0, 1, 0},
        {"read with fallback", true, 0, 0, 32, 0, 1},
        {"draw with fallback", false, 0, 0, 32, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long refusals = status::g_pool_counters.device_only_refusals.load();
        const long long fallbacks = status::g_pool_counters.fallback_requests.load();
        unsigned char out[32];
        int from_device = -1;
        const int got = c.read ? vornak_read(out, sizeof out, c.device_only, c.timeout_ms, &from_device)
                               : vnak_get_bytes(out, sizeof out, c.device_only, &from_device);
        EXPECT_EQ(got, c.returned);
        EXPECT_EQ(from_device, 0);
        EXPECT_EQ(status::g_pool_counters.device_only_refusals.load() - refusals, c.refusals);
        EXPECT_EQ(status::g_pool_counters.fallback_requests.load() - fallbacks, c.fallbacks);
    }
}
