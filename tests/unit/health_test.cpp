// Health tests of the device plaintext: each test trips on its fault and not
// just below it, the startup hold releases exactly the tested bytes in order,
// failures release nothing, reset starts over, a good source raises nothing,
// and the adaptive proportion cutoff is the binomial tail's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "../../emulator/generator.h"
#include "core/health.h"
#include "core/health_bytes.h"

namespace {

// The emulator's generator (xoshiro256** seeded through splitmix64), a fast
// good source, with a bounded draw.
class Xoshiro : public emulator::detail::Generator {
public:
    using Generator::Generator;
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

constexpr std::size_t kBlock = kHealthBlockBytes;
constexpr int kStartupBytes = kHealthStartupBlocks * kHealthBlockBytes;

void collect(const unsigned char* block32, void* context) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), block32, block32 + kBlock);
}

// Good bytes of `blocks` blocks from a fixed seed.
std::vector<unsigned char> good_stream(int blocks, std::uint64_t seed = 1) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(blocks) * kBlock);
    Xoshiro rng(seed);
    rng.fill(bytes.data(), bytes.size());
    return bytes;
}

// Feeds `stream` block by block. Returns the index of the first block that
// failed (-1: none) with its failure, and checks that every later block is
// refused with the same failure.
struct FeedResult {
    int failed_block = -1;
    HealthFailure failure = HealthFailure::none;
};

FeedResult feed(HealthMonitor& monitor, const std::vector<unsigned char>& stream,
                std::vector<unsigned char>& released) {
    FeedResult result;
    for (std::size_t b = 0; b * kBlock < stream.size(); ++b) {
        const HealthFailure f = monitor.submit(stream.data() + b * kBlock, collect, &released);
        if (result.failed_block < 0 && f != HealthFailure::none) {
            result.failed_block = static_cast<int>(b);
            result.failure = f;
        } else if (result.failed_block >= 0) {
            EXPECT_EQ(f, result.failure) << "block " << b << " after the failure";
        }
    }
    return result;
}

// What must have been released when the stream's first failure is at
// `failed_block` (-1: none): every block before it once the startup test has
// passed, nothing while it was still being held.
std::vector<unsigned char> expected_release(const std::vector<unsigned char>& stream, int failed_block) {
    const std::size_t end = failed_block < 0 ? stream.size() : static_cast<std::size_t>(failed_block) * kBlock;
    if (end < static_cast<std::size_t>(kStartupBytes)) {
        return {};
    }
    return std::vector<unsigned char>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
}

TEST(HealthFailureText, NamesEachTestAsTheLogLineSaysIt) {
    EXPECT_STREQ(health_failure_text(HealthFailure::repetition_count), "repetition count");
    EXPECT_STREQ(health_failure_text(HealthFailure::adaptive_proportion), "adaptive proportion");
    EXPECT_STREQ(health_failure_text(HealthFailure::repeated_block), "repeated block");
}

// ---- Repetition count --------------------------------------------------------------

struct RunCase {
    int start;   // first byte of the run in the stream
    int length;  // identical bytes
};

TEST(HealthRepetitionCount, SixIdenticalBytesFailFiveDoNot) {
    const RunCase cases[] = {
        {0, 5},    {0, 6},     // the first bytes after a reset
        {500, 5},  {500, 6},   // during the startup hold
        {1100, 5}, {1100, 6},  // inside a block
        {1120, 5}, {1120, 6},  // at a block's start
        {1147, 5}, {1146, 6},  // ending on a block's last byte
        {1148, 5}, {1147, 6},  // ending on the next block's first byte
        {1150, 5}, {1150, 6},  // across a block boundary
        {1280, 64},            // two constant blocks
    };
    for (const RunCase& c : cases) {
        for (const int value : {0x00, 0xA7, 0xFF}) {
            SCOPED_TRACE(::testing::Message() << "run of " << c.length << " at " << c.start
                                              << " value " << value);
            std::vector<unsigned char> stream = good_stream(48);
            for (int i = c.start; i < c.start + c.length; ++i) stream[i] = static_cast<unsigned char>(value);
            if (c.start > 0 && stream[c.start - 1] == value) stream[c.start - 1] ^= 0x55;
            if (stream[c.start + c.length] == value) stream[c.start + c.length] ^= 0x55;

            HealthMonitor monitor;
            std::vector<unsigned char> released;
            const FeedResult r = feed(monitor, stream, released);
            const int expected_block = c.length >= 6 ? (c.start + 5) / static_cast<int>(kBlock) : -1;
            EXPECT_EQ(r.failed_block, expected_block);
            if (expected_block >= 0) {
                EXPECT_EQ(r.failure, HealthFailure::repetition_count);
            }
            EXPECT_EQ(released, expected_release(stream, r.failed_block));
        }
    }
}

// ---- Adaptive proportion -----------------------------------------------------------

