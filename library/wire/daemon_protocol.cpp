// Encoding and checks of the daemon's wire messages.
#include "wire/daemon_protocol.h"

#include <cstring>

#include "wire/status_fields.h"

namespace wire {

// Turns message headers and status records into little-endian bytes and back with shifts, so the
// result does not depend on the host's byte order or alignment. parse_header checks only the fixed
// bytes of a header; payload_length_ok then judges the type and length it gave. encode_status and
// decode_status walk the same field tables through put_fields and get_fields, so both ends must
// use the same protocol version. Nothing is kept between calls, and the byte helpers check no
// bounds: the caller provides the room.
void put_u16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}
void put_u32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put_u64(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint16_t get_u16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t get_u32(const unsigned char* at) {
    std::uint32_t value = 0;
    // Goes from the top byte down, each step moving the earlier bytes up by 8 bits: 00 00 01 00
    // gives 65536.
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
std::uint64_t get_u64(const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

void put_header(unsigned char* at, std::uint8_t type, std::uint32_t length) {
    at[0] = 'V';
    at[1] = 'K';
    at[2] = type;
    at[3] = 0;
    put_u32(at + 4, length);
}

bool parse_header(const unsigned char* at, Header& header) {
    // Tested before header is written, so a refused header leaves the caller's struct as it was.
    // An unknown type still passes here.
    if (at[0] != 'V' || at[1] != 'K' || at[3] != 0) return false;
    header.type = at[2];
    header.length = get_u32(at + 4);
    return true;
}

bool payload_length_ok(std::uint8_t type, std::uint32_t length, std::uint32_t draw_count, std::uint16_t version) {
    switch (type) {
        case kHello: return length == kHelloBytes;
        case kDraw: return length == kDrawBytes;
        case kRead: return length == kReadBytesAsked;
        case kAvailable:
        case kStatus: return length == 0;
        case kWelcome: return length == kWelcomeBytes;
        // A draw is answered in full or not at all: for a draw_count of 32, only 0 and 32 pass.
        // With the default draw_count of 0, only an empty answer does.
        case kBytes: return length == 0 || length == draw_count;
        case kReadBytes: return length <= draw_count;
        case kAvailableIs: return length == kAvailableIsBytes;
        // The length must leave a whole number of device records after the pool record and the
        // 4-byte count. In version 4 that is 76 + 4 + n * 160, so two devices make 400 bytes. The
        // lower bound is tested first, so the subtraction cannot wrap below zero.
        case kStatusIs: {
            const std::size_t pool = pool_record_bytes(version);
            const std::size_t device = device_record_bytes(version);
            return length >= pool + 4 && length <= pool + 4 + kMaxStatusDevices * device &&
                   (length - pool - 4) % device == 0;
        }
        case kRefused: return length >= 1 && length <= kMaxRefusalText;
        default: return false;
    }
}

namespace {

using status_fields::Field;
using status_fields::Kind;

// The fields of `version` of the record at `record`, end to end.
template <std::size_t N>
unsigned char* put_fields(unsigned char* at, const Field (&fields)[N], int version, const void* record) {
    const auto* base = static_cast<const unsigned char*>(record);
    for (const Field& f : fields) {
        // A newer field takes no bytes at all, which keeps the total equal to packed_bytes for the
        // same version.
        if (f.version > version) continue;
        switch (f.kind) {
            case Kind::i32: {
                int value;
                std::memcpy(&value, base + f.offset, sizeof value);
                put_u32(at, static_cast<std::uint32_t>(value));
                break;
            }
            case Kind::i64: {
                long long value;
                std::memcpy(&value, base + f.offset, sizeof value);
                put_u64(at, static_cast<std::uint64_t>(value));
                break;
            }
            case Kind::text:
                std::memcpy(at, base + f.offset, f.bytes);
                // Ends the text even when the record's array is full, at the cost of its last
                // character.
                at[f.bytes - 1] = 0;
                break;
        }
        at += f.bytes;
    }
    return at;
}

template <std::size_t N>
const unsigned char* get_fields(const unsigned char* at, const Field (&fields)[N], int version, void* record) {
    auto* base = static_cast<unsigned char*>(record);
    for (const Field& f : fields) {
        // The record's field keeps its earlier value, and at does not move, as the sender wrote
        // nothing for it.
        if (f.version > version) continue;
        switch (f.kind) {
            case Kind::i32: {
                const auto value = static_cast<int>(get_u32(at));
                std::memcpy(base + f.offset, &value, sizeof value);
                break;
            }
            case Kind::i64: {
                const auto value = static_cast<long long>(get_u64(at));
                std::memcpy(base + f.offset, &value, sizeof value);
                break;
            }
            case Kind::text:
                std::memcpy(base + f.offset, at, f.bytes);
                base[f.offset + f.bytes - 1] = 0;
                break;
        }
        at += f.bytes;
    }
    return at;
}

}  // namespace

std::size_t encode_status(unsigned char* out, const vnak_pool_status& pool, const vnak_device_status* devices,
                          int count, std::uint16_t version) {
    // A count outside 0 to kMaxStatusDevices is clamped, so -1 writes no device and 25 writes the
    // first 20. The same clamped number goes on the wire, so the count always matches the records
    // after it.
    if (count < 0) count = 0;
    if (count > kMaxStatusDevices) count = kMaxStatusDevices;
    unsigned char* at = put_fields(out, status_fields::kPoolFields, pool_record_version(version), &pool);
    put_u32(at, static_cast<std::uint32_t>(count));
    at += 4;
    const int device_version = device_record_version(version);
    for (int i = 0; i < count; ++i) at = put_fields(at, status_fields::kDeviceFields, device_version, &devices[i]);
    return static_cast<std::size_t>(at - out);
}

bool decode_status(const unsigned char* payload, std::size_t length, vnak_pool_status& pool,
                   vnak_device_status* devices, int& count, std::uint16_t version) {
    const std::size_t pool_bytes = pool_record_bytes(version);
    if (length < pool_bytes + 4) return false;
    const std::uint32_t n = get_u32(payload + pool_bytes);
    // The bound on n comes before the multiplication and before anything is written. On false,
    // pool, devices and count are all unchanged. On success up to kMaxStatusDevices records are
    // written, so devices needs room for that many; count is only an output.
    if (n > static_cast<std::uint32_t>(kMaxStatusDevices) || length != pool_bytes + 4 + n * device_record_bytes(version)) {
        return false;
    }
    const unsigned char* at = get_fields(payload, status_fields::kPoolFields, pool_record_version(version), &pool);
    // Steps over the device count, already read into n.
    at += 4;
    const int device_version = device_record_version(version);
    for (std::uint32_t i = 0; i < n; ++i) at = get_fields(at, status_fields::kDeviceFields, device_version, &devices[i]);
    count = static_cast<int>(n);
    return true;
}

}  // namespace wire
