// The device's side of the protocol, served on a pseudo-terminal.
//
// Four parts, driven by one serving thread:
// - FaultPlan (fault_plan.h): which configured fault strikes where;
// - OutputQueue (output_queue.h): the bytes waiting to be written, paced;
// - DeviceModel (device_model.h): the protocol state, which turns input
//   bytes and time into queued pieces;
// - Runner (here): the port (pty and stable name) and the poll loop over the
//   pty master and a stop pipe. It writes the queue without ever blocking,
//   so it always sees the next break character, and keeps the host's unread
//   backlog short so that a reply to a command is never far behind the
//   stream.
#include "emulator.h"

#include "device_model.h"
#include "fault_plan.h"
#include "output_queue.h"

#include "security/security.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace emulator {

using detail::Clock;
using detail::DeviceModel;
using detail::FaultPlan;
using detail::Hooks;
using detail::OutputQueue;
using detail::Piece;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Entropy frames are made only while the host has fewer unread bytes than
// this, so that a reply to a command comes well within the 49 frames a host
// examines.
constexpr int kUnreadLimit = 16 * kFrameBytes;
// On a terminal of its own (a USB gadget's serial port) a frame is written
// only once the terminal has handed the last one on: each then travels in a
// USB request of its own, and a host that stops reading finds at most the
// gadget's few requests' worth (16 frames) waiting when it comes back, not
// the kilobytes that full requests and the terminal's buffer would hold.
constexpr int kTtyQueueLimit = kFrameBytes;
// The pty moves written bytes to the host's side a little later, on a
// kernel worker. Right after a write the loop looks a few times whether they
// have arrived; a write not seen to arrive within the settling time still
// counts in the backlog for a millisecond (a host that reads at once can
// hide the arrival, a busy machine can delay it), so that a slow kernel
// lets the backlog grow by one limit's worth per millisecond at most.
constexpr int kArrivalLooks = 32;
constexpr auto kSettleTime = microseconds(250);
constexpr auto kUnseenCounts = milliseconds(1);
// How often a full backlog is looked at again (doubling while it stays full).
constexpr auto kRecheckFirst = microseconds(50);
constexpr auto kRecheckLast = milliseconds(2);
// A hang-up waits so long at most for the host to read what was sent.
constexpr auto kHangUpSettle = milliseconds(100);
constexpr auto kHangUpDrain = milliseconds(1000);

// ---- Port ----------------------------------------------------------------------

void make_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A new pty: the master non-blocking, the slave held open in raw mode.
bool open_pty(int& master, int& slave, std::string& slave_path) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
        std::strncmp(name, "/dev/", 5) != 0) {
        close_fd(master);
        return false;
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close_fd(master);
        return false;
    }
    make_raw(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    slave_path = name;
    return true;
}

// An existing terminal (a USB gadget's serial port): non-blocking, in raw
// mode. False when it does not open or is no terminal.
bool open_tty(const std::string& path, int& fd) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isatty(fd)) {
        close_fd(fd);
        return false;
    }
    make_raw(fd);
    tcflush(fd, TCIOFLUSH);
    return true;
}

// The port of a start or a replug: the configured terminal, or a new pty.
bool open_port(const Config& config, int& io, int& slave, std::string& path) {
    if (config.tty.empty()) return open_pty(io, slave, path);
    slave = -1;
    path = config.tty;
    return open_tty(config.tty, io);
}

// A terminal's line came back after a hang-up so long after it went at the
// earliest (a USB link that went away and came back; until then the
// terminal opens but hangs up again at once).
constexpr auto kTtyReopenAfter = milliseconds(100);

// Stable names: /dev/shm/vk and random characters of [A-Za-z0-9], short
// enough for the host's port names of at most 9 characters ("shm/vkXXX"):
// 238,328 names, so that a name freed by one test is seldom taken again by
// the next while a daemon of the first may still be trying it. While the
// device is away the link points at a path that never exists, so that the
// name stays reserved but opening it fails as for an absent port.
constexpr char kLinkStem[] = "/dev/shm/vk";
constexpr int kLinkRandomChars = 3;
constexpr char kUnplugged[] = "/dev/shm/.vornak-unplugged/none";

// Reserves a free stable name (the link is created pointing nowhere);
// empty when /dev/shm takes no link.
std::string reserve_link_path() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kCharCount = sizeof kChars - 1;
    std::random_device source;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = kLinkStem;
        for (int i = 0; i < kLinkRandomChars; ++i) path += kChars[source() % kCharCount];
        if (symlink(kUnplugged, path.c_str()) == 0) return path;
        if (errno != EEXIST) break;
    }
    return std::string();
}

