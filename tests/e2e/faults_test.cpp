// Faulty devices end to end: a device that fails discovery gives its slot to
// the next one and has its port closed; frame faults while streaming are
// logged and never reach the pool; a device that hangs up or goes silent
// blocks neither the others nor vnak_disconnect.
#include <future>
#include <ostream>

#include "e2e_rig.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;
using emulator::Step;

// Adds nothing to the rig. It groups the tests and serves as base for the three parameterized
// fixtures below, so they all share the rig's devices, key list and log helpers.
class Faults : public Rig {};

// ---- Discovery: the first port's device fails, the second connects in slot 0.

struct DiscoveryCase {
    // Becomes the test's name suffix through the generator at the end of the suite, so it must be
    // unique within the suite and hold only letters, digits and underscores.
    const char* name;
    std::function<void(Config&)> fault;
    // Only the listed copy of the key is altered, so the device itself goes on using its own key.
    bool list_wrong_key;            // key list holds another long-term key for it
    bool list_it;                   // the device is in the key list at all
    std::vector<std::string> messages;  // under its port name, in order
    // Also sets the expected count, 2 instead of 1, and turns off the stream check, which needs
    // the good device to be the only source.
    bool connects;                  // the faulty device connects after all
    bool port_survives;             // its pty still exists after the fault (no hang-up)
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the case type. Without it, a failure message would show the struct as raw bytes.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryFaults : public Faults, public ::testing::WithParamInterface<DiscoveryCase> {};

// Starts the faulty device before the good one, connects once, then checks four things: how many
// devices connected, what was logged for the faulty port, which ports are still held, and whose
// bytes the pool serves.
TEST_P(DiscoveryFaults, NextDeviceTakesTheSlot) {
    const DiscoveryCase& c = GetParam();
    Config faulty = device_config(1);
    c.fault(faulty);
    const Config good = device_config(2);
    emulator::Emulator& bad_device = start_device(faulty);
    emulator::Emulator& good_device = start_device(good);
    Config listed = faulty;
    // XOR with a nonzero mask changes the byte whatever it held, so the listed key is sure to
    // differ. The device was started from its own config above and does not see this change.
    if (c.list_wrong_key) listed.long_term_key[5] ^= 0x40;
    // For an unlisted device an empty string takes the place of its line, so the list names the
    // good device alone. This has to be written before the connect below.
    write_key_list((c.list_it ? key_list_line(listed) : std::string()) + key_list_line(good));
    list_ports();

    const int connected = vnak_connect();
    EXPECT_EQ(connected, c.connects ? 2 : 1) << log_text();
    EXPECT_TRUE(lines_in_order(bad_device.port_name(), c.messages)) << log_text();
    // After a hang-up the pty is gone, so there is no port left to ask about. In the other failing
    // cases the port must be free again, which shows that the failed discovery closed it.
    if (!c.connects && c.port_survives) {
        EXPECT_TRUE(port_is_free(bad_device.port_name()));
    }
    // Holds in every case: the good device's port stays in use whether it came first or second.
    EXPECT_FALSE(port_is_free(good_device.port_name()));

    // When both devices connect, the pool mixes their blocks and a comparison with one stream
    // would mean nothing. Otherwise the 32 blocks drawn (1024 bytes) must equal the start of the
    // good device's stream, so a single byte from the faulty one would show.
    if (!c.connects) {
        // Slot 0 is the good device's: the pool carries exactly its stream.
        const std::vector<unsigned char> drawn = draw(32 * 32);
        EXPECT_EQ(drawn, prefix(good_device.plaintext(), drawn.size()));
    }
}

// The last two cases pin the limit on how late the serial number frame may come: as the 49th frame
// the device still connects, as the 50th it fails. A change to that limit in the library has to
// move both cases together.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryFaults,
    ::testing::Values(
        DiscoveryCase{"wrong_long_term_key", [](Config&) {}, true, true,
                      {"No frame within the read time limit", "Failed to retrieve Long-Term-Rekey Acknowledge Frame",
                       "Failed to re-key long-term key"},
                      false, true},
        DiscoveryCase{"not_listed", [](Config&) {}, false, false,
                      {"Unable to match Serial Number Frame to listed devices"}, false, true},
        DiscoveryCase{"other_initial_session_key",
                      [](Config& c) {
                          // The device is in the key list with its right long-term key, yet the
                          // expected message is the one for an unlisted device: a differing
                          // initial session key alone is enough to prevent the match.
                          c.initial_session_key[0] = 1;
                          c.initial_session_key_set = true;
                      },
                      false, true, {"Unable to match Serial Number Frame to listed devices"}, false, true},
        DiscoveryCase{"silent_after_reset", [](Config& c) { c.silent_at = Step::reset; }, false, true,
                      {"No frame within the read time limit", "Failed to retrieve Serial Number Frame"}, false, true},
        DiscoveryCase{"silent_after_mac", [](Config& c) { c.silent_at = Step::mac; }, false, true,
                      {"Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame", "Failed to re-key long-term key"},
                      false, true},
        DiscoveryCase{"silent_after_session", [](Config& c) { c.silent_at = Step::session; }, false, true,
                      {"Failed to retrieve Session Re-key Frame", "Failed to re-key session key"}, false, true},
        DiscoveryCase{"hangs_up_after_mac", [](Config& c) { c.hangup_at = Step::mac; }, false, true,
                      {"Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame", "Failed to re-key long-term key"},
                      false, false},
        DiscoveryCase{"hangs_up_after_reset", [](Config& c) { c.hangup_at = Step::reset; }, false, true,
                      {"Failed to retrieve Serial Number Frame"}, false, false},
        DiscoveryCase{"serial_frame_as_50th", [](Config& c) { c.snf_late = 50; }, false, true,
                      {"Failed to retrieve Serial Number Frame"}, false, true},
        DiscoveryCase{"serial_frame_as_49th", [](Config& c) { c.snf_late = 49; }, false, true, {}, true, true}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& param_info) { return std::string(param_info.param.name); });

