// The simulation's reference for what the conditioner hands the pool: an
// implementation of its rules of its own (which device bytes go into which
// pool block, who is in the mix, what is dropped), kept beside the library's
// conditioner in each world. Every block the pool is handed must be the
// reference's next, made once; the mix pools nothing while fewer devices
// than its minimum are in it.
#ifndef VORNAK_SIM_CONDITIONING_H
#define VORNAK_SIM_CONDITIONING_H

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "core/conditioner.h"

namespace sim {

using Block32 = std::array<unsigned char, 32>;

class ConditionedPool {
public:
    void start(ConditionMode mode, int mix_min);
    // A checked block the table handed the conditioner.
    void taken(int slot, const unsigned char* block32);
    // The slot's stream ended.
    void ended(int slot);
    // The pool was emptied: what it was handed before no longer counts.
    void reset() { expected_.clear(); }
    // A block the pool was handed: "" when it is the reference's next,
    // else what is wrong.
    std::string made(const unsigned char* block32);
    // Blocks the reference made that the pool was not handed yet.
    std::size_t owed() const { return expected_.size(); }
    ConditionMode mode() const { return mode_; }
    int mix_min() const { return mix_min_; }
    long long made_count() const { return made_; }

private:
    bool waiting() const { return mode_ == ConditionMode::mix && members_ < mix_min_; }
    void make_mixed();
    void hash_into_expected(const std::deque<Block32>* const* queues, int count);

    ConditionMode mode_ = ConditionMode::none;
    int mix_min_ = 1;
    int members_ = 0;
    bool member_[kMaxDevices] = {};
    std::deque<Block32> queues_[kMaxDevices];
    std::deque<Block32> expected_;
    struct Hash {
        std::size_t operator()(const Block32& b) const;
    };
    std::unordered_set<Block32, Hash> handed_;
    long long made_ = 0;
};

}  // namespace sim

#endif
