// Diagnostic streams: the time-stamped log lines and the hexadecimal dump of
// decrypted blocks, written only while the host has set the stream pointer.
// Each writer reads the pointer once, so a line is never split between a
// stream and a null pointer.
#include <cstdio>

#include "diagnostics.h"
#include "platform/platform.h"

void format_time_stamp(char* buffer28) {
    const platform::UtcTime now = platform::utc_now();
    std::snprintf(buffer28, 28, "%02d/%02d/%04d %02d:%02d:%02d - ", now.day, now.month, now.year,
                  now.hour, now.minute, now.second);
}

void log_message(const char* name, const char* message) {
    FILE* const stream = vnak_log_fptr;
    if (stream == nullptr) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    std::fprintf(stream, "%s%s: %s\n", stamp, name != nullptr ? name : "",
                 message != nullptr ? message : "");
}

void log_frame(const char* name, const unsigned char* bytes, unsigned int count) {
    FILE* const stream = vnak_log_fptr;
    if (stream == nullptr) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    std::fprintf(stream, "%s%s: ", stamp, name != nullptr ? name : "");
    if (bytes == nullptr) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        std::fprintf(stream, "%c", bytes[i]);
    }
}

void dump_block(const unsigned char* block32) {
    FILE* const stream = vnak_dat_fptr;
    if (stream == nullptr) {
        return;
    }
    for (int i = 0; i < 31; ++i) {
        std::fprintf(stream, "%02x ", block32[i]);
    }
    std::fprintf(stream, "%02x\n", block32[31]);
}
