// What the status interface reports, kept where the link and the pool update
// it and the exports read it. Every field is an atomic, so a status call on
// any thread never waits for the reader and never races with it.
//
// Device slots: the core counts in plain fields (core/device_stats.h); the
// event loop's thread is the only writer of a slot's record and publishes
// the slots each step changed (SlotPublisher). A new occupant (slot_reset:
// counters cleared, texts, state) and a serial text are written under the
// slot's sequence counter: odd while being written; a reader copies the
// whole record and retries when the counter was odd or has moved, so that
// no record mixes two occupants of the slot.
// Pool counters: draws on many threads update them under the pool's take
// lock or with add_shared().
#ifndef VORNAK_STATUS_INTERNAL_H
#define VORNAK_STATUS_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "core/device_stats.h"
#include "core/limits.h"
#include "vornak_status.h"

class DeviceTable;

namespace status {

constexpr int kSlots = kMaxDevices;
constexpr int kPortNameWords = 2;    // 16 bytes
constexpr int kSerialTextWords = 3;  // 24 bytes; 20 reported
constexpr int kHealthTests = kHealthTestCount;

struct DeviceSlot {
    std::atomic<int> state{0};  // 0: slot not in use; else VNAK_DEVICE_*
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint64_t> port_name[kPortNameWords]{};
    std::atomic<std::uint64_t> serial_text[kSerialTextWords]{};
    std::atomic<long long> frames_accepted{0}, frames_rejected{0}, frames_missing{0},
        bytes_delivered{0};
    std::atomic<long long> session_rekeys{0}, resyncs{0}, recoveries{0}, health_failures{0};
    std::atomic<long long> last_frame_ms{-1};  // platform::monotonic_ms() of the last frame
    // health_failures by test: HealthFailure's tests in its order (index
    // kind - 1), as the record's health_failures_* fields.
    std::atomic<long long> health_failures_by_test[kHealthTests]{};
};

struct PoolCounters {
    std::atomic<long long> device_bytes_served{0}, fallback_bytes_served{0};
    std::atomic<long long> fallback_requests{0}, device_only_refusals{0};
    // The conditioner's (event loop thread; cleared at each connect).
    std::atomic<int> condition_mode{0}, raw_bytes_per_byte{1};
    std::atomic<long long> raw_bytes_consumed{0}, pool_bytes_made{0}, raw_bytes_dropped{0};
    std::atomic<int> mix_devices{0}, mix_min{0};
};

inline DeviceSlot g_device_slots[kSlots];
inline PoolCounters g_pool_counters;

// Counter of a single writer (the reader thread): no locked instruction.
inline void bump(std::atomic<long long>& counter, long long n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// Counter that several threads update without a common lock.
inline void add_shared(std::atomic<long long>& counter, long long n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Slot lifecycle, called by the link (reader thread or connecting thread)
// on the slots it was given (`slots`: kSlots of them; the library's are
// g_device_slots, a simulation's its own). Clears every counter and the
// texts; state 0 frees the slot.
void slot_reset(DeviceSlot* slots, int index, int state, const char* port_name);
void slot_set_serial(DeviceSlot* slots, int index, const char* serial_text);
// The child of a fork: the slot freed, its sequence counter even again (a
// write that a thread of the parent was in never ends here).
inline void slot_forget(DeviceSlot* slots, int index) {
    if (index < 0 || index >= kSlots) return;
    slots[index].sequence.store(0, std::memory_order_relaxed);
    slot_reset(slots, index, 0, "");
}
inline void slot_set_state(DeviceSlot* slots, int index, int state) {
    if (index >= 0 && index < kSlots) slots[index].state.store(state, std::memory_order_relaxed);
}
// The library's own slots.
inline void slot_reset(int index, int state, const char* port_name) { slot_reset(g_device_slots, index, state, port_name); }
inline void slot_set_serial(int index, const char* serial_text) { slot_set_serial(g_device_slots, index, serial_text); }
inline void slot_forget(int index) { slot_forget(g_device_slots, index); }
inline void slot_set_state(int index, int state) { slot_set_state(g_device_slots, index, state); }

// Publishes a table's slots into `slots` (kSlots of them): each occupant's
// record begun anew (slot_reset) when it first appears, its serial text
// when it changes, its counters and state as they stand; a freed slot's
// record freed. Only what changed is stored. The table's thread only.
class SlotPublisher {
public:
    explicit SlotPublisher(DeviceSlot* slots) : slots_(slots) {}
    // The slots of `changed` (bit i: slot i; DeviceTable::take_changed).
    void publish(const DeviceTable& table, std::uint32_t changed);
    void publish_slot(const DeviceTable& table, int index);
    // The child of a fork: every slot freed (slot_forget), nothing remembered.
    void forget();

private:
    DeviceSlot* slots_;
    std::uint32_t occupants_[kSlots] = {};
    char serials_[kSlots][kSerialTextWords * 8] = {};
};

// The conditioner's counters into the pool's record (only what changed).
void publish_conditioner(PoolCounters& counters, const ConditionerStats& stats);

// The local link's answers to the status exports (the exports go through
// the byte source, byte_source.h). Arguments already checked.
int local_device_count();
int local_device_status(int index, vnak_device_status* out);
int local_pool_status(vnak_pool_status* out);

}  // namespace status

#endif
