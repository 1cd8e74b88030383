// The event loop: one thread serves every device. It brings up the devices
// that vnak_connect finds, all side by side, then streams, re-keys and
// recovers them, and (unless VORNAK_HOTPLUG is "0") looks for the ports of
// lost devices and for listed devices plugged in later: as the system
// announces them (hotplug.cpp), and once a second.
//
// Candidates are the platform's enumeration of USB serial ports whose
// interface path carries the family's hardware-ID text, or, when
// VORNAK_PORTS is set and not empty, that list of port names separated by
// ";" (e.g. "pts/7;pts/9" or "COM7;COM9"), each taken as a device of the
// family. During connect they take the device slots from 0 upwards in that
// order.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device/device.h"
#include "device/hotplug.h"
#include "diagnostics.h"
#include "pool.h"
#include "settings.h"
#include "status.h"

namespace {

constexpr int kMaxCandidates = 64;
constexpr int kMaxBackoffEntries = 32;
constexpr int kInitialPortBackoffMs = 1000;

struct PortName {
    char text[kMaxPortNameLength + 1];
};

struct Candidates {
    PortName names[kMaxCandidates];
    int count;
};

// Ports on which a device failed to come up, and when to try them again.
struct PortBackoff {
    char name[kMaxPortNameLength + 1];
    std::int64_t next_ms;
    int delay_ms;
};

struct Loop {
    void* thread;
    std::atomic<int> stop;
    bool watching;
    // The connect phase: candidates still to start, and the result.
    Candidates pending;
    int next_pending;
    bool connecting;
    std::mutex connect_mutex;
    std::condition_variable connect_done_signal;
    bool connect_done;
    int connect_result;
    std::int64_t next_scan_ms;
    bool pool_reset_pending;  // the pool is emptied when the first device comes through
    PortBackoff backoffs[kMaxBackoffEntries];
    bool wait_failure_reported;
};

Loop loop;

void add_candidate(Candidates& out, const char* name, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(kMaxPortNameLength) ||
        out.count >= kMaxCandidates) {
        return;
    }
    for (int i = 0; i < out.count; ++i) {
        if (std::strlen(out.names[i].text) == length &&
            std::memcmp(out.names[i].text, name, length) == 0) {
            return;  // each port once
        }
    }
    PortName& entry = out.names[out.count++];
    std::memset(entry.text, 0, sizeof entry.text);
    std::memcpy(entry.text, name, length);
}

void visit_candidate(const char* interface_path, const char* port_name, void* context) {
    if (interface_path == nullptr || std::strstr(interface_path, kHardwareIdText) == nullptr) return;
    if (port_name == nullptr) return;
    add_candidate(*static_cast<Candidates*>(context), port_name, std::strlen(port_name));
}

void collect_candidates(Candidates& out) {
    out.count = 0;
    const char* const listed = std::getenv("VORNAK_PORTS");
    if (listed == nullptr || *listed == '\0') {
        platform::enumerate_candidates(visit_candidate, &out);
        return;
    }
    const char* p = listed;
    for (;;) {
        const char* end = std::strchr(p, ';');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        add_candidate(out, p, length);
        if (end == nullptr) break;
        p = end + 1;
    }
}

int free_slot() {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (g_devices[i].phase == Phase::free) return i;
    }
    return -1;
}

int slot_of_port(const char* name) {
    for (int i = 0; i < kMaxDevices; ++i) {
        if (g_devices[i].phase != Phase::free && std::strcmp(g_devices[i].port_name, name) == 0) {
            return i;
        }
    }
    return -1;
}

