// Forks: the child handler, and the page the kernel clears in every child
// (platform.h, "Forks").
#include "platform/posix/posix_platform.h"

#include <atomic>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

// The marker's values: the page is clear (0) in a child that has not
// answered its fork yet; kAnswering while one thread runs the handler.
constexpr unsigned kArmed = kForkMarkerArmed;
constexpr unsigned kAnswering = 2;

pthread_once_t g_watch_once = PTHREAD_ONCE_INIT;
pthread_once_t g_at_once_once = PTHREAD_ONCE_INIT;
std::atomic<ForkHandler> g_first_handler{nullptr};  // what the first watch_forks() asked for
ForkHandler g_handler = nullptr;
// Without the kernel's page the marker is here, and the process id tells a
// child.
std::atomic<unsigned> g_fallback{0};
bool g_by_pid = false;
bool g_by_pid_asked = false;  // tests: as without the kernel's page
std::atomic<pid_t> g_armed_pid{0};

void answer() {
    if (g_handler != nullptr) g_handler();
    g_armed_pid.store(getpid(), std::memory_order_relaxed);
    g_fork_marker.load(std::memory_order_relaxed)->store(kArmed, std::memory_order_release);
}

// The atfork child handler (answer_forks_at_once): this child's one thread,
// before fork() returns.
void child_after_fork() { answer(); }

void set_up() {
    g_handler = g_first_handler.load(std::memory_order_acquire);
    std::atomic<unsigned>* marker = &g_fallback;
#if defined(MADV_WIPEONFORK)
    // One page (the kernel rounds the length up to its page size). Neither
    // sysconf() nor getpid() here where the page serves: each would map the
    // C library's pages of its process calls in every client of vornakd.
    constexpr std::size_t bytes = 4096;
    void* const memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
        // Linux 4.14 and later; elsewhere the process id tells a child.
        if (!g_by_pid_asked && madvise(memory, bytes, MADV_WIPEONFORK) == 0) {
            marker = new (memory) std::atomic<unsigned>(0);
        } else {
            munmap(memory, bytes);
        }
    }
#endif
    g_by_pid = marker == &g_fallback;
    g_fork_marker_exact = !g_by_pid;
    if (g_by_pid) g_armed_pid.store(getpid(), std::memory_order_relaxed);
    marker->store(kArmed, std::memory_order_relaxed);
    g_fork_marker.store(marker, std::memory_order_release);
}

void register_child_handler() { pthread_atfork(nullptr, nullptr, child_after_fork); }

}  // namespace

std::atomic<std::atomic<unsigned>*> g_fork_marker{nullptr};
bool g_fork_marker_exact = true;

void set_fork_watch_by_process_id() { g_by_pid_asked = true; }

void watch_forks(ForkHandler handler) {
    ForkHandler none = nullptr;
    g_first_handler.compare_exchange_strong(none, handler, std::memory_order_acq_rel);
    pthread_once(&g_watch_once, set_up);
}

void answer_forks_at_once() {
    if (g_fork_marker.load(std::memory_order_acquire) == nullptr) return;  // not watching
    pthread_once(&g_at_once_once, register_child_handler);
}

bool answer_fork_if_child() {
    std::atomic<unsigned>* const marker = g_fork_marker.load(std::memory_order_acquire);
    if (marker == nullptr) return false;
    unsigned seen = marker->load(std::memory_order_acquire);
    if (g_by_pid) {
        // Without the kernel's page: a child whose atfork handler did not run
        // has another process id than the one that answered last.
        if (seen == kArmed && g_armed_pid.load(std::memory_order_relaxed) == getpid()) return false;
        if (seen == kArmed && marker->compare_exchange_strong(seen, kAnswering, std::memory_order_acquire)) {
            answer();
            return true;
        }
    } else if (seen == 0 && marker->compare_exchange_strong(seen, kAnswering, std::memory_order_acquire)) {
        // A child that ran no atfork handler (a raw clone or fork system
        // call): the kernel cleared the page.
        answer();
        return true;
    }
    // Another thread answers: wait for it.
    while (marker->load(std::memory_order_acquire) != kArmed) sched_yield();
    return false;
}

}  // namespace platform
