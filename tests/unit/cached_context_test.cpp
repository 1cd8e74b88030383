// Prepared (cached) keyed contexts against the computations that set up a
// context for every call: random serials, keys, frames and sub-codes, valid
// and invalid frames; the device record's cached contexts through key changes
// and wipes; and the reader's entropy frame path end to end into the pool.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "library_internals.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Material {
    unsigned char serial[12];
    unsigned char key[32];
};

class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(engine_() % n); }
    void fill(unsigned char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(engine_());
    }
    Material material() {
        Material m{};
        fill(m.serial, sizeof m.serial);
        fill(m.key, sizeof m.key);
        return m;
    }
    char base64_char() { return kAlphabet[below(64)]; }
    // A well-formed frame with random type letter, marker, sub-code and a
    // payload of random base64 text (sometimes short and blank-padded), tagged
    // under `m`.
    std::array<char, 64> frame(const Material& m, char type) {
        std::array<char, 64> f{};
        const char letter = type != 0 ? type : static_cast<char>('A' + below(26));
        const char marker = below(2) == 0 ? '!' : '>';
        const char sub[2] = {base64_char(), base64_char()};
        const unsigned text = below(4) == 0 ? below(49) : 48;
        char payload[kFramePayloadChars];
        for (unsigned i = 0; i < text; ++i) payload[i] = base64_char();
        make_frame(letter, marker, sub, payload, static_cast<int>(text), m.serial, m.key, f.data());
        return f;
    }

private:
    std::mt19937_64 engine_;
};

Skein256State prepared(const Material& m, const unsigned char* personalisation96) {
    Skein256State state;
    keyed_context_init(&state, m.serial, m.key, personalisation96);
    return state;
}

// Frame check, tag and keystream from the prepared contexts agree with the
// unprepared forms on valid frames, on frames damaged anywhere, and on frames
// tagged under other key material.
TEST(CachedContext, PreparedFormsAgreeWithUnpreparedOnRandomFrames) {
    Random random(20261222);
    for (int round = 0; round < 150; ++round) {
        const Material m = random.material();
        const Material other = random.material();
        const Skein256State mac = prepared(m, kPersonalisationFrameMac);
        const Skein256State entropy = prepared(m, kPersonalisationEntropy);

        for (int variant = 0; variant < 6; ++variant) {
            std::array<char, 64> f = random.frame(variant == 5 ? other : m, variant < 2 ? 'E' : 0);
            if (variant == 3 || variant == 4) {
                // Damage one byte anywhere: prefix, fields, tag or line end.
                const unsigned at = random.below(64);
                f[at] = static_cast<char>(f[at] ^ (1 + random.below(255)));
            }
            SCOPED_TRACE("round " + std::to_string(round) + " variant " + std::to_string(variant));

            char tag[8], tag_prepared[8];
            compute_frame_tag(m.serial, m.key, f.data(), tag);
            compute_frame_tag_prepared(mac, f.data(), tag_prepared);
            EXPECT_EQ(std::memcmp(tag, tag_prepared, 8), 0);

            const bool valid = frame_is_valid(f.data(), m.serial, m.key);
            EXPECT_EQ(frame_is_valid_prepared(mac, f.data()), valid);
            if (variant < 3) {
                EXPECT_TRUE(valid);
            }
            if (variant == 5) {
                EXPECT_FALSE(valid);
            }

            unsigned char stream[32], stream_prepared[32];
            entropy_keystream(m.serial, m.key, f.data() + 4, stream);
            entropy_keystream_prepared(entropy, f.data() + 4, stream_prepared);
            EXPECT_EQ(std::memcmp(stream, stream_prepared, 32), 0);

            unsigned char stream_fused[32];
            std::memset(stream_fused, 0xAA, sizeof stream_fused);
            EXPECT_EQ(entropy_frame_prepared(mac, entropy, f.data(), stream_fused), valid);
            const unsigned char zeros[32] = {};
            EXPECT_EQ(std::memcmp(stream_fused, valid ? stream : zeros, 32), 0);
        }

        // Keystreams for arbitrary two-character sub-codes, including
        // characters outside the alphabet.
        for (int k = 0; k < 4; ++k) {
            char sub[2] = {static_cast<char>(random.below(256)), random.base64_char()};
            if (k % 2 == 1) std::swap(sub[0], sub[1]);
            unsigned char stream[32], stream_prepared[32];
            entropy_keystream(m.serial, m.key, sub, stream);
            entropy_keystream_prepared(entropy, sub, stream_prepared);
            EXPECT_EQ(std::memcmp(stream, stream_prepared, 32), 0);
        }
    }
}

// A prepared context is copied, never changed: using it leaves it as it was.
TEST(CachedContext, PreparedContextIsNotChangedByUse) {
    Random random(7);
    const Material m = random.material();
    const Skein256State mac = prepared(m, kPersonalisationFrameMac);
    const Skein256State entropy = prepared(m, kPersonalisationEntropy);
    Skein256State mac_copy = mac, entropy_copy = entropy;
    const std::array<char, 64> f = random.frame(m, 'E');
    unsigned char stream[32];
    ASSERT_TRUE(frame_is_valid_prepared(mac, f.data()));
    entropy_keystream_prepared(entropy, f.data() + 4, stream);
    ASSERT_TRUE(entropy_frame_prepared(mac, entropy, f.data(), stream));
    EXPECT_EQ(std::memcmp(&mac_copy, &mac, sizeof mac), 0);
    EXPECT_EQ(std::memcmp(&entropy_copy, &entropy, sizeof entropy), 0);
}