// The stream with window `window`'s first byte A occurring `count` times in
// that window (itself included), the extra ones spread out; other windows
// are left as generated.
void set_window_count(std::vector<unsigned char>& stream, int window, int count) {
    const std::size_t first = static_cast<std::size_t>(window) * kHealthAptWindow;
    const unsigned char a = stream[first];
    for (std::size_t i = first + 1; i < first + kHealthAptWindow; ++i) {
        if (stream[i] == a) stream[i] = static_cast<unsigned char>(a ^ 0x01);
    }
    for (int k = 1; k < count; ++k) {
        stream[first + 7 + static_cast<std::size_t>(k) * 21] = a;
    }
}

// Stream index of the n-th occurrence (1-based, A itself the first) that
// set_window_count placed.
std::size_t occurrence_index(int window, int n) {
    return static_cast<std::size_t>(window) * kHealthAptWindow + (n == 1 ? 0 : 7 + (n - 1) * 21);
}

TEST(HealthAdaptiveProportion, WindowFailsAtTheCutoffNotBelow) {
    for (const int window : {0, 2}) {  // during the startup hold; after it
        for (const int count : {kHealthAptCutoff - 1, kHealthAptCutoff, kHealthAptCutoff + 3}) {
            SCOPED_TRACE(::testing::Message() << "window " << window << " count " << count);
            std::vector<unsigned char> stream = good_stream(64);
            set_window_count(stream, window, count);
            HealthMonitor monitor;
            std::vector<unsigned char> released;
            const FeedResult r = feed(monitor, stream, released);
            if (count < kHealthAptCutoff) {
                EXPECT_EQ(r.failed_block, -1);
            } else {
                EXPECT_EQ(r.failure, HealthFailure::adaptive_proportion);
                EXPECT_EQ(r.failed_block,
                          static_cast<int>(occurrence_index(window, kHealthAptCutoff) / kBlock));
            }
            EXPECT_EQ(released, expected_release(stream, r.failed_block));
        }
    }
}

TEST(HealthAdaptiveProportion, CountsStartAgainWithEachWindow) {
    // Windows 2 and 3 both have A = the same value just below the cutoff:
    // together far above it, each on its own not.
    std::vector<unsigned char> stream = good_stream(64);
    set_window_count(stream, 2, kHealthAptCutoff - 1);
    stream[3 * kHealthAptWindow] = stream[2 * kHealthAptWindow];
    set_window_count(stream, 3, kHealthAptCutoff - 1);
    HealthMonitor monitor;
    std::vector<unsigned char> released;
    EXPECT_EQ(feed(monitor, stream, released).failed_block, -1);
    EXPECT_EQ(released, stream);
}

// The cutoff is the smallest C for which a window's count B = 1 + Bin(511,
// 2^-8) (the first byte counts itself) reaches C with probability at most
// 2^-40; the tail routine is checked against the published cutoff 13 of the
// same test at 2^-20 in its textbook form, Bin(512, 2^-8) >= C.
long double binomial_tail(int n, long double p, int c) {  // P(Bin(n, p) >= c)
    long double term = std::pow(1.0L - p, static_cast<long double>(n));  // k = 0
    long double tail = 0;
    for (int k = 0; k <= n; ++k) {
        if (k >= c) tail += term;
        term *= static_cast<long double>(n - k) / static_cast<long double>(k + 1) * p / (1.0L - p);
    }
    return tail;
}

int smallest_cutoff(int n, int counted_first, long double alpha) {
    const long double p = 1.0L / 256;
    int c = counted_first;
    while (binomial_tail(n, p, c - counted_first) > alpha) ++c;
    return c;
}

TEST(HealthAdaptiveProportion, CutoffIsTheBinomialTailAtTwoToMinus40) {
    EXPECT_EQ(smallest_cutoff(kHealthAptWindow, 0, std::ldexp(1.0L, -20)), 13);
    EXPECT_EQ(smallest_cutoff(kHealthAptWindow - 1, 1, std::ldexp(1.0L, -40)), kHealthAptCutoff);
    const long double p = 1.0L / 256;
    EXPECT_LE(binomial_tail(kHealthAptWindow - 1, p, kHealthAptCutoff - 1), std::ldexp(1.0L, -40));
    EXPECT_GT(binomial_tail(kHealthAptWindow - 1, p, kHealthAptCutoff - 2), std::ldexp(1.0L, -40));
}

// ---- Repeated block ----------------------------------------------------------------

TEST(HealthRepeatedBlock, RepeatOfAnyOfTheLast16FailsNotThe17thBack) {
    struct Case {
        int at;        // block that repeats an earlier one
        int distance;  // how many blocks back
    };
    std::vector<Case> cases;
    for (int d = 1; d <= 17; ++d) cases.push_back({40, d});  // after the startup hold
    for (const int d : {1, 16, 17, 20}) cases.push_back({20, d});  // during it
    cases.push_back({5, 5});  // the first block, fewer than 16 remembered
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "block " << c.at << " repeats " << c.distance << " back");
        std::vector<unsigned char> stream = good_stream(48);
        std::memcpy(stream.data() + c.at * kBlock, stream.data() + (c.at - c.distance) * kBlock, kBlock);
        HealthMonitor monitor;
        std::vector<unsigned char> released;
        const FeedResult r = feed(monitor, stream, released);
        if (c.distance <= kHealthHistoryBlocks) {
            EXPECT_EQ(r.failed_block, c.at);
            EXPECT_EQ(r.failure, HealthFailure::repeated_block);
        } else {
            // Not this test's; the replay test may find the block's words.
            EXPECT_NE(r.failure, HealthFailure::repeated_block);
            if (r.failed_block >= 0) {
                EXPECT_EQ(r.failed_block, c.at);
                EXPECT_EQ(r.failure, HealthFailure::replay);
            }
        }
        EXPECT_EQ(released, expected_release(stream, r.failed_block));
    }
}

