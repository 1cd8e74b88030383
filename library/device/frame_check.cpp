// Frame check of one device: prefix, line end and tag under the device's
// serial and the session key it currently tags with, from the frame MAC
// context prepared for them.
#include "vornak_internal.h"

bool check_frame(const unsigned char* frame64, int device_index) {
    if (device_index < 0 || device_index >= kMaxDevices) {
        return false;
    }
    DeviceRecord& device = g_state.devices[device_index];
    ensure_contexts_prepared(device);
    return frame_is_valid_prepared(device.frame_mac_context,
                                   reinterpret_cast<const char*>(frame64));
}

bool check_entropy_frame(const unsigned char* frame64, int device_index,
                         unsigned char* keystream32) {
    if (device_index < 0 || device_index >= kMaxDevices) {
        secure_wipe(keystream32, 32);
        return false;
    }
    DeviceRecord& device = g_state.devices[device_index];
    ensure_contexts_prepared(device);
    return entropy_frame_prepared(device.frame_mac_context, device.entropy_context,
                                  reinterpret_cast<const char*>(frame64), keystream32);
}
