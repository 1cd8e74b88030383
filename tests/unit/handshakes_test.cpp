// Re-key handshakes and the frame waits of the device machine, against a
// scripted peer: the machine is driven by hand (no port, a clock of its
// own), the device's frames are fed to it and the commands it wrote are read
// back. A session re-key runs the way a streaming device asks for one (a
// "k" frame); a failed one makes the device recover.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "library_internals.h"
#include "machine_driver.h"
#include "work_dir.h"

namespace {

const unsigned char kSerial[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
const unsigned char kLongTermKey[32] = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43, 46,
                                        49, 52, 55, 58, 61, 64, 67, 70, 73, 76, 79, 82, 85, 88, 91, 94};

std::string base64_text(const unsigned char* data, int length) { return MachineDriver::base64_of(data, length); }

// A frame with the given type, marker, sub-code and payload, tagged under `key`.
std::string tagged_frame(char type, char marker, const char* sub, const std::string& payload,
                         const unsigned char* key) {
    char frame[64];
    make_frame(type, marker, sub, payload.data(), static_cast<int>(payload.size()), kSerial, key, frame);
    return std::string(frame, 64);
}

class Handshakes : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        vnak_log_fptr = nullptr;
        std::fclose(log_);
    }
    std::string log_text() { return stream_text(log_); }
    // Message texts of the log's message lines, in order (frame echoes left out).
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        const std::string text = log_text();
        const std::string marker = "pts/99: ";
        std::size_t at = 0;
        while ((at = text.find(marker, at)) != std::string::npos) {
            at += marker.size();
            if (text.compare(at, 2, "* ") == 0) continue;  // frame echo
            const std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
        }
        return out;
    }
    void clear_log() {
        std::fclose(log_);
        log_ = std::tmpfile();
        vnak_log_fptr = log_;
    }
    // A streaming device that asks for a session re-key: the "K" is written.
    void stream_and_ask_for_rekey() {
        ASSERT_TRUE(driver.connect()) << log_text();
        driver.take_written();
        driver.feed(driver.frame('k'));
        clear_log();
    }

    MachineDriver driver{kSerial, kLongTermKey};
    FILE* log_ = nullptr;
};

// The first 12 bytes are the usual device nonce; all 18 make the long one.
const unsigned char kDeviceNonce[18] = {200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 254, 31, 32, 33, 34, 35, 36};

struct SessionCase {
    const char* name;
    std::string (*replies)(const unsigned char* session_key);
    int result;
    int device_nonce_length;  // for a successful re-key
    std::vector<std::string> messages;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionRekey : public Handshakes, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionRekey, RepliesAreJudgedUnderTheSessionKeyInForce) {
    const SessionCase& c = GetParam();
    stream_and_ask_for_rekey();
    unsigned char old_key[32];
    std::memcpy(old_key, driver.session_key, 32);

    // The command: "K", the host nonce in base64, ".", nothing more.
    const std::string command = driver.take_written();
    ASSERT_EQ(command.size(), 18u);
    EXPECT_EQ(command[0], 'K');
    EXPECT_EQ(command[17], '.');
    unsigned char host_nonce[12];
    ASSERT_TRUE(MachineDriver::nonce_of(command, host_nonce));

    driver.feed(c.replies(old_key));
    // A wait still open fails at the read time limit.
    if (driver.machine.phase() == Phase::await_session_ack) driver.advance(150);
    std::vector<std::string> expected = c.messages;
    if (c.result == 0) expected.push_back("Recovering device: session re-key failed");
    EXPECT_EQ(messages(), expected);

    if (c.result == 1) {
        unsigned char expected_key[32];
        derive_key(kSerial, driver.derived_long_term_key, kPersonalisationSessionRekey, kDeviceNonce,
                   c.device_nonce_length, host_nonce, expected_key);
        EXPECT_EQ(driver.machine.phase(), Phase::streaming);
        EXPECT_EQ(std::memcmp(driver.machine.session().key(), expected_key, 32), 0);
        // Frames are checked under the new key from now on, not the old one.
        const std::string next = tagged_frame('E', '!', "AA", "", expected_key);
        EXPECT_TRUE(driver.machine.session().check(reinterpret_cast<const unsigned char*>(next.data())));
        const std::string stale = tagged_frame('E', '!', "AA", "", old_key);
        EXPECT_FALSE(driver.machine.session().check(reinterpret_cast<const unsigned char*>(stale.data())));
        EXPECT_EQ(driver.breaks, 2) << "no reset";
    } else {
        // The device is reset and connected again; nothing of the session is kept.
        EXPECT_NE(driver.machine.phase(), Phase::streaming);
        EXPECT_FALSE(driver.machine.session().is_set());
        EXPECT_GT(driver.breaks, 2);
    }
}