PortBackoff* backoff_of(const char* name) {
    for (PortBackoff& entry : loop.backoffs) {
        if (entry.name[0] != '\0' && std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

bool port_may_be_tried(const char* name, std::int64_t now) {
    const PortBackoff* entry = backoff_of(name);
    return entry == nullptr || now >= entry->next_ms;
}

// Starts the candidates of the connect phase while slots are free.
void start_pending(std::int64_t now) {
    while (loop.next_pending < loop.pending.count) {
        const int slot = free_slot();
        if (slot < 0) return;
        const char* name = loop.pending.names[loop.next_pending++].text;
        device_start(slot, name, Purpose::connect, now);  // a port that does not open is skipped
    }
}

void finish_connect_phase_if_done() {
    if (!loop.connecting) return;
    for (const DeviceRecord& device : g_devices) {
        if (device_connecting(device)) return;
    }
    // Candidates left over once every slot is taken are not opened.
    if (loop.next_pending < loop.pending.count && free_slot() >= 0) return;
    int connected = 0;
    for (const DeviceRecord& device : g_devices) {
        if (device.phase != Phase::free && device.connected) ++connected;
    }
    loop.connecting = false;
    std::lock_guard<std::mutex> guard(loop.connect_mutex);
    loop.connect_result = connected;
    loop.connect_done = true;
    loop.connect_done_signal.notify_all();
}

// Looks for the ports of lost devices and for new listed devices.
void scan(std::int64_t now) {
    Candidates found;
    collect_candidates(found);
    for (int k = 0; k < found.count; ++k) {
        const char* name = found.names[k].text;
        hotplug_note_try(name, link_try_port(name, now), TrySource::scan, now);
    }
}

int wait_timeout(std::int64_t now) {
    std::int64_t earliest = 0;
    for (const DeviceRecord& device : g_devices) {
        if (device.phase != Phase::free && device.deadline_ms != 0 &&
            (earliest == 0 || device.deadline_ms < earliest)) {
            earliest = device.deadline_ms;
        }
    }
    if (loop.watching && !loop.connecting && (earliest == 0 || loop.next_scan_ms < earliest)) {
        earliest = loop.next_scan_ms;
    }
    const std::int64_t try_due = hotplug_next_due_ms();
    if (loop.watching && !loop.connecting && try_due != 0 && try_due < earliest) earliest = try_due;
    if (earliest == 0) return -1;
    return earliest > now ? static_cast<int>(earliest - now) : 0;
}

// Announcements of the listed ports, or of every port when none are listed.
void start_watcher() {
    const char* const listed = std::getenv("VORNAK_PORTS");
    const char* names[kMaxCandidates];
    int count = 0;
    if (listed != nullptr && *listed != '\0') {
        for (; count < loop.pending.count; ++count) names[count] = loop.pending.names[count].text;
    }
    hotplug_start(names, count);
}

unsigned int loop_main(void* /*argument*/) {
    platform::Link* links[kMaxDevices];
    for (int i = 0; i < kMaxDevices; ++i) links[i] = &g_devices[i].link;

    std::int64_t now = platform::monotonic_ms();
    collect_candidates(loop.pending);
    loop.next_pending = 0;
    if (loop.watching) start_watcher();
    loop.next_scan_ms = now + hotplug_scan_interval_ms();
    start_pending(now);
    finish_connect_phase_if_done();

    while (loop.stop.load() == 0) {
        int ready[kMaxDevices];
        bool woken = false;
        const int count = platform::wait_links(links, kMaxDevices, wait_timeout(now), ready,
                                               kMaxDevices, &woken);
        if (woken) platform::reset_wake();
        if (loop.stop.load() != 0) break;
        now = platform::monotonic_ms();
        if (count == platform::kWaitFailed) {
            if (!loop.wait_failure_reported) {
                log_message("vornak", "Waiting for device frames failed");
                loop.wait_failure_reported = true;
            }
            platform::sleep_ms(10);  // never spin
            continue;
        }
        // Each ready device gets one read, in the order the wait reports
        // them, so that a flooding device cannot starve the others.
        for (int k = 0; k < count; ++k) device_on_ready(ready[k], now);
        for (int i = 0; i < kMaxDevices; ++i) {
            DeviceRecord& device = g_devices[i];
            if (device.phase != Phase::free && device.deadline_ms != 0 && now >= device.deadline_ms) {
                device_on_deadline(i, now);
            }
        }
        if (loop.connecting) {
            start_pending(now);
            finish_connect_phase_if_done();
        } else if (loop.watching && now >= loop.next_scan_ms) {
            scan(now);
            loop.next_scan_ms = now + hotplug_scan_interval_ms();
        }
        if (loop.watching) hotplug_react(now, loop.connecting, woken);
    }
    hotplug_stop();
    return 0;
}

void stop_loop() {
    loop.stop.store(1);
    platform::wake();
    if (loop.thread != nullptr) {
        platform::join_thread(loop.thread);
        loop.thread = nullptr;
    }
    for (int i = 0; i < kMaxDevices; ++i) device_release(i);
    platform::loop_close();
}

}  // namespace

bool link_watching() { return loop.watching; }

PortTry link_try_port(const char* name, std::int64_t now) {
    const int slot = slot_of_port(name);
    if (slot >= 0) {
        if (g_devices[slot].phase != Phase::lost) return PortTry::in_use;
        return device_start(slot, name, Purpose::recover, now) ? PortTry::started : PortTry::not_opened;
    }
    if (!port_may_be_tried(name, now)) return PortTry::held_back;
    const int free = free_slot();
    if (free < 0) return PortTry::no_slot;
    return device_start(free, name, Purpose::hot_add, now) ? PortTry::started : PortTry::not_opened;
}

void link_forget_port_failures(const char* name) {
    if (PortBackoff* entry = backoff_of(name)) std::memset(entry, 0, sizeof *entry);
}

void link_note_failure(const char* port_name) {
    const std::int64_t now = platform::monotonic_ms();
    PortBackoff* entry = backoff_of(port_name);
    if (entry == nullptr) {
        for (PortBackoff& candidate : loop.backoffs) {
            if (candidate.name[0] == '\0') {
                entry = &candidate;
                break;
            }
        }
        if (entry == nullptr) entry = &loop.backoffs[0];
        std::memset(entry->name, 0, sizeof entry->name);
        std::strncpy(entry->name, port_name, kMaxPortNameLength);
        entry->delay_ms = kInitialPortBackoffMs;
    } else {
        entry->delay_ms = entry->delay_ms * 2 > kMaxBackoffMs ? kMaxBackoffMs : entry->delay_ms * 2;
    }
    entry->next_ms = now + entry->delay_ms;
}

void link_note_connected(int index) {
    DeviceRecord& device = g_devices[index];
    if (loop.pool_reset_pending) {
        // Bytes of an earlier connection are dropped once this one has a
        // device; a connect that finds none leaves the pool as it was.
        pool_reset();
        loop.pool_reset_pending = false;
    }
    if (PortBackoff* entry = backoff_of(device.port_name)) std::memset(entry, 0, sizeof *entry);
    // The same listed device found on another port replaces a lost slot.
    for (int i = 0; i < kMaxDevices; ++i) {
        DeviceRecord& other = g_devices[i];
        if (i != index && other.key_list_index == device.key_list_index &&
            (other.phase == Phase::lost || other.phase == Phase::backoff)) {
            device_release(i);
        }
    }
}

int link_connect() {
    loop.watching = g_settings.watch_devices;
    loop.stop.store(0);
    loop.connecting = true;
    loop.connect_done = false;
    loop.connect_result = 0;
    loop.wait_failure_reported = false;
    loop.pool_reset_pending = true;
    std::memset(loop.backoffs, 0, sizeof loop.backoffs);
    for (int i = 0; i < kMaxDevices; ++i) device_release(i);
    if (!platform::loop_init()) {
        log_message("vornak", "Unable to start the reader thread");
        return 0;
    }
    platform::reset_wake();
    loop.thread = platform::start_thread(loop_main, nullptr);
    if (loop.thread == nullptr) {
        log_message("vornak", "Unable to start the reader thread");
        platform::loop_close();
        return 0;
    }
    int result = 0;
    {
        std::unique_lock<std::mutex> lock(loop.connect_mutex);
        loop.connect_done_signal.wait(lock, [] { return loop.connect_done; });
        result = loop.connect_result;
    }
    // With nothing connected and nothing to watch for, the loop has no work.
    if (result == 0 && !(loop.watching && g_key_list.count > 0)) stop_loop();
    return result;
}

void link_disconnect() {
    stop_loop();
    g_key_list.wipe();
}
