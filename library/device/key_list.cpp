// The key list file: one listed device per line (serial text, whitespace,
// key text, both base64), "#" in the first column for comments. Every
// accepted entry gets the Serial Number Frame that its device sends after a
// reset, so that discovery identifies devices by plain comparison.
//
// Each line is scanned into buffers as large as the line itself; only texts
// of the exact shapes are copied into the table's fixed fields. A line whose
// fields are too long or malformed, and any valid line once the table is
// full, is reported with the same format error line as a line without two
// fields, and skipped.
#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "diagnostics.h"
#include "settings.h"

namespace {

constexpr int kLineBuffer = 100;        // 99 characters and the NUL per read
constexpr int kSerialTextLength = 16;   // base64 of 12 bytes
constexpr int kKeyTextLength = 44;      // base64 of 32 bytes, ending in one "="
constexpr int kFramePrefixLength = 54;  // frame positions 0..53
constexpr int kTagPosition = 54;

bool is_serial_text(const char* text) {
    unsigned char serial[kSerialBytes];
    return base64_decode_exact(text, serial, kSerialBytes);
}

bool is_key_text(const char* text) {
    unsigned char key[kKeyBytes];
    const bool ok = base64_decode_exact(text, key, kKeyBytes);
    secure_wipe(key, sizeof key);
    return ok;
}

void report_format_error(const char* line) {
    if (!log_enabled()) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    log_entry("%s%s: Format Error > %s\n", stamp, kKeyListFileName, line);
}

void report_open_failure() {
    if (!log_enabled()) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    log_entry("%sUnable to open %s\n", stamp, kKeyListFileName);
}

// The Serial Number Frame of a device with this serial text, tagged under
// the initial session key: "* S!", sub-code "AA", the serial text and blanks
// as payload, the tag, CR LF, then a NUL.
void build_expected_frame(KeyListEntry& entry) {
    char* frame = entry.expected_serial_frame;
    std::memset(frame, 0, sizeof entry.expected_serial_frame);
    std::memcpy(frame, "* S!AA", 6);
    std::memcpy(frame + 6, entry.serial_text, kSerialTextLength);
    std::memset(frame + 6 + kSerialTextLength, ' ',
                static_cast<std::size_t>(kFramePrefixLength - 6 - kSerialTextLength));
    unsigned char serial[kSerialBytes];
    base64_decode(serial, entry.serial_text, kSerialTextLength);
    compute_frame_tag(serial, g_settings.initial_session_key, frame, frame + kTagPosition);
    frame[62] = '\r';
    frame[63] = '\n';
    frame[64] = '\0';
}

}  // namespace

void load_key_list() {
    g_key_list.wipe();

    FILE* const file = std::fopen(kKeyListFileName, "r");
    if (file == nullptr) {
        report_open_failure();
        return;
    }
    if (platform::file_readable_by_others(kKeyListFileName)) {
        log_message(kKeyListFileName, "Key list is readable by other users");
    }

    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '#') {
            continue;
        }
        // Each field is at most as long as the line it comes from.
        char serial_text[kLineBuffer];
        char key_text[kLineBuffer];
        const int fields = std::sscanf(line, "%99s %99s", serial_text, key_text);
        const bool accepted = fields == 2 && g_key_list.count < kMaxKeyListEntries &&
                              is_serial_text(serial_text) && is_key_text(key_text);
        if (!accepted) {
            report_format_error(line);
            secure_wipe(serial_text, sizeof serial_text);
            secure_wipe(key_text, sizeof key_text);
            secure_wipe(line, sizeof line);
            continue;
        }
        KeyListEntry& entry = g_key_list.entries[g_key_list.count];
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.serial_text, serial_text, kSerialTextLength + 1);
        std::memcpy(entry.key_text, key_text, kKeyTextLength + 1);
        build_expected_frame(entry);
        secure_wipe(serial_text, sizeof serial_text);
        secure_wipe(key_text, sizeof key_text);
        secure_wipe(line, sizeof line);
        ++g_key_list.count;
    }
    std::fclose(file);
}

int match_key_list(const unsigned char* frame64) {
    for (int j = 0; j < g_key_list.count && j < kMaxKeyListEntries; ++j) {
        if (std::memcmp(frame64, g_key_list.entries[j].expected_serial_frame, kFrameBytes) == 0) {
            return j;
        }
    }
    return -1;
}
