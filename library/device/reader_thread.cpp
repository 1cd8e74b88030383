// The reader thread: one 64-byte read outstanding per served device; each
// completed frame is checked, entropy frames are decrypted into the pool,
// re-key requests and used-up sequence numbers lead to a session re-key.
//
// The thread ends when the stop flag is raised; vnak_disconnect wakes its
// wait so that it never depends on a device sending one more frame. A device
// whose port fails (hang-up, read error) is reported once and served no
// more; the others go on.
#include <cstdio>
#include <cstring>

#include "vornak_internal.h"

namespace {

constexpr int kTypePosition = 2;
constexpr int kSubCodePosition = 4;
constexpr int kPayloadPosition = 6;
constexpr int kPayloadLength = 48;
constexpr int kEntropyBytes = 32;

void stop_serving(DeviceRecord& device) {
    device.served = false;
    log_message(device.port_name, "Port failed; device no longer served");
}

void issue_read(DeviceRecord& device) {
    if (!device.served) {
        return;
    }
    if (!platform::begin_read(device.link, device.receive_buffer)) {
        stop_serving(device);
    }
}

// The entropy frame in device's receive buffer, whose keystream is known:
// sequence number, payload, plaintext into the pool.
void use_entropy_frame(DeviceRecord& device, const unsigned char* keystream) {
    const char* const frame = reinterpret_cast<const char*>(device.receive_buffer);

    const int received = decode_sub_code(frame + kSubCodePosition);
    if (received != device.expected_sequence) {
        char message[100];
        std::snprintf(message, sizeof message, "Missing Entropy frames with sequence numbers %d..%d",
                      device.expected_sequence, received - 1);
        log_message(device.port_name, message);
    }
    device.expected_sequence = received + 1;

    unsigned char decoded[36];
    if (base64_decode(decoded, frame + kPayloadPosition, kPayloadLength) != kEntropyBytes) {
        log_message(device.port_name, "Incorrect number of bytes of entropy in frame");
        secure_wipe(decoded, sizeof decoded);
        return;
    }
    unsigned char block[kEntropyBytes];
    for (int j = 0; j < kEntropyBytes; ++j) {
        block[j] = static_cast<unsigned char>(decoded[j] ^ keystream[j]);
    }
    dump_block(block);
    pool_push(block);
    secure_wipe(block, sizeof block);
    secure_wipe(decoded, sizeof decoded);
}

}  // namespace

// One completed read of device `index`: byte count, frame check, dispatch.
// An entropy frame is checked and its keystream computed in one pass.
void handle_completed_read(int index) {
    DeviceRecord& device = g_state.devices[index];
    const bool whole = device.bytes_transferred == static_cast<std::uint32_t>(kFrameBytes);
    const unsigned char type = device.receive_buffer[kTypePosition];
    unsigned char keystream[kEntropyBytes];
    bool valid = false;
    if (whole && type == 'E') {
        valid = check_entropy_frame(device.receive_buffer, index, keystream);
    } else {
        valid = whole && check_frame(device.receive_buffer, index);
    }
    if (!valid) {
        log_message(device.port_name, "Invalid frame structure or MAC");
        return;
    }
    switch (type) {
        case 'E':
            use_entropy_frame(device, keystream);
            secure_wipe(keystream, sizeof keystream);
            if (device.expected_sequence >= kSequenceLimit) {
                re_key_session(index);  // on failure the old key stays; the next trigger retries
            }
            break;
        case 'k':
            log_frame(device.port_name, device.receive_buffer, kFrameBytes);
            re_key_session(index);
            break;
        default:
            log_frame(device.port_name, device.receive_buffer, kFrameBytes);
            break;
    }
}

void process_entropy_frame(int device_index) {
    DeviceRecord& device = g_state.devices[device_index];
    ensure_contexts_prepared(device);
    unsigned char keystream[kEntropyBytes];
    entropy_keystream_prepared(device.entropy_context,
                               reinterpret_cast<const char*>(device.receive_buffer) + kSubCodePosition,
                               keystream);
    use_entropy_frame(device, keystream);
    secure_wipe(keystream, sizeof keystream);
}

unsigned int reader_thread(void* /*argument*/) {
    pool_reset();

    int count = g_state.connected_count;
    if (count < 0) {
        count = 0;
    }
    if (count > kMaxDevices) {
        count = kMaxDevices;
    }
    platform::Link* links[kMaxDevices];
    for (int i = 0; i < count; ++i) {
        links[i] = &g_state.devices[i].link;
        issue_read(g_state.devices[i]);
    }

    bool wait_failure_reported = false;
    while (g_state.stop_flag.load() == 0) {
        const int index = platform::wait_any(links, count);
        if (index == platform::kWaitWoken) {
            continue;  // the loop condition tests the stop flag
        }
        if (index < 0 || index >= count) {
            // The wait itself failed: report it once, and never spin.
            if (!wait_failure_reported) {
                log_message("vornak", "Waiting for device frames failed");
                wait_failure_reported = true;
            }
            platform::sleep_ms(10);
            continue;
        }
        DeviceRecord& device = g_state.devices[index];
        unsigned int transferred = 0;
        if (!platform::finish_read(device.link, 0, &transferred)) {
            // Not complete after all: issue the read again (nothing is outstanding now).
            issue_read(device);
            continue;
        }
        device.bytes_transferred = transferred;
        if (device.link.failed != 0 && transferred != static_cast<unsigned int>(kFrameBytes)) {
            // The port failed before a whole frame came: the one line about
            // it says all, and the device is read no more.
            stop_serving(device);
            continue;
        }
        handle_completed_read(index);
        issue_read(device);
    }
    return 0;
}
