// Fuzz target of the reader thread's handling of one completed read: device 0
// is connected (serial and session key known, served) on a pty that nobody
// answers, and each input is one completion handed to handle_completed_read.
//
// Input layout:
//   byte 0        the byte count of the read is byte0 % 65; bit 0x40 puts the
//                 frame prefix "* " and CR LF in place, bit 0x80 writes the
//                 right tag (under the device's serial and session key) into
//                 positions 54..61, so that valid frames of every type letter
//                 get through the frame check
//   bytes 1..64   the receive buffer (missing bytes are 0)
//   bytes 65..66  the expected sequence number before the read, little-endian,
//                 modulo 4097 (0 when absent)
//
// Checked on every input:
// - a frame that fails the frame check, or is not 64 bytes, leaves the pool,
//   the expected sequence number and the session key as they were;
// - an accepted entropy frame adds exactly 32 bytes, which are the payload
//   XOR the keystream of its sub-code, unless its payload does not decode to
//   32 bytes, in which case nothing is added; either way the expected
//   sequence number becomes the received one + 1;
// - a session re-key is started (the port receives one 18-byte "K" command
//   carrying the device's host nonce) exactly for valid re-key request frames
//   and for valid entropy frames numbered 4095; with nobody answering it fails
//   and leaves the session key unchanged; nothing else is written to the port;
// - no read is left outstanding, and the other device slots are untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pty_device.h"
#include "library_internals.h"

namespace {

using fuzz::require;

constexpr unsigned char kSerial[kSerialBytes] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                                 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB};
constexpr unsigned char kSessionKey[kKeyBytes] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
constexpr unsigned char kDerivedLongTermKey[kKeyBytes] = {
    0x55, 0xAA, 0x55, 0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x12, 0x34,
    0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0, 0x01, 0x02};
constexpr unsigned char kCanary = 0x5A;

fuzz::PtyDevice pty;
unsigned char zero_ring[kPoolBytes];
unsigned char other_slots_before[sizeof(DeviceRecord) * (kMaxDevices - 1)];

void set_up_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    vnak_log_fptr = std::fopen("/dev/null", "w");
    vnak_dat_fptr = std::fopen("/dev/null", "w");
    require(vnak_log_fptr != nullptr && vnak_dat_fptr != nullptr);
    g_settings.read_timeout_ms = 1;
    std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);

    std::memset(&g_devices[1], kCanary, sizeof other_slots_before);
    std::memcpy(other_slots_before, &g_devices[1], sizeof other_slots_before);

    pty = fuzz::open_pty_device(0);
    g_state.connected_count = 1;
    pool_reset();
}

struct Expectation {
    bool valid;
    bool entropy;
    bool pushes;
    bool re_keys;
    int received;
    unsigned char block[32];
};

Expectation expect(const DeviceRecord& device) {
    Expectation e{};
    const char* const frame = reinterpret_cast<const char*>(device.receive_buffer);
    e.valid = device.bytes_transferred == static_cast<std::uint32_t>(kFrameBytes) &&
              frame_is_valid(frame, device.serial, device.session_key);
    if (!e.valid) {
        return e;
    }
    e.entropy = frame[2] == 'E';
    e.received = decode_sub_code(frame + 4);
    unsigned char decoded[36];
    const int count = base64_decode(decoded, frame + 6, 48);
    e.pushes = e.entropy && count == 32;
    e.re_keys = frame[2] == 'k' || (e.entropy && e.received + 1 >= kSequenceLimit);
    if (e.pushes) {
        unsigned char keystream[32];
        entropy_keystream(device.serial, device.session_key, frame + 4, keystream);
        for (int j = 0; j < 32; ++j) {
            e.block[j] = static_cast<unsigned char>(decoded[j] ^ keystream[j]);
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up_once();
    if (size == 0) {
        return 0;
    }

    DeviceRecord& device = g_devices[0];
    std::memcpy(device.serial, kSerial, sizeof kSerial);
    std::memcpy(device.session_key, kSessionKey, sizeof kSessionKey);
    std::memcpy(device.derived_long_term_key, kDerivedLongTermKey, sizeof kDerivedLongTermKey);
    device.served = true;
    device.expected_sequence =
        size >= 67 ? static_cast<std::int32_t>((data[65] | (data[66] << 8)) % (kSequenceLimit + 1))
                   : 0;

    const unsigned char control = data[0];
    const std::size_t copied = size - 1 < 64 ? size - 1 : 64;
    std::memset(device.receive_buffer, 0, sizeof device.receive_buffer);
    std::memcpy(device.receive_buffer, data + 1, copied);
    device.bytes_transferred = control % 65u;
    char* const frame = reinterpret_cast<char*>(device.receive_buffer);
    if ((control & 0x40) != 0) {
        write_frame_layout(frame);
    }
    if ((control & 0x80) != 0) {
        write_frame_tag(frame, device.serial, device.session_key);
    }

    const Expectation e = expect(device);
    const int sequence_before = device.expected_sequence;

    handle_completed_read(0);

    // Pool: empty before every run; exactly one block after an accepted entropy frame.
    require(g_pool.read_position == 0);
    if (e.pushes) {
        require(g_pool.available.load() == 32 && g_pool.write_position == 32);
        require(std::memcmp(g_pool.ring, e.block, 32) == 0);
        require(std::memcmp(g_pool.ring + 32, zero_ring, kPoolBytes - 32) == 0);
    } else {
        require(g_pool.available.load() == 0 && g_pool.write_position == 0);
        require(std::memcmp(g_pool.ring, zero_ring, kPoolBytes) == 0);
    }

    // Sequence number and keys.
    if (e.valid && e.entropy) {
        require(device.expected_sequence == e.received + 1);
    } else {
        require(device.expected_sequence == sequence_before);
    }
    require(std::memcmp(device.session_key, kSessionKey, sizeof kSessionKey) == 0);
    require(std::memcmp(device.serial, kSerial, sizeof kSerial) == 0);
    require(std::memcmp(device.derived_long_term_key, kDerivedLongTermKey,
                        sizeof kDerivedLongTermKey) == 0);

    // What went to the port: one session re-key command, or nothing.
    unsigned char written[64];
    const std::size_t count = fuzz::drain_master(pty, written, sizeof written);
    if (e.re_keys) {
        char command[kRekeyCommandBytes];
        make_rekey_command('K', device.host_nonce, command);
        require(count == static_cast<std::size_t>(kRekeyCommandBytes));
        require(std::memcmp(written, command, kRekeyCommandBytes) == 0);
    } else {
        require(count == 0);
    }

    require(device.link.pending == 0 && device.served);
    require(std::memcmp(other_slots_before, &g_devices[1], sizeof other_slots_before) == 0);

    // Back to an empty pool and a quiet port for the next input.
    std::memset(g_pool.ring, 0, 32);
    g_pool.write_position = 0;
    g_pool.read_position = 0;
    g_pool.available.store(0);
    fuzz::purge(pty);
    return 0;
}
