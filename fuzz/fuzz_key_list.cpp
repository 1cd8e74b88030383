// Fuzz target of the key list file: the input becomes vnak_list.txt in a
// private directory, and load_key_list reads it there with a log stream set,
// so the report paths run too. The process works in that directory only for
// the call itself: libFuzzer resolves relative corpus and artifact paths
// between runs.
//
// Checked on every input:
// - the count is 0..20;
// - every entry below the count holds NUL-terminated serial and key texts
//   within their fields, and an expected Serial Number Frame of 64
//   characters and a NUL that begins "* S!AA", carries the serial text and
//   blanks as payload, and is a valid frame under the entry's serial and the
//   initial session key; the serial text is 16 characters and the key text
//   44, each the exact base64 form of 12 and 32 bytes;
// - entries at and above the count are wiped (all zero: the table is wiped
//   before every load, the key texts being secrets), and the globals the
//   load has no business with (the initial session key) are unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"
#include "host/key_list_file.h"
#include "host/library_settings.h"
#include "host/diagnostics.h"
#include "vornak.h"

namespace {

constexpr unsigned char kCanary = 0x5A;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

int home_directory = -1;
int list_directory = -1;
char list_path[64];

void remove_list_directory() {
    if (list_path[0] != '\0') {
        unlinkat(list_directory, kKeyListFileName, 0);
        rmdir(list_path);
    }
}

void set_up_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    char directory[] = "/tmp/vornak-fuzz-key-list-XXXXXX";
    require(mkdtemp(directory) != nullptr);
    home_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    list_directory = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(home_directory >= 0 && list_directory >= 0);
    std::memcpy(list_path, directory, sizeof directory);
    std::atexit(remove_list_directory);
    vnak_log_fptr = std::fopen("/dev/null", "w");
    require(vnak_log_fptr != nullptr);
    std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
}

bool nul_within(const char* field, std::size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

void check_entry(const KeyListEntry& entry) {
    require(nul_within(entry.serial_text, sizeof entry.serial_text));
    require(nul_within(entry.key_text, sizeof entry.key_text));
    const char* const frame = entry.expected_serial_frame;
    require(std::strlen(frame) == static_cast<std::size_t>(kFrameBytes));
    require(std::memcmp(frame, "* S!AA", 6) == 0);
    require(frame[kFrameCrAt] == '\r' && frame[kFrameLfAt] == '\n');

    // Payload: the serial text (first 16 characters as far as they go), then blanks.
    const std::size_t serial_length = std::strlen(entry.serial_text);
    const std::size_t in_payload = serial_length < 48 ? serial_length : 48;
    require(std::memcmp(frame + kFramePayloadAt, entry.serial_text, in_payload) == 0);
    for (std::size_t i = 6 + in_payload; i < 54; ++i) {
        require(frame[i] == ' ');
    }

    unsigned char serial[kSerialBytes] = {};
    unsigned char key[kKeyBytes] = {};
    require(std::strlen(entry.serial_text) == 16 && std::strlen(entry.key_text) == 44);
    require(base64_decode_exact(entry.serial_text, serial, kSerialBytes));
    require(base64_decode_exact(entry.key_text, key, kKeyBytes));
    require(frame_is_valid(frame, serial, g_settings.initial_session_key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up_once();

    require(fchdir(list_directory) == 0);
    FILE* const file = std::fopen(kKeyListFileName, "w");
    require(file != nullptr);
    require(std::fwrite(data, 1, size, file) == size);
    require(std::fclose(file) == 0);

    // Canaries: the whole table, and the settings beside it (the address
    // sanitizer watches every other write).
    std::memset(g_key_list.entries, kCanary, sizeof g_key_list.entries);
    g_key_list.count = -7;
    std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    static const KeyListEntry wiped_entry{};

    load_key_list();
    require(fchdir(home_directory) == 0);

    const int count = g_key_list.count;
    require(count >= 0 && count <= kMaxKeyListEntries);
    for (int i = 0; i < count; ++i) {
        check_entry(g_key_list.entries[i]);
    }
    for (int i = count; i < kMaxKeyListEntries; ++i) {
        require(std::memcmp(&g_key_list.entries[i], &wiped_entry, sizeof wiped_entry) == 0);
    }
    require(std::memcmp(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes) == 0);
    return 0;
}
