// What a device machine counts of its device, as plain fields: the shell
// publishes them into the status records (host/status.h) after each step,
// a simulation reads them where they are. The occupant's state is one of
// the public VNAK_DEVICE_* values (0 while the slot is free).
#ifndef VORNAK_CORE_DEVICE_STATS_H
#define VORNAK_CORE_DEVICE_STATS_H

// The health tests counted apart, in HealthFailure's order (index kind - 1).
constexpr int kHealthTestCount = 6;

struct DeviceStats {
    int state = 0;
    long long frames_accepted = 0, frames_rejected = 0, frames_missing = 0, bytes_delivered = 0;
    long long session_rekeys = 0, resyncs = 0, recoveries = 0, health_failures = 0;
    long long last_frame_ms = -1;  // the time of the last frame taken (the machine's clock), -1: none
    long long health_failures_by_test[kHealthTestCount] = {};
    char serial_text[20] = {};     // the key list's serial text once identified, else empty
};

// What a conditioner counts (the pool status's conditioning fields).
struct ConditionerStats {
    int condition_mode = 0;        // VNAK_CONDITION_*
    int raw_bytes_per_byte = 1;
    long long raw_bytes_consumed = 0, pool_bytes_made = 0, raw_bytes_dropped = 0;
    int mix_devices = 0, mix_min = 0;
};

#endif
