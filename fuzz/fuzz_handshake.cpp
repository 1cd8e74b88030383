// Fuzz target of the re-key handshakes' handling of device replies: device 0
// is on a pty whose master side the harness holds. The input (after its first
// byte) is written to the master in one go as everything the device sends;
// then the session or the long-term re-key runs on the device's state
// machine, stepped by the harness: the slot is handed each arrival of bytes
// (device_on_ready) while bytes wait on the port, and its deadline
// (device_on_deadline) once nothing more comes, so that the outcome does not
// depend on timing. Or the blocking forms re_key_session(0) and
// re_key_long_term(0) run with a read time limit of 1 ms.
//
// Input layout:
//   byte 0   bit 0x01: the long-term re-key instead of the session re-key;
//            bit 0x02: put the frame prefix "* " and CR LF into every whole
//            64-byte frame of the output; bit 0x04: write the right tag (under
//            the device's serial and session key) into every whole frame, so
//            that replies can pass the frame check and the handshake can
//            succeed; bit 0x08: the blocking form instead of the stepped one
//   rest     the device's output, at most 4032 bytes (63 frames)
//
// Checked on every input:
// - the result is 0 or 1; the serial, the long-term key, the port name and
//   the other device slots are untouched, and no read is left outstanding;
// - session re-key: one 18-byte "K" command carrying the host nonce is sent;
//   on 0 the session key and expected sequence number are unchanged, on 1
//   the expected sequence number is 0 and the session key is the derivation
//   from the accepted reply's nonce and the host nonce;
// - long-term re-key: the 9-byte "M" command tags the host nonce under the
//   long-term key, an "L" command with the same nonce follows only once a
//   "* M>" reply was accepted; the session key and the expected sequence
//   number never change; on 0 the derived long-term key is unchanged, on 1
//   it is the derivation from the accepted reply's nonce and the host nonce;
// - stepped, when the whole output reached the port before the call: the
//   result and the accepted reply are those of reading the output window by
//   window as receive does: a 64-byte window that begins "* " and has its
//   first CR LF at its end is a frame, any other window is skipped up to the
//   next possible frame start (after a CR LF or at "* "); every window
//   counts toward the 50 of a wait (49 examined), and an incomplete window
//   ends the wait at its time limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pty_device.h"
#include "device/device.h"
#include "settings.h"
#include "vornak.h"

namespace {

using fuzz::require;

constexpr std::size_t kMaxOutput = 63 * kFrameBytes;

constexpr unsigned char kSerial[kSerialBytes] = {0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03,
                                                 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr unsigned char kLongTermKey[kKeyBytes] = {
    0x3A, 0x1F, 0x88, 0x02, 0x6D, 0xE4, 0x90, 0x5B, 0x11, 0x7C, 0xA3, 0x46, 0xF2, 0x08, 0xD5, 0x6E,
    0x29, 0xB7, 0x44, 0x0C, 0x93, 0x5D, 0xE8, 0x71, 0x1A, 0xC6, 0x3F, 0x82, 0x57, 0x9E, 0x04, 0xBB};
constexpr unsigned char kDerivedLongTermKey[kKeyBytes] = {
    0x91, 0x22, 0x7E, 0x4D, 0x05, 0xB8, 0x6A, 0xF3, 0x30, 0xCE, 0x17, 0x59, 0xA0, 0x8B, 0x64, 0x2F,
    0xD1, 0x4A, 0x0E, 0x97, 0x73, 0x2C, 0xE5, 0x18, 0xBF, 0x66, 0x03, 0xDA, 0x45, 0x8C, 0x31, 0x7B};
constexpr unsigned char kSessionKey[kKeyBytes] = {
    0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9,
    0x19, 0x28, 0x37, 0x46, 0x55, 0x64, 0x73, 0x82, 0x91, 0xA0, 0xBF, 0xCE, 0xDD, 0xEC, 0xFB, 0x0A};
constexpr std::int32_t kExpectedSequence = 1234;
constexpr unsigned char kCanary = 0x5A;

fuzz::PtyDevice pty;
unsigned char other_slots_before[sizeof(DeviceRecord) * (kMaxDevices - 1)];
char port_name_before[12];

unsigned char* other_slots() { return static_cast<unsigned char*>(static_cast<void*>(&g_devices[1])); }

void set_up_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    vnak_log_fptr = std::fopen("/dev/null", "w");
    require(vnak_log_fptr != nullptr);
    g_settings.read_timeout_ms = 1;
    std::memset(other_slots(), kCanary, sizeof other_slots_before);
    std::memcpy(other_slots_before, other_slots(), sizeof other_slots_before);
    pty = fuzz::open_pty_device(0);
    std::memcpy(port_name_before, g_devices[0].port_name, sizeof port_name_before);
}

bool is_frame_window(const unsigned char* w) {
    if (w[0] != '*' || w[1] != ' ') {
        return false;
    }
    for (int i = 0; i + 1 < kFrameBytes; ++i) {
        if (w[i] == '\r' && w[i + 1] == '\n') {
            return i == kFrameBytes - 2;
        }
    }
    return false;
}

// Bytes of a window that is no frame skipped before the next possible frame
// start: after a CR LF, or at "*" followed by a blank (or in the last byte);
// a CR in the last byte may begin a line end.
std::size_t skipped_bytes(const unsigned char* w) {
    for (int p = 1; p < kFrameBytes; ++p) {
        if (w[p] == '*' && (p == kFrameBytes - 1 || w[p + 1] == ' ')) {
            return static_cast<std::size_t>(p);
        }
        if (p >= 2 && w[p - 2] == '\r' && w[p - 1] == '\n') {
            return static_cast<std::size_t>(p);
        }
    }
    if (w[kFrameBytes - 2] == '\r' && w[kFrameBytes - 1] == '\n') {
        return kFrameBytes;
    }
    return w[kFrameBytes - 1] == '\r' ? kFrameBytes - 1 : kFrameBytes;
}

// The device's output read window by window as the frame wait receives it.
struct OutputReader {
    const unsigned char* output;
    std::size_t size;
    std::size_t next;  // offset of the next window

