// The kernel feed loop of vornak_cat against emulated devices, with a sink
// that stands for the kernel: it records what is added and says when the
// kernel asks for more.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "kernel_feed.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Addition {
    std::vector<unsigned char> bytes;
    int bits;
    int waits_before;  // waits the loop made since the previous addition
    Clock::time_point at;
};

class FakeKernel : public toolkit::EntropySink {
public:
    // Every `asks_every`-th wait finds the kernel asking for more; 0: it
    // never asks (a kernel since 5.18, once its generator is ready), and
    // each wait then lasts its whole time, as a poll that finds nothing.
    explicit FakeKernel(int asks_every) : asks_every_(asks_every) {}

    Wait wait_until_wanted(int timeout_ms) override {
        EXPECT_GT(timeout_ms, 0) << "the loop must look at its stop flag now and then";
        EXPECT_LE(timeout_ms, 250);
        ++waits_;
        if (stop_at_wait_ > 0 && waits_ == stop_at_wait_) toolkit::g_stop_requested = 1;
        if (fail_waits_) return Wait::failed;
        if (asks_every_ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return Wait::not_yet;
        }
        return waits_ % asks_every_ == 0 ? Wait::wanted : Wait::not_yet;
    }
    int add(const unsigned char* data, int count, int bits) override {
        additions.push_back(
            {std::vector<unsigned char>(data, data + count), bits, waits_ - waits_at_last_add_, Clock::now()});
        waits_at_last_add_ = waits_;
        if (fail_at_add_ > 0 && static_cast<int>(additions.size()) == fail_at_add_) return EPERM;
        return 0;
    }

    std::vector<unsigned char> fed() const {
        std::vector<unsigned char> all;
        for (const Addition& a : additions) all.insert(all.end(), a.bytes.begin(), a.bytes.end());
        return all;
    }

    std::vector<Addition> additions;
    int fail_at_add_ = 0;
    int stop_at_wait_ = 0;
    bool fail_waits_ = false;

private:
    int asks_every_;
    int waits_ = 0;
    int waits_at_last_add_ = 0;
};

class KernelFeed : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        toolkit::g_stop_requested = 0;
    }
    void TearDown() override {
        toolkit::g_stop_requested = 0;
        Rig::TearDown();
    }
    void connect_device(long frame_limit = -1) {
        emulator::Config config = device_config(3);
        config.rate = 2000;
        config.frame_limit = frame_limit;
        start_listed({config});
        ASSERT_EQ(vnak_connect(), 1);
    }
};

TEST_F(KernelFeed, BlocksOfDeviceBytesEachTimeTheKernelAsks) {
    connect_device();
    std::size_t offset = 0;  // bytes of the device's stream drawn so far
    for (const int credit : {4, 0, 8}) {
        SCOPED_TRACE(credit);
        offset += take_all().size();  // the feed starts wherever the pool stands
        FakeKernel kernel(3);
        toolkit::DeviceSource source(10, false);
        std::vector<std::string> log;
        const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, 2000, credit, toolkit::kDefaultReseedIntervalS,
                                                        [&](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(result.end, toolkit::FeedResult::End::limit_reached);
        EXPECT_EQ(result.bytes_fed, 2000);
        EXPECT_EQ(result.bits_credited, 2000 * credit);
        ASSERT_EQ(kernel.additions.size(), 4u);
        const int sizes[] = {512, 512, 512, 464};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<int>(kernel.additions[i].bytes.size()), sizes[i]);
            EXPECT_EQ(kernel.additions[i].bits, sizes[i] * credit);
            // The first block goes in at once; each later one after the kernel asked.
            EXPECT_EQ(kernel.additions[i].waits_before, i == 0 ? 0 : 3);
        }
        // A line for each addition, with what made it.
        ASSERT_EQ(log.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(log[i], "added " + std::to_string(sizes[i]) + " bytes to the kernel, credited " +
                                  std::to_string(sizes[i] * credit) + " bits (" +
                                  (i == 0 ? "the first block" : "the kernel asked") + ")");
        }
        // Device bytes, in the order the device sent them, from where the pool stood.
        const std::vector<unsigned char> sent = devices_[0]->plaintext();
        ASSERT_GE(sent.size(), offset + 2000);
        EXPECT_TRUE(kernel.fed() == std::vector<unsigned char>(sent.begin() + static_cast<long>(offset),
                                                               sent.begin() + static_cast<long>(offset + 2000)));
        offset += 2000;
        EXPECT_EQ(source.fallback_bytes(), 0);
    }
}

