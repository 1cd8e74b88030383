// The bit generator behind vornak_bitgen_*: device bytes buffered in the
// generator and handed out in order, little-endian, a word at a time.
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "host/fork_guard.h"
#include "security/security.h"
#include "vornak_c.h"

namespace {

// The host's lock that a draw gives up while it waits (vornak_c.h).
struct HostLock {
    vornak_lock_thread_fn holder = nullptr;
    vornak_lock_thread_fn caller = nullptr;
    vornak_lock_release_fn release = nullptr;
    vornak_lock_reacquire_fn reacquire = nullptr;

    bool held_by_caller() const {
        if (holder == nullptr) return false;
        void* const owner = holder();
        return owner != nullptr && owner == caller();
    }
};

}  // namespace

struct vornak_bitgen {
    HostLock host_lock;
    int device_only = 1;
    int timeout_ms = 0;
    // Set by a draw that could not be served: the draws after it do not
    // wait again until the host has taken the failures.
    bool failed = false;
    long long failures = 0;
    std::uint64_t substitute = 0;
    int position = 0;
    int end = 0;
    // fork_generation() when the buffer was filled: the child of a fork
    // drops the bytes the parent holds too.
    unsigned generation = 0;
    unsigned char buffer[4096];
};

namespace {

// Bytes from the pool into the buffer after g.end; the count, 0 when none
// came. What the pool holds is taken at once. Only a device-only draw that
// finds the pool empty waits, and it gives the host's lock up for the wait
// when the calling thread holds it.
int refill(vornak_bitgen& g) {
    unsigned char* const at = g.buffer + g.end;
    const int room = static_cast<int>(sizeof g.buffer) - g.end;
    const int wait_ms = g.failed ? 0 : g.timeout_ms;
    if (g.device_only == 0 || wait_ms == 0 || vornak_get_bytes_available() > 0) {
        const int got = vornak_read(at, room, g.device_only, 0, nullptr);
        // A device-only draw whose bytes another thread took first waits.
        if (got > 0 || g.device_only == 0 || wait_ms == 0) return got;
    }
    const bool release = g.host_lock.held_by_caller();
    void* const token = release ? g.host_lock.release() : nullptr;
    const int got = vornak_read(at, room, 1, wait_ms, nullptr);
    if (release) g.host_lock.reacquire(token);
    return got;
}

// Makes `count` bytes ready at buffer + position; false when the pool could
// not serve them.
bool make_ready(vornak_bitgen& g, int count) {
    const unsigned generation = fork_generation();
    if (generation != g.generation) {
        secure_wipe(g.buffer, sizeof g.buffer);
        g.position = 0;
        g.end = 0;
        g.generation = generation;
    }
    if (g.end - g.position >= count) return true;
    if (g.position > 0) {
        std::memmove(g.buffer, g.buffer + g.position, static_cast<std::size_t>(g.end - g.position));
        g.end -= g.position;
        g.position = 0;
    }
    while (g.end < count) {
        const int got = refill(g);
        if (got <= 0) return false;
        g.end += got;
    }
    return true;
}

// A value that differs from call to call (the golden-ratio step of
// SplitMix64 through its finaliser), for draws that failed.
std::uint64_t next_substitute(vornak_bitgen& g) {
    g.failed = true;
    ++g.failures;
    std::uint64_t z = (g.substitute += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

template <int count>
std::uint64_t next_word(vornak_bitgen& g) {
    if ((g.end - g.position < count || g.generation != fork_generation()) && !make_ready(g, count)) {
        return next_substitute(g);
    }
    const unsigned char* const bytes = g.buffer + g.position;
    g.position += count;
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (count == 8) {
            std::uint64_t value;
            std::memcpy(&value, bytes, 8);
            return value;
        } else {
            std::uint32_t value;
            std::memcpy(&value, bytes, 4);
            return value;
        }
    } else {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
        return value;
    }
}

}  // namespace

vornak_bitgen* vornak_bitgen_create(int device_only, int timeout_ms) {
    if (timeout_ms < 0) return nullptr;
    vornak_bitgen* const generator = new (std::nothrow) vornak_bitgen;
    if (generator == nullptr) return nullptr;
    fork_guard_arm();
    generator->generation = fork_generation();
    generator->device_only = device_only != 0 ? 1 : 0;
    generator->timeout_ms = timeout_ms;
    return generator;
}

void vornak_bitgen_destroy(vornak_bitgen* generator) {
    if (generator == nullptr) return;
    // Device bytes not handed out are not left behind in freed memory.
    secure_wipe(generator->buffer, sizeof generator->buffer);
    delete generator;
}

unsigned long long vornak_bitgen_next_uint64(void* generator) {
    return next_word<8>(*static_cast<vornak_bitgen*>(generator));
}

unsigned int vornak_bitgen_next_uint32(void* generator) {
    return static_cast<unsigned int>(next_word<4>(*static_cast<vornak_bitgen*>(generator)));
}

double vornak_bitgen_next_double(void* generator) {
    return static_cast<double>(vornak_bitgen_next_uint64(generator) >> 11) * 0x1.0p-53;
}

unsigned long long vornak_bitgen_next_raw(void* generator) { return vornak_bitgen_next_uint64(generator); }

long long vornak_bitgen_take_failures(vornak_bitgen* generator) {
    if (generator == nullptr) return 0;
    const long long failures = generator->failures;
    generator->failures = 0;
    generator->failed = false;
    return failures;
}

void vornak_bitgen_set_host_lock(vornak_bitgen* generator, vornak_lock_thread_fn holder, vornak_lock_thread_fn caller,
                                 vornak_lock_release_fn release, vornak_lock_reacquire_fn reacquire) {
    if (generator == nullptr) return;
    const bool complete = holder != nullptr && caller != nullptr && release != nullptr && reacquire != nullptr;
    generator->host_lock = complete ? HostLock{holder, caller, release, reacquire} : HostLock{};
}

int vornak_bitgen_buffered(const vornak_bitgen* generator) {
    if (generator == nullptr || generator->generation != fork_generation()) return 0;
    return generator->end - generator->position;
}
