// Frame alignment end to end: a lost byte, stray bytes or a pause in the
// middle of a frame, while streaming and in the frame waits of the
// handshakes. The link finds the next frame start in the bytes it already
// holds: a lost byte costs exactly its own frame, stray bytes and pauses cost
// none, each loss of alignment is one log line, and the pool holds every
// other frame of the device once, in order. A second device is not touched.
// (Stray bytes without a line end are Loss.StrayBytesCostNoFrame's.)
#include <algorithm>
#include <ostream>

#include "e2e_support.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;
using emulator::Step;

constexpr int kReadLimitMs = 600;
constexpr long kFaultFrame = 40;  // past the startup test (32 frames)
constexpr const char* kAlignmentLost = "Frame alignment lost";

class Resync : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        setenv("VORNAK_READ_TIMEOUT_MS", std::to_string(kReadLimitMs).c_str(), 1);
    }
    // Log lines under `port` that begin with `message`.
    int count_starting(const std::string& port, const std::string& message) {
        const std::string text = log_text();
        const std::string needle = port + ": " + message;
        int count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }
    static vnak_device_status status_of(int index) {
        vnak_device_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_device_status(index, &status), 1);
        return status;
    }
    static std::string problems_of(const StreamAccount& account) {
        std::string text;
        for (const std::string& problem : account.problems) text += problem + "\n";
        return text;
    }
};

