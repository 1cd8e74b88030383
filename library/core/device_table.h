// The table of device slots and what the event loop does with them, without
// the OS: which ports become slots (the connect phase, the scan for lost and
// new devices, the per-port backoff), the machines' actions carried out on
// the ports, and their outcomes acted on (the pool emptied when the first
// device comes up, a failed port backed off, a duplicate's slot freed), and
// the tries of ports the system announces (at once, then again after 10, 20,
// 40 ... ms while the port cannot be opened yet, up to 1 s after it
// appeared). The ports themselves are a PortDriver: the event loop's OS
// ports, or a simulation's; the checked blocks go to a BlockSink (the
// conditioner, then the pool). The machines' log records go to the table's
// one ring, in the order they were made (poll_log); each slot's counters
// are its machine's, under the slot's occupant (the shell publishes the
// slots a step changed). One thread drives a table.
#ifndef VORNAK_DEVICE_TABLE_H
#define VORNAK_DEVICE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "core/device_machine.h"
#include "core/limits.h"
#include "core/log_records.h"
#include "core/outputs.h"

constexpr int kMaxCandidates = 64;

// What one try of a candidate port came to.
enum class PortTry : std::uint8_t {
    started,     // opened; the device is being brought up
    in_use,      // a slot already serves or brings up this port
    not_opened,  // the port does not exist or cannot be opened (no backoff)
    held_back,   // a handshake on it failed lately: backing off
    no_slot,     // every slot is taken
};

// Where a try came from (tests watch this).
enum class TrySource : std::uint8_t { scan, announcement, retry };

struct Candidates {
    struct Name {
        char text[kMaxPortNameLength + 1];
    };
    Name names[kMaxCandidates];
    int count = 0;
    // Adds the first `length` characters of `name`: each port once, names
    // of 1..9 characters, at most kMaxCandidates.
    void add(const char* name, std::size_t length);
};

// The ports of a table. Every call returns at once: a write is started and
// its end reported to the table (on_write_done, on_write_failed).
class PortDriver {
public:
    virtual bool open(int slot, const char* name) = 0;  // exclusive; false: not opened
    virtual void close(int slot) = 0;
    virtual void purge(int slot) = 0;                    // received bytes not yet taken
    virtual void send_break(int slot) = 0;               // ahead of queued output, which is dropped
    virtual void write(int slot, const unsigned char* bytes, unsigned int count) = 0;
    virtual void find_candidates(Candidates& out) = 0;
    // The device on the slot's port came up: the port is the family's, so its
    // line is left as the device needs it when it is closed.
    virtual void device_came_up(int /*slot*/) {}

protected:
    ~PortDriver() = default;
};

class DeviceTable {
public:
    // A new connection: every slot free; the candidates of the connect
    // phase are found and started side by side. Checked blocks go to
    // `blocks`.
    void begin(const MachineSettings& settings, PortDriver& ports, BlockSink& blocks, std::int64_t now);
    // Closes every port and frees every slot.
    void end();
    // The child of a fork: every slot freed and its machine wiped without a
    // call on the ports (the caller lets go of them), nothing delivered.
    void forget();

    // Events of slot `slot`'s port. on_bytes returns the bytes taken (at
    // most what completes a frame); call it again for the rest.
    unsigned int on_bytes(int slot, const unsigned char* bytes, unsigned int count, std::int64_t now);
    void on_port_failed(int slot, std::int64_t now);
    void on_write_done(int slot);
    void on_write_failed(int slot, std::int64_t now);
    // Deadlines that have passed, the connect phase, the scan, the tries of
    // announced ports that are due.
    void on_time(std::int64_t now);
    // One try of candidate port `name` (the scan tries each candidate; a
    // port the system announces may be tried at once): a lost device's slot
    // is reopened, else a free slot brings a new device up, unless the port
    // is backing off.
    PortTry try_port(const char* name, std::int64_t now);
    // A handshake that failed on port `name` no longer holds it back.
    void forget_port_failures(const char* name);
    // The system announced port `name` (a candidate): tried at once (after
    // the connect phase), and while it does not open (or no slot is free)
    // again after 10, 20, 40 ... ms, the last try 1 s after it appeared. The
    // tries end once it opens, is served already or backs off (the scan
    // then retries it). An entry it has starts over.
    void on_port_announced(const char* name, std::int64_t now);
    // The port is gone: its tries end and a handshake that failed on it no
    // longer holds the next device plugged into it back.
    void on_port_vanished(const char* name);
    // How often the scan runs (from the next begin()), and who hears of
    // each try, the scan's and the announcements' (none: nobody).
    using TryObserver = void (*)(const char* name, PortTry result, TrySource source, std::int64_t now);
    void set_scan(int interval_ms, TryObserver observer) {
        scan_interval_ms_ = interval_ms > 0 ? interval_ms : kScanIntervalMs;
        try_observer_ = observer;
    }

