// The reference for the conditioned pool (sim_conditioning.h). Hashes with
// the library's streaming SHA-256 (the conditioner uses its two-at-a-time
// form), one input at a time.
#include "sim_conditioning.h"

#include <cstring>

#include "security/security.h"

namespace sim {

// Works out which blocks the pool should receive and compares them with those it does receive.
// taken queues device blocks by slot, or expects them unchanged when the mode is none;
// hash_into_expected turns full queues into blocks of expected_, and made checks each pooled block
// against the front of that list. A slot joins with its first block and leaves through ended.
std::size_t ConditionedPool::Hash::operator()(const Block32& b) const {
    // Eight bytes spread well enough, as the blocks stored are SHA-256 results; the set still
    // compares whole blocks for equality.
    std::uint64_t v;
    std::memcpy(&v, b.data(), sizeof v);
    return static_cast<std::size_t>(v);
}

void ConditionedPool::start(ConditionMode mode, int mix_min) {
    mode_ = mode;
    // At least 1, so a mix with no members counts as waiting.
    mix_min_ = mix_min < 1 ? 1 : mix_min;
    members_ = 0;
    for (int i = 0; i < kMaxDevices; ++i) {
        member_[i] = false;
        queues_[i].clear();
    }
    expected_.clear();
}

// Two pool blocks: SHA-256 of the first 64 bytes of each queue (in order),
// then of the next 64; the four blocks leave each queue.
void ConditionedPool::hash_into_expected(const std::deque<Block32>* const* queues, int count) {
    // Each queue must hold four blocks or more. Round 0 reads blocks 0 and 1, round 1 blocks 2 and
    // 3; with three queues each hash covers 192 bytes.
    for (int round = 0; round < 2; ++round) {
        Sha256State state;
        sha256_init(&state);
        for (int k = 0; k < count; ++k) {
            sha256_update(&state, (*queues[k])[2 * round].data(), 32);
            sha256_update(&state, (*queues[k])[2 * round + 1].data(), 32);
        }
        Block32 out;
        sha256_final(&state, out.data());
        expected_.push_back(out);
    }
}

void ConditionedPool::make_mixed() {
    if (members_ == 0 || waiting()) return;
    // Runs until some member has fewer than four blocks, so the slowest sets the pace, and that
    // return comes before anything is erased. Members holding 4 and 9 blocks give two pool blocks
    // and keep 0 and 5.
    for (;;) {
        const std::deque<Block32>* in[kMaxDevices];
        int n = 0;
        for (int i = 0; i < kMaxDevices; ++i) {
            if (!member_[i]) continue;
            if (queues_[i].size() < 4) return;
            in[n++] = &queues_[i];
        }
        hash_into_expected(in, n);
        for (int i = 0; i < kMaxDevices; ++i) {
            if (member_[i]) queues_[i].erase(queues_[i].begin(), queues_[i].begin() + 4);
        }
    }
}

void ConditionedPool::taken(int slot, const unsigned char* block32) {
    Block32 b;
    std::memcpy(b.data(), block32, 32);
    if (mode_ == ConditionMode::none) {
        expected_.push_back(b);
        return;
    }
    std::deque<Block32>& queue = queues_[slot];
    if (!member_[slot]) {
        member_[slot] = true;
        if (mode_ == ConditionMode::mix) {
            ++members_;
            // Nothing from before the mix is complete may count. With a minimum of 2, the first
            // device's blocks are dropped until the second joins, whose joining block is already
            // kept.
            if (waiting()) {
                for (auto& q : queues_) q.clear();
            }
        }
    }
    if (waiting()) return;  // dropped
    if (queue.size() == static_cast<std::size_t>(kConditionQueueBlocks)) return;  // far ahead: dropped
    queue.push_back(b);
    if (mode_ == ConditionMode::sha256) {
        if (queue.size() == 4) {
            const std::deque<Block32>* in[1] = {&queue};
            hash_into_expected(in, 1);
            queue.clear();
        }
        return;
    }
    make_mixed();
}

void ConditionedPool::ended(int slot) {
    // Leftover blocks must not be hashed together with those of the slot's next stream.
    queues_[slot].clear();
    if (!member_[slot]) return;
    member_[slot] = false;
    if (mode_ != ConditionMode::mix) return;
    --members_;
    if (waiting()) {
        for (auto& q : queues_) q.clear();
    }
    // The slot that left may have been the one holding the others back. If the rest still meet the
    // minimum and have four blocks each, their pool blocks are due now.
    make_mixed();
}

std::string ConditionedPool::made(const unsigned char* block32) {
    Block32 b;
    std::memcpy(b.data(), block32, 32);
    ++made_;
    if (waiting()) {
        return "the mix pooled a block with " + std::to_string(members_) + " of " + std::to_string(mix_min_) +
               " devices";
    }
    if (expected_.empty()) return std::string("the pool was handed a block that ") + condition_mode_text(mode_) +
                                  " did not make (nothing was due)";
    // A mismatch leaves the expected block in the list, so owed() still counts it.
    if (b != expected_.front()) return std::string("the pool was handed another block than ") +
                                       condition_mode_text(mode_) + " makes of the devices' bytes";
    expected_.pop_front();
    // (With none the pool's blocks are the checked blocks, each checked once.)
    if (mode_ != ConditionMode::none && !handed_.insert(b).second) return "the pool was handed the same block twice";
    return "";
}

}  // namespace sim
