// Feeding the kernel's entropy pool with device bytes, as rngd does: add a
// block, then the next one when the kernel asks for more or when the reseed
// interval has passed since the last, whichever comes first, and so on.
// Kernels since 5.18 signal that they want entropy (POLLOUT on /dev/random)
// only before their generator is ready, so the interval is what keeps the
// device feeding them.
// The loop talks to the kernel through EntropySink, so that a test can drive
// it with a sink of its own; the real sink (/dev/random) is in the
// toolkit's platform section (tool_platform.h).
#ifndef VORNAK_CAT_KERNEL_FEED_H
#define VORNAK_CAT_KERNEL_FEED_H

#include <functional>
#include <string>

#include "device_source.h"

namespace toolkit {

class EntropySink {
public:
    enum class Wait { wanted, not_yet, failed };
    virtual ~EntropySink() = default;
    // Waits up to `timeout_ms` until the kernel wants more entropy.
    virtual Wait wait_until_wanted(int timeout_ms) = 0;
    // Mixes in `count` bytes and credits `bits` bits of entropy for them.
    // Returns 0, or the error number of the failure.
    virtual int add(const unsigned char* data, int count, int bits) = 0;
};

constexpr int kFeedBlockBytes = 512;
constexpr double kDefaultReseedIntervalS = 60;

struct FeedResult {
    enum class End { limit_reached, stopped, timed_out, devices_gone, sink_failed } end;
    long long bytes_fed;
    long long bits_credited;
    int error;  // of the sink, for sink_failed
};

// Feeds blocks of kFeedBlockBytes device bytes (the last one shorter when
// `byte_limit` is not a multiple) crediting `credit_bits` per byte, until
// `byte_limit` bytes are fed (negative: no limit), a stop signal, no device
// bytes for the source's time limit, or a failure of the sink. The first
// block goes in at once, each later one when the kernel asks or
// `reseed_interval_s` after the one before. `log`, when set, gets a line for
// each addition (the caller adds its program's name).
FeedResult feed_kernel(EntropySink& sink, DeviceSource& source, long long byte_limit, int credit_bits,
                       double reseed_interval_s = kDefaultReseedIntervalS,
                       const std::function<void(const std::string&)>& log = {});

}  // namespace toolkit

#endif
