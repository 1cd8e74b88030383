// The simulated world: building a schedule and stepping it (see
// sim_world.h; the types in sim_world_internal.h, the invariants in
// sim_invariants.cpp).
#include "sim_world_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace sim {
namespace world {
// ---- Devices --------------------------------------------------------------------

void Device::reset_started() {
    // Each block sent is stored with this count in step_devices, so blocks from before and after
    // the reset carry different values.
    ++disturbance;
    shaped_pooled = 0;  // a new stream: the health tests' windows start again
    resets.push_back(world_.now());
    world_.device_reset(*this);
}

// With no replug no revive time is set, so a listed device counts as gone from here on.
void Device::hang_up_now() { world_.line_down(*this, false); }


// Kills whichever live port the device sits on at this moment, found through p.device. Callers
// that swap the device on a port must therefore call this before they change p.device. A port
// already dead is passed over, so a second call changes nothing.
void World::line_down(Device& device, bool replug) {
    for (Port& p : ports) {
        if (p.device != &device || !p.alive) continue;
        p.alive = false;
        p.dying = true;
        vanish(p);
        // Only what the device had not yet put on the line is lost. Bytes already in to_host stay,
        // and step_host lets the host read them before it reports the failure.
        device.out.clear();
        if (device.out.empty() && !device.frame_seen) device.frame_sent = false;  // lost with the line
        if (replug) {
            // A gap of 0 becomes 1 ms, so the revival always lies ahead of now. port_faults
            // overwrites this time with its own after the call.
            p.revive_at = now_ + std::max<Micros>(1, device.config.replug_gap_ms) * kMs;
        } else if (device.listed) {
            device.gone = true;
        }
    }
}

// ---- The driver -------------------------------------------------------------------

Port* World::port_of_slot(int slot) {
    // A closed port has open_by -1, so this must be asked with a slot of 0 or more. The first
    // match is enough, since open fails the world when a slot takes a second port.
    for (Port& p : ports) {
        if (p.open_by == slot) return &p;
    }
    return nullptr;
}

Port* World::port_named(const char* name) {
    for (Port& p : ports) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

bool Driver::open(int slot, const char* name) {
    Port* p = world_.port_named(name);
    // An unknown name and a port that cannot be opened yet look the same to the table: a plain
    // false. port_opens also turns down a port that is already held.
    if (p == nullptr || !world_.port_opens(*p)) return false;
    // Looked up before open_by is set below, else the slot would find the port it is just opening.
    // The failure is recorded but the opening goes on.
    if (world_.port_of_slot(slot) != nullptr) world_.fail("slot opens a second port");
    p->open_by = slot;
    p->opened_at = world_.now();
    p->write_pending = false;
    p->write_failed = false;
    return true;
}

void Driver::close(int slot) {
    Port* p = world_.port_of_slot(slot);
    if (p == nullptr) {
        world_.fail("slot closes a port it does not hold");
        return;
    }
    // Releasing the port is also what lets a dead line come back: step_devices revives a port only
    // while no slot holds it.
    p->open_by = -1;
    if (p->write_pending) ++world_.abandoned_writes;
    p->write_pending = false;
    p->pending_write.clear();
}

void Driver::purge(int slot) {
    // Drops what has reached the host side but was not read. Bytes still queued in the device are
    // untouched and arrive later.
    if (Port* p = world_.port_of_slot(slot)) p->to_host.clear();
}

void Driver::send_break(int slot) {
    Port* p = world_.port_of_slot(slot);
    if (p == nullptr) return;
    // The queued write is dropped even when the break itself is then lost on a dead or stalled
    // line, and no completion is reported for it.
    p->pending_write.clear();
    p->write_pending = false;
    if (!p->alive || p->device == nullptr || world_.now() < p->writes_blocked_until) return;  // lost
    const unsigned char brk = 0x03;
    // The break goes to the device model at once, without waiting for finish_writes as ordinary
    // writes do.
    p->device->model.on_input(&brk, 1, at(world_.now()));
}

void Driver::write(int slot, const unsigned char* bytes, unsigned int count) {
    Port* p = world_.port_of_slot(slot);
    if (p == nullptr) return;
    // Nothing reaches the device here. Bytes of several calls join one pending write, which
    // finish_writes delivers whole and completes with a single on_write_done.
    p->pending_write.insert(p->pending_write.end(), bytes, bytes + count);
    p->write_pending = true;
    // The failure is only marked, so the table hears of it later from finish_writes and not in the
    // middle of its own call to write.
    if (!p->alive) p->write_failed = true;
}

void Blocks::take(int slot, const char* port, const unsigned char* block32) {
    world_.pooled(slot, block32);
    // The reference has the block before the conditioner does, so it is ready when a block the
    // conditioner makes comes back through Pool::push.
    world_.reference_.taken(slot, block32);
    world_.write_log();  // the machines' lines come before the conditioner's
    world_.conditioner()->take(slot, port, block32);
    world_.write_log();
}

void Blocks::ended(int slot, const char* port, const char* reason) {
    world_.ended(slot);
    // The table's lines are written out before the conditioner adds its own, as in take.
    world_.write_log();
    world_.conditioner()->ended(slot, port, reason);
    world_.write_log();
}

namespace {

// A record to the standard output with SIM_LOG set, else nowhere.
void print(const LogRecord& record) {
    if (vnak_log_fptr == nullptr) return;
    if (record.kind == LogRecord::Kind::line) {
        std::fprintf(vnak_log_fptr, "%s: %s\n", record.name, record.text());
        return;
    }
    // A record that is not a line prints as hex: the bytes 10 and 255 come out as "name: 0a ff".
    std::fprintf(vnak_log_fptr, "%s:", record.name);
    for (unsigned int i = 0; i < record.size; ++i) std::fprintf(vnak_log_fptr, " %02x", record.bytes()[i]);
    std::fprintf(vnak_log_fptr, "\n");
}

}  // namespace

// The records of the table and the conditioner since the last call, in
// their order; one that did not fit in its ring is a fault of the ring's
// size (a step of a world makes at most a few per device).
void World::write_log() {
    // The table's ring is emptied in full before the conditioner's, so the order between the two
    // rings is right only because take and ended call this on both sides of the conditioner's
    // work.
    for (LogRecords* records : {&table.log(), &conditioner_->log()}) {
        if (records->empty()) continue;
        if (records->dropped() > 0) fail("log records dropped: more in one step than the ring holds");
        LogRecord record;
        while (records->poll(record)) print(record);
    }
}

void Blocks::reset_pool() {
    world_.pool_emptied();
    world_.conditioner()->reset_pool();
}

// The pool stores nothing: a block goes straight to the world, which is why reset below has
// nothing to empty.
void Pool::push(const unsigned char* block32) { world_.made(block32); }

void Pool::reset() {}

void Driver::find_candidates(Candidates& out) {
    out.count = 0;
    // Dead ports and ports already held are listed too; it is open that turns them down.
    for (const Port& p : world_.ports) out.add(p.name.c_str(), p.name.size());
}

// ---- The schedule ---------------------------------------------------------------------

void World::note(const char* format, long a, long b, long c) {
    // The text is cut at 159 characters, so a longer note would lose its end in the schedule shown
    // for a failing seed.
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    result_.schedule += text;
}

Config World::random_config(int id, double rate) {
    Config c;
    for (int i = 0; i < 12; ++i) c.serial[i] = static_cast<unsigned char>(random_());
    // The id takes the place of a random byte, so no two devices of a world share a serial: listed
    // ones get 1 to 20, the unlisted one 100. The byte is still drawn above, and dropping that
    // draw would shift every later one.
    c.serial[0] = static_cast<unsigned char>(id);
    for (unsigned char& byte : c.long_term_key) byte = static_cast<unsigned char>(random_());
    std::memcpy(c.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    c.initial_session_key_set = true;
    c.seed = random_();
    c.rate = rate;
    return c;
}

Step random_step(int pick) {
    static const Step steps[] = {Step::reset, Step::mac, Step::long_term, Step::session, Step::rekey};
    return steps[pick % 5];
}

// Draws one to three faults into the config. Some kinds share fields, such as 14 and 24
// (step_frames), 10 and 23 (stall_ms) or 4 and 17 (rekey_request_at), so a later draw can
// overwrite part of an earlier one.
void World::add_config_faults(Config& c, Device& d) {
    const int count = uniform(1, 3);
    for (int k = 0; k < count; ++k) {
        int kind = uniform(0, 28);
        const bool health_fault = kind == 19 || kind == 20 || kind >= 27;
        // Swapped before the note below, so the schedule names the fault that is really set.
        if (health_fault && c.rate < kHealthFaultRate) kind = 0;  // its probation would take minutes
        const long n = uniform(2, 200);
        note(" dev%ld:f%ld@%ld", d.id_, kind, n);
        switch (kind) {
            case 0: c.bad_tag_every = uniform(3, 40); break;
            case 1: c.gap_at = n; c.gap_size = uniform(1, 5); break;
            case 2: c.repeat_at = n; break;
            // The replay reaches back at most n - 1 frames, so never before the first: n = 2
            // allows only 1, n = 100 allows 1 to 40.
            case 3: c.replay_frame_at = n; c.replay_frame_back = uniform(1, static_cast<int>(std::min<long>(n - 1, 40))); break;
            case 4: c.rekey_request_at = n; break;
            case 5: c.other_type_at = n; break;
            case 6: c.wrong_length_at = n; break;
            case 7: c.garbage_at = n; break;
            case 8: c.drop_byte_at = n; break;
            case 9: c.junk_at = n; break;
            // Up to twice the read time limit, so some stalls end in time and others outlast it: a
            // limit of 200 ms gives 5 to 400 ms.
            case 10: c.stall_at = n; c.stall_ms = uniform(5, 2 * settings_.read_time_limit_ms); break;
            case 11: c.short_writes = true; break;
            case 12: c.snf_late = chance(0.5) ? 49 : 50; break;
            case 13: c.silent_at = random_step(uniform(0, 4)); break;
            case 14: c.silent_at = Step::streaming; c.step_frames = n; break;
            case 15: c.silent_after = n; break;
            case 16: c.bad_tags_after = n; break;
            case 17: c.ignore_k_once = true; c.rekey_request_at = n; break;
            case 18: c.replug_at = n; c.replug_gap_ms = uniform(20, 3000); c.replug_times = uniform(1, 3); break;
            case 19: c.stuck_at = n; break;
            case 20: c.repeat_block_at = n; break;
            case 21: c.drop_byte_in_reply = random_step(uniform(0, 4)); break;
            case 22: c.junk_before_reply = random_step(uniform(0, 4)); break;
            case 23: c.stall_in_reply = random_step(uniform(0, 4)); c.stall_ms = uniform(5, 2 * settings_.read_time_limit_ms); break;
            case 24: c.hangup_at = chance(0.5) ? Step::streaming : Step::mid_frame; c.step_frames = n; break;
            case 25: c.frame_limit = n; break;
            case 26: c.hangup_at = random_step(uniform(0, 4)); break;
            case 27: c.bias_at = n; c.bias_p = 1.0; break;  // every byte 0: caught at once
            default: c.mask_at = n; c.mask = chance(0.5) ? 0x7f : 0x3f; break;  // 7 or 6 bits a byte
        }
    }
}

// Three devices; the first asks for a session re-key while its port has
// stopped taking writes for much longer than the read time limit.
void World::build_write_stall() {
    settings_.read_time_limit_ms = 200;
    settings_.watching = true;
    settings_.key_list = &list_;
    std::memcpy(settings_.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    settings_.random_fill = sim_random_fill;
    // The write stall runs from 400 to 3000 ms, so the faults end half a second after it.
    fault_end_ = 3500 * kMs;
    note("write stall: 3 devices at 200 frames/s, read limit 200 ms; device 0 asks for a re-key at frame 100 "
         "while its port takes no writes from 400 to 3000 ms");
    ports.resize(3);
    for (int i = 0; i < 3; ++i) {
        Config c = random_config(i + 1, 200);
        // At 200 frames/s, frame 100 comes about half a second into streaming, well inside the
        // stall.
        if (i == 0) c.rekey_request_at = 100;
        // Each device has its own allocation, so the raw pointers the ports keep stay valid while
        // devices_ grows.
        devices_.push_back(std::make_unique<Device>(*this, i, c));
        Device& d = *devices_.back();
        d.own_faults = i == 0;
        KeyListEntry& entry = list_.entries[list_.count++];
        base64_encode(c.serial, entry.serial_text, kSerialBytes);
        base64_encode(c.long_term_key, entry.key_text, kKeyBytes);
        make_serial_frame(c.serial, kInitialSessionKeyDefault, entry.expected_serial_frame);
        ports[static_cast<std::size_t>(i)].name = "sim/" + std::to_string(i);
        ports[static_cast<std::size_t>(i)].device = &d;
        ports[static_cast<std::size_t>(i)].owner = &d;
    }
    port_faults_.push_back(PortFault{400 * kMs, 0, PortFaultKind::write_stall, 2600 * kMs});
    // The unlisted device must be the last element, because port_faults finds it with
    // devices_.back(). It gets no key list entry and no port.
    devices_.push_back(std::make_unique<Device>(*this, 100, random_config(100, 100)));
    devices_.back()->listed = false;
}


// Every choice is drawn from the one generator in source order. A draw added, removed or moved
// changes all the later ones, and so the schedule that a known seed stands for.
void World::build() {
    if (write_stall_) return build_write_stall();
    const double kind = std::uniform_real_distribution<double>(0, 1)(random_);
    // Seven worlds in ten have 1 to 4 devices, two have 5 to 10 and one has 11 to 20: a draw of
    // 0.85 falls in the middle group.
    const int count = kind < 0.7 ? uniform(1, 4) : kind < 0.9 ? uniform(5, 10) : uniform(11, 20);
    settings_.read_time_limit_ms = uniform(50, 600);
    settings_.watching = chance(probability(Chance::watching));
    settings_.key_list = &list_;
    std::memcpy(settings_.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    settings_.random_fill = sim_random_fill;
    fault_end_ = uniform(2000, 8000) * kMs;
    note("devices %ld, read limit %ld ms, watching %ld;", count, settings_.read_time_limit_ms, settings_.watching);
    ports.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Many devices get low rates so that the load stays bounded: 4 at 400 make 1600 frames/s,
        // 20 at 60 make 1200.
        const double rate = count <= 4 ? uniform(50, 400) : uniform(10, 60);
        Config c = random_config(i + 1, rate);
        devices_.push_back(std::make_unique<Device>(*this, i, c));
        Device& d = *devices_.back();
        if (chance(probability(Chance::device_faults))) {
            // The faults go into the device's own config, not the local c. They leave serial and
            // key alone, so the list entry built from c below still fits the device.
            add_config_faults(d.config, d);
            d.own_faults = true;
        }
        KeyListEntry& entry = list_.entries[list_.count++];
        base64_encode(c.serial, entry.serial_text, kSerialBytes);
        base64_encode(c.long_term_key, entry.key_text, kKeyBytes);
        make_serial_frame(c.serial, kInitialSessionKeyDefault, entry.expected_serial_frame);
        ports[static_cast<std::size_t>(i)].name = "sim/" + std::to_string(i);
        ports[static_cast<std::size_t>(i)].device = &d;
        ports[static_cast<std::size_t>(i)].owner = &d;
    }
    // Faults of the ports, and an unlisted device for the stranger fault.
    const int port_fault_count = chance(probability(Chance::port_faults)) ? uniform(1, 3) : 0;
    for (int k = 0; k < port_fault_count; ++k) {
        // Braces evaluate their parts from left to right, so the draws keep a fixed order. The
        // start lies at least 1 ms before the faults end, and the length is 10 ms to three read
        // limits, or 600 ms at a limit of 200.
        PortFault f{uniform(0, static_cast<int>(fault_end_ / kMs) - 1) * kMs, uniform(0, count - 1),
                    static_cast<PortFaultKind>(uniform(0, 3)), uniform(10, 3 * settings_.read_time_limit_ms) * kMs};
        // An unlisted device stays for 1 to 6 s instead; the length drawn above is thrown away.
        if (f.kind == PortFaultKind::stranger) f.duration = uniform(1000, 6000) * kMs;
        note(" port%ld:p%ld@%ld", f.port, static_cast<long>(f.kind), static_cast<long>(f.at / kMs));
        port_faults_.push_back(f);
        devices_[static_cast<std::size_t>(f.port)]->own_faults = true;
    }
    Config stranger = random_config(100, 100);
    devices_.push_back(std::make_unique<Device>(*this, 100, stranger));
    devices_.back()->listed = false;
    // Drawn last, so that the devices and faults of a seed stay those it had
    // before conditioning and announcements were simulated.
    choose_conditioning(count);
    choose_announcements();
}

void World::choose_conditioning(int count) {
    const double kind = std::uniform_real_distribution<double>(0, 1)(random_);
    // One draw is held against the running sum: if sha256 and mix had 0.3 each, 0.2 would pick
    // sha256, 0.5 mix and 0.8 none.
    mode_ = kind < probability(Chance::sha256) ? ConditionMode::sha256
          : kind < probability(Chance::sha256) + probability(Chance::mix) ? ConditionMode::mix
                                                                           : ConditionMode::none;
    // The minimum never exceeds the number of listed devices, else the mix could never have enough
    // of them. One device gives 1, five give 1 to 3.
    mix_min_ = mode_ == ConditionMode::mix ? uniform(1, std::min(count, 3)) : 1;
    result_.schedule += std::string(" condition ") + condition_mode_text(mode_);
    if (mode_ == ConditionMode::mix) note(" (at least %ld devices)", mix_min_);
}

void World::choose_announcements() {
    announcing_ = settings_.watching && chance(probability(Chance::announcements));
    // At most 900 ms, so the port can be opened by the time of the last try, 1 s after it
    // appeared.
    permission_delay_ms_ = announcing_ && chance(probability(Chance::permission_delay)) ? uniform(1, 900) : 0;
    if (announcing_) note("; announced ports, opened up to %ld ms after they appear, scan every %ld ms", permission_delay_ms_, kAnnouncingScanMs);
}

// ---- Announced ports ---------------------------------------------------------------------

bool World::port_opens(const Port& p) const {
    return p.alive && p.device != nullptr && p.open_by < 0 && now_ >= p.opens_at;
}

void World::announce(Port& p) {
    if (!announcing_) return;
    // Set before the table is told, because the table may try the port within that call and
    // port_opens looks at this time.
    p.opens_at = permission_delay_ms_ > 0 ? now_ + uniform(0, permission_delay_ms_) * kMs : now_;
    AnnouncedPort& a = announced_[p.name];
    // A fresh record, so tries from an earlier appearance of the same name do not count towards
    // this one.
    a = AnnouncedPort{};
    if (!table.connecting()) a.appeared = now_ms();  // during the connect phase the tries wait for its end
    ++result_.announcements;
    table.on_port_announced(p.name.c_str(), now_ms());
}

void World::vanish(Port& p) {
    if (!announcing_) return;
    // The host forgets the port's failed handshakes: an unlisted device
    // plugged in again is tried again at once.
    if (p.device != nullptr && !p.device->listed) p.device->resets.clear();
    announced_[p.name] = AnnouncedPort{};
    table.on_port_vanished(p.name.c_str());
}


// The faults of the schedule end: the devices' faults are switched off from
// their next frame on, and a port fault still in force is undone.
void World::clear_faults() {
    quiet_ = true;
    for (auto& d : devices_) {
        // A new config has every fault field at its default. Serial and long-term key are copied
        // back because the host's key list knows the device by them, and the rate is passed in
        // unchanged.
        Config clean = random_config(d->id_, d->config.rate);
        std::memcpy(clean.serial, d->config.serial, sizeof clean.serial);
        std::memcpy(clean.long_term_key, d->config.long_term_key, sizeof clean.long_term_key);
        clean.seed = d->config.seed;
        clean.replug_gap_ms = d->config.replug_gap_ms;
        d->config = clean;
    }
    // Cuts each fault to end now, so the call below undoes it at once. A stranger plugged in at
    // 7000 ms for 3000 ms gets 1000 ms if the faults end at 8000. One that has not begun gets
    // length 0.
    for (PortFault& f : port_faults_) f.duration = std::min(f.duration, std::max<Micros>(0, now_ - f.at));
    port_faults();
}

// ---- Stepping -------------------------------------------------------------------------

Micros World::next_event() const {
    // Finds the earliest moment at which anything can happen. Whatever a step waits for must be
    // considered here, or the clock jumps past it and it is handled late.
    Micros next = INT64_MAX;
    const auto consider = [&next](Micros t) { next = std::min(next, t); };
    // A deadline of 0 means the table has none. The table counts in milliseconds, the world in
    // microseconds.
    if (const std::int64_t deadline = table.next_deadline(); deadline != 0) consider(deadline * kMs);
    for (const Port& p : ports) {
        if (p.revive_at >= 0) consider(p.revive_at);
        if (p.write_pending) consider(std::max(p.writes_blocked_until, now_));
        // The host still holds a dead port, so the next step comes at once to hand it the rest of
        // the bytes and the failure.
        if (p.dying && p.open_by >= 0) consider(now_);
        if (!p.alive || p.device == nullptr) continue;
        const Device& d = *p.device;
        if (d.model.waiting_for_quiet()) consider((d.model.quiet_at() - at(0)) / std::chrono::microseconds(1));
        if (!d.out.empty()) consider(std::max<Micros>(now_, (d.out.due() - at(0)) / std::chrono::microseconds(1)));
        if (d.out.empty() && d.model.line_event_pending()) consider(now_);
        // A device whose backlog is full waits for the host to read.
        if (d.out.empty() && d.model.may_stream() && static_cast<int>(p.to_host.size()) / kFrameBytes < kUnreadFrames) {
            consider((d.model.next_frame_due() - at(0)) / std::chrono::microseconds(1));
        }
    }
    for (const PortFault& f : port_faults_) {
        if (!f.done) consider(f.at);
        if (f.done && !f.undone) consider(f.at + f.duration);
    }
    if (!quiet_) consider(fault_end_);
    // The clock moves by at least 1 µs, so run cannot spin at one instant; something due now
    // happens 1 µs later. With nothing pending next stays INT64_MAX, which run sees as past its
    // end.
    return std::max(next, now_ + 1);
}

void World::port_faults() {
    Device& stranger = *devices_.back();
    for (PortFault& f : port_faults_) {
        Port& p = ports[static_cast<std::size_t>(f.port)];
        if (!f.done && now_ >= f.at) {
            f.done = true;
            switch (f.kind) {
                case PortFaultKind::hang_up:
                case PortFaultKind::replug:
                    if (p.device != nullptr && p.alive) {
                        line_down(*p.device, true);
                        // Replaces the gap that line_down took from the device's config with the
                        // length of the fault.
                        p.revive_at = now_ + f.duration;
                    }
                    break;
                case PortFaultKind::write_stall:
                    // Only writes are held back; the device's bytes go on reaching the host.
                    p.writes_blocked_until = now_ + f.duration;
                    break;
                case PortFaultKind::stranger:
                    if (p.alive && p.device == p.owner && !stranger_plugged_) {
                        stranger_plugged_ = true;  // one port at a time
                        // Called while p.device is still the owner, since line_down finds the port
                        // by its device.
                        line_down(*p.device, true);
                        p.revive_at = -1;
                        p.device = &stranger;  // plugged in after a moment
                        // The host's backoff is the port's: on a new port
                        // the stranger's resets are counted afresh.
                        stranger.resets.clear();
                        stranger.frame_sent = false;
                        stranger.frame_seen = false;
                        p.revive_at = now_ + 20 * kMs;
                    } else {
                        // The port is dead or a stranger is already in place. Marking the fault
                        // undone at once keeps next_event and the ending below from acting on it.
                        f.undone = true;
                    }
                    break;
            }
        }
        if (f.done && !f.undone && now_ >= f.at + f.duration) {
            f.undone = true;
            // The owner returns only if the stranger still sits on this port. Its line goes down
            // first, then the owner is put back and powers up 20 ms later.
            if (f.kind == PortFaultKind::stranger && p.device == &stranger) {
                stranger_plugged_ = false;
                line_down(stranger, true);
                p.device = p.owner;
                p.revive_at = now_ + 20 * kMs;
            }
        }
    }
}

void World::step_devices() {
    for (Port& p : ports) {
        // The revive time alone is not enough: the host must first have closed the dead port, so a
        // slot never sees its line come back to life under it.
        if (p.revive_at >= 0 && now_ >= p.revive_at && p.open_by < 0) {
            // A device just powered up, waiting for the reset; what the dead
            // line held is gone.
            p.revive_at = -1;
            p.to_host.clear();
            p.alive = true;
            p.dying = false;
            if (p.device != nullptr) {
                p.device->out.clear();
                p.device->model.power_up(true);
                ++p.device->disturbance;
                p.device->gone = false;
            }
            // Comes after alive and the device are set up, as the table may open the port straight
            // away and port_opens asks for both.
            announce(p);
        }
        if (!p.alive || p.device == nullptr) continue;
        Device& d = *p.device;
        d.model.tick(at(now_));
        // A hang-up or replug waits until everything queued has gone out, so the bytes before it
        // still reach the host.
        if (d.out.empty()) {
            switch (d.model.take_line_event()) {
                case DeviceModel::LineEvent::none: break;
                case DeviceModel::LineEvent::hang_up: line_down(d, false); continue;
                case DeviceModel::LineEvent::replug: line_down(d, true); continue;
            }
        }
        const int backlog = static_cast<int>(p.to_host.size()) / kFrameBytes;
        if (d.out.empty() && d.model.may_stream() && at(now_) >= d.model.next_frame_due() && backlog < kUnreadFrames) {
            // Streams no more than fills the backlog up to its limit: with 3 whole frames unread,
            // the device may add kUnreadFrames - 3.
            d.model.stream(at(now_), kUnreadFrames - backlog);
        }
        unsigned char bytes[4096];
        bool hang_up = false;
        const std::size_t n = d.out.take(at(now_), bytes, sizeof bytes, [&](const Piece& piece) {
            if (piece.has_block) {
                Block b;
                std::memcpy(b.bytes.data(), piece.block.plaintext, 32);
                // A block equal to one sent before (a repeat) keeps the first's
                // place. A shaped block counts as faulty where the host can
                // tell: a run of identical bytes, or the repeat of a block it
                // could have received.
                const bool faulty = piece.block.faulty && has_run(b.bytes);
                // Places count from 1, so the first block of a device gets 1. The map is shared by
                // all devices, and emplace leaves an existing entry as it was.
                if (!emitted_.emplace(b, Emitted{d.id_, d.emitted + 1, d.disturbance, faulty, piece.block.faulty}).second) {
                    ++d.disturbance;  // a repeat: the first keeps its place
                }
                // A repeat counts as well, so the places of the blocks after it move on by one.
                ++d.emitted;
            } else {
                ++d.disturbance;
                if (!d.listed) d.frame_sent = true;
            }
            if (piece.hang_up_after) {
                hang_up = true;
                return false;
            }
            return true;
        });
        // The bytes are delivered before the line goes down, so the piece that ends in a hang-up
        // can still be read.
        p.to_host.append(reinterpret_cast<const char*>(bytes), n);
        if (hang_up) line_down(d, false);
    }
}

void World::step_host() {
    for (Port& p : ports) {
        const int slot = p.open_by;
        if (slot < 0) continue;
        unsigned char bytes[kFrameBytes];
        // Checked again on every pass, because on_bytes can make the table close the port, or
        // purge it and so empty to_host.
        while (!p.to_host.empty() && p.open_by == slot && table.port_open(slot)) {
            const std::size_t n = std::min<std::size_t>(p.to_host.size(), table.read_room(slot));
            // The table gets a copy, since a purge during on_bytes would clear the string being
            // read. The buffer holds one frame, so read_room must not exceed kFrameBytes.
            std::memcpy(bytes, p.to_host.data(), n);
            const unsigned int taken = table.on_bytes(slot, bytes, static_cast<unsigned int>(n), now_ms());
            p.to_host.erase(0, std::min<std::size_t>(taken, n));
            if (p.to_host.empty() && p.device != nullptr && p.device->frame_sent) p.device->frame_seen = true;
        }
        // The failure is reported only when all bytes are read, as a real port hands over what it
        // had received before the error.
        if (p.dying && p.to_host.empty() && p.open_by == slot) table.on_port_failed(slot, now_ms());
    }
}

void World::finish_writes() {
    for (Port& p : ports) {
        if (!p.write_pending || p.open_by < 0) continue;
        const int slot = p.open_by;
        if (p.write_failed || !p.alive) {
            // Cleared before the table is told, so a write it starts from the callback is not
            // wiped out afterwards.
            p.write_pending = false;
            p.pending_write.clear();
            table.on_write_failed(slot, now_ms());
            continue;
        }
        if (now_ < p.writes_blocked_until) continue;
        std::vector<unsigned char> bytes;
        // The bytes are moved out first, so a write begun from on_write_done starts a new, empty
        // buffer.
        bytes.swap(p.pending_write);
        p.write_pending = false;
        if (p.device != nullptr) p.device->model.on_input(bytes.data(), bytes.size(), at(now_));
        table.on_write_done(slot);
    }
}

Result World::run() {
    nonce_random.seed(seed_ ^ 0x5eed);
    build();
    result_.devices = static_cast<int>(ports.size());
    emitted_.reserve(1 << 14);
    // The reference and the conditioner must start with the same mode and minimum, or their blocks
    // could not agree.
    reference_.start(mode_, mix_min_);
    conditioner_->start(mode_, mix_min_);
    // Set before the table begins, because observe_try gets no pointer to its world and finds it
    // only here.
    current_world = this;
    table.set_scan(announcing_ ? kAnnouncingScanMs : 0, observe_try);
    table.log().set_frames_wanted(vnak_log_fptr != nullptr);
    table.begin(settings_, driver_, blocks_, now_ms());
    write_log();
    Micros served_since = -1;
    while (result_.ok) {
        now_ = next_event();
        if (now_ > fault_end_ + kLivenessBound) break;
        // The order within a step matters: port faults first, then the devices send, the host
        // reads and writes complete. A line that goes down this step can thus be reported in the
        // same step.
        port_faults();
        if (!quiet_ && now_ >= fault_end_) clear_faults();
        step_devices();
        step_host();
        finish_writes();
        table.on_time(now_ms());
        // Run again because on_time can start writes or breaks of its own; without it those would
        // wait for the next step.
        finish_writes();
        write_log();
        check_pool();
        check_ports();
        if (quiet_ && (all_served_after_quiet() || !settings_.watching)) {
            // Set once, at the first step where all serve, and not moved later. Without watching,
            // the half second starts as soon as the faults have ended.
            if (served_since < 0) served_since = now_;
            if (now_ - served_since > 500 * kMs) break;  // and half a second of serving
        }
    }
    // The later checks run only if nothing failed before.
    if (result_.ok) check_liveness();
    if (result_.ok && write_stall_) check_write_stall();
    table.end();
    write_log();
    for (const Port& p : ports) {
        if (p.open_by >= 0) fail("a port is still open after the end of the connection");
    }
    // Blocks sent divided by the rate: 400 blocks at 200 a second count as 2 s.
    for (const auto& d : devices_) result_.device_seconds += static_cast<double>(d->emitted) / d->config.rate;
    result_.pool_blocks_made = reference_.made_count();
    result_.condition = static_cast<int>(mode_);
    // From here observe_try ignores calls, so none can reach a world that is about to be
    // destroyed.
    current_world = nullptr;
    return result_;
}

void observe_try(const char* name, PortTry result, TrySource source, std::int64_t) {
    if (current_world != nullptr) current_world->tried(name, result, source);
}

}  // namespace world

using world::World;
using world::NamedProbability;
using world::kProbabilities;

std::string probabilities() {
    std::string text;
    for (const NamedProbability& named : kProbabilities) {
        char item[64];
        std::snprintf(item, sizeof item, "%s%s %.2f", text.empty() ? "" : ", ", named.name, named.p);
        text += item;
    }
    return text;
}

Result run(std::uint64_t seed) {
    World world(seed, false);
    return world.run();
}

Result run_write_stall() {
    // The schedule is fixed; the seed of 1 only settles the serials, keys and nonces, so that each
    // run is the same.
    World world(1, true);
    return world.run();
}

}  // namespace sim
