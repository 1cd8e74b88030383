// The log records the core makes: a line under a name (a port's, or
// "vornak"), or the bytes of a frame (or of the part of one received) under
// a port's name. The core keeps them in a fixed ring, in the order they were
// made; the shell takes them out after each step (poll) and writes them
// with its clock. No allocation: a record that finds the ring full is not
// kept but counted, and the drain reports the count in one line after the
// records it kept. One thread fills and drains a ring.
#ifndef VORNAK_CORE_LOG_RECORDS_H
#define VORNAK_CORE_LOG_RECORDS_H

#include <cstdio>
#include <cstring>

struct LogRecord {
    enum class Kind : unsigned char { line, frame };
    static constexpr int kNameBytes = 24;
    static constexpr int kDataBytes = 400;

    Kind kind = Kind::line;
    unsigned int size = 0;  // a line's length (without its NUL); a frame's bytes
    char name[kNameBytes] = {};
    char data[kDataBytes] = {};  // a line's text with a NUL; a frame's bytes

    const char* text() const { return data; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data); }
};

class LogRecords {
public:
    static constexpr int kCapacity = 256;

    // A line (cut at LogRecord::kDataBytes - 1 characters).
    void line(const char* name, const char* message) {
        LogRecord* record = next(name, LogRecord::Kind::line);
        if (record == nullptr) return;
        const std::size_t length = message != nullptr ? strnlen_(message, LogRecord::kDataBytes - 1) : 0;
        if (length > 0) std::memcpy(record->data, message, length);
        record->data[length] = '\0';
        record->size = static_cast<unsigned int>(length);
    }
    // A frame's bytes (at most LogRecord::kDataBytes of them); nothing while
    // frames are not wanted.
    void frame(const char* name, const unsigned char* bytes, unsigned int count) {
        if (frames_unwanted_) return;
        LogRecord* record = next(name, LogRecord::Kind::frame);
        if (record == nullptr) return;
        if (bytes == nullptr) count = 0;
        if (count > static_cast<unsigned int>(LogRecord::kDataBytes)) count = LogRecord::kDataBytes;
        if (count > 0) std::memcpy(record->data, bytes, count);
        record->size = count;
    }

    // The oldest record into `out`; false when none is left. Records that
    // did not fit come last, as one line under "vornak".
    bool poll(LogRecord& out) {
        if (count_ > 0) {
            out = ring_[oldest_];
            oldest_ = (oldest_ + 1) % kCapacity;
            --count_;
            return true;
        }
        if (dropped_ == 0) return false;
        out = LogRecord{};
        std::snprintf(out.name, sizeof out.name, "vornak");
        const int length = std::snprintf(out.data, sizeof out.data, "%lld log record%s dropped: too many at once",
                                         dropped_, dropped_ == 1 ? "" : "s");
        out.size = length > 0 ? static_cast<unsigned int>(length) : 0;
        dropped_ = 0;
        return true;
    }
    bool empty() const { return count_ == 0 && dropped_ == 0; }
    int size() const { return count_; }
    long long dropped() const { return dropped_; }
    // Whether frame records are made at all (the shell says so when nothing
    // would write them: no copy is made for nothing).
    void set_frames_wanted(bool wanted) { frames_unwanted_ = !wanted; }
    bool frames_wanted() const { return !frames_unwanted_; }
    // Every record dropped without being written (the child of a fork).
    void clear() {
        oldest_ = 0;
        count_ = 0;
        dropped_ = 0;
    }

private:
    static std::size_t strnlen_(const char* text, std::size_t limit) {
        std::size_t n = 0;
        while (n < limit && text[n] != '\0') ++n;
        return n;
    }
    LogRecord* next(const char* name, LogRecord::Kind kind) {
        if (count_ == kCapacity) {
            ++dropped_;
            return nullptr;
        }
        LogRecord& record = ring_[(oldest_ + count_) % kCapacity];
        ++count_;
        record.kind = kind;
        const std::size_t length = name != nullptr ? strnlen_(name, LogRecord::kNameBytes - 1) : 0;
        if (length > 0) std::memcpy(record.name, name, length);
        record.name[length] = '\0';
        return &record;
    }

    LogRecord ring_[kCapacity];
    int oldest_ = 0;
    int count_ = 0;
    long long dropped_ = 0;
    // Zero by default, so that a ring in static storage is all zero and takes
    // no page of the file (.bss, not .data) until it is written.
    bool frames_unwanted_ = false;
};

#endif
