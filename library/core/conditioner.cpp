// Conditioning of device plaintext on its way to the pool (see conditioner.h).
//
// Why SHA-256 over 64 bytes per 32-byte output block gives full entropy:
// SHA-256 is a vetted conditioning function (NIST SP 800-90B, 3.1.5.1.1).
// Its output of n_out = 256 bits counts as full entropy when the input that
// produced it holds at least n_out + 64 = 320 bits of min-entropy. One
// output block is made from 64 device bytes (512 bits), so:
//
//   sha256: a device whose plaintext holds at least 5 bits of min-entropy a
//           byte gives 64 x 5 = 320 >= 256 + 64 bits per block: full
//           entropy. A device designed for 8 bits a byte keeps that margin
//           while it is up to 3 bits a byte weaker than claimed (the health
//           tests catch gross failures only). At 4 bits a byte the input is
//           256 bits, short of the 64-bit margin: the output is then not
//           full entropy, though close to it.
//   mix:    the input is 64 bytes of each of the n devices in the mix, and
//           min-entropies of independent sources add up. One good device
//           (5 bits a byte or better) alone gives 320 bits, so the output is
//           full entropy whatever the others send, even bytes chosen by an
//           attacker who also knows the good device's design: without the
//           good device's bytes no output block can be predicted or steered.
//
// The device bytes are queued per slot as they come (a ring of 32-byte
// blocks; a 64-byte input is always two adjacent blocks, since blocks leave
// in pairs from an even position of a ring of even length), and hashed
// in place: no copy of the input is made.
#include "core/conditioner.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "security/security.h"

namespace {

constexpr int kBlockBytes = 32;
constexpr int kInputBytes = 64;  // device bytes per device per output block
constexpr int kInputBlocks = kInputBytes / kBlockBytes;
// Inputs hashed side by side: the hash's rounds depend on each other, and a
// second computation fills their waits, so two outputs cost little more
// than one. A device's input therefore waits for its next one.
constexpr int kRoundBlocks = 2 * kInputBlocks;
static_assert(kConditionQueueBlocks % kInputBlocks == 0, "inputs must not wrap around the ring");

unsigned char* block_at(unsigned char* ring, int position) {
    return ring + static_cast<std::size_t>(position % kConditionQueueBlocks) * kBlockBytes;
}

}  // namespace

const char* condition_mode_text(ConditionMode mode) {
    switch (mode) {
        case ConditionMode::sha256: return "sha256";
        case ConditionMode::mix: return "mix";
        default: return "none";
    }
}

