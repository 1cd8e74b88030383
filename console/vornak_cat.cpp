// vornak_cat: writes random bytes from every connected Vornak device to
// standard output until stopped, or feeds them to the Linux kernel's entropy
// pool (--feed-kernel). It uses the library through its public interface
// only (vornak.h and vornak_status.h). See kUsage for the options.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "cat_options.h"
#include "cat_platform.h"
#include "tool_platform.h"
#include "device_source.h"
#include "kernel_feed.h"
#include "key_list_directory.h"
#include "progress.h"
#include "prometheus_text.h"
#include "status_report.h"
#include "vornak.h"

namespace {

// The exit codes tell a script apart what went wrong: 2 is returned solely for a command line that
// parse_options refuses, while each failure after that gives 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Bytes gathered per write: large blocks when the devices are fast; when
// they are slow, what has come within kWriteAfterMs is written anyway, so
// that a reader sees bytes at once.
constexpr int kBlockBytes = 65536;
constexpr int kWriteAfterMs = 50;
// Counted in device bytes, so a full line is 64 digits and a newline.
constexpr int kHexBytesPerLine = 32;
constexpr char kDevicesGone[] =
    "no device connected any more (the daemon went away, or every device was given up); giving up";

// Messages go to standard error because standard output carries the random bytes; a line there
// would mix with the data.
void say(const std::string& line) { std::fprintf(stderr, "vornak_cat: %s\n", line.c_str()); }

// Device bytes to standard output, raw or as hexadecimal lines.
class Writer {
public:
    explicit Writer(bool hex) : hex_(hex) {
        // Room for the largest block, so that writing one does not reallocate: 65536 bytes make
        // 131072 digits and 65536 / 32 = 2048 newlines, 133122 characters with the 2 spare.
        if (hex_) text_.reserve(static_cast<std::size_t>(kBlockBytes) * 2 + kBlockBytes / kHexBytesPerLine + 2);
    }
    // Raw bytes pass straight through. In hexadecimal, column_ outlives the call, so lines stay 32
    // bytes long however the blocks are cut: after a block of 20 bytes, a second one of 20 puts 12
    // on the open line, ends it, and leaves column_ at 8.
    cat::os::Write write(const unsigned char* data, int count, std::string& problem) {
        if (!hex_) return cat::os::write_stdout(data, static_cast<std::size_t>(count), problem);
        static const char digits[] = "0123456789abcdef";
        text_.clear();
        for (int i = 0; i < count; ++i) {
            // High half first, so the byte 0xa7 becomes "a7".
            text_.push_back(digits[data[i] >> 4]);
            text_.push_back(digits[data[i] & 15]);
            if (++column_ == kHexBytesPerLine) {
                text_.push_back('\n');
                column_ = 0;
            }
        }
        return flush_text(problem);
    }
    // Ends a hexadecimal line left open.
    cat::os::Write finish(std::string& problem) {
        // Nothing to end in raw mode, or when the last byte just filled its line. Clearing column_
        // below makes a second call write nothing.
        if (!hex_ || column_ == 0) return cat::os::Write::ok;
        text_.assign(1, '\n');
        column_ = 0;
        return flush_text(problem);
    }

private:
    cat::os::Write flush_text(std::string& problem) {
        return cat::os::write_stdout(reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), problem);
    }
    bool hex_;
    int column_ = 0;
    std::string text_;
};

int run_cat(const cat::Options& options, bool show_progress) {
    toolkit::DeviceSource source(options.timeout_s, options.allow_fallback, true);
    Writer writer(options.hex);
    std::vector<unsigned char> block(kBlockBytes);
    cat::Progress progress(stderr, options.bytes);
    long long written = 0;
    int status = kExitOk;
    std::string problem;
    // A negative limit runs until something inside the loop breaks out; a limit of 0 writes
    // nothing and succeeds.
    while (options.bytes < 0 || written < options.bytes) {
        const long long left = options.bytes < 0 ? kBlockBytes : options.bytes - written;
        // The comparison is made in long long and only a value below the block size is narrowed,
        // so a huge limit cannot overflow int. With a limit of 100000 and full blocks, the passes
        // ask for 65536 and then 34464.
        const int wanted = left < kBlockBytes ? static_cast<int>(left) : kBlockBytes;
        const int got = source.fill(block.data(), wanted, kWriteAfterMs);
        // A fill may bring fewer bytes than wanted, or none; a pass without bytes goes on to the
        // checks of source.end() below.
        if (got > 0) {
            const cat::os::Write result = writer.write(block.data(), got, problem);
            if (result == cat::os::Write::closed) break;  // the reader went away: a normal end
            if (result == cat::os::Write::failed) {
                say("writing to standard output failed: " + problem);
                status = kExitFailed;
                break;
            }
            // Counts device bytes, not characters, so the limit and the progress figures mean the
            // same with hexadecimal output.
            written += got;
            if (show_progress) progress.update(written);
        }
        // The end is looked at after the write, so bytes that came with the last fill still reach
        // the output.
        if (source.end() == toolkit::DeviceSource::End::stopped) break;
        if (source.end() == toolkit::DeviceSource::End::timed_out ||
            source.end() == toolkit::DeviceSource::End::devices_gone) {
            if (show_progress) progress.finish(written);
            // The progress line is ended before the message so that the two do not share a line;
            // clearing the flag keeps the code after the loop from ending it again.
            show_progress = false;
            say(source.end() == toolkit::DeviceSource::End::timed_out
                    ? "no device bytes for " + cat::duration_text(options.timeout_s) + "; giving up"
                    : std::string(kDevicesGone));
            status = kExitFailed;
            break;
        }
    }
    std::fill(block.begin(), block.end(), static_cast<unsigned char>(0));
    // Runs however the loop ended. When a failure was already reported, status is no longer
    // kExitOk and a second message is held back.
    if (writer.finish(problem) == cat::os::Write::failed && status == kExitOk) {
        say("writing to standard output failed: " + problem);
        status = kExitFailed;
    }
    if (show_progress) progress.finish(written);
    return status;
}

