// Typed draws over controlled pool bytes: bit order, little-endian assembly,
// the unit-interval end points and rounding, the exponent spreads of float
// and double, the full-width retries, the device-only failures and a failing
// OS generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "library_internals.h"

namespace {

// Pushes `bytes` followed by `filler` up to whole blocks.
void push_bytes(const std::vector<unsigned char>& bytes, unsigned char filler = 0x00) {
    // A copy is padded, since pool_push takes 32 bytes at a time. The size rounds up to a multiple
    // of 32: 2 bytes give 32, 32 stay 32, 33 give 64, and an empty list pushes nothing.
    std::vector<unsigned char> padded = bytes;
    padded.resize((bytes.size() + 31) / 32 * 32, filler);
    for (std::size_t i = 0; i < padded.size(); i += 32) pool_push(padded.data() + i);
}

void push_repeated(unsigned char byte, int blocks) {
    unsigned char block[32];
    std::memset(block, byte, sizeof block);
    for (int i = 0; i < blocks; ++i) pool_push(block);
}

// The generator comes by reference, so repeated calls continue its sequence, and a fixed seed in
// the test makes the bytes the same on each run. The cast keeps the low 8 bits of each output.
void push_random(int blocks, std::mt19937& rng) {
    unsigned char block[32];
    for (int i = 0; i < blocks; ++i) {
        for (unsigned char& byte : block) byte = static_cast<unsigned char>(rng());
        pool_push(block);
    }
}

// Copies the representation, which is the defined way to look at a float's bits. Comparing bits
// also tells apart patterns that compare equal or unequal as numbers, such as signed zeros and
// NaNs.
std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::uint64_t double_bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class DrawsTest : public ::testing::Test {
protected:
    // The pool is global, so bytes left by one test would feed the draws of the next.
    void SetUp() override { pool_reset(); }
    void TearDown() override { pool_reset(); }
};

TEST_F(DrawsTest, BitsComeLeastSignificantFirst) {
    // 0x05 is 101 in binary, so its eight bits come out as 1, 0, 1 and five zeros; the next two
    // come from the low end of 0xFF.
    push_bytes({0x05, 0xFF});
    // The filler 0xEE is neither 0 nor 1, so the two last elements show that writing stops after
    // 10 bits.
    std::vector<unsigned char> out(12, 0xEE);
    int flag = 0;
    EXPECT_EQ(vnak_get_bits(out.data(), 10, 1, &flag), 10);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0xEE, 0xEE}));
    // Ten bits cost two whole bytes; the six unused bits of the second are lost, not kept for a
    // later draw.
    EXPECT_EQ(vnak_get_bytes_available(), 30);
}

TEST_F(DrawsTest, BitsOfAWholePool) {
    std::mt19937 rng(11);
    push_random(kPoolBytes / 32, rng);
    // Taken before the draw, as the expected source. Filling the whole ring from a reset pool
    // leaves the bytes in ring order, so index 0 is the oldest byte and the first to be drawn.
    std::vector<unsigned char> pooled(g_pool.ring, g_pool.ring + kPoolBytes);  // write position 0
    std::vector<unsigned char> out(kMaxBitsPerCall);
    int flag = 0;
    ASSERT_EQ(vnak_get_bits(out.data(), kMaxBitsPerCall, 1, &flag), kMaxBitsPerCall);
    EXPECT_EQ(flag, 1);
    // The largest permitted request uses up the whole pool, which ties the two limits together.
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    for (int i = 0; i < kMaxBitsPerCall; ++i) {
        // Bit 13, for example, is bit 5 of byte 1.
        ASSERT_EQ(out[i], (pooled[i / 8] >> (i % 8)) & 1) << "bit " << i;
    }
}

