// Finding, checking and reading the key list file; each piece read goes to
// the core's parser, and each problem it finds is logged by its line
// number and the reason.
#include "host/key_list_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/diagnostics.h"
#include "host/library_settings.h"
#include "platform/platform.h"

namespace {

constexpr int kStreamBuffer = 4096;  // the stream's own buffer, wiped after use

// "Key list line 7: serial is not 16 base64 characters".
void report_problem(const KeyListProblem& problem) {
    if (!log_enabled()) return;
    char message[100];
    std::snprintf(message, sizeof message, "Key list line %d: %s", problem.line_number, problem.reason);
    log_message(kKeyListFileName, message);
}

// "Unable to open vnak_list.txt", then where it was looked for and why it
// could not be read.
void report_open_failure(int error) {
    if (!log_enabled()) return;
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

}  // namespace

void load_key_list() {
    KeyListParser parser(g_key_list, g_settings.initial_session_key);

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

    char piece[KeyListParser::kPieceBytes];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        KeyListProblem problem;
        if (!parser.take(piece, problem)) report_problem(problem);
        // A comment may be a key line put aside: wiped like any other.
        secure_wipe(piece, sizeof piece);
    }
    std::fclose(file);
    secure_wipe(stream_buffer, sizeof stream_buffer);
}
