// The wire protocol between vornakd and its clients (the library in client
// mode), shared by both sides. docs/daemon-protocol.md describes it.
//
// Every message is an 8-byte header and a payload:
//   bytes 0-1  'V' 'K'
//   byte  2    message type
//   byte  3    0
//   bytes 4-7  payload length, unsigned 32-bit little-endian
// Each type has a fixed payload length, or a bound (draw answers, status,
// refusal); a message of any other length, an unknown type or a bad magic
// is a protocol error, and the daemon closes that connection.
#ifndef VORNAK_DAEMON_PROTOCOL_H
#define VORNAK_DAEMON_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "vornak_status.h"

namespace wire {

constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::uint32_t kMaxDraw = 65536;        // bytes one draw request may ask for
constexpr std::uint32_t kMaxRefusalText = 200;
constexpr int kMaxStatusDevices = 20;

enum Type : std::uint8_t {
    // Client to daemon.
    kHello = 0x01,      // u16 version, u16 flags (0)                      -> kWelcome or kRefused
    kDraw = 0x02,       // u32 count (1..kMaxDraw), u32 flags (0)          -> kBytes
    kAvailable = 0x03,  // empty                                           -> kAvailableIs
    kStatus = 0x04,     // empty                                           -> kStatusIs
    // Daemon to client.
    kWelcome = 0x81,    // u16 version, u16 devices, u32 kMaxDraw
    kBytes = 0x82,      // exactly the count asked for, or empty (the pool has fewer)
    kAvailableIs = 0x83,  // u32 bytes the pool holds
    kStatusIs = 0x84,   // pool record, u32 device count n, n device records
    kRefused = 0x8F,    // a reason as text (1..kMaxRefusalText bytes); the daemon then closes
};

constexpr std::size_t kHelloBytes = 4;
constexpr std::size_t kDrawBytes = 8;
constexpr std::size_t kWelcomeBytes = 8;
constexpr std::size_t kAvailableIsBytes = 4;
// Pool record: i32 bytes_available, then four i64 counters.
constexpr std::size_t kPoolRecordBytes = 4 + 4 * 8;
// Device record: i32 state, 16 bytes port name, 20 bytes serial text, nine i64.
constexpr std::size_t kDeviceRecordBytes = 4 + 16 + 20 + 9 * 8;
constexpr std::size_t kMaxStatusBytes = kPoolRecordBytes + 4 + kMaxStatusDevices * kDeviceRecordBytes;

struct Header {
    std::uint8_t type;
    std::uint32_t length;
};

void put_u16(unsigned char* at, std::uint16_t value);
void put_u32(unsigned char* at, std::uint32_t value);
void put_u64(unsigned char* at, std::uint64_t value);
std::uint16_t get_u16(const unsigned char* at);
std::uint32_t get_u32(const unsigned char* at);
std::uint64_t get_u64(const unsigned char* at);

void put_header(unsigned char* at, std::uint8_t type, std::uint32_t length);
// False for a bad magic or a non-zero byte 3.
bool parse_header(const unsigned char* at, Header& header);

// True when `length` is a valid payload length for a message of `type`
// (asked for `draw_count` bytes, for kBytes answers). Unknown types: false.
bool payload_length_ok(std::uint8_t type, std::uint32_t length, std::uint32_t draw_count = 0);

// Status records. encode_status writes the pool record, the count and the
// records of devices[0..count-1]; returns the payload length.
std::size_t encode_status(unsigned char* out, const vnak_pool_status& pool, const vnak_device_status* devices,
                          int count);
// Decodes a status payload; false when its length does not match its count.
bool decode_status(const unsigned char* payload, std::size_t length, vnak_pool_status& pool,
                   vnak_device_status* devices, int& count);

}  // namespace wire

#endif
