// Internals of the Win32 backend shared between its source files.
#ifndef VORNAK_WIN32_PLATFORM_H
#define VORNAK_WIN32_PLATFORM_H

#include <windows.h>

#include "platform/platform.h"

namespace platform {

// The accessors below reinterpret these fields in place, so a field smaller than an OVERLAPPED
// would let the system write past it into its neighbours.
static_assert(sizeof(OVERLAPPED) == sizeof(Link{}.overlapped),
              "Link::overlapped must be exactly one OVERLAPPED");
static_assert(alignof(OVERLAPPED) <= alignof(Link),
              "Link::overlapped is not aligned for an OVERLAPPED");
static_assert(sizeof(OVERLAPPED) == sizeof(Link{}.write_overlapped),
              "Link::write_overlapped must be exactly one OVERLAPPED");
static_assert(sizeof(HANDLE) == sizeof(void*), "handles are kept as void*");

// Points into the link itself, so the link must neither move nor be destroyed while an operation
// started with this pointer is pending.
inline OVERLAPPED* overlapped_of(Link& link) {
    return reinterpret_cast<OVERLAPPED*>(link.overlapped);
}
// Kept apart from the record above because one OVERLAPPED can serve only one pending operation at
// a time.
inline OVERLAPPED* write_overlapped_of(Link& link) {
    return reinterpret_cast<OVERLAPPED*>(link.write_overlapped);
}
// Yields the stored handle, not a duplicate: closing the result leaves the link's field stale.
inline HANDLE port_of(const Link& link) { return static_cast<HANDLE>(link.port); }
inline HANDLE event_of(const Link& link) { return static_cast<HANDLE>(link.event); }

}  // namespace platform

#endif
