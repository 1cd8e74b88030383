// The fields of the status records (vornak_status.h), in record order, each
// with the version of its record that brought it (1: the first). The one
// table of them: the status exports take the record sizes they accept from
// it, the daemon's wire records are encoded and decoded field by field from
// it, and a test holds the Python mirror (python/vornak/_library.py) to it.
// A field added to a record is added here, at the end, with the next
// version; the compile-time checks below fail when the table and the
// record disagree.
#ifndef VORNAK_STATUS_FIELDS_H
#define VORNAK_STATUS_FIELDS_H

#include <cstddef>

#include "vornak_status.h"

namespace status_fields {

enum class Kind {
    i32,   // int
    i64,   // long long
    text,  // char array, NUL-terminated
};

struct Field {
    const char* name;
    Kind kind;
    std::size_t offset;  // in the record
    std::size_t bytes;
    int version;
};

#define VNAK_STATUS_FIELD(record, name, kind, version) \
    ::status_fields::Field { #name, ::status_fields::Kind::kind, offsetof(record, name), sizeof(record::name), version }

// `size`, the caller's, comes first in each record and is no field here.
inline constexpr Field kPoolFields[] = {
    VNAK_STATUS_FIELD(vnak_pool_status, bytes_available, i32, 1),
    VNAK_STATUS_FIELD(vnak_pool_status, device_bytes_served, i64, 1),
    VNAK_STATUS_FIELD(vnak_pool_status, fallback_bytes_served, i64, 1),
    VNAK_STATUS_FIELD(vnak_pool_status, fallback_requests, i64, 1),
    VNAK_STATUS_FIELD(vnak_pool_status, device_only_refusals, i64, 1),
    VNAK_STATUS_FIELD(vnak_pool_status, condition_mode, i32, 2),
    VNAK_STATUS_FIELD(vnak_pool_status, raw_bytes_per_byte, i32, 2),
    VNAK_STATUS_FIELD(vnak_pool_status, raw_bytes_consumed, i64, 2),
    VNAK_STATUS_FIELD(vnak_pool_status, pool_bytes_made, i64, 2),
    VNAK_STATUS_FIELD(vnak_pool_status, raw_bytes_dropped, i64, 2),
    VNAK_STATUS_FIELD(vnak_pool_status, mix_devices, i32, 3),
    VNAK_STATUS_FIELD(vnak_pool_status, mix_min, i32, 3),
};

inline constexpr Field kDeviceFields[] = {
    VNAK_STATUS_FIELD(vnak_device_status, state, i32, 1),
    VNAK_STATUS_FIELD(vnak_device_status, port_name, text, 1),
    VNAK_STATUS_FIELD(vnak_device_status, serial_text, text, 1),
    VNAK_STATUS_FIELD(vnak_device_status, frames_accepted, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, frames_rejected, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, frames_missing, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, bytes_delivered, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, session_rekeys, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, resyncs, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, recoveries, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, ms_since_last_frame, i64, 1),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_repetition_count, i64, 2),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_adaptive_proportion, i64, 2),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_repeated_block, i64, 2),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_replay, i64, 2),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_byte_distribution, i64, 2),
    VNAK_STATUS_FIELD(vnak_device_status, health_failures_bit_balance, i64, 2),
};

#undef VNAK_STATUS_FIELD

template <std::size_t N>
constexpr int latest_version(const Field (&fields)[N]) {
    int version = 1;
    for (const Field& f : fields) version = f.version > version ? f.version : version;
    return version;
}

// Size of a record of `version`: its fields' end, padded as the compiler
// pads the record (`record_align`).
template <std::size_t N>
constexpr std::size_t record_size(const Field (&fields)[N], int version, std::size_t record_align) {
    std::size_t end = sizeof(int);
    for (const Field& f : fields) {
        if (f.version <= version && f.offset + f.bytes > end) end = f.offset + f.bytes;
    }
    return (end + record_align - 1) / record_align * record_align;
}

// Bytes of the fields of `version` and earlier, laid end to end (the wire's
// form of a record).
template <std::size_t N>
constexpr std::size_t packed_bytes(const Field (&fields)[N], int version) {
    std::size_t bytes = 0;
    for (const Field& f : fields) bytes += f.version <= version ? f.bytes : 0;
    return bytes;
}

// The table is the record: fields in order, none overlapping, each of its
// kind's size, versions never going back, and no room left between two
// fields but the padding before a 64-bit one.
template <std::size_t N>
constexpr bool describes(const Field (&fields)[N], std::size_t record_bytes, std::size_t record_align) {
    std::size_t at = sizeof(int);
    int version = 1;
    for (const Field& f : fields) {
        if (f.offset < at || f.version < version) return false;
        if (f.kind == Kind::i32 && f.bytes != sizeof(int)) return false;
        if (f.kind == Kind::i64 && f.bytes != sizeof(long long)) return false;
        const std::size_t gap = f.offset - at;
        if (gap != 0 && !(f.kind == Kind::i64 && gap < sizeof(long long) && f.offset % sizeof(long long) == 0)) {
            return false;
        }
        at = f.offset + f.bytes;
        version = f.version;
    }
    return record_size(fields, version, record_align) == record_bytes;
}

inline constexpr int kPoolLatest = latest_version(kPoolFields);
inline constexpr int kDeviceLatest = latest_version(kDeviceFields);

constexpr std::size_t pool_record_size(int version) {
    return record_size(kPoolFields, version, alignof(vnak_pool_status));
}

constexpr std::size_t device_record_size(int version) {
    return record_size(kDeviceFields, version, alignof(vnak_device_status));
}

static_assert(describes(kPoolFields, sizeof(vnak_pool_status), alignof(vnak_pool_status)),
              "kPoolFields must list every field of vnak_pool_status, in order");
static_assert(describes(kDeviceFields, sizeof(vnak_device_status), alignof(vnak_device_status)),
              "kDeviceFields must list every field of vnak_device_status, in order");
static_assert(pool_record_size(1) == VNAK_POOL_STATUS_SIZE_1 && pool_record_size(2) == VNAK_POOL_STATUS_SIZE_2,
              "the pool record's earlier sizes end where the table's versions do");
static_assert(device_record_size(1) == VNAK_DEVICE_STATUS_SIZE_1,
              "the device record's earlier size ends where the table's version 1 does");

// True for the size of a pool record of any version.
constexpr bool pool_record_size_known(int size) {
    for (int version = 1; version <= kPoolLatest; ++version) {
        if (size >= 0 && static_cast<std::size_t>(size) == pool_record_size(version)) return true;
    }
    return false;
}

// True for the size of a device record of any version.
constexpr bool device_record_size_known(int size) {
    for (int version = 1; version <= kDeviceLatest; ++version) {
        if (size >= 0 && static_cast<std::size_t>(size) == device_record_size(version)) return true;
    }
    return false;
}

}  // namespace status_fields

#endif
