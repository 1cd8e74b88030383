// The slot writers of host/status.h and the local link's status records.
//
// A slot's occupant (its counters cleared, its texts and state) and its
// serial text are written under its sequence counter: a writer makes the
// counter odd (claiming it against any other writer), stores the fields and
// makes it even again; a reader copies the whole record (state, texts,
// counters) and keeps the copy only if the counter was even and unchanged
// around it, retrying otherwise. The ordering comes from release stores of
// the fields and acquire loads of them (no fences, which ThreadSanitizer does
// not model). Readers never wait for the writer: a retry happens only while a
// record is being stored, which is a handful of stores. Between occupant
// changes the counters move on their own, each read as it stands.
#include "host/status.h"

#include <cstddef>
#include <cstring>

#include "core/device_table.h"
#include "host/byte_source.h"
#include "host/fork_guard.h"
#include "host/pool.h"
#include "platform/platform.h"
#include "wire/status_fields.h"

namespace status {
namespace {

constexpr std::size_t kPortNameBytes = kPortNameWords * 8;
constexpr std::size_t kSerialTextBytes = kSerialTextWords * 8;

// Claims the slot's record for writing: the sequence counter goes from even
// to odd.
void begin_write(DeviceSlot& slot) {
    std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    for (;;) {
        if ((sequence & 1u) == 0 &&
            slot.sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_relaxed)) {
            break;
        }
        sequence = slot.sequence.load(std::memory_order_relaxed);
    }
}

void end_write(DeviceSlot& slot) {
    slot.sequence.fetch_add(1, std::memory_order_release);
}

// `text` (null: empty) cut to `bytes - 1` characters, NUL-padded, into words.
// Each word is a release store: a reader that sees it sees the odd counter
// that came before it.
void store_text(std::atomic<std::uint64_t>* words, std::size_t bytes, const char* text) {
    unsigned char buffer[kSerialTextBytes] = {};
    if (text != nullptr) {
        for (std::size_t i = 0; i + 1 < bytes && text[i] != '\0'; ++i) {
            buffer[i] = static_cast<unsigned char>(text[i]);
        }
    }
    for (std::size_t w = 0; w < bytes / 8; ++w) {
        std::uint64_t word;
        std::memcpy(&word, buffer + 8 * w, 8);
        words[w].store(word, std::memory_order_release);
    }
}

// Acquire loads: the counter is read again only after every word.
void load_words(const std::atomic<std::uint64_t>* words, std::size_t count, unsigned char* out) {
    for (std::size_t w = 0; w < count; ++w) {
        const std::uint64_t word = words[w].load(std::memory_order_acquire);
        std::memcpy(out + 8 * w, &word, 8);
    }
}

// The fields of a slot as one reader copied them.
struct SlotCopy {
    int state;
    unsigned char port[kPortNameBytes];
    unsigned char serial[kSerialTextBytes];
    long long counters[8];
    long long last_frame_ms;
    long long by_test[kHealthTests];
};

// The slot's whole record as one consistent copy: of one occupant, and with
// its texts whole.
void read_slot(const DeviceSlot& slot, SlotCopy& copy) {
    for (;;) {
        const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            continue;
        }
        copy.state = slot.state.load(std::memory_order_acquire);
        load_words(slot.port_name, kPortNameWords, copy.port);
        load_words(slot.serial_text, kSerialTextWords, copy.serial);
        int c = 0;
        for (const std::atomic<long long>* counter :
             {&slot.frames_accepted, &slot.frames_rejected, &slot.frames_missing, &slot.bytes_delivered,
              &slot.session_rekeys, &slot.resyncs, &slot.recoveries, &slot.health_failures}) {
            copy.counters[c++] = counter->load(std::memory_order_acquire);
        }
        copy.last_frame_ms = slot.last_frame_ms.load(std::memory_order_acquire);
        for (int t = 0; t < kHealthTests; ++t) {
            copy.by_test[t] = slot.health_failures_by_test[t].load(std::memory_order_acquire);
        }
        if (slot.sequence.load(std::memory_order_relaxed) == before) {
            return;
        }
    }
}

void copy_text(char* out, std::size_t out_bytes, const unsigned char* text) {
    std::memcpy(out, text, out_bytes);
    out[out_bytes - 1] = '\0';
}

