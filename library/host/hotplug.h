// Hot-plug by events: the event loop learns of ports from the system's
// announcements (platform::watcher_*) and hands them to the device table,
// which tries a port that appears at once, then again after 10, 20, 40 ...
// ms while the port cannot be opened yet (udev may still be setting up its
// permissions), up to 1 s after it appeared (DeviceTable::on_port_announced). The scan once a second stays as the net under it all: it is all
// there is where the system announces nothing, and it retries ports whose
// handshake failed once their backoff has passed.
#ifndef VORNAK_DEVICE_HOTPLUG_H
#define VORNAK_DEVICE_HOTPLUG_H

#include <cstdint>

#include "core/device_table.h"
#include "platform/platform.h"

// Starts the watcher for the listed names (count 0: every port enumeration
// finds); the loop calls it once its wait is set up.
void hotplug_start(const char* const* listed, int count);
void hotplug_stop();
// The child of a fork: the watcher let go of (platform::abandon_watcher),
// nothing scheduled.
void hotplug_forget();
// After a wait that was woken: the announcements taken and handed to the
// table (ports that appeared and vanished).
void hotplug_take(DeviceTable& table, std::int64_t now);
// The scan's interval (1 s unless a test changed it: tests/support/library_hooks.h).
int hotplug_scan_interval_ms();
// Who hears of every try, whatever its source (the test observer; null: nobody).
DeviceTable::TryObserver hotplug_try_observer();

#endif