bool point_link(const std::string& link_path, const std::string& target) {
    const std::string temporary = link_path + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
    if (rename(temporary.c_str(), link_path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// ---- Serving loop --------------------------------------------------------------

class Runner final : private Hooks {
public:
    explicit Runner(Emulator& e)
        : e_(e), faults_(e.config_), model_(e.config_, faults_, out_, *this) {}

    void run() {
        const Config& cfg = e_.config_;
        plain_file_ = cfg.plain_out.empty() ? nullptr : std::fopen(cfg.plain_out.c_str(), "ab");
        if (plain_file_ != nullptr && std::fseek(plain_file_, 0, SEEK_END) == 0) plain_bytes_ = std::ftell(plain_file_);
        if (!e_.link_path_.empty()) {
            if (cfg.appear_after_ms > 0) link_due_ = Clock::now() + milliseconds(cfg.appear_after_ms);
        }
        model_.power_up(false);
        serve();
        if (plain_file_ != nullptr) std::fclose(plain_file_);
    }

private:
    // Pieces written lately, newest last: what a reset may find unread.
    struct Written {
        int size;
        bool has_block;
    };
    static constexpr std::size_t kRecentPieces = 1024;

    void serve() {
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool backlog_full = advance(now);
            pollfd fds[2];
            nfds_t nfds = 1;
            const Clock::time_point wake_at = plan_wait(now, backlog_full, fds, nfds);
            const int r = wait_until(fds, nfds, wake_at);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) break;
            if (dead_ || nfds < 2) continue;
            on_port_events(fds[1].revents);
        }
    }

    // The device's step at `now`: a hang-up, replug or link that is due, the
    // model's tick, a line event, the frames due and the output due. True
    // when frames were due but the host's backlog had no room for them.
    bool advance(Clock::time_point now) {
        measured_ = -1;
        if (hang_up_pending_) finish_hang_up(now);
        if (dead_ && replug_due_ && now >= *replug_due_) replug();
        if (link_due_ && now >= *link_due_) {
            link_due_.reset();
            if (!dead_) point_link(e_.link_path_, e_.slave_path_);
        }
        if (dead_ || hang_up_pending_) return false;
        bool backlog_full = false;
        model_.tick(now);
        if (out_.empty()) {
            switch (model_.take_line_event()) {
                case DeviceModel::LineEvent::none:
                    break;
                case DeviceModel::LineEvent::hang_up:
                    begin_hang_up(false);
                    break;
                case DeviceModel::LineEvent::replug:
                    begin_hang_up(true);
                    break;
            }
        }
        if (!hang_up_pending_ && out_.empty() && model_.may_stream() && now >= model_.next_frame_due()) {
            const int room = backlog_room(now);
            if (room > 0) {
                model_.stream(now, room);
                recheck_ = kRecheckFirst;
            } else {
                backlog_full = true;
            }
        }
        if (out_.ready(now)) write_out(now);
        return backlog_full;
    }

    // The poll set (the stop pipe, the port while the device is plugged in)
    // and the time of the next thing due.
    Clock::time_point plan_wait(Clock::time_point now, bool backlog_full, pollfd (&fds)[2], nfds_t& nfds) {
        fds[0] = pollfd{e_.stop_pipe_[0], POLLIN, 0};
        nfds = 1;
        Clock::time_point wake_at = Clock::time_point::max();
        const auto wake = [&](Clock::time_point t) { wake_at = std::min(wake_at, t); };
        if (replug_due_) wake(*replug_due_);
        if (link_due_) wake(*link_due_);
        if (dead_) return wake_at;
        short events = POLLIN;
        if (!out_.empty()) {
            if (out_.ready(now)) events |= POLLOUT;
            else wake(out_.due());
        }
        fds[1] = pollfd{e_.master_fd_, events, 0};
        nfds = 2;
        if (model_.waiting_for_quiet()) wake(model_.quiet_at());
        if (hang_up_pending_) wake(now + milliseconds(2));
        if (!hang_up_pending_ && out_.empty() && model_.line_event_pending()) wake(now);
        if (!hang_up_pending_ && model_.may_stream() && out_.empty()) {
            if (backlog_full) {
                wake(now + recheck_);
                recheck_ = std::min<Clock::duration>(recheck_ * 2, kRecheckLast);
            } else {
                wake(std::max(model_.next_frame_due(), now));
            }
        }
        return wake_at;
    }

    // ppoll until `wake_at` (max: no limit); its result.
    static int wait_until(pollfd* fds, nfds_t nfds, Clock::time_point wake_at) {
        timespec timeout{};
        timespec* limit = nullptr;
        if (wake_at != Clock::time_point::max()) {
            const auto left = std::max<Clock::duration>(wake_at - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &timeout;
        }
        return ppoll(fds, nfds, limit, nullptr);
    }

    // What the port's poll said: a terminal of its own that hung up is gone,
    // an error hangs up, input goes to the model, room lets the output due go.
    void on_port_events(short revents) {
        if (!e_.config_.tty.empty() && (revents & POLLHUP) != 0) {
            line_went_away();
            return;
        }
        if ((revents & (POLLERR | POLLNVAL)) != 0) {
            begin_hang_up(false);
            hang_up_deadline_ = Clock::now();
            finish_hang_up(Clock::now());
            return;
        }
        if ((revents & POLLIN) != 0) {
            unsigned char buf[256];
            const ssize_t n = read(e_.master_fd_, buf, sizeof buf);
            if (n > 0 && !hang_up_pending_) model_.on_input(buf, static_cast<std::size_t>(n), Clock::now());
            if (!e_.config_.tty.empty() && (n == 0 || (n < 0 && errno == EIO))) {
                line_went_away();
                return;
            }
        }
        if (!hang_up_pending_ && out_.ready(Clock::now())) write_out(Clock::now());
    }

    // The host's unread bytes: its side of the pty. On a terminal of its
    // own the host's side is out of sight; what the terminal still holds to
    // send stands in for it.
    int unread_bytes() const {
        int unread = 0;
        if (e_.slave_fd_ >= 0) return ioctl(e_.slave_fd_, FIONREAD, &unread) == 0 ? unread : 0;
        if (e_.master_fd_ >= 0 && !e_.config_.tty.empty()) return ioctl(e_.master_fd_, TIOCOUTQ, &unread) == 0 ? unread : 0;
        return 0;
    }

    // The terminal hung up (its USB link went away): everything queued is
    // lost with it; the terminal is opened again shortly, the device then
    // powered up afresh as a replugged one.
    void line_went_away() {
        close_fd(e_.master_fd_);
        out_.clear();
        dead_ = true;
        hang_up_pending_ = false;
        recent_count_ = 0;
        settle_from_ = -1;
        unseen_bytes_ = 0;
        replug_due_ = Clock::now() + kTtyReopenAfter;
    }

    // Follows the write in flight: arrived once the host's unread count
    // grows beyond what it was before the write.
    void observe_arrival(int unread) {
        if (settle_from_ < 0) return;
        if (unread > settle_from_) {
            settle_from_ = -1;
            unseen_bytes_ = 0;  // the worker has run: everything written before is there
        } else if (unread < settle_from_) {
            settle_from_ = unread;  // the host read older bytes; the write may still be on its way
        }
    }

    // Entropy frames the host's backlog has room for: its unread bytes and
    // the writes not seen to arrive.
    int backlog_room(Clock::time_point now) {
        const int unread = unread_bytes();
        measured_ = unread;
        observe_arrival(unread);
        if (settle_from_ >= 0) {
            if (now < settle_deadline_) return 0;
            settle_from_ = -1;
            if (unseen_bytes_ == 0) unseen_since_ = now;
            unseen_bytes_ += settle_bytes_;
        }
        if (unseen_bytes_ > 0 && now - unseen_since_ >= kUnseenCounts) unseen_bytes_ = 0;
        const long backlog = unread + unseen_bytes_;
        const int limit = e_.config_.tty.empty() ? kUnreadLimit : kTtyQueueLimit;
        if (backlog >= limit) return 0;
        return std::max(1, static_cast<int>((limit - backlog) / kFrameBytes));
    }

    void write_out(Clock::time_point now) {
        const int unread_before = measured_ >= 0 ? measured_ : unread_bytes();
        bool recorded = false;
        std::unique_lock<std::mutex> lock(e_.mutex_, std::defer_lock);
        const auto announce = [&](const Piece& piece) {
            if (!lock.owns_lock()) lock.lock();
            e_.sent_.push_back(piece.block);
        };
        const auto withdraw = [&](int count) {
            if (count <= 0) return;
            if (!lock.owns_lock()) lock.lock();
            e_.sent_.resize(e_.sent_.size() - std::min(e_.sent_.size(), static_cast<std::size_t>(count)));
        };
        const long n = out_.write_to(e_.master_fd_, now, announce, withdraw, [&](const Piece& piece) {
            recent_[(recent_start_ + recent_count_) % kRecentPieces] = Written{piece.size, piece.has_block};
            if (recent_count_ < kRecentPieces) ++recent_count_;
            else recent_start_ = (recent_start_ + 1) % kRecentPieces;
            if (piece.has_block) {
                if (plain_file_ != nullptr) {
                    std::fwrite(piece.block.plaintext, 1, 32, plain_file_);
                    plain_bytes_ += 32;
                    recorded = true;
                }
            }
            if (piece.hang_up_after) {
                begin_hang_up(false);
                return false;
            }
            return true;
        });
        if (lock.owns_lock()) lock.unlock();
        if (recorded) std::fflush(plain_file_);
        // A terminal's own queue counts a write at once: nothing to settle.
        if (n > 0 && e_.config_.tty.empty()) {
            settle_from_ = unread_before;
            settle_bytes_ = n;
            settle_deadline_ = Clock::now() + kSettleTime;
            // The worker runs at once on an idle core, or on this one once
            // the loop gives way.
            for (int look = 0; look < kArrivalLooks && settle_from_ >= 0; ++look) {
                observe_arrival(unread_bytes());
                if (settle_from_ >= 0) sched_yield();
            }
        }
        measured_ = -1;
    }

    // Blocks whose frames the host had not read when it reset are purged by
    // it unseen; they leave the record (and the plaintext file) again.
    void forget_unread() {
        long unread = unread_bytes();
        if (!out_.empty()) unread -= out_.front().written;
        int dropped = 0;
        while (unread > 0 && recent_count_ > 0) {
            const Written& w = recent_[(recent_start_ + recent_count_ - 1) % kRecentPieces];
            if (w.size > unread) break;
            unread -= w.size;
            if (w.has_block) ++dropped;
            --recent_count_;
        }
        recent_count_ = 0;
        if (dropped == 0) return;
        {
            std::lock_guard<std::mutex> lock(e_.mutex_);
            e_.sent_.resize(e_.sent_.size() - std::min<std::size_t>(e_.sent_.size(), static_cast<std::size_t>(dropped)));
        }
        if (plain_file_ != nullptr) {
            plain_bytes_ = std::max(0L, plain_bytes_ - 32L * dropped);
            std::fflush(plain_file_);
            if (ftruncate(fileno(plain_file_), plain_bytes_) != 0) {
                // the file keeps the extra blocks; nothing else depends on it
            }
        }
    }

    // The pty throws away whatever the host has not read yet when it hangs
    // up, so the line is closed only once the host has taken everything sent
    // before the hang-up (or after a second at most). Bytes just written to
    // the master reach the slave's input queue a moment later, so an empty
    // queue counts only once it has held the bytes or a settling time has
    // passed.
    void begin_hang_up(bool replug) {
        const Clock::time_point now = Clock::now();
        hang_up_pending_ = true;
        hang_up_replug_ = replug;
        hang_up_seen_unread_ = false;
        hang_up_settled_ = now + kHangUpSettle;
        hang_up_deadline_ = now + kHangUpDrain;
        out_.clear();
    }

    void finish_hang_up(Clock::time_point now) {
        if (now < hang_up_deadline_) {
            if (unread_bytes() > 0) {
                hang_up_seen_unread_ = true;
                return;
            }
            if (!hang_up_seen_unread_ && now < hang_up_settled_) return;
        }
        // Unplugged: the name goes first, so that no host opens a dead pty.
        if (!e_.link_path_.empty()) point_link(e_.link_path_, kUnplugged);
        close_fd(e_.master_fd_);
        close_fd(e_.slave_fd_);
        dead_ = true;
        hang_up_pending_ = false;
        recent_count_ = 0;
        settle_from_ = -1;
        unseen_bytes_ = 0;
        if (hang_up_replug_) replug_due_ = now + milliseconds(e_.config_.replug_gap_ms);
    }

    void replug() {
        if (!open_port(e_.config_, e_.master_fd_, e_.slave_fd_, e_.slave_path_)) {
            replug_due_ = Clock::now() + milliseconds(100);  // try again shortly
            return;
        }
        replug_due_.reset();
        dead_ = false;
        out_.clear();
        model_.power_up(true);
        if (!link_due_ && !e_.link_path_.empty()) point_link(e_.link_path_, e_.slave_path_);
        e_.replugs_.fetch_add(1);
    }

    // Hooks of the device model.
    void reset_started() override {
        e_.resets_.fetch_add(1);
        if (!dead_ && !hang_up_pending_) {
            forget_unread();
            // On a terminal of its own, what it still holds to send goes
            // with the reset, as from a device's own small buffer: else a
            // host that closed the port while frames were streaming finds
            // all of them (kilobytes) ahead of the Serial Number Frame.
            if (!e_.config_.tty.empty()) tcflush(e_.master_fd_, TCOFLUSH);
        }
    }
    void command(const char* text, std::size_t length) override {
        std::lock_guard<std::mutex> lock(e_.mutex_);
        e_.commands_.emplace_back(text, length);
    }
    void long_term_key(const unsigned char* key32) override { record_key(e_.derived_long_term_keys_, key32); }
    void session_key(const unsigned char* key32) override {
        record_key(e_.session_keys_, key32);
        e_.session_rekeys_.fetch_add(1);
    }
    void hang_up_now() override { begin_hang_up(false); }

    void record_key(std::vector<std::array<unsigned char, 32>>& keys, const unsigned char* key32) {
        std::array<unsigned char, 32> copy;
        std::memcpy(copy.data(), key32, 32);
        std::lock_guard<std::mutex> lock(e_.mutex_);
        keys.push_back(copy);
    }

    Emulator& e_;
    FaultPlan faults_;
    OutputQueue out_;
    DeviceModel model_;
    FILE* plain_file_ = nullptr;
    long plain_bytes_ = 0;

    Written recent_[kRecentPieces] = {};
    std::size_t recent_start_ = 0;
    std::size_t recent_count_ = 0;

    int measured_ = -1;  // unread bytes measured in this round, -1 when not
    int settle_from_ = -1;  // unread bytes before the write in flight, -1 when none
    long settle_bytes_ = 0;
    Clock::time_point settle_deadline_{};
    long unseen_bytes_ = 0;  // written, never seen to arrive
    Clock::time_point unseen_since_{};
    Clock::duration recheck_ = kRecheckFirst;

    bool dead_ = false;  // hung up: no pty until a replug
    bool hang_up_pending_ = false;
    bool hang_up_replug_ = false;
    bool hang_up_seen_unread_ = false;
    Clock::time_point hang_up_settled_{};
    Clock::time_point hang_up_deadline_{};
    std::optional<Clock::time_point> replug_due_;
    std::optional<Clock::time_point> link_due_;
};

Emulator::~Emulator() { stop(); }

bool Emulator::start(const Config& config) {
    if (thread_.joinable()) return false;
    config_ = config;
    if (!config_.initial_session_key_set)
        std::memcpy(config_.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
    const bool on_tty = !config_.tty.empty();
    if (on_tty && (config_.stable_name || config_.replug_at > 0 || config_.appear_after_ms > 0)) return false;
    if (!open_port(config_, master_fd_, slave_fd_, slave_path_)) return false;
    if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_fd(master_fd_);
        close_fd(slave_fd_);
        return false;
    }
    port_name_ = slave_path_.rfind("/dev/", 0) == 0 ? slave_path_.substr(5) : slave_path_;
    link_path_.clear();
    if (config_.stable_name || config_.replug_at > 0 || config_.appear_after_ms > 0) {
        link_path_ = reserve_link_path();
        if (link_path_.empty() || (config_.appear_after_ms <= 0 && !point_link(link_path_, slave_path_))) {
            stop();
            return false;
        }
        port_name_ = link_path_.substr(5);
    }
    thread_ = std::thread([this] {
        Runner runner(*this);
        runner.run();
    });
    return true;
}

void Emulator::stop() {
    if (thread_.joinable()) {
        const char byte = 's';
        while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (!link_path_.empty()) {
        unlink(link_path_.c_str());
        unlink((link_path_ + ".new").c_str());
    }
    for (int* fd : {&master_fd_, &slave_fd_, &stop_pipe_[0], &stop_pipe_[1]}) close_fd(*fd);
}

std::vector<SentBlock> Emulator::sent_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<unsigned char> Emulator::plaintext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned char> out;
    out.reserve(sent_.size() * 32);
    for (const SentBlock& b : sent_) out.insert(out.end(), b.plaintext, b.plaintext + 32);
    return out;
}

std::vector<std::string> Emulator::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::array<unsigned char, 32>> Emulator::derived_long_term_keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return derived_long_term_keys_;
}

std::vector<std::array<unsigned char, 32>> Emulator::session_keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_keys_;
}

}  // namespace emulator
