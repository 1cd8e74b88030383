// Hot-plug by events: the event loop learns of ports from the system's
// announcements (platform::watcher_*) and tries a port that appears at once,
// then again after 10, 20, 40 ... ms while the port cannot be opened yet
// (udev may still be setting up its permissions), up to 1 s after it
// appeared. The scan once a second stays as the net under it all: it is all
// there is where the system announces nothing, and it retries ports whose
// handshake failed once their backoff has passed.
#ifndef VORNAK_DEVICE_HOTPLUG_H
#define VORNAK_DEVICE_HOTPLUG_H

#include <cstdint>

#include "device/device_table.h"
#include "platform/platform.h"

// Where a try came from (tests watch this).
enum class TrySource : std::uint8_t { scan, announcement, retry };

// ---- Kept by the event loop (event_loop.cpp) ----------------------------------

// One try of candidate port `name`: a lost device's slot is reopened, else a
// free slot brings a new device up, unless the port is backing off.
PortTry link_try_port(const char* name, std::int64_t now);
// The port is gone: a handshake that failed on it no longer holds the next
// device plugged into it back.
void link_forget_port_failures(const char* name);

// ---- The reactions (hotplug.cpp) ------------------------------------------------

// Starts the watcher for the listed names (count 0: every port enumeration
// finds); the loop calls it once its wait is set up.
void hotplug_start(const char* const* listed, int count);
void hotplug_stop();
// The child of a fork: the watcher let go of (platform::abandon_watcher),
// nothing scheduled.
void hotplug_forget();
// After every wait: takes the announcements when the wait was woken, and
// runs the tries that are due. While `connecting`, tries wait for the
// connect phase to end.
void hotplug_react(std::int64_t now, bool connecting, bool woken);
// The earliest time a try is due, 0 when none.
std::int64_t hotplug_next_due_ms();
// The scan's interval (1 s unless a test changed it).
int hotplug_scan_interval_ms();
// Every try, whatever its source, for the test observer.
void hotplug_note_try(const char* name, PortTry result, TrySource source, std::int64_t now);

// ---- Tests only (internal to the library, never exported) -----------------------

struct HotplugTestHooks {
    bool announcements_off;  // as if the system announced nothing
    int scan_interval_ms;    // 0: the usual 1 s
    void (*observer)(const char* name, PortTry result, TrySource source, std::int64_t now);
};
// Applies from the next vnak_connect; all zero restores the usual behaviour.
void hotplug_set_test_hooks(const HotplugTestHooks& hooks);
// Hands the running loop an announcement as if the system had made it (for
// announcements that a test cannot make the system send, such as a kernel
// uevent of a USB tty) and wakes the loop.
void hotplug_inject_for_tests(const platform::PortChange& change);

#endif
