// What the child of a fork forgets (fork_guard.h). Runs on the child's one
// thread, before fork() returns there or at the child's first draw: only
// wipes, plain closes of inherited descriptors and stores, and locks that
// another thread of the parent may have held are made afresh.
#include "host/fork_guard.h"

#include "host/daemon_client.h"
#include "host/event_loop.h"
#include "host/link_outputs.h"
#include "host/pool.h"

std::atomic<unsigned> g_fork_generation{0};

namespace {

void forget_inherited() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    lifecycle_forget_after_fork();
    daemon_client::forget_after_fork();
    link_forget_after_fork();
    conditioner_forget();
    int_range_forget();
    pool_forget();
}

}  // namespace

void fork_guard_arm() {
    // After the first time a load: the engines arm at every word.
    if (platform::g_fork_marker.load(std::memory_order_acquire) == nullptr) platform::watch_forks(forget_inherited);
}

void fork_guard_arm_local() {
    fork_guard_arm();
    platform::answer_forks_at_once();
}
