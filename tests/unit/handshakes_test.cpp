// Re-key handshakes and the frame wait against a scripted peer on a pty:
// the replies are written into the pty before the handshake runs (or while
// it waits), and the commands the host wrote are read back from it
// afterwards. The handshakes run through their blocking forms, which step
// the device's state machine on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "library_internals.h"
#include "work_dir.h"

namespace {

const unsigned char kSerial[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};

// Slot `index` closed, wiped and back to its all-zero state.
void reset_slot(int index) {
    device_release(index);
    g_devices[index].~DeviceRecord();
    new (&g_devices[index]) DeviceRecord{};
}

std::string base64_text(const unsigned char* data, int length) {
    std::string text(static_cast<std::size_t>((length + 2) / 3 * 4), '\0');
    base64_encode(data, text.data(), length);
    return text;
}

// A frame with the given type, marker, sub-code and payload, tagged under `key`.
std::string tagged_frame(char type, char marker, const char* sub, const std::string& payload,
                       const unsigned char* key) {
    std::string frame(64, ' ');
    frame[0] = '*';
    frame[2] = type;
    frame[3] = marker;
    frame[4] = sub[0];
    frame[5] = sub[1];
    frame.replace(6, payload.size(), payload);
    compute_frame_tag(kSerial, key, frame.data(), &frame[54]);
    frame[62] = '\r';
    frame[63] = '\n';
    return frame;
}

class Handshakes : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const char* name = ptsname(master_);
        ASSERT_NE(name, nullptr);
        ASSERT_EQ(std::strncmp(name, "/dev/", 5), 0);
        reset_slot(0);
        DeviceRecord& device = g_devices[0];
        std::snprintf(device.port_name, sizeof device.port_name, "%s", name + 5);
        ASSERT_TRUE(platform::open_link(device.link, device.port_name));
        std::memcpy(device.serial, kSerial, 12);
        unsigned char session_key[32];
        for (int i = 0; i < 32; ++i) {
            device.long_term_key[i] = static_cast<unsigned char>(i * 3 + 1);
            device.derived_long_term_key[i] = static_cast<unsigned char>(i * 5 + 2);
            session_key[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        device.session.set(kSerial, session_key);
        device.expected_sequence = 77;
        g_settings.read_timeout_ms = 150;
        log_ = std::tmpfile();
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        vnak_log_fptr = nullptr;
        std::fclose(log_);
        reset_slot(0);
        close(master_);
    }
    void peer_sends(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the host has written so far.
    std::string host_wrote() {
        std::string text;
        const int flags = fcntl(master_, F_GETFL);
        fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        char buffer[256];
        ssize_t n;
        while ((n = read(master_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        fcntl(master_, F_SETFL, flags);
        return text;
    }
    std::string log_text() { return stream_text(log_); }
    // Message texts of the log's message lines, in order (frame echoes left out).
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        const std::string text = log_text();
        const std::string marker = std::string(g_devices[0].port_name) + ": ";
        std::size_t at = 0;
        while ((at = text.find(marker, at)) != std::string::npos) {
            at += marker.size();
            if (text.compare(at, 2, "* ") == 0) continue;  // frame echo
            const std::size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
        }
        return out;
    }

    int master_ = -1;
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
    DeviceRecord& device = g_devices[0];
    unsigned char old_key[32];
    std::memcpy(old_key, device.session.key(), 32);
    peer_sends(c.replies(old_key));

    EXPECT_EQ(re_key_session(0), c.result);
    EXPECT_EQ(messages(), c.messages);

    // The command: "K", the host nonce in base64, ".", nothing more.
    const std::string command = host_wrote();
    ASSERT_EQ(command.size(), 18u);
    EXPECT_EQ(command[0], 'K');
    EXPECT_EQ(command[17], '.');
    EXPECT_EQ(command.substr(1, 16), base64_text(device.host_nonce, 12));

    if (c.result == 1) {
        unsigned char expected[32];
        derive_key(kSerial, device.derived_long_term_key, kPersonalisationSessionRekey, kDeviceNonce,
                   c.device_nonce_length, device.host_nonce, expected);
        EXPECT_EQ(std::memcmp(device.session.key(), expected, 32), 0);
        EXPECT_EQ(device.expected_sequence, 0);
        // Frames are checked under the new key from now on, not the old one.
        const std::string next = tagged_frame('E', '!', "AA", "", expected);
        EXPECT_TRUE(device.session.check(reinterpret_cast<const unsigned char*>(next.data())));
        const std::string stale = tagged_frame('E', '!', "AA", "", old_key);
        EXPECT_FALSE(device.session.check(reinterpret_cast<const unsigned char*>(stale.data())));
    } else {
        EXPECT_EQ(std::memcmp(device.session.key(), old_key, 32), 0);
        EXPECT_EQ(device.expected_sequence, 77);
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
    DeviceRecord& device = g_devices[0];
    peer_sends(tagged_frame('M', '>', "Zz", "anything", device.session.key()) +
               tagged_frame('L', '!', "MA", nonce_payload(), device.session.key()));
    ASSERT_EQ(re_key_long_term(0), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{});

    const std::string commands = host_wrote();
    ASSERT_EQ(commands.size(), 9u + 18u);
    const std::string mac = commands.substr(0, 9);
    const std::string rekey = commands.substr(9);
    EXPECT_EQ(rekey[0], 'L');
    EXPECT_EQ(rekey[17], '.');
    unsigned char nonce[15];
    ASSERT_EQ(base64_decode(nonce, rekey.data() + 1, 16), 12);
    EXPECT_EQ(std::memcmp(nonce, device.host_nonce, 12), 0);
    char expected_mac[9];
    make_mac_command(kSerial, device.long_term_key, nonce, expected_mac);
    EXPECT_EQ(mac, std::string(expected_mac, 9));

    unsigned char expected[32];
    derive_key(kSerial, device.long_term_key, kPersonalisationLongTermRekey, kDeviceNonce, 12, nonce, expected);
    EXPECT_EQ(std::memcmp(device.derived_long_term_key, expected, 32), 0);
}

TEST_F(Handshakes, LongTermRekeyFailures) {
    DeviceRecord& device = g_devices[0];
    unsigned char derived_before[32];
    std::memcpy(derived_before, device.derived_long_term_key, 32);

    // No acknowledgement of the MAC command: the nonce itself is never sent.
    EXPECT_EQ(re_key_long_term(0), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"No frame within the read time limit",
                                                    "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame"}));
    EXPECT_EQ(host_wrote().size(), 9u);

    // "* L!" with the wrong sub-code.
    std::fclose(log_);
    log_ = std::tmpfile();
    vnak_log_fptr = log_;
    peer_sends(tagged_frame('M', '>', "AA", "", device.session.key()) +
               tagged_frame('L', '!', "AA", nonce_payload(), device.session.key()));
    EXPECT_EQ(re_key_long_term(0), 0);
    EXPECT_EQ(messages(), std::vector<std::string>{"Sub-code <> nonce length"});
    EXPECT_EQ(std::memcmp(device.derived_long_term_key, derived_before, 32), 0);
}

// A reply that arrives in pieces, the rest well within the read time limit,
// is assembled across reads and accepted.
TEST_F(Handshakes, ReplyInPiecesIsAssembled) {
    DeviceRecord& device = g_devices[0];
    g_settings.read_timeout_ms = 3000;
    const std::string reply = tagged_frame('K', '!', "MA", nonce_payload(), device.session.key());
    peer_sends(reply.substr(0, 30));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_sends(reply.substr(30, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_sends(reply.substr(50));
    });
    EXPECT_EQ(re_key_session(0), 1);
    rest.join();
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_EQ(device.expected_sequence, 0);
}

// A partial frame at the read time limit is reported with what had come.
TEST_F(Handshakes, PartialReplyAtTheTimeLimitFails) {
    DeviceRecord& device = g_devices[0];
    unsigned char old_key[32];
    std::memcpy(old_key, device.session.key(), 32);
    peer_sends(tagged_frame('K', '!', "MA", nonce_payload(), old_key).substr(0, 40));
    EXPECT_EQ(re_key_session(0), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"No frame within the read time limit",
                                                    "Failed to retrieve Session Re-key Frame"}));
    EXPECT_EQ(std::memcmp(device.session.key(), old_key, 32), 0);
    EXPECT_EQ(device.expected_sequence, 77);
}

TEST_F(Handshakes, HostNonceNeverHoldsByte255) {
    DeviceRecord& device = g_devices[0];
    int counts[256] = {};
    for (int round = 0; round < 2000; ++round) {
        // Each re-key start makes a fresh nonce and sends it; nobody answers.
        device.phase = Phase::idle;
        start_session_rekey(0, platform::monotonic_ms());
        ASSERT_EQ(device.phase, Phase::await_session_ack);
        const std::string command = host_wrote();
        ASSERT_EQ(command.size(), 18u);
        ASSERT_EQ(command.substr(1, 16), base64_text(device.host_nonce, 12));
        for (unsigned char byte : device.host_nonce) ++counts[byte];
    }
    device.phase = Phase::idle;
    EXPECT_EQ(counts[255], 0);
    EXPECT_GT(counts[254], 0);
    EXPECT_GT(counts[0], 0);
}

}  // namespace
