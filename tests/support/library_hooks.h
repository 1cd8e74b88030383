// The library's seams for tests: internal functions, never exported and
// declared nowhere in the library's own headers, that make the library
// behave as a test needs (no announcements, a faster scan, devices that
// enumeration presents, a failing OS generator, another default daemon
// address, a thread-slot counter near its wrap, forks told by the process
// id, Windows waits and cancels). Each is defined next to
// the code it changes.
#ifndef VORNAK_TEST_LIBRARY_HOOKS_H
#define VORNAK_TEST_LIBRARY_HOOKS_H

#include <cstddef>
#include <cstdint>

#include "host/hotplug.h"
#include "platform/platform.h"

// Hot-plug (device/hotplug.cpp). Applies from the next vnak_connect; all
// zero restores the usual behaviour.
struct HotplugTestHooks {
    bool announcements_off;  // as if the system announced nothing
    int scan_interval_ms;    // 0: the usual 1 s
    DeviceTable::TryObserver observer;
};
void hotplug_set_test_hooks(bool announcements_off, int scan_interval_ms, DeviceTable::TryObserver observer);
inline void hotplug_set_test_hooks(const HotplugTestHooks& hooks) {
    hotplug_set_test_hooks(hooks.announcements_off, hooks.scan_interval_ms, hooks.observer);
}
// Hands the running loop an announcement as if the system had made it (for
// announcements that a test cannot make the system send, such as a kernel
// uevent of a USB tty) and wakes the loop.
void hotplug_inject_for_tests(const platform::PortChange& change);

// The pool (pool.cpp): sets whose turn it is to get a take slot, e.g. to
// just below the counter's wrap.
void set_take_slot_turn(unsigned turn);

namespace platform {

// While set, enumerate_candidates calls this instead of asking the system
// (to present devices that enumeration would find).
using EnumerationHook = bool (*)(VisitCandidate visit, void* context);
void set_enumeration_hook(EnumerationHook hook);

// While set, random_fill calls this instead of the OS generator (to make it
// fail).
using RandomFillHook = bool (*)(unsigned char* out, std::size_t count);
void set_random_fill_hook(RandomFillHook hook);

// While set (not null), default_daemon_address returns this address
// instead, so that a test can stand a daemon there.
void set_default_daemon_address(const char* address);

// Forks are told by the process id instead of the page, as where the kernel
// lacks the advice; before the first watch_forks() (does nothing on
// Windows).
void set_fork_watch_by_process_id();

// Windows only (defined by platform/win32/link.cpp): sets where the next
// wait starts taking the links in turn (e.g. to just below a counter's wrap);
// while set, cancelling an operation does nothing and the wait for it to
// settle gives up at once, as with a port whose driver ignores cancellation.
void set_wait_rotation(unsigned rotation);
void set_cancel_ignored(bool ignored);

}  // namespace platform

#endif