// ---- Replay ---------------------------------------------------------------------------

// A stream whose stretch at `at` repeats an earlier one fails in the block
// that holds the repeat's 63rd byte or before, not before a whole window of
// it; everything before that block is released.
void expect_caught_by_63rd_byte(const std::vector<unsigned char>& stream, int at) {
    static HealthMonitor monitor;
    monitor.reset();
    std::vector<unsigned char> released;
    const FeedResult r = feed(monitor, stream, released);
    EXPECT_EQ(r.failure, HealthFailure::replay);
    ASSERT_GE(r.failed_block, 0);
    EXPECT_GE(r.failed_block * static_cast<int>(kBlock) + static_cast<int>(kBlock), at + 8)
        << "failed before a whole window of the repeat";
    EXPECT_LE(r.failed_block * static_cast<int>(kBlock), at + kHealthReplayCatchBytes - 1);
    EXPECT_EQ(released, expected_release(stream, r.failed_block));
}

// A stretch of 63 or 64 bytes that repeats an earlier one (at every offset
// of its start against the store and probe steps, near and up to 64 KiB
// back) and is followed by fresh bytes fails by its 63rd byte, in the block
// that holds it; everything before that block is released.
TEST(HealthReplay, RepeatOf63BytesAtAnyOffsetFailsByIts63rdByte) {
    constexpr int kSteps = kHealthReplayStoreStep * kHealthReplayProbeStep;  // every alignment
    static_assert(kHealthReplayCatchBytes == 63, "the bound this table checks");
    for (const int length : {63, 64}) {
        for (const int distance : {65, 333, 4099, 65536 - 5, 65536}) {
            for (int offset = 0; offset < kSteps; ++offset) {
                SCOPED_TRACE(::testing::Message() << length << " bytes from " << distance << " back, offset "
                                                  << offset);
                const int at = (distance > 4096 ? distance + 2048 : 3000) + offset;
                std::vector<unsigned char> stream =
                    good_stream((at + length + 256) / static_cast<int>(kBlock) + 1, 5 + offset);
                std::memcpy(stream.data() + at, stream.data() + at - distance, length);
                // The repeat is exactly `length` bytes: its neighbours differ.
                if (stream[at - 1] == stream[at - 1 - distance]) stream[at - 1] ^= 0x5a;
                if (stream[at + length] == stream[at + length - distance]) stream[at + length] ^= 0x5a;

                expect_caught_by_63rd_byte(stream, at);
            }
        }
    }
}

// The same far into a stream, where the entries' indices (kept mod 2^16,
// 512 KiB of stores) have wrapped several times and the filter has been
// through many generations: a repeat is still found by its 63rd byte.
TEST(HealthReplay, RepeatFarIntoAStreamIsFoundByIts63rdByte) {
    for (const int distance : {333, 65536}) {
        for (const int offset : {0, 27, 55}) {
            SCOPED_TRACE(::testing::Message() << "from " << distance << " back, offset " << offset);
            const int at = 3 * 1024 * 1024 + 5000 + offset;  // after about 6 wraps
            std::vector<unsigned char> stream = good_stream((at + 64 + 256) / static_cast<int>(kBlock) + 1, 9);
            std::memcpy(stream.data() + at, stream.data() + at - distance, 64);
            if (stream[at - 1] == stream[at - 1 - distance]) stream[at - 1] ^= 0x5a;
            expect_caught_by_63rd_byte(stream, at);
        }
    }
}

// ---- Byte comparisons ------------------------------------------------------------------

