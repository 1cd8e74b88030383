// Diagnostic streams: the time-stamped log lines and the hexadecimal dump of
// decrypted blocks, written only while the host has set the stream pointer
// or a callback (vornak_c.h). Each writer reads the pointer and the callback
// once, so an entry is never split between a route and a null one. Stream and
// callback receive the same text, built by the same writer.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/diagnostics.h"
#include "platform/platform.h"
#include "vornak_c.h"

namespace {

// A callback route: the callback with its context, published as one pointer
// so that a writer never pairs a callback with another callback's context.
// Setting fills the slot not in use, then publishes it.
struct LineCallback {
    vornak_line_callback callback;
    void* context;
};

class CallbackRoute {
public:
    void set(vornak_line_callback callback, void* context) {
        if (callback == nullptr) {
            current_.store(nullptr, std::memory_order_release);
            return;
        }
        const LineCallback* in_use = current_.load(std::memory_order_acquire);
        LineCallback& next = in_use == &slots_[0] ? slots_[1] : slots_[0];
        next.callback = callback;
        next.context = context;
        current_.store(&next, std::memory_order_release);
    }
    const LineCallback* get() const { return current_.load(std::memory_order_acquire); }

private:
    LineCallback slots_[2] = {};
    std::atomic<const LineCallback*> current_{nullptr};
};

CallbackRoute g_log_callback;
CallbackRoute g_dump_callback;

// The text a callback receives for one entry: entries longer than this
// (a very long port name) are cut; the stream always gets the whole entry.
constexpr std::size_t kEntryBytes = 512;

}  // namespace

void vornak_set_log_callback(vornak_line_callback callback, void* context) {
    g_log_callback.set(callback, context);
}

void vornak_set_dump_callback(vornak_line_callback callback, void* context) {
    g_dump_callback.set(callback, context);
}

bool log_enabled() {
    return vnak_log_fptr != nullptr || g_log_callback.get() != nullptr;
}

void format_time_stamp(char* buffer28, const platform::UtcTime& time) {
    std::snprintf(buffer28, 28, "%02d/%02d/%04d %02d:%02d:%02d - ", time.day, time.month, time.year,
                  time.hour, time.minute, time.second);
}

void format_time_stamp(char* buffer28) { format_time_stamp(buffer28, platform::utc_now()); }

void log_entry(const char* format, ...) {
    FILE* const stream = vnak_log_fptr;
    const LineCallback* const route = g_log_callback.get();
    if (stream == nullptr && route == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    if (stream != nullptr) {
        va_list copy;
        va_copy(copy, arguments);
        std::vfprintf(stream, format, copy);
        va_end(copy);
    }
    if (route != nullptr) {
        char text[kEntryBytes];
        std::vsnprintf(text, sizeof text, format, arguments);
        route->callback(text, route->context);
    }
    va_end(arguments);
}

void log_message(const char* name, const char* message) {
    if (!log_enabled()) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    log_stamped(stamp, name, message);
}

void log_stamped(const char* stamp, const char* name, const char* message) {
    log_entry("%s%s: %s\n", stamp, name != nullptr ? name : "", message != nullptr ? message : "");
}

void log_frame(const char* name, const unsigned char* bytes, unsigned int count) {
    if (!log_enabled()) {
        return;
    }
    char stamp[28];
    format_time_stamp(stamp);
    log_frame_stamped(stamp, name, bytes, count);
}

void log_frame_stamped(const char* stamp, const char* name, const unsigned char* bytes, unsigned int count) {
    FILE* const stream = vnak_log_fptr;
    const LineCallback* const route = g_log_callback.get();
    if (stream == nullptr && route == nullptr) {
        return;
    }
    const char* const shown_name = name != nullptr ? name : "";
    if (bytes == nullptr) {
        count = 0;
    }
    if (stream != nullptr) {
        std::fprintf(stream, "%s%s: ", stamp, shown_name);
        for (unsigned int i = 0; i < count; ++i) {
            std::fprintf(stream, "%c", bytes[i]);
        }
    }
    if (route != nullptr) {
        char text[kEntryBytes];
        const int prefix = std::snprintf(text, sizeof text, "%s%s: ", stamp, shown_name);
        std::size_t length = prefix < 0 ? 0 : static_cast<std::size_t>(prefix);
        if (length >= sizeof text) length = sizeof text - 1;
        for (unsigned int i = 0; i < count && length + 1 < sizeof text; ++i) {
            text[length++] = static_cast<char>(bytes[i]);
        }
        text[length] = '\0';
        route->callback(text, route->context);
    }
}

void dump_block(const unsigned char* block32) {
    FILE* const stream = vnak_dat_fptr;
    const LineCallback* const route = g_dump_callback.get();
    if (stream == nullptr && route == nullptr) {
        return;
    }
    // 32 groups of two digits, a blank between them, a newline at the end.
    static constexpr char kDigits[] = "0123456789abcdef";
    char line[32 * 3 + 1];
    for (int i = 0; i < 32; ++i) {
        line[3 * i] = kDigits[block32[i] >> 4];
        line[3 * i + 1] = kDigits[block32[i] & 15];
        line[3 * i + 2] = i < 31 ? ' ' : '\n';
    }
    line[32 * 3] = '\0';
    if (stream != nullptr) {
        std::fputs(line, stream);
    }
    if (route != nullptr) {
        route->callback(line, route->context);
    }
}
