// The programs' stop request: set by the stop signals (SIGINT, SIGTERM, the
// console's Ctrl-C), looked at by every wait, which then ends soon after.
#ifndef VORNAK_TOOLKIT_STOP_FLAG_H
#define VORNAK_TOOLKIT_STOP_FLAG_H

#include <atomic>

namespace toolkit {

// An atomic rather than a volatile sig_atomic_t: threads other than the one
// that takes the signal read it (the daemon's), and a lock-free atomic is
// safe to store from a signal handler.
extern std::atomic<int> g_stop_requested;
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is stored from a signal handler");

}  // namespace toolkit

#endif
