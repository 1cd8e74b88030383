// Fuzz target of a streaming device's receive path: a device machine driven
// by hand (no port, a clock of its own) is connected (serial and session key
// known, streaming, its health monitor past the startup test, the frame
// numbered `sequence - 1` taken), and each input is a stretch of the
// device's output, fed to it at once or in chunks.
//
// Input layout:
//   byte 0        bit 0x01 puts the frame prefix "* " and CR LF into every
//                 whole 64-byte frame of the output, bit 0x02 writes the
//                 right tag (under the device's serial and session key) into
//                 its positions 54..61, so that valid frames of every type
//                 letter get through the frame check; bit 0x04 feeds the
//                 output in chunks (byte 1) instead of at once
//   byte 1        chunk size - 1 (mod 64)
//   bytes 2..3    the number the next frame is expected to carry,
//                 little-endian, 32 + the value modulo 4065
//   rest          the device's output, at most 1024 bytes
//
// A model reads the output window by window as the frame reader must: a
// 64-byte window that begins "* " and has its first CR LF at its end is a
// frame; any other window is rejected and skipped up to the next possible
// frame start (after a CR LF, or at "*" followed by a blank). Frames are
// checked under the session key; an accepted entropy frame numbered before
// the expected number is dropped (counted as rejected); one numbered at or
// after it sets the expected number to its own + 1 and, if its payload
// decodes to 32 bytes, gives the payload XOR the keystream of its sub-code
// to a health monitor of the model's own (warmed up like the machine's),
// whose released blocks are what the machine must release. The model stops
// at the first event that ends streaming: a valid re-key request, a valid
// entropy frame numbered 4095, a health test failure, 50 rejected windows in
// a row.
//
// Checked on every input:
// - the machine releases exactly the model's blocks, in order; nothing that
//   failed the frame check or a health test is released;
// - accepted and rejected counters are the model's, and (without an event)
//   the device is still streaming under the same key and writes nothing;
// - a re-key start writes one 18-byte "K" command; a health failure or 50
//   rejected windows start a recovery (a break);
// - the serial never changes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frame_model.h"
#include "host/status.h"
#include "machine_driver.h"
#include "vornak.h"

namespace {

using fuzz::require;

constexpr unsigned char kSerial[kSerialBytes] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                                 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB};
constexpr unsigned char kLongTermKey[kKeyBytes] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
constexpr std::size_t kMaxOutput = 16 * kFrameBytes;
constexpr int kMaxBlocks = kMaxOutput / kFrameBytes + 1;

// The plaintext of warm-up frame n: the same for the machine and the model.
void warm_up_block(int n, unsigned char* block) {
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n) * 0x100000001B3ULL;
    for (int i = 0; i < 32; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        block[i] = static_cast<unsigned char>(x >> 56);
    }
}

