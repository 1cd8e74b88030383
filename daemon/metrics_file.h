// vornakd --metrics-file PATH: the status in Prometheus's text format
// (metrics/prometheus_text.h), written to PATH every interval for
// node-exporter's textfile collector. Each write replaces the file whole, so
// that a reader sees the last complete text, never a part of one.
#ifndef VORNAKD_METRICS_FILE_H
#define VORNAKD_METRICS_FILE_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vornakd {

class MetricsFile {
public:
    // `say` gets a line when writing starts failing and when it works again.
    MetricsFile(std::string path, double interval_s, std::function<void(const std::string&)> say);
    // Stops the writer and removes the file: a stopped daemon leaves no
    // figures that look current.
    ~MetricsFile();
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;

    // Writes the status now; false with `problem` when the file could not be
    // replaced.
    bool write(std::string& problem);
    // Writes every interval on a thread of its own until stop().
    void start();
    void stop();

private:
    void run();

    const std::string path_;
    const double interval_s_;
    const std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool written_ = false;
    std::thread thread_;
};

// Replaces the file at `path` by one holding `text` (mode 0644): the text is
// written to a new file of a unique name in the same directory (a hidden
// name, not one that a textfile collector reads), which is then renamed over
// `path`. False with `problem` when any step failed; nothing is left behind
// then. (Linux; elsewhere it fails with a message.)
bool replace_file(const std::string& path, const std::string& text, std::string& problem);

// `path` from the current directory when it is relative (as it is when
// getcwd fails).
std::string absolute_path(const std::string& path);

}  // namespace vornakd

#endif
