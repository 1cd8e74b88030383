// The progress line of vornak_cat.
#include "progress.h"

namespace cat {

// Formats sizes and durations for people and redraws a single status line in place. update limits
// how often the line is drawn, while finish draws the final state regardless and ends the line.
std::string size_text(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration_text(double seconds) {
    // Rounds before choosing the format, so 59.6 becomes "1 min 00 s" rather than "60 s".
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    }
    return text;
}

Progress::Progress(std::FILE* stream, long long total)
    : stream_(stream), total_(total), start_(std::chrono::steady_clock::now()), shown_(start_) {}

void Progress::update(long long done) {
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once; later ones are dropped until 250 ms have passed since the last
    // drawing.
    if (shown_once_ && now - shown_ < std::chrono::milliseconds(250)) return;
    shown_ = now;
    shown_once_ = true;
    show(done);
}

void Progress::finish(long long done) {
    show(done);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

void Progress::show(long long done) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The average since the start: 1 MiB of 4 MiB after 2 s gives 512 KiB/s and "6 s left".
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string line = size_text(static_cast<double>(done)) + " of " + size_text(static_cast<double>(total_)) +
                       ", " + size_text(rate) + "/s";
    if (done >= total_) {
        line += ", done in " + duration_text(elapsed);
    } else if (rate > 0) {
        line += ", " + duration_text(static_cast<double>(total_ - done) / rate) + " left";
    }
    // The carriage return goes back over the old line, and padding to 60 columns covers what a
    // longer one left behind.
    std::fprintf(stream_, "\rvornak_cat: %-60s", line.c_str());
    std::fflush(stream_);
}

}  // namespace cat
