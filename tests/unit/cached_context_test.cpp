// Prepared (cached) keyed contexts against the computations that set up a
// context for every call: random serials, keys, frames and sub-codes, valid
// and invalid frames; the device record's cached contexts through key changes
// and wipes (the session key of a device record); and the streaming
// device's entropy frame path end to end into the pool.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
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
        f[0] = '*';
        f[1] = ' ';
        f[2] = type != 0 ? type : static_cast<char>('A' + below(26));
        f[3] = below(2) == 0 ? '!' : '>';
        f[4] = base64_char();
        f[5] = base64_char();
        const unsigned text = below(4) == 0 ? below(49) : 48;
        for (unsigned i = 0; i < 48; ++i) f[6 + i] = i < text ? base64_char() : ' ';
        f[62] = '\r';
        f[63] = '\n';
        compute_frame_tag(m.serial, m.key, f.data(), f.data() + 54);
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
        reset_slot(0);
        pool_reset();
    }
    void TearDown() override {
        reset_slot(0);
        pool_reset();
        vnak_log_fptr = saved_log_;
        vnak_dat_fptr = saved_dat_;
    }
    static void reset_slot(int index) {
        device_release(index);
        g_devices[index].~DeviceRecord();
        new (&g_devices[index]) DeviceRecord{};
    }
    static DeviceRecord& device() { return g_devices[0]; }
    static bool accepted(const std::array<char, 64>& f) {
        return device().session.check(reinterpret_cast<const unsigned char*>(f.data()));
    }

    FILE* saved_log_ = nullptr;
    FILE* saved_dat_ = nullptr;
};

// The frame check and the entropy check follow every key the session is
// given, and a fresh or wiped session accepts nothing.
TEST_F(DeviceContexts, FrameCheckFollowsEveryKeyChange) {
    Random random(99);
    const Material first = random.material();
    const Material second = random.material();
    Material second_same_serial = second;
    std::memcpy(second_same_serial.serial, first.serial, 12);
    const std::array<char, 64> under_first = random.frame(first, 'E');
    const std::array<char, 64> under_second = random.frame(second_same_serial, 'E');
    const std::array<char, 64> all_zero = random.frame(Material{}, 'E');

    EXPECT_FALSE(device().session.is_set());
    EXPECT_FALSE(accepted(all_zero)) << "a session without a key accepts nothing";

    device().session.set(first.serial, first.key);
    EXPECT_TRUE(accepted(under_first));
    EXPECT_FALSE(accepted(under_second));

    // A session re-key replaces the key: the old key's frames fail from now on.
    device().session.set(first.serial, second.key);
    EXPECT_FALSE(accepted(under_first));
    EXPECT_TRUE(accepted(under_second));
    EXPECT_EQ(std::memcmp(device().session.key(), second.key, 32), 0);
    unsigned char stream[32], expected[32];
    ASSERT_TRUE(device().session.check_entropy(
        reinterpret_cast<const unsigned char*>(under_second.data()), stream));
    entropy_keystream(first.serial, second.key, under_second.data() + 4, expected);
    EXPECT_EQ(std::memcmp(stream, expected, 32), 0);
    // An invalid frame gives a keystream of zeros, never one of the key.
    const unsigned char zeros[32] = {};
    EXPECT_FALSE(device().session.check_entropy(
        reinterpret_cast<const unsigned char*>(under_first.data()), stream));
    EXPECT_EQ(std::memcmp(stream, zeros, 32), 0);

    // The same key under another serial: contexts are prepared from both.
    device().session.set(second.serial, second.key);
    EXPECT_FALSE(accepted(under_second));

    // Setting the key from its own storage (as a re-derivation may) works.
    device().session.set(first.serial, first.key);
    device().session.set(first.serial, device().session.key());
    EXPECT_TRUE(accepted(under_first));
}