int run_feed(const cat::Options& options, toolkit::EntropySink& sink) {
    // The false stands where run_cat passes options.allow_fallback, so that option does not affect
    // what is fed and credited to the kernel.
    toolkit::DeviceSource source(options.timeout_s, false, true);
    std::function<void(const std::string&)> log;
    if (options.verbose) log = [](const std::string& line) { say(line); };
    const toolkit::FeedResult result =
        toolkit::feed_kernel(sink, source, options.bytes, options.credit_bits, options.reseed_interval_s, log);
    // The totals are printed for every outcome, before the reason, since a feed that fails midway
    // may already have added bytes.
    say("fed " + std::to_string(result.bytes_fed) + " bytes to the kernel, credited " +
        std::to_string(result.bits_credited) + " bits");
    switch (result.end) {
        case toolkit::FeedResult::End::limit_reached:
        case toolkit::FeedResult::End::stopped:
            return kExitOk;
        case toolkit::FeedResult::End::timed_out:
            say("no device bytes for " + cat::duration_text(options.timeout_s) + "; giving up");
            return kExitFailed;
        case toolkit::FeedResult::End::devices_gone:
            say(kDevicesGone);
            return kExitFailed;
        case toolkit::FeedResult::End::sink_failed:
            // An error number of 0 means the sink gave none, so the failure is put down to the
            // wait and strerror is not asked.
            say(result.error != 0 ? std::string("adding entropy to the kernel failed: ") + std::strerror(result.error)
                                  : std::string("waiting for the kernel failed"));
            return kExitFailed;
    }
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    cat::Options options;
    std::string problem;
    switch (cat::parse_options(argc, argv, options, problem)) {
        case cat::Parse::help:
            std::fputs(cat::kUsage, stdout);
            return kExitOk;
        case cat::Parse::version:
            std::fputs(cat::kVersion, stdout);
            return kExitOk;
        case cat::Parse::bad:
            // A bad command line prints its usage to standard error, unlike --help, so that a pipe
            // reading standard output never takes it for data.
            std::fprintf(stderr, "vornak_cat: %s\n%s", problem.c_str(), cat::kUsage);
            return kExitUsage;
        case cat::Parse::run:
            break;
    }
    toolkit::os::prepare_process();

    if (!options.key_list.empty() && !toolkit::enter_key_list_directory(options.key_list, problem)) {
        say(problem);
        return kExitFailed;
    }

    // The kernel is asked before any device is connected, so that a missing
    // permission costs nothing.
    std::unique_ptr<toolkit::EntropySink> sink;
    if (options.feed_kernel) {
        bool not_permitted = false;
        sink = toolkit::os::open_kernel_sink(problem, not_permitted);
        if (!sink) {
            say(problem);
            return kExitFailed;
        }
    }

    // Progress needs a total, hence a byte limit of 0 or more. A setting of 1 shows it anywhere,
    // -1 only when standard error is a terminal, and other values never.
    const bool show_progress = !options.feed_kernel && options.bytes >= 0 &&
                               (options.progress == 1 || (options.progress == -1 && cat::os::stderr_is_terminal()));

    vnak_log_fptr = options.verbose ? stderr : nullptr;
    vnak_dat_fptr = nullptr;
    int status = kExitOk;
    if (options.prometheus) {
        // The status as it is once connected, devices or none: a monitor
        // wants to see that there is no device too.
        if (vnak_connect() == 0) {
            say("no device connected");
            status = kExitFailed;
        }
        const std::string text = metrics::prometheus_text(metrics::read_status());
        if (cat::os::write_stdout(reinterpret_cast<const unsigned char*>(text.data()), text.size(), problem) ==
            cat::os::Write::failed) {
            say("writing to standard output failed: " + problem);
            status = kExitFailed;
        }
    } else if (vnak_connect() == 0) {
        say("no device connected");
        status = kExitFailed;
    } else {
        // The sink cannot be null here: with feed_kernel set, a failed open has already returned.
        // The statistics follow even a failed run, and come before vnak_disconnect so that they
        // describe the connected devices.
        status = options.feed_kernel ? run_feed(options, *sink) : run_cat(options, show_progress);
        if (options.stats) cat::print_status_report(stderr);
    }
    // Reached from all three branches, also when no device connected. The log stream stays set
    // until this call is done, so what the library logs meanwhile still has somewhere to go.
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    return status;
}
