// The per-device state machine. Every device goes through
//   reset -> Serial Number Frame wait -> long-term MAC and re-key ->
//   session re-key -> streaming (with session re-keys as the device asks)
// and recovers from what goes wrong on the way. The machine does no I/O: it
// takes events (the port opened, bytes arrived, a deadline passed, the port
// or a write failed) with the current time, and fills in what is to be done
// (purge, break, write a command, close the port, the checked blocks for the
// pool, and an outcome for the event loop to act on). It includes no
// platform header and calls nothing of the loop, so it runs alike under the
// real loop and in a simulation.
#ifndef VORNAK_DEVICE_MACHINE_H
#define VORNAK_DEVICE_MACHINE_H

#include <cstddef>
#include <cstdint>

#include "core/device_stats.h"
#include "core/frame_reader.h"
#include "core/health.h"
#include "core/key_list.h"
#include "core/limits.h"
#include "core/log_records.h"
#include "core/session_key.h"
#include "vornak_status.h"

enum class Phase : std::uint8_t {
    resetting,            // first break sent; purge and second break at the deadline
    await_serial,         // frame wait for "* S!"
    await_mac_ack,        // frame wait for "* M>"
    await_long_term_ack,  // frame wait for "* L!"
    await_session_ack,    // frame wait for "* K!" (connection, or a re-key while streaming)
    streaming,
    backoff,              // recovery failed or quarantined: the next attempt at the deadline
    lost,                 // the port is closed: the loop looks for it again
};

// Why a device is being brought up; decides what a failure does.
enum class Purpose : std::uint8_t {
    connect,   // during vnak_connect: a failure gives the slot up
    hot_add,   // appeared later: a failure gives the slot up, the port is tried again later
    recover,   // a device that was served: a failure backs off and retries
};

// What the loop learns from an event (any combination).
namespace outcome {
constexpr unsigned kCameUp = 1;      // handshakes done: the device streams (again)
constexpr unsigned kGaveUp = 2;      // bringing it up failed: slot free, the port backs off
constexpr unsigned kLost = 4;        // port closed: the loop looks for it again
constexpr unsigned kStranger = 8;    // another device is on the port: it backs off (with kLost)
constexpr unsigned kReleased = 16;   // no longer served (nobody watches for ports): slot free
constexpr unsigned kPortGone = 32;   // with kGaveUp: the port went away (no backoff: tried when back)
constexpr unsigned kStreamReset = 64;    // the device is being reset: its stream of blocks starts again
constexpr unsigned kHealthFailed = 128;  // a health test failed: no block of this stream follows
}  // namespace outcome

// What the machine asks for after one event, done by the loop in this
// order: purge, break, write, close; then the blocks go to the pool and the
// outcome is acted on.
struct Actions {
    static constexpr int kMaxWrite = 64;
    static constexpr int kMaxBlocks = kHealthStartupBlocks + 1;

    bool purge = false;        // discard received bytes not yet taken
    bool send_break = false;   // the break character, ahead of any queued output
    unsigned char write[kMaxWrite];  // the first write_count bytes
    unsigned int write_count = 0;
    bool close_port = false;
    unsigned outcome = 0;      // outcome::k* flags
    // Checked plaintext blocks for the pool, in order (secrets: the machine
    // wipes them at its next event).
    const unsigned char* blocks = nullptr;
    int block_count = 0;
};

// What every machine of a connection shares, copied at vnak_connect.
struct MachineSettings {
    int read_time_limit_ms = 2000;
    bool watching = true;                          // lost ports are looked for
    const KeyList* key_list = nullptr;
    unsigned char initial_session_key[kKeyBytes] = {};
    // The host nonces' randomness: false when it failed.
    bool (*random_fill)(unsigned char* out, std::size_t count) = nullptr;
    ~MachineSettings() { secure_wipe(initial_session_key, sizeof initial_session_key); }
};

class DeviceMachine {
public:
    DeviceMachine() = default;
    DeviceMachine(const DeviceMachine&) = delete;
    DeviceMachine& operator=(const DeviceMachine&) = delete;
    ~DeviceMachine() { wipe(); }

    // A new occupant on `port_name`, its port not yet open; forgets
    // everything of the one before (its counters start again). Its log
    // records go to `log` (the table's, shared by its machines so that
    // their lines keep their order).
    void begin(const char* port_name, Purpose purpose, const MachineSettings& settings, LogRecords& log);
    // Wipes every secret (the slot is given up).
    void wipe();

