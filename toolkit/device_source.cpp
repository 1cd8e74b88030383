// Device bytes from the pool with the library's waiting read, which sleeps
// until bytes arrive.
#include "device_source.h"

#include <algorithm>

#include "vornak.h"
#include "vornak_c.h"
#include "vornak_status.h"

namespace toolkit {

namespace {
// How often a waiting fill looks at the stop flag (a signal handler cannot
// wake the read).
constexpr auto kStopLookEvery = std::chrono::milliseconds(100);
// The most one read asks for (at most what the pool holds).
constexpr int kLargestRead = 65536;
// How often a waiting fill asks whether any device is still connected (in
// client mode each ask is an exchange with the daemon).
constexpr auto kDeviceLookEvery = std::chrono::milliseconds(250);
}  // namespace

DeviceSource::DeviceSource(double timeout_s, bool allow_fallback, bool end_without_devices)
    : timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(timeout_s))),
      allow_fallback_(allow_fallback),
      end_without_devices_(end_without_devices) {}

int DeviceSource::fill(unsigned char* out, int count, int return_after_ms) {
    using Clock = std::chrono::steady_clock;
    end_ = End::none;
    int filled = 0;
    Clock::time_point last_byte = Clock::now();
    Clock::time_point first_byte{};
    Clock::time_point devices_looked_at = last_byte;
    const auto return_after = std::chrono::milliseconds(return_after_ms);
    while (filled < count) {
        if (g_stop_requested) {
            end_ = End::stopped;
            break;
        }
        // The read waits until bytes come or the next thing to look at is due.
        Clock::time_point now = Clock::now();
        Clock::time_point until = now + kStopLookEvery;
        if (timeout_.count() > 0) until = std::min(until, last_byte + timeout_);
        if (filled > 0 && return_after_ms > 0) until = std::min(until, first_byte + return_after);
        if (end_without_devices_) until = std::min(until, devices_looked_at + kDeviceLookEvery);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        // Device bytes only: always a wait (a read without one counts a
        // refusal in the pool status). With the fallback: what the pool
        // holds at once, else the operating system's generator (a fallback
        // request, not a refusal).
        const int wait_ms = allow_fallback_ ? 0 : static_cast<int>(std::max<long long>(1, wait));
        const int want = std::min(count - filled, kLargestRead);
        int from_device = 0;
        const int got = vornak_read(out + filled, want, allow_fallback_ ? 0 : 1, wait_ms, &from_device);
        if (got > 0) {
            if (filled == 0) first_byte = Clock::now();
            filled += got;
            if (from_device != 0) {
                device_bytes_ += got;
                last_byte = Clock::now();
            } else {
                fallback_bytes_ += got;
            }
            continue;
        }
        now = Clock::now();
        if (filled > 0 && return_after_ms > 0 && now - first_byte >= return_after) {
            break;
        }
        if (timeout_.count() > 0 && now - last_byte >= timeout_) {
            end_ = End::timed_out;
            break;
        }
        if (end_without_devices_ && now - devices_looked_at >= kDeviceLookEvery) {
            devices_looked_at = now;
            if (vnak_get_device_count() == 0 && vnak_get_bytes_available() == 0) {
                end_ = End::devices_gone;
                break;
            }
        }
    }
    return filled;
}

}  // namespace toolkit
