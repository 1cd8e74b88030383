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

#include <windows.h>

#include "library_hooks.h"
#include "platform/platform.h"

namespace {

std::string port_name() {
    const char* name = std::getenv("VORNAK_WINE_PORT");
    return name == nullptr ? std::string() : std::string(name);
}

// Waits up to `timeout_ms` for `link` alone; true when its read completed.
bool wait_ready(platform::Link& link, int timeout_ms) {
    platform::Link* links[1] = {&link};
    int ready[1] = {-1};
    bool woken = false;
    return platform::wait_links(links, 1, timeout_ms, ready, 1, &woken) == 1 && ready[0] == 0;
}

class Win32Link : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::loop_init());
        ASSERT_FALSE(port_name().empty()) << "VORNAK_WINE_PORT names the emulated device's port";
        ASSERT_TRUE(platform::open_link(link_, port_name().c_str()));
        // Bring the device to a known, silent state: reset it, let its Serial
        // Number Frame arrive, and throw that away.
        platform::transmit_break(link_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::purge_receive(link_);
    }
    void TearDown() override {
        platform::set_cancel_ignored(false);
        platform::close_link(link_);
        platform::reset_wake();
    }

    // Resets the device and reads its answer, as the event loop does: reads
    // of what is still missing until the frame is whole.
    void expect_serial_frame(int timeout_ms) {
        platform::transmit_break(link_);
        unsigned int have = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (have < 64 && std::chrono::steady_clock::now() < end) {
            if (link_.pending == 0) {
                ASSERT_TRUE(platform::begin_read(link_, frame_ + have, 64 - have));
            }
            if (!wait_ready(link_, 100)) continue;
            const int got = platform::take_read(link_);
            ASSERT_GT(got, 0);
            ASSERT_LE(got, static_cast<int>(64 - have)) << "never more than was asked for";
            have += static_cast<unsigned int>(got);
        }
        ASSERT_EQ(have, 64u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_), 4), "* S!");
        EXPECT_EQ(link_.pending, 0u);
    }

    platform::Link link_{};
    unsigned char frame_[64] = {};
};

// Why a port did not open. A sharing violation means "in use": shown with
// a file that this test holds without sharing (wine does not refuse a
// second opener of a COM port, Windows does, with the same error). A name of
// no port is missing.
TEST(Win32LinkOpen, SaysWhyAPortDidNotOpen) {
    const char* const held_name = "C:\\vornak_held.tmp";
    const std::string held_path = std::string("\\\\.\\") + held_name;
    HANDLE held = CreateFileA(held_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    platform::Link link{};
    platform::LinkOpenProblem problem{};
    EXPECT_FALSE(platform::open_link(link, held_name, &problem));
    EXPECT_EQ(problem.kind, platform::LinkOpenProblem::in_use) << problem.text;
    char holder[64];
    EXPECT_FALSE(platform::find_port_holder(problem, holder, sizeof holder));
    EXPECT_STREQ(holder, "");
    CloseHandle(held);
    EXPECT_FALSE(platform::open_link(link, "COM250", &problem));
    EXPECT_EQ(problem.kind, platform::LinkOpenProblem::missing) << problem.text;
    EXPECT_FALSE(platform::open_link(link, "", &problem));
    EXPECT_EQ(problem.kind, platform::LinkOpenProblem::bad_name);
}

TEST_F(Win32Link, SilentPortIsNotReportedAndCancelledReadsLoseNothing) {
    // Several reads in a row find nothing and are cancelled; none of them may
    // swallow or tear the frame that the next read waits for.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(platform::begin_read(link_, frame_, 64));
        EXPECT_EQ(link_.pending, 1u);
        EXPECT_EQ(platform::take_read(link_), 0) << "nothing has come: still armed";
        EXPECT_EQ(link_.pending, 1u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(wait_ready(link_, 150)) << "round " << round;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(140));
        EXPECT_EQ(platform::cancel_read(link_), 0u);
        EXPECT_EQ(link_.pending, 0u);
        EXPECT_EQ(link_.failed, 0u);
    }
    expect_serial_frame(3000);
}

TEST_F(Win32Link, WaitReportsWakeAndMapsCompletionToLinkIndex) {
    platform::Link idle{};  // no armed read: must not be waited on
    platform::Link* links[2] = {&idle, &link_};
    ASSERT_TRUE(platform::begin_read(link_, frame_, 64));
    int ready[2] = {-1, -1};
    bool woken = false;

    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::wake();
    });
    EXPECT_EQ(platform::wait_links(links, 2, 5000, ready, 2, &woken), 0);
    EXPECT_TRUE(woken);
    waker.join();
    platform::reset_wake();
    EXPECT_EQ(link_.pending, 1u) << "the read stays armed";

    platform::transmit_break(link_);
    ASSERT_EQ(platform::wait_links(links, 2, 5000, ready, 2, &woken), 1);
    EXPECT_FALSE(woken);
    EXPECT_EQ(ready[0], 1);
    EXPECT_EQ(platform::take_read(link_), 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_), 4), "* S!");
}

