// Discovery: every present device of the family is opened, reset and
// identified by its Serial Number Frame, given its keys from the matching key
// list entry, and re-keyed. Devices that come through take the device slots
// from 0 upwards; one that fails at any step has its port closed again and
// leaves its slot to the next device.
//
// The candidates come from the platform's enumeration of USB serial ports,
// or, when VORNAK_PORTS is set, from that list of port names separated by
// ";" (e.g. "pts/7;pts/9" or "COM7;COM9"), each taken as a device of the
// family.
#include <cstdlib>
#include <cstring>

#include "vornak_internal.h"

namespace {

constexpr std::size_t kMaxPortNameLength = 9;
constexpr int kSerialTextLength = 16;
constexpr int kKeyTextLength = 44;

void wipe_keys(DeviceRecord& device) {
    secure_wipe(device.long_term_key, sizeof device.long_term_key);
    secure_wipe(device.derived_long_term_key, sizeof device.derived_long_term_key);
    wipe_session_key(device);
}

// Gives a slot up: its port is closed (once; the link is cleared) and its
// key material wiped.
void release_slot(DeviceRecord& device) {
    platform::close_link(device.link);
    device.served = false;
    wipe_keys(device);
}

// Index of the first key list entry whose expected Serial Number Frame is
// the received frame, or -1.
int match_key_list(const unsigned char* frame64) {
    for (int j = 0; j < g_state.key_list_count && j < kMaxKeyListEntries; ++j) {
        if (std::memcmp(frame64, g_state.key_list[j].expected_serial_frame, kFrameBytes) == 0) {
            return j;
        }
    }
    return -1;
}

// Brings up the device on `port_name` in slot `index`; true when it came
// through both handshakes.
bool connect_device(int index, const char* port_name) {
    DeviceRecord& device = g_state.devices[index];
    platform::close_link(device.link);  // a slot is always closed here; be certain
    device.served = false;
    device.bytes_transferred = 0;
    std::memset(device.port_name, 0, sizeof device.port_name);
    std::memcpy(device.port_name, port_name, std::strlen(port_name));

    if (!platform::open_link(device.link, device.port_name)) {
        return false;  // held by another program or gone: skipped quietly
    }

    // Reset sequence: the device restarts and sends whole frames from the
    // start of its output.
    platform::transmit_break(device.link);
    platform::sleep_ms(10);
    platform::purge_receive(device.link);
    platform::transmit_break(device.link);

    unsigned char frame[kFrameBytes] = {};
    unsigned int count = 0;
    if (!wait_for_frame(index, "* S!", frame, &count)) {
        log_message(device.port_name, "Failed to retrieve Serial Number Frame");
        release_slot(device);
        return false;
    }
    const int entry_index = count == static_cast<unsigned int>(kFrameBytes) ? match_key_list(frame) : -1;
    if (entry_index < 0) {
        log_message(device.port_name, "Unable to match Serial Number Frame to listed devices");
        release_slot(device);
        return false;
    }

    const KeyListEntry& entry = g_state.key_list[entry_index];
    device.key_list_index = entry_index;
    base64_decode(device.serial, entry.serial_text, kSerialTextLength);
    std::memset(device.long_term_key, 0, sizeof device.long_term_key);
    base64_decode(device.long_term_key, entry.key_text, kKeyTextLength);
    set_session_key(device, g_state.initial_session_key);  // after the serial: both key the contexts
    device.expected_sequence = 0;

    if (re_key_long_term(index) == 0) {
        log_message(device.port_name, "Failed to re-key long-term key");
        release_slot(device);
        return false;
    }
    if (re_key_session(index) == 0) {
        log_message(device.port_name, "Failed to re-key session key");
        release_slot(device);
        return false;
    }
    device.served = true;
    return true;
}

struct Discovery {
    int connected;
};

void visit_candidate(const char* interface_path, const char* port_name, void* context) {
    Discovery& discovery = *static_cast<Discovery*>(context);
    if (discovery.connected >= kMaxDevices) {
        return;  // every slot is taken: no further port is opened
    }
    if (interface_path == nullptr || std::strstr(interface_path, kHardwareIdText) == nullptr) {
        return;
    }
    if (port_name == nullptr || port_name[0] == '\0' ||
        std::strlen(port_name) > kMaxPortNameLength) {
        return;
    }
    if (connect_device(discovery.connected, port_name)) {
        ++discovery.connected;
    }
}

// The ports named by VORNAK_PORTS, each as a device of the family.
void visit_listed_ports(const char* list, Discovery& discovery) {
    char interface_path[64] = "listed:";
    std::strcat(interface_path, kHardwareIdText);
    const char* p = list;
    while (*p != '\0') {
        const char* end = std::strchr(p, ';');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length > 0 && length <= kMaxPortNameLength) {
            char name[kMaxPortNameLength + 1] = {};
            std::memcpy(name, p, length);
            visit_candidate(interface_path, name, &discovery);
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
}

}  // namespace

int discover_devices() {
    Discovery discovery{0};
    const char* const listed = std::getenv("VORNAK_PORTS");
    if (listed != nullptr) {
        visit_listed_ports(listed, discovery);
    } else {
        // A failed enumeration has visited nothing, so the count is then 0;
        // devices it did bring up are counted either way, since their ports
        // stay open.
        platform::enumerate_candidates(visit_candidate, &discovery);
    }
    return discovery.connected;
}
