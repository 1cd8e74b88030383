// Connect and disconnect.
//
// Choices made here:
// - One mutex serialises vnak_connect and vnak_disconnect, whichever host
//   threads call them.
// - vnak_connect while connected disconnects first, so two event loops never
//   run and no slot's port is left open behind a refilled slot.
// - The pool is emptied when the first device of a connection comes through
//   (before its first byte is pushed), so a draw after vnak_connect has
//   returned a count above 0 never sees bytes of an earlier connection, and a
//   connect that finds no device leaves the pool as it was.
// - The conditioning mode is set before the loop starts and what the
//   conditioner holds is wiped once the loop has stopped, so only the loop
//   thread ever touches it while it runs.
// - A daemon (vornakd) serves instead of the ports when VORNAK_DAEMON names
//   one, or when neither VORNAK_DAEMON nor VORNAK_PORTS is set and one
//   answers at the default address (daemon_client.h); the daemon's own
//   VORNAK_CONDITION then decides the conditioning. The settings are read
//   first, since the port list takes part in that choice.
// - The child of a fork forgets the parent's connection (fork_guard.h):
//   it is not connected until it connects itself. A local connect also has
//   the child of the C library's fork forget before fork() returns.
// - The loop's wait is woken by disconnect, which waits for the thread's end
//   before any port the thread uses is closed: it returns within one wake-up,
//   whatever the devices are doing.
#include <mutex>
#include <new>

#include "host/daemon_client.h"
#include "host/event_loop.h"
#include "host/fork_guard.h"
#include "host/key_list_file.h"
#include "host/library_settings.h"
#include "host/link_outputs.h"
#include "vornak.h"

namespace {

std::mutex lifecycle_lock;
bool running = false;

}  // namespace

void lifecycle_forget_after_fork() {
    // The child's one thread: a connect or disconnect that another thread
    // of the parent was in never ends here.
    new (&lifecycle_lock) std::mutex;
    running = false;
}

int vnak_connect() {
    fork_guard_arm();
    fork_guard_check();
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    if (running) {
        link_disconnect();
        running = false;
    }
    daemon_client::disconnect();
    load_settings();
    int daemon_devices = 0;
    if (daemon_client::connect(daemon_devices, g_settings.ports[0] != '\0')) {
        return daemon_devices;
    }
    fork_guard_arm_local();
    load_key_list();
    conditioner_start(g_settings.condition, g_settings.mix_min);
    running = true;
    return link_connect();
}

void vnak_disconnect() {
    fork_guard_check();
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    daemon_client::disconnect();
    link_disconnect();
    conditioner_stop();
    running = false;
}
