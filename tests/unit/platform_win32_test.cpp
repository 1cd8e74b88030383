// The Win32 backend's services that need no device: threads, the UTC clock,
// the secure generator, the wake-up of the event loop's wait, enumeration
// the hot-plug watcher's life cycle, and the failure paths of the link.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "library_hooks.h"
#include "platform/platform.h"

namespace {

TEST(Win32System, UtcNowMatchesTheRuntimeClockFieldByField) {
    const std::time_t before = std::time(nullptr);
    const platform::UtcTime now = platform::utc_now();
    const std::time_t after = std::time(nullptr);
    std::tm built{};
    built.tm_year = now.year - 1900;
    built.tm_mon = now.month - 1;
    built.tm_mday = now.day;
    built.tm_hour = now.hour;
    built.tm_min = now.minute;
    built.tm_sec = now.second;
    // _mkgmtime is the UTC inverse of gmtime on this runtime.
    const std::time_t stamp = _mkgmtime(&built);
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
}

TEST(Win32System, RandomFillCoversEveryByteValueAndDiffersBetweenCalls) {
    std::vector<unsigned char> a(8192);
    std::vector<unsigned char> b(8192);
    platform::random_fill(a.data(), a.size());
    platform::random_fill(b.data(), b.size());
    EXPECT_NE(a, b);
    std::set<unsigned char> values(a.begin(), a.end());
    // 8192 uniform bytes miss one of the 256 values with odds below 1e-11.
    EXPECT_EQ(values.size(), 256u);
    platform::random_fill(nullptr, 16);  // tolerated
    unsigned char untouched[4] = {7, 7, 7, 7};
    platform::random_fill(untouched, 0);
    EXPECT_EQ(untouched[0], 7);
}

TEST(Win32System, RandomU32UsesAllBits) {
    std::uint32_t ones = 0;
    std::uint32_t zeros = 0;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 256; ++i) {
        std::uint32_t v = 0;
        ASSERT_TRUE(platform::random_u32(&v));
        ones |= v;
        zeros |= ~v;
        seen.insert(v);
    }
    EXPECT_EQ(ones, 0xFFFFFFFFu);
    EXPECT_EQ(zeros, 0xFFFFFFFFu);
    EXPECT_GT(seen.size(), 250u);
}

std::atomic<int> thread_sum{0};

unsigned int add_argument(void* argument) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread_sum.fetch_add(*static_cast<int*>(argument));
    return 0;
}

TEST(Win32System, ThreadsRunWithTheirArgumentAndJoinWaitsForThem) {
    // More threads than the start table has slots, started at once, each
    // with its own argument.
    thread_sum = 0;
    int arguments[24];
    void* threads[24];
    for (int i = 0; i < 24; ++i) {
        arguments[i] = i + 1;
        threads[i] = platform::start_thread(add_argument, &arguments[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    for (void* thread : threads) platform::join_thread(thread);
    EXPECT_EQ(thread_sum.load(), 24 * 25 / 2);
    EXPECT_EQ(platform::start_thread(nullptr, nullptr), nullptr);
    platform::join_thread(nullptr);
}

TEST(Win32Wait, WakeEndsTheWaitAndStaysSetUntilReset) {
    platform::Link idle{};
    platform::Link* links[1] = {&idle};
    int ready[1] = {-1};
    bool woken = true;
    // No wake-up event and no armed read: the wait only runs its time limit.
    platform::loop_close();
    EXPECT_EQ(platform::wait_links(links, 1, 20, ready, 1, &woken), 0);
    EXPECT_FALSE(woken);

    ASSERT_TRUE(platform::loop_init());
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::wake();
    });
    EXPECT_EQ(platform::wait_links(links, 1, -1, ready, 1, &woken), 0);
    EXPECT_TRUE(woken);
    waker.join();
    woken = false;
    EXPECT_EQ(platform::wait_links(links, 1, -1, ready, 1, &woken), 0);
    EXPECT_TRUE(woken) << "manual reset: the wake-up holds";

    platform::reset_wake();
    ASSERT_TRUE(platform::loop_init());  // again: keeps the one event
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_links(links, 1, 60, ready, 1, &woken), 0);
    EXPECT_FALSE(woken);
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(50));
    std::thread second([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_links(links, 1, 5000, ready, 1, &woken), 0);
    EXPECT_TRUE(woken);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    second.join();
    platform::reset_wake();
    platform::loop_close();
}

