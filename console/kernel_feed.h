// Feeding the kernel's entropy pool with device bytes, as rngd does: add a
// block, then wait until the kernel asks for more, add the next, and so on.
// The loop talks to the kernel through EntropySink, so that a test can drive
// it with a sink of its own; the real sink (/dev/random) is in the
// program's platform section.
#ifndef VORNAK_CAT_KERNEL_FEED_H
#define VORNAK_CAT_KERNEL_FEED_H

#include "device_source.h"

namespace cat {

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

struct FeedResult {
    enum class End { limit_reached, stopped, timed_out, sink_failed } end;
    long long bytes_fed;
    long long bits_credited;
    int error;  // of the sink, for sink_failed
};

// Feeds blocks of kFeedBlockBytes device bytes (the last one shorter when
// `byte_limit` is not a multiple) crediting `credit_bits` per byte, until
// `byte_limit` bytes are fed (negative: no limit), a stop signal, no device
// bytes for the source's time limit, or a failure of the sink.
FeedResult feed_kernel(EntropySink& sink, DeviceSource& source, long long byte_limit, int credit_bits);

}  // namespace cat

#endif
