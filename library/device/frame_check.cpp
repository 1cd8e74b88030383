// Frame check of one device: prefix, line end and tag under the device's
// serial and the session key it currently tags with.
#include "vornak_internal.h"

bool check_frame(const unsigned char* frame64, int device_index) {
    if (device_index < 0 || device_index >= kMaxDevices) {
        return false;
    }
    const DeviceRecord& device = g_state.devices[device_index];
    return frame_is_valid(reinterpret_cast<const char*>(frame64), device.serial,
                          device.session_key);
}
