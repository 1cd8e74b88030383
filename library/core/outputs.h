// Where the core's blocks go. The core (machine, table, conditioner)
// writes nothing of the process's own: its callers hand it these, the
// library's shell (link_outputs.cpp) the real ones, a simulation its own
// per world. (Its log records and counters it keeps: log_records.h,
// device_stats.h.)
#ifndef VORNAK_DEVICE_OUTPUTS_H
#define VORNAK_DEVICE_OUTPUTS_H

// Checked blocks, from the table on: 32 bytes of a device's plaintext that
// passed the health tests, in the device's order.
class BlockSink {
public:
    // A block of slot `slot`'s device (on port `port`).
    virtual void take(int slot, const char* port, const unsigned char* block32) = 0;
    // The slot's stream has ended (why, in a few words): whatever of it
    // waits is dropped.
    virtual void ended(int slot, const char* port, const char* reason) = 0;
    // The first device of a connection has come up: the pool's bytes of an
    // earlier connection are dropped.
    virtual void reset_pool() = 0;

protected:
    ~BlockSink() = default;
};

// The hand-off to the pool: conditioned blocks, in the order they are made.
class PoolHandOff {
public:
    virtual void push(const unsigned char* block32) = 0;
    virtual void reset() = 0;

protected:
    ~PoolHandOff() = default;
};

#endif
