// Settings from the environment, read at every connect:
//   VORNAK_INITIAL_SESSION_KEY  base64 of exactly 32 bytes (43 characters of
//                               the alphabet and one "="); default: the
//                               device family's built-in initial session key
//   VORNAK_READ_TIMEOUT_MS      milliseconds, 1 to 600000, bounding each
//                               frame of a handshake's frame wait; default 2000
//                               (a value outside the range gets the default)
//   VORNAK_HOTPLUG              "0": no watching for lost or newly plugged
//                               devices; anything else (or unset): watching
//   VORNAK_PORTS                port names separated by ";" instead of the
//                               system's enumeration (kept as a copy: the
//                               event loop never reads the environment); a
//                               name over 9 characters is logged and ignored
//   VORNAK_CONDITION            "none" (default), "sha256" or "mix": how device
//                               plaintext is conditioned on its way to the pool
//   VORNAK_MIX_MIN              devices the mix needs before it pools
//                               anything, 1 to 20; default 2 (1 lets a lone
//                               device's bytes through, hashed on their own)
// An empty variable counts as unset. A malformed value is ignored with a log
// line; the key's value is never written anywhere.
#include <cstdio>
#include <cstring>

#include "core/limits.h"
#include "core/log_records.h"
#include "core/settings.h"

namespace {

constexpr char kSettingsLogName[] = "vornak";

enum class Number { ok, not_a_number, out_of_range };

// Decimal digits only, within low .. high (any number of digits: a value
// past the range is out of range, never wrapped).
Number parse_bounded_int(const char* text, long long low, long long high, int* result) {
    if (*text == '\0') return Number::not_a_number;
    long long value = 0;
    bool too_large = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return Number::not_a_number;
        if (!too_large) value = value * 10 + (*p - '0');
        if (value > high) too_large = true;
    }
    if (too_large || value < low) return Number::out_of_range;
    *result = static_cast<int>(value);
    return Number::ok;
}

// Each name of the list longer than a port name may be is reported (it is
// not used).
void report_long_port_names(const char* list, LogRecords& log) {
    for (const char* p = list; *p != '\0';) {
        const char* end = std::strchr(p, ';');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length > static_cast<std::size_t>(kMaxPortNameLength)) {
            char line[200];
            std::snprintf(line, sizeof line, "VORNAK_PORTS: port name %.*s%s is longer than %d characters; ignored",
                          static_cast<int>(length < 64 ? length : 64), p, length > 64 ? "..." : "",
                          kMaxPortNameLength);
            log.line(kSettingsLogName, line);
        }
        if (end == nullptr) break;
        p = end + 1;
    }
}

// The port list, cut after its last whole name when it is longer than the copy.
void load_port_list(Settings& out, const char* text, LogRecords& log) {
    std::memset(out.ports, 0, sizeof out.ports);
    if (text == nullptr) return;
    std::size_t length = std::strlen(text);
    if (length >= sizeof out.ports) {
        length = sizeof out.ports - 1;
        while (length > 0 && text[length] != ';') --length;
        log.line(kSettingsLogName, "VORNAK_PORTS is too long; the names past the first 1023 characters are ignored");
    }
    std::memcpy(out.ports, text, length);
    report_long_port_names(out.ports, log);
}

}  // namespace

void parse_settings(Settings& out, const char* (*lookup)(const char* name), LogRecords& log) {
    std::memcpy(out.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    const char* key_text = lookup("VORNAK_INITIAL_SESSION_KEY");
    if (key_text != nullptr && *key_text != '\0') {
        unsigned char key[kKeyBytes];
        if (base64_decode_exact(key_text, key, kKeyBytes)) {
            std::memcpy(out.initial_session_key, key, kKeyBytes);
        } else {
            log.line(kSettingsLogName,
                        "VORNAK_INITIAL_SESSION_KEY is not base64 of 32 bytes; using the built-in key");
        }
        secure_wipe(key, sizeof key);
    }

    out.read_timeout_ms = kDefaultReadTimeoutMs;
    const char* timeout_text = lookup("VORNAK_READ_TIMEOUT_MS");
    if (timeout_text != nullptr && *timeout_text != '\0') {
        int timeout = 0;
        char range_line[80];
        char number_line[80];
        std::snprintf(range_line, sizeof range_line, "VORNAK_READ_TIMEOUT_MS out of range; using %d", kDefaultReadTimeoutMs);
        std::snprintf(number_line, sizeof number_line, "VORNAK_READ_TIMEOUT_MS is not a positive integer; using %d ms",
                      kDefaultReadTimeoutMs);
        switch (parse_bounded_int(timeout_text, 1, kMaxReadTimeoutMs, &timeout)) {
            case Number::ok:
                out.read_timeout_ms = timeout;
                break;
            case Number::out_of_range:
                log.line(kSettingsLogName, range_line);
                break;
            case Number::not_a_number:
                log.line(kSettingsLogName, number_line);
                break;
        }
    }

    const char* hotplug_text = lookup("VORNAK_HOTPLUG");
    out.watch_devices = hotplug_text == nullptr || std::strcmp(hotplug_text, "0") != 0;

    load_port_list(out, lookup("VORNAK_PORTS"), log);

    out.condition = ConditionMode::none;
    const char* condition_text = lookup("VORNAK_CONDITION");
    if (condition_text != nullptr && *condition_text != '\0' &&
        !parse_condition_mode(condition_text, &out.condition)) {
        out.condition = ConditionMode::none;
        log.line(kSettingsLogName, "VORNAK_CONDITION is not none, sha256 or mix; using none");
    }

    out.mix_min = kDefaultMixMin;
    const char* mix_min_text = lookup("VORNAK_MIX_MIN");
    if (mix_min_text != nullptr && *mix_min_text != '\0' &&
        parse_bounded_int(mix_min_text, 1, kMaxDevices, &out.mix_min) != Number::ok) {
        out.mix_min = kDefaultMixMin;
        char line[96];
        std::snprintf(line, sizeof line, "VORNAK_MIX_MIN is not a number of devices from 1 to %d; using %d", kMaxDevices,
                      kDefaultMixMin);
        log.line(kSettingsLogName, line);
    }
}
