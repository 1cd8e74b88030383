// The Win32 serial link on a real COM port: an emulated device on a pty that
// the wine prefix maps to the port named by VORNAK_WINE_PORT (set by
// scripts/test-windows). The device answers every break character with its
// Serial Number Frame and is otherwise silent until it is sent commands.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

std::string port_name() {
    const char* name = std::getenv("VORNAK_WINE_PORT");
    return name == nullptr ? std::string() : std::string(name);
}

class Win32Link : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(port_name().empty()) << "VORNAK_WINE_PORT names the emulated device's port";
        ASSERT_TRUE(platform::open_link(link_, port_name().c_str()));
        // Bring the device to a known, silent state: reset it, let its Serial
        // Number Frame arrive, and throw that away.
        platform::transmit_break(link_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::purge_receive(link_);
    }
    void TearDown() override { platform::close_link(link_); }

    // Resets the device and reads its answer.
    void expect_serial_frame(int timeout_ms) {
        platform::transmit_break(link_);
        ASSERT_TRUE(platform::begin_read(link_, frame_));
        unsigned int got = 0;
        ASSERT_TRUE(platform::finish_read(link_, timeout_ms, &got));
        EXPECT_EQ(got, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_), 4), "* S!");
        EXPECT_EQ(link_.pending, 0u);
    }

    platform::Link link_{};
    unsigned char frame_[64] = {};
};

TEST_F(Win32Link, PurgedAndSilentPortTimesOutAndLaterReadsStillComplete) {
    // Several reads in a row time out and are cancelled; none of them may
    // swallow or tear the frame that the next read waits for.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(platform::begin_read(link_, frame_));
        EXPECT_EQ(link_.pending, 1u);
        unsigned int got = 99;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(platform::finish_read(link_, 150, &got)) << "round " << round;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(link_.pending, 0u);
        EXPECT_EQ(link_.failed, 0u);
        EXPECT_GE(waited, std::chrono::milliseconds(140));
    }
    expect_serial_frame(3000);
}

TEST_F(Win32Link, WaitAnyReportsWakeAndMapsCompletionToLinkIndex) {
    ASSERT_TRUE(platform::wake_init());
    platform::Link idle{};  // not pending: must not be waited on
    platform::Link* links[2] = {&idle, &link_};
    ASSERT_TRUE(platform::begin_read(link_, frame_));

    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::wake();
    });
    EXPECT_EQ(platform::wait_any(links, 2), platform::kWaitWoken);
    waker.join();
    platform::reset_wake();

    platform::transmit_break(link_);
    EXPECT_EQ(platform::wait_any(links, 2), 1);
    unsigned int got = 0;
    ASSERT_TRUE(platform::finish_read(link_, 0, &got));
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_), 4), "* S!");
    platform::wake_close();
}

TEST_F(Win32Link, ClosingWithAReadOutstandingReleasesThePort) {
    ASSERT_TRUE(platform::begin_read(link_, frame_));
    platform::close_link(link_);
    EXPECT_FALSE(platform::link_is_open(link_));
    ASSERT_TRUE(platform::open_link(link_, port_name().c_str()));
    expect_serial_frame(3000);
}

}  // namespace

namespace {

// VORNAK_WINE_HANGUP_PORT: a device that closes its pty when it is reset.
// A read that the hang-up ends early completes, marks the link failed, and
// no further read is issued on it: a dead port must not keep signalling.
TEST(Win32LinkHangUp, ReadEndedByHangUpFailsTheLinkOnce) {
    const char* name = std::getenv("VORNAK_WINE_HANGUP_PORT");
    ASSERT_NE(name, nullptr) << "VORNAK_WINE_HANGUP_PORT names the hang-up device's port";
    platform::Link link{};
    ASSERT_TRUE(platform::open_link(link, name));
    unsigned char frame[64];
    ASSERT_TRUE(platform::begin_read(link, frame));
    platform::transmit_break(link);
    unsigned int got = 99;
    ASSERT_TRUE(platform::finish_read(link, 5000, &got));
    EXPECT_LT(got, 64u);
    EXPECT_EQ(link.failed, 1u);
    EXPECT_EQ(link.pending, 0u);
    EXPECT_FALSE(platform::begin_read(link, frame));
    EXPECT_EQ(link.pending, 0u);
    platform::Link* links[1] = {&link};
    ASSERT_TRUE(platform::wake_init());
    platform::wake();
    EXPECT_EQ(platform::wait_any(links, 1), platform::kWaitWoken);  // nothing else to report
    platform::wake_close();
    platform::close_link(link);
    EXPECT_FALSE(platform::link_is_open(link));
}

}  // namespace