// Among links whose reads have all completed, each wait reports the next
// one in turn, and the turn goes on past the points where a count of all
// waits would wrap (signed, then unsigned).
TEST(Win32Wait, CompletedLinksAreTakenInTurnAcrossACountersWrap) {
    platform::loop_close();  // no wake-up event: only the links are waited on
    constexpr int kLinks = 3;
    platform::Link completed[kLinks] = {};
    platform::Link* links[kLinks];
    for (int i = 0; i < kLinks; ++i) {
        completed[i].event = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // signalled
        ASSERT_NE(completed[i].event, nullptr);
        completed[i].port = completed[i].event;  // never used by the wait, only "open"
        completed[i].pending = 1;
        links[i] = &completed[i];
    }
    for (const unsigned turn : {0x7FFFFFFFu - 1, 0xFFFFFFFFu - 1}) {
        SCOPED_TRACE(turn);
        platform::set_wait_rotation(turn);
        int previous = -1;
        for (int k = 0; k < 10; ++k) {
            int ready[1] = {-1};
            bool woken = true;
            ASSERT_EQ(platform::wait_links(links, kLinks, 0, ready, 1, &woken), 1);
            EXPECT_FALSE(woken);
            ASSERT_GE(ready[0], 0);
            ASSERT_LT(ready[0], kLinks);
            EXPECT_EQ(ready[0], k == 0 ? static_cast<int>(turn % kLinks) : (previous + 1) % kLinks);
            previous = ready[0];
        }
    }
    platform::set_wait_rotation(0);
    for (platform::Link& link : completed) CloseHandle(link.event);
}

TEST(Win32Wait, RejectsArgumentsItCannotWaitOn) {
    int ready[1];
    bool woken = true;
    EXPECT_EQ(platform::wait_links(nullptr, 1, 0, ready, 1, &woken), platform::kWaitFailed);
    EXPECT_EQ(platform::wait_links(nullptr, -1, 0, ready, 1, &woken), platform::kWaitFailed);
    platform::Link idle{};
    std::vector<platform::Link*> many(64, &idle);
    EXPECT_EQ(platform::wait_links(many.data(), 64, 0, ready, 1, &woken), platform::kWaitFailed);
}

TEST(Win32Link, PortThatDoesNotExistIsNotOpened) {
    for (const char* name : {"COM250", "", "NOSUCHPORT"}) {
        platform::Link link{};
        link.pending = 1;  // stale contents are cleared
        EXPECT_FALSE(platform::open_link(link, name)) << name;
        EXPECT_FALSE(platform::link_is_open(link));
        EXPECT_EQ(link.pending, 0u);
        EXPECT_EQ(link.event, nullptr);
    }
    platform::Link link{};
    EXPECT_FALSE(platform::open_link(link, nullptr));
    unsigned char buffer[64];
    EXPECT_FALSE(platform::begin_read(link, buffer, 64));
    EXPECT_EQ(link.pending, 0u);
    EXPECT_EQ(platform::take_read(link), -1) << "a read refused on a closed port reports the failure";
    EXPECT_EQ(platform::cancel_read(link), 0u);
    platform::close_link(link);
    platform::close_link(link);
    EXPECT_EQ(link.failed, 0u);
}

struct Visits {
    int count = 0;
    bool names_ok = true;
};

void record_visit(const char* path, const char* port, void* context) {
    Visits* visits = static_cast<Visits*>(context);
    ++visits->count;
    const std::size_t length = std::strlen(port);
    if (path == nullptr || length == 0 || length > 9) visits->names_ok = false;
}

TEST(Win32Enumerate, SucceedsAndReportsOnlyUsablePortNames) {
    Visits visits;
    EXPECT_TRUE(platform::enumerate_candidates(record_visit, &visits));
    EXPECT_TRUE(visits.names_ok);
    EXPECT_FALSE(platform::enumerate_candidates(nullptr, nullptr));
}

// COM-port notifications: where the system has them, the watcher registers,
// and registers again after a stop; with nothing plugged in it reports
// nothing, and nothing after its stop. Where it has none (wine 8 exports no
// CM_Register_Notification), it says so every time and the loop scans.
TEST(Win32Watcher, StartsAndStopsAgainAndReportsNothingUnplugged) {
    ASSERT_TRUE(platform::loop_init());
    platform::PortChange changes[4];
    const bool registered = platform::watcher_start(nullptr, 0);
    std::printf("[ watcher ] COM-port notifications: %s\n",
                registered ? "registered" : "not available (the loop scans once a second)");
    EXPECT_EQ(platform::watcher_take(changes, 4), 0);
    EXPECT_EQ(platform::watcher_start(nullptr, 0), registered);  // started already: the same answer
    platform::watcher_stop();
    EXPECT_EQ(platform::watcher_take(changes, 4), 0);
    EXPECT_EQ(platform::watcher_start(nullptr, 0), registered);
    platform::watcher_stop();
    platform::watcher_stop();  // twice is harmless
    platform::loop_close();
}

}  // namespace
