// Devices lost at every step of the protocol, end to end: a device that hangs
// up or falls silent during the reset, a handshake, the stream or a re-key on
// the reader thread costs only itself. vnak_connect counts the others,
// vnak_disconnect returns, and every other device's stream reaches the pool
// whole and in order. Also: stray bytes between frames, and one bad device
// among twenty. Here nobody watches for lost ports (VORNAK_HOTPLUG=0); the
// recovery tests cover the watching.
#include <ostream>

#include "e2e_support.h"

namespace e2e {
namespace {

using emulator::Config;
using emulator::Step;

constexpr long kFramesBeforeFault = 40;  // past the startup test (32 frames)

class Loss : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        // A handshake waits one read time limit for a silent device.
        setenv("VORNAK_READ_TIMEOUT_MS", "300", 1);
        // A lost device stays lost here: nobody looks for its port again.
        setenv("VORNAK_HOTPLUG", "0", 1);
    }
    static std::string problems_of(const StreamAccount& account) {
        std::string text;
        for (const std::string& problem : account.problems) text += problem + "\n";
        return text;
    }
};

// ---- One device lost at a protocol step, between two healthy ones ----------

struct LossCase {
    const char* name;
    std::function<void(Config&)> fault;
    bool during_connect;                // lost before it is connected
    bool hangs_up;                      // its pty is gone afterwards
    std::vector<std::string> messages;  // under its port name, in this order
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class DeviceLost : public Loss, public ::testing::WithParamInterface<LossCase> {};

TEST_P(DeviceLost, CostsOnlyItself) {
    const LossCase& c = GetParam();
    Config faulty = device_config(2);
    c.fault(faulty);
    std::vector<Config> configs = {device_config(1), faulty, device_config(3)};
    for (Config& config : configs) config.rate = 250.0;
    start_listed(configs);
    emulator::Emulator& bad = *devices_[1];
    const std::string bad_port = bad.port_name();

    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); })) << "vnak_connect blocked";
    ASSERT_EQ(connected, c.during_connect ? 2 : 3) << log_text();

    if (c.during_connect) {
        EXPECT_EQ(bad.session_rekeys(), 0);
        if (!c.hangs_up) {
            EXPECT_TRUE(port_is_free(bad_port)) << "the lost device's port was not closed";
        }
    } else {
        // The fault strikes after the device's first frames: wait until it
        // has sent them all and the library has had its say about it.
        ASSERT_TRUE(wait_collecting([&] { return bad.sent_blocks().size() >= kFramesBeforeFault; }));
        const std::string last = c.messages.empty() ? std::string() : c.messages.back();
        if (!last.empty()) {
            ASSERT_TRUE(wait_collecting([&] { return count_lines(bad_port, last) >= 1; })) << log_text();
        }
    }

    // The healthy devices keep delivering well after the loss.
    std::size_t sent_at_loss[2] = {devices_[0]->sent_blocks().size(), devices_[2]->sent_blocks().size()};
    ASSERT_TRUE(wait_collecting([&] {
        return devices_[0]->sent_blocks().size() >= sent_at_loss[0] + 60 &&
               devices_[2]->sent_blocks().size() >= sent_at_loss[1] + 60;
    }));
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); })) << "vnak_disconnect blocked";

    EXPECT_TRUE(lines_in_order(bad_port, c.messages)) << log_text();
    EXPECT_EQ(count_lines(bad_port, "Invalid frame structure or MAC"), 0) << log_text();
    EXPECT_EQ(count_lines(devices_[0]->port_name(), "Invalid frame structure or MAC"), 0);
    EXPECT_EQ(count_lines(devices_[2]->port_name(), "Invalid frame structure or MAC"), 0);
    EXPECT_EQ(log_text().find("Missing Entropy frames"), std::string::npos) << log_text();

    // Drawn during the run and kept in the pool after the disconnect: every
    // device's stream in order from its first block, and nothing else.
    const StreamAccount account = account_blocks(collect_rest(), all_devices());
    EXPECT_TRUE(account.problems.empty()) << problems_of(account);
    EXPECT_GE(account.drawn[0], sent_at_loss[0] + 50);
    EXPECT_GE(account.drawn[2], sent_at_loss[1] + 50);
    if (c.during_connect) {
        EXPECT_EQ(account.drawn[1], 0u);
    } else if (c.hangs_up) {
        // Exactly the frames it sent whole before the fault.
        EXPECT_EQ(account.drawn[1], static_cast<std::size_t>(kFramesBeforeFault));
    } else {
        // A silent device is reset and connected again: the frames before
        // the fault, then those of its next connection, in order.
        EXPECT_GE(account.drawn[1], static_cast<std::size_t>(kFramesBeforeFault));
    }
}

