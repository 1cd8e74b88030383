// The device table: slots, connect phase, scan, backoff, and the machines'
// actions and outcomes (see device_table.h).
#include "core/device_table.h"

#include <cstring>

#include "core/backoff.h"

// Takes a name of the given length, which need not end in a zero byte. Empty names, names longer
// than kMaxPortNameLength and names beyond kMaxCandidates are dropped without a report.
void Candidates::add(const char* name, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(kMaxPortNameLength) || count >= kMaxCandidates) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // The lengths are compared first, so a name that only begins like another is kept: COM1
        // and COM10 are two ports.
        if (std::strlen(names[i].text) == length && std::memcmp(names[i].text, name, length) == 0) {
            return;  // each port once
        }
    }
    Name& entry = names[count++];
    // The copy below brings no terminator; the zeroed entry supplies it.
    std::memset(entry.text, 0, sizeof entry.text);
    std::memcpy(entry.text, name, length);
}

// ---- Connections ------------------------------------------------------------------

void DeviceTable::begin(const MachineSettings& settings, PortDriver& ports, BlockSink& blocks, std::int64_t now) {
    // Only pointers are kept: the settings, the ports and the sink must outlive their use by the
    // table and its machines.
    settings_ = &settings;
    ports_ = &ports;
    blocks_ = &blocks;
    // Must follow the three assignments, because end() does nothing while settings_ is null, and
    // freeing a slot left in use calls ports_ and blocks_.
    end();
    std::memset(backoffs_, 0, sizeof backoffs_);
    std::memset(retries_, 0, sizeof retries_);
    retry_count_ = 0;
    pool_reset_pending_ = true;
    connecting_ = true;
    pending_.count = 0;
    ports_->find_candidates(pending_);
    next_pending_ = 0;
    next_scan_ms_ = now + scan_interval_ms_;
    start_pending(now);
    // Without a candidate that opens, the connect phase is over before begin() returns.
    finish_connect_phase_if_done();
}

// Frees each slot through free_slot, so open ports are closed and the sink hears of each stream
// that ends.
void DeviceTable::end() {
    if (settings_ == nullptr) return;  // never begun: nothing held
    for (int i = 0; i < kMaxDevices; ++i) free_slot(i);
}

// Drops the table's state without calling ports_ or blocks_: unlike end(), it closes no port and
// reports no ended stream.
void DeviceTable::forget() {
    for (int i = 0; i < kMaxDevices; ++i) {
        Slot& s = slots_[i];
        s.machine.wipe();
        s.used = false;
        s.write_pending = false;
        s.occupant = 0;
    }
    changed_ = 0;
    log_.clear();
    pending_.count = 0;
    next_pending_ = 0;
    connecting_ = false;
    pool_reset_pending_ = false;
    std::memset(retries_, 0, sizeof retries_);
    retry_count_ = 0;
}

int DeviceTable::connected_count() const {
    int connected = 0;
    for (const Slot& slot : slots_) {
        if (slot.used && slot.machine.connected()) ++connected;
    }
    return connected;
}

// True means that the port opened, not that a device is served: apply() may already have acted on
// a failure and freed the slot again. When the port does not open, the slot stays free.
bool DeviceTable::start_device(int slot, const char* name, Purpose purpose, std::int64_t now) {
    free_slot(slot);
    if (!ports_->open(slot, name)) return false;  // a port that does not open is skipped
    Slot& s = slots_[slot];
    s.used = true;
    s.machine.begin(name, purpose, *settings_, log_);
    // Zero marks a slot without an occupant, so the counter skips it when it wraps.
    if (++last_occupant_ == 0) last_occupant_ = 1;
    s.occupant = last_occupant_;
    mark(slot);
    Actions actions;
    s.machine.on_opened(now, actions);
    apply(slot, actions, now);
    return true;
}

// Opens a lost device's port again for the same machine, without begin() and with the occupant
// number unchanged. If the port does not open, the machine is left as it was and a later scan can
// try again.
void DeviceTable::reopen(int slot, std::int64_t now) {
    Slot& s = slots_[slot];
    if (!ports_->open(slot, s.machine.port_name())) return;
    Actions actions;
    s.machine.on_opened(now, actions);
    apply(slot, actions, now);
}

// May be called on a slot that is already free: then nothing is reported or closed. The port name
// and the open state are read before the machine is wiped.
void DeviceTable::free_slot(int slot) {
    Slot& s = slots_[slot];
    if (s.used) blocks_->ended(slot, s.machine.port_name(), "no longer served");
    if (s.used && s.machine.port_open()) ports_->close(slot);
    if (s.used) mark(slot);
    s.machine.wipe();
    s.used = false;
    s.occupant = 0;
    s.write_pending = false;
}

// ---- Events ----------------------------------------------------------------------------