bool parse_condition_mode(const char* text, ConditionMode* mode) {
    for (const ConditionMode candidate : {ConditionMode::none, ConditionMode::sha256, ConditionMode::mix}) {
        if (std::strcmp(text, condition_mode_text(candidate)) == 0) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

// Device plaintext may still wait here when the conditioner goes.
Conditioner::~Conditioner() {
    for (DeviceQueue& queue : queues_) discard(queue, queue.queued);
}

// The mix has fewer devices than it needs: nothing is pooled.
bool Conditioner::mix_waiting() const { return mode_ == ConditionMode::mix && members_ < mix_min_; }

// The status's view of the mode: the cost of a pool byte and the mix's devices.
void Conditioner::publish() {
    int per_byte = 1;
    switch (mode_) {
        case ConditionMode::none: per_byte = 1; break;
        case ConditionMode::sha256: per_byte = kInputBytes / kBlockBytes; break;
        case ConditionMode::mix: per_byte = mix_waiting() ? 0 : members_ * (kInputBytes / kBlockBytes); break;
    }
    const bool mix = mode_ == ConditionMode::mix;
    stats_.raw_bytes_per_byte = per_byte;
    stats_.mix_devices = mix ? members_ : 0;
    stats_.mix_min = mix ? mix_min_ : 0;
}

void Conditioner::push_made(const unsigned char* block32, int raw_bytes) {
    // Counted first: the pool hand-off may publish the counters with the
    // block, and a reader who has drawn it then sees it counted.
    stats_.pool_bytes_made += kBlockBytes;
    stats_.raw_bytes_consumed += raw_bytes;
    pool_.push(block32);
}

// Removes the oldest `blocks` blocks of the queue, wiping them.
void Conditioner::discard(DeviceQueue& queue, int blocks) {
    for (int i = 0; i < blocks; ++i) secure_wipe(block_at(queue.ring, queue.oldest + i), kBlockBytes);
    queue.oldest = (queue.oldest + blocks) % kConditionQueueBlocks;
    queue.queued -= blocks;
}

void Conditioner::wipe_queue(DeviceQueue& queue) {
    if (queue.queued > 0) {
        stats_.raw_bytes_dropped += static_cast<long long>(queue.queued) * kBlockBytes;
        discard(queue, queue.queued);
    }
    queue.oldest = 0;
    queue.dropping = false;
}

// sha256: two output blocks from the device's next 2 x 64 bytes.
void Conditioner::make_single(DeviceQueue& queue) {
    const unsigned char* first = block_at(queue.ring, queue.oldest);
    const unsigned char* second = block_at(queue.ring, queue.oldest + kInputBlocks);
    unsigned char out[2][kSha256Bytes];
    sha256_of_blocks_x2(&first, &second, 1, out[0], out[1]);
    discard(queue, kRoundBlocks);
    push_made(out[0], kInputBytes);
    push_made(out[1], kInputBytes);
    secure_wipe(out, sizeof out);
}

// mix: output blocks, two at a time, while every device in the mix has two
// inputs of 64 bytes waiting.
void Conditioner::make_mixed() {
    if (members_ == 0 || mix_waiting()) return;
    for (;;) {
        const unsigned char* first[kMaxDevices];
        const unsigned char* second[kMaxDevices];
        int n = 0;
        for (DeviceQueue& queue : queues_) {
            if (!queue.member) continue;
            if (queue.queued < kRoundBlocks) return;
            first[n] = block_at(queue.ring, queue.oldest);
            second[n++] = block_at(queue.ring, queue.oldest + kInputBlocks);
        }
        unsigned char out[2][kSha256Bytes];
        sha256_of_blocks_x2(first, second, n, out[0], out[1]);
        for (DeviceQueue& queue : queues_) {
            if (queue.member) discard(queue, kRoundBlocks);
        }
        push_made(out[0], n * kInputBytes);
        push_made(out[1], n * kInputBytes);
        secure_wipe(out, sizeof out);
    }
}

void Conditioner::log_members(const char* port, const char* event) {
    char message[160];
    std::snprintf(message, sizeof message, "%.100s; %d device%s in the mix", event, members_, members_ == 1 ? "" : "s");
    log_.line(port, message);
}

// After a join or a leave: while the mix is short of devices the log says
// how short (a line each time the count changes), and nothing waits in it.
void Conditioner::after_members_changed() {
    if (!mix_waiting()) return;
    char message[80];
    std::snprintf(message, sizeof message, "Mix waiting: %d of %d devices", members_, mix_min_);
    log_.line("vornak", message);
    for (DeviceQueue& queue : queues_) wipe_queue(queue);
}

void Conditioner::start(ConditionMode mode, int mix_min) {
    stop();
    mode_ = mode;
    mix_min_ = mix_min < 1 ? 1 : mix_min;
    stats_.condition_mode = static_cast<int>(mode);
    stats_.raw_bytes_consumed = 0;
    stats_.pool_bytes_made = 0;
    stats_.raw_bytes_dropped = 0;
    publish();
}

void Conditioner::stop() {
    for (DeviceQueue& queue : queues_) {
        if (queue.queued > 0) discard(queue, queue.queued);
        queue.oldest = 0;
        queue.member = false;
        queue.dropping = false;
    }
    members_ = 0;
    publish();
}

void Conditioner::forget() {
    // The whole ring: a block being copied when the fork came may not be
    // counted as queued yet.
    for (DeviceQueue& queue : queues_) {
        secure_wipe(queue.ring, sizeof queue.ring);
        queue.oldest = 0;
        queue.queued = 0;
        queue.member = false;
        queue.dropping = false;
    }
    members_ = 0;
    log_.clear();
    publish();
}

void Conditioner::take(int index, const char* port, const unsigned char* block32) {
    if (mode_ == ConditionMode::none) {
        // One counter on this path, the busiest: with none the raw bytes
        // consumed are the pool bytes made (the status reports them so).
        stats_.pool_bytes_made += kBlockBytes;
        pool_.push(block32);
        return;
    }
    if (index < 0 || index >= kMaxDevices) return;
    DeviceQueue& queue = queues_[index];
    if (!queue.member) {
        queue.member = true;
        if (mode_ == ConditionMode::mix) {
            ++members_;
            publish();
            log_members(port, "Joined the mix");
            after_members_changed();
        }
    }
    if (mix_waiting()) {
        // Too few devices to pool: the block is wiped, not kept for later.
        stats_.raw_bytes_dropped += kBlockBytes;
        return;
    }
    if (queue.queued == kConditionQueueBlocks) {
        // Far ahead of the slowest device in the mix: this block is left out.
        if (!queue.dropping) {
            log_.line(port, "Ahead of the other devices in the mix; its newest bytes are dropped");
            queue.dropping = true;
        }
        stats_.raw_bytes_dropped += kBlockBytes;
        return;
    }
    std::memcpy(block_at(queue.ring, queue.oldest + queue.queued), block32, kBlockBytes);
    ++queue.queued;
    if (mode_ == ConditionMode::sha256) {
        if (queue.queued == kRoundBlocks) make_single(queue);
        return;
    }
    make_mixed();
    if (queue.queued < kConditionQueueBlocks) queue.dropping = false;
}

void Conditioner::ended(int index, const char* port, const char* reason) {
    if (index < 0 || index >= kMaxDevices) return;
    DeviceQueue& queue = queues_[index];
    wipe_queue(queue);
    if (!queue.member) return;
    queue.member = false;
    if (mode_ != ConditionMode::mix) return;
    --members_;
    publish();
    char event[80];
    std::snprintf(event, sizeof event, "Left the mix (%s)", reason);
    log_members(port, event);
    after_members_changed();
    // The device that left may have been the one the others waited for.
    make_mixed();
}