TEST_F(Win32Link, ReadOfPartOfAFrameTakesExactlyThatPart) {
    // Reads of 10 and of the remaining 54 bytes make up the frame.
    platform::transmit_break(link_);
    ASSERT_TRUE(platform::begin_read(link_, frame_, 10));
    ASSERT_TRUE(wait_ready(link_, 3000));
    ASSERT_EQ(platform::take_read(link_), 10);
    ASSERT_TRUE(platform::begin_read(link_, frame_ + 10, 54));
    ASSERT_TRUE(wait_ready(link_, 3000));
    ASSERT_EQ(platform::take_read(link_), 54);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_), 4), "* S!");
    EXPECT_EQ(frame_[62], '\r');
    EXPECT_EQ(frame_[63], '\n');
}

TEST_F(Win32Link, ClosingWithAReadOutstandingReleasesThePort) {
    ASSERT_TRUE(platform::begin_read(link_, frame_, 64));
    platform::close_link(link_);
    EXPECT_FALSE(platform::link_is_open(link_));
    ASSERT_TRUE(platform::open_link(link_, port_name().c_str()));
    expect_serial_frame(3000);
}

// A port whose driver ignores the cancel of a read, and whose read goes on
// after the link's handle is closed (here: a second handle keeps the port
// open). The read ends only when the device answers the break that the test
// sends 500 ms later through that second handle. The link must not let go of
// the read's record and buffer before then: cancel_read and close_link return
// only once the read has finished, and nothing of it lands afterwards.
class Win32AbandonedRead : public Win32Link {
protected:
    void SetUp() override {
        Win32Link::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(link_.port), GetCurrentProcess(),
                                    &second_, 0, FALSE, DUPLICATE_SAME_ACCESS));
        ASSERT_TRUE(platform::begin_read(link_, frame_, 64));
        platform::set_cancel_ignored(true);
        answer_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            answer_sent_.store(true);
            TransmitCommChar(second_, static_cast<char>(0x03));
        });
    }
    void TearDown() override {
        if (answer_.joinable()) answer_.join();
        if (second_ != nullptr) CloseHandle(second_);
        Win32Link::TearDown();
    }
    // After the read's end: the port opens again and works.
    void expect_port_usable() {
        answer_.join();
        CloseHandle(second_);
        second_ = nullptr;
        platform::set_cancel_ignored(false);
        platform::close_link(link_);
        ASSERT_TRUE(platform::open_link(link_, port_name().c_str()));
        expect_serial_frame(3000);
    }

    HANDLE second_ = nullptr;
    std::thread answer_;
    std::atomic<bool> answer_sent_{false};
};

TEST_F(Win32AbandonedRead, CancelReturnsOnlyOnceTheReadHasFinished) {
    platform::cancel_read(link_);
    EXPECT_TRUE(answer_sent_.load()) << "returned while the port still had the read";
    const auto* overlapped = reinterpret_cast<const OVERLAPPED*>(link_.overlapped);
    EXPECT_TRUE(HasOverlappedIoCompleted(overlapped));
    EXPECT_EQ(link_.failed, 1u);
    EXPECT_EQ(link_.pending, 0u);
    unsigned char seen[64];
    std::memcpy(seen, frame_, sizeof seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::memcmp(seen, frame_, sizeof seen), 0) << "the buffer changed after the cancel";
    expect_port_usable();
}

TEST_F(Win32AbandonedRead, CloseReturnsOnlyOnceTheReadHasFinished) {
    platform::close_link(link_);
    EXPECT_TRUE(answer_sent_.load()) << "returned while the port still had the read";
    static const platform::Link closed{};
    EXPECT_EQ(std::memcmp(&link_, &closed, sizeof closed), 0);
    unsigned char seen[64];
    std::memcpy(seen, frame_, sizeof seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(std::memcmp(&link_, &closed, sizeof closed), 0) << "the read completed into the cleared record";
    EXPECT_EQ(std::memcmp(seen, frame_, sizeof seen), 0) << "the buffer changed after the close";
    expect_port_usable();
}

}  // namespace

namespace {

// VORNAK_WINE_HANGUP_PORT: a device that closes its pty when it is reset.
// A read that the hang-up ends early completes, marks the link failed, and
// no further read is issued on it: a dead port must not keep signalling.
TEST(Win32LinkHangUp, ReadEndedByHangUpFailsTheLinkOnce) {
    const char* name = std::getenv("VORNAK_WINE_HANGUP_PORT");
    ASSERT_NE(name, nullptr) << "VORNAK_WINE_HANGUP_PORT names the hang-up device's port";
    ASSERT_TRUE(platform::loop_init());
    platform::Link link{};
    ASSERT_TRUE(platform::open_link(link, name));
    unsigned char frame[64];
    ASSERT_TRUE(platform::begin_read(link, frame, 64));
    platform::transmit_break(link);
    ASSERT_TRUE(wait_ready(link, 5000));
    const int got = platform::take_read(link);
    EXPECT_LT(got, 64);
    EXPECT_NE(got, 0);
    EXPECT_EQ(link.failed, 1u);
    EXPECT_EQ(link.pending, 0u);
    EXPECT_FALSE(platform::begin_read(link, frame, 64));
    EXPECT_EQ(link.pending, 0u);
    EXPECT_EQ(platform::take_read(link), -1);
    platform::Link* links[1] = {&link};
    platform::wake();
    int ready[1] = {-1};
    bool woken = false;
    EXPECT_EQ(platform::wait_links(links, 1, 5000, ready, 1, &woken), 0);  // nothing else to report
    EXPECT_TRUE(woken);
    platform::reset_wake();
    platform::close_link(link);
    EXPECT_FALSE(platform::link_is_open(link));
}

}  // namespace
