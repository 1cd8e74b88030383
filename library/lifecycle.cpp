// Connect and disconnect.
//
// Choices made here:
// - One mutex serialises vnak_connect and vnak_disconnect, whichever host
//   threads call them.
// - vnak_connect while connected disconnects first, so two reader threads
//   never run and no slot's port is left open behind a refilled slot.
// - The reader thread is woken by the platform's wake-up, created per
//   connection and closed at disconnect, and disconnect waits for the
//   thread's end before it closes any port the thread uses.
// - connect empties the pool itself before it starts the reader thread (which
//   empties it again at its start, dropping nothing then), so a draw right
//   after vnak_connect has returned never sees bytes of an earlier connection.
// - When the wake-up or the reader thread cannot be set up, every connected
//   port is closed and vnak_connect returns 0: a device that nobody reads is
//   not reported as connected.
#include <mutex>

#include "vornak_internal.h"

namespace {

std::mutex lifecycle_lock;

void close_all_slots() {
    for (int i = 0; i < kMaxDevices; ++i) {
        DeviceRecord& device = g_state.devices[i];
        platform::close_link(device.link);  // clears the link: never closed twice
        device.served = false;
        secure_wipe(device.long_term_key, sizeof device.long_term_key);
        secure_wipe(device.derived_long_term_key, sizeof device.derived_long_term_key);
        wipe_session_key(device);  // and the contexts prepared from it
    }
}

// Caller holds lifecycle_lock.
void disconnect_locked() {
    g_state.stop_flag.store(1);
    platform::wake();
    if (g_state.reader_thread != nullptr) {
        platform::join_thread(g_state.reader_thread);
        g_state.reader_thread = nullptr;
    }
    platform::wake_close();
    close_all_slots();
}

int give_up_connection(const char* message) {
    log_message("vornak", message);
    platform::wake_close();
    close_all_slots();
    g_state.connected_count = 0;
    return 0;
}

}  // namespace

int vnak_connect() {
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    if (g_state.reader_thread != nullptr) {
        disconnect_locked();
    }

    load_settings();
    load_key_list();
    const int connected = discover_devices();
    g_state.connected_count = connected;
    if (connected <= 0) {
        return connected;
    }

    if (!platform::wake_init()) {
        return give_up_connection("Unable to start the reader thread");
    }
    platform::reset_wake();
    g_state.stop_flag.store(0);
    pool_reset();
    g_state.reader_thread = platform::start_thread(reader_thread, nullptr);
    if (g_state.reader_thread == nullptr) {
        return give_up_connection("Unable to start the reader thread");
    }
    return connected;
}

void vnak_disconnect() {
    std::lock_guard<std::mutex> guard(lifecycle_lock);
    disconnect_locked();
}
