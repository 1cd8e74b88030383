// The entropy pool: a ring of the newest 131072 device bytes between the
// reader thread (the one producer) and the draws on the host's threads.
//
// Exclusion between the producer and a take uses two busy flags, each side
// raising its own flag before it tests the other's. Every flag access is a
// sequentially consistent atomic operation, so the two sides can never both
// find the other's flag clear. The producer has priority: it spins (no sleep,
// no yield) while a take holds the pool, and a take never enters while the
// writer flag is up. The producer holds its flag for one 32-byte copy, so a
// take that finds it up spins briefly (a bounded number of pauses, then a
// yield per round) rather than sleeping: a sleep would put a stall of a whole
// timer tick on a draw for a wait of nanoseconds.
//
// Takes from several host threads are serialised among themselves by
// g_take_lock, a short spin lock held only around flag protocols, copies and
// the pool counters; the holder also serves the small takes that other
// threads have posted meanwhile (see take_from_pool), each under its own flag
// protocol. The producer never touches that lock, so it is never delayed by a
// take that is still waiting for its turn, and it waits for at most one copy.
// Nothing inside the lock makes a system call. A take too large for the pool
// fails under the lock; whatever then serves the request (the OS generator,
// byte_source.cpp) neither reads nor changes the pool, and the producer never
// waits for it.
//
// A take that waits for bytes sleeps on a condition variable that the
// producer signals after a push, and only when some take waits: the count of
// waiters is raised (under the wait lock) before the waiter looks at the
// producer's flag and the available count, and the producer looks at it
// after lowering its flag, all sequentially consistent, so either the waiter
// sees the bytes or the producer sees the waiter and wakes it. With no
// waiter a push costs one plain load more.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "host/pool.h"
#include "host/status.h"
#include "security/security.h"

ShortLock g_take_lock;

