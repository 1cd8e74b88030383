// Windows has no fork: nothing is ever inherited by a copy of the process
// (platform.h, "Forks").
#include "platform/platform.h"

namespace platform {

std::atomic<std::atomic<unsigned>*> g_fork_marker{nullptr};
bool g_fork_marker_exact = true;

void watch_forks(ForkHandler /*handler*/) {}

void answer_forks_at_once() {}

bool answer_fork_if_child() { return false; }

void set_fork_watch_by_process_id() {}

void abandon_link(Link& link) { close_link(link); }

void abandon_loop() { loop_close(); }

void abandon_watcher() { watcher_stop(); }

void abandon_thread(void* /*thread*/) {}

}  // namespace platform