struct ResyncCase {
    const char* name;
    std::function<void(Config&)> fault;
    long skipped_bytes;   // the one alignment line's count; 0: no line at all
    int lost_frames;      // sequence numbers the device used for damaged frames
    bool rekey;           // the device asks for a session re-key after frame 40
};
void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class Alignment : public Resync, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(Alignment, OnlyTheDamagedFrameIsLost) {
    const ResyncCase& c = GetParam();
    Config faulty = device_config(1);
    c.fault(faulty);
    start_listed({faulty, device_config(2)});
    const std::string port = devices_[0]->port_name();
    const std::string other_port = devices_[1]->port_name();

    ASSERT_EQ(vnak_connect(), 2) << log_text();
    constexpr std::size_t kFrames = kFaultFrame + 40;
    ASSERT_TRUE(wait_collecting([&] {
        return devices_[0]->sent_blocks().size() >= kFrames && devices_[1]->sent_blocks().size() >= kFrames &&
               status_of(0).bytes_delivered >= static_cast<long long>(32 * (kFrames - 2));
    })) << log_text();
    ASSERT_EQ(vnak_get_device_count(), 2);
    const vnak_device_status faulty_status = status_of(0);
    const vnak_device_status other_status = status_of(1);
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    // The lost frames are exactly the damaged ones: the device's record of
    // intact frames skips their numbers, and the link saw the same gap.
    const std::vector<emulator::SentBlock> sent = devices_[0]->sent_blocks();
    int skipped_numbers = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        if (sent[i].session == sent[i - 1].session) skipped_numbers += sent[i].sequence - sent[i - 1].sequence - 1;
    }
    ASSERT_FALSE(sent.empty());
    skipped_numbers += sent[0].sequence;
    EXPECT_EQ(skipped_numbers, c.lost_frames);
    EXPECT_EQ(count_starting(port, "Missing Entropy frames"), c.lost_frames) << log_text();
    EXPECT_EQ(faulty_status.frames_missing, c.lost_frames);

    // One line per loss of alignment, telling how many bytes were skipped.
    const int lines = c.skipped_bytes > 0 ? 1 : 0;
    EXPECT_EQ(count_starting(port, kAlignmentLost), lines) << log_text();
    if (lines > 0) {
        EXPECT_EQ(count_lines(port, std::string(kAlignmentLost) + "; resynchronised after " +
                                        std::to_string(c.skipped_bytes) + " bytes"),
                  1)
            << log_text();
    }
    EXPECT_EQ(faulty_status.resyncs, lines);
    // Nothing misaligned went to the frame check, and nothing needed a new start.
    EXPECT_EQ(count_lines(port, "Invalid frame structure or MAC"), 0) << log_text();
    EXPECT_EQ(count_starting(port, "Recovering device"), 0) << log_text();
    EXPECT_EQ(faulty_status.recoveries, 0);
    EXPECT_EQ(faulty_status.session_rekeys, c.rekey ? 1 : 0);
    EXPECT_EQ(faulty_status.state, VNAK_DEVICE_SERVING);

    // Every drawn block is one a device sent intact, each device's in order
    // from its first, none twice, none skipped.
    const StreamAccount account = account_blocks(collect_rest(), all_devices());
    EXPECT_TRUE(account.problems.empty()) << problems_of(account);
    EXPECT_GE(account.drawn[0], kFrames - c.lost_frames - 2);
    EXPECT_GE(account.drawn[1], kFrames - 2);

    // The other device is not touched.
    EXPECT_EQ(count_starting(other_port, kAlignmentLost), 0);
    EXPECT_EQ(other_status.resyncs, 0);
    EXPECT_EQ(other_status.frames_missing, 0);
    EXPECT_EQ(other_status.frames_rejected, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, Alignment,
    ::testing::Values(
        // A 63-byte frame: the next window holds it and the next frame's "*".
        ResyncCase{"lost_byte", [](Config& c) { c.drop_byte_at = kFaultFrame; }, 63, 1, false},
        ResyncCase{"lost_byte_in_the_first_frame", [](Config& c) { c.drop_byte_at = 1; }, 63, 1, false},
        ResyncCase{"stray_bytes", [](Config& c) { c.junk_at = kFaultFrame; }, 7, 0, false},
        // Two faults in a row are one loss of alignment, until a frame fits.
        ResyncCase{"lost_byte_then_stray_bytes",
                   [](Config& c) {
                       c.drop_byte_at = kFaultFrame;
                       c.junk_at = kFaultFrame + 1;
                   },
                   70, 1, false},
        // Longer than the read time limit, shorter than the silence that
        // makes a streaming device start again.
        ResyncCase{"pause_mid_frame",
                   [](Config& c) {
                       c.stall_at = kFaultFrame;
                       c.stall_ms = 5 * kReadLimitMs / 2;
                   },
                   0, 0, false}),
    [](const ::testing::TestParamInfo<ResyncCase>& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FrameWait, Alignment,
    ::testing::Values(
        ResyncCase{"stray_bytes_before_serial_number_frame", [](Config& c) { c.junk_before_reply = Step::reset; },
                   7, 0, false},
        ResyncCase{"stray_bytes_before_mac_acknowledge", [](Config& c) { c.junk_before_reply = Step::mac; }, 7, 0,
                   false},
        ResyncCase{"stray_bytes_before_long_term_reply", [](Config& c) { c.junk_before_reply = Step::long_term; },
                   7, 0, false},
        ResyncCase{"stray_bytes_before_session_reply", [](Config& c) { c.junk_before_reply = Step::session; }, 7,
                   0, false},
        ResyncCase{"stray_bytes_before_rekey_reply",
                   [](Config& c) {
                       c.rekey_request_at = kFaultFrame;
                       c.junk_before_reply = Step::rekey;
                   },
                   7, 0, true},
        // Within the read time limit: the half received before the pause is
        // kept and completed.
        ResyncCase{"pause_in_rekey_reply",
                   [](Config& c) {
                       c.rekey_request_at = kFaultFrame;
                       c.stall_in_reply = Step::rekey;
                       c.stall_ms = kReadLimitMs / 6;
                   },
                   0, 0, true},
        ResyncCase{"pause_in_session_reply",
                   [](Config& c) {
                       c.stall_in_reply = Step::session;
                       c.stall_ms = kReadLimitMs / 6;
                   },
                   0, 0, false}),
    [](const ::testing::TestParamInfo<ResyncCase>& param_info) { return std::string(param_info.param.name); });

// A re-key reply that does not come through whole in time fails the re-key:
// paused beyond the read time limit, or short of a byte (the frame wait then
// sees only frames under the new key, which it does not hold). The device is
// reset and connected again; nothing of the failed re-key misaligns what
// follows, and the pool holds every block of the stream before it and of the
// stream after the recovery, in order. (The device repeats its fault at the
// next re-key of each stream; the test ends before that matters.)
struct RekeyCase {
    const char* name;
    std::function<void(Config&)> fault;
    std::vector<std::string> messages;  // under the device's port, in this order
    int alignment_lines;
    std::size_t stream_after;  // index, among the device's sessions, of the stream after the recovery
};
void PrintTo(const RekeyCase& c, std::ostream* os) { *os << c.name; }

class RekeyReplyLost : public Resync, public ::testing::WithParamInterface<RekeyCase> {};

TEST_P(RekeyReplyLost, DeviceStartsAgainAndNoFrameIsMisread) {
    const RekeyCase& c = GetParam();
    Config faulty = device_config(1);
    faulty.rekey_request_at = kFaultFrame;
    c.fault(faulty);
    start_listed({faulty, device_config(2)});
    const std::string port = devices_[0]->port_name();

    ASSERT_EQ(vnak_connect(), 2) << log_text();
    // The first stream's 40 blocks, then the second stream's startup test and more.
    constexpr long long kBlocks = kFaultFrame + 36;
    ASSERT_TRUE(wait_collecting([&] { return status_of(0).bytes_delivered >= 32 * kBlocks; })) << log_text();
    const vnak_device_status status = status_of(0);
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    EXPECT_TRUE(lines_in_order(port, c.messages)) << log_text();
    EXPECT_EQ(count_starting(port, kAlignmentLost), c.alignment_lines) << log_text();
    EXPECT_EQ(count_lines(port, "Invalid frame structure or MAC"), 0) << log_text();
    EXPECT_GE(status.recoveries, 1);
    EXPECT_EQ(status.session_rekeys, 0);
    EXPECT_EQ(status.resyncs, c.alignment_lines);

    // The device's blocks by session, in the order sent.
    std::vector<std::vector<std::string>> sessions;
    int last_session = -1;
    for (const emulator::SentBlock& block : devices_[0]->sent_blocks()) {
        if (block.session != last_session) sessions.emplace_back();
        last_session = block.session;
        sessions.back().emplace_back(reinterpret_cast<const char*>(block.plaintext), 32);
    }
    ASSERT_GT(sessions.size(), c.stream_after);
    ASSERT_EQ(sessions[0].size(), static_cast<std::size_t>(kFaultFrame));

    const std::vector<unsigned char> drawn = collect_rest();
    const std::vector<std::string> other = blocks_of(*devices_[1]);
    const std::set<std::string> other_set(other.begin(), other.end());
    std::vector<std::string> drawn_faulty;
    std::vector<std::string> drawn_other;
    for (std::size_t at = 0; at + 32 <= drawn.size(); at += 32) {
        std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        (other_set.count(block) != 0 ? drawn_other : drawn_faulty).push_back(std::move(block));
    }
    // The first stream whole, then the stream after the recovery from its
    // first block on; nothing of a session whose key the host never got.
    std::vector<std::string> expected = sessions[0];
    const std::vector<std::string>& after = sessions[c.stream_after];
    ASSERT_GE(drawn_faulty.size(), expected.size());
    const std::size_t from_after = drawn_faulty.size() - expected.size();
    ASSERT_LE(from_after, after.size()) << "blocks drawn that the device did not send so";
    expected.insert(expected.end(), after.begin(), after.begin() + static_cast<long>(from_after));
    EXPECT_TRUE(drawn_faulty == expected) << "the faulty device's drawn blocks are not its streams in order";
    EXPECT_GE(from_after, kBlocks - kFaultFrame);
    // The other device: every block from its first, in order.
    ASSERT_LE(drawn_other.size(), other.size());
    EXPECT_TRUE(std::equal(drawn_other.begin(), drawn_other.end(), other.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Rekey, RekeyReplyLost,
    ::testing::Values(
        RekeyCase{"paused_beyond_the_read_time_limit",
                  [](Config& c) {
                      c.stall_in_reply = Step::rekey;
                      c.stall_ms = 3 * kReadLimitMs;
                  },
                  {"No frame within the read time limit", "Failed to retrieve Session Re-key Frame",
                   "Recovering device: session re-key failed", "Device recovered"},
                  0, 1},
        // The frames under the new key that follow fill the frame wait.
        RekeyCase{"short_of_a_byte", [](Config& c) { c.drop_byte_in_reply = Step::rekey; },
                  {"Frame alignment lost; resynchronised after 63 bytes", "Failed to retrieve Session Re-key Frame",
                   "Recovering device: session re-key failed", "Device recovered"},
                  1, 2}),
    [](const ::testing::TestParamInfo<RekeyCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
