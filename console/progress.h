// vornak_cat --progress: one line on standard error, rewritten in place,
// with the bytes written of the total, the rate and the time left.
#ifndef VORNAK_CAT_PROGRESS_H
#define VORNAK_CAT_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace cat {

// "64.0 KiB", "1.5 MiB", "900 B".
std::string size_text(double bytes);
// "3 s", "2 min 05 s", "1 h 02 min".
std::string duration_text(double seconds);

class Progress {
public:
    Progress(std::FILE* stream, long long total);
    // Rewrites the line, at most a few times a second.
    void update(long long done);
    // The last figures, and the line ended.
    void finish(long long done);

private:
    void show(long long done);

    std::FILE* stream_;
    long long total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_;
    bool shown_once_ = false;
};

}  // namespace cat

#endif
