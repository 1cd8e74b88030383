// The library's outputs of the core (link_outputs.h), and its one
// conditioner (conditioner.h).
#include "host/link_outputs.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/conditioner.h"
#include "core/settings.h"
#include "host/diagnostics.h"
#include "host/pool.h"
#include "host/status.h"

namespace {

class LibraryLog final : public LogSink {
public:
    void line(const char* name, const char* message) override { log_message(name, message); }
    void frame(const char* name, const unsigned char* bytes, unsigned int count) override { log_frame(name, bytes, count); }
};

class LibraryPool final : public PoolHandOff {
public:
    void push(const unsigned char* block32) override { pool_push(block32); }
    void reset() override { pool_reset(); }
};

LibraryLog g_library_log;
LibraryPool g_library_pool;
// Allocated at the first local connect, kept to the end of the process (a
// loop thread or a forked child may still reach it; it is wiped at stop).
Conditioner* g_conditioner = nullptr;

class LinkBlocks final : public BlockSink {
public:
    void take(int slot, const char* port, const unsigned char* block32) override {
        dump_block(block32);
        if (g_conditioner != nullptr) g_conditioner->take(slot, port, block32);
    }
    void ended(int slot, const char* port, const char* reason) override {
        if (g_conditioner != nullptr) g_conditioner->ended(slot, port, reason);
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

LogSink& library_log() { return g_library_log; }

void load_settings() {
    parse_settings(g_settings, [](const char* name) -> const char* { return std::getenv(name); }, g_library_log);
}

BlockSink& link_blocks() { return g_link_blocks; }

void conditioner_start(ConditionMode mode, int mix_min) {
    if (g_conditioner == nullptr) {
        g_conditioner = new (std::nothrow) Conditioner(g_library_pool, status::g_pool_counters, g_library_log);
        if (g_conditioner == nullptr) {
            log_message("vornak", "No memory for the conditioner; no device byte reaches the pool");
            return;
        }
    }
    g_conditioner->start(mode, mix_min);
}

void conditioner_stop() {
    if (g_conditioner != nullptr) g_conditioner->stop();
}

void conditioner_forget() {
    if (g_conditioner != nullptr) g_conditioner->forget();
}

void conditioner_take(int index, const unsigned char* block32) {
    if (g_conditioner != nullptr) g_conditioner->take(index, SlotName(index).text, block32);
}

void conditioner_leave(int index, const char* reason) {
    if (g_conditioner != nullptr) g_conditioner->ended(index, SlotName(index).text, reason);
}