std::string nonce_payload() { return base64_text(kDeviceNonce, 12); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRekey,
    ::testing::Values(
        SessionCase{"accepted", [](const unsigned char* key) { return tagged_frame('K', '!', "MA", nonce_payload(), key); },
                    1, 12, {}},
        SessionCase{"other_frames_first",
                    [](const unsigned char* key) {
                        return tagged_frame('E', '!', "AA", "", key) + tagged_frame('X', '!', "AA", "", key) +
                               tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    1, 12, {}},
        SessionCase{"eighteen_byte_nonce",
                    [](const unsigned char* key) {
                        return tagged_frame('K', '!', "MA", base64_text(kDeviceNonce, 18), key);
                    },
                    1, 18, {}},
        SessionCase{"sub_code_zero",
                    [](const unsigned char* key) { return tagged_frame('K', '!', "AA", nonce_payload(), key); }, 0, 0,
                    {"Sub-code <> nonce length"}},
        SessionCase{"blank_in_sub_code",
                    [](const unsigned char* key) { return tagged_frame('K', '!', "M ", nonce_payload(), key); }, 0, 0,
                    {"Sub-code <> nonce length"}},
        SessionCase{"wrong_tag",
                    [](const unsigned char* key) {
                        std::string f = tagged_frame('K', '!', "MA", nonce_payload(), key);
                        f[57] = f[57] == 'Q' ? 'R' : 'Q';
                        return f;
                    },
                    0, 0, {"Invalid frame structure or MAC"}},
        SessionCase{"tagged_under_initial_key",
                    [](const unsigned char*) {
                        return tagged_frame('K', '!', "MA", nonce_payload(), kInitialSessionKeyDefault);
                    },
                    0, 0, {"Invalid frame structure or MAC"}},
        SessionCase{"no_reply", [](const unsigned char*) { return std::string(); }, 0, 0,
                    {"No frame within the read time limit", "Failed to retrieve Session Re-key Frame"}},
        SessionCase{"reply_as_50th_frame",
                    [](const unsigned char* key) {
                        std::string s;
                        for (int i = 0; i < 49; ++i) s += tagged_frame('E', '!', "AA", "", key);
                        return s + tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    0, 0, {"Failed to retrieve Session Re-key Frame"}},
        // Receive resynchronises: bytes that are no frame cost no frame, and a
        // frame that lost a byte costs only itself; one line tells how many
        // bytes were skipped.
        SessionCase{"stray_bytes_before_reply",
                    [](const unsigned char* key) { return "xyz" + tagged_frame('K', '!', "MA", nonce_payload(), key); },
                    1, 12, {"Frame alignment lost; resynchronised after 3 bytes"}},
        SessionCase{"frame_that_lost_a_byte_before_reply",
                    [](const unsigned char* key) {
                        std::string damaged = tagged_frame('E', '!', "AA", nonce_payload(), key);
                        damaged.erase(20, 1);
                        return damaged + tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    1, 12, {"Frame alignment lost; resynchronised after 63 bytes"}},
        SessionCase{"line_end_inside_a_frame",
                    [](const unsigned char* key) {
                        std::string broken = tagged_frame('E', '!', "AA", nonce_payload(), key);
                        broken[30] = '\r';
                        broken[31] = '\n';
                        return broken + tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    1, 12, {"Frame alignment lost; resynchronised after 64 bytes"}},
        // Windows that hold no frame count toward the 50 of the wait.
        SessionCase{"reply_after_49_windows_of_noise",
                    [](const unsigned char* key) {
                        return std::string(49 * 64, 'x') + tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    0, 0,
                    {"Frame alignment lost; resynchronised after 3136 bytes", "Failed to retrieve Session Re-key Frame"}},
        SessionCase{"reply_as_49th_frame",
                    [](const unsigned char* key) {
                        std::string s;
                        for (int i = 0; i < 48; ++i) s += tagged_frame('E', '!', "AA", "", key);
                        return s + tagged_frame('K', '!', "MA", nonce_payload(), key);
                    },
                    1, 12, {}}),
    [](const ::testing::TestParamInfo<SessionCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(Handshakes, LongTermRekeySendsTheTagThenTheSameNonce) {
    driver.open();
    driver.advance(kResetPauseMs);
    EXPECT_EQ(driver.breaks, 2);
    EXPECT_EQ(driver.purges, 1);
    driver.feed(tagged_frame('S', '!', "AA", base64_text(kSerial, 12), kInitialSessionKeyDefault));
    const std::string mac = driver.take_written();
    ASSERT_EQ(mac.size(), 9u);
    // The acknowledgement's sub-code and payload are not looked at.
    driver.feed(tagged_frame('M', '>', "Zz", "anything", kInitialSessionKeyDefault));
    const std::string rekey = driver.take_written();
    ASSERT_EQ(rekey.size(), 18u);
    EXPECT_EQ(rekey[0], 'L');
    EXPECT_EQ(rekey[17], '.');
    unsigned char nonce[12];
    ASSERT_TRUE(MachineDriver::nonce_of(rekey, nonce));
    char expected_mac[9];
    make_mac_command(kSerial, kLongTermKey, nonce, expected_mac);
    EXPECT_EQ(mac, std::string(expected_mac, 9));

    // The session re-key that follows is keyed from the derived long-term key.
    driver.feed(driver.nonce_reply('L', kDeviceNonce, kInitialSessionKeyDefault));
    derive_key(kSerial, kLongTermKey, kPersonalisationLongTermRekey, kDeviceNonce, 12, nonce,
               driver.derived_long_term_key);
    ASSERT_TRUE(driver.session_rekey_reply(kInitialSessionKeyDefault));
    EXPECT_EQ(driver.machine.phase(), Phase::streaming);
    EXPECT_EQ(std::memcmp(driver.machine.session().key(), driver.session_key, 32), 0);
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(Handshakes, LongTermRekeyFailures) {
    // No acknowledgement of the MAC command: the nonce itself is never sent.
    driver.open();
    driver.advance(kResetPauseMs);
    driver.feed(tagged_frame('S', '!', "AA", base64_text(kSerial, 12), kInitialSessionKeyDefault));
    driver.advance(150);
    EXPECT_EQ(messages(), (std::vector<std::string>{"No frame within the read time limit",
                                                    "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame",
                                                    "Failed to re-key long-term key"}));
    EXPECT_EQ(driver.take_written().size(), 9u);
    EXPECT_NE(driver.outcomes & outcome::kGaveUp, 0u);
    EXPECT_TRUE(driver.closed);

    // "* L!" with the wrong sub-code.
    clear_log();
    driver.outcomes = 0;
    driver.open();
    driver.advance(kResetPauseMs);
    driver.feed(tagged_frame('S', '!', "AA", base64_text(kSerial, 12), kInitialSessionKeyDefault));
    driver.feed(tagged_frame('M', '>', "AA", "", kInitialSessionKeyDefault));
    driver.feed(tagged_frame('L', '!', "AA", nonce_payload(), kInitialSessionKeyDefault));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Sub-code <> nonce length", "Failed to re-key long-term key"}));
    EXPECT_NE(driver.outcomes & outcome::kGaveUp, 0u);
}

// A reply that arrives in pieces, the rest well within the read time limit,
// is assembled across reads and accepted.
TEST_F(Handshakes, ReplyInPiecesIsAssembled) {
    stream_and_ask_for_rekey();
    unsigned char host_nonce[12];
    ASSERT_TRUE(MachineDriver::nonce_of(driver.take_written(), host_nonce));
    const std::string reply = tagged_frame('K', '!', "MA", nonce_payload(), driver.session_key);
    driver.feed(reply.substr(0, 30));
    driver.advance(100);
    driver.feed(reply.substr(30, 20));
    driver.advance(40);
    driver.feed(reply.substr(50));
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(driver.machine.phase(), Phase::streaming);
    unsigned char expected_key[32];
    derive_key(kSerial, driver.derived_long_term_key, kPersonalisationSessionRekey, kDeviceNonce, 12, host_nonce,
               expected_key);
    EXPECT_EQ(std::memcmp(driver.machine.session().key(), expected_key, 32), 0);
}

// A partial frame at the read time limit is reported as a missing reply.
TEST_F(Handshakes, PartialReplyAtTheTimeLimitFails) {
    stream_and_ask_for_rekey();
    driver.take_written();
    driver.feed(tagged_frame('K', '!', "MA", nonce_payload(), driver.session_key).substr(0, 40));
    driver.advance(150);
    EXPECT_EQ(messages(), (std::vector<std::string>{"No frame within the read time limit",
                                                    "Failed to retrieve Session Re-key Frame",
                                                    "Recovering device: session re-key failed"}));
    EXPECT_FALSE(driver.machine.session().is_set());
}

// A port that fails during a frame wait: the part of a frame that had come
// is echoed, and a device being connected gives its slot up.
TEST_F(Handshakes, PortFailureDuringAWait) {
    driver.open();
    driver.advance(kResetPauseMs);
    driver.feed(tagged_frame('S', '!', "AA", base64_text(kSerial, 12), kInitialSessionKeyDefault).substr(0, 20));
    driver.port_fails();
    EXPECT_EQ(messages(), (std::vector<std::string>{"Port failed; no frame received",
                                                    "Failed to retrieve Serial Number Frame"}));
    EXPECT_NE(log_text().find("pts/99: * S!AA"), std::string::npos) << "the partial frame is echoed";
    EXPECT_NE(driver.outcomes & outcome::kGaveUp, 0u);
}

TEST_F(Handshakes, HostNonceNeverHoldsByte255) {
    ASSERT_TRUE(driver.connect());
    driver.take_written();
    int counts[256] = {};
    for (int round = 0; round < 2000; ++round) {
        // Each re-key makes a fresh nonce and sends it.
        driver.feed(driver.frame('k'));
        const std::string command = driver.written;
        unsigned char nonce[12];
        ASSERT_TRUE(MachineDriver::nonce_of(command, nonce)) << round;
        for (unsigned char byte : nonce) ++counts[byte];
        ASSERT_TRUE(driver.session_rekey_reply(driver.session_key));
        ASSERT_EQ(driver.machine.phase(), Phase::streaming);
    }
    EXPECT_EQ(counts[255], 0);
    EXPECT_GT(counts[254], 0);
    EXPECT_GT(counts[0], 0);
}

}  // namespace
