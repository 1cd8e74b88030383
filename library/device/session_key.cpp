// A device's session key and the two keyed contexts that depend on it.
//
// Every entropy frame is checked under the frame MAC role and decrypted under
// the entropy encryption role, both keyed with the device's serial and its
// session key. Their set-up (key, configuration and personalisation blocks)
// is the same for every frame until the key changes, so it is done once,
// when the key is set, and each frame starts from a copy of the prepared
// state: about 4 Threefish blocks per frame instead of 14.
//
// The contexts remember the serial and key they were prepared from, and
// ensure_contexts_prepared sets them up again whenever the record no longer holds
// those, so a stale context can never check or decrypt a frame.
#include <cstring>

#include "vornak_internal.h"

namespace {

void prepare(DeviceRecord& device) {
    keyed_context_init(&device.frame_mac_context, device.serial, device.session_key,
                       kPersonalisationFrameMac);
    keyed_context_init(&device.entropy_context, device.serial, device.session_key,
                       kPersonalisationEntropy);
    std::memcpy(device.prepared_serial, device.serial, sizeof device.prepared_serial);
    std::memcpy(device.prepared_session_key, device.session_key, sizeof device.prepared_session_key);
    device.contexts_prepared = true;
}

}  // namespace

void set_session_key(DeviceRecord& device, const unsigned char* key32) {
    if (key32 != device.session_key) {
        std::memcpy(device.session_key, key32, kKeyBytes);
    }
    prepare(device);
}

void ensure_contexts_prepared(DeviceRecord& device) {
    if (!device.contexts_prepared ||
        std::memcmp(device.prepared_serial, device.serial, sizeof device.prepared_serial) != 0 ||
        std::memcmp(device.prepared_session_key, device.session_key,
                    sizeof device.prepared_session_key) != 0) {
        prepare(device);
    }
}

void wipe_session_key(DeviceRecord& device) {
    secure_wipe(device.session_key, sizeof device.session_key);
    secure_wipe(&device.frame_mac_context, sizeof device.frame_mac_context);
    secure_wipe(&device.entropy_context, sizeof device.entropy_context);
    secure_wipe(device.prepared_serial, sizeof device.prepared_serial);
    secure_wipe(device.prepared_session_key, sizeof device.prepared_session_key);
    device.contexts_prepared = false;
}
