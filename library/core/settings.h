// Settings from the environment, read at every connect.
#ifndef VORNAK_SETTINGS_H
#define VORNAK_SETTINGS_H

#include "core/conditioner.h"
#include "security/security.h"

constexpr int kDefaultReadTimeoutMs = 2000;
constexpr int kMaxReadTimeoutMs = 600000;
constexpr int kPortListBytes = 1024;

struct Settings {
    unsigned char initial_session_key[kKeyBytes];
    int read_timeout_ms;
    bool watch_devices;  // look for lost and newly plugged devices
    char ports[kPortListBytes];  // VORNAK_PORTS as read at connect; empty: enumerate
    ConditionMode condition;
    int mix_min;  // VORNAK_MIX_MIN
    ~Settings() { secure_wipe(initial_session_key, sizeof initial_session_key); }
};

class LogRecords;

// Reads VORNAK_INITIAL_SESSION_KEY (base64 of 32 bytes, default the built-in
// key), VORNAK_READ_TIMEOUT_MS (1..600000, default 2000), VORNAK_HOTPLUG ("0"
// turns the watching off), VORNAK_CONDITION (none, sha256 or mix; default
// none), VORNAK_MIX_MIN (1..20, default 2) and VORNAK_PORTS through `lookup`
// (null or "": unset) into `out`; a malformed value is ignored with a line
// in `log`. Writes nothing else.
void parse_settings(Settings& out, const char* (*lookup)(const char* name), LogRecords& log);

#endif
