// Device bytes from the pool, waiting for them with short sleeps.
#include "device_source.h"

#include <thread>

#include "vornak.h"
#include "vornak_status.h"

namespace cat {

std::atomic<int> g_stop_requested{0};

namespace {
// A frame brings 32 bytes; at the device's usual rates one comes every few
// milliseconds, so a short nap costs no throughput and little CPU.
constexpr auto kNap = std::chrono::milliseconds(3);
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
    while (filled < count) {
        if (g_stop_requested) {
            end_ = End::stopped;
            break;
        }
        const int available = vnak_get_bytes_available();
        int from_device = 0;
        if (available > 0) {
            const int take = available < count - filled ? available : count - filled;
            const int got = vnak_get_bytes(out + filled, take, 1, &from_device);
            if (got > 0) {
                if (filled == 0) first_byte = Clock::now();
                filled += got;
                device_bytes_ += got;
                last_byte = Clock::now();
                continue;
            }
        }
        if (allow_fallback_) {
            // The pool is empty: the operating system's generator serves the rest.
            const int rest = count - filled;
            if (vnak_get_bytes(out + filled, rest, 0, &from_device) == rest) {
                (from_device ? device_bytes_ : fallback_bytes_) += rest;
                filled = count;
            }
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (filled > 0 && return_after_ms > 0 && now - first_byte >= std::chrono::milliseconds(return_after_ms)) {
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
        std::this_thread::sleep_for(kNap);
    }
    return filled;
}

}  // namespace cat
