// The two re-key handshakes. Long-term: the host sends the tag of a fresh
// nonce ("M"), then the nonce itself ("L"); both sides derive the derived
// long-term key from the device's nonce and the host's. Session: the host
// sends a fresh nonce ("K"); both sides derive the session key under the
// derived long-term key. Every reply is checked under the session key in
// force when it arrives; a new session key applies from the next frame.
#include <cstring>

#include "vornak_internal.h"

namespace {

constexpr int kPayloadPosition = 6;
constexpr int kPayloadLength = 48;
constexpr int kDeviceNonceRoom = 36;  // 48 base64 characters decode to at most 36 bytes

// Waits for the reply opening with `opening4` and accepts it only when it is
// a whole frame that passes the frame check.
bool receive_reply(int device_index, const char* opening4, const char* missing_message,
                   unsigned char* frame64) {
    const char* const name = g_state.devices[device_index].port_name;
    unsigned int count = 0;
    if (!wait_for_frame(device_index, opening4, frame64, &count)) {
        log_message(name, missing_message);
        return false;
    }
    if (count != static_cast<unsigned int>(kFrameBytes) || !check_frame(frame64, device_index)) {
        log_message(name, "Invalid frame structure or MAC");
        return false;
    }
    return true;
}

// Sub-code of a nonce-carrying reply: the nonce length.
bool check_nonce_sub_code(int device_index, const unsigned char* frame64) {
    if (decode_sub_code(reinterpret_cast<const char*>(frame64) + 4) != kNonceBytes) {
        log_message(g_state.devices[device_index].port_name, "Sub-code <> nonce length");
        return false;
    }
    return true;
}

int decode_device_nonce(const unsigned char* frame64, unsigned char* nonce36) {
    return base64_decode(nonce36, reinterpret_cast<const char*>(frame64) + kPayloadPosition,
                         kPayloadLength);
}

}  // namespace

void make_host_nonce(int device_index) {
    DeviceRecord& device = g_state.devices[device_index];
    for (int i = 0; i < kNonceBytes; ++i) {
        device.host_nonce[i] = static_cast<unsigned char>(platform::random_u32() % 255u);
    }
}

int re_key_long_term(int device_index) {
    DeviceRecord& device = g_state.devices[device_index];
    make_host_nonce(device_index);

    char mac_command[kMacCommandBytes];
    make_mac_command(device.serial, device.long_term_key, device.host_nonce, mac_command);
    write_command(device_index, reinterpret_cast<const unsigned char*>(mac_command),
                  kMacCommandBytes);

    unsigned char frame[kFrameBytes];
    if (!receive_reply(device_index, "* M>",
                       "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame", frame)) {
        return 0;
    }

    char rekey_command[kRekeyCommandBytes];
    make_rekey_command('L', device.host_nonce, rekey_command);
    write_command(device_index, reinterpret_cast<const unsigned char*>(rekey_command),
                  kRekeyCommandBytes);

    if (!receive_reply(device_index, "* L!", "Failed to retrieve Long-Term-Rekey Acknowledge Frame",
                       frame)) {
        return 0;
    }
    if (!check_nonce_sub_code(device_index, frame)) {
        return 0;
    }

    unsigned char device_nonce[kDeviceNonceRoom];
    const int nonce_length = decode_device_nonce(frame, device_nonce);
    derive_key(device.serial, device.long_term_key, kPersonalisationLongTermRekey, device_nonce,
               nonce_length, device.host_nonce, device.derived_long_term_key);
    secure_wipe(device_nonce, sizeof device_nonce);
    return 1;
}

int re_key_session(int device_index) {
    DeviceRecord& device = g_state.devices[device_index];
    make_host_nonce(device_index);

    char rekey_command[kRekeyCommandBytes];
    make_rekey_command('K', device.host_nonce, rekey_command);
    write_command(device_index, reinterpret_cast<const unsigned char*>(rekey_command),
                  kRekeyCommandBytes);

    unsigned char frame[kFrameBytes];
    if (!receive_reply(device_index, "* K!", "Failed to retrieve Session Re-key Frame", frame)) {
        return 0;
    }
    if (!check_nonce_sub_code(device_index, frame)) {
        return 0;
    }

    unsigned char device_nonce[kDeviceNonceRoom];
    const int nonce_length = decode_device_nonce(frame, device_nonce);
    unsigned char session_key[kKeyBytes];
    derive_key(device.serial, device.derived_long_term_key, kPersonalisationSessionRekey,
               device_nonce, nonce_length, device.host_nonce, session_key);
    set_session_key(device, session_key);
    device.expected_sequence = 0;
    secure_wipe(session_key, sizeof session_key);
    secure_wipe(device_nonce, sizeof device_nonce);
    return 1;
}