// The form the monitor uses (vector compares where there are any) against the
// portable one on words, and both against the bytes one by one: random
// blocks, narrow alphabets (many equal neighbours and matches), constant
// blocks, and every previous byte and value at the edges; the same for the
// lookup of a tag among 16.
TEST(HealthBlockBytes, VectorAndPortableFormsAgreeWithTheBytes) {
    Xoshiro rng(31);
    unsigned char block[kBlock];
    for (int trial = 0; trial < 20000; ++trial) {
        rng.fill(block, kBlock);
        const unsigned narrow = trial % 4 == 0 ? 256 : (trial % 4 == 1 ? 2 : (trial % 4 == 2 ? 5 : 1));
        for (auto& byte : block) byte = static_cast<unsigned char>(narrow == 256 ? byte : byte % narrow + 0x7e);
        const unsigned char previous = trial % 3 == 0 ? block[0] : static_cast<unsigned char>(rng.below(256));
        const unsigned char value = trial % 5 == 0 ? 0xFF : (trial % 5 == 1 ? 0x00 : block[rng.below(kBlock)]);
        std::uint64_t w[4];
        for (int k = 0; k < 4; ++k) {
            w[k] = 0;
            for (int i = 7; i >= 0; --i) w[k] = (w[k] << 8) | block[8 * k + i];
        }
        BlockBytes want{0, 0};
        for (std::size_t i = 0; i < kBlock; ++i) {
            want.equal |= (block[i] == (i == 0 ? previous : block[i - 1]) ? 1u : 0u) << i;
            want.matches += block[i] == value ? 1 : 0;
        }
        // The repeated-block test's tag lookup, against tags that hold the
        // wanted one in some trials (at any place) and not in others.
        std::uint32_t tags[16];
        for (auto& t : tags) t = static_cast<std::uint32_t>(rng.next()) % (narrow == 256 ? 0xFFFFFFFFu : 40u);
        const std::uint32_t tag = trial % 3 == 0 ? tags[rng.below(16)] : static_cast<std::uint32_t>(rng.next()) % 50u;
        bool among = false;
        for (const std::uint32_t t : tags) among = among || t == tag;
        ASSERT_EQ(tag_among_portable(tags, tag), among) << "trial " << trial;
        ASSERT_EQ(tag_among(tags, tag), among) << "trial " << trial;
        const BlockBytes portable = block_bytes_portable(w, previous, value);
        const BlockBytes used = block_bytes(block, w, previous, value);
        ASSERT_EQ(portable.equal, want.equal) << "trial " << trial;
        ASSERT_EQ(portable.matches, want.matches) << "trial " << trial;
        ASSERT_EQ(used.equal, want.equal) << "trial " << trial;
        ASSERT_EQ(used.matches, want.matches) << "trial " << trial;
    }
}

// ---- Against a plain reading of the three tests --------------------------------------

// Byte by byte, as the tests are defined, with the last 16 blocks kept whole
// and, for the replay test, the whole stream: the 8-byte window at every
// multiple of 7 against the one at every multiple of 8 before it.
struct ReferenceMonitor {
    std::vector<unsigned char> seen;
    int run = 0;
    int previous = -1;
    int position = 0;  // in the adaptive proportion window
    int a = 0;
    int count = 0;
    std::vector<std::vector<unsigned char>> history;

    HealthFailure submit(const unsigned char* block) {
        bool rct = false;
        bool apt = false;
        for (std::size_t i = 0; i < kBlock; ++i) {
            run = block[i] == previous ? run + 1 : 1;
            previous = block[i];
            rct = rct || run >= kHealthRepetitionCutoff;
            if (position == 0) {
                a = block[i];
                count = 1;
            } else if (block[i] == a) {
                ++count;
            }
            apt = apt || count >= kHealthAptCutoff;
            position = (position + 1) % kHealthAptWindow;
        }
        bool repeated = false;
        for (const auto& old : history) repeated = repeated || std::memcmp(old.data(), block, kBlock) == 0;
        history.emplace_back(block, block + kBlock);
        if (history.size() > static_cast<std::size_t>(kHealthHistoryBlocks)) history.erase(history.begin());
        const std::size_t start = seen.size();
        seen.insert(seen.end(), block, block + kBlock);
        bool replayed = false;
        for (std::size_t probe = 0; probe + 8 <= seen.size(); probe += kHealthReplayProbeStep) {
            if (probe + 8 <= start) continue;  // ended in an earlier block
            for (std::size_t stored = 0; stored < probe; stored += kHealthReplayStoreStep) {
                replayed = replayed || std::memcmp(seen.data() + stored, seen.data() + probe, 8) == 0;
            }
        }
        if (rct) return HealthFailure::repetition_count;
        if (apt) return HealthFailure::adaptive_proportion;
        if (repeated) return HealthFailure::repeated_block;
        if (replayed) return HealthFailure::replay;
        return HealthFailure::none;
    }
};

TEST(HealthMonitorTest, AgreesWithAPlainReadingOnStreamsWithRandomFaults) {
    Xoshiro rng(77);
    int outcomes[5] = {};  // streams that passed, and that failed each test
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        std::vector<unsigned char> stream(64 * kBlock);
        rng.fill(stream.data(), stream.size());
        // A narrow alphabet for some streams makes equal neighbours common
        // and puts window counts around the cutoff; then a few runs and a
        // repeated block.
        if (rng.below(3) == 0) {
            static const unsigned kAlphabets[] = {8, 16, 24, 27, 32, 40};
            const unsigned size = kAlphabets[rng.below(6)];
            for (auto& byte : stream) byte = static_cast<unsigned char>(byte % size);
        }
        for (unsigned f = rng.below(3); f > 0; --f) {
            const unsigned at = rng.below(static_cast<unsigned>(stream.size()) - 8);
            const unsigned length = 3 + rng.below(5);
            for (unsigned i = at; i < at + length; ++i) stream[i] = stream[at];
        }
        if (rng.below(4) == 0) {  // a stretch again, at any offset
            const unsigned length = 40 + rng.below(160);
            const unsigned to = 1 + rng.below(static_cast<unsigned>(stream.size()) - length - 1);
            const unsigned from = rng.below(to);
            std::memmove(stream.data() + to, stream.data() + from, length);
        }
        if (rng.below(3) == 0) {
            const unsigned at = 1 + rng.below(63);
            const unsigned back = 1 + rng.below(at < 20 ? at : 20);
            std::memcpy(stream.data() + at * kBlock, stream.data() + (at - back) * kBlock, kBlock);
        }

        HealthMonitor monitor;
        ReferenceMonitor reference;
        std::vector<unsigned char> released;
        int failed_block = -1;
        HealthFailure outcome = HealthFailure::none;
        for (std::size_t b = 0; b * kBlock < stream.size(); ++b) {
            const HealthFailure want = reference.submit(stream.data() + b * kBlock);
            const HealthFailure got = monitor.submit(stream.data() + b * kBlock, collect, &released);
            ASSERT_EQ(got, want) << "block " << b;
            if (got != HealthFailure::none) {
                failed_block = static_cast<int>(b);
                outcome = got;
                break;
            }
        }
        ++outcomes[static_cast<int>(outcome)];
        ASSERT_EQ(released, expected_release(stream, failed_block));
    }
    for (const int kind : {0, 1, 2, 3, 4}) EXPECT_GT(outcomes[kind], 50) << "outcome " << kind;
}