// The same loss with no other device: connect finds none (and starts no
// reader thread), or the reader thread is left with nothing to serve; either
// way disconnect returns and the pool holds exactly what came before.
TEST_P(DeviceLost, AloneLeavesNothingToServe) {
    const LossCase& c = GetParam();
    Config faulty = device_config(2);
    c.fault(faulty);
    start_listed({faulty});
    take_all();  // whatever earlier connections left
    emulator::Emulator& bad = *devices_[0];
    const std::string bad_port = bad.port_name();

    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); })) << "vnak_connect blocked";
    ASSERT_EQ(connected, c.during_connect ? 0 : 1) << log_text();
    if (!c.during_connect) {
        ASSERT_TRUE(wait_until([&] { return bad.sent_blocks().size() >= kFramesBeforeFault; }));
        if (!c.messages.empty()) {
            ASSERT_TRUE(wait_until([&] { return count_lines(bad_port, c.messages.back()) >= 1; })) << log_text();
        } else {
            // Sent is not yet read: wait until the frames before the fault
            // are in the pool, as a loaded machine may read the last late.
            wait_until([] { return vnak_get_bytes_available() >= kFramesBeforeFault * 32; });
        }
    }
    EXPECT_TRUE(lines_in_order(bad_port, c.messages)) << log_text();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); })) << "vnak_disconnect blocked";
    if (!c.hangs_up) {
        EXPECT_TRUE(port_is_free(bad_port));
    }
    const std::vector<unsigned char> rest = take_all();
    if (c.during_connect || c.hangs_up) {
        EXPECT_EQ(rest, c.during_connect ? std::vector<unsigned char>() : bad.plaintext());
    } else {
        // It may have been reset and connected again (a silent device): what
        // it sent, in order, from its first block.
        const std::vector<unsigned char> sent = bad.plaintext();
        EXPECT_GE(rest.size(), static_cast<std::size_t>(kFramesBeforeFault) * 32);
        EXPECT_TRUE(rest.size() <= sent.size() && std::equal(rest.begin(), rest.end(), sent.begin()));
    }
}

Config& hang_up(Config& c, Step step) {
    c.hangup_at = step;
    c.step_frames = kFramesBeforeFault;
    return c;
}
Config& fall_silent(Config& c, Step step) {
    c.silent_at = step;
    c.step_frames = kFramesBeforeFault;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceLost,
    ::testing::Values(
        // Hang-ups.
        LossCase{"hang_up_after_reset", [](Config& c) { hang_up(c, Step::reset); }, true, true,
                 {"Port failed; no frame received", "Failed to retrieve Serial Number Frame"}},
        LossCase{"hang_up_in_mac_handshake", [](Config& c) { hang_up(c, Step::mac); }, true, true,
                 {"Port failed; no frame received", "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame",
                  "Failed to re-key long-term key"}},
        LossCase{"hang_up_in_long_term_handshake", [](Config& c) { hang_up(c, Step::long_term); }, true, true,
                 {"Port failed; no frame received", "Failed to retrieve Long-Term-Rekey Acknowledge Frame",
                  "Failed to re-key long-term key"}},
        LossCase{"hang_up_in_session_handshake", [](Config& c) { hang_up(c, Step::session); }, true, true,
                 {"Port failed; no frame received", "Failed to retrieve Session Re-key Frame",
                  "Failed to re-key session key"}},
        LossCase{"hang_up_while_streaming", [](Config& c) { hang_up(c, Step::streaming); }, false, true,
                 {"Port failed; device no longer served"}},
        LossCase{"hang_up_in_mid_frame", [](Config& c) { hang_up(c, Step::mid_frame); }, false, true,
                 {"Port failed; device no longer served"}},
        LossCase{"hang_up_in_rekey_on_reader_thread",
                 [](Config& c) {
                     c.rekey_request_at = kFramesBeforeFault;
                     c.hangup_at = Step::rekey;
                 },
                 false, true,
                 {"Port failed; no frame received", "Failed to retrieve Session Re-key Frame",
                  "Port failed; device no longer served"}},
        // Silences.
        LossCase{"silent_after_reset", [](Config& c) { fall_silent(c, Step::reset); }, true, false,
                 {"No frame within the read time limit", "Failed to retrieve Serial Number Frame"}},
        LossCase{"silent_in_mac_handshake", [](Config& c) { fall_silent(c, Step::mac); }, true, false,
                 {"No frame within the read time limit", "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame",
                  "Failed to re-key long-term key"}},
        LossCase{"silent_in_long_term_handshake", [](Config& c) { fall_silent(c, Step::long_term); }, true, false,
                 {"No frame within the read time limit", "Failed to retrieve Long-Term-Rekey Acknowledge Frame",
                  "Failed to re-key long-term key"}},
        LossCase{"silent_in_session_handshake", [](Config& c) { fall_silent(c, Step::session); }, true, false,
                 {"No frame within the read time limit", "Failed to retrieve Session Re-key Frame",
                  "Failed to re-key session key"}},
        LossCase{"silent_while_streaming", [](Config& c) { fall_silent(c, Step::streaming); }, false, false, {}},
        LossCase{"silent_in_rekey_on_reader_thread",
                 [](Config& c) {
                     c.rekey_request_at = kFramesBeforeFault;
                     c.silent_at = Step::rekey;
                 },
                 false, false,
                 {"No frame within the read time limit", "Failed to retrieve Session Re-key Frame",
                  "Recovering device: session re-key failed"}}),
    [](const ::testing::TestParamInfo<LossCase>& param_info) { return std::string(param_info.param.name); });