unsigned int DeviceTable::on_bytes(int slot, const unsigned char* bytes, unsigned int count, std::int64_t now) {
    Slot& s = slots_[slot];
    // Also covers the rest of a read whose first part made the machine close its port or give up
    // the slot.
    if (!s.used || !s.machine.port_open()) return count;  // nobody reads them
    Actions actions;
    const unsigned int taken = s.machine.on_bytes(bytes, count, now, actions);
    apply(slot, actions, now);
    // Never 0 for a count above 0, so a caller that passes the rest again always advances: with 40
    // bytes offered and none taken, all 40 count as used.
    return taken > 0 ? taken : count;
}

void DeviceTable::on_port_failed(int slot, std::int64_t now) {
    Slot& s = slots_[slot];
    // Once the machine has closed its port, a further failure report for it has no effect.
    if (!s.used || !s.machine.port_open()) return;
    Actions actions;
    s.machine.on_port_failed(now, actions);
    apply(slot, actions, now);
}

void DeviceTable::on_write_done(int slot) { slots_[slot].write_pending = false; }

void DeviceTable::on_write_failed(int slot, std::int64_t now) {
    Slot& s = slots_[slot];
    // Cleared before the machine is told, so that the same expired deadline cannot fire again at
    // the next on_time().
    s.write_pending = false;
    if (!s.used) return;
    Actions actions;
    s.machine.on_write_failed(now, actions);
    apply(slot, actions, now);
}

void DeviceTable::on_time(std::int64_t now) {
    for (int i = 0; i < kMaxDevices; ++i) {
        Slot& s = slots_[i];
        if (!s.used) continue;
        if (s.write_pending && now >= s.write_deadline_ms) {
            // A write the port has not taken within the read time limit.
            on_write_failed(i, now);
            // The failure may have freed the slot or changed the machine's deadline, so that
            // deadline is left for the next call.
            continue;
        }
        if (s.machine.deadline_ms() != 0 && now >= s.machine.deadline_ms()) {
            Actions actions;
            s.machine.on_deadline(now, actions);
            apply(i, actions, now);
        }
    }
    // Slots freed in the loop above go to the waiting candidates first. Scans and announced ports
    // wait until the connect phase is over.
    if (connecting_) {
        start_pending(now);
        finish_connect_phase_if_done();
        return;
    }
    if (!settings_->watching) return;
    if (now >= next_scan_ms_) {
        scan(now);
        // Counted from now, not from the missed due time, so a late call leads to one scan and not
        // to several in a row.
        next_scan_ms_ = now + scan_interval_ms_;
    }
    const std::int64_t try_due = next_try_ms();
    if (try_due != 0 && now >= try_due) run_due_tries(now);
}

// The earliest time at which on_time() has something to do, or 0 for none. Its conditions must
// match those of on_time(): a due time that on_time() does not act on would stay in the past and
// be returned again and again.
std::int64_t DeviceTable::next_deadline() const {
    std::int64_t earliest = 0;
    const auto consider = [&earliest](std::int64_t t) {
        if (t != 0 && (earliest == 0 || t < earliest)) earliest = t;
    };
    for (const Slot& s : slots_) {
        if (!s.used) continue;
        consider(s.machine.deadline_ms());
        if (s.write_pending) consider(s.write_deadline_ms);
    }
    // The connect phase is left out because on_time() returns before scans and tries while it
    // lasts.
    if (settings_ != nullptr && settings_->watching && !connecting_) {
        consider(next_scan_ms_);
        consider(next_try_ms());
    }
    return earliest;
}

// ---- Actions and outcomes ----------------------------------------------------------------