// ---- Startup test and reset ----------------------------------------------------------

TEST(HealthStartup, HoldsTheFirst1024BytesThenReleasesThemInOrder) {
    const std::vector<unsigned char> stream = good_stream(40);
    HealthMonitor monitor;
    std::vector<unsigned char> released;
    for (int b = 0; b < kHealthStartupBlocks - 1; ++b) {
        ASSERT_EQ(monitor.submit(stream.data() + b * kBlock, collect, &released), HealthFailure::none);
        EXPECT_TRUE(monitor.in_startup());
    }
    EXPECT_TRUE(released.empty());
    ASSERT_EQ(monitor.submit(stream.data() + (kHealthStartupBlocks - 1) * kBlock, collect, &released),
              HealthFailure::none);
    EXPECT_FALSE(monitor.in_startup());
    EXPECT_EQ(released, std::vector<unsigned char>(stream.begin(), stream.begin() + kStartupBytes));
    // From now on each block as it passes.
    for (int b = kHealthStartupBlocks; b < 40; ++b) {
        ASSERT_EQ(monitor.submit(stream.data() + b * kBlock, collect, &released), HealthFailure::none);
        EXPECT_EQ(released.size(), static_cast<std::size_t>(b + 1) * kBlock);
    }
    EXPECT_EQ(released, stream);
}

TEST(HealthStartup, FailureOfTheLastHeldBlockReleasesNothing) {
    std::vector<unsigned char> stream = good_stream(40);
    const int last = kHealthStartupBlocks - 1;
    std::memcpy(stream.data() + last * kBlock, stream.data() + (last - 1) * kBlock, kBlock);
    HealthMonitor monitor;
    std::vector<unsigned char> released;
    const FeedResult r = feed(monitor, stream, released);
    EXPECT_EQ(r.failed_block, last);
    EXPECT_EQ(r.failure, HealthFailure::repeated_block);
    EXPECT_EQ(monitor.failure(), HealthFailure::repeated_block);
    EXPECT_FALSE(monitor.in_startup());
    EXPECT_TRUE(released.empty());
}

TEST(HealthStartup, ResetStartsTheStartupTestAgain) {
    // The first connection's last bytes and the next one's first bytes are
    // three 0x42 each: a run does not continue across the reset.
    std::vector<unsigned char> first = good_stream(40, 1);
    std::vector<unsigned char> second = good_stream(40, 2);
    std::memset(first.data() + first.size() - 3, 0x42, 3);
    std::memset(second.data(), 0x42, 3);
    if (second[3] == 0x42) second[3] = 0x43;
    HealthMonitor monitor;
    std::vector<unsigned char> released;
    ASSERT_EQ(feed(monitor, first, released).failed_block, -1);
    ASSERT_EQ(released, first);

    // A reset while serving holds the next 1024 bytes again.
    monitor.reset();
    EXPECT_TRUE(monitor.in_startup());
    released.clear();
    for (int b = 0; b < kHealthStartupBlocks - 1; ++b) {
        ASSERT_EQ(monitor.submit(second.data() + b * kBlock, collect, &released), HealthFailure::none);
    }
    EXPECT_TRUE(released.empty());
    ASSERT_EQ(feed(monitor, std::vector<unsigned char>(second.begin() + (kHealthStartupBlocks - 1) * kBlock,
                                                       second.end()),
                   released).failed_block,
              -1);
    EXPECT_EQ(released, second);

    // A reset after a failure clears it; the startup test runs again.
    std::vector<unsigned char> stuck = good_stream(40, 3);
    std::memset(stuck.data() + 35 * kBlock + 29, 0x42, 6);
    released.clear();
    EXPECT_EQ(feed(monitor, stuck, released).failure, HealthFailure::repetition_count);
    monitor.reset();
    EXPECT_EQ(monitor.failure(), HealthFailure::none);
    EXPECT_TRUE(monitor.in_startup());
    released.clear();
    ASSERT_EQ(feed(monitor, first, released).failed_block, -1);
    EXPECT_EQ(released, first);
}

// ---- Wiping --------------------------------------------------------------------------