TEST_F(DeviceContexts, WipeClearsKeyAndContexts) {
    Random random(5);
    const Material m = random.material();
    device().session.set(m.serial, m.key);
    const std::array<char, 64> f = random.frame(m, 'E');
    ASSERT_TRUE(accepted(f));

    device().session.wipe();
    static const SessionKey fresh;  // static: its padding is zero too
    EXPECT_FALSE(device().session.is_set());
    EXPECT_EQ(std::memcmp(device().session.key(), fresh.key(), 32), 0);
    EXPECT_EQ(std::memcmp(&device().session, &fresh, sizeof fresh), 0)
        << "key and both prepared contexts are wiped";
    EXPECT_FALSE(accepted(f));
    unsigned char stream[32];
    EXPECT_FALSE(device().session.check_entropy(reinterpret_cast<const unsigned char*>(f.data()), stream));

    // A frame of the all-zero key is not accepted by the wiped session either.
    const std::array<char, 64> zero_key = random.frame(Material{}, 'E');
    EXPECT_FALSE(accepted(zero_key));

    // Releasing the slot wipes every key it held.
    device().session.set(m.serial, m.key);
    std::memset(device().long_term_key, 0x77, sizeof device().long_term_key);
    std::memset(device().derived_long_term_key, 0x66, sizeof device().derived_long_term_key);
    std::memset(device().host_nonce, 0x55, sizeof device().host_nonce);
    device_release(0);
    const unsigned char zero[33] = {};
    EXPECT_FALSE(device().session.is_set());
    EXPECT_EQ(std::memcmp(device().long_term_key, zero, 33), 0);
    EXPECT_EQ(std::memcmp(device().derived_long_term_key, zero, 32), 0);
    EXPECT_EQ(std::memcmp(device().host_nonce, zero, sizeof device().host_nonce), 0);
}

void no_sink(const unsigned char*, void*) {}

// The streaming device's handling of a whole received frame: entropy frames
// from random key material decrypt into the pool exactly as the unprepared
// keystream says; damaged ones push nothing and leave the sequence number.
TEST_F(DeviceContexts, EntropyFramesDecryptIntoPoolUnderCachedContexts) {
    Random random(4242);
    // Past its startup test, the device's health monitor releases each block
    // at once.
    for (int i = 0; i < kHealthStartupBlocks; ++i) {
        unsigned char block[32];
        random.fill(block, sizeof block);
        ASSERT_EQ(device().health.submit(block, no_sink, nullptr), HealthFailure::none);
    }
    ASSERT_FALSE(device().health.in_startup());
    device().phase = Phase::streaming;
    int pooled = 0;
    for (int round = 0; round < 40; ++round) {
        const Material m = random.material();
        std::memcpy(device().serial, m.serial, 12);
        device().session.set(m.serial, m.key);

        unsigned char plain[32];
        random.fill(plain, sizeof plain);
        const int sequence = static_cast<int>(random.below(4095));  // 4095 would re-key
        char frame[64];
        std::memset(frame, ' ', sizeof frame);
        std::memcpy(frame, "* E!", 4);
        frame[4] = kAlphabet[sequence & 63];
        frame[5] = kAlphabet[sequence >> 6];
        unsigned char stream[32], cipher[32];
        entropy_keystream(m.serial, m.key, frame + 4, stream);
        for (int j = 0; j < 32; ++j) cipher[j] = static_cast<unsigned char>(plain[j] ^ stream[j]);
        ASSERT_EQ(base64_encode(cipher, frame + 6, 32), 44);
        frame[62] = '\r';
        frame[63] = '\n';
        compute_frame_tag(m.serial, m.key, frame, frame + 54);
        const bool damage = round % 3 == 2;
        if (damage) frame[6 + random.below(44)] ^= 0x01;  // payload no longer matches its tag

        // The whole frame has been received (the slot has no port: nothing
        // more comes from it).
        std::memcpy(device().receive_buffer, frame, 64);
        device().have = 64;
        device().expected_sequence = sequence;
        const long long rejected_before = status::g_devices[0].frames_rejected.load();
        device_on_ready(0, 1000);

        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(device().phase, Phase::streaming);
        EXPECT_EQ(device().have, 0u);
        if (damage) {
            EXPECT_EQ(vnak_get_bytes_available(), pooled);
            EXPECT_EQ(device().expected_sequence, sequence);
            EXPECT_EQ(status::g_devices[0].frames_rejected.load(), rejected_before + 1);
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
