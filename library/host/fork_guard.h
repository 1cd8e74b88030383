// The library's answer to fork(): the child forgets everything it inherited
// before it serves a byte, so that no byte the parent has served or may serve
// comes out of the child too.
//
// What the child forgets (fork_guard.cpp, at its one thread): the pool's
// bytes, what waits in the conditioner, the cached bits of the ranged draw,
// every machine (held blocks, the health tests' hold, keys), the key list,
// the event loop (its thread does not exist in the child: the ports, the
// wait set and the hot-plug watcher are let go of without touching the
// parent's), and the daemon connection (a client opens one of its own at its
// first request). The child is then not connected: device-only draws fail
// until it connects (in client mode they come from its own connection).
//
// Which forks are caught: platform.h, "Forks" (every fork at the child's
// next call; once the local link is made, the C library's fork also by its
// atfork handler, before fork() returns: the pool, the machines' keys and
// the key list do not outlive the fork in a child that never calls the
// library again; a client of vornakd holds none of them).
#ifndef VORNAK_FORK_GUARD_H
#define VORNAK_FORK_GUARD_H

#include <atomic>

#include "platform/platform.h"

// From now on every child of this process forgets what it inherited.
// Idempotent; vnak_connect and every front door with a buffer call it before
// they hold a byte.
void fork_guard_arm();
// As fork_guard_arm, and the child of the C library's fork forgets before
// fork() returns there: at a local connect, before the link holds anything.
void fork_guard_arm_local();
// At the start of every draw (and connect, disconnect, status): a child that
// has not yet forgotten forgets now.
inline void fork_guard_check() { platform::check_fork(); }
// Changes in the child of every fork (after the check above): a buffer above
// the pool that keeps the generation it was filled in drops its bytes when
// the number is another.
extern std::atomic<unsigned> g_fork_generation;
inline unsigned fork_generation() {
    platform::check_fork();
    return g_fork_generation.load(std::memory_order_relaxed);
}

// The parts of owners that have no header of their own (the others: pool.h,
// link_outputs.h, event_loop.h, daemon_client.h).
void lifecycle_forget_after_fork();  // lifecycle.cpp: not connected, its lock afresh
void int_range_forget();             // int_range.cpp: the cached bits wiped, its lock afresh

#endif
