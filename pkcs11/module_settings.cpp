// Reading the module's settings (module_settings.h).
#include "module_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/daemon_link.h"

namespace pkcs11 {
namespace {

// Builds the Settings in layers, each overwriting the one before: defaults, then the file, then
// the environment. Each value passes through set_address or set_wait, which either store it or
// write a message into out.problem, with `origin` naming the source. A non-empty problem stops
// further reading, so the first message is the one kept. The word "off" gives the empty address
// that means no daemon, while an empty name is an error.
void set_address(Settings& out, const char* name, const char* origin) {
    if (std::strcmp(name, "off") == 0) {
        out.address[0] = '\0';
        return;
    }
    if (*name == '\0' || !platform::daemon_address(name, out.address, sizeof out.address)) {
        std::snprintf(out.problem, sizeof out.problem, "%s: daemon address \"%.100s\" is empty or too long", origin,
                      name);
    }
}

// The whole text must be one number: "250" passes, while "250ms" leaves `end` at the "m" and
// fails. An overflowing number needs no check of its own, as strtol then returns a limit of long,
// outside the range. On failure wait_ms keeps its earlier value.
void set_wait(Settings& out, const char* text, const char* origin) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > kMaxWaitMs) {
        std::snprintf(out.problem, sizeof out.problem, "%s: wait_ms = \"%.40s\" is not a number of 1 to %d", origin,
                      text, kMaxWaitMs);
        return;
    }
    out.wait_ms = static_cast<int>(value);
}

// Works in place and returns a pointer into `text`, so the result lives only as long as that
// buffer.
char* trim(char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    return text;
}

void read_file(const char* path, Settings& out) {
    std::FILE* file = std::fopen(path, "r");
    // Any failure to open the file counts as no file, not only its absence.
    if (file == nullptr) return;
    char line[512];
    int number = 0;
    while (out.problem[0] == '\0' && std::fgets(line, sizeof line, file) != nullptr) {
        ++number;
        char origin[200];
        std::snprintf(origin, sizeof origin, "%.160s line %d", path, number);
        char* text = trim(line);
        if (*text == '\0' || *text == '#') continue;
        // Splits at the first "=", so a later one belongs to the value: "daemon = a=b" gives the
        // value "a=b".
        char* equals = std::strchr(text, '=');
        if (equals == nullptr) {
            std::snprintf(out.problem, sizeof out.problem, "%s: not a \"name = value\" line", origin);
            break;
        }
        *equals = '\0';
        const char* name = trim(text);
        const char* value = trim(equals + 1);
        if (std::strcmp(name, "daemon") == 0) {
            set_address(out, value, origin);
        } else if (std::strcmp(name, "wait_ms") == 0) {
            set_wait(out, value, origin);
        } else {
            std::snprintf(out.problem, sizeof out.problem, "%s: unknown setting \"%.40s\"", origin, name);
        }
    }
    std::fclose(file);
}

}  // namespace

void read_settings(const char* default_file, Settings& out) {
    out = Settings{};
    out.wait_ms = kDefaultWaitMs;
    set_address(out, platform::default_daemon_address(), "default");
    const char* file = std::getenv("VORNAK_PKCS11_CONFIG");  // set but empty: no file
    if (file == nullptr) file = default_file;
    if (file != nullptr && *file != '\0') read_file(file, out);
    // A bad file is final: the environment is not consulted, even where it would replace the bad
    // value.
    if (out.problem[0] != '\0') return;
    const char* daemon = std::getenv("VORNAK_DAEMON");
    if (daemon != nullptr && *daemon != '\0') set_address(out, daemon, "VORNAK_DAEMON");
    const char* wait = std::getenv("VORNAK_PKCS11_WAIT_MS");
    if (wait != nullptr && *wait != '\0' && out.problem[0] == '\0') set_wait(out, wait, "VORNAK_PKCS11_WAIT_MS");
}

}  // namespace pkcs11