TEST(HealthMonitorTest, ResetFailureAndDestructionWipeWhatIsHeld) {
    // Static, so that its padding is zero and no other frame writes there.
    alignas(HealthMonitor) static unsigned char storage[sizeof(HealthMonitor)];
    const std::vector<unsigned char> stream = good_stream(40);
    const auto all_zero = [&] {
        for (const unsigned char byte : storage) {
            if (byte != 0) return false;
        }
        return true;
    };
    std::vector<unsigned char> released;

    auto* monitor = new (storage) HealthMonitor;
    for (int b = 0; b < 20; ++b) monitor->submit(stream.data() + b * kBlock, collect, &released);
    EXPECT_FALSE(all_zero());
    monitor->reset();
    EXPECT_TRUE(all_zero()) << "reset";

    for (int b = 0; b < 20; ++b) monitor->submit(stream.data() + b * kBlock, collect, &released);
    monitor->~HealthMonitor();
    EXPECT_TRUE(all_zero()) << "destruction";

    // A failure leaves none of the stream's bytes (held in the startup test
    // until then) in the monitor: what it keeps of the device's history are
    // hashes and counts, wiped by reset().
    const auto holds_stream_words = [&] {
        for (std::size_t at = 0; at + 8 <= 20 * kBlock; at += 8) {
            for (std::size_t i = 0; i + 8 <= sizeof storage; ++i) {
                if (std::memcmp(storage + i, stream.data() + at, 8) == 0) return true;
            }
        }
        return false;
    };
    monitor = new (storage) HealthMonitor;
    for (int b = 0; b < 20; ++b) monitor->submit(stream.data() + b * kBlock, collect, &released);
    EXPECT_TRUE(holds_stream_words());
    EXPECT_EQ(monitor->submit(stream.data() + 19 * kBlock, collect, &released), HealthFailure::repeated_block);
    EXPECT_FALSE(holds_stream_words());
    monitor->reset();
    EXPECT_TRUE(all_zero()) << "reset after a failure";
    monitor->~HealthMonitor();
    EXPECT_TRUE(released.empty());  // never got past the startup hold
}

// ---- Distribution tests ----------------------------------------------------------------

// Counts of N = 16384 samples, 64 each, then shifted.
struct Counts {
    std::uint32_t c[256];
    Counts() {
        for (auto& v : c) v = kHealthDistributionSamples / 256;
    }
    // `pairs` pairs of +a and -a on the values 2k and 2k+1, every other pair
    // the other way round: sum of squared offsets 2 a^2 per pair, no bit off.
    void add_pairs(int first_pair, int pairs, int a) {
        for (int k = first_pair; k < first_pair + pairs; ++k) {
            const int sign = k % 2 == 0 ? 1 : -1;
            c[2 * k] = static_cast<std::uint32_t>(static_cast<int>(c[2 * k]) + sign * a);
            c[2 * k + 1] = static_cast<std::uint32_t>(static_cast<int>(c[2 * k + 1]) - sign * a);
        }
    }
};

TEST(HealthDistribution, JudgesAtTheCutoffsNotBelow) {
    using Verdict = ByteDistribution::Verdict;
    static_assert(kHealthDistributionSamples == 16384, "X = (sum of squared offsets) / 64 below");
    // X = 448: 56 pairs of +-16, offsets squared 28672.
    Counts at;
    at.add_pairs(0, 56, 16);
    EXPECT_EQ(ByteDistribution::judge(at.c), Verdict::bytes);
    // X = 28670 / 64 = 447.97.
    Counts below;
    below.add_pairs(0, 55, 16);
    below.add_pairs(55, 1, 15);
    below.add_pairs(56, 1, 5);
    below.add_pairs(57, 1, 2);
    below.add_pairs(58, 1, 1);
    EXPECT_EQ(ByteDistribution::judge(below.c), Verdict::pass);

    // Bit 7 (or bit 0) off by the cutoff, moved over many values so that X
    // stays small; one less passes.
    for (const int bit : {0, 7}) {
        for (const int off : {kHealthBitBalanceCutoff - 1, kHealthBitBalanceCutoff}) {
            SCOPED_TRACE(::testing::Message() << "bit " << bit << " off by " << off);
            Counts counts;
            int moved = 0;
            for (int v = 0; moved < off; v = (v + 1) % 256) {
                if ((v >> bit & 1) != 0) continue;
                --counts.c[v];
                ++counts.c[v | 1 << bit];
                ++moved;
            }
            EXPECT_EQ(ByteDistribution::judge(counts.c),
                      off >= kHealthBitBalanceCutoff ? Verdict::bits : Verdict::pass);
        }
    }
    Counts even;
    EXPECT_EQ(ByteDistribution::judge(even.c), Verdict::pass);
}

// The cutoffs are the tails the comments give: the chi-square law with 255
// degrees of freedom at 448 (regularised upper incomplete gamma by its
// continued fraction), and the binomial bit count at 476 per position.
long double chi_square_tail(int degrees, long double x) {
    const long double a = degrees / 2.0L;
    const long double z = x / 2;
    // Q(a, z) by Lentz's continued fraction.
    long double b = z + 1 - a;
    long double c = 1.0L / 1e-300L;
    long double d = 1 / b;
    long double h = d;
    for (int i = 1; i < 10000; ++i) {
        const long double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        c = b + an / c;
        d = 1 / d;
        const long double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) < 1e-18L) break;
    }
    return std::exp(-z + a * std::log(z) - std::lgamma(a)) * h;
}

