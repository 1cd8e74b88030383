// The kernel feed loop.
#include "kernel_feed.h"

#include <chrono>
#include <cstring>

namespace toolkit {

namespace {
// How long one wait for the kernel lasts before the stop flag is looked at.
constexpr int kWaitSliceMs = 250;

// Writing through a volatile pointer keeps the compiler from dropping the clearing of a buffer
// that nobody reads afterwards.
void wipe(unsigned char* data, std::size_t count) {
    volatile unsigned char* p = data;
    for (std::size_t i = 0; i < count; ++i) p[i] = 0;
}
}  // namespace

// Each round fills one block from the source, hands it to the sink, counts it, then waits for a
// reason to go on. The totals grow only after the sink has accepted a block. A limit of 0 returns
// before any device byte is taken.
FeedResult feed_kernel(EntropySink& sink, DeviceSource& source, long long byte_limit, int credit_bits,
                       double reseed_interval_s, const std::function<void(const std::string&)>& log) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(reseed_interval_s));
    FeedResult result{FeedResult::End::limit_reached, 0, 0, 0};
    unsigned char block[kFeedBlockBytes];
    const char* reason = "the first block";
    for (;;) {
        if (byte_limit >= 0 && result.bytes_fed >= byte_limit) break;
        const long long left = byte_limit < 0 ? kFeedBlockBytes : byte_limit - result.bytes_fed;
        // With a limit of 1200 the blocks are 512, 512 and 176 bytes.
        const int wanted = left < kFeedBlockBytes ? static_cast<int>(left) : kFeedBlockBytes;
        const int got = source.fill(block, wanted, 0);
        // With a return time of 0, fill comes back short only when it ended early. The partial
        // block is then discarded, neither fed nor counted.
        if (got < wanted) {
            wipe(block, sizeof block);
            result.end = source.end() == DeviceSource::End::stopped        ? FeedResult::End::stopped
                         : source.end() == DeviceSource::End::devices_gone ? FeedResult::End::devices_gone
                                                                           : FeedResult::End::timed_out;
            return result;
        }
        // At 8 bits per byte a full block of 512 credits 4096 bits.
        const int error = sink.add(block, wanted, wanted * credit_bits);
        // Cleared before the error is looked at, so that both outcomes leave no device bytes on
        // the stack.
        wipe(block, sizeof block);
        if (error != 0) {
            result.end = FeedResult::End::sink_failed;
            result.error = error;
            return result;
        }
        const Clock::time_point added = Clock::now();
        result.bytes_fed += wanted;
        result.bits_credited += static_cast<long long>(wanted) * credit_bits;
        if (log) {
            log("added " + std::to_string(wanted) + " bytes to the kernel, credited " +
                std::to_string(static_cast<long long>(wanted) * credit_bits) + " bits (" + reason + ")");
        }
        // Checked again here so that the last block returns at once instead of sitting out an
        // interval first.
        if (byte_limit >= 0 && result.bytes_fed >= byte_limit) break;

        // The next block waits until the kernel asks for it, or until the
        // interval is over.
        const Clock::time_point due = added + interval;
        for (;;) {
            if (g_stop_requested) {
                result.end = FeedResult::End::stopped;
                return result;
            }
            const Clock::time_point now = Clock::now();
            if (now >= due) {
                reason = "the reseed interval";
                break;
            }
            // The cast cuts off fractions: with 0.4 ms left it gives 0, and the added 1 makes the
            // sink wait 1 ms rather than spin until the block is due.
            const long long left_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
            const EntropySink::Wait wait =
                sink.wait_until_wanted(left_ms < kWaitSliceMs ? static_cast<int>(left_ms) : kWaitSliceMs);
            if (wait == EntropySink::Wait::wanted) {
                reason = "the kernel asked";
                break;
            }
            if (wait == EntropySink::Wait::failed) {
                result.end = FeedResult::End::sink_failed;
                return result;
            }
        }
    }
    result.end = FeedResult::End::limit_reached;
    return result;
}

}  // namespace toolkit
