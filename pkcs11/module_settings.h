// The module's settings: where vornakd answers and how long a draw waits for
// device bytes. Read at C_Initialize from the configuration file and the
// environment (which wins); docs/pkcs11.md describes both.
#ifndef VORNAK_PKCS11_MODULE_SETTINGS_H
#define VORNAK_PKCS11_MODULE_SETTINGS_H

#include <cstddef>

namespace pkcs11 {

constexpr int kDefaultWaitMs = 5000;
constexpr int kMaxWaitMs = 600000;
constexpr std::size_t kAddressBytes = 256;

struct Settings {
    char address[kAddressBytes];  // the daemon's address as the OS takes it; empty: no daemon (off)
    int wait_ms;                  // a draw fails when no device byte came for this long
    char problem[512];            // non-empty: a setting was bad (the token is then absent)
};

// The configuration file: VORNAK_PKCS11_CONFIG (set but empty: none), else
// `default_file` (none when empty). A missing file is no error; lines are `daemon = ADDRESS`,
// `wait_ms = N`, blank or `#` comments. Then VORNAK_DAEMON and
// VORNAK_PKCS11_WAIT_MS, when set, replace the file's values.
void read_settings(const char* default_file, Settings& out);

}  // namespace pkcs11

#endif
