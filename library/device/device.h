// The device link: the key list, the device table and the per-device state
// machine that one event loop drives for every device (discovery, reset,
// Serial Number Frame, long-term and session re-keys, streaming, recovery).
#ifndef VORNAK_DEVICE_H
#define VORNAK_DEVICE_H

#include <cstdint>

#include "device/health.h"
#include "platform/platform.h"
#include "security/security.h"

// ---- Limits ----------------------------------------------------------------------

constexpr int kMaxKeyListEntries = 20;
constexpr int kMaxDevices = 20;
constexpr int kFrameWaitReads = 50;
constexpr int kSequenceLimit = 4096;
constexpr int kMaxPortNameLength = 9;
// A streaming device that sends nothing for this many read time limits is
// reset and connected again.
constexpr int kSilenceLimits = 5;
// So many frames in a row that fail the check (after resynchronisation) make
// the device reset and connect again.
constexpr int kRejectedInARowLimit = 50;
// Recovery retries wait 1, 2, 4 ... s, at most this long.
constexpr int kMaxBackoffMs = 30000;
// A device that its health monitor has quarantined is tried again this often.
constexpr int kQuarantineRetryMs = 60000;
// A lost port is looked for, and new devices are looked for, this often.
constexpr int kScanIntervalMs = 1000;

extern const char kKeyListFileName[];  // "vnak_list.txt"

// ---- Key list --------------------------------------------------------------------

struct KeyListEntry {
    char serial_text[20];
    char key_text[50];
    char expected_serial_frame[70];
};

struct KeyList {
    KeyListEntry entries[kMaxKeyListEntries];
    int count;
    ~KeyList() { wipe(); }
    // The key texts are secrets: wiped at disconnect and at unload.
    void wipe() {
        secure_wipe(entries, sizeof entries);
        count = 0;
    }
};

extern KeyList g_key_list;

// Reads vnak_list.txt of the current directory into g_key_list, with every
// entry's expected Serial Number Frame under the initial session key.
void load_key_list();
// Index of the first entry whose expected Serial Number Frame is `frame64`, or -1.
int match_key_list(const unsigned char* frame64);

// ---- A device's session key -------------------------------------------------------

// The session key and the two keyed contexts prepared from it and the
// device's serial (frame MAC and entropy encryption roles): one set-up per
// key, a copy of the prepared state per frame. Wipes itself.
class SessionKey {
public:
    SessionKey() = default;
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    ~SessionKey() { wipe(); }

    void set(const unsigned char* serial12, const unsigned char* key32);
    void wipe();
    bool is_set() const { return set_; }
    const unsigned char* key() const { return key_; }
    // Prefix, line end and tag of a 64-byte frame under this key.
    bool check(const unsigned char* frame64) const;
    // The same check of an entropy frame, with its keystream (entropy
    // encryption role over the sub-code) in the same pass; zeros when invalid.
    bool check_entropy(const unsigned char* frame64, unsigned char* keystream32) const;

private:
    unsigned char key_[kKeyBytes] = {};
    Skein256State frame_mac_{};
    Skein256State entropy_{};
    bool set_ = false;
};

// ---- Device table -------------------------------------------------------------------

enum class Phase : std::uint8_t {
    free,                 // slot not in use
    idle,                 // port open, nothing in progress (a test's stepping point)
    resetting,            // first break sent; purge and second break at the deadline
    await_serial,         // frame wait for "* S!"
    await_mac_ack,        // frame wait for "* M>"
    await_long_term_ack,  // frame wait for "* L!"
    await_session_ack,    // frame wait for "* K!" (connection, or a re-key while streaming)
    streaming,
    backoff,              // recovery failed: the next attempt at the deadline
    lost,                 // the port failed: looked for again by the scan
};

// Why a slot is being brought up; decides what a failure does.
enum class Purpose : std::uint8_t {
    connect,   // during vnak_connect: a failure gives the slot up
    hot_add,   // appeared later: a failure gives the slot up, the port is tried again later
    recover,   // a device that was served: a failure backs off and retries
};

