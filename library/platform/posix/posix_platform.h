// Internals of the POSIX backend shared between its source files and its
// unit tests.
#ifndef VORNAK_POSIX_PLATFORM_H
#define VORNAK_POSIX_PLATFORM_H

#include "platform/platform.h"

namespace platform {

// enumerate_candidates over the sysfs tree mounted at `sysfs_root`
// (normally "/sys"): every tty under <root>/class/tty whose device, or one
// of the device's parents, carries USB idVendor/idProduct files.
bool enumerate_candidates_in(const char* sysfs_root, VisitCandidate visit, void* context);

// Accepts a port name only if "/dev/" + name stays inside /dev.
bool port_name_is_safe(const char* name);

// The hot-plug watcher's descriptor in the wait set of wait_links(), which
// then reports a wake-up while it is readable (after loop_init()).
bool loop_watch(int fd);
void loop_unwatch(int fd);

// Reads a kernel uevent datagram ("ACTION@DEVPATH" and NUL-separated
// KEY=VALUE fields): true for an "add" or "remove" of the tty subsystem with
// a usable DEVNAME, which is copied to `change`.
bool parse_uevent(const char* data, std::size_t length, PortChange& change);

}  // namespace platform

#endif
