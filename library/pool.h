// The entropy pool: a ring of device bytes that the event loop fills and the
// draws take from, under two busy flags with producer priority.
#ifndef VORNAK_POOL_H
#define VORNAK_POOL_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vornak.h"

constexpr int kPoolBytes = 131072;
constexpr int kMaxBitsPerCall = 1048576;

struct EntropyPool {
    unsigned char ring[kPoolBytes];
    std::int32_t write_position;
    std::int32_t read_position;
    std::atomic<std::int32_t> available;
    std::atomic<std::int32_t> writer_busy;
    std::atomic<std::int32_t> reader_busy;
};

extern EntropyPool g_pool;

// Serialises takes from several host threads among themselves (and the pool
// reset at connect with a take in progress).
extern std::mutex g_take_lock;

void pool_push(const unsigned char* block32);
// Empties the pool (connect), excluded from any take in progress.
void pool_reset();

#endif
