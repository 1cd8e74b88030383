// Ranged integer draw. Method 0 takes just as many bits as the range needs
// from a cached byte that lasts across calls, and stores an out-of-range
// draw with result 0 instead of drawing again; any other method reduces 64
// random bits modulo the range size.
#include <cstdint>

#include "host/diagnostics.h"
#include "host/fork_guard.h"
#include "host/pool.h"
#include "platform/platform.h"

namespace {

// The byte whose bits method 0 is using up, and how many of its low-order
// bits are still unused (taken from the highest remaining one downwards).
// Zero at load, never reset by a connection; wiped in the child of a fork.
unsigned char g_cached_byte = 0;
std::int32_t g_bits_left = 0;

// Method 0 calls from several host threads are serialised by this lock, held
// across the use of the cached byte and bits left (with the one-byte fetch
// that refills it), so that no two calls use them at the same moment and each
// call's bits are consecutive bits of the stream. It is a short spin lock:
// on the device path the section is a few shifts and at most one take, with
// no system call. Only this function takes it, and it is held outside
// g_take_lock (never the other way round), so the two locks cannot deadlock.
// The remainder method uses no shared state and takes no lock of its own.
ShortLock g_range_lock;

int draw_bits(int* value, int low, int high, std::int64_t range, int device_only,
              int* from_device) {
    int n = 1;
    while ((std::int64_t{1} << n) < range) {
        ++n;
    }
    std::uint32_t accumulator = 0;
    int taken = 0;
    while (taken < n) {
        if (g_bits_left <= 0) {
            if (vnak_get_bytes(&g_cached_byte, 1, device_only, from_device) != 1) {
                g_bits_left = 0;
                return 0;
            }
            g_bits_left = 8;
        }
        const int group = (n - taken < g_bits_left) ? n - taken : g_bits_left;
        const std::uint32_t bits =
            (static_cast<std::uint32_t>(g_cached_byte) >> (g_bits_left - group)) &
            ((1u << group) - 1u);
        accumulator = (accumulator << group) | bits;
        taken += group;
        g_bits_left -= group;
    }
    const auto drawn = static_cast<std::int32_t>(static_cast<std::uint32_t>(low) + accumulator);
    *value = drawn;
    return (drawn >= low && drawn <= high) ? 1 : 0;
}

int draw_remainder(int* value, int low, std::int64_t range, int device_only, int* from_device) {
    unsigned char bytes[8];
    if (vnak_get_bytes(bytes, 8, device_only, from_device) != 8) {
        return 0;
    }
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) {
        x = (x << 8) | bytes[i];
    }
    const auto offset = static_cast<std::int64_t>(x % static_cast<std::uint64_t>(range));
    *value = static_cast<int>(std::int64_t{low} + offset);
    return 1;
}

}  // namespace

void int_range_forget() {
    g_cached_byte = 0;
    g_bits_left = 0;
    g_range_lock.unlock();
}

int vnak_get_int_range(int* value, int low, int high, int method, int device_only,
                       int* from_device) {
    fork_guard_check();
    const std::int64_t range = std::int64_t{high} - std::int64_t{low} + 1;
    if (range <= 1 || value == nullptr) {
        return 0;
    }
    if (method != 0) {
        return draw_remainder(value, low, range, device_only, from_device);
    }
    std::lock_guard<ShortLock> guard(g_range_lock);
    return draw_bits(value, low, high, range, device_only, from_device);
}