long long load(const std::atomic<long long>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

void slot_reset(DeviceSlot* slots, int index, int state, const char* port_name) {
    if (index < 0 || index >= kSlots) return;
    DeviceSlot* slot = &slots[index];
    begin_write(*slot);
    // Release stores: a reader that sees one of them sees the odd counter.
    for (std::atomic<long long>* counter :
         {&slot->frames_accepted, &slot->frames_rejected, &slot->frames_missing, &slot->bytes_delivered,
          &slot->session_rekeys, &slot->resyncs, &slot->recoveries, &slot->health_failures}) {
        counter->store(0, std::memory_order_release);
    }
    for (std::atomic<long long>& counter : slot->health_failures_by_test) {
        counter.store(0, std::memory_order_release);
    }
    slot->last_frame_ms.store(-1, std::memory_order_release);
    store_text(slot->port_name, kPortNameBytes, port_name);
    store_text(slot->serial_text, kSerialTextBytes, nullptr);
    // A reader that sees the new state sees the cleared record too.
    slot->state.store(state, std::memory_order_release);
    end_write(*slot);
}

void slot_set_serial(DeviceSlot* slots, int index, const char* serial_text) {
    if (index < 0 || index >= kSlots) return;
    DeviceSlot* slot = &slots[index];
    begin_write(*slot);
    store_text(slot->serial_text, kSerialTextBytes, serial_text);
    end_write(*slot);
}

namespace {

template <typename T>
void store_if_changed(std::atomic<T>& field, T value) {
    if (field.load(std::memory_order_relaxed) != value) field.store(value, std::memory_order_relaxed);
}

}  // namespace

void SlotPublisher::publish(const DeviceTable& table, std::uint32_t changed) {
    for (int i = 0; changed != 0 && i < kSlots; ++i, changed >>= 1) {
        if ((changed & 1u) != 0) publish_slot(table, i);
    }
}

void SlotPublisher::publish_slot(const DeviceTable& table, int index) {
    if (index < 0 || index >= kSlots) return;
    const std::uint32_t occupant = table.occupant(index);
    if (occupant == 0) {
        if (occupants_[index] != 0) slot_reset(slots_, index, 0, "");
        occupants_[index] = 0;
        return;
    }
    const DeviceStats& stats = table.stats(index);
    DeviceSlot& slot = slots_[index];
    if (occupant != occupants_[index]) {
        slot_reset(slots_, index, stats.state, table.machine(index).port_name());
        occupants_[index] = occupant;
        std::memset(serials_[index], 0, sizeof serials_[index]);
    }
    if (std::strncmp(serials_[index], stats.serial_text, sizeof serials_[index]) != 0) {
        std::memset(serials_[index], 0, sizeof serials_[index]);
        std::strncpy(serials_[index], stats.serial_text, sizeof serials_[index] - 1);
        slot_set_serial(slots_, index, serials_[index]);
    }
    store_if_changed(slot.frames_accepted, stats.frames_accepted);
    store_if_changed(slot.frames_rejected, stats.frames_rejected);
    store_if_changed(slot.frames_missing, stats.frames_missing);
    store_if_changed(slot.bytes_delivered, stats.bytes_delivered);
    store_if_changed(slot.session_rekeys, stats.session_rekeys);
    store_if_changed(slot.resyncs, stats.resyncs);
    store_if_changed(slot.recoveries, stats.recoveries);
    store_if_changed(slot.health_failures, stats.health_failures);
    store_if_changed(slot.last_frame_ms, stats.last_frame_ms);
    for (int t = 0; t < kHealthTests; ++t) {
        store_if_changed(slot.health_failures_by_test[t], stats.health_failures_by_test[t]);
    }
    store_if_changed(slot.state, stats.state);
}

void SlotPublisher::forget() {
    for (int i = 0; i < kSlots; ++i) {
        slot_forget(slots_, i);
        occupants_[i] = 0;
        std::memset(serials_[i], 0, sizeof serials_[i]);
    }
}

// Called for every block the conditioner takes: the byte counters, which a
// block moves, are stored as they are; the rest only when they changed.
void publish_conditioner(PoolCounters& counters, const ConditionerStats& stats) {
    counters.pool_bytes_made.store(stats.pool_bytes_made, std::memory_order_relaxed);
    counters.raw_bytes_consumed.store(stats.raw_bytes_consumed, std::memory_order_relaxed);
    counters.raw_bytes_dropped.store(stats.raw_bytes_dropped, std::memory_order_relaxed);
    store_if_changed(counters.condition_mode, stats.condition_mode);
    store_if_changed(counters.raw_bytes_per_byte, stats.raw_bytes_per_byte);
    store_if_changed(counters.mix_devices, stats.mix_devices);
    store_if_changed(counters.mix_min, stats.mix_min);
}

int local_device_count() {
    int count = 0;
    for (const status::DeviceSlot& slot : status::g_device_slots) {
        count += slot.state.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    return count;
}

// `index` counts the slots in use, in slot order: 0 .. vnak_get_device_count() - 1.
int local_device_status(int index, vnak_device_status* out) {
    // The slot is looked for again when it was freed between the search and
    // the copy: `index` then names another slot, or none.
    status::SlotCopy copy{};
    for (bool found = false; !found;) {
        const status::DeviceSlot* slot = nullptr;
        for (int i = 0, in_use = 0; i < status::kSlots && slot == nullptr; ++i) {
            if (status::g_device_slots[i].state.load(std::memory_order_acquire) != 0 && in_use++ == index) {
                slot = &status::g_device_slots[i];
            }
        }
        if (slot == nullptr) {
            return 0;
        }
        status::read_slot(*slot, copy);
        found = copy.state != 0;
    }

    vnak_device_status record{};
    record.size = out->size;
    record.state = copy.state;
    status::copy_text(record.port_name, sizeof record.port_name, copy.port);
    status::copy_text(record.serial_text, sizeof record.serial_text, copy.serial);
    record.frames_accepted = copy.counters[0];
    record.frames_rejected = copy.counters[1];
    record.frames_missing = copy.counters[2];
    record.bytes_delivered = copy.counters[3];
    record.session_rekeys = copy.counters[4];
    record.resyncs = copy.counters[5];
    record.recoveries = copy.counters[6];
    record.health_failures = copy.counters[7];
    long long* const by_test[kHealthTests] = {
        &record.health_failures_repetition_count, &record.health_failures_adaptive_proportion,
        &record.health_failures_repeated_block,   &record.health_failures_replay,
        &record.health_failures_byte_distribution, &record.health_failures_bit_balance};
    for (int t = 0; t < kHealthTests; ++t) *by_test[t] = copy.by_test[t];
    if (copy.last_frame_ms < 0) {
        record.ms_since_last_frame = -1;
    } else {
        const long long since = static_cast<long long>(platform::monotonic_ms()) - copy.last_frame_ms;
        record.ms_since_last_frame = since < 0 ? 0 : since;
    }
    // An earlier version's record gets the fields it has.
    std::memcpy(out, &record, static_cast<std::size_t>(out->size));
    return 1;
}

int local_pool_status(vnak_pool_status* out) {
    vnak_pool_status record{};
    record.size = out->size;
    record.bytes_available = ::g_pool.available.load(std::memory_order_relaxed);
    record.device_bytes_served = status::load(status::g_pool_counters.device_bytes_served);
    record.fallback_bytes_served = status::load(status::g_pool_counters.fallback_bytes_served);
    record.fallback_requests = status::load(status::g_pool_counters.fallback_requests);
    record.device_only_refusals = status::load(status::g_pool_counters.device_only_refusals);
    record.condition_mode = status::g_pool_counters.condition_mode.load(std::memory_order_relaxed);
    record.raw_bytes_per_byte = status::g_pool_counters.raw_bytes_per_byte.load(std::memory_order_relaxed);
    // With none the conditioner counts the pool bytes only: each is one raw byte.
    record.raw_bytes_consumed = record.condition_mode == VNAK_CONDITION_NONE
                                    ? status::load(status::g_pool_counters.pool_bytes_made)
                                    : status::load(status::g_pool_counters.raw_bytes_consumed);
    record.pool_bytes_made = status::load(status::g_pool_counters.pool_bytes_made);
    record.raw_bytes_dropped = status::load(status::g_pool_counters.raw_bytes_dropped);
    record.mix_devices = status::g_pool_counters.mix_devices.load(std::memory_order_relaxed);
    record.mix_min = status::g_pool_counters.mix_min.load(std::memory_order_relaxed);
    // An earlier version's record gets the fields it has.
    std::memcpy(out, &record, static_cast<std::size_t>(out->size));
    return 1;
}

}  // namespace status
