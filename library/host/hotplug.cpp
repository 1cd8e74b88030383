// The event loop's reactions to ports that the system announces: a port
// that appears is handed to the table (DeviceTable::on_port_announced, which
// tries it and retries it), a port that vanishes too (on_port_vanished).
//
// With VORNAK_PORTS the listed names are watched; without it every port that
// enumeration finds is a candidate, and an announced port is handed on when
// enumeration lists it as a device of the family.
#include "host/hotplug.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/family.h"
#include "core/limits.h"
#include "platform/platform.h"

namespace {

constexpr int kTakeBatch = 16;

struct State {
    bool running;
    bool listed_mode;
    char listed[kMaxDevices * 3][kMaxPortNameLength + 1];
    int listed_count;
};

// What a test set (tests/support/library_hooks.h declares the setter).
struct TestHooks {
    bool announcements_off;
    int scan_interval_ms;
    DeviceTable::TryObserver observer;
};

State state;
TestHooks hooks;
TestHooks active_hooks;  // as taken at hotplug_start

// Announcements handed in by a test, taken with the system's.
std::mutex injected_mutex;
platform::PortChange injected[8];
int injected_count;

bool is_listed(const char* name) {
    for (int i = 0; i < state.listed_count; ++i) {
        if (std::strcmp(state.listed[i], name) == 0) return true;
    }
    return false;
}

struct EnumerationMatch {
    DeviceTable* table;
    const char* wanted;  // null: every candidate
    std::int64_t now;
};

void announce_candidate(const char* interface_path, const char* port_name, void* context) {
    const auto* match = static_cast<const EnumerationMatch*>(context);
    if (port_name == nullptr || !is_family_port(interface_path)) return;
    if (match->wanted == nullptr || std::strcmp(match->wanted, port_name) == 0) {
        match->table->on_port_announced(port_name, match->now);
    }
}

// A port appeared (name) or something changed (null): the candidates it
// concerns are announced to the table.
void appeared(DeviceTable& table, const char* name, std::int64_t now) {
    if (state.listed_mode) {
        if (name != nullptr) {
            if (is_listed(name)) table.on_port_announced(name, now);
            return;
        }
        for (int i = 0; i < state.listed_count; ++i) table.on_port_announced(state.listed[i], now);
        return;
    }
    EnumerationMatch match{&table, name, now};
    platform::enumerate_candidates(announce_candidate, &match);
}

void react_to(DeviceTable& table, const platform::PortChange& change, std::int64_t now) {
    switch (change.kind) {
        case platform::PortChange::appeared: appeared(table, change.name, now); break;
        case platform::PortChange::vanished: table.on_port_vanished(change.name); break;
        case platform::PortChange::rescan: appeared(table, nullptr, now); break;
    }
}

}  // namespace

void hotplug_set_test_hooks(bool announcements_off, int scan_interval_ms, DeviceTable::TryObserver observer) {
    hooks = TestHooks{announcements_off, scan_interval_ms, observer};
}

void hotplug_inject_for_tests(const platform::PortChange& change) {
    {
        std::lock_guard<std::mutex> guard(injected_mutex);
        if (injected_count < static_cast<int>(sizeof injected / sizeof injected[0])) injected[injected_count++] = change;
    }
    platform::wake();
}

int hotplug_scan_interval_ms() {
    return active_hooks.scan_interval_ms > 0 ? active_hooks.scan_interval_ms : kScanIntervalMs;
}

DeviceTable::TryObserver hotplug_try_observer() { return active_hooks.observer; }

void hotplug_start(const char* const* listed, int count) {
    hotplug_stop();
    active_hooks = hooks;
    state.listed_mode = count > 0;
    for (int i = 0; i < count && state.listed_count < static_cast<int>(sizeof state.listed / sizeof state.listed[0]); ++i) {
        if (listed[i] == nullptr || std::strlen(listed[i]) > static_cast<std::size_t>(kMaxPortNameLength)) continue;
        std::strcpy(state.listed[state.listed_count++], listed[i]);
    }
    if (active_hooks.announcements_off) return;
    platform::watcher_start(listed, count);
    state.running = true;
}

void hotplug_stop() {
    if (state.running) platform::watcher_stop();
    std::memset(&state, 0, sizeof state);
    std::lock_guard<std::mutex> guard(injected_mutex);
    injected_count = 0;
}

void hotplug_forget() {
    if (state.running) platform::abandon_watcher();
    std::memset(&state, 0, sizeof state);
    new (&injected_mutex) std::mutex;
    injected_count = 0;
}

void hotplug_take(DeviceTable& table, std::int64_t now) {
    if (!state.running) return;
    platform::PortChange changes[kTakeBatch];
    {
        std::lock_guard<std::mutex> guard(injected_mutex);
        for (int i = 0; i < injected_count; ++i) react_to(table, injected[i], now);
        injected_count = 0;
    }
    for (;;) {
        const int count = platform::watcher_take(changes, kTakeBatch);
        for (int i = 0; i < count; ++i) react_to(table, changes[i], now);
        if (count < kTakeBatch) return;
    }
}