    // Events.
    void on_opened(std::int64_t now, Actions& out);          // the port is open (again)
    // Takes bytes up to the end of the frame being assembled and handles a
    // completed frame; returns the bytes taken (call again for the rest).
    unsigned int on_bytes(const unsigned char* bytes, unsigned int count, std::int64_t now, Actions& out);
    void on_deadline(std::int64_t now, Actions& out);        // deadline_ms() has passed
    void on_port_failed(std::int64_t now, Actions& out);     // hang-up, removal, error
    void on_write_failed(std::int64_t now, Actions& out);    // a write failed or did not finish in time

    std::int64_t deadline_ms() const { return deadline_ms_; }  // 0: none
    Phase phase() const { return phase_; }
    Purpose purpose() const { return purpose_; }
    bool port_open() const { return port_open_; }
    bool connected() const { return connected_; }            // served during this connection
    bool connecting() const { return purpose_ == Purpose::connect && !connected_; }
    bool quarantined() const { return quarantined_; }
    // Its health monitor's failure rate has quarantined it (until a new occupant).
    bool quarantined_for_good() const { return health_.quarantined(); }
    int key_list_index() const { return key_list_index_; }
    const char* port_name() const { return port_name_; }
    // Bytes that fill the frame being assembled (what a read may ask for).
    unsigned int read_room() const { return reader_.room(); }
    const unsigned char* serial() const { return serial_; }
    const SessionKey& session() const { return session_; }
    // The occupant's counters and state (VNAK_DEVICE_*).
    const DeviceStats& stats() const { return stats_; }

private:
    enum class WaitEnd { deadline, frames, port };

    void start(Actions& out);
    void restart(std::int64_t now, Actions& out);
    void recover(const char* reason, std::int64_t now, Actions& out);
    void close(Actions& out);
    void lose_port(Actions& out);
    void enter_backoff(std::int64_t now);
    void begin_wait(Phase phase, std::int64_t now);
    void wait_failed(WaitEnd end, std::int64_t now, Actions& out);
    void step_failed(bool port_gone, std::int64_t now, Actions& out);
    bool make_host_nonce();
    void send(const char* bytes, unsigned int count, Actions& out);
    void start_long_term(std::int64_t now, Actions& out);
    void start_session_rekey(std::int64_t now, Actions& out);
    void window_done(FrameReader::Window window, std::int64_t now, Actions& out);
    void frame_wait_step(std::int64_t now, Actions& out);
    void reply_arrived(std::int64_t now, Actions& out);
    void serial_frame_arrived(std::int64_t now, Actions& out);
    void long_term_reply_arrived(std::int64_t now, Actions& out);
    void session_reply_arrived(std::int64_t now, Actions& out);
    void session_done(std::int64_t now, Actions& out);
    bool accept_reply();
    void streaming_frame(std::int64_t now, Actions& out);
    void rejected(std::int64_t now, Actions& out);
    void entropy_frame(int sequence, const unsigned char* keystream, std::int64_t now, Actions& out);
    void health_failed(HealthFailure failure, std::int64_t now, Actions& out);
    void set_state(int state);
    static void release_block(const unsigned char* block32, void* context);

    char port_name_[kMaxPortNameLength + 3] = {};
    const MachineSettings* settings_ = nullptr;
    LogRecords* log_ = nullptr;
    DeviceStats stats_;
    bool holds_ = false;  // begun since the last wipe
    std::int32_t key_list_index_ = -1;
    unsigned char serial_[kSerialBytes] = {};
    unsigned char long_term_key_[33] = {};
    unsigned char derived_long_term_key_[kKeyBytes] = {};
    SessionKey session_;
    unsigned char host_nonce_[kNonceBytes] = {};
    std::int32_t expected_sequence_ = 0;

    FrameReader reader_;
    Phase phase_ = Phase::lost;
    Purpose purpose_ = Purpose::connect;
    bool port_open_ = false;
    bool connected_ = false;
    bool rekeying_ = false;     // await_session_ack is a re-key while streaming
    int frames_in_wait_ = 0;
    int rejected_in_row_ = 0;
    int attempt_ = 0;           // recovery attempts since the device was last served
    std::int64_t deadline_ms_ = 0;
    std::int64_t last_frame_ms_ = 0;

    HealthMonitor health_;      // tests the plaintext before it reaches the pool
    bool quarantined_ = false;  // a health test failed: not served until the startup test passes

    // Blocks released by the health tests during the current event.
    unsigned char released_[Actions::kMaxBlocks][kFrameEntropyBytes] = {};
    int released_count_ = 0;
};

#endif
