// The blocking primitives of discovery and the handshakes: the frame wait,
// which reads frames until one opens with an awaited text, and the command
// write. Every read is bounded by the read time limit, so a device that
// stops sending ends the wait instead of blocking its caller for good.
#include <cstring>

#include "vornak_internal.h"

namespace {

int read_time_limit_ms() {
    return g_state.read_timeout_ms > 0 ? g_state.read_timeout_ms : kDefaultReadTimeoutMs;
}

}  // namespace

bool wait_for_frame(int device_index, const char* opening4, unsigned char* frame64,
                    unsigned int* transferred) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    DeviceRecord& device = g_state.devices[device_index];
    for (int frames = 1; frames <= kFrameWaitReads; ++frames) {
        if (!platform::begin_read(device.link, frame64)) {
            log_message(device.port_name, "Port failed; no frame received");
            return false;
        }
        unsigned int count = 0;
        if (!platform::finish_read(device.link, read_time_limit_ms(), &count)) {
            log_message(device.port_name, "No frame within the read time limit");
            return false;
        }
        if (device.link.failed != 0 && count < static_cast<unsigned int>(kFrameBytes)) {
            // Hang-up or port error: what came before it is echoed, no
            // further read is tried.
            if (count > 0) {
                log_frame(device.port_name, frame64, count);
            }
            log_message(device.port_name, "Port failed; no frame received");
            return false;
        }
        log_frame(device.port_name, frame64, count);
        if (frames == kFrameWaitReads) {
            return false;  // the 50th frame is echoed, not examined
        }
        if (count >= 4 && std::memcmp(frame64, opening4, 4) == 0) {
            if (transferred != nullptr) {
                *transferred = count;
            }
            return true;
        }
    }
    return false;
}

void write_command(int device_index, const unsigned char* bytes, unsigned int count) {
    platform::write_bytes(g_state.devices[device_index].link, bytes, count);
}