class DeviceContexts : public ::testing::Test {
protected:
    void SetUp() override {
        saved_log_ = vnak_log_fptr;
        saved_dat_ = vnak_dat_fptr;
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
        device() = DeviceRecord{};
        pool_reset();
    }
    void TearDown() override {
        wipe_session_key(device());
        pool_reset();
        vnak_log_fptr = saved_log_;
        vnak_dat_fptr = saved_dat_;
    }
    static DeviceRecord& device() { return g_devices[0]; }
    static bool accepted(const std::array<char, 64>& f) {
        return check_frame(reinterpret_cast<const unsigned char*>(f.data()), 0);
    }

    FILE* saved_log_ = nullptr;
    FILE* saved_dat_ = nullptr;
};

// check_frame and check_entropy_frame follow every key the device is given,
// whether through set_session_key or by a direct write of the record.
TEST_F(DeviceContexts, FrameCheckFollowsEveryKeyChange) {
    Random random(99);
    const Material first = random.material();
    const Material second = random.material();
    std::memcpy(device().serial, first.serial, 12);
    set_session_key(device(), first.key);

    const std::array<char, 64> under_first = random.frame(first, 'E');
    Material second_same_serial = second;
    std::memcpy(second_same_serial.serial, first.serial, 12);
    const std::array<char, 64> under_second = random.frame(second_same_serial, 'E');

    EXPECT_TRUE(accepted(under_first));
    EXPECT_FALSE(accepted(under_second));

    // A session re-key replaces the key: the old key's frames fail from now on.
    set_session_key(device(), second.key);
    EXPECT_FALSE(accepted(under_first));
    EXPECT_TRUE(accepted(under_second));
    unsigned char stream[32], expected[32];
    ASSERT_TRUE(check_entropy_frame(reinterpret_cast<const unsigned char*>(under_second.data()),
                                    0, stream));
    entropy_keystream(first.serial, second.key, under_second.data() + 4, expected);
    EXPECT_EQ(std::memcmp(stream, expected, 32), 0);

    // A record written directly (as a test fixture may do) is never checked
    // under contexts prepared for what it held before.
    std::memcpy(device().session_key, first.key, 32);
    EXPECT_TRUE(accepted(under_first));
    EXPECT_FALSE(accepted(under_second));
    std::memcpy(device().serial, second.serial, 12);
    EXPECT_FALSE(accepted(under_first));
}

TEST_F(DeviceContexts, WipeClearsKeyAndContexts) {
    Random random(5);
    const Material m = random.material();
    std::memcpy(device().serial, m.serial, 12);
    set_session_key(device(), m.key);
    const std::array<char, 64> f = random.frame(m, 'E');
    ASSERT_TRUE(accepted(f));

    wipe_session_key(device());
    const DeviceRecord zero{};
    EXPECT_EQ(std::memcmp(device().session_key, zero.session_key, 32), 0);
    EXPECT_EQ(std::memcmp(&device().frame_mac_context, &zero.frame_mac_context,
                          sizeof zero.frame_mac_context), 0);
    EXPECT_EQ(std::memcmp(&device().entropy_context, &zero.entropy_context,
                          sizeof zero.entropy_context), 0);
    EXPECT_EQ(std::memcmp(device().prepared_session_key, zero.prepared_session_key, 32), 0);
    EXPECT_FALSE(device().contexts_prepared);
    EXPECT_FALSE(accepted(f));  // checked under the wiped (all-zero) key now
}

// The reader's handling of a completed read: entropy frames from random key
// material decrypt into the pool exactly as the unprepared keystream says;
// damaged ones push nothing.
TEST_F(DeviceContexts, EntropyFramesDecryptIntoPoolUnderCachedContexts) {
    Random random(4242);
    int pooled = 0;
    for (int round = 0; round < 40; ++round) {
        const Material m = random.material();
        std::memcpy(device().serial, m.serial, 12);
        set_session_key(device(), m.key);

        unsigned char plain[32];
        random.fill(plain, sizeof plain);
        const int sequence = static_cast<int>(random.below(4095));  // 4095 would re-key
        char frame[64];
        make_entropy_frame(sequence, plain, m.serial, m.key, frame);
        const bool damage = round % 3 == 2;
        if (damage) frame[6 + random.below(44)] ^= 0x01;  // payload no longer matches its tag

        std::memcpy(device().receive_buffer, frame, 64);
        device().bytes_transferred = 64;
        device().expected_sequence = sequence;
        handle_completed_read(0);

        SCOPED_TRACE("round " + std::to_string(round));
        if (damage) {
            EXPECT_EQ(vnak_get_bytes_available(), pooled);
            EXPECT_EQ(device().expected_sequence, sequence);
            continue;
        }
        pooled += 32;
        ASSERT_EQ(vnak_get_bytes_available(), pooled);
        EXPECT_EQ(device().expected_sequence, sequence + 1);
        unsigned char got[32];
        int from_device = 0;
        // Oldest first: take everything pooled so far and look at the last block.
        std::array<unsigned char, 32 * 40> all{};
        ASSERT_EQ(vnak_get_bytes(all.data(), pooled, 1, &from_device), pooled);
        EXPECT_EQ(from_device, 1);
        std::memcpy(got, all.data() + pooled - 32, 32);
        EXPECT_EQ(std::memcmp(got, plain, 32), 0);
        pooled = 0;
    }
}

}  // namespace
