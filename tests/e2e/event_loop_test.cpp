// One event loop serves every device: a device stalled in a session re-key
// holds up no other device, and vnak_disconnect does not wait for it.
#include <chrono>

#include "e2e_support.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;
using emulator::Step;

class EventLoop : public Rig {};

TEST_F(EventLoop, StalledRekeyHoldsUpNoOtherDevice) {
    // A read time limit much longer than the test's windows: the stalled
    // device stays in its re-key frame wait throughout.
    setenv("VORNAK_READ_TIMEOUT_MS", "20000", 1);
    Config stalled = device_config(1);
    stalled.rekey_request_at = 40;  // a re-key request frame after 40 frames...
    stalled.silent_at = Step::rekey;  // ...whose "K" it never answers
    Config healthy = device_config(2);
    healthy.rate = 500.0;
    start_listed({stalled, healthy});
    const std::string stalled_port = devices_[0]->port_name();
    ASSERT_EQ(vnak_connect(), 2);

    std::vector<unsigned char> drawn;
    auto collect = [&] {
        const std::vector<unsigned char> bytes = take_all();
        drawn.insert(drawn.end(), bytes.begin(), bytes.end());
    };
    // The re-key request has been answered with a "K": the device is stalled.
    ASSERT_TRUE(wait_until([&] {
        collect();
        return devices_[0]->commands().size() >= 4;  // M, L, K, and the K of the re-key
    })) << log_text();
    const std::size_t healthy_at_stall = devices_[1]->sent_blocks().size();
    // Well within the stall, the other device's frames keep reaching the
    // pool: 100 more of them (0.2 s at 500 frames/s; the wait allows for a
    // loaded machine, and the stall lasts longer still).
    const std::string healthy_port = devices_[1]->port_name();
    const auto delivered_by_healthy = [&] {
        for (int i = 0; i < vnak_get_device_count(); ++i) {
            vnak_device_status status{};
            status.size = sizeof status;
            if (vnak_get_device_status(i, &status) == 1 && healthy_port == status.port_name)
                return static_cast<std::size_t>(status.bytes_delivered / 32);
        }
        return std::size_t{0};
    };
    ASSERT_TRUE(wait_until(
        [&] {
            collect();
            return delivered_by_healthy() >= healthy_at_stall + 100;
        },
        15000));
    EXPECT_EQ(count_lines(stalled_port, "Failed to retrieve Session Re-key Frame"), 0)
        << "the re-key ended before the test could look: " << log_text();

    // Disconnect does not wait for the stalled wait to end.
    const auto disconnect_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - disconnect_start, std::chrono::seconds(3));
    collect();

    const StreamAccount account = account_blocks(drawn, {devices_[0].get(), devices_[1].get()});
    for (const std::string& problem : account.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(account.drawn[0], 40u);  // everything before the stall
    EXPECT_GE(account.drawn[1], healthy_at_stall + 100);
}

}  // namespace
}  // namespace e2e