    // The earliest time on_time has work, 0 for none.
    std::int64_t next_deadline() const;
    bool connecting() const { return connecting_; }
    // Candidate ports the connect phase has tried (opened or not).
    int connect_ports_tried() const { return next_pending_; }
    int connected_count() const;
    bool in_use(int slot) const { return slots_[slot].used; }
    bool port_open(int slot) const { return slots_[slot].used && slots_[slot].machine.port_open(); }
    bool write_pending(int slot) const { return slots_[slot].write_pending; }
    unsigned int read_room(int slot) const { return slots_[slot].machine.read_room(); }
    const DeviceMachine& machine(int slot) const { return slots_[slot].machine; }

    // Slot `slot`'s occupant: a number of its own for each device begun in
    // it (never reused within a run of the table), 0 while the slot is free.
    std::uint32_t occupant(int slot) const { return slots_[slot].occupant; }
    // The occupant's counters and state (meaningful while occupant() != 0).
    const DeviceStats& stats(int slot) const { return slots_[slot].machine.stats(); }
    // The slots whose occupant or counters may have changed since the last
    // call (bit i: slot i), cleared by the call.
    std::uint32_t take_changed() {
        const std::uint32_t changed = changed_;
        changed_ = 0;
        return changed;
    }
    // The log records of the table and its machines, oldest first.
    bool poll_log(LogRecord& out) { return log_.poll(out); }
    LogRecords& log() { return log_; }

private:
    static_assert(kMaxDevices <= 32, "a bit of changed_ for each slot");
    void mark(int slot) { changed_ |= 1u << slot; }

    struct Slot {
        bool used = false;
        std::uint32_t occupant = 0;
        DeviceMachine machine;
        bool write_pending = false;
        std::int64_t write_deadline_ms = 0;
    };
    // Ports on which a device failed to come up, and when to try them again.
    struct PortBackoff {
        char name[kMaxPortNameLength + 1];
        std::int64_t next_ms;
        int delay_ms;
    };
    static constexpr int kMaxBackoffEntries = 32;
    // An announced port's tries.
    struct Retry {
        char name[kMaxPortNameLength + 1];
        std::int64_t appeared_ms;
        std::int64_t next_ms;
        int delay_ms;
    };
    static constexpr int kMaxRetries = 32;

    void apply(int slot, Actions& actions, std::int64_t now);
    void came_up(int slot);
    void free_slot(int slot);
    bool start_device(int slot, const char* name, Purpose purpose, std::int64_t now);
    void reopen(int slot, std::int64_t now);
    void start_pending(std::int64_t now);
    void finish_connect_phase_if_done();
    void scan(std::int64_t now);
    int first_free_slot() const;
    int slot_of_port(const char* name) const;
    PortBackoff* backoff_of(const char* name);
    bool port_may_be_tried(const char* name, std::int64_t now);
    void note_failure(const char* name, std::int64_t now);
    Retry* retry_of(const char* name);
    void run_due_tries(std::int64_t now);
    std::int64_t next_try_ms() const;
    void observe(const char* name, PortTry result, TrySource source, std::int64_t now) {
        if (try_observer_ != nullptr) try_observer_(name, result, source, now);
    }

    Slot slots_[kMaxDevices];
    const MachineSettings* settings_ = nullptr;
    PortDriver* ports_ = nullptr;
    BlockSink* blocks_ = nullptr;
    Candidates pending_;
    int next_pending_ = 0;
    bool connecting_ = false;
    bool pool_reset_pending_ = false;  // the pool is emptied when the first device comes up
    std::int64_t next_scan_ms_ = 0;
    int scan_interval_ms_ = kScanIntervalMs;
    TryObserver try_observer_ = nullptr;
    PortBackoff backoffs_[kMaxBackoffEntries] = {};
    Retry retries_[kMaxRetries] = {};
    int retry_count_ = 0;  // entries of retries_ in use
    std::uint32_t last_occupant_ = 0;
    std::uint32_t changed_ = 0;
    LogRecords log_;
};

#endif
