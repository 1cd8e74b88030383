// The invariants of the simulated world (listed in sim_world.h), checked
// after every step and at the end of a schedule.
#include "sim_world_internal.h"

#include <cstring>
#include <string>

namespace sim {
namespace world {

void World::device_reset(Device& device) {
    // An unlisted device on a port is left alone between attempts: once the
    // host has read its Serial Number Frame, its next reset comes no sooner
    // than the port's backoff (1 s at first). (A frame lost with the line
    // tells the host nothing.)
    const bool seen = device.frame_seen;
    device.frame_sent = false;
    device.frame_seen = false;
    if (device.listed || device.resets.size() < 2 || !seen) return;
    const Micros gap = device.resets.back() - device.resets[device.resets.size() - 2];
    // The two breaks of one reset come 10 ms apart.
    if (gap > 50 * kMs && gap < 900 * kMs) fail("an unlisted device was reset again after " + std::to_string(gap / kMs) + " ms");
}

// The stalled command was given up (the link failed at the read time limit)
// and the device recovered.
void World::check_write_stall() {
    if (abandoned_writes < 1) fail("the write that did not finish was never given up");
    if (table.occupant(0) == 0 || table.stats(0).recoveries < 1) fail("the device whose port took no writes did not recover");
}

// A try of the table: an announced port is tried when it appears, then
// after 10, 20, 40 ... ms (the last 1 s after it appeared) while it does not
// open, never again once it has; a port that would open is opened.
void World::tried(const char* name, PortTry result, TrySource source) {
    if (source == TrySource::scan) return;
    AnnouncedPort& a = announced_[name];
    if (source == TrySource::retry) ++result_.announced_retries;
    if (a.appeared < 0) return;
    const std::int64_t now = now_ms();
    if (a.opened) return fail(std::string("announced port ") + name + " tried again after its tries ended");
    if (source == TrySource::announcement && now != a.appeared) {
        return fail(std::string("announced port ") + name + " first tried " + std::to_string(now - a.appeared) +
                    " ms after it appeared");
    }
    if (source == TrySource::retry) {
        const std::int64_t due = std::min<std::int64_t>(a.last_try + a.next_gap_ms, a.appeared + 1000);
        if (now != due) {
            return fail(std::string("announced port ") + name + " retried at +" + std::to_string(now - a.appeared) +
                        " ms, due at +" + std::to_string(due - a.appeared) + " ms");
        }
        a.next_gap_ms = std::min(a.next_gap_ms * 2, 1000);
    }
    a.last_try = now;
    const Port* p = port_named(name);
    if (result == PortTry::not_opened && p != nullptr && port_opens(*p)) {
        return fail(std::string("announced port ") + name + " could be opened, yet its try did not open it");
    }
    if ((result != PortTry::not_opened && result != PortTry::no_slot) || now >= a.appeared + 1000) a.opened = true;
}

// ---- Invariants -----------------------------------------------------------------------

void World::fail(const std::string& what) {
    if (!result_.ok) return;
    result_.ok = false;
    result_.failure = "t=" + std::to_string(now_ / kMs) + " ms: " + what;
}

void World::pooled(int slot, const unsigned char* block32) {
    ++result_.blocks_pooled;
    Block b;
    std::memcpy(b.bytes.data(), block32, 32);
    const auto found = emitted_.find(b);
    if (found == emitted_.end()) {
        fail("slot " + std::to_string(slot) + " pooled a block no device sent");
        return;
    }
    const Emitted& e = found->second;
    Device& d = *devices_[static_cast<std::size_t>(e.device == 100 ? devices_.size() - 1 : e.device)];
    if (!d.listed) return fail("a block of an unlisted device reached the pool");
    if (e.faulty) return fail("a block shaped by a health fault reached the pool (device " + std::to_string(e.device) + ")");
    // A source that lost a bit of every byte passes for at most 64 KiB of a
    // stream (the distribution windows start again with each stream).
    if (e.shaped && ++d.shaped_pooled > 2048) {
        return fail("more than 64 KiB of a failing source reached the pool (device " + std::to_string(e.device) + ")");
    }
    const Port* p = port_of_slot(slot);
    if (p == nullptr || p->device != &d) return fail("slot " + std::to_string(slot) + " pooled a block of a device it does not hold");
    if (e.index <= d.last_pooled) {
        return fail("device " + std::to_string(e.device) + ": block " + std::to_string(e.index) + " pooled after block " +
                    std::to_string(d.last_pooled) + " (twice or out of order)");
    }
    if (d.last_pooled >= 0 && e.index > d.last_pooled + 1 && e.disturbance == d.last_pooled_disturbance) {
        return fail("device " + std::to_string(e.device) + ": blocks " + std::to_string(d.last_pooled + 1) + ".." +
                    std::to_string(e.index - 1) + " lost with nothing damaged");
    }
    if (!d.own_faults && d.last_pooled_at >= 0) {
        const Micros period = static_cast<Micros>(1e6 / d.config.rate);
        if (now_ - d.last_pooled_at > kHealthyGap + 2 * period && !(e.index == d.last_pooled + 1 && e.disturbance != d.last_pooled_disturbance)) {
            return fail("device " + std::to_string(e.device) + " without faults held up " +
                        std::to_string((now_ - d.last_pooled_at) / kMs) + " ms");
        }
    }
    d.last_pooled = e.index;
    d.last_pooled_disturbance = e.disturbance;
    d.last_pooled_at = now_;
    if (quiet_) d.pooled_after_quiet = true;
}

// The conditioner hands on at once what it makes of a block: nothing the
// reference made may still be owed after a step.
void World::check_pool() {
    if (reference_.owed() != 0) fail("the conditioner did not hand the pool a block it had made (" +
                                     std::to_string(reference_.owed()) + " owed)");
}

void World::check_ports() {
    const Port* port_for_slot[kMaxDevices] = {};
    for (const Port& port : ports) {
        if (port.open_by < 0) continue;
        if (port_for_slot[port.open_by] != nullptr) return fail("a slot holds two ports");
        port_for_slot[port.open_by] = &port;
    }
    for (int slot = 0; slot < kMaxDevices; ++slot) {
        const Port* p = port_for_slot[slot];
        if (p != nullptr && !table.port_open(slot)) return fail("slot " + std::to_string(slot) + " has given up a port still open");
        if (p == nullptr && table.port_open(slot)) return fail("slot " + std::to_string(slot) + " thinks it holds a closed port");
        // (A slot's port name changes only when it starts a device, which
        // opens the port in the same step.)
        if (p != nullptr && p->opened_at == now_ && std::strcmp(p->name.c_str(), table.machine(slot).port_name()) != 0) {
            return fail("slot holds another port than its own");
        }
        // An unlisted device's port is let go once its Serial Number Frame
        // has been seen: it was reset while the slot held the port, so it
        // sent the frame after its quiet time. (Without a reset, say the
        // break was lost, the slot cannot know whose port it holds.)
        if (p != nullptr && p->device != nullptr && !p->device->listed && settings_.watching && p->alive &&
            !p->device->resets.empty() && p->device->resets.back() >= p->opened_at) {
            if (now_ - p->device->resets.back() > 2 * settings_.read_time_limit_ms * kMs + 100 * kMs) {
                return fail("slot " + std::to_string(slot) + " holds an unlisted device's port");
            }
        }
    }
}

bool World::all_served_after_quiet() {
    for (int slot = 0; slot < kMaxDevices; ++slot) {
        if (!table.in_use(slot) || !table.machine(slot).quarantined_for_good()) continue;
        for (Port& q : ports) {
            if (q.name == table.machine(slot).port_name() && q.owner != nullptr) q.owner->quarantined = true;
        }
    }
    for (const auto& d : devices_) {
        if (d->listed && !d->gone && !d->pooled_after_quiet && !d->quarantined) return false;
    }
    return true;
}

void World::check_liveness() {
    all_served_after_quiet();  // notes the devices quarantined for good
    for (const auto& d : devices_) {
        if (!d->listed || d->gone || d->pooled_after_quiet || d->quarantined) continue;
        if (!settings_.watching) continue;  // without the watching a lost device is given up
        fail("device " + std::to_string(d->id_) + " not served again within " + std::to_string(kLivenessBound / kMs / 1000) +
             " s after the faults ended");
        return;
    }
}


}  // namespace world
}  // namespace sim