// A kernel that never asks (POLLOUT is not signalled once its generator is
// ready) still gets a block every reseed interval, each one after a wait of
// the whole interval, and one at once when it does ask.
TEST_F(KernelFeed, AddsEveryReseedIntervalWhenTheKernelNeverAsks) {
    connect_device();
    constexpr double kInterval = 0.3;
    FakeKernel kernel(0);
    toolkit::DeviceSource source(10, false);
    std::vector<std::string> log;
    const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, 4 * 512, 4, kInterval,
                                                    [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(result.end, toolkit::FeedResult::End::limit_reached);
    EXPECT_EQ(result.bytes_fed, 2048);
    ASSERT_EQ(kernel.additions.size(), 4u);
    ASSERT_EQ(log.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(kernel.additions[i].waits_before, 1);
        EXPECT_GE(kernel.additions[i].at - kernel.additions[i - 1].at,
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval)));
        EXPECT_EQ(log[i], "added 512 bytes to the kernel, credited 2048 bits (the reseed interval)");
    }
    // The kernel asking still counts: with an interval of a day, a kernel
    // that asks at every third wait gets its blocks at once.
    FakeKernel asking(3);
    const toolkit::FeedResult asked = toolkit::feed_kernel(asking, source, 3 * 512, 4, 86400);
    EXPECT_EQ(asked.end, toolkit::FeedResult::End::limit_reached);
    ASSERT_EQ(asking.additions.size(), 3u);
    EXPECT_EQ(asking.additions[2].waits_before, 3);
}

TEST_F(KernelFeed, EndsOnSinkFailureStopAndSilence) {
    connect_device(70);  // 2240 bytes, then silence
    {
        FakeKernel kernel(1);
        kernel.fail_at_add_ = 2;
        toolkit::DeviceSource source(10, false);
        const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, -1, 4);
        EXPECT_EQ(result.end, toolkit::FeedResult::End::sink_failed);
        EXPECT_EQ(result.error, EPERM);
        EXPECT_EQ(result.bytes_fed, 512) << "the refused block is not counted";
    }
    {
        FakeKernel kernel(1000);
        kernel.stop_at_wait_ = 2;
        toolkit::DeviceSource source(10, false);
        const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, -1, 4);
        EXPECT_EQ(result.end, toolkit::FeedResult::End::stopped);
        EXPECT_EQ(result.bytes_fed, 512);
        toolkit::g_stop_requested = 0;
    }
    {
        FakeKernel kernel(1);
        kernel.fail_waits_ = true;
        toolkit::DeviceSource source(10, false);
        const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, -1, 4);
        EXPECT_EQ(result.end, toolkit::FeedResult::End::sink_failed);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.bytes_fed, 512);
    }
    {
        // 192 bytes are left: not a whole block, and never fed.
        FakeKernel kernel(1);
        toolkit::DeviceSource source(1, false);
        const toolkit::FeedResult result = toolkit::feed_kernel(kernel, source, -1, 4);
        EXPECT_EQ(result.end, toolkit::FeedResult::End::timed_out);
        EXPECT_EQ(result.bytes_fed, 0);
        EXPECT_TRUE(kernel.additions.empty());
    }
}

}  // namespace
}  // namespace e2e
