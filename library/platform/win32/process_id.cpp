// The process id on Windows.
#include "platform/process_id.h"

#include <windows.h>

namespace platform {

std::int64_t process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace platform
