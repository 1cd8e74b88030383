// Prepared (cached) keyed contexts against the computations that set up a
// context for every call: random serials, keys, frames and sub-codes, valid
// and invalid frames; a session key's cached contexts through key changes
// and wipes, a machine's keys after it is given up; and the streaming
// machine's entropy frame path end to end to its released blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "library_internals.h"
#include "machine_driver.h"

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
    }
    void TearDown() override {
        session.wipe();
        vnak_log_fptr = saved_log_;
        vnak_dat_fptr = saved_dat_;
    }
    bool accepted(const std::array<char, 64>& f) const {
        return session.check(reinterpret_cast<const unsigned char*>(f.data()));
    }

    // In static storage, as a machine's would be: its padding is zero, so
    // that a wiped key compares equal to a fresh one byte for byte.
    static SessionKey& shared_session() {
        static SessionKey key;
        return key;
    }
    SessionKey& session = shared_session();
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

    EXPECT_FALSE(session.is_set());
    EXPECT_FALSE(accepted(all_zero)) << "a session without a key accepts nothing";

    session.set(first.serial, first.key);
    EXPECT_TRUE(accepted(under_first));
    EXPECT_FALSE(accepted(under_second));

    // A session re-key replaces the key: the old key's frames fail from now on.
    session.set(first.serial, second.key);
    EXPECT_FALSE(accepted(under_first));
    EXPECT_TRUE(accepted(under_second));
    EXPECT_EQ(std::memcmp(session.key(), second.key, 32), 0);
    unsigned char stream[32], expected[32];
    ASSERT_TRUE(session.check_entropy(reinterpret_cast<const unsigned char*>(under_second.data()), stream));
    entropy_keystream(first.serial, second.key, under_second.data() + 4, expected);
    EXPECT_EQ(std::memcmp(stream, expected, 32), 0);
    // An invalid frame gives a keystream of zeros, never one of the key.
    const unsigned char zeros[32] = {};
    EXPECT_FALSE(session.check_entropy(reinterpret_cast<const unsigned char*>(under_first.data()), stream));
    EXPECT_EQ(std::memcmp(stream, zeros, 32), 0);

    // The same key under another serial: contexts are prepared from both.
    session.set(second.serial, second.key);
    EXPECT_FALSE(accepted(under_second));

    // Setting the key from its own storage (as a re-derivation may) works.
    session.set(first.serial, first.key);
    session.set(first.serial, session.key());
    EXPECT_TRUE(accepted(under_first));
}

bool holds(const void* object, std::size_t size, const unsigned char* secret, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(object);
    for (std::size_t at = 0; at + length <= size; ++at) {
        if (std::memcmp(bytes + at, secret, length) == 0) return true;
    }
    return false;
}

TEST_F(DeviceContexts, WipeClearsKeyAndContexts) {
    Random random(5);
    const Material m = random.material();
    session.set(m.serial, m.key);
    const std::array<char, 64> f = random.frame(m, 'E');
    ASSERT_TRUE(accepted(f));

    session.wipe();
    static const SessionKey fresh;  // static: its padding is zero too
    EXPECT_FALSE(session.is_set());
    EXPECT_EQ(std::memcmp(session.key(), fresh.key(), 32), 0);
    EXPECT_EQ(std::memcmp(&session, &fresh, sizeof fresh), 0) << "key and both prepared contexts are wiped";
    EXPECT_FALSE(accepted(f));
    unsigned char stream[32];
    EXPECT_FALSE(session.check_entropy(reinterpret_cast<const unsigned char*>(f.data()), stream));

    // A frame of the all-zero key is not accepted by the wiped session either.
    const std::array<char, 64> zero_key = random.frame(Material{}, 'E');
    EXPECT_FALSE(accepted(zero_key));
}

// Giving a machine up wipes every key it held: the long-term key, the
// derived one and the session key are nowhere in it afterwards.
TEST_F(DeviceContexts, WipedMachineHoldsNoKey) {
    Random random(6);
    const Material m = random.material();
    unsigned char long_term[32];
    random.fill(long_term, sizeof long_term);
    MachineDriver driver(m.serial, long_term);
    ASSERT_TRUE(driver.connect());
    driver.pass_startup_test();
    const DeviceMachine& machine = driver.machine;
    ASSERT_TRUE(holds(&machine, sizeof machine, driver.session_key, 32));
    ASSERT_TRUE(holds(&machine, sizeof machine, long_term, 32));
    ASSERT_TRUE(holds(&machine, sizeof machine, driver.derived_long_term_key, 32));
    driver.machine.wipe();
    EXPECT_FALSE(holds(&machine, sizeof machine, driver.session_key, 32));
    EXPECT_FALSE(holds(&machine, sizeof machine, long_term, 32));
    EXPECT_FALSE(holds(&machine, sizeof machine, driver.derived_long_term_key, 32));
    EXPECT_FALSE(driver.machine.session().is_set());
}

// The streaming device's handling of whole received frames: entropy frames
// decrypt into released blocks exactly as the unprepared keystream says;
// damaged ones release nothing, count as rejected and leave the sequence
// number where it was.
TEST_F(DeviceContexts, EntropyFramesDecryptUnderCachedContexts) {
    Random random(4242);
    const Material m = random.material();
    unsigned char long_term[32];
    random.fill(long_term, sizeof long_term);
    MachineDriver driver(m.serial, long_term);
    ASSERT_TRUE(driver.connect());
    driver.pass_startup_test();  // from now on each block is released at once
    driver.blocks.clear();
    int sequence = kHealthStartupBlocks;
    for (int round = 0; round < 40; ++round) {
        unsigned char plain[32];
        random.fill(plain, sizeof plain);
        sequence += static_cast<int>(random.below(3));  // gaps are reported and used
        char frame[64];
        std::memset(frame, ' ', sizeof frame);
        std::memcpy(frame, "* E!", 4);
        frame[4] = kAlphabet[sequence & 63];
        frame[5] = kAlphabet[sequence >> 6];
        unsigned char stream[32], cipher[32];
        entropy_keystream(m.serial, driver.session_key, frame + 4, stream);
        for (int j = 0; j < 32; ++j) cipher[j] = static_cast<unsigned char>(plain[j] ^ stream[j]);
        ASSERT_EQ(base64_encode(cipher, frame + 6, 32), 44);
        frame[62] = '\r';
        frame[63] = '\n';
        compute_frame_tag(m.serial, driver.session_key, frame, frame + 54);
        const bool damage = round % 3 == 2;
        if (damage) frame[6 + random.below(44)] ^= 0x01;  // payload no longer matches its tag

        SCOPED_TRACE("round " + std::to_string(round));
        const long long rejected_before = driver.machine.stats().frames_rejected;
        const std::size_t blocks_before = driver.blocks.size();
        driver.feed(reinterpret_cast<const unsigned char*>(frame), 64);
        ASSERT_EQ(driver.machine.phase(), Phase::streaming);
        if (damage) {
            EXPECT_EQ(driver.blocks.size(), blocks_before);
            EXPECT_EQ(driver.machine.stats().frames_rejected, rejected_before + 1);
            continue;
        }
        ASSERT_EQ(driver.blocks.size(), blocks_before + 1);
        EXPECT_EQ(std::memcmp(driver.blocks.back().data(), plain, 32), 0);
        ++sequence;
    }
    // A frame numbered before the last one taken is not used again.
    unsigned char plain[32] = {1};
    const std::size_t blocks_before = driver.blocks.size();
    driver.feed(driver.entropy(sequence - 1, plain));
    EXPECT_EQ(driver.blocks.size(), blocks_before);
}

}  // namespace
