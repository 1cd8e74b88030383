// Fuzz target of a streaming device's receive path: device 0 is connected
// (serial and session key known, streaming, its health monitor past the
// startup test) on a pty whose master side the harness holds, and each input
// is a stretch of the device's output. The harness writes it to the master,
// at once or in chunks, and hands the slot every arrival of bytes
// (device_on_ready) while bytes wait on the port.
//
// Input layout:
//   byte 0        bit 0x01 puts the frame prefix "* " and CR LF into every
//                 whole 64-byte frame of the output, bit 0x02 writes the
//                 right tag (under the device's serial and session key) into
//                 its positions 54..61, so that valid frames of every type
//                 letter get through the frame check; bit 0x04 writes the
//                 output in chunks (byte 1) instead of at once
//   byte 1        chunk size - 1 (mod 64)
//   bytes 2..3    the expected sequence number before the output,
//                 little-endian, modulo 4097
//   rest          the device's output, at most 1024 bytes
//
// A model reads the output window by window as receive must: a 64-byte
// window that begins "* " and has its first CR LF at its end is a frame;
// any other window is rejected and skipped up to the next possible frame
// start (after a CR LF, or at "*" followed by a blank). Frames are checked
// under the session key; an accepted entropy frame sets the expected
// sequence number to its own + 1 and, if its payload decodes to 32 bytes,
// gives the payload XOR the keystream of its sub-code to a health monitor of
// the model's own (warmed up like the device's), whose released blocks are
// what the pool must hold. The model stops at the first event that ends
// streaming: a valid re-key request, a valid entropy frame numbered 4095, a
// health test failure, 50 rejected windows in a row.
//
// Checked on every input (whose output reached the port in time):
// - the pool holds exactly the model's released blocks, in order; nothing
//   that failed the frame check or a health test reaches it;
// - accepted and rejected counters, and (without an event) the expected
//   sequence number, are the model's, and the device is still streaming;
// - the port receives nothing without an event; a re-key start sends one
//   18-byte "K" command carrying the device's host nonce; a health failure
//   or 50 rejected windows start a recovery, whose first byte is the break;
// - the serial and the derived long-term key never change, the session key
//   only through a re-key, and the other device slots are untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame_model.h"
#include "pty_device.h"
#include "device/device.h"
#include "pool.h"
#include "settings.h"
#include "status.h"
#include "vornak.h"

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
constexpr std::size_t kMaxOutput = 16 * kFrameBytes;
constexpr int kMaxBlocks = kMaxOutput / kFrameBytes + 1;
constexpr std::int64_t kNow = 1000000;

fuzz::PtyDevice pty;
unsigned char other_slots_before[sizeof(DeviceRecord) * (kMaxDevices - 1)];

unsigned char* other_slots() { return static_cast<unsigned char*>(static_cast<void*>(&g_devices[1])); }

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

    std::memset(other_slots(), kCanary, sizeof other_slots_before);
    std::memcpy(other_slots_before, other_slots(), sizeof other_slots_before);

    pty = fuzz::open_pty_device(0);
    require(platform::loop_init());
}

// The same warm-up blocks for the device's monitor and the model's: the
// startup test is passed, later blocks are released at once.
void warm_up(HealthMonitor& monitor) {
    monitor.reset();
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int n = 0; n < kHealthStartupBlocks; ++n) {
        unsigned char block[32];
        for (unsigned char& byte : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<unsigned char>(x >> 56);
        }
        require(monitor.submit(block, [](const unsigned char*, void*) {}, nullptr) ==
                HealthFailure::none);
    }
    require(!monitor.in_startup());
}


enum class Event { none, re_key, recovery };

struct Model {
    Event event;
    int sequence;
    long long accepted;
    long long rejected;
    int blocks;
    unsigned char pool[kMaxBlocks * 32];
};

void collect(const unsigned char* block32, void* context) {
    Model& model = *static_cast<Model*>(context);
    require(model.blocks < kMaxBlocks);
    std::memcpy(model.pool + model.blocks * 32, block32, 32);
    ++model.blocks;
}

void run_model(const unsigned char* output, std::size_t size, int sequence, Model& model) {
    static HealthMonitor health;
    warm_up(health);
    model.event = Event::none;
    model.sequence = sequence;
    model.accepted = 0;
    model.rejected = 0;
    model.blocks = 0;
    int in_row = 0;
    std::size_t next = 0;
    while (size - next >= static_cast<std::size_t>(kFrameBytes)) {
        const unsigned char* const w = output + next;
        const char* const frame = reinterpret_cast<const char*>(w);
        const bool aligned = fuzz::is_frame_window(w);
        next += aligned ? static_cast<std::size_t>(kFrameBytes) : fuzz::skipped_bytes(w);
        if (!aligned || !frame_is_valid(frame, kSerial, kSessionKey)) {
            ++model.rejected;
            if (++in_row >= kRejectedInARowLimit) {
                model.event = Event::recovery;
                return;
            }
            continue;
        }
        in_row = 0;
        ++model.accepted;
        if (frame[2] == 'k') {
            model.event = Event::re_key;
            return;
        }
        if (frame[2] != 'E') {
            continue;
        }
        model.sequence = decode_sub_code(frame + 4) + 1;
        unsigned char decoded[36];
        if (base64_decode(decoded, frame + 6, 48) == 32) {
            unsigned char keystream[32];
            entropy_keystream(kSerial, kSessionKey, frame + 4, keystream);
            unsigned char block[32];
            for (int j = 0; j < 32; ++j) {
                block[j] = static_cast<unsigned char>(decoded[j] ^ keystream[j]);
            }
            if (health.submit(block, collect, &model) != HealthFailure::none) {
                model.event = Event::recovery;
                return;
            }
        }
        if (model.sequence >= kSequenceLimit) {
            model.event = Event::re_key;
            return;
        }
    }
}

