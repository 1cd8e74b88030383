// The entropy pool between the reader thread (its one producer) and the
// draws, and the short lock that serialises takes among host threads.
#ifndef VORNAK_POOL_H
#define VORNAK_POOL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "vornak.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// One pause of a busy wait: tells the CPU that this is a spin loop (less
// power, no memory-order mis-speculation when the awaited store arrives).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Waiting for a holder that is running: a bounded number of pauses, then a
// yield per round, so that a holder that was preempted gets the CPU back.
class SpinBackoff {
public:
    void wait() {
        if (spins_ < kSpinsBeforeYield) {
            ++spins_;
            cpu_relax();
        } else {
            std::this_thread::yield();
        }
    }

private:
    static constexpr int kSpinsBeforeYield = 128;
    int spins_ = 0;
};

// A lock for sections of a few dozen instructions (a take's flag protocol and
// copy; the ranged draw's cached bits). Taking it never makes a system call
// unless the holder has been preempted; releasing it never does. Meets
// BasicLockable, for std::lock_guard.
class alignas(64) ShortLock {
public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire)) {
            SpinBackoff backoff;
            while (locked_.load(std::memory_order_relaxed)) backoff.wait();
        }
    }
    bool try_lock() {
        return !locked_.load(std::memory_order_relaxed) &&
               !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// Serialises takes from several host threads among themselves (and the pool
// reset at reader start with a take in progress).
extern ShortLock g_take_lock;

// The slot (0 .. 15) in which a thread first posts its small takes; threads
// get the slots in turn (a test can set whose turn it is:
// tests/support/library_hooks.h).
int first_take_slot_of_new_thread();

// Appends one block of 32 bytes (reader thread only), and wakes the takes
// that wait for bytes (pool_wait).
void pool_push(const unsigned char* block32);
// One take of `length` device bytes, oldest first: all of them (true) or
// none, the pool then as it was (false). `device_only` picks the counter
// that a take short of bytes adds to.
bool pool_take(unsigned char* out, int length, int device_only);
// Waits until the pool holds at least `bytes` bytes, or until `deadline`.
// True when it holds them (another thread may still take them first). The
// wait sleeps until a push wakes it: no timer, no polling.
bool pool_wait(int bytes, std::chrono::steady_clock::time_point deadline);
// Empties the pool (reader start), excluded from any take in progress.
void pool_reset();
// The child of a fork: the ring wiped and empty, the take lock, the posted
// takes and the waits of the parent's other threads (which do not exist
// here) cleared. Takes no lock.
void pool_forget();

#endif
