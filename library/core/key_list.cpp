// Parsing of the key list's text: one listed device per line (serial text,
// whitespace, key text, both base64), "#" in the first column for comments.
// Every accepted entry gets the Serial Number Frame that its device sends
// after a reset, so that discovery identifies devices by plain comparison.
//
// Each piece is scanned into buffers as large as the piece itself; only
// texts of the exact shapes are copied into the table's fixed fields. A line
// whose fields are missing, too long or malformed, and any valid line once
// the table is full, gives no entry and a problem: its line number and the
// reason.
#include <cstdio>
#include <cstring>

#include "core/key_list.h"
#include "security/frames.h"

namespace {

constexpr int kLineBuffer = KeyListParser::kPieceBytes;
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

// Why a scanned line cannot become an entry of a list holding `count`
// entries, into `reason`; false when it can.
bool rejection_reason(int fields, const char* serial_text, const char* key_text, int count, char* reason,
                      std::size_t size) {
    const char* text = nullptr;
    if (fields < 1) {
        text = "no serial and key";
    } else if (fields < 2) {
        text = "no key after the serial";
    } else if (!is_serial_text(serial_text)) {
        text = "serial is not 16 base64 characters";
    } else if (!is_key_text(key_text)) {
        text = "key is not 44 base64 characters";
    } else if (count >= kMaxKeyListEntries) {
        std::snprintf(reason, size, "the list already holds %d devices", kMaxKeyListEntries);
        return true;
    } else {
        return false;
    }
    std::snprintf(reason, size, "%s", text);
    return true;
}

// The Serial Number Frame of a device with this serial, tagged under the
// initial session key, as the device sends it; then a NUL.
void build_expected_frame(KeyListEntry& entry, const unsigned char* initial_session_key) {
    char* frame = entry.expected_serial_frame;
    std::memset(frame, 0, sizeof entry.expected_serial_frame);
    unsigned char serial[kSerialBytes];
    base64_decode(serial, entry.serial_text, kSerialTextLength);
    make_serial_frame(serial, initial_session_key, frame);
}

}  // namespace

KeyListParser::KeyListParser(KeyList& list, const unsigned char* initial_session_key32)
    : list_(list), initial_session_key_(initial_session_key32) {
    list_.wipe();
}

bool KeyListParser::take(const char* piece, KeyListProblem& problem) {
    const int line_number = next_line_number_;
    if (std::strchr(piece, '\n') != nullptr) ++next_line_number_;
    if (piece[0] == '#') return true;
    // Each field is at most as long as the piece it comes from.
    char serial_text[kLineBuffer];
    char key_text[kLineBuffer];
    const int fields = std::sscanf(piece, "%99s %99s", serial_text, key_text);
    const bool rejected = rejection_reason(fields, serial_text, key_text, list_.count, problem.reason,
                                           sizeof problem.reason);
    if (!rejected) {
        KeyListEntry& entry = list_.entries[list_.count];
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.serial_text, serial_text, kSerialTextLength + 1);
        std::memcpy(entry.key_text, key_text, kKeyTextLength + 1);
        build_expected_frame(entry, initial_session_key_);
        ++list_.count;
    } else {
        problem.line_number = line_number;
    }
    secure_wipe(serial_text, sizeof serial_text);
    secure_wipe(key_text, sizeof key_text);
    return !rejected;
}

int match_key_list(const KeyList& list, const unsigned char* frame64) {
    for (int j = 0; j < list.count && j < kMaxKeyListEntries; ++j) {
        if (std::memcmp(frame64, list.entries[j].expected_serial_frame, kFrameBytes) == 0) {
            return j;
        }
    }
    return -1;
}
