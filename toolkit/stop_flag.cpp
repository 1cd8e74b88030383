// The programs' stop request.
#include "stop_flag.h"

namespace toolkit {

std::atomic<int> g_stop_requested{0};

}  // namespace toolkit