TEST_F(DrawsTest, BitsArgumentLimitsAndShortPool) {
    push_repeated(0xFF, 1);  // 32 bytes
    unsigned char out[300];
    std::memset(out, 0xEE, sizeof out);
    // Zero, negative and one above the limit. The third argument allows the fallback here, so the
    // -1 comes from the count itself and not from a short pool.
    for (int bits : {0, -1, kMaxBitsPerCall + 1}) {
        int flag = 1;
        EXPECT_EQ(vnak_get_bits(out, bits, 0, &flag), -1) << bits;
        EXPECT_EQ(flag, 0);
    }
    int flag = 1;
    // A short pool gives 0, unlike the -1 for a bad count. 257 bits round up to 33 bytes, one more
    // than the pool holds.
    EXPECT_EQ(vnak_get_bits(out, 257, 1, &flag), 0);  // needs 33 bytes
    EXPECT_EQ(flag, 0);
    for (unsigned char byte : out) ASSERT_EQ(byte, 0xEE);
    // The refused draw took nothing, which is why the exact fit that follows can succeed.
    EXPECT_EQ(vnak_get_bytes_available(), 32);

    EXPECT_EQ(vnak_get_bits(out, 256, 1, &flag), 256);
    EXPECT_EQ(flag, 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], 1);
    EXPECT_EQ(out[256], 0xEE);
}

TEST_F(DrawsTest, BitsFromTheFallbackAreZeroOrOne) {
    std::vector<unsigned char> out(1001, 0xEE);
    int flag = 1;
    // The pool is empty after SetUp, so these bits come from the fallback generator and the flag
    // must be cleared.
    EXPECT_EQ(vnak_get_bits(out.data(), 1000, 0, &flag), 1000);
    EXPECT_EQ(flag, 0);
    int ones = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_LE(out[i], 1);
        ones += out[i];
    }
    // About 500 ones are expected with a standard deviation near 16. The limits lie more than nine
    // deviations away, because these bits are not seeded and differ from run to run.
    EXPECT_GT(ones, 350);
    EXPECT_LT(ones, 650);
    EXPECT_EQ(out[1000], 0xEE);
}

TEST_F(DrawsTest, IntegersAreLittleEndian) {
    // Laid out in the order of the draws: one byte, then 34 12, then 01 02 03 80, then the eight
    // bytes from 01 to 88. The top bits set in 0x80 and 0x88 make the results negative and would
    // expose a sign extension during assembly.
    push_bytes({0xF0, 0x34, 0x12, 0x01, 0x02, 0x03, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                0x88});
    int flag = 0;
    char c = 0;
    ASSERT_EQ(vnak_get_int8(&c, 1, &flag), 1);
    // Whether char is signed depends on the platform, so the comparison is made on the unsigned
    // value.
    EXPECT_EQ(static_cast<unsigned char>(c), 0xF0);
    EXPECT_EQ(flag, 1);
    short s = 0;
    ASSERT_EQ(vnak_get_int16(&s, 1, &flag), 1);
    EXPECT_EQ(s, 0x1234);
    int i = 0;
    ASSERT_EQ(vnak_get_int32(&i, 1, &flag), 1);
    EXPECT_EQ(static_cast<std::uint32_t>(i), 0x80030201u);
    long long l = 0;
    ASSERT_EQ(vnak_get_int64(&l, 1, &flag), 1);
    EXPECT_EQ(static_cast<std::uint64_t>(l), 0x8807060504030201ull);
    // 1 + 2 + 4 + 8 = 15 bytes used, with no alignment gaps between the draws.
    EXPECT_EQ(vnak_get_bytes_available(), 32 - 15);
}

