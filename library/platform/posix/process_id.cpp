// The process id on POSIX.
#include "platform/process_id.h"

#include <unistd.h>

namespace platform {

std::int64_t process_id() { return static_cast<std::int64_t>(getpid()); }

}  // namespace platform
