// The step between the devices' plaintext (after its health tests) and the
// pool. VORNAK_CONDITION chooses it at each connect:
//
//   none    each 32-byte block goes to the pool as it is (the default)
//   sha256  a device's k-th pool block is SHA-256 of its plaintext bytes
//           64k .. 64k+63: two device bytes per pool byte, each device on
//           its own
//   mix     the k-th pool block is SHA-256 of the next 64 plaintext bytes of
//           every device in the mix, concatenated in slot order; with one
//           device (VORNAK_MIX_MIN=1) it equals sha256
//
// The mix pools only while at least VORNAK_MIX_MIN devices (default 2) are
// in it, so that no device decides an output alone. While fewer are, it
// waits: every block it is given is wiped and counted as dropped, whatever
// was held is wiped too (nothing is saved for later), and the log says
// "Mix waiting: 1 of 2 devices" each time the count changes. Once enough
// devices are in, every pooled block holds 64 bytes of each of them, from
// the first pooled block on.
//
// Inputs are hashed two at a time (two output blocks side by side, in not
// much more time than one): a device's 64 bytes wait for its next 64.
//
// A device joins the mix with its first block that passed the startup test
// and leaves it when it stops being served (a health test failed, a
// recovery, its port lost, disconnect); both are logged. Output waits for
// the slowest device in the mix: a device more than kConditionQueueBlocks
// blocks ahead of it has its newer blocks dropped (and counted) until the
// others catch up.
//
// A Conditioner is the core's: it reads no clock and writes nothing of the
// process's own. It is handed the pool hand-off; its counters are fields
// (stats()) and its log lines records (poll_log), both taken out by the
// shell after each call. The library's one instance runs on the
// event loop's thread only (and on the connecting thread while the loop is
// stopped); it is allocated at the first local connect (link_outputs.h).
// Fixed tables, no allocation; held plaintext is wiped as soon as it has
// been hashed or dropped.
#ifndef VORNAK_CONDITIONER_H
#define VORNAK_CONDITIONER_H

#include "core/device_stats.h"
#include "core/limits.h"
#include "core/log_records.h"
#include "core/outputs.h"
#include "vornak_status.h"

enum class ConditionMode : int {
    none = VNAK_CONDITION_NONE,
    sha256 = VNAK_CONDITION_SHA256,
    mix = VNAK_CONDITION_MIX,
};

// Devices the mix needs before it pools anything, unless VORNAK_MIX_MIN says.
constexpr int kDefaultMixMin = 2;

// Blocks (32 bytes) that a device may have waiting in the mix.
constexpr int kConditionQueueBlocks = 512;

// "none", "sha256", "mix".
const char* condition_mode_text(ConditionMode mode);
// The mode of a VORNAK_CONDITION text; false when it names none.
bool parse_condition_mode(const char* text, ConditionMode* mode);

class Conditioner final : public BlockSink {
public:
    explicit Conditioner(PoolHandOff& pool) : pool_(pool) {}
    ~Conditioner();
    Conditioner(const Conditioner&) = delete;
    Conditioner& operator=(const Conditioner&) = delete;

    // Wipes everything held, clears the conditioning counters and sets the
    // mode (and, for mix, the devices it needs before it pools: at least 1).
    void start(ConditionMode mode, int mix_min = kDefaultMixMin);
    // Wipes everything held (disconnect); the mode and counters stay readable.
    void stop();
    // The child of a fork: everything held wiped, no device in the mix (no
    // log line).
    void forget();

    // A block of slot `index`'s plaintext that passed the health tests.
    void take(int index, const char* port, const unsigned char* block32) override;
    // Slot `index` is no longer served: what it has waiting is dropped, and
    // it leaves the mix (logged with `reason` when it was in it).
    void ended(int index, const char* port, const char* reason) override;
    void reset_pool() override { pool_.reset(); }

    ConditionMode mode() const { return mode_; }
    int mix_min() const { return mix_min_; }
    int members() const { return members_; }
    const ConditionerStats& stats() const { return stats_; }
    bool poll_log(LogRecord& out) { return log_.poll(out); }
    LogRecords& log() { return log_; }

private:
    // The ring is left as it is at construction (no page of it is touched
    // before a block comes): only queued blocks hold plaintext, and each is
    // wiped as it leaves.
    struct DeviceQueue {
        unsigned char ring[kConditionQueueBlocks * 32];
        int oldest = 0;         // ring position (in blocks) of the oldest queued block
        int queued = 0;         // blocks queued
        bool member = false;    // in the mix (or, for sha256, has delivered since it was last dropped)
        bool dropping = false;  // the queue is full and blocks are being dropped (logged once)
    };

    bool mix_waiting() const;
    void publish();
    void push_made(const unsigned char* block32, int raw_bytes);
    void discard(DeviceQueue& queue, int blocks);
    void wipe_queue(DeviceQueue& queue);
    void make_single(DeviceQueue& queue);
    void make_mixed();
    void log_members(const char* port, const char* event);
    void after_members_changed();

    PoolHandOff& pool_;
    ConditionerStats stats_;
    LogRecords log_;
    ConditionMode mode_ = ConditionMode::none;
    int mix_min_ = kDefaultMixMin;
    int members_ = 0;
    DeviceQueue queues_[kMaxDevices];
};

#endif
