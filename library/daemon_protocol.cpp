// Encoding and checks of the daemon's wire messages.
#include "daemon_protocol.h"

#include <cstring>
#include <initializer_list>

namespace wire {

// Turns the daemon's messages into bytes and back, one byte at a time with the low byte first, so
// the result does not depend on the host's byte order or alignment. parse_header looks only at the
// fixed header bytes, and payload_length_ok judges the length, so a receiver needs both before it
// reads a payload. Status payloads go through small helpers that advance the pointer they are
// given, which means encode_status and decode_status must name the same fields in the same order.
// Nothing is kept between calls, and the caller owns every buffer.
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
    // Starts at the highest byte and shifts down to the lowest: the bytes 01 02 00 00 give 0x0201,
    // which is 513.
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

// An unknown type passes here and is refused by payload_length_ok. On false, `header` is left
// unset.
bool parse_header(const unsigned char* at, Header& header) {
    if (at[0] != 'V' || at[1] != 'K' || at[3] != 0) return false;
    header.type = at[2];
    header.length = get_u32(at + 4);
    return true;
}

bool payload_length_ok(std::uint8_t type, std::uint32_t length, std::uint32_t draw_count) {
    switch (type) {
        case kHello: return length == kHelloBytes;
        case kDraw: return length == kDrawBytes;
        case kAvailable:
        case kStatus: return length == 0;
        case kWelcome: return length == kWelcomeBytes;
        // After a draw of 32 bytes, lengths 32 and 0 pass and 31 fails. With the default
        // draw_count of 0, only an empty answer passes.
        case kBytes: return length == 0 || length == draw_count;
        case kAvailableIs: return length == kAvailableIsBytes;
        // The fixed part is 36 + 4 bytes and each device adds 112: lengths 40, 152 and 264 pass,
        // 100 does not, and 2280 (20 devices) is the largest.
        case kStatusIs:
            return length >= kPoolRecordBytes + 4 && length <= kMaxStatusBytes &&
                   (length - kPoolRecordBytes - 4) % kDeviceRecordBytes == 0;
        case kRefused: return length >= 1 && length <= kMaxRefusalText;
        default: return false;
    }
}

namespace {

void put_i64(unsigned char*& at, long long value) {
    put_u64(at, static_cast<std::uint64_t>(value));
    at += 8;
}
long long get_i64(const unsigned char*& at) {
    const auto value = static_cast<long long>(get_u64(at));
    at += 8;
    return value;
}
// Copies the full field width, then forces the last byte to zero, so a text that fills its field
// loses its last character.
void put_text(unsigned char*& at, const char* text, std::size_t bytes) {
    std::memcpy(at, text, bytes);
    at[bytes - 1] = 0;
    at += bytes;
}
void get_text(const unsigned char*& at, char* text, std::size_t bytes) {
    std::memcpy(text, at, bytes);
    // Terminated here as well, so a payload without a zero byte still yields a bounded string.
    text[bytes - 1] = '\0';
    at += bytes;
}

}  // namespace

std::size_t encode_status(unsigned char* out, const vnak_pool_status& pool, const vnak_device_status* devices,
                          int count) {
    // Clamped before the count is written, so the count sent equals the records that follow. `out`
    // needs room for up to kMaxStatusBytes.
    if (count < 0) count = 0;
    if (count > kMaxStatusDevices) count = kMaxStatusDevices;
    unsigned char* at = out;
    put_u32(at, static_cast<std::uint32_t>(pool.bytes_available));
    at += 4;
    put_i64(at, pool.device_bytes_served);
    put_i64(at, pool.fallback_bytes_served);
    put_i64(at, pool.fallback_requests);
    put_i64(at, pool.device_only_refusals);
    put_u32(at, static_cast<std::uint32_t>(count));
    at += 4;
    for (int i = 0; i < count; ++i) {
        const vnak_device_status& d = devices[i];
        put_u32(at, static_cast<std::uint32_t>(d.state));
        at += 4;
        put_text(at, d.port_name, sizeof d.port_name);
        put_text(at, d.serial_text, sizeof d.serial_text);
        for (long long value : {d.frames_accepted, d.frames_rejected, d.frames_missing, d.bytes_delivered,
                                d.session_rekeys, d.resyncs, d.recoveries, d.health_failures,
                                d.ms_since_last_frame}) {
            put_i64(at, value);
        }
    }
    return static_cast<std::size_t>(at - out);
}

bool decode_status(const unsigned char* payload, std::size_t length, vnak_pool_status& pool,
                   vnak_device_status* devices, int& count) {
    // Covers every read up to and including the count.
    if (length < kPoolRecordBytes + 4) return false;
    const unsigned char* at = payload;
    pool.bytes_available = static_cast<int>(get_u32(at));
    at += 4;
    pool.device_bytes_served = get_i64(at);
    pool.fallback_bytes_served = get_i64(at);
    pool.fallback_requests = get_i64(at);
    pool.device_only_refusals = get_i64(at);
    const std::uint32_t n = get_u32(at);
    at += 4;
    // Bounding n first keeps the loop inside a `devices` array of kMaxStatusDevices. For n = 2 the
    // length must be exactly 264. On this failure `pool` has already been overwritten, but
    // `devices` and `count` have not.
    if (n > static_cast<std::uint32_t>(kMaxStatusDevices) ||
        length != kPoolRecordBytes + 4 + n * kDeviceRecordBytes) {
        return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        vnak_device_status& d = devices[i];
        d.state = static_cast<int>(get_u32(at));
        at += 4;
        get_text(at, d.port_name, sizeof d.port_name);
        get_text(at, d.serial_text, sizeof d.serial_text);
        for (long long* value : {&d.frames_accepted, &d.frames_rejected, &d.frames_missing, &d.bytes_delivered,
                                 &d.session_rekeys, &d.resyncs, &d.recoveries, &d.health_failures,
                                 &d.ms_since_last_frame}) {
            *value = get_i64(at);
        }
    }
    count = static_cast<int>(n);
    return true;
}

}  // namespace wire