long double two_sided_bit_tail(int n, int off) {  // P(|Bin(n, 1/2) - n/2| >= off)
    long double tail = 0;
    for (int k = n / 2 + off; k <= n; ++k) {
        tail += std::exp(std::lgamma(n + 1.0L) - std::lgamma(k + 1.0L) - std::lgamma(n - k + 1.0L) -
                         n * std::log(2.0L));
    }
    return 2 * tail;
}

TEST(HealthDistribution, CutoffsAreTheTailsAtTwoToMinus40) {
    EXPECT_LE(chi_square_tail(255, kHealthChiSquareCutoff), std::ldexp(1.0L, -40));
    EXPECT_GT(chi_square_tail(255, kHealthChiSquareCutoff - 1), std::ldexp(1.0L, -40));
    // Q(127.5, 150), mpmath: 0.0277275220539...
    EXPECT_NEAR(static_cast<double>(chi_square_tail(255, 300)), 0.0277275220539, 1e-9);
    const int n = kHealthDistributionSamples;
    EXPECT_LE(8 * two_sided_bit_tail(n, kHealthBitBalanceCutoff), std::ldexp(1.0L, -40));
    EXPECT_GT(8 * two_sided_bit_tail(n, kHealthBitBalanceCutoff - 1), std::ldexp(1.0L, -40));
}

// ---- Failing sources and a good one ---------------------------------------------------

// A device's plaintext, byte by byte: good bytes until `fault_at`, then the
// fault (which goes on through every later stream, as a broken source does).
class Source {
public:
    enum class Kind { good, stuck, replay, alphabet, biased_bits };
    Source(Kind kind, std::uint64_t fault_at, unsigned parameter)
        : kind_(kind), fault_at_(fault_at), parameter_(parameter), rng_(2026), past_(65536) {
        // A fixed choice of `parameter` values out of 256, so that bit
        // positions stay about balanced and only the byte counts show it.
        for (unsigned v = 0; v < 256; ++v) alphabet_[v] = static_cast<unsigned char>(v);
        Xoshiro shuffle(7);
        for (unsigned v = 255; v > 0; --v) std::swap(alphabet_[v], alphabet_[shuffle.below(v + 1)]);
    }

    void fill(unsigned char* out, std::size_t n) {
        if (kind_ == Kind::good) {  // the fast path of the long case
            rng_.fill(out, n);
            position_ += n;
            return;
        }
        for (std::size_t i = 0; i < n; ++i, ++position_) {
            out[i] = position_ < fault_at_ ? good_byte() : faulty_byte();
            past_[static_cast<std::size_t>(position_ % past_.size())] = out[i];
        }
    }

private:
    unsigned char good_byte() {
        if (buffered_ == 0) {
            rng_.fill(buffer_, sizeof buffer_);
            buffered_ = sizeof buffer_;
        }
        return buffer_[--buffered_];
    }
    unsigned char faulty_byte() {
        switch (kind_) {
            case Kind::stuck:
                return 0x5a;
            case Kind::replay:  // the last `parameter_` bytes again, and again
                return past_[static_cast<std::size_t>((position_ - parameter_) % past_.size())];
            case Kind::alphabet:
                return alphabet_[good_byte() % parameter_];
            case Kind::biased_bits: {  // each bit 1 with probability parameter_ / 1000
                unsigned byte = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    byte |= (rng_.below(1000) < parameter_ ? 1u : 0u) << bit;
                }
                return static_cast<unsigned char>(byte);
            }
            case Kind::good:
                break;
        }
        return good_byte();
    }

    Kind kind_;
    std::uint64_t fault_at_;
    unsigned parameter_;
    Xoshiro rng_;
    std::vector<unsigned char> past_;  // the last 64 KiB, by position
    std::uint64_t position_ = 0;
    unsigned char alphabet_[256];
    unsigned char buffer_[256];
    std::size_t buffered_ = 0;
};

// Releases, checked against what was submitted: a released block must be a
// submitted one at or after the last released position, and the monitor
// releases in stream order, so the first such position is the one.
struct ReleaseLog {
    static constexpr std::size_t kKept = 4096;  // blocks of the stream kept to look up
    std::vector<unsigned char> recent = std::vector<unsigned char>(kKept * kBlock);
    std::uint64_t submitted_blocks = 0;
    std::uint64_t next_block = 0;       // no release may come from before this block
    std::uint64_t released_blocks = 0;
    std::uint64_t last_released = 0;    // stream position just past the last release
    std::uint64_t released_from = ~0ULL;  // first released position at or after `watch_from`
    std::uint64_t watch_from = ~0ULL;
    bool all_found = true;