namespace {

// The takes waiting for bytes (see the top of this file).
std::mutex g_wait_lock;
std::condition_variable g_arrival;
std::atomic<int> g_waiters{0};

// Reader side of the flag protocol. Caller holds g_take_lock.
void acquire_as_reader() {
    for (;;) {
        SpinBackoff backoff;
        while (g_pool.writer_busy.load() != 0) {
            backoff.wait();
        }
        g_pool.reader_busy.store(1);
        if (g_pool.writer_busy.load() == 0) {
            return;
        }
        // The producer raised its flag in the same instant: it goes first.
        g_pool.reader_busy.store(0);
    }
}

void release_as_reader() {
    g_pool.reader_busy.store(0);
}

// Pool counters that only takes holding g_take_lock update: the lock orders
// the updates, so a plain relaxed add suffices.
void add_locked(std::atomic<long long>& counter, long long n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

enum class Take { served, short_of_bytes };

// One take while holding g_take_lock: the flag protocol around one copy, so
// the producer waits for at most this copy. Copies `length` bytes, oldest
// first, when the pool holds them; otherwise leaves it as it is.
Take take_locked(unsigned char* out, int length, int device_only) {
    acquire_as_reader();
    const int available = g_pool.available.load();
    if (available >= length) {
        int position = g_pool.write_position - available;
        if (position < 0) {
            position += kPoolBytes;
        }
        // Oldest first, wrapping at the ring's end: at most two pieces.
        const int first = (kPoolBytes - position < length) ? kPoolBytes - position : length;
        std::memcpy(out, g_pool.ring + position, static_cast<std::size_t>(first));
        std::memcpy(out + first, g_pool.ring, static_cast<std::size_t>(length - first));
        position += length;
        if (position >= kPoolBytes) {
            position -= kPoolBytes;
        }
        g_pool.read_position = position;
        g_pool.available.store(available - length, std::memory_order_release);
        release_as_reader();
        add_locked(status::g_pool_counters.device_bytes_served, length);
        return Take::served;
    }
    release_as_reader();
    add_locked(device_only != 0 ? status::g_pool_counters.device_only_refusals
                                : status::g_pool_counters.fallback_requests,
               1);
    return Take::short_of_bytes;
}

// Small takes from many threads are combined: a thread posts its request in
// a slot of its own, and whichever thread holds g_take_lock serves every
// posted request in turn, each under its own flag protocol, into the slots.
// Handing the lock from thread to thread costs cache-line transfers per take;
// serving posted requests back to back in one holding spreads them over many
// takes, so the drawing rate holds up as threads are added. A thread that
// finds the lock free takes directly (and serves what is posted); takes of
// more than 32 bytes, and threads that find every slot in use, wait for the
// lock.
constexpr int kSlotBytes = 32;
constexpr int kSlots = 16;

enum SlotState : int { kSlotFree = 0, kSlotClaimed, kSlotPosted, kSlotServed };

struct alignas(64) TakeSlot {
    std::atomic<int> state;
    std::int32_t length;
    std::int32_t device_only;
    std::int32_t served;
    unsigned char data[kSlotBytes];
};

constinit TakeSlot g_slots[kSlots]{};
// Whose turn it is among the slots, always below kSlots: stored reduced, so
// it never wraps however many threads come and go.
std::atomic<unsigned> g_slot_turn{0};
thread_local int t_slot = -1;

// Serves every posted request. Caller holds g_take_lock.
void serve_posted() {
    for (TakeSlot& slot : g_slots) {
        if (slot.state.load(std::memory_order_acquire) != kSlotPosted) continue;
        slot.served = take_locked(slot.data, slot.length, slot.device_only) == Take::served ? 1 : 0;
        slot.state.store(kSlotServed, std::memory_order_release);
    }
}

// Claims this thread's slot (or any free one); null when all are in use.
TakeSlot* claim_slot() {
    if (t_slot < 0) {
        t_slot = first_take_slot_of_new_thread();
    }
    for (int k = 0; k < kSlots; ++k) {
        const int index = (t_slot + k) % kSlots;
        int expected = kSlotFree;
        if (g_slots[index].state.compare_exchange_strong(expected, kSlotClaimed,
                                                         std::memory_order_acquire)) {
            t_slot = index;
            return &g_slots[index];
        }
    }
    return nullptr;
}

Take take_from_pool(unsigned char* out, int length, int device_only) {
    if (g_take_lock.try_lock()) {
        const Take take = take_locked(out, length, device_only);
        serve_posted();
        g_take_lock.unlock();
        return take;
    }
    TakeSlot* slot = length <= kSlotBytes ? claim_slot() : nullptr;
    if (slot == nullptr) {
        std::lock_guard<ShortLock> guard(g_take_lock);
        const Take take = take_locked(out, length, device_only);
        serve_posted();
        return take;
    }
    slot->length = length;
    slot->device_only = device_only;
    slot->state.store(kSlotPosted, std::memory_order_release);
    SpinBackoff backoff;
    // Mostly watch the own slot; look at the shared lock only every fourth
    // round, so that waiting threads keep off the holder's cache line.
    for (int round = 0; slot->state.load(std::memory_order_acquire) != kSlotServed; ++round) {
        if (round % 4 == 0 && g_take_lock.try_lock()) {
            serve_posted();  // this thread's request among them
            g_take_lock.unlock();
        } else {
            backoff.wait();
        }
    }
    const bool served = slot->served != 0;
    if (served) {
        std::memcpy(out, slot->data, static_cast<std::size_t>(length));
    }
    slot->state.store(kSlotFree, std::memory_order_release);
    return served ? Take::served : Take::short_of_bytes;
}

}  // namespace

int first_take_slot_of_new_thread() {
    constexpr unsigned slots = kSlots;
    unsigned turn = g_slot_turn.load(std::memory_order_relaxed);
    while (!g_slot_turn.compare_exchange_weak(turn, (turn % slots + 1) % slots,
                                              std::memory_order_relaxed)) {
    }
    return static_cast<int>(turn % slots);
}

void set_take_slot_turn(unsigned turn) {
    g_slot_turn.store(turn, std::memory_order_relaxed);
}

void pool_push(const unsigned char* block32) {
    g_pool.writer_busy.store(1);
    while (g_pool.reader_busy.load() != 0) {
        // Spin: a take holds the pool only for one copy.
    }

    const int position = g_pool.write_position;
    if (kPoolBytes - position >= 32) {
        std::memcpy(g_pool.ring + position, block32, 32);  // the usual case: one fixed-size copy
    } else {
        const int first = kPoolBytes - position;
        std::memcpy(g_pool.ring + position, block32, static_cast<std::size_t>(first));
        std::memcpy(g_pool.ring, block32 + first, static_cast<std::size_t>(32 - first));
    }
    int next = position + 32;
    if (next >= kPoolBytes) {
        next -= kPoolBytes;
    }
    g_pool.write_position = next;

    int count = g_pool.available.load() + 32;
    if (count > kPoolBytes) {
        count = kPoolBytes;
    }
    g_pool.available.store(count, std::memory_order_release);

    g_pool.writer_busy.store(0);
    // After the flag's sequentially consistent store (see pool_wait).
    if (g_waiters.load() != 0) {
        // The lock is taken and released so that a waiter between its look
        // at the count and its sleep is asleep before the signal.
        { std::lock_guard<std::mutex> guard(g_wait_lock); }
        g_arrival.notify_all();
    }
}

bool pool_take(unsigned char* out, int length, int device_only) {
    return take_from_pool(out, length, device_only) == Take::served;
}

bool pool_wait(int bytes, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_wait_lock);
    g_waiters.fetch_add(1);
    // The producer stores the count, lowers its flag (sequentially
    // consistent) and then looks at the waiters. If it found none, its flag
    // store comes before this waiter's count in the single order of such
    // operations, so this load of the flag reads that store or a later one
    // and the count stored before it is visible below; otherwise it signals.
    (void)g_pool.writer_busy.load();
    bool held = g_pool.available.load() >= bytes;
    while (!held && g_arrival.wait_until(lock, deadline) == std::cv_status::no_timeout) {
        held = g_pool.available.load() >= bytes;
    }
    held = held || g_pool.available.load() >= bytes;
    g_waiters.fetch_sub(1);
    return held;
}

void pool_reset() {
    // Called by the reader thread at its start, before it pushes anything, so
    // no push runs now. Holding g_take_lock waits out any take in progress and
    // keeps new takes out; the reader flag is held as well, so the reset is a
    // holder of the pool like any take.
    std::lock_guard<ShortLock> guard(g_take_lock);
    acquire_as_reader();
    g_pool.write_position = 0;
    g_pool.read_position = 0;
    g_pool.available.store(0);
    g_pool.writer_busy.store(0);
    release_as_reader();
}

void pool_forget() {
    secure_wipe(g_pool.ring, sizeof g_pool.ring);
    g_pool.write_position = 0;
    g_pool.read_position = 0;
    g_pool.available.store(0);
    g_pool.writer_busy.store(0);
    g_pool.reader_busy.store(0);
    for (TakeSlot& slot : g_slots) {
        secure_wipe(slot.data, sizeof slot.data);
        slot.state.store(kSlotFree);
    }
    g_take_lock.unlock();
    new (&g_wait_lock) std::mutex;
    new (&g_arrival) std::condition_variable;
    g_waiters.store(0);
}