// ---- Stray bytes between frames ---------------------------------------------
//
// 7 stray bytes after frame 40 of every connection: the next 64-byte window
// straddles them and a frame, the link finds the frame start behind them
// and keeps the bytes from there, so not one frame is lost. One
// line tells of the loss of alignment; the other device is not affected.
TEST_F(Loss, StrayBytesCostNoFrame) {
    Config stray = device_config(1);
    stray.garbage_at = kFramesBeforeFault;
    std::vector<Config> configs = {stray, device_config(2)};
    for (Config& config : configs) config.rate = 250.0;
    start_listed(configs);
    const std::string stray_port = devices_[0]->port_name();

    ASSERT_EQ(vnak_connect(), 2);
    ASSERT_TRUE(wait_collecting([&] {
        return devices_[0]->sent_blocks().size() >= kFramesBeforeFault + 40 &&
               devices_[1]->sent_blocks().size() >= kFramesBeforeFault + 40;
    }));
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    EXPECT_EQ(count_lines(stray_port, "Frame alignment lost; resynchronised after 7 bytes"), 1) << log_text();
    EXPECT_EQ(count_lines(stray_port, "Invalid frame structure or MAC"), 0) << log_text();
    EXPECT_EQ(count_lines(devices_[1]->port_name(), "Frame alignment lost"), 0);

    const StreamAccount account = account_blocks(collect_rest(), all_devices());
    EXPECT_TRUE(account.problems.empty()) << problems_of(account);
    EXPECT_GE(account.drawn[0], static_cast<std::size_t>(kFramesBeforeFault + 30));  // well past the stray bytes
    EXPECT_GE(account.drawn[1], static_cast<std::size_t>(kFramesBeforeFault + 30));
}

// ---- One bad device among twenty --------------------------------------------

struct CrowdCase {
    const char* name;
    std::function<void(Config&)> fault;
    int connected;
    const char* message;   // expected at least once under the bad device's port
};
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class Crowd : public Loss, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(Crowd, NineteenOthersDeliver) {
    const CrowdCase& c = GetParam();
    constexpr int kDevices = 20;
    constexpr std::size_t kBad = 9;
    std::vector<Config> configs;
    for (int d = 0; d < kDevices; ++d) {
        configs.push_back(device_config(d + 1));
        configs.back().rate = 100.0;
    }
    c.fault(configs[kBad]);
    start_listed(configs);
    const std::string bad_port = devices_[kBad]->port_name();

    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); }));
    ASSERT_EQ(connected, c.connected) << log_text();
    ASSERT_TRUE(wait_collecting([&] {
        for (std::size_t d = 0; d < devices_.size(); ++d)
            if (d != kBad && devices_[d]->sent_blocks().size() < 40) return false;
        return count_lines(bad_port, c.message) >= 1;
    })) << log_text();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    const StreamAccount account = account_blocks(collect_rest(), all_devices());
    EXPECT_TRUE(account.problems.empty()) << problems_of(account);
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        if (d == kBad) continue;
        EXPECT_GE(account.drawn[d], 30u) << "device " << d;
        EXPECT_EQ(count_lines(devices_[d]->port_name(), "Invalid frame structure or MAC"), 0) << "device " << d;
    }
    if (c.connected < kDevices) {
        EXPECT_EQ(account.drawn[kBad], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Crowd,
    ::testing::Values(CrowdCase{"bad_tags", [](Config& c) { c.bad_tag_every = 3; }, 20,
                                "Invalid frame structure or MAC"},
                      CrowdCase{"hang_up_while_streaming", [](Config& c) { hang_up(c, Step::streaming); }, 20,
                                "Port failed; device no longer served"},
                      CrowdCase{"hang_up_in_session_handshake", [](Config& c) { hang_up(c, Step::session); }, 19,
                                "Failed to re-key session key"}),
    [](const ::testing::TestParamInfo<CrowdCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