void DeviceTable::apply(int slot, Actions& actions, std::int64_t now) {
    // Carries out one event's actions in the order that Actions lays down. Freeing the slot comes
    // last, because the blocks and the port name used on the way belong to the machine that
    // free_slot wipes.
    Slot& s = slots_[slot];
    mark(slot);
    if (actions.purge) ports_->purge(slot);
    if (actions.send_break) {
        ports_->send_break(slot);
        // The break goes ahead of queued output, and an earlier write is no longer waited for. A
        // write in the same actions therefore gets a new deadline below.
        s.write_pending = false;
    }
    if (actions.write_count > 0) {
        // A write added to a pending one does not extend the time: with a limit of 2000 ms, writes
        // at 1000 and 1500 both fall under the deadline 3000.
        if (!s.write_pending) s.write_deadline_ms = now + settings_->read_time_limit_ms;
        s.write_pending = true;
        ports_->write(slot, actions.write, actions.write_count);
    }
    if (actions.close_port) {
        ports_->close(slot);
        s.write_pending = false;
    }
    const char* const port = s.machine.port_name();
    // Blocks go to the sink before any ended() call, since they belong to the stream that the
    // outcome may end.
    for (int k = 0; k < actions.block_count; ++k) {
        blocks_->take(slot, port, actions.blocks + static_cast<std::size_t>(k) * kFrameEntropyBytes);
    }
    const unsigned happened = actions.outcome;
    if ((happened & outcome::kHealthFailed) != 0) blocks_->ended(slot, port, "health test failed");
    if ((happened & outcome::kLost) != 0) blocks_->ended(slot, port, "port lost");
    if ((happened & outcome::kStreamReset) != 0) blocks_->ended(slot, port, "recovering");
    if ((happened & outcome::kCameUp) != 0) came_up(slot);
    // A port that went away while its device was being brought up gets no backoff, so it can be
    // tried as soon as it is back.
    const bool answered_wrongly = (happened & outcome::kGaveUp) != 0 && (happened & outcome::kPortGone) == 0;
    if ((happened & outcome::kStranger) != 0 || answered_wrongly) note_failure(s.machine.port_name(), now);
    if ((happened & (outcome::kGaveUp | outcome::kReleased)) != 0) free_slot(slot);
}

void DeviceTable::came_up(int slot) {
    const DeviceMachine& machine = slots_[slot].machine;
    if (pool_reset_pending_) {
        // Bytes of an earlier connection are dropped once this one has a
        // device; a connect that finds none leaves the pool as it was.
        blocks_->reset_pool();
        pool_reset_pending_ = false;
    }
    ports_->device_came_up(slot);
    // The next failure on this port starts again from the shortest delay.
    forget_port_failures(machine.port_name());
    // The same listed device found on another port replaces a lost slot.
    for (int i = 0; i < kMaxDevices; ++i) {
        const Slot& other = slots_[i];
        // Only a slot in the lost or backoff phase is given up; another one in any other phase
        // keeps its place.
        if (i != slot && other.used && other.machine.key_list_index() == machine.key_list_index() &&
            (other.machine.phase() == Phase::lost || other.machine.phase() == Phase::backoff)) {
            free_slot(i);
        }
    }
}

// ---- Finding ports -------------------------------------------------------------------------

int DeviceTable::first_free_slot() const {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (!slots_[i].used) return i;
    }
    return -1;
}

// Lost devices keep their slot and name, so a port that comes back leads to its old slot.
int DeviceTable::slot_of_port(const char* name) const {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (slots_[i].used && std::strcmp(slots_[i].machine.port_name(), name) == 0) return i;
    }
    return -1;
}

// Starts the candidates of the connect phase while slots are free.
void DeviceTable::start_pending(std::int64_t now) {
    while (next_pending_ < pending_.count) {
        const int slot = first_free_slot();
        if (slot < 0) return;
        // The index moves on before the result is known, so each candidate is tried once. If the
        // attempt fails at once, the slot is free again for the next name.
        start_device(slot, pending_.names[next_pending_++].text, Purpose::connect, now);
    }
}

void DeviceTable::finish_connect_phase_if_done() {
    if (!connecting_) return;
    for (const Slot& s : slots_) {
        // A handshake of the connect phase is still running: neither served nor given up yet.
        if (s.used && s.machine.connecting()) return;
    }
    // Candidates left over once every slot is taken are not opened.
    if (next_pending_ < pending_.count && first_free_slot() >= 0) return;
    connecting_ = false;
}

// Looks for the ports of lost devices and for new listed devices.
void DeviceTable::scan(std::int64_t now) {
    Candidates found;
    ports_->find_candidates(found);
    for (int k = 0; k < found.count; ++k) {
        observe(found.names[k].text, try_port(found.names[k].text, now), TrySource::scan, now);
    }
}

// Tries one port by name, for scans and announcements alike. A port with a slot is reopened only
// if its device is lost; a port without one gets a free slot as hot_add. Backoff is checked in
// both cases before anything is opened.
PortTry DeviceTable::try_port(const char* name, std::int64_t now) {
    const int slot = slot_of_port(name);
    if (slot >= 0) {
        const DeviceMachine& machine = slots_[slot].machine;
        if (machine.phase() != Phase::lost || machine.port_open()) return PortTry::in_use;
        if (!port_may_be_tried(name, now)) return PortTry::held_back;
        reopen(slot, now);
        // Judged by the machine after its first actions, since reopen() returns nothing.
        return slots_[slot].machine.port_open() ? PortTry::started : PortTry::not_opened;
    }
    if (!port_may_be_tried(name, now)) return PortTry::held_back;
    const int free = first_free_slot();
    if (free < 0) return PortTry::no_slot;
    return start_device(free, name, Purpose::hot_add, now) ? PortTry::started : PortTry::not_opened;
}

