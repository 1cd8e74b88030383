// Internal interface of the vornak library: limits, records, the global state
// and every operation that one part of the library calls in another.
#ifndef VORNAK_INTERNAL_H
#define VORNAK_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "pool.h"
#include "security/security.h"
#include "vornak.h"

// ---- Limits --------------------------------------------------------------------

constexpr int kMaxKeyListEntries = 20;
constexpr int kMaxDevices = 20;
constexpr int kMaxBitsPerCall = 1048576;
constexpr int kFrameWaitReads = 50;
constexpr int kSequenceLimit = 4096;
constexpr int kDefaultReadTimeoutMs = 2000;

extern const char kKeyListFileName[];  // "vnak_list.txt"

// ---- Records -------------------------------------------------------------------

struct KeyListEntry {
    char serial_text[20];
    char key_text[50];
    char expected_serial_frame[70];
};

struct DeviceRecord {
    std::int32_t key_list_index;
    unsigned char serial[12];
    unsigned char long_term_key[33];
    unsigned char derived_long_term_key[32];
    unsigned char session_key[32];
    std::int32_t expected_sequence;
    unsigned char host_nonce[12];
    char port_name[12];
    platform::Link link;               // port handle, read event and overlapped read state
    unsigned char receive_buffer[64];
    std::uint32_t bytes_transferred;
    bool served;                       // false once the port has failed: no longer read
    // Keyed contexts of the frame MAC and entropy encryption roles, set up
    // once for the serial and session key they were prepared from (kept
    // alongside) and copied per frame; see session_key.cpp.
    Skein256State frame_mac_context;
    Skein256State entropy_context;
    unsigned char prepared_serial[12];
    unsigned char prepared_session_key[32];
    bool contexts_prepared;
};

// ---- Global state (zero at load) -------------------------------------------------

struct LibraryState {
    KeyListEntry key_list[kMaxKeyListEntries];
    std::int32_t key_list_count;
    DeviceRecord devices[kMaxDevices];
    std::int32_t connected_count;
    void* reader_thread;
    std::atomic<std::int32_t> stop_flag;
    // Settings, read at every connect (see settings.cpp).
    unsigned char initial_session_key[32];
    int read_timeout_ms;
};

extern LibraryState g_state;

// ---- Settings --------------------------------------------------------------------

// Reads VORNAK_INITIAL_SESSION_KEY (base64 of 32 bytes, default the built-in
// key) and VORNAK_READ_TIMEOUT_MS (default 2000) into g_state; a malformed
// value is ignored with a log line.
void load_settings();

// ---- Diagnostics -----------------------------------------------------------------

void format_time_stamp(char* buffer28);
void log_message(const char* name, const char* message);
void log_frame(const char* name, const unsigned char* bytes, unsigned int count);
void dump_block(const unsigned char* block32);

// ---- Device link -------------------------------------------------------------------

void load_key_list();
int discover_devices();
// Frame wait: up to 50 reads, each bounded by the read time limit. Returns true
// when a frame beginning with `opening4` arrived; `*transferred` is its count.
bool wait_for_frame(int device_index, const char* opening4, unsigned char* frame64,
                    unsigned int* transferred);
void write_command(int device_index, const unsigned char* bytes, unsigned int count);
bool check_frame(const unsigned char* frame64, int device_index);
// check_frame of an entropy frame together with its keystream (the entropy
// encryption role over the frame's sub-code), computed side by side; the
// keystream is written when the frame is valid, zeros otherwise.
bool check_entropy_frame(const unsigned char* frame64, int device_index,
                         unsigned char* keystream32);
// The one writer of a device's session key: stores it and prepares the
// frame MAC and entropy encryption contexts under it and the device's serial
// (which must be set before).
void set_session_key(DeviceRecord& device, const unsigned char* key32);
// Sets the contexts up again if the serial or session key are no longer
// the ones they were prepared from (or were never prepared).
void ensure_contexts_prepared(DeviceRecord& device);
// Wipes the session key and the contexts prepared from it.
void wipe_session_key(DeviceRecord& device);
void make_host_nonce(int device_index);
int re_key_long_term(int device_index);
int re_key_session(int device_index);
unsigned int reader_thread(void* argument);
void process_entropy_frame(int device_index);
// One completed read of a served device, whose receive buffer and byte count
// are set: byte count test, frame check, dispatch on the type letter (entropy
// frame, re-key request, echo). The reader thread runs it for every completion.
void handle_completed_read(int device_index);

#endif