struct DeviceRecord {
    char port_name[12];
    std::int32_t key_list_index;
    unsigned char serial[kSerialBytes];
    unsigned char long_term_key[33];
    unsigned char derived_long_term_key[kKeyBytes];
    SessionKey session;
    unsigned char host_nonce[kNonceBytes];
    std::int32_t expected_sequence;

    platform::Link link;
    unsigned char receive_buffer[kFrameBytes];  // the frame being assembled
    unsigned int have;                          // bytes of it received

    Phase phase;
    Purpose purpose;
    bool connected;         // has been served during this connection
    bool rekeying;          // await_session_ack is a re-key while streaming
    bool hold_after_step;   // stop in idle after the current handshake (tests)
    bool resync_pending;    // alignment lost: bytes are being skipped
    bool last_step_ok;      // outcome of the last handshake (tests)
    long long skipped_bytes;
    int frames_in_wait;
    int rejected_in_row;
    int attempt;            // recovery attempts since the device was last served
    std::int64_t deadline_ms;  // 0: none
    std::int64_t last_frame_ms;

    HealthMonitor health;       // tests the plaintext before it reaches the pool
    bool quarantined;           // a health test failed: not served until the startup test passes

    ~DeviceRecord() { wipe_keys(); }
    void wipe_keys() {
        secure_wipe(long_term_key, sizeof long_term_key);
        secure_wipe(derived_long_term_key, sizeof derived_long_term_key);
        secure_wipe(host_nonce, sizeof host_nonce);
        session.wipe();
        health.reset();
    }
};

extern DeviceRecord g_devices[kMaxDevices];

// ---- The state machine (device_machine.cpp) ------------------------------------------

// Opens `port_name` in slot `index` and starts the reset sequence. False when
// the port cannot be opened (the slot is then free again, nothing logged).
bool device_start(int index, const char* port_name, Purpose purpose, std::int64_t now);
// Starts the connection from the reset on an open port (recovery).
void device_restart(int index, std::int64_t now);
// The port of slot `index` is ready: takes what came, handles whole frames.
void device_on_ready(int index, std::int64_t now);
// The slot's deadline has passed.
void device_on_deadline(int index, std::int64_t now);
// Closes the port, wipes the keys and frees the slot.
void device_release(int index);
// A recovery for `reason` ("Recovering device: " + reason in the log).
void device_recover(int index, const char* reason, std::int64_t now);
// True while a slot is on its way up for `vnak_connect`.
bool device_connecting(const DeviceRecord& device);

// Handshake steps on an open, identified slot (the machine runs them in turn;
// tests and fuzzers call them on one slot and step it with device_run()).
void start_long_term(int index, std::int64_t now);
void start_session_rekey(int index, std::int64_t now);
// Drives slot `index` alone until its handshake has ended (phase idle,
// streaming, free, backoff or lost). Returns last_step_ok.
bool device_run(int index);
// Blocking forms of the handshakes for one slot: 1 on success, 0 on failure.
int re_key_long_term(int index);
int re_key_session(int index);

// Reports a device's plaintext block (dump line, pool, counters).
void deliver_block(int index, const unsigned char* block32);

// ---- The event loop (event_loop.cpp) ---------------------------------------------------

// Starts the loop thread, which enumerates and connects every present listed
// device side by side; returns the number connected once all of them have
// come through or failed (the loop goes on serving, recovering and watching).
// 0 devices and nothing to watch: the loop is stopped again.
int link_connect();
// Stops the loop (within a wake-up) and closes every port.
void link_disconnect();
// Whether the loop looks for lost and new devices (VORNAK_HOTPLUG != "0").
bool link_watching();
// A port on which bringing a device up failed: tried again later, backing off.
void link_note_failure(const char* port_name);
// Slot `index` has come through its handshakes.
void link_note_connected(int index);

#endif