    // The frame that the wait for `opening4` returns, or null when it fails
    // (an incomplete window times out; 50 windows without the opening).
    const unsigned char* wait_for(const char* opening4) {
        for (int windows = 1; windows <= kFrameWaitReads; ++windows) {
            if (size - next < static_cast<std::size_t>(kFrameBytes)) {
                next = size;
                return nullptr;
            }
            const unsigned char* const window = output + next;
            if (!is_frame_window(window)) {
                next += skipped_bytes(window);
                if (windows == kFrameWaitReads) {
                    return nullptr;
                }
                continue;
            }
            next += kFrameBytes;
            if (windows == kFrameWaitReads) {
                return nullptr;
            }
            if (std::memcmp(window, opening4, 4) == 0) {
                return window;
            }
        }
        return nullptr;
    }
};

bool awaiting(Phase phase) {
    return phase == Phase::await_mac_ack || phase == Phase::await_long_term_ack ||
           phase == Phase::await_session_ack;
}

// The handshake on the state machine, stepped: bytes while they wait on the
// port, then the time limit. Returns 1 on success, 0 on failure.
int stepped_handshake(bool long_term) {
    DeviceRecord& device = g_devices[0];
    const std::int64_t now = 1000000;
    device.hold_after_step = true;
    device.last_step_ok = false;
    if (long_term) {
        start_long_term(0, now);
    } else {
        device.phase = Phase::idle;
        start_session_rekey(0, now);
    }
    for (int step = 0; awaiting(device.phase); ++step) {
        require(step < 100000);
        if (device.link.pending == 0) {
            require(device.have < static_cast<unsigned int>(kFrameBytes));
            require(platform::begin_read(device.link, device.receive_buffer + device.have,
                                         static_cast<unsigned int>(kFrameBytes) - device.have));
        }
        if (fuzz::bytes_waiting_on_slave(pty) > 0) {
            device_on_ready(0, now);
        } else {
            device_on_deadline(0, now + 10 * read_time_limit_ms());
        }
    }
    require(device.phase == Phase::idle);
    platform::cancel_read(device.link);
    device.hold_after_step = false;
    return device.last_step_ok ? 1 : 0;
}

bool reply_accepted(const unsigned char* frame) {
    return frame_is_valid(reinterpret_cast<const char*>(frame), kSerial, kSessionKey);
}

bool nonce_sub_code(const unsigned char* frame) {
    return decode_sub_code(reinterpret_cast<const char*>(frame) + 4) == kNonceBytes;
}

// Result the handshake must have, and its accepted nonce-carrying reply.
struct Outcome {
    int result;
    const unsigned char* reply;
    bool mac_acknowledged;  // long-term: "* M>" accepted, so "L" was sent
};

Outcome model_session(OutputReader& reader) {
    const unsigned char* const reply = reader.wait_for("* K!");
    if (reply == nullptr || !reply_accepted(reply) || !nonce_sub_code(reply)) {
        return {0, nullptr, false};
    }
    return {1, reply, false};
}

Outcome model_long_term(OutputReader& reader) {
    const unsigned char* const acknowledge = reader.wait_for("* M>");
    if (acknowledge == nullptr || !reply_accepted(acknowledge)) {
        return {0, nullptr, false};
    }
    const unsigned char* const reply = reader.wait_for("* L!");
    if (reply == nullptr || !reply_accepted(reply) || !nonce_sub_code(reply)) {
        return {0, nullptr, true};
    }
    return {1, reply, true};
}

void derivation(const unsigned char* reply, const unsigned char* key,
                const unsigned char* personalisation, const unsigned char* host_nonce,
                unsigned char* out32) {
    unsigned char nonce[36];
    const int length = base64_decode(nonce, reinterpret_cast<const char*>(reply) + 6, 48);
    derive_key(kSerial, key, personalisation, nonce, length, host_nonce, out32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up_once();
    if (size == 0) {
        return 0;
    }
    const unsigned char control = data[0];
    const bool long_term = (control & 0x01) != 0;

    static unsigned char output[kMaxOutput];
    std::size_t output_size = size - 1 < kMaxOutput ? size - 1 : kMaxOutput;
    std::memcpy(output, data + 1, output_size);
    for (std::size_t at = 0; at + kFrameBytes <= output_size; at += kFrameBytes) {
        char* const frame = reinterpret_cast<char*>(output + at);
        if ((control & 0x02) != 0) {
            frame[0] = '*';
            frame[1] = ' ';
            frame[62] = '\r';
            frame[63] = '\n';
        }
        if ((control & 0x04) != 0) {
            compute_frame_tag(kSerial, kSessionKey, frame, frame + 54);
        }
    }

    DeviceRecord& device = g_devices[0];
    std::memcpy(device.serial, kSerial, sizeof kSerial);
    std::memset(device.long_term_key, 0, sizeof device.long_term_key);
    std::memcpy(device.long_term_key, kLongTermKey, sizeof kLongTermKey);
    std::memcpy(device.derived_long_term_key, kDerivedLongTermKey, sizeof kDerivedLongTermKey);
    device.session.set(kSerial, kSessionKey);
    device.expected_sequence = kExpectedSequence;
    device.phase = Phase::idle;
    device.have = 0;  // nothing left of the last input
    device.resync_pending = false;
    device.skipped_bytes = 0;
    const bool blocking = (control & 0x08) != 0;

    fuzz::purge(pty);
    bool settled = false;
    output_size = fuzz::feed_device_output(pty, output, output_size, &settled);

    int result = 0;
    if (blocking) {
        result = long_term ? re_key_long_term(0) : re_key_session(0);
    } else {
        result = stepped_handshake(long_term);
    }
    const bool modelled = settled && !blocking;

    unsigned char commands[64];
    const std::size_t sent = fuzz::drain_master(pty, commands, sizeof commands);

    require(result == 0 || result == 1);
    require(std::memcmp(device.serial, kSerial, sizeof kSerial) == 0);
    require(std::memcmp(device.long_term_key, kLongTermKey, sizeof kLongTermKey) == 0 &&
            device.long_term_key[kKeyBytes] == 0);
    require(std::memcmp(device.port_name, port_name_before, sizeof port_name_before) == 0);
    require(device.link.pending == 0);
    require(std::memcmp(other_slots_before, other_slots(), sizeof other_slots_before) == 0);
    require(device.phase == Phase::idle);

    OutputReader reader{output, output_size, 0};
    const Outcome model = long_term ? model_long_term(reader) : model_session(reader);
    if (modelled) {
        require(result == model.result);
    }

    if (!long_term) {
        char command[kRekeyCommandBytes];
        make_rekey_command('K', device.host_nonce, command);
        require(sent == static_cast<std::size_t>(kRekeyCommandBytes));
        require(std::memcmp(commands, command, kRekeyCommandBytes) == 0);
        require(std::memcmp(device.derived_long_term_key, kDerivedLongTermKey,
                            sizeof kDerivedLongTermKey) == 0);
        if (result == 0) {
            require(std::memcmp(device.session.key(), kSessionKey, sizeof kSessionKey) == 0);
            require(device.expected_sequence == kExpectedSequence);
        } else {
            require(device.expected_sequence == 0);
            if (modelled) {
                unsigned char key[kKeyBytes];
                derivation(model.reply, kDerivedLongTermKey, kPersonalisationSessionRekey,
                           device.host_nonce, key);
                require(std::memcmp(device.session.key(), key, sizeof key) == 0);
            }
        }
    } else {
        char mac_command[kMacCommandBytes];
        make_mac_command(kSerial, kLongTermKey, device.host_nonce, mac_command);
        require(sent >= static_cast<std::size_t>(kMacCommandBytes));
        require(std::memcmp(commands, mac_command, kMacCommandBytes) == 0);
        if (sent > static_cast<std::size_t>(kMacCommandBytes)) {
            char rekey_command[kRekeyCommandBytes];
            make_rekey_command('L', device.host_nonce, rekey_command);
            require(sent == static_cast<std::size_t>(kMacCommandBytes + kRekeyCommandBytes));
            require(std::memcmp(commands + kMacCommandBytes, rekey_command, kRekeyCommandBytes) ==
                    0);
        }
        if (modelled) {
            require((sent > static_cast<std::size_t>(kMacCommandBytes)) == model.mac_acknowledged);
        }
        require(std::memcmp(device.session.key(), kSessionKey, sizeof kSessionKey) == 0);
        require(device.expected_sequence == kExpectedSequence);
        if (result == 0) {
            require(std::memcmp(device.derived_long_term_key, kDerivedLongTermKey,
                                sizeof kDerivedLongTermKey) == 0);
        } else {
            require(sent == static_cast<std::size_t>(kMacCommandBytes + kRekeyCommandBytes));
            if (modelled) {
                unsigned char key[kKeyBytes];
                derivation(model.reply, kLongTermKey, kPersonalisationLongTermRekey,
                           device.host_nonce, key);
                require(std::memcmp(device.derived_long_term_key, key, sizeof key) == 0);
            }
        }
    }

    fuzz::purge(pty);
    return 0;
}