void DeviceTable::forget_port_failures(const char* name) {
    // Zeroing the name is what marks the entry as free.
    if (PortBackoff* entry = backoff_of(name)) std::memset(entry, 0, sizeof *entry);
}

DeviceTable::PortBackoff* DeviceTable::backoff_of(const char* name) {
    for (PortBackoff& entry : backoffs_) {
        if (entry.name[0] != '\0' && std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

bool DeviceTable::port_may_be_tried(const char* name, std::int64_t now) {
    const PortBackoff* entry = backoff_of(name);
    return entry == nullptr || now >= entry->next_ms;
}

// A port on which bringing a device up failed: tried again later, backing off.
void DeviceTable::note_failure(const char* name, std::int64_t now) {
    // An entry outlives its waiting time, so a later failure on the same port continues from the
    // last delay. It goes when a device comes up there or the port vanishes.
    PortBackoff* entry = backoff_of(name);
    if (entry == nullptr) {
        for (PortBackoff& candidate : backoffs_) {
            if (candidate.name[0] == '\0') {
                entry = &candidate;
                break;
            }
        }
        // With every entry taken, the first one is overwritten, and the port it held may be tried
        // again at once.
        if (entry == nullptr) entry = &backoffs_[0];
        std::memset(entry->name, 0, sizeof entry->name);
        std::strncpy(entry->name, name, kMaxPortNameLength);
        entry->delay_ms = kFirstBackoffMs;
    } else {
        entry->delay_ms = next_backoff_ms(entry->delay_ms, kMaxBackoffMs);
    }
    entry->next_ms = now + entry->delay_ms;
}

// ---- Announced ports ------------------------------------------------------------------------

DeviceTable::Retry* DeviceTable::retry_of(const char* name) {
    for (Retry& retry : retries_) {
        if (retry.name[0] != '\0' && std::strcmp(retry.name, name) == 0) return &retry;
    }
    return nullptr;
}

// Opens nothing itself: it makes a try due now, which on_time() carries out. A repeated
// announcement of the same port reuses its entry and starts the retry window afresh.
void DeviceTable::on_port_announced(const char* name, std::int64_t now) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > static_cast<std::size_t>(kMaxPortNameLength)) return;
    Retry* retry = retry_of(name);
    for (Retry& candidate : retries_) {
        if (retry != nullptr) break;
        if (candidate.name[0] == '\0') retry = &candidate;
    }
    if (retry == nullptr) return;  // full: the scan finds the port
    // Counted only when a free entry is taken, as retry_count_ must equal the number of named
    // entries.
    if (retry->name[0] == '\0') ++retry_count_;
    std::memset(retry->name, 0, sizeof retry->name);
    std::memcpy(retry->name, name, std::strlen(name));
    retry->appeared_ms = now;
    retry->next_ms = now;
    retry->delay_ms = kFirstAnnouncedRetryMs;
}

// Clears both the retry and the backoff, so the port can be tried at once when it returns. A slot
// on the port is not touched here.
void DeviceTable::on_port_vanished(const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    if (Retry* retry = retry_of(name)) {
        std::memset(retry, 0, sizeof *retry);
        --retry_count_;
    }
    forget_port_failures(name);
}

std::int64_t DeviceTable::next_try_ms() const {
    std::int64_t earliest = 0;
    if (retry_count_ == 0) return 0;
    for (const Retry& retry : retries_) {
        if (retry.name[0] != '\0' && (earliest == 0 || retry.next_ms < earliest)) earliest = retry.next_ms;
    }
    return earliest;
}

void DeviceTable::run_due_tries(std::int64_t now) {
    for (Retry& retry : retries_) {
        if (retry.name[0] == '\0' || now < retry.next_ms) continue;
        // The two times are equal only until the first retry is scheduled below, which tells the
        // announcement from its retries.
        const bool first = retry.next_ms == retry.appeared_ms;
        const PortTry result = try_port(retry.name, now);
        observe(retry.name, result, first ? TrySource::announcement : TrySource::retry, now);
        const std::int64_t last = retry.appeared_ms + kAnnouncedRetryWindowMs;
        // Only a port that did not open or found no slot is worth another try. A started, busy or
        // held-back port ends the entry, as does the end of the window.
        if ((result != PortTry::not_opened && result != PortTry::no_slot) || now >= last) {
            std::memset(&retry, 0, sizeof retry);  // done; else the scan goes on looking for it
            --retry_count_;
            continue;
        }
        // The last try falls exactly on the end of the window: with 100 ms left and a delay of
        // 400, it comes after 100, and the entry is then dropped whatever the result.
        retry.next_ms = now + retry.delay_ms < last ? now + retry.delay_ms : last;
        retry.delay_ms = next_backoff_ms(retry.delay_ms, kAnnouncedRetryWindowMs);
    }
}
