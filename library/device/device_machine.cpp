// The per-device state machine. Every device goes through
//   reset -> Serial Number Frame wait -> long-term MAC and re-key ->
//   session re-key -> streaming (with session re-keys as the device asks)
// driven by the event loop: bytes arrive through device_on_ready(), time
// limits through device_on_deadline(), and nothing here ever blocks on a
// device, so no device holds up another.
//
// Frames are assembled in the device record's receive buffer. A valid frame
// is 64 bytes, begins with "* " and ends with CR LF, and CR LF occurs nowhere
// else in it: a 64-byte window that does not have this shape has lost the
// frame alignment, and the bytes from the next possible frame start (after
// a CR LF, or at a "* ") are kept as the start of the next frame. So a lost
// byte costs only its own frame, stray bytes cost none, and one line tells
// how many bytes were skipped.
//
// The frame waits of the handshakes follow the 49-frame rule (the 50th frame
// is echoed, not examined) and bound each frame by the read time limit, now
// a deadline of the device rather than a blocking wait.
#include <cstdio>
#include <cstring>

#include "conditioner.h"
#include "device/device.h"
#include "diagnostics.h"
#include "settings.h"
#include "status.h"

DeviceRecord g_devices[kMaxDevices];

namespace {

constexpr int kTypePosition = 2;
constexpr int kSubCodePosition = 4;
constexpr int kPayloadPosition = 6;
constexpr int kPayloadLength = 48;
constexpr int kEntropyBytes = 32;
constexpr int kDeviceNonceRoom = 36;  // 48 base64 characters decode to at most 36 bytes
constexpr int kSerialTextLength = 16;
constexpr int kKeyTextLength = 44;
constexpr int kResetPauseMs = 10;

enum class WaitEnd { deadline, frames, port };

status::DeviceSlot& slot_status(int index) { return status::g_devices[index]; }

bool awaiting(Phase phase) {
    return phase == Phase::await_serial || phase == Phase::await_mac_ack ||
           phase == Phase::await_long_term_ack || phase == Phase::await_session_ack;
}

const char* awaited_opening(Phase phase) {
    switch (phase) {
        case Phase::await_serial: return "* S!";
        case Phase::await_mac_ack: return "* M>";
        case Phase::await_long_term_ack: return "* L!";
        default: return "* K!";
    }
}

const char* missing_message(Phase phase) {
    switch (phase) {
        case Phase::await_serial: return "Failed to retrieve Serial Number Frame";
        case Phase::await_mac_ack: return "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame";
        case Phase::await_long_term_ack: return "Failed to retrieve Long-Term-Rekey Acknowledge Frame";
        default: return "Failed to retrieve Session Re-key Frame";
    }
}

std::int64_t silence_deadline(std::int64_t now) {
    return now + static_cast<std::int64_t>(kSilenceLimits) * read_time_limit_ms();
}

// Keeps a read armed on an open port, of exactly what completes the frame
// being assembled. False when the port has failed.
bool arm(DeviceRecord& device) {
    if (!platform::link_is_open(device.link)) return false;
    if (device.link.pending != 0) return true;
    if (device.have >= static_cast<unsigned int>(kFrameBytes)) device.have = 0;
    return platform::begin_read(device.link, device.receive_buffer + device.have,
                                static_cast<unsigned int>(kFrameBytes) - device.have);
}

void forget_frame(DeviceRecord& device) {
    platform::cancel_read(device.link);
    device.have = 0;
    device.resync_pending = false;
    device.skipped_bytes = 0;
}

void begin_wait(DeviceRecord& device, Phase phase, std::int64_t now) {
    device.phase = phase;
    device.frames_in_wait = 0;
    device.deadline_ms = now + read_time_limit_ms();
}

void close_port(DeviceRecord& device) {
    platform::cancel_read(device.link);
    platform::close_link(device.link);
    device.have = 0;
    device.resync_pending = false;
}

void enter_backoff(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    const int shift = device.attempt > 6 ? 5 : (device.attempt > 1 ? device.attempt - 1 : 0);
    int delay = 1000 << shift;
    if (delay > kMaxBackoffMs) delay = kMaxBackoffMs;
    ++device.attempt;
    device.phase = Phase::backoff;
    device.deadline_ms = now + delay;
    status::slot_set_state(index, device.quarantined ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
}

// The port of a device that has been served is gone: it keeps its slot and
// is looked for again, or, when nobody watches for ports, is given up.
void lose_port(int index) {
    DeviceRecord& device = g_devices[index];
    if (!link_watching()) {
        log_message(device.port_name, "Port failed; device no longer served");
        device_release(index);
        return;
    }
    conditioner_leave(index, "port lost");
    close_port(device);
    device.session.wipe();
    device.phase = Phase::lost;
    device.deadline_ms = 0;
    if (device.attempt == 0) device.attempt = 1;
    status::slot_set_state(index, VNAK_DEVICE_RECOVERING);
}

void step_failed(int index, bool port_gone, std::int64_t now);

void wait_failed(int index, WaitEnd end, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    if (end == WaitEnd::deadline) {
        log_message(device.port_name, "No frame within the read time limit");
    } else if (end == WaitEnd::port) {
        if (device.have > 0) log_frame(device.port_name, device.receive_buffer, device.have);
        log_message(device.port_name, "Port failed; no frame received");
    }
    log_message(device.port_name, missing_message(device.phase));
    step_failed(index, end == WaitEnd::port, now);
}

// A handshake step failed (its own message is written): the connection's
// message, then what the slot's purpose asks for.
void step_failed(int index, bool port_gone, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    const Phase phase = device.phase;
    device.deadline_ms = 0;
    if (device.hold_after_step) {
        device.last_step_ok = false;
        device.phase = Phase::idle;
        return;
    }
    if (phase == Phase::await_mac_ack || phase == Phase::await_long_term_ack) {
        log_message(device.port_name, "Failed to re-key long-term key");
    } else if (phase == Phase::await_session_ack && !device.rekeying) {
        log_message(device.port_name, "Failed to re-key session key");
    }
    if (phase == Phase::await_session_ack && device.rekeying) {
        device.rekeying = false;
        if (port_gone) {
            lose_port(index);
        } else {
            device_recover(index, "session re-key failed", now);
        }
        return;
    }
    if (device.purpose != Purpose::recover) {
        // Only a device that answered wrongly backs its port off; a port that
        // went away is tried again as soon as it is back.
        if (!port_gone) link_note_failure(device.port_name);
        device_release(index);
        return;
    }
    if (port_gone) {
        lose_port(index);
    } else {
        enter_backoff(index, now);
    }
}

void port_failed(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    if (awaiting(device.phase)) {
        wait_failed(index, WaitEnd::port, now);
        return;
    }
    switch (device.phase) {
        case Phase::resetting:
            device.phase = Phase::await_serial;
            wait_failed(index, WaitEnd::port, now);
            return;
        case Phase::streaming:
            if (link_watching()) log_message(device.port_name, "Recovering device: port failed");
            lose_port(index);
            return;
        case Phase::idle:
            close_port(device);
            return;
        default:
            if (device.purpose == Purpose::recover) {
                lose_port(index);
            } else {
                device_release(index);
            }
            return;
    }
}

// Each nonce byte is a 32-bit value of the OS generator reduced modulo 255
// (so 255 never occurs). False when the generator failed: no nonce is made
// of anything else.
bool make_host_nonce(DeviceRecord& device) {
    unsigned char values[kNonceBytes * 4];
    if (!platform::random_fill(values, sizeof values)) {
        secure_wipe(values, sizeof values);
        return false;
    }
    for (int i = 0; i < kNonceBytes; ++i) {
        const unsigned char* v = values + 4 * i;
        const std::uint32_t value = static_cast<std::uint32_t>(v[0]) |
                                    static_cast<std::uint32_t>(v[1]) << 8 |
                                    static_cast<std::uint32_t>(v[2]) << 16 |
                                    static_cast<std::uint32_t>(v[3]) << 24;
        device.host_nonce[i] = static_cast<unsigned char>(value % 255u);
    }
    secure_wipe(values, sizeof values);
    return true;
}

// Writes a host command; false when the port failed on it.
bool send(int index, const char* bytes, unsigned int count) {
    DeviceRecord& device = g_devices[index];
    platform::write_bytes(device.link, reinterpret_cast<const unsigned char*>(bytes), count);
    return device.link.failed == 0;
}

int decode_device_nonce(const unsigned char* frame64, unsigned char* nonce36) {
    return base64_decode(nonce36, reinterpret_cast<const char*>(frame64) + kPayloadPosition,
                         kPayloadLength);
}

// A reply opening with the awaited text: a whole frame that passes the check.
bool accept_reply(DeviceRecord& device) {
    if (!device.session.check(device.receive_buffer)) {
        log_message(device.port_name, "Invalid frame structure or MAC");
        return false;
    }
    return true;
}

bool nonce_sub_code_ok(DeviceRecord& device) {
    if (decode_sub_code(reinterpret_cast<const char*>(device.receive_buffer) + kSubCodePosition) !=
        kNonceBytes) {
        log_message(device.port_name, "Sub-code <> nonce length");
        return false;
    }
    return true;
}

void identify(int index, int entry_index) {
    DeviceRecord& device = g_devices[index];
    const KeyListEntry& entry = g_key_list.entries[entry_index];
    device.key_list_index = entry_index;
    base64_decode(device.serial, entry.serial_text, kSerialTextLength);
    std::memset(device.long_term_key, 0, sizeof device.long_term_key);
    base64_decode(device.long_term_key, entry.key_text, kKeyTextLength);
    device.session.set(device.serial, g_settings.initial_session_key);
    device.expected_sequence = 0;
    status::slot_set_serial(index, entry.serial_text);
}

void session_done(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    device.deadline_ms = 0;
    if (device.hold_after_step) {
        device.last_step_ok = true;
        device.phase = Phase::idle;
        return;
    }
    const bool was_rekey = device.rekeying;
    device.rekeying = false;
    device.phase = Phase::streaming;
    device.rejected_in_row = 0;
    device.last_frame_ms = now;
    device.deadline_ms = silence_deadline(now);
    status::DeviceSlot& slot = slot_status(index);
    if (was_rekey) {
        status::bump(slot.session_rekeys);
        return;
    }
    const bool recovered = device.attempt > 0;
    device.connected = true;
    device.attempt = 0;
    device.purpose = Purpose::recover;
    link_note_connected(index);
    if (recovered) {
        log_message(device.port_name, "Device recovered");
        status::bump(slot.recoveries);
    }
    // Served once its first bytes have passed the startup test (or, after a
    // failure, the probation).
    device.health.restart();
    status::slot_set_state(index, device.quarantined ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_STARTING);
}

void reply_arrived(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    switch (device.phase) {
        case Phase::await_serial: {
            const int entry_index = match_key_list(device.receive_buffer);
            if (entry_index < 0) {
                log_message(device.port_name, "Unable to match Serial Number Frame to listed devices");
                step_failed(index, false, now);
                return;
            }
            identify(index, entry_index);
            start_long_term(index, now);
            return;
        }
        case Phase::await_mac_ack: {
            if (!accept_reply(device)) {
                step_failed(index, false, now);
                return;
            }
            char command[kRekeyCommandBytes];
            make_rekey_command('L', device.host_nonce, command);
            if (!send(index, command, kRekeyCommandBytes)) {
                wait_failed(index, WaitEnd::port, now);
                return;
            }
            begin_wait(device, Phase::await_long_term_ack, now);
            return;
        }
        case Phase::await_long_term_ack: {
            if (!accept_reply(device) || !nonce_sub_code_ok(device)) {
                step_failed(index, false, now);
                return;
            }
            unsigned char device_nonce[kDeviceNonceRoom];
            const int nonce_length = decode_device_nonce(device.receive_buffer, device_nonce);
            derive_key(device.serial, device.long_term_key, kPersonalisationLongTermRekey,
                       device_nonce, nonce_length, device.host_nonce, device.derived_long_term_key);
            secure_wipe(device_nonce, sizeof device_nonce);
            if (device.hold_after_step) {
                device.last_step_ok = true;
                device.phase = Phase::idle;
                device.deadline_ms = 0;
                return;
            }
            start_session_rekey(index, now);
            return;
        }
        case Phase::await_session_ack: {
            if (!accept_reply(device) || !nonce_sub_code_ok(device)) {
                step_failed(index, false, now);
                return;
            }
            unsigned char device_nonce[kDeviceNonceRoom];
            const int nonce_length = decode_device_nonce(device.receive_buffer, device_nonce);
            unsigned char session_key[kKeyBytes];
            derive_key(device.serial, device.derived_long_term_key, kPersonalisationSessionRekey,
                       device_nonce, nonce_length, device.host_nonce, session_key);
            device.session.set(device.serial, session_key);  // applies from the next frame
            device.expected_sequence = 0;
            secure_wipe(session_key, sizeof session_key);
            secure_wipe(device_nonce, sizeof device_nonce);
            session_done(index, now);
            return;
        }
        default:
            return;
    }
}

// One frame of a frame wait: echoed and counted; the awaited one is handled.
void frame_wait_step(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    log_frame(device.port_name, device.receive_buffer, kFrameBytes);
    ++device.frames_in_wait;
    if (device.frames_in_wait >= kFrameWaitReads) {
        wait_failed(index, WaitEnd::frames, now);  // the 50th frame is echoed, not examined
        return;
    }
    if (std::memcmp(device.receive_buffer, awaited_opening(device.phase), 4) != 0) {
        device.deadline_ms = now + read_time_limit_ms();
        return;
    }
    reply_arrived(index, now);
}

void release_block(const unsigned char* block32, void* context) {
    const int index = *static_cast<const int*>(context);
    deliver_block(index, block32);
}

// A block failed a health test: none of the device's bytes reach the pool
// until it has been connected again and passed its probation; once the
// monitor's failure rate has quarantined it, it is tried again only every
// minute.
void health_failed(int index, HealthFailure failure, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    char message[100];
    std::snprintf(message, sizeof message, "Health test failed: %s", health_failure_text(failure));
    log_message(device.port_name, message);
    conditioner_leave(index, "health test failed");
    status::bump(slot_status(index).health_failures);
    device.quarantined = true;
    if (device.health.quarantined()) {
        log_message(device.port_name, "Device quarantined; tried again in 60 s");
        device.purpose = Purpose::recover;
        if (device.attempt == 0) device.attempt = 1;
        forget_frame(device);
        device.session.wipe();
        device.phase = Phase::backoff;
        device.deadline_ms = now + kQuarantineRetryMs;
        status::slot_set_state(index, VNAK_DEVICE_QUARANTINED);
        return;
    }
    device_recover(index, "health test failed", now);
}

void use_entropy_frame(int index, const unsigned char* keystream) {
    DeviceRecord& device = g_devices[index];
    const char* const frame = reinterpret_cast<const char*>(device.receive_buffer);
    const int received = decode_sub_code(frame + kSubCodePosition);
    if (received != device.expected_sequence) {
        char message[100];
        std::snprintf(message, sizeof message, "Missing Entropy frames with sequence numbers %d..%d",
                      device.expected_sequence, received - 1);
        log_message(device.port_name, message);
        if (received > device.expected_sequence) {
            status::bump(slot_status(index).frames_missing, received - device.expected_sequence);
        }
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
    secure_wipe(decoded, sizeof decoded);
    const bool was_starting = device.health.in_startup();
    const HealthFailure failure = device.health.submit(block, release_block, &index);
    secure_wipe(block, sizeof block);
    if (failure != HealthFailure::none) {
        health_failed(index, failure, platform::monotonic_ms());
        return;
    }
    if (was_starting && !device.health.in_startup()) {
        // The startup test has passed: the device is served.
        device.quarantined = false;
        status::slot_set_state(index, VNAK_DEVICE_SERVING);
    }
}

void streaming_frame(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    status::DeviceSlot& slot = slot_status(index);
    device.last_frame_ms = now;
    device.deadline_ms = silence_deadline(now);
    const unsigned char type = device.receive_buffer[kTypePosition];
    unsigned char keystream[kEntropyBytes];
    const bool valid = type == 'E' ? device.session.check_entropy(device.receive_buffer, keystream)
                                   : device.session.check(device.receive_buffer);
    if (!valid) {
        log_message(device.port_name, "Invalid frame structure or MAC");
        status::bump(slot.frames_rejected);
        if (++device.rejected_in_row >= kRejectedInARowLimit) {
            device_recover(index, "50 invalid frames in a row", now);
        }
        return;
    }
    device.rejected_in_row = 0;
    status::bump(slot.frames_accepted);
    slot.last_frame_ms.store(now, std::memory_order_relaxed);
    switch (type) {
        case 'E':
            use_entropy_frame(index, keystream);
            secure_wipe(keystream, sizeof keystream);
            if (device.phase == Phase::streaming && device.expected_sequence >= kSequenceLimit) {
                start_session_rekey(index, now);
            }
            return;
        case 'k':
            log_frame(device.port_name, device.receive_buffer, kFrameBytes);
            start_session_rekey(index, now);
            return;
        default:
            log_frame(device.port_name, device.receive_buffer, kFrameBytes);
            return;
    }
}

// First CR LF in the window, or -1.
int first_line_end(const unsigned char* bytes) {
    const unsigned char* p = bytes;
    const unsigned char* const last = bytes + kFrameBytes - 1;
    while (p < last) {
        p = static_cast<const unsigned char*>(std::memchr(p, '\r', static_cast<std::size_t>(last - p)));
        if (p == nullptr) return -1;
        if (p[1] == '\n') return static_cast<int>(p - bytes);
        ++p;
    }
    return -1;
}

// Where the next frame may start in a window that is not one frame: the
// earliest position after a CR LF or holding "* " (a "*" in the last byte
// counts). Frames carry "*" nowhere but in front, and a wrong guess only
// fails the next window, which is searched again: a frame start in the
// window is never skipped.
int next_frame_start(const unsigned char* bytes) {
    for (int p = 1; p < kFrameBytes; ++p) {
        if (bytes[p] == '*' && (p == kFrameBytes - 1 || bytes[p + 1] == ' ')) return p;
        if (p >= 2 && bytes[p - 2] == '\r' && bytes[p - 1] == '\n') return p;
    }
    if (bytes[kFrameBytes - 2] == '\r' && bytes[kFrameBytes - 1] == '\n') return kFrameBytes;
    return bytes[kFrameBytes - 1] == '\r' ? kFrameBytes - 1 : kFrameBytes;  // the CR may begin a line end
}

// A whole window has been assembled. True when it is aligned: it begins
// with "* " and its first CR LF ends it (it may still fail the check).
// Otherwise the bytes from the next possible frame start are kept as the
// start of the next frame and false is returned.
bool align_window(DeviceRecord& device, int index) {
    const unsigned char* const bytes = device.receive_buffer;
    if (bytes[0] == '*' && bytes[1] == ' ' && first_line_end(bytes) == kFrameBytes - 2) {
        if (device.resync_pending) {
            char message[100];
            std::snprintf(message, sizeof message,
                          "Frame alignment lost; resynchronised after %lld bytes",
                          device.skipped_bytes);
            log_message(device.port_name, message);
            status::bump(slot_status(index).resyncs);
            device.resync_pending = false;
            device.skipped_bytes = 0;
        }
        return true;
    }
    const int drop = next_frame_start(bytes);
    std::memmove(device.receive_buffer, device.receive_buffer + drop,
                 static_cast<std::size_t>(kFrameBytes - drop));
    device.have = static_cast<unsigned int>(kFrameBytes - drop);
    device.skipped_bytes += drop;
    device.resync_pending = true;
    return false;
}

}  // namespace

bool device_connecting(const DeviceRecord& device) {
    return device.purpose == Purpose::connect && device.phase != Phase::free && !device.connected;
}

bool device_start(int index, const char* port_name, Purpose purpose, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    const bool reopening = purpose == Purpose::recover && device.phase == Phase::lost;
    if (!reopening) {
        device_release(index);
        std::memset(device.port_name, 0, sizeof device.port_name);
        std::memcpy(device.port_name, port_name, std::strlen(port_name));
        device.key_list_index = -1;
        device.connected = false;
        device.attempt = 0;
        device.hold_after_step = false;
        device.quarantined = false;
    }
    device.purpose = purpose;
    if (!platform::open_link(device.link, device.port_name)) {
        if (!reopening) device.phase = Phase::free;
        return false;
    }
    if (!reopening) {
        status::slot_reset(index, VNAK_DEVICE_STARTING, device.port_name);
    }
    device_restart(index, now);
    return true;
}

void device_restart(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    forget_frame(device);
    device.session.wipe();  // nothing of the old session is read any more
    device.rekeying = false;
    device.rejected_in_row = 0;
    device.frames_in_wait = 0;
    platform::transmit_break(device.link);
    device.phase = Phase::resetting;
    device.deadline_ms = now + kResetPauseMs;
    if (device.purpose == Purpose::recover) {
        status::slot_set_state(index, device.quarantined ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
    }
    device.health.restart();  // nothing held of the old session reaches the pool
    conditioner_leave(index, "recovering");
    if (!arm(device) || device.link.failed != 0) port_failed(index, now);
}

void device_release(int index) {
    DeviceRecord& device = g_devices[index];
    conditioner_leave(index, "no longer served");
    close_port(device);
    device.wipe_keys();
    device.phase = Phase::free;
    device.deadline_ms = 0;
    device.connected = false;
    device.rekeying = false;
    device.attempt = 0;
    device.quarantined = false;
    status::slot_reset(index, 0, "");
}

void device_recover(int index, const char* reason, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    char message[100];
    std::snprintf(message, sizeof message, "Recovering device: %s", reason);
    log_message(device.port_name, message);
    device.purpose = Purpose::recover;
    if (device.attempt == 0) device.attempt = 1;
    status::slot_set_state(index, device.quarantined ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
    if (!platform::link_is_open(device.link)) {
        lose_port(index);
        return;
    }
    device_restart(index, now);
}

void start_long_term(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    if (!make_host_nonce(device)) {
        log_message(device.port_name, "Unable to make a host nonce");
        device.phase = Phase::await_mac_ack;
        step_failed(index, false, now);
        return;
    }
    char command[kMacCommandBytes];
    make_mac_command(device.serial, device.long_term_key, device.host_nonce, command);
    begin_wait(device, Phase::await_mac_ack, now);
    if (!send(index, command, kMacCommandBytes)) wait_failed(index, WaitEnd::port, now);
}

void start_session_rekey(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    device.rekeying = device.phase == Phase::streaming;
    if (!make_host_nonce(device)) {
        log_message(device.port_name, "Unable to make a host nonce");
        device.phase = Phase::await_session_ack;
        step_failed(index, false, now);
        return;
    }
    char command[kRekeyCommandBytes];
    make_rekey_command('K', device.host_nonce, command);
    begin_wait(device, Phase::await_session_ack, now);
    if (!send(index, command, kRekeyCommandBytes)) wait_failed(index, WaitEnd::port, now);
}

void device_on_ready(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    if (device.phase == Phase::free) return;
    const int count = platform::take_read(device.link);
    if (count < 0) {
        port_failed(index, now);
        return;
    }
    device.have += static_cast<unsigned int>(count);
    if (device.have >= static_cast<unsigned int>(kFrameBytes)) {
        if (align_window(device, index)) {
            device.have = 0;
            if (awaiting(device.phase)) {
                frame_wait_step(index, now);
            } else if (device.phase == Phase::streaming) {
                streaming_frame(index, now);
            }
        } else if (awaiting(device.phase)) {
            if (++device.frames_in_wait >= kFrameWaitReads) wait_failed(index, WaitEnd::frames, now);
        } else if (device.phase == Phase::streaming) {
            status::bump(slot_status(index).frames_rejected);
            if (++device.rejected_in_row >= kRejectedInARowLimit) {
                device_recover(index, "50 invalid frames in a row", now);
            }
        } else {
            device.have = 0;  // nobody listens now: dropped
        }
    }
    if (device.phase == Phase::resetting || device.phase == Phase::idle ||
        device.phase == Phase::backoff) {
        device.have = 0;
        device.resync_pending = false;
    }
    if (device.phase != Phase::free && platform::link_is_open(device.link) && !arm(device)) {
        port_failed(index, now);
    }
}

void device_on_deadline(int index, std::int64_t now) {
    DeviceRecord& device = g_devices[index];
    device.deadline_ms = 0;
    switch (device.phase) {
        case Phase::resetting:
            // The rest of the reset sequence; then the device sends whole
            // frames from the start of its output.
            forget_frame(device);
            platform::purge_receive(device.link);
            platform::transmit_break(device.link);
            begin_wait(device, Phase::await_serial, now);
            if (!arm(device) || device.link.failed != 0) port_failed(index, now);
            return;
        case Phase::await_serial:
        case Phase::await_mac_ack:
        case Phase::await_long_term_ack:
        case Phase::await_session_ack:
            wait_failed(index, WaitEnd::deadline, now);
            return;
        case Phase::streaming: {
            char reason[64];
            std::snprintf(reason, sizeof reason, "no frame for %lld ms",
                          static_cast<long long>(now - device.last_frame_ms));
            device_recover(index, reason, now);
            return;
        }
        case Phase::backoff:
            if (platform::link_is_open(device.link)) {
                device_restart(index, now);
            } else {
                lose_port(index);
            }
            return;
        default:
            return;
    }
}

void deliver_block(int index, const unsigned char* block32) {
    dump_block(block32);
    conditioner_take(index, block32);
    status::bump(slot_status(index).bytes_delivered, kEntropyBytes);
}

bool device_run(int index) {
    DeviceRecord& device = g_devices[index];
    platform::loop_init();
    platform::Link* links[1] = {&device.link};
    device.last_step_ok = false;
    while (device.phase == Phase::resetting || awaiting(device.phase)) {
        if (!arm(device)) {
            port_failed(index, platform::monotonic_ms());
            continue;
        }
        std::int64_t now = platform::monotonic_ms();
        int timeout = -1;
        if (device.deadline_ms != 0) {
            timeout = device.deadline_ms > now ? static_cast<int>(device.deadline_ms - now) : 0;
        }
        int ready[1];
        bool woken = false;
        const int n = platform::wait_links(links, 1, timeout, ready, 1, &woken);
        if (woken) platform::reset_wake();
        now = platform::monotonic_ms();
        if (n > 0) device_on_ready(index, now);
        if (device.deadline_ms != 0 && now >= device.deadline_ms) device_on_deadline(index, now);
    }
    platform::cancel_read(device.link);
    return device.last_step_ok;
}

int re_key_long_term(int index) {
    DeviceRecord& device = g_devices[index];
    device.hold_after_step = true;
    start_long_term(index, platform::monotonic_ms());
    const bool ok = device_run(index);
    device.hold_after_step = false;
    return ok ? 1 : 0;
}

int re_key_session(int index) {
    DeviceRecord& device = g_devices[index];
    device.hold_after_step = true;
    device.phase = Phase::idle;
    start_session_rekey(index, platform::monotonic_ms());
    const bool ok = device_run(index);
    device.hold_after_step = false;
    return ok ? 1 : 0;
}