TEST_F(DrawsTest, ShortDeviceOnlyFetchLeavesValuesUntouched) {
    // The filler equals the given byte, so the byte left after draining is known to be 0x11.
    push_bytes({0x11}, 0x11);
    std::vector<unsigned char> drain(31);
    int flag = 0;
    ASSERT_EQ(vnak_get_bytes(drain.data(), 31, 1, &flag), 31);  // one byte left

    char c = 'x';
    short s = 7;
    int i = 7;
    long long l = 7;
    float f = 7.0f;
    double d = 7.0;
    // Set to 1 so that the failing draw has to clear it.
    flag = 1;
    EXPECT_EQ(vnak_get_int16(&s, 1, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(vnak_get_int32(&i, 1, &flag), 0);
    EXPECT_EQ(vnak_get_int64(&l, 1, &flag), 0);
    EXPECT_EQ(vnak_get_float(&f, 3, 1, &flag), 0);
    EXPECT_EQ(vnak_get_double(&d, 3, 1, &flag), 0);
    // This draw needs 3 bytes and the double one below needs 7, so one pooled byte is short for
    // both.
    EXPECT_EQ(vnak_get_float01(&f, 1, &flag), 0);
    EXPECT_EQ(vnak_get_double01(&d, 1, &flag), 0);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(d, 7.0);
    // Seven failed draws have left the single byte in place: a short fetch takes all it needs or
    // nothing.
    EXPECT_EQ(vnak_get_bytes_available(), 1);
    ASSERT_EQ(vnak_get_int8(&c, 1, &flag), 1);
    EXPECT_EQ(c, 0x11);
    // Now the pool is empty, so even a one-byte draw fails and c keeps its earlier value.
    EXPECT_EQ(vnak_get_int8(&c, 1, &flag), 0);
    EXPECT_EQ(c, 0x11);
}

// With the pool short and the OS generator failing, a draw that may fall
// back fails like a short device-only draw: result 0, nothing stored. The
// generator fails after it has written into its buffer (as one that fails
// part-way does).
TEST_F(DrawsTest, FailingGeneratorFailsEveryDrawWithNothingStored) {
    // Installs the failing generator and removes it in the destructor, so that it is gone however
    // the test ends. The hook is global and would otherwise spoil later tests.
    struct Hook {
        Hook() {
            platform::set_random_fill_hook([](unsigned char* out, std::size_t count) {
                // The pattern makes a leak visible: a draw that let the generator write straight
                // into the caller's memory would leave 0x5A bytes there.
                std::memset(out, 0x5A, count);
                return false;
            });
        }
        ~Hook() { platform::set_random_fill_hook(nullptr); }
    } hook;
    char c = 'x';
    short s = 7;
    int i = 7;
    long long l = 7;
    float f = 7.0f;
    double d = 7.0;
    std::vector<unsigned char> bits(16, 0xEE);
    std::vector<unsigned char> many_bits(100000, 0xEE);  // more than a small temporary holds
    // Each entry wraps one draw that may fall back, all with the same signature, so the loop can
    // demand the same outcome of them. The k=8 and k=11 entries take the full-width path that
    // retries unwanted exponents; a generator failure must end those retries.
    const struct {
        const char* what;
        std::function<int(int*)> draw;
    } cases[] = {
        {"bits", [&](int* flag) { return vnak_get_bits(bits.data(), 9, 0, flag); }},
        {"many bits", [&](int* flag) { return vnak_get_bits(many_bits.data(), 100000, 0, flag); }},
        {"int8", [&](int* flag) { return vnak_get_int8(&c, 0, flag); }},
        {"int16", [&](int* flag) { return vnak_get_int16(&s, 0, flag); }},
        {"int32", [&](int* flag) { return vnak_get_int32(&i, 0, flag); }},
        {"int64", [&](int* flag) { return vnak_get_int64(&l, 0, flag); }},
        {"float k=3", [&](int* flag) { return vnak_get_float(&f, 3, 0, flag); }},
        {"float k=8", [&](int* flag) { return vnak_get_float(&f, 8, 0, flag); }},
        {"double k=11", [&](int* flag) { return vnak_get_double(&d, 11, 0, flag); }},
        {"float01", [&](int* flag) { return vnak_get_float01(&f, 0, flag); }},
        {"double01", [&](int* flag) { return vnak_get_double01(&d, 0, flag); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        int flag = 1;
        EXPECT_EQ(entry.draw(&flag), 0);
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(s, 7);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(d, 7.0);
    // Nine bits were asked for, but the whole vector is compared, so a write past the request
    // would be noticed as well.
    EXPECT_EQ(bits, std::vector<unsigned char>(16, 0xEE));
    EXPECT_EQ(many_bits, std::vector<unsigned char>(100000, 0xEE));
}

TEST_F(DrawsTest, Float01) {
    struct Case {
        std::vector<unsigned char> bytes;
        float value;
    };
    // The three bytes form a 24-bit number m, low byte first, and the result is m / 2^24. 00 00 80
    // is 0x800000, which gives 0.5. A float holds 24 significant bits, so no rounding occurs and
    // the largest m stays below 1.
    const Case cases[] = {
        {{0x00, 0x00, 0x00}, 0.0f},
        {{0xFF, 0xFF, 0xFF}, 1.0f - 0x1p-24f},
        {{0x01, 0x00, 0x00}, 0x1p-24f},
        {{0x00, 0x00, 0x80}, 0.5f},
    };
    for (const Case& c : cases) {
        pool_reset();
        push_bytes(c.bytes);
        // A start value outside the interval shows that the draw really stored a result, also when
        // that result is 0.
        float value = -1.0f;
        int flag = 0;
        ASSERT_EQ(vnak_get_float01(&value, 1, &flag), 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(vnak_get_bytes_available(), 29);
    }
}

TEST_F(DrawsTest, Double01RoundsToNearestEven) {
    struct Case {
        std::uint64_t m;  // 56 bits
        double value;
    };
    // The result is m / 2^56, but a double holds 53 significant bits, so for m from 2^55 up the
    // last three bits are rounded off in steps of 8. 2^56 - 4 lies midway between 2^56 - 8 and
    // 2^56 and goes to the even neighbour, giving exactly 1.0. 2^56 - 5 lies below the midpoint
    // and gives 1 - 2^-53. The upper end of the interval can therefore be reached.
    const Case cases[] = {
        {0, 0.0},
        {(1ull << 56) - 1, 1.0},
        {(1ull << 56) - 4, 1.0},
        {(1ull << 56) - 5, 1.0 - 0x1p-53},
        {1, 0x1p-56},
        {(1ull << 55) + 4, 0.5},                 // tie, rounds down to even
        {(1ull << 55) + 12, 0.5 + 0x1p-52},      // tie, rounds up to even
        {(1ull << 55) + 5, 0.5 + 0x1p-53},       // above the tie
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m);
        pool_reset();
        std::vector<unsigned char> bytes;
        // Splits m into its seven bytes, lowest first, the order in which the draw reassembles
        // them.
        for (int k = 0; k < 7; ++k) bytes.push_back(static_cast<unsigned char>(c.m >> (8 * k)));
        push_bytes(bytes);
        double value = -1.0;
        int flag = 0;
        ASSERT_EQ(vnak_get_double01(&value, 1, &flag), 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(vnak_get_bytes_available(), 25);
    }
}

TEST_F(DrawsTest, FloatExponentSpreads) {
    // k = 1, the documented example.
    push_repeated(0x00, 1);
    float value = 0.0f;
    int flag = 0;
    ASSERT_EQ(vnak_get_float(&value, 1, 1, &flag), 1);
    // All-zero bytes give a clear sign, a zero mantissa and the lowest exponent of the spread,
    // which for k = 1 is 2^0.
    EXPECT_EQ(float_bits(value), 0x3F800000u);
    EXPECT_EQ(value, 1.0f);
    pool_reset();
    push_repeated(0xFF, 1);
    ASSERT_EQ(vnak_get_float(&value, 1, 1, &flag), 1);
    // All-one bytes set the sign, fill the mantissa and take the highest exponent, 2^1: -(2 -
    // 2^-23) * 2 = -(4 - 2^-22).
    EXPECT_EQ(float_bits(value), 0xC07FFFFFu);
    EXPECT_EQ(value, -(4.0f - 0x1p-22f));

    for (int k = 1; k <= 7; ++k) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        // k exponent bits give 2^k exponents, from 1 - half to half. For k = 3, half is 4 and the
        // exponents run from -3 to 4.
        const int half = 1 << (k - 1);
        pool_reset();
        push_repeated(0x00, 1);
        ASSERT_EQ(vnak_get_float(&value, k, 1, &flag), 1);
        EXPECT_EQ(value, std::ldexp(1.0f, 1 - half));  // smallest magnitude, positive
        EXPECT_EQ(vnak_get_bytes_available(), 28);
        pool_reset();
        push_repeated(0xFF, 1);
        ASSERT_EQ(vnak_get_float(&value, k, 1, &flag), 1);
        EXPECT_EQ(value, -std::ldexp(2.0f - 0x1p-23f, half));  // largest, negative

        // Random bytes: every exponent of the spread, both signs, nothing else.
        pool_reset();
        std::mt19937 rng(static_cast<unsigned>(k));
        // 100 blocks are 3200 bytes, exactly what 800 floats of 4 bytes need, so the device-only
        // draws below do not run short.
        push_random(100, rng);
        // Indexed by the stored 8-bit exponent, which is the real one plus 127.
        std::vector<int> seen(256, 0);
        int negative = 0;
        for (int n = 0; n < 800; ++n) {
            ASSERT_EQ(vnak_get_float(&value, k, 1, &flag), 1);
            const std::uint32_t bits = float_bits(value);
            const int exponent = static_cast<int>((bits >> 23) & 0xFF);
            ASSERT_GE(exponent, 127 + 1 - half);
            ASSERT_LE(exponent, 127 + half);
            ++seen[exponent];
            negative += static_cast<int>(bits >> 31);
        }
        // For k = 4 the 800 draws share 16 exponents, about 50 each. With wider spreads some
        // exponents might be missed by chance, so full coverage is asked for up to k = 4.
        if (k <= 4) {
            for (int e = 127 + 1 - half; e <= 127 + half; ++e) EXPECT_GT(seen[e], 0) << e;
        }
        // About 400 of 800 signs are expected to be negative, with a standard deviation near 14.
        EXPECT_GT(negative, 300);
        EXPECT_LT(negative, 500);
    }
}

TEST_F(DrawsTest, DoubleExponentSpreads) {
    double value = 0.0;
    int flag = 0;
    // The spreads stop at k = 10; the full width of 11 bits retries some patterns and has a test
    // of its own.
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        // As for floats, the exponents run from 1 - half to half; for k = 10 that is -511 to 512.
        const int half = 1 << (k - 1);
        pool_reset();
        push_repeated(0x00, 1);
        ASSERT_EQ(vnak_get_double(&value, k, 1, &flag), 1);
        EXPECT_EQ(value, std::ldexp(1.0, 1 - half));
        // A double takes 8 bytes whatever k is.
        EXPECT_EQ(vnak_get_bytes_available(), 24);
        pool_reset();
        push_repeated(0xFF, 1);
        ASSERT_EQ(vnak_get_double(&value, k, 1, &flag), 1);
        EXPECT_EQ(value, -std::ldexp(2.0 - 0x1p-52, half));

        pool_reset();
        std::mt19937 rng(static_cast<unsigned>(100 + k));
        // 200 blocks are 6400 bytes, enough for exactly 800 doubles.
        push_random(200, rng);
        std::vector<int> seen(2048, 0);
        int negative = 0;
        for (int n = 0; n < 800; ++n) {
            ASSERT_EQ(vnak_get_double(&value, k, 1, &flag), 1);
            const std::uint64_t bits = double_bits(value);
            // The stored exponent has 11 bits and is biased by 1023.
            const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
            ASSERT_GE(exponent, 1023 + 1 - half);
            ASSERT_LE(exponent, 1023 + half);
            ++seen[exponent];
            negative += static_cast<int>(bits >> 63);
        }
        if (k <= 4) {
            for (int e = 1023 + 1 - half; e <= 1023 + half; ++e) EXPECT_GT(seen[e], 0) << e;
        }
        EXPECT_GT(negative, 300);
        EXPECT_LT(negative, 500);
    }
}

TEST_F(DrawsTest, FullWidthDrawsRetryZeroAndAllOnesExponents) {
    // Float: exponent 0, then 255 (infinity), then 1.0; the smallest and
    // largest normal exponents are kept.
    push_bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x80, 0x3F,
                0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x7F, 0x7F});
    float f = 0.0f;
    int flag = 0;
    ASSERT_EQ(vnak_get_float(&f, 8, 1, &flag), 1);
    EXPECT_EQ(f, 1.0f);
    // Three tries of 4 bytes: the two rejected patterns are consumed along with the accepted one.
    EXPECT_EQ(vnak_get_bytes_available(), 32 - 12);
    ASSERT_EQ(vnak_get_float(&f, 8, 1, &flag), 1);
    // Bytes 00 00 80 00 are the pattern 0x00800000, stored exponent 1, the smallest normal float.
    EXPECT_EQ(f, std::ldexp(1.0f, -126));
    ASSERT_EQ(vnak_get_float(&f, 8, 1, &flag), 1);
    // Stored exponent 254 with a full mantissa is the largest finite float, one pattern below
    // infinity.
    EXPECT_EQ(float_bits(f), 0x7F7FFFFFu);

    // Double: exponent 0x7FF (NaN pattern), then 0, then -2.0.
    pool_reset();
    push_bytes({0x01, 0, 0, 0, 0, 0, 0xF0, 0x7F, 0x05, 0, 0, 0, 0, 0, 0x0F, 0x80, 0, 0, 0, 0, 0, 0,
                0x00, 0xC0});
    double d = 0.0;
    ASSERT_EQ(vnak_get_double(&d, 11, 1, &flag), 1);
    // The second pattern, 0x800F000000000005, has a nonzero mantissa and a set sign but a zero
    // exponent, so the retry must judge by the exponent field and not by whether the value is
    // zero.
    EXPECT_EQ(d, -2.0);
    EXPECT_EQ(vnak_get_bytes_available(), 32 - 24);

    // The pool runs dry during the retries: result 0, value untouched, and
    // the discarded tries stay consumed.
    pool_reset();
    push_repeated(0xFF, 1);
    f = 3.0f;
    // Eight tries of 4 bytes all give exponent 255, and the ninth finds the pool empty.
    ASSERT_EQ(vnak_get_float(&f, 8, 1, &flag), 0);
    EXPECT_EQ(f, 3.0f);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    pool_reset();
    push_repeated(0x00, 1);
    d = 3.0;
    // Four tries of 8 zero bytes are rejected before the pool is empty.
    ASSERT_EQ(vnak_get_double(&d, 11, 1, &flag), 0);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);

    // With the fallback, full-width values are always finite and normal.
    pool_reset();
    // Two of the 256 float exponents are unwanted, so without the retry about 15 of 2000 random
    // floats would fail here.
    for (int n = 0; n < 2000; ++n) {
        ASSERT_EQ(vnak_get_float(&f, 8, 0, &flag), 1);
        ASSERT_TRUE(std::isnormal(f));
        ASSERT_EQ(vnak_get_double(&d, 11, 0, &flag), 1);
        ASSERT_TRUE(std::isnormal(d));
    }
}

TEST_F(DrawsTest, ExponentBitsOutOfRangeFetchNothing) {
    push_repeated(0x3C, 1);
    float f = 5.0f;
    double d = 5.0;
    // A value that no draw stores, so it shows whether the flag was touched at all.
    int flag = 42;
    EXPECT_EQ(vnak_get_float(&f, 0, 1, &flag), 0);
    // A width of 9 with the fallback allowed: the refusal is due to the width, since bytes could
    // be had.
    EXPECT_EQ(vnak_get_float(&f, 9, 0, &flag), 0);
    EXPECT_EQ(vnak_get_double(&d, 0, 1, &flag), 0);
    EXPECT_EQ(vnak_get_double(&d, 12, 0, &flag), 0);
    // The width is checked before the flag is written. This differs from vnak_get_bits, which
    // clears the flag when it refuses a count.
    EXPECT_EQ(flag, 42);
    EXPECT_EQ(f, 5.0f);
    EXPECT_EQ(d, 5.0);
    EXPECT_EQ(vnak_get_bytes_available(), 32);
}

}  // namespace
