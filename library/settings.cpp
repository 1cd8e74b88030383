// Settings from the environment, read at every connect:
//   VORNAK_INITIAL_SESSION_KEY  base64 of exactly 32 bytes (43 characters of
//                               the alphabet and one "="); default: the
//                               device family's built-in initial session key
//   VORNAK_READ_TIMEOUT_MS      positive integer milliseconds bounding each
//                               frame of a handshake's frame wait; default 2000
//   VORNAK_HOTPLUG              "0": no watching for lost or newly plugged
//                               devices; anything else (or unset): watching
//   VORNAK_CONDITION            "none" (default), "sha256" or "mix": how device
//                               plaintext is conditioned on its way to the pool
// An empty variable counts as unset. A malformed value is ignored with a log
// line; the key's value is never written anywhere.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "settings.h"

namespace {

constexpr char kSettingsLogName[] = "vornak";

// Decimal digits only, 1 .. INT_MAX.
bool parse_positive_int(const char* text, int* result) {
    long long value = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            return false;
        }
    }
    if (value < 1) {
        return false;
    }
    *result = static_cast<int>(value);
    return true;
}

}  // namespace

void load_settings() {
    std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    const char* key_text = std::getenv("VORNAK_INITIAL_SESSION_KEY");
    if (key_text != nullptr && *key_text != '\0') {
        unsigned char key[kKeyBytes];
        if (base64_decode_exact(key_text, key, kKeyBytes)) {
            std::memcpy(g_settings.initial_session_key, key, kKeyBytes);
        } else {
            log_message(kSettingsLogName,
                        "VORNAK_INITIAL_SESSION_KEY is not base64 of 32 bytes; using the built-in key");
        }
        secure_wipe(key, sizeof key);
    }

    g_settings.read_timeout_ms = kDefaultReadTimeoutMs;
    const char* timeout_text = std::getenv("VORNAK_READ_TIMEOUT_MS");
    if (timeout_text != nullptr && *timeout_text != '\0') {
        int timeout = 0;
        if (parse_positive_int(timeout_text, &timeout)) {
            g_settings.read_timeout_ms = timeout;
        } else {
            log_message(kSettingsLogName,
                        "VORNAK_READ_TIMEOUT_MS is not a positive integer; using 2000 ms");
        }
    }

    const char* hotplug_text = std::getenv("VORNAK_HOTPLUG");
    g_settings.watch_devices = hotplug_text == nullptr || std::strcmp(hotplug_text, "0") != 0;

    g_settings.condition = ConditionMode::none;
    const char* condition_text = std::getenv("VORNAK_CONDITION");
    if (condition_text != nullptr && *condition_text != '\0' &&
        !parse_condition_mode(condition_text, &g_settings.condition)) {
        g_settings.condition = ConditionMode::none;
        log_message(kSettingsLogName, "VORNAK_CONDITION is not none, sha256 or mix; using none");
    }
}
