// The library's outputs of the core (link_outputs.h), and its one
// conditioner (conditioner.h).
#include "host/link_outputs.h"

#include <cstring>
#include <new>

#include "host/diagnostics.h"
#include "host/pool.h"
#include "host/status.h"

namespace {

// Allocated at the first local connect, kept to the end of the process (a
// loop thread or a forked child may still reach it; it is wiped at stop).
Conditioner* g_conditioner = nullptr;

// The conditioner's hand-off: its counters, which already count the block,
// are published before the block reaches the pool, so that a reader who has
// drawn a block sees it counted.
class LibraryPool final : public PoolHandOff {
public:
    void push(const unsigned char* block32) override {
        if (g_conditioner != nullptr) status::publish_conditioner(status::g_pool_counters, g_conditioner->stats());
        pool_push(block32);
    }
    void reset() override { pool_reset(); }
};

LibraryPool g_library_pool;

// After each call of the conditioner: its lines written, its counters published.
void conditioner_outputs() {
    if (!g_conditioner->log().empty()) write_log_records(g_conditioner->log());
    status::publish_conditioner(status::g_pool_counters, g_conditioner->stats());
}

class LinkBlocks final : public BlockSink {
public:
    void take(int slot, const char* port, const unsigned char* block32) override {
        dump_block(block32);
        if (g_conditioner == nullptr) return;
        g_conditioner->take(slot, port, block32);
        conditioner_outputs();
    }
    void ended(int slot, const char* port, const char* reason) override {
        if (g_conditioner == nullptr) return;
        g_conditioner->ended(slot, port, reason);
        conditioner_outputs();
    }
    void reset_pool() override { pool_reset(); }
};

LinkBlocks g_link_blocks;

// The port name in slot `index`'s status record.
struct SlotName {
    char text[status::kPortNameWords * 8 + 1] = {};
    explicit SlotName(int index) {
        if (index < 0 || index >= status::kSlots) return;
        for (int w = 0; w < status::kPortNameWords; ++w) {
            const std::uint64_t word = status::g_device_slots[index].port_name[w].load(std::memory_order_relaxed);
            std::memcpy(text + 8 * w, &word, 8);
        }
    }
};

}  // namespace

void write_log_records(LogRecords& records, LogClock clock) {
    const bool enabled = log_enabled();
    records.set_frames_wanted(enabled);
    LogRecord record;
    while (records.poll(record)) {
        if (!enabled) continue;
        char stamp[28];
        format_time_stamp(stamp, clock());
        if (record.kind == LogRecord::Kind::frame) {
            log_frame_stamped(stamp, record.name, record.bytes(), record.size);
        } else {
            log_stamped(stamp, record.name, record.text());
        }
    }
}

BlockSink& link_blocks() { return g_link_blocks; }

void conditioner_start(ConditionMode mode, int mix_min) {
    if (g_conditioner == nullptr) {
        g_conditioner = new (std::nothrow) Conditioner(g_library_pool);
        if (g_conditioner == nullptr) {
            log_message("vornak", "No memory for the conditioner; no device byte reaches the pool");
            return;
        }
    }
    g_conditioner->start(mode, mix_min);
    conditioner_outputs();
}

void conditioner_stop() {
    if (g_conditioner == nullptr) return;
    g_conditioner->stop();
    conditioner_outputs();
}

void conditioner_forget() {
    if (g_conditioner == nullptr) return;
    g_conditioner->forget();
    status::publish_conditioner(status::g_pool_counters, g_conditioner->stats());
}

void conditioner_take(int index, const unsigned char* block32) {
    if (g_conditioner == nullptr) return;
    g_conditioner->take(index, SlotName(index).text, block32);
    conditioner_outputs();
}

void conditioner_leave(int index, const char* reason) {
    if (g_conditioner == nullptr) return;
    g_conditioner->ended(index, SlotName(index).text, reason);
    conditioner_outputs();
}
