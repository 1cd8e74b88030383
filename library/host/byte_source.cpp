// The choice of the exports' source, the draw and the waiting read that go
// through it, and the OS generator behind both (see byte_source.h).
#include "host/byte_source.h"

#include <atomic>
#include <cstring>

#include "host/fork_guard.h"
#include "host/pool.h"
#include "host/status.h"
#include "platform/platform.h"
#include "vornak.h"

namespace {

std::atomic<ByteSource*> g_source{nullptr};

}  // namespace

ByteSource& byte_source() {
    ByteSource* source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? *source : local_source();
}

void choose_byte_source(ByteSource& source) { g_source.store(&source, std::memory_order_release); }

int os_fallback(unsigned char* out, int length) {
    if (!platform::random_fill(out, static_cast<std::size_t>(length))) {
        std::memset(out, 0, static_cast<std::size_t>(length));
        return 0;
    }
    status::add_shared(status::g_pool_counters.fallback_bytes_served, length);
    return length;
}

int draw(unsigned char* out, int length, int device_only, int* from_device) {
    if (byte_source().take(out, length, device_only)) {
        if (from_device != nullptr) *from_device = 1;
        return length;
    }
    // Too few device bytes: the whole request comes from the OS generator.
    return device_only != 0 ? 0 : os_fallback(out, length);
}

int waiting_read(unsigned char* out, int length, int device_only, int timeout_ms, int* from_device) {
    fork_guard_check();
    const int taken = byte_source().read(out, length, device_only != 0 ? timeout_ms : 0);
    if (taken > 0) {
        if (from_device != nullptr) *from_device = 1;
        return taken;
    }
    if (device_only == 0) return draw(out, length, 0, from_device);
    // A read that asked for no wait was refused at once: counted (but no
    // further take: a take of one byte here would leave the pool's blocks
    // cut for every later reader). A wait that ran out is not a refusal: the
    // caller chose how long to wait and may ask again, and the programs that
    // wait in slices to look at a stop flag would count one a slice.
    if (timeout_ms == 0) byte_source().count_refusal();
    return 0;
}
