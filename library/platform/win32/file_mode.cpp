// File permissions on Windows: access is governed by ACLs, not mode bits, so
// no file is reported as readable by others.
#include "platform/platform.h"

namespace platform {

bool file_readable_by_others(const char*) { return false; }

}  // namespace platform
