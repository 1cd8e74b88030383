// vornakd's metrics file: the status every interval, each write a whole file.
#include "metrics_file.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "prometheus_text.h"

namespace vornakd {

// Writes the current status to one path, on demand through write() or from a background thread
// that repeats it every interval. The thread waits on a condition variable, so stop() can cut the
// wait short. The mutex guards the stop flag and is not held during a write. The destructor joins
// the thread first and only then looks at `written_`.
MetricsFile::MetricsFile(std::string path, double interval_s, std::function<void(const std::string&)> say)
    : path_(std::move(path)), interval_s_(interval_s), say_(std::move(say)) {}

MetricsFile::~MetricsFile() {
    stop();
    // A file that was at the path before the first successful write is left alone.
    if (written_) std::remove(path_.c_str());
}

bool MetricsFile::write(std::string& problem) {
    if (!replace_file(path_, metrics::prometheus_text(metrics::read_status()), problem)) return false;
    written_ = true;
    return true;
}

void MetricsFile::start() { thread_ = std::thread([this] { run(); }); }

void MetricsFile::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MetricsFile::run() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_s_));
    auto next = std::chrono::steady_clock::now() + interval;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 s interval, a write begun at 10 that ends at 35 is followed at once by one
        // more, and `next` becomes 45 instead of 30, so missed turns are not made up in a burst.
        if (next < now) next = now + interval;  // a write that took longer than the interval
        // Released so that stop() can set its flag during a slow write; its join still waits for
        // that write to end.
        lock.unlock();
        std::string problem;
        const bool ok = write(problem);
        if (!ok && !failing) say_("cannot write the metrics file: " + problem + " (trying again every interval)");
        if (ok && failing) say_("writing the metrics file " + path_ + " again");
        failing = !ok;
        lock.lock();
    }
}

}  // namespace vornakd
