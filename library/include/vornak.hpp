// vornak for C++ and <random>: a session that connects and disconnects, and
// an engine of device bytes that every standard distribution and algorithm
// accepts.
//
//   vornak::session devices;                  // vornak_connect() .. vornak_disconnect()
//   vornak::engine device;                    // device bytes only
//   std::uniform_int_distribution<int> die(1, 6);
//   int roll = die(device);                   // throws vornak::no_device_bytes when the
//                                             // device delivers nothing within the time limit
//   vornak::engine either(vornak::source::device_or_os);  // the OS generator when the pool is empty
//
// Header-only, over the C interface (vornak_c.h): link the vornak library.
#ifndef VORNAK_HPP
#define VORNAK_HPP

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "vornak_c.h"

namespace vornak {

// A device-only draw that found no device bytes within its time limit.
class no_device_bytes : public std::runtime_error {
public:
    no_device_bytes() : std::runtime_error("vornak: no device bytes within the time limit") {}
};

// The connection to the listed devices for the object's lifetime. The
// library serves one connection per process: keep one session at a time.
class session {
public:
    session() : devices_(vornak_connect()) {}
    ~session() { vornak_disconnect(); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Devices connected when the session began.
    int devices() const noexcept { return devices_; }

private:
    int devices_;
};

enum class source {
    device_only,   // device bytes, or no_device_bytes
    device_or_os,  // device bytes while the pool holds any, else the OS generator
};

// A uniform random bit generator of 32-bit words, each made of the next four
// device bytes in the order the pool held them, little-endian (the first
// byte the least significant). The engine takes bytes from the pool in
// batches and hands them out word by word; it can be moved but not copied
// (a copy would hand the same bytes out twice), and it wipes the bytes it
// did not hand out. In the child of a fork() the bytes it held before the
// fork are dropped unused (the parent's copy may hand them out). One engine serves one thread at a time; engines on
// several threads share the pool safely.
class engine {
public:
    using result_type = std::uint32_t;

    static constexpr std::chrono::milliseconds default_timeout{2000};

    engine() noexcept : engine(source::device_only) {}
    explicit engine(source from, std::chrono::milliseconds timeout = default_timeout) noexcept
        : device_only_(from == source::device_only ? 1 : 0),
          timeout_ms_(timeout.count() < 0 ? 0
                      : timeout.count() > 0x7fffffff ? 0x7fffffff
                                                     : static_cast<int>(timeout.count())) {}

    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    engine(engine&& other) noexcept { take(other); }
    engine& operator=(engine&& other) noexcept {
        if (this != &other) {
            wipe();
            take(other);
        }
        return *this;
    }
    ~engine() { wipe(); }

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }

    result_type operator()() {
        // A child of fork() drops the batch: the parent holds the same bytes.
        if (end_ - position_ < 4 || generation_ != vornak_fork_generation()) refill();
        const unsigned char* const b = buffer_ + position_;
        position_ += 4;
        return static_cast<result_type>(b[0]) | static_cast<result_type>(b[1]) << 8 |
               static_cast<result_type>(b[2]) << 16 | static_cast<result_type>(b[3]) << 24;
    }

    bool device_only() const noexcept { return device_only_ != 0; }
    std::chrono::milliseconds timeout() const noexcept { return std::chrono::milliseconds(timeout_ms_); }
    // Bytes taken from the pool and not handed out yet (none in the child of
    // a fork that took them before the fork).
    int buffered() const noexcept { return generation_ == vornak_fork_generation() ? end_ - position_ : 0; }
    // True when the last batch came from the device pool (false: the OS generator).
    bool from_device() const noexcept { return from_device_ != 0; }

private:
    static constexpr int kBufferBytes = 256;

    // At least four bytes ready; the bytes not handed out stay first.
    void refill() {
        const unsigned generation = vornak_fork_generation();
        if (generation != generation_) {
            wipe();
            generation_ = generation;
        }
        int kept = end_ - position_;
        for (int i = 0; i < kept; ++i) buffer_[i] = buffer_[position_ + i];
        position_ = 0;
        end_ = kept;
        while (end_ < 4) {
            int batch_from_device = 0;
            const int got = vornak_read(buffer_ + end_, kBufferBytes - end_, device_only_, timeout_ms_,
                                        &batch_from_device);
            if (got <= 0) throw no_device_bytes();
            end_ += got;
            from_device_ = batch_from_device;
        }
    }
    void take(engine& other) noexcept {
        device_only_ = other.device_only_;
        timeout_ms_ = other.timeout_ms_;
        from_device_ = other.from_device_;
        generation_ = other.generation_;
        position_ = 0;
        end_ = other.end_ - other.position_;
        for (int i = 0; i < end_; ++i) buffer_[i] = other.buffer_[other.position_ + i];
        other.wipe();
    }
    void wipe() noexcept {
        volatile unsigned char* bytes = buffer_;
        for (int i = 0; i < kBufferBytes; ++i) bytes[i] = 0;
        position_ = 0;
        end_ = 0;
    }

    int device_only_ = 1;
    int timeout_ms_ = 2000;
    int from_device_ = 0;
    int position_ = 0;
    int end_ = 0;
    unsigned generation_ = vornak_fork_generation();
    unsigned char buffer_[kBufferBytes] = {};
};

}  // namespace vornak

#endif
