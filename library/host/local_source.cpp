// The local device link as the exports' source: the pool in this process
// and the status records that the loop thread publishes.
#include <algorithm>
#include <chrono>

#include "host/byte_source.h"
#include "host/pool.h"
#include "host/status.h"

namespace {

class LocalSource final : public ByteSource {
public:
    bool take(unsigned char* out, int length, int device_only) override {
        return pool_take(out, length, device_only);
    }

    int read(unsigned char* out, int length, int wait_ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // Another host thread may take between the look and the take:
            // then look again.
            const int held = std::min(g_pool.available.load(), length);
            if (held > 0) {
                if (pool_take(out, held, 1)) return held;
                continue;
            }
            if (wait_ms <= 0 || !pool_wait(1, deadline)) return 0;
        }
    }

    void count_refusal() override { status::add_shared(status::g_pool_counters.device_only_refusals); }
    int bytes_available() override { return g_pool.available.load(); }
    int device_count() override { return status::local_device_count(); }
    int device_status(int index, vnak_device_status* out) override {
        return status::local_device_status(index, out);
    }
    int pool_status(vnak_pool_status* out) override { return status::local_pool_status(out); }
};

LocalSource g_local;

}  // namespace

ByteSource& local_source() { return g_local; }
