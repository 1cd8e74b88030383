// The identity of the running process, for state that belongs to one
// process: a connection made before fork() must not be used by the child.
#ifndef VORNAK_PLATFORM_PROCESS_ID_H
#define VORNAK_PLATFORM_PROCESS_ID_H

#include <cstdint>

namespace platform {

// The process id (getpid, GetCurrentProcessId); a child of fork() gets
// another one than its parent.
std::int64_t process_id();

}  // namespace platform

#endif
