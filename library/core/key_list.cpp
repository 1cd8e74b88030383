// The key list file: one listed device per line (serial text, whitespace,
// key text, both base64), "#" in the first column for comments. Every
// accepted entry gets the Serial Number Frame that its device sends after a
// reset, so that discovery identifies devices by plain comparison.
//
// Each line is scanned into buffers as large as the line itself; only texts
// of the exact shapes are copied into the table's fixed fields. A line whose
// fields are missing, too long or malformed, and any valid line once the
// table is full, is skipped and reported by its line number and the reason.
// The report never quotes the line: its key field is a secret, and a line
// with its fields swapped or run together carries key text anywhere.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/key_list.h"
#include "core/settings.h"
#include "host/diagnostics.h"
#include "platform/platform.h"
#include "security/frames.h"

namespace {

constexpr int kLineBuffer = 100;        // 99 characters and the NUL per read
constexpr int kStreamBuffer = 4096;     // the stream's own buffer, wiped after use
constexpr int kSerialTextLength = 16;   // base64 of 12 bytes
constexpr int kKeyTextLength = 44;      // base64 of 32 bytes, ending in one "="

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

// "Key list line 7: serial is not 16 base64 characters". A line longer than
// the read buffer is taken in pieces, each scanned as a line of its own and
// reported under the number of the line it belongs to.
void report_rejected_line(int line_number, const char* reason) {
    if (!log_enabled()) {
        return;
    }
    char message[100];
    std::snprintf(message, sizeof message, "Key list line %d: %s", line_number, reason);
    log_message(kKeyListFileName, message);
}

// Why a scanned line cannot become an entry; null when it can.
const char* rejection_reason(int fields, const char* serial_text, const char* key_text) {
    if (fields < 1) {
        return "no serial and key";
    }
    if (fields < 2) {
        return "no key after the serial";
    }
    if (!is_serial_text(serial_text)) {
        return "serial is not 16 base64 characters";
    }
    if (!is_key_text(key_text)) {
        return "key is not 44 base64 characters";
    }
    if (g_key_list.count >= kMaxKeyListEntries) {
        static const char* const full = [] {
            static char text[48];
            std::snprintf(text, sizeof text, "the list already holds %d devices", kMaxKeyListEntries);
            return text;
        }();
        return full;
    }
    return nullptr;
}

// "Unable to open vnak_list.txt", then where it was looked for and why it
// could not be read.
void report_open_failure(int error) {
    if (!log_enabled()) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    log_entry("%sUnable to open %s\n", stamp, kKeyListFileName);
    char directory[512];
    if (!platform::current_directory(directory, sizeof directory)) {
        std::snprintf(directory, sizeof directory, "%s", "(the current directory, which cannot be told)");
    }
    char message[700];
    std::snprintf(message, sizeof message, "Looked for the key list in %s: %s", directory, std::strerror(error));
    log_message(kKeyListFileName, message);
}

// The Serial Number Frame of a device with this serial, tagged under the
// initial session key, as the device sends it; then a NUL.
void build_expected_frame(KeyListEntry& entry) {
    char* frame = entry.expected_serial_frame;
    std::memset(frame, 0, sizeof entry.expected_serial_frame);
    unsigned char serial[kSerialBytes];
    base64_decode(serial, entry.serial_text, kSerialTextLength);
    make_serial_frame(serial, g_settings.initial_session_key, frame);
}

// Adds the line's entry to the table, or reports why it cannot have one.
void scan_line(const char* line, int line_number) {
    // Each field is at most as long as the line it comes from.
    char serial_text[kLineBuffer];
    char key_text[kLineBuffer];
    const int fields = std::sscanf(line, "%99s %99s", serial_text, key_text);
    const char* const reason = rejection_reason(fields, serial_text, key_text);
    if (reason == nullptr) {
        KeyListEntry& entry = g_key_list.entries[g_key_list.count];
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.serial_text, serial_text, kSerialTextLength + 1);
        std::memcpy(entry.key_text, key_text, kKeyTextLength + 1);
        build_expected_frame(entry);
        ++g_key_list.count;
    } else {
        report_rejected_line(line_number, reason);
    }
    secure_wipe(serial_text, sizeof serial_text);
    secure_wipe(key_text, sizeof key_text);
}

}  // namespace

void load_key_list() {
    g_key_list.wipe();

    FILE* const file = std::fopen(kKeyListFileName, "r");
    if (file == nullptr) {
        report_open_failure(errno);
        return;
    }
    // The stream reads the file through a buffer of ours, so that no copy of
    // the key texts is left behind in memory the stream would free unwiped.
    static char stream_buffer[kStreamBuffer];
    std::setvbuf(file, stream_buffer, _IOFBF, sizeof stream_buffer);
    if (platform::file_readable_by_others(kKeyListFileName)) {
        log_message(kKeyListFileName, "Key list is readable by other users");
    }

    char line[kLineBuffer];
    int next_line_number = 1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const int line_number = next_line_number;
        if (std::strchr(line, '\n') != nullptr) {
            ++next_line_number;
        }
        // A comment may be a key line put aside: wiped like any other.
        if (line[0] != '#') {
            scan_line(line, line_number);
        }
        secure_wipe(line, sizeof line);
    }
    std::fclose(file);
    secure_wipe(stream_buffer, sizeof stream_buffer);
}

int match_key_list(const KeyList& list, const unsigned char* frame64) {
    for (int j = 0; j < list.count && j < kMaxKeyListEntries; ++j) {
        if (std::memcmp(frame64, list.entries[j].expected_serial_frame, kFrameBytes) == 0) {
            return j;
        }
    }
    return -1;
}
