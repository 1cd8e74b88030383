// The event loop's reactions to ports that the system announces. A port that
// appears gets a retry entry: tried at once, and while it cannot be opened
// again after 10, 20, 40 ... ms, the last try 1 s after it appeared. An
// entry ends when the port opens (or is already served, or is backing off
// after a failed handshake, which the scan then retries). A port that
// vanishes loses its entry and its backoff, so that the next device plugged
// into it is tried at once.
//
// With VORNAK_PORTS the listed names are watched; without it every port that
// enumeration finds is a candidate, and an announced port is tried when
// enumeration lists it as a device of the family.
#include "device/hotplug.h"

#include <cstring>
#include <mutex>
#include <new>

#include "device/device.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxRetries = 32;
constexpr int kFirstRetryMs = 10;
constexpr int kRetryWindowMs = 1000;
constexpr int kTakeBatch = 16;

struct Retry {
    char name[kMaxPortNameLength + 1];
    std::int64_t appeared_ms;
    std::int64_t next_ms;
    int delay_ms;
};

struct State {
    bool running;
    bool listed_mode;
    Retry retries[kMaxRetries];
    char listed[kMaxDevices * 3][kMaxPortNameLength + 1];
    int listed_count;
};

State state;
HotplugTestHooks hooks;
HotplugTestHooks active_hooks;  // as taken at hotplug_start

// Announcements handed in by a test, taken with the system's.
std::mutex injected_mutex;
platform::PortChange injected[8];
int injected_count;

Retry* retry_of(const char* name) {
    for (Retry& retry : state.retries) {
        if (retry.name[0] != '\0' && std::strcmp(retry.name, name) == 0) return &retry;
    }
    return nullptr;
}

// A new entry for `name`, due now (an entry it already has starts over).
void schedule(const char* name, std::int64_t now) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > static_cast<std::size_t>(kMaxPortNameLength))
        return;
    Retry* retry = retry_of(name);
    if (retry == nullptr) {
        for (Retry& candidate : state.retries) {
            if (candidate.name[0] == '\0') {
                retry = &candidate;
                break;
            }
        }
    }
    if (retry == nullptr) return;  // full: the scan finds the port
    std::memset(retry->name, 0, sizeof retry->name);
    std::strcpy(retry->name, name);
    retry->appeared_ms = now;
    retry->next_ms = now;
    retry->delay_ms = kFirstRetryMs;
}

void drop(Retry& retry) { std::memset(&retry, 0, sizeof retry); }

bool is_listed(const char* name) {
    for (int i = 0; i < state.listed_count; ++i) {
        if (std::strcmp(state.listed[i], name) == 0) return true;
    }
    return false;
}

struct EnumerationMatch {
    const char* wanted;  // null: every candidate
    std::int64_t now;
};

void schedule_candidate(const char* interface_path, const char* port_name, void* context) {
    const auto* match = static_cast<const EnumerationMatch*>(context);
    if (interface_path == nullptr || port_name == nullptr ||
        std::strstr(interface_path, kHardwareIdText) == nullptr) {
        return;
    }
    if (match->wanted == nullptr || std::strcmp(match->wanted, port_name) == 0) schedule(port_name, match->now);
}

// A port appeared (name) or something changed (null): the candidates it
// concerns get an entry.
void appeared(const char* name, std::int64_t now) {
    if (state.listed_mode) {
        if (name != nullptr) {
            if (is_listed(name)) schedule(name, now);
            return;
        }
        for (int i = 0; i < state.listed_count; ++i) schedule(state.listed[i], now);
        return;
    }
    EnumerationMatch match{name, now};
    platform::enumerate_candidates(schedule_candidate, &match);
}

void vanished(const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    if (Retry* retry = retry_of(name)) drop(*retry);
    link_forget_port_failures(name);
}

void react_to(const platform::PortChange& change, std::int64_t now) {
    switch (change.kind) {
        case platform::PortChange::appeared: appeared(change.name, now); break;
        case platform::PortChange::vanished: vanished(change.name); break;
        case platform::PortChange::rescan: appeared(nullptr, now); break;
    }
}

void take_announcements(std::int64_t now) {
    platform::PortChange changes[kTakeBatch];
    {
        std::lock_guard<std::mutex> guard(injected_mutex);
        for (int i = 0; i < injected_count; ++i) react_to(injected[i], now);
        injected_count = 0;
    }
    for (;;) {
        const int count = platform::watcher_take(changes, kTakeBatch);
        for (int i = 0; i < count; ++i) react_to(changes[i], now);
        if (count < kTakeBatch) return;
    }
}

void run_due_tries(std::int64_t now) {
    for (Retry& retry : state.retries) {
        if (retry.name[0] == '\0' || now < retry.next_ms) continue;
        const bool first = retry.next_ms == retry.appeared_ms;
        const PortTry result = link_try_port(retry.name, now);
        hotplug_note_try(retry.name, result, first ? TrySource::announcement : TrySource::retry, now);
        if (result != PortTry::not_opened && result != PortTry::no_slot) {
            drop(retry);
            continue;
        }
        const std::int64_t last = retry.appeared_ms + kRetryWindowMs;
        if (now >= last) {
            drop(retry);  // the scan goes on looking for it
            continue;
        }
        retry.next_ms = now + retry.delay_ms < last ? now + retry.delay_ms : last;
        retry.delay_ms *= 2;
    }
}

}  // namespace

void hotplug_set_test_hooks(const HotplugTestHooks& new_hooks) { hooks = new_hooks; }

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

void hotplug_note_try(const char* name, PortTry result, TrySource source, std::int64_t now) {
    if (active_hooks.observer != nullptr) active_hooks.observer(name, result, source, now);
}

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

void hotplug_react(std::int64_t now, bool connecting, bool woken) {
    if (!state.running) return;
    if (woken) take_announcements(now);  // news comes with a wake-up only
    if (connecting) return;
    const std::int64_t due = hotplug_next_due_ms();
    if (due != 0 && now >= due) run_due_tries(now);
}

std::int64_t hotplug_next_due_ms() {
    std::int64_t earliest = 0;
    for (const Retry& retry : state.retries) {
        if (retry.name[0] != '\0' && (earliest == 0 || retry.next_ms < earliest)) earliest = retry.next_ms;
    }
    return earliest;
}