// The blocks the machine's monitor has seen before the input: the startup
// frames 0..31, and the frame numbered `sequence - 1` when that is later.
void warm_up(HealthMonitor& monitor, int sequence) {
    monitor.reset();
    for (int n = 0; n < kHealthStartupBlocks; ++n) {
        unsigned char block[32];
        warm_up_block(n, block);
        require(monitor.submit(block, [](const unsigned char*, void*) {}, nullptr) == HealthFailure::none);
    }
    if (sequence > kHealthStartupBlocks) {
        unsigned char block[32];
        warm_up_block(sequence - 1, block);
        require(monitor.submit(block, [](const unsigned char*, void*) {}, nullptr) == HealthFailure::none);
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

void run_model(const unsigned char* output, std::size_t size, int sequence, const unsigned char* session_key,
               Model& model) {
    static HealthMonitor health;
    warm_up(health, sequence);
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
        if (!aligned || !frame_is_valid(frame, kSerial, session_key)) {
            ++model.rejected;
            if (++in_row >= kRejectedInARowLimit) {
                model.event = Event::recovery;
                return;
            }
            continue;
        }
        if (frame[kFrameTypeAt] == kFrameTypeEntropy && decode_sub_code(frame + kFrameSubCodeAt) < model.sequence) {
            ++model.rejected;  // numbered before the last frame taken: dropped
            continue;
        }
        in_row = 0;
        ++model.accepted;
        if (frame[kFrameTypeAt] == kFrameTypeRekeyRequest) {
            model.event = Event::re_key;
            return;
        }
        if (frame[kFrameTypeAt] != kFrameTypeEntropy) {
            continue;
        }
        model.sequence = decode_sub_code(frame + kFrameSubCodeAt) + 1;
        unsigned char decoded[36];
        if (base64_decode(decoded, frame + kFramePayloadAt, kFramePayloadChars) == 32) {
            unsigned char keystream[32];
            entropy_keystream(kSerial, session_key, frame + kFrameSubCodeAt, keystream);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FILE* null_log = std::fopen("/dev/null", "w");
    vnak_log_fptr = null_log;
    vnak_dat_fptr = null_log;
    if (size < 4) return 0;
    const unsigned char control = data[0];
    const std::size_t chunk = (control & 0x04) != 0 ? 1u + data[1] % 64u : kMaxOutput;
    const int sequence_before =
        kHealthStartupBlocks + static_cast<int>((data[2] | (data[3] << 8)) % (kSequenceLimit - kHealthStartupBlocks + 1));

    // The machine streaming, the frames before `sequence_before` taken.
    MachineDriver driver(kSerial, kLongTermKey, 5);
    require(driver.connect());
    for (int n = 0; n < kHealthStartupBlocks; ++n) {
        unsigned char block[32];
        warm_up_block(n, block);
        driver.feed(driver.entropy(n, block));
    }
    if (sequence_before > kHealthStartupBlocks) {
        unsigned char block[32];
        warm_up_block(sequence_before - 1, block);
        driver.feed(driver.entropy(sequence_before - 1, block));
    }
    if (sequence_before >= kSequenceLimit) {
        // The last number was taken: the machine asks for a re-key at once.
        require(driver.session_rekey_reply(driver.session_key));
        return 0;
    }
    require(driver.machine.phase() == Phase::streaming && driver.take_written().empty());
    driver.blocks.clear();
    const int breaks_before = driver.breaks;
    const DeviceStats& stats = driver.machine.stats();
    const long long accepted_before = stats.frames_accepted;
    const long long rejected_before = stats.frames_rejected;

    static unsigned char output[kMaxOutput];
    const std::size_t output_size = size - 4 < kMaxOutput ? size - 4 : kMaxOutput;
    std::memcpy(output, data + 4, output_size);
    for (std::size_t at = 0; at + kFrameBytes <= output_size; at += kFrameBytes) {
        char* const frame = reinterpret_cast<char*>(output + at);
        if ((control & 0x01) != 0) {
            frame[0] = '*';
            frame[1] = ' ';
            frame[kFrameCrAt] = '\r';
            frame[kFrameLfAt] = '\n';
        }
        if ((control & 0x02) != 0) compute_frame_tag(kSerial, driver.session_key, frame, frame + kFrameTagAt);
    }
    // A frame's room at a time, in chunks, until streaming ends.
    for (std::size_t at = 0; at < output_size && driver.machine.phase() == Phase::streaming;) {
        std::size_t n = output_size - at;
        const std::size_t to_chunk_end = chunk - at % chunk;
        if (n > to_chunk_end) n = to_chunk_end;
        if (n > driver.machine.read_room()) n = driver.machine.read_room();
        driver.feed(output + at, n);
        at += n;
    }

    require(std::memcmp(driver.machine.serial(), kSerial, sizeof kSerial) == 0);
    static Model model;
    run_model(output, output_size, sequence_before, driver.session_key, model);
    require(static_cast<int>(driver.blocks.size()) == model.blocks);
    for (int k = 0; k < model.blocks; ++k) {
        require(std::memcmp(driver.blocks[static_cast<std::size_t>(k)].data(), model.pool + 32 * k, 32) == 0);
    }
    const std::string written = driver.take_written();
    switch (model.event) {
        case Event::none:
            require(driver.machine.phase() == Phase::streaming);
            require(stats.frames_accepted - accepted_before == model.accepted);
            require(stats.frames_rejected - rejected_before == model.rejected);
            require(std::memcmp(driver.machine.session().key(), driver.session_key, kKeyBytes) == 0);
            require(written.empty() && driver.breaks == breaks_before);
            break;
        case Event::re_key:
            require(written.size() == static_cast<std::size_t>(kRekeyCommandBytes) && written[0] == 'K');
            require(driver.machine.phase() == Phase::await_session_ack);
            break;
        case Event::recovery:
            require(stats.frames_accepted - accepted_before == model.accepted);
            require(driver.breaks > breaks_before);
            require(!driver.machine.session().is_set());
            break;
    }
    return 0;
}