bool awaiting(Phase phase) {
    return phase == Phase::await_serial || phase == Phase::await_mac_ack ||
           phase == Phase::await_long_term_ack || phase == Phase::await_session_ack;
}

// Hands the slot what waits on the port while it streams or waits for a frame.
void deliver() {
    DeviceRecord& device = g_devices[0];
    for (int step = 0; device.phase == Phase::streaming || awaiting(device.phase); ++step) {
        require(step < 100000);
        if (device.link.pending == 0) {
            require(device.have < static_cast<unsigned int>(kFrameBytes));
            require(platform::begin_read(device.link, device.receive_buffer + device.have,
                                         static_cast<unsigned int>(kFrameBytes) - device.have));
        }
        if (fuzz::bytes_waiting_on_slave(pty) <= 0) {
            return;
        }
        device_on_ready(0, kNow);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up_once();
    if (size < 4) {
        return 0;
    }
    const unsigned char control = data[0];
    const std::size_t chunk = (control & 0x04) != 0 ? 1u + data[1] % 64u : kMaxOutput;
    const int sequence_before = static_cast<int>((data[2] | (data[3] << 8)) % (kSequenceLimit + 1));

    static unsigned char output[kMaxOutput];
    const std::size_t output_size = size - 4 < kMaxOutput ? size - 4 : kMaxOutput;
    std::memcpy(output, data + 4, output_size);
    for (std::size_t at = 0; at + kFrameBytes <= output_size; at += kFrameBytes) {
        char* const frame = reinterpret_cast<char*>(output + at);
        if ((control & 0x01) != 0) {
            frame[0] = '*';
            frame[1] = ' ';
            frame[62] = '\r';
            frame[63] = '\n';
        }
        if ((control & 0x02) != 0) {
            compute_frame_tag(kSerial, kSessionKey, frame, frame + 54);
        }
    }

    // Device 0 streaming under the session key, nothing received yet.
    DeviceRecord& device = g_devices[0];
    std::memcpy(device.serial, kSerial, sizeof kSerial);
    device.session.set(kSerial, kSessionKey);
    std::memcpy(device.derived_long_term_key, kDerivedLongTermKey, sizeof kDerivedLongTermKey);
    device.expected_sequence = sequence_before;
    device.phase = Phase::streaming;
    device.purpose = Purpose::recover;
    device.connected = true;
    device.rekeying = false;
    device.hold_after_step = false;
    device.have = 0;
    device.resync_pending = false;
    device.skipped_bytes = 0;
    device.rejected_in_row = 0;
    device.attempt = 0;
    device.quarantined = false;
    warm_up(device.health);
    status::DeviceSlot& slot = status::g_devices[0];
    const long long accepted_before = slot.frames_accepted.load();
    const long long rejected_before = slot.frames_rejected.load();
    pool_reset();

    fuzz::purge(pty);
    bool settled = true;
    for (std::size_t at = 0; at < output_size; at += chunk) {
        const std::size_t piece = output_size - at < chunk ? output_size - at : chunk;
        bool piece_settled = false;
        if (fuzz::feed_device_output(pty, output + at, piece, &piece_settled) != piece) {
            piece_settled = false;
        }
        settled = settled && piece_settled;
        deliver();
    }
    // A re-key that nobody answers ends at its time limit.
    if (awaiting(device.phase)) {
        device_on_deadline(0, kNow + 10 * read_time_limit_ms());
    }
    platform::cancel_read(device.link);

    unsigned char written[64];
    const std::size_t count = fuzz::drain_master(pty, written, sizeof written);

    require(std::memcmp(device.serial, kSerial, sizeof kSerial) == 0);
    require(std::memcmp(device.derived_long_term_key, kDerivedLongTermKey,
                        sizeof kDerivedLongTermKey) == 0);
    require(device.link.pending == 0);
    require(std::memcmp(other_slots_before, other_slots(), sizeof other_slots_before) == 0);
    require(g_pool.read_position == 0);

    if (settled) {
        static Model model;
        run_model(output, output_size, sequence_before, model);
        const int pooled = model.blocks * 32;
        require(g_pool.available.load() == pooled && g_pool.write_position == pooled);
        require(std::memcmp(g_pool.ring, model.pool, static_cast<std::size_t>(pooled)) == 0);
        switch (model.event) {
            case Event::none:
                require(device.phase == Phase::streaming);
                require(device.expected_sequence == model.sequence);
                require(slot.frames_accepted.load() - accepted_before == model.accepted);
                require(slot.frames_rejected.load() - rejected_before == model.rejected);
                require(std::memcmp(device.session.key(), kSessionKey, sizeof kSessionKey) == 0);
                require(count == 0);
                break;
            case Event::re_key: {
                char command[kRekeyCommandBytes];
                make_rekey_command('K', device.host_nonce, command);
                require(count >= static_cast<std::size_t>(kRekeyCommandBytes));
                require(std::memcmp(written, command, kRekeyCommandBytes) == 0);
                break;
            }
            case Event::recovery:
                require(slot.frames_accepted.load() - accepted_before == model.accepted);
                require(count >= 1 && written[0] == 0x03);
                require(!device.session.is_set() || device.phase != Phase::streaming);
                break;
        }
    }

    // Back to a quiet port for the next input.
    std::memset(g_pool.ring, 0, kMaxBlocks * 32);
    pool_reset();
    device.phase = Phase::idle;
    fuzz::purge(pty);
    return 0;
}
