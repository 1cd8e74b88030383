// Device bytes as vornak_cat takes them from the library's pool: device
// bytes only, waiting (the library's waiting read) while the pool is empty, with a time
// limit that counts from the last device byte and, when asked, an end as
// soon as no device is connected any more; or, when fallback is allowed,
// the operating system's generator for whatever the pool cannot give at once.
#ifndef VORNAK_CAT_DEVICE_SOURCE_H
#define VORNAK_CAT_DEVICE_SOURCE_H

#include <chrono>

#include "stop_flag.h"

namespace toolkit {

class DeviceSource {
public:
    // devices_gone: no device is connected any more (the daemon that served
    // them went away, or the library gave every device up), so none will
    // come before the next vnak_connect.
    enum class End { none, timed_out, stopped, devices_gone };

    // timeout_s: how long a fill may wait without any device byte coming
    // (0: no limit). `end_without_devices`: a fill that waits looks now and
    // then whether any device is still connected, and ends when none is.
    DeviceSource(double timeout_s, bool allow_fallback, bool end_without_devices = false);

    // Fills up to `count` bytes of `out`. Waits for device bytes until
    // `count` are there or, when `return_after_ms` is positive, until that
    // long after the first byte came (a writer then gets what arrived).
    // Returns the bytes filled; fewer than asked only when it ended early:
    // end() says why (time limit, stop signal).
    int fill(unsigned char* out, int count, int return_after_ms);
    End end() const { return end_; }

    long long device_bytes() const { return device_bytes_; }
    long long fallback_bytes() const { return fallback_bytes_; }

private:
    std::chrono::steady_clock::duration timeout_;
    bool allow_fallback_;
    bool end_without_devices_;
    End end_ = End::none;
    long long device_bytes_ = 0;
    long long fallback_bytes_ = 0;
};

}  // namespace toolkit

#endif
