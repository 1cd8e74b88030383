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

}  // namespace platform

#endif