    void submitted(const unsigned char* block) {
        std::memcpy(recent.data() + static_cast<std::size_t>(submitted_blocks % kKept) * kBlock, block, kBlock);
        ++submitted_blocks;
    }
    static void sink(const unsigned char* block32, void* context) {
        auto& log = *static_cast<ReleaseLog*>(context);
        std::uint64_t b = log.next_block;
        while (b < log.submitted_blocks &&
               std::memcmp(log.recent.data() + static_cast<std::size_t>(b % kKept) * kBlock, block32, kBlock) != 0) {
            ++b;
        }
        if (b == log.submitted_blocks || log.submitted_blocks - b > kKept) {
            log.all_found = false;
            return;
        }
        log.next_block = b + 1;
        ++log.released_blocks;
        log.last_released = (b + 1) * kBlock;
        if (b * kBlock + kBlock > log.watch_from && log.released_from == ~0ULL) {
            log.released_from = b * kBlock;
        }
    }
};

struct TargetCase {
    const char* name;
    Source::Kind kind;
    std::uint64_t fault_at;    // stream position where the fault starts
    unsigned parameter;
    std::uint64_t bytes;       // submitted in all
    std::uint64_t caught_within;  // the failing block starts within so many bytes of the fault
    std::uint64_t served_within;  // no byte at or past fault_at + this is ever released
};

std::uint64_t good_case_bytes() {
    const char* soak = std::getenv("VORNAK_SOAK");
    return soak != nullptr && std::string(soak) == "full" ? 1000000000ULL : 1ULL << 28;
}

// Each source through one monitor, restarted after each failure (the machine
// resets the link and starts a new stream), as the device would go on
// sending: the good source raises nothing in 2^28 bytes (10^9 with
// VORNAK_SOAK=full) and all of it is released in order; each failing one is
// caught within its bound, nothing from the block it fails in onwards is
// ever released (a replay: nothing past its first 128 bytes, across all
// later streams), and it ends quarantined.
TEST(HealthTargets, GoodSourcePassesFailingSourcesAreCaughtAndQuarantined) {
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t kLong = 768 * KiB;  // enough for three failures with probations
    std::vector<TargetCase> cases = {
        {"good", Source::Kind::good, ~0ULL, 0, good_case_bytes(), 0, 0},
        {"stuck", Source::Kind::stuck, 5000 + 3, 0, kLong, 6, 6},
        {"uniform_over_128", Source::Kind::alphabet, 40000 + 5, 128, kLong, 64 * KiB, 64 * KiB},
        {"uniform_over_64", Source::Kind::alphabet, 0, 64, kLong, 64 * KiB, 64 * KiB},
        {"bits_one_with_p_0.55", Source::Kind::biased_bits, 12345, 550, 4096 * KiB, 1024 * KiB, 1024 * KiB},
    };
    for (const unsigned buffer : {33u, 100u, 544u, 1000u, 4096u, 65536u}) {
        // From an odd position, at least a buffer's length in.
        cases.push_back({"replay", Source::Kind::replay, buffer + 2048 + 13, buffer, kLong, 128, 128});
    }
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << c.parameter);
        Source source(c.kind, c.fault_at, c.parameter);
        static HealthMonitor monitor;
        monitor.reset();
        ReleaseLog log;
        log.watch_from = c.fault_at;
        std::uint64_t first_failure_at = ~0ULL;  // start of the first failing block
        HealthFailure first_failure = HealthFailure::none;
        std::uint32_t failures = 0;
        unsigned char block[kBlock];
        for (std::uint64_t at = 0; at < c.bytes; at += kBlock) {
            source.fill(block, kBlock);
            log.submitted(block);
            const HealthFailure f = monitor.submit(block, ReleaseLog::sink, &log);
            if (f == HealthFailure::none) continue;
            ++failures;
            if (first_failure_at == ~0ULL) {
                first_failure_at = at;
                first_failure = f;
            }
            monitor.restart();
        }
        EXPECT_TRUE(log.all_found) << "a released block was not submitted, or came out of order";
        EXPECT_EQ(failures, monitor.failures());
        if (c.kind == Source::Kind::good) {
            EXPECT_EQ(failures, 0u) << health_failure_text(first_failure);
            EXPECT_EQ(log.released_blocks * kBlock, c.bytes);
            EXPECT_FALSE(monitor.quarantined());
            continue;
        }
        ASSERT_NE(first_failure_at, ~0ULL) << "never caught";
        ASSERT_GE(first_failure_at + kBlock, c.fault_at) << "failed before the fault";
        const std::uint64_t distance = first_failure_at + kBlock - c.fault_at;  // fault bytes tested
        std::cout << "[ caught   ] " << c.name << " " << c.parameter << ": "
                  << health_failure_text(first_failure) << " after " << distance << " bytes of the fault, "
                  << failures << " failures in " << c.bytes << " bytes\n";
        EXPECT_LT(first_failure_at, c.fault_at + c.caught_within);
        EXPECT_LE(log.last_released, first_failure_at) << "released after the failure";
        if (log.released_from != ~0ULL) {
            EXPECT_LT(log.released_from, c.fault_at + c.served_within);
        }
        EXPECT_LE(log.last_released, c.fault_at + c.served_within);
        EXPECT_TRUE(monitor.quarantined()) << failures << " failures";
    }
}

}  // namespace