// ---- Streaming faults of one device.

TEST_F(Faults, BadTagsAreDroppedAndNeverPooled) {
    Config config = device_config(1);
    config.bad_tag_every = 5;
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(40 * 32);
    // The emulator's valid blocks only: a dropped frame leaves no hole or extra block.
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    // With one frame in five bad, 40 valid blocks take about 50 frames, so some 10 bad ones are
    // due. The bound of 7 leaves room for where the count starts.
    EXPECT_GE(count_lines(devices_[0]->port_name(), "Invalid frame structure or MAC"), 7);
}

// A forward gap is reported and the frame used; a frame whose number is not
// after the last one taken (a repeated number, or a frame sent again byte for
// byte, soon or long after) is dropped and counted as rejected, so that no
// bytes are served twice.
struct SequenceCase {
    const char* name;
    std::function<void(Config&)> fault;
    // Selects the checks: true expects one dropped and rejected frame and no gap report, false
    // expects one gap report and no rejection.
    bool goes_back;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class SequenceFaults : public Faults, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceFaults, ForwardGapsAreUsedFramesGoingBackDropped) {
    const SequenceCase& c = GetParam();
    Config config = device_config(1);
    c.fault(config);
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    // The faults are set at 10 or 30, so 48 blocks reach past each of them and the comparison
    // covers the stream before and after the fault.
    const std::vector<unsigned char> drawn = draw(48 * 32);
    // The emulator's record holds only what a correct host takes.
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    const std::string port = devices_[0]->port_name();
    EXPECT_EQ(count_lines(port, "Invalid frame structure or MAC"), 0);
    vnak_device_status status{};
    status.size = sizeof status;
    ASSERT_EQ(vnak_get_device_status(0, &status), 1);
    if (c.goes_back) {
        EXPECT_EQ(count_lines(port, "Frame sequence went back; frame dropped"), 1) << log_text();
        // A dropped frame must not move the expected number. If a replay of number 10 after number
        // 30 set it back to 11, the next frame, 31, would be reported as a gap of 11..30.
        EXPECT_EQ(log_text().find("Missing Entropy frames"), std::string::npos) << log_text();
        EXPECT_EQ(status.frames_rejected, 1);
        return;
    }
    const std::vector<emulator::SentBlock> sent = devices_[0]->sent_blocks();
    // Stops at the first block whose number does not follow its predecessor's. For numbers 7, 8,
    // 10 it stops at index 2, giving expected 9, received 10, the message range 9..9 and one
    // missing frame. If there is no jump, it runs to the end and the assertion below fails.
    std::size_t at = 1;
    while (at < sent.size() && sent[at].sequence == sent[at - 1].sequence + 1) ++at;
    ASSERT_LT(at, sent.size()) << "the emulator sent no out-of-order number";
    const int expected = sent[at - 1].sequence + 1;
    const int received = sent[at].sequence;
    const std::string message = "Missing Entropy frames with sequence numbers " + std::to_string(expected) + ".." +
                                std::to_string(received - 1);
    // The range in the message includes both ends, which is why it stops at the received number
    // minus one, while the missing count is the plain difference.
    EXPECT_EQ(count_lines(port, message), 1) << log_text();
    EXPECT_EQ(count_lines(port, "Frame sequence went back; frame dropped"), 0);
    EXPECT_EQ(status.frames_rejected, 0);
    EXPECT_EQ(status.frames_missing, received - expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceFaults,
    ::testing::Values(SequenceCase{"gap", [](Config& c) { c.gap_at = 10; }, false},
                      SequenceCase{"repeated_number", [](Config& c) { c.repeat_at = 10; }, true},
                      SequenceCase{"replay_of_the_last_frame",
                                   [](Config& c) {
                                       c.replay_frame_at = 10;
                                       c.replay_frame_back = 1;
                                   },
                                   true},
                      SequenceCase{"replay_20_frames_back",
                                   [](Config& c) {
                                       c.replay_frame_at = 30;
                                       c.replay_frame_back = 20;
                                   },
                                   true}),
    [](const ::testing::TestParamInfo<SequenceCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(Faults, PayloadOfWrongLengthIsReportedAndSkipped) {
    Config config = device_config(1);
    config.wrong_length_at = 5;
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(20 * 32);
    // The payload of wrong length must add nothing to the pool, not even a part of it: any stray
    // bytes would shift all later blocks against the emulator's record.
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    EXPECT_EQ(count_lines(devices_[0]->port_name(), "Incorrect number of bytes of entropy in frame"), 1);
    // The rejected frame still moved the expected number: no gap follows it.
    EXPECT_EQ(log_text().find("Missing Entropy frames"), std::string::npos);
}

TEST_F(Faults, FrameOfAnotherTypeIsEchoedOnly) {
    Config config = device_config(1);
    config.other_type_at = 5;
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(20 * 32);
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    const std::string echo = devices_[0]->port_name() + ": * X!";
    EXPECT_NE(log_text().find(echo), std::string::npos);
    // The one re-key is the one made while connecting. A second would mean that the unknown frame
    // had been taken for a re-key request.
    EXPECT_EQ(devices_[0]->session_rekeys(), 1);
}

TEST_F(Faults, FramesWrittenInPiecesArriveWhole) {
    Config config = device_config(1);
    config.short_writes = true;
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(20 * 32);
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    // A reader that took a partial read for a complete frame would log this message.
    EXPECT_EQ(count_lines(devices_[0]->port_name(), "Invalid frame structure or MAC"), 0);
}

TEST_F(Faults, RekeyRequestLeadsToSessionRekey) {
    Config config = device_config(1);
    config.rekey_request_at = 10;
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(40 * 32);
    // Blocks after the re-key decrypt under the new session key.
    EXPECT_EQ(drawn, prefix(devices_[0]->plaintext(), drawn.size()));
    // One re-key belongs to the connect, the other answers the request.
    EXPECT_EQ(devices_[0]->session_rekeys(), 2);
    const std::string text = log_text();
    const std::size_t echo = text.find(devices_[0]->port_name() + ": * k");
    ASSERT_NE(echo, std::string::npos);
    // The echo carries the whole frame with its own line end.
    const std::size_t line_end = text.find("\r\n", echo);
    ASSERT_NE(line_end, std::string::npos);
    // The name's position plus its length plus 2 skips the colon and space, so the count runs from
    // the asterisk up to, but not including, the line end: 62 characters.
    EXPECT_EQ(line_end - (echo + devices_[0]->port_name().size() + 2), 62u);
    // The search starts at the end of the request's echo, so an acknowledgement logged earlier,
    // during the connect, cannot satisfy it.
    EXPECT_NE(text.find(devices_[0]->port_name() + ": * K!", line_end), std::string::npos);
}

TEST_F(Faults, SequenceNumbersUsedUpLeadToSessionRekey) {
    Config config = device_config(1);
    config.rate = 0;                 // unpaced
    // The limit makes the stream finite: 4160 frames, or 133120 bytes, which is the amount the
    // drain below asks for.
    config.frame_limit = 4096 + 64;  // 64 frames after the re-key
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = drain((4096 + 64) * 32);
    EXPECT_TRUE(drawn == prefix(devices_[0]->plaintext(), drawn.size()));
    EXPECT_EQ(devices_[0]->session_rekeys(), 2);
    // The numbering starts over with the re-key, and that must not be logged as a gap.
    EXPECT_EQ(log_text().find("Missing Entropy frames"), std::string::npos);
    EXPECT_EQ(log_text().find("Invalid frame structure or MAC"), std::string::npos);
}

// ---- A failing device among healthy ones.

struct PortFailureCase {
    const char* name;
    std::function<void(Config&)> fault;
    bool hangs_up;
};
void PrintTo(const PortFailureCase& c, std::ostream* os) { *os << c.name; }

class PortFailures : public Faults, public ::testing::WithParamInterface<PortFailureCase> {};

// The failing device stops after 10 frames while the healthy one goes on. Nothing is drawn here,
// so the pool's fill level alone shows that delivery continued.
TEST_P(PortFailures, OthersGoOnAndDisconnectReturns) {
    const PortFailureCase& c = GetParam();
    Config failing = device_config(1);
    c.fault(failing);
    start_listed({failing, device_config(2)});
    ASSERT_EQ(vnak_connect(), 2);
    const std::string failing_port = devices_[0]->port_name();
    ASSERT_TRUE(wait_until([&] { return devices_[0]->sent_blocks().size() >= 10; }));
    // The healthy device goes on delivering well after the other has failed.
    const std::size_t healthy_before = devices_[1]->sent_blocks().size();
    ASSERT_TRUE(wait_until([&] { return devices_[1]->sent_blocks().size() >= healthy_before + 100; }));
    // Sent blocks only show what the emulator wrote. This waits until they have arrived in the
    // pool as well: 110 blocks, 3520 bytes.
    ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= (10 + 100) * 32; }));

    // Runs on another thread so that the wait below can give up after 20 seconds and report the
    // hang.
    auto done = std::async(std::launch::async, [] { vnak_disconnect(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "vnak_disconnect blocked";

    // A lost port keeps its slot and is looked for again.
    const int failures = count_lines(failing_port, "Recovering device: port failed");
    // Silence is not a port failure: a device that merely stops sending must not set off recovery,
    // while a hang-up must do so exactly once.
    EXPECT_EQ(failures, c.hangs_up ? 1 : 0);
    EXPECT_EQ(count_lines(failing_port, "Port failed; device no longer served"), 0);
    // In the mid-frame case the truncated frame must not be logged as an invalid one.
    EXPECT_EQ(count_lines(failing_port, "Invalid frame structure or MAC"), 0);
    EXPECT_EQ(count_lines(devices_[1]->port_name(), "Invalid frame structure or MAC"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortFailures,
    ::testing::Values(PortFailureCase{"hang_up",
                                      [](Config& c) {
                                          c.hangup_at = Step::streaming;
                                          c.step_frames = 10;
                                      },
                                      true},
                      PortFailureCase{"hang_up_mid_frame",
                                      [](Config& c) {
                                          c.hangup_at = Step::mid_frame;
                                          c.step_frames = 10;
                                      },
                                      true},
                      PortFailureCase{"silent",
                                      [](Config& c) {
                                          c.silent_at = Step::streaming;
                                          c.step_frames = 10;
                                      },
                                      false}),
    [](const ::testing::TestParamInfo<PortFailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(Faults, OnlyDeviceSilentDoesNotBlockDisconnect) {
    Config config = device_config(1);
    config.silent_at = Step::streaming;
    config.step_frames = 40;  // past the startup test
    start_listed({config});
    ASSERT_EQ(vnak_connect(), 1);
    // All 40 blocks (1280 bytes) must be in the pool first. From then on the device sends nothing,
    // so the disconnect runs while no further frame will come to end a wait.
    ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= 40 * 32; }));
    auto done = std::async(std::launch::async, [] { vnak_disconnect(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "vnak_disconnect blocked";
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
}

}  // namespace
}  // namespace e2e
