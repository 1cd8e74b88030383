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
#include "wire/status_fields.h"

namespace wire {

// The version this side speaks; a daemon serves clients of every version
// from kOldestVersion on, each in its own version's records.
constexpr std::uint16_t kVersion = 4;
constexpr std::uint16_t kOldestVersion = 1;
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
    kRead = 0x05,       // u32 count (1..kMaxDraw), u32 wait ms (0..kMaxReadWaitMs) -> kReadBytes
                        // (version 3 on: the waiting read)
    // Daemon to client.
    kWelcome = 0x81,    // u16 version (the client's), u16 devices, u32 kMaxDraw
    kBytes = 0x82,      // exactly the count asked for, or empty (the pool has fewer)
    kAvailableIs = 0x83,  // u32 bytes the pool holds
    kStatusIs = 0x84,   // pool record, u32 device count n, n device records
    kReadBytes = 0x85,  // 1..count bytes (what the pool held, after waiting for the first), or empty
    kRefused = 0x8F,    // a reason as text (1..kMaxRefusalText bytes); the daemon then closes
};

constexpr std::size_t kHelloBytes = 4;
constexpr std::size_t kDrawBytes = 8;
constexpr std::size_t kReadBytesAsked = 8;
// The longest wait one read request may ask for: well inside the time limit
// that a client gives an exchange.
constexpr std::uint32_t kMaxReadWaitMs = 2000;
// The first version that has kRead.
constexpr std::uint16_t kReadVersion = 3;
constexpr std::size_t kWelcomeBytes = 8;
constexpr std::size_t kAvailableIsBytes = 4;
// The status records carry the fields of library/wire/status_fields.h in its
// order, each little-endian (i32, i64) or as its bytes (texts), end to end.
// Version 1 carries the pool record's first fields (i32 bytes_available,
// four i64 counters: 36 bytes); version 2 every field of vnak_pool_status.
// The device record is the same in versions 1 to 3: i32 state, 16 bytes
// port name, 20 bytes serial text, nine i64 (112 bytes); version 4 carries
// every field of vnak_device_status (the health failures by test too).
constexpr int pool_record_version(std::uint16_t protocol_version) {
    return protocol_version <= 1 ? 1 : status_fields::kPoolLatest;
}
constexpr std::size_t pool_record_bytes(std::uint16_t protocol_version) {
    return status_fields::packed_bytes(status_fields::kPoolFields, pool_record_version(protocol_version));
}
// The first version whose device record has the health failures by test.
constexpr std::uint16_t kHealthByTestVersion = 4;
constexpr int device_record_version(std::uint16_t protocol_version) {
    return protocol_version < kHealthByTestVersion ? 1 : status_fields::kDeviceLatest;
}
constexpr std::size_t device_record_bytes(std::uint16_t protocol_version) {
    return status_fields::packed_bytes(status_fields::kDeviceFields, device_record_version(protocol_version));
}
static_assert(pool_record_bytes(1) == 36 && device_record_bytes(1) == 112 && device_record_bytes(3) == 112,
              "version 1's records are as they were");
// The longest status payload of any version.
constexpr std::size_t kMaxStatusBytes = pool_record_bytes(kVersion) + 4 + kMaxStatusDevices * device_record_bytes(kVersion);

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
// (asked for `draw_count` bytes, for kBytes and kReadBytes answers; status in the records
// of `version`). Unknown types: false.
bool payload_length_ok(std::uint8_t type, std::uint32_t length, std::uint32_t draw_count = 0,
                       std::uint16_t version = kVersion);

// Status records of `version`. encode_status writes the pool record, the
// count and the records of devices[0..count-1]; returns the payload length.
std::size_t encode_status(unsigned char* out, const vnak_pool_status& pool, const vnak_device_status* devices,
                          int count, std::uint16_t version = kVersion);
// Decodes a status payload; false when its length does not match its count.
// Pool fields that `version` does not carry are left as they were.
bool decode_status(const unsigned char* payload, std::size_t length, vnak_pool_status& pool,
                   vnak_device_status* devices, int& count, std::uint16_t version = kVersion);

}  // namespace wire

#endif
