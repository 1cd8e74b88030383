// The device's side of the protocol, served on a pseudo-terminal.
//
// One thread runs a poll loop over the pty master and a stop pipe. Input is
// parsed byte by byte (break characters and commands); output goes through a
// queue of timed pieces so that the loop never blocks on a full pty and can
// always see the next break character.
#include "emulator.h"

#include "security/security.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Quiet time after the last break character before the Serial Number Frame.
constexpr auto kResetQuiet = std::chrono::milliseconds(30);
// Pieces and pause of the short-writes fault.
constexpr std::size_t kShortPiece = 7;
constexpr auto kShortPause = std::chrono::microseconds(300);
constexpr int kSequenceSpan = 4096;
// Entropy frames are made only while the host has fewer unread bytes than
// this, so that a reply to a command is never far behind the stream.
constexpr int kUnreadLimit = 8 * 64;
constexpr auto kBacklogRecheck = std::chrono::milliseconds(2);

// xoshiro256** seeded through SplitMix64.
class Generator {
public:
    explicit Generator(std::uint64_t seed) {
        for (std::uint64_t& word : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    void fill(unsigned char* out, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 8) {
            std::uint64_t v = next();
            for (std::size_t j = i; j < count && j < i + 8; ++j) {
                out[j] = static_cast<unsigned char>(v);
                v >>= 8;
            }
        }
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

void sub_code_of(int value, char out[2]) {
    out[0] = kAlphabet[value & 63];
    out[1] = kAlphabet[(value >> 6) & 63];
}

// One piece of output: bytes, the earliest time to write them, and what
// happens once the last byte is out.
struct Piece {
    std::string bytes;
    std::size_t written = 0;
    Clock::time_point due;
    bool has_block = false;
    SentBlock block{};
    bool hang_up_after = false;
};

void make_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
}

}  // namespace

Emulator::~Emulator() { stop(); }

bool Emulator::start(const Config& config) {
    if (thread_.joinable()) return false;
    config_ = config;
    if (!config_.initial_session_key_set)
        std::memcpy(config_.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);

    master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) return false;
    char name[128];
    if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0 ||
        ptsname_r(master_fd_, name, sizeof name) != 0 || std::strncmp(name, "/dev/", 5) != 0) {
        close(master_fd_);
        master_fd_ = -1;
        return false;
    }
    slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (slave_fd_ >= 0) close(slave_fd_);
        close(master_fd_);
        master_fd_ = slave_fd_ = -1;
        return false;
    }
    make_raw(slave_fd_);
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
    port_name_ = name + 5;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Emulator::stop() {
    if (thread_.joinable()) {
        const char byte = 's';
        while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int* fd : {&master_fd_, &slave_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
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

void Emulator::run() {
    const Config& cfg = config_;
    Generator plain_gen(cfg.seed);
    Generator nonce_gen(cfg.seed ^ 0x6e6f6e6365ULL);
    FILE* plain_file = cfg.plain_out.empty() ? nullptr : std::fopen(cfg.plain_out.c_str(), "ab");

    // Device state.
    unsigned char session_key[32];
    std::memcpy(session_key, cfg.initial_session_key, 32);
    unsigned char derived_long_term[32] = {};
    bool have_derived = false;
    char mac_tag[8] = {};
    bool have_mac_tag = false;
    bool stream_started = false;  // the first "K" since the reset has been answered
    int rekeys_since_reset = 0;
    bool paused = false;          // waiting for "K" (sequence used up or "k" sent)
    bool silenced = false;        // a silent-at step struck; nothing more until reset
    bool hung_up = false;
    bool in_reset = false;        // break characters seen, Serial Number Frame not yet sent
    Clock::time_point last_break{};
    int sequence = 0;             // next sequence number
    int last_sequence = 0;
    long stream_count = 0;        // entropy frames since the stream started
    Clock::time_point next_frame_due{};
    std::string input;            // command being received
    std::deque<Piece> out;

    const auto now = [] { return Clock::now(); };
    const auto frame_period = [&]() -> Clock::duration {
        if (cfg.rate <= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / cfg.rate));
    };

    // Builds a frame: prefix, type, marker, sub-code, payload (blank padded),
    // tag under `key`, line end.
    const auto build = [&](char type, char marker, const char sub[2], const char* payload,
                           std::size_t payload_len, const unsigned char* key) {
        std::string f(64, ' ');
        f[0] = '*';
        f[1] = ' ';
        f[2] = type;
        f[3] = marker;
        f[4] = sub[0];
        f[5] = sub[1];
        std::memcpy(&f[6], payload, payload_len > 48 ? 48 : payload_len);
        compute_frame_tag(cfg.serial, key, f.data(), &f[54]);
        f[62] = '\r';
        f[63] = '\n';
        return f;
    };

    // Queues a frame, honouring the short-writes fault.
    const auto queue = [&](std::string frame, const SentBlock* block, bool hang_up_after = false) {
        Clock::time_point due = out.empty() ? now() : out.back().due;
        if (cfg.short_writes && !hang_up_after) {
            for (std::size_t at = 0; at < frame.size(); at += kShortPiece) {
                Piece p;
                p.bytes = frame.substr(at, kShortPiece);
                p.due = due;
                due += kShortPause;
                out.push_back(std::move(p));
            }
        } else {
            Piece p;
            p.bytes = std::move(frame);
            p.due = due;
            out.push_back(std::move(p));
        }
        out.back().hang_up_after = hang_up_after;
        if (block != nullptr) {
            out.back().has_block = true;
            out.back().block = *block;
        }
    };

    // The pty throws away whatever the host has not read yet when it hangs
    // up, so the line is closed only once the host has taken everything
    // sent before the hang-up (or after a second at most).
    // Bytes just written to the master reach the slave's input queue a moment
    // later, so an empty queue counts only once it has held the bytes or a
    // settling time has passed.
    bool hang_up_pending = false;
    bool hang_up_seen_unread = false;
    Clock::time_point hang_up_settled{};
    Clock::time_point hang_up_deadline{};
    const auto hang_up = [&] {
        hang_up_pending = true;
        hang_up_seen_unread = false;
        hang_up_settled = now() + std::chrono::milliseconds(100);
        hang_up_deadline = now() + std::chrono::seconds(1);
        out.clear();
    };
    const auto unread_bytes = [&] {
        int unread = 0;
        if (ioctl(slave_fd_, FIONREAD, &unread) != 0) return 0;
        return unread;
    };
    const auto finish_hang_up = [&] {
        const Clock::time_point t = now();
        if (t < hang_up_deadline) {
            if (unread_bytes() > 0) {
                hang_up_seen_unread = true;
                return;
            }
            if (!hang_up_seen_unread && t < hang_up_settled) return;
        }
        if (master_fd_ >= 0) close(master_fd_);
        if (slave_fd_ >= 0) close(slave_fd_);
        master_fd_ = slave_fd_ = -1;
        hung_up = true;
        hang_up_pending = false;
    };

    const char blank_sub[2] = {'A', 'A'};
    const auto filler = [&](char type) { return build(type, '!', blank_sub, "", 0, session_key); };

    // Pieces written lately, newest last: what a reset may find unread.
    struct Written {
        std::size_t size;
        bool has_block;
    };
    std::deque<Written> recent;
    constexpr std::size_t kRecentPieces = 1024;
    long plain_bytes = 0;  // bytes in plain_file
    if (plain_file != nullptr && std::fseek(plain_file, 0, SEEK_END) == 0) plain_bytes = std::ftell(plain_file);

    // Blocks whose frames the host had not read when it reset are purged
    // by it unseen; they leave the record (and the plaintext file) again.
    const auto forget_unread = [&] {
        long unread = unread_bytes();
        if (!out.empty()) unread -= static_cast<long>(out.front().written);
        int dropped = 0;
        while (unread > 0 && !recent.empty() && static_cast<long>(recent.back().size) <= unread) {
            unread -= static_cast<long>(recent.back().size);
            if (recent.back().has_block) ++dropped;
            recent.pop_back();
        }
        recent.clear();
        if (dropped == 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.resize(sent_.size() - std::min<std::size_t>(sent_.size(), static_cast<std::size_t>(dropped)));
        }
        if (plain_file != nullptr) {
            plain_bytes = std::max(0L, plain_bytes - 32L * dropped);
            std::fflush(plain_file);
            if (ftruncate(fileno(plain_file), plain_bytes) != 0) {
                // the file keeps the extra blocks; nothing else depends on it
            }
        }
    };

    const auto reset = [&] {
        if (!in_reset) {
            resets_.fetch_add(1);
            if (!hung_up && !hang_up_pending) forget_unread();
        }
        in_reset = true;
        last_break = now();
        out.clear();
        input.clear();
        stream_started = paused = silenced = false;
        rekeys_since_reset = 0;
        have_mac_tag = false;
        have_derived = false;
        std::memcpy(session_key, cfg.initial_session_key, 32);
    };

    const auto send_serial_frame = [&] {
        in_reset = false;
        if (cfg.hangup_at == Step::reset) return hang_up();
        if (cfg.silent_at == Step::reset) {
            silenced = true;
            return;
        }
        for (int i = 1; i < cfg.snf_late; ++i) queue(filler('X'), nullptr);
        char serial_text[16];
        base64_encode(cfg.serial, serial_text, kSerialBytes);
        queue(build('S', '!', blank_sub, serial_text, 16, session_key), nullptr);
    };

    const auto record_command = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(text);
    };
    const auto record_key = [&](std::vector<std::array<unsigned char, 32>>& keys, const unsigned char* key) {
        std::array<unsigned char, 32> copy;
        std::memcpy(copy.data(), key, 32);
        std::lock_guard<std::mutex> lock(mutex_);
        keys.push_back(copy);
    };

    // A "* L!" or "* K!" reply: a fresh device nonce (into `device_nonce`) as
    // payload, sub-code the nonce length, tagged under the key in force.
    const auto send_nonce_reply = [&](char letter, unsigned char* device_nonce) {
        nonce_gen.fill(device_nonce, kNonceBytes);
        char text[16];
        base64_encode(device_nonce, text, kNonceBytes);
        char sub[2];
        sub_code_of(kNonceBytes, sub);
        queue(build(letter, '!', sub, text, 16, session_key), nullptr);
    };

    const auto handle_command = [&](const std::string& cmd) {
        record_command(cmd);
        if (silenced) return;
        const char letter = cmd[0];
        if (letter == 'M') {
            std::memcpy(mac_tag, cmd.data() + 1, 8);
            have_mac_tag = true;
            if (cfg.hangup_at == Step::mac) return hang_up();
            if (cfg.silent_at == Step::mac) {
                silenced = true;
                return;
            }
            queue(build('M', '>', blank_sub, "", 0, session_key), nullptr);
            return;
        }
        unsigned char host_nonce[kNonceBytes + 3];
        if (base64_decode(host_nonce, cmd.data() + 1, 16) != kNonceBytes || cmd[17] != '.') return;
        if (letter == 'L') {
            if (!have_mac_tag) return;
            have_mac_tag = false;
            char expected[kMacCommandBytes];
            make_mac_command(cfg.serial, cfg.long_term_key, host_nonce, expected);
            if (std::memcmp(expected + 1, mac_tag, 8) != 0) return;  // stays silent
            if (cfg.hangup_at == Step::long_term) return hang_up();
            if (cfg.silent_at == Step::long_term) {
                silenced = true;
                return;
            }
            unsigned char device_nonce[kNonceBytes];
            send_nonce_reply('L', device_nonce);
            derive_key(cfg.serial, cfg.long_term_key, kPersonalisationLongTermRekey, device_nonce,
                       kNonceBytes, host_nonce, derived_long_term);
            record_key(derived_long_term_keys_, derived_long_term);
            have_derived = true;
            return;
        }
        // 'K'
        if (!have_derived) return;
        if (cfg.hangup_at == Step::session && rekeys_since_reset == 0) return hang_up();
        if (cfg.silent_at == Step::session && rekeys_since_reset == 0) {
            silenced = true;
            return;
        }
        if (cfg.hangup_at == Step::rekey && rekeys_since_reset > 0) return hang_up();
        if (cfg.silent_at == Step::rekey && rekeys_since_reset > 0) {
            silenced = true;
            return;
        }
        unsigned char device_nonce[kNonceBytes];
        send_nonce_reply('K', device_nonce);
        derive_key(cfg.serial, derived_long_term, kPersonalisationSessionRekey, device_nonce,
                   kNonceBytes, host_nonce, session_key);
        record_key(session_keys_, session_key);
        session_rekeys_.fetch_add(1);
        ++rekeys_since_reset;
        sequence = 0;
        last_sequence = 0;
        paused = false;
        if (!stream_started) {
            stream_started = true;
            stream_count = 0;
        }
        next_frame_due = now();
    };

    const auto on_byte = [&](unsigned char byte) {
        if (byte == 0x03) return reset();
        if (input.empty() && byte != 'M' && byte != 'L' && byte != 'K') return;  // not a command start
        input.push_back(static_cast<char>(byte));
        const std::size_t need = input[0] == 'M' ? kMacCommandBytes : kRekeyCommandBytes;
        if (input.size() == need) {
            const std::string cmd = input;
            input.clear();
            handle_command(cmd);
        }
    };

    // Makes the next entropy frame (and whatever a fault adds after it).
    const auto next_entropy = [&] {
        const long n = ++stream_count;
        if (cfg.hangup_at == Step::mid_frame && n == cfg.step_frames + 1) {
            // half a frame, then the line goes dead
            std::string f = filler('E');
            f.resize(32);
            queue(std::move(f), nullptr, true);
            return;
        }
        int seq = sequence;
        if (cfg.gap_at > 0 && n == cfg.gap_at) seq = static_cast<int>((seq + cfg.gap_size) % kSequenceSpan);
        if (cfg.repeat_at > 0 && n == cfg.repeat_at && n > 1) seq = last_sequence;
        char sub[2];
        sub_code_of(seq, sub);
        unsigned char plain[33];
        plain_gen.fill(plain, 32);
        const bool wrong_length = cfg.wrong_length_at > 0 && n == cfg.wrong_length_at;
        const bool bad_tag = cfg.bad_tag_every > 0 && n % cfg.bad_tag_every == 0;
        char payload[48];
        if (wrong_length) {
            plain[32] = static_cast<unsigned char>(n);
            base64_encode(plain, payload, 33);  // 44 characters, decodes to 33 bytes
        } else {
            unsigned char stream[32];
            entropy_keystream(cfg.serial, session_key, sub, stream);
            unsigned char cipher[32];
            for (int i = 0; i < 32; ++i) cipher[i] = static_cast<unsigned char>(plain[i] ^ stream[i]);
            base64_encode(cipher, payload, 32);
        }
        std::string f = build('E', '!', sub, payload, 44, session_key);
        if (bad_tag) f[54] = f[54] == 'A' ? 'B' : 'A';
        SentBlock block{};
        block.sequence = seq;
        std::memcpy(block.plaintext, plain, 32);
        queue(std::move(f), wrong_length || bad_tag ? nullptr : &block);
        last_sequence = seq;
        sequence = seq + 1;

        if (cfg.garbage_at > 0 && n == cfg.garbage_at) queue(std::string("GARBAGE"), nullptr);
        if (cfg.other_type_at > 0 && n == cfg.other_type_at) queue(filler('X'), nullptr);
        if (cfg.rekey_request_at > 0 && n == cfg.rekey_request_at) {
            queue(build('k', '!', blank_sub, "", 0, session_key), nullptr);
            paused = true;
        }
        if (sequence >= kSequenceSpan) paused = true;
        if (cfg.step_frames > 0 && n == cfg.step_frames) {
            if (cfg.silent_at == Step::streaming) silenced = true;
            if (cfg.hangup_at == Step::streaming) paused = true;  // hang up once this frame is out
        }
    };

    // The pty moves written bytes into the host's input queue a little
    // later, on a kernel worker; until the last write shows up there (or a
    // short while has passed) the count would be too low to go by.
    int settle_from = -1;
    Clock::time_point settle_deadline{};
    const auto host_keeps_up = [&] {
        const int unread = unread_bytes();
        if (settle_from >= 0) {
            if (unread == settle_from && now() < settle_deadline) return false;
            settle_from = -1;
        }
        return unread < kUnreadLimit;
    };

    const auto may_stream = [&] {
        return stream_started && !in_reset && !paused && !silenced && !hang_up_pending &&
               !(cfg.frame_limit >= 0 && stream_count >= cfg.frame_limit);
    };

    const auto frame_sent = [&](const Piece& piece) {
        recent.push_back(Written{piece.bytes.size(), piece.has_block});
        if (recent.size() > kRecentPieces) recent.pop_front();
        if (!piece.has_block) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(piece.block);
        }
        if (plain_file != nullptr) {
            std::fwrite(piece.block.plaintext, 1, 32, plain_file);
            std::fflush(plain_file);
            plain_bytes += 32;
        }
    };

    for (;;) {
        const Clock::time_point t = now();
        // Timed work: the Serial Number Frame and the next entropy frame.
        if (hang_up_pending) finish_hang_up();
        if (!hung_up) {
            if (in_reset && !hang_up_pending && t - last_break >= kResetQuiet) send_serial_frame();
            if (may_stream() && out.empty() && t >= next_frame_due && host_keeps_up()) {
                next_entropy();
                next_frame_due = (cfg.rate <= 0) ? t : std::max(next_frame_due + frame_period(), t - frame_period());
            }
            if (cfg.hangup_at == Step::streaming && stream_started && paused && out.empty() && !hang_up_pending &&
                cfg.step_frames > 0 && stream_count == cfg.step_frames)
                hang_up();
        }

        // Poll set and time limit.
        pollfd fds[2];
        fds[0] = pollfd{stop_pipe_[0], POLLIN, 0};
        nfds_t nfds = 1;
        Clock::time_point wake_at = Clock::time_point::max();
        if (!hung_up) {
            short events = POLLIN;
            if (!out.empty()) {
                if (out.front().due <= t) events |= POLLOUT;
                else wake_at = std::min(wake_at, out.front().due);
            }
            fds[1] = pollfd{master_fd_, events, 0};
            nfds = 2;
            if (in_reset) wake_at = std::min(wake_at, last_break + kResetQuiet);
            if (hang_up_pending) wake_at = std::min(wake_at, t + std::chrono::duration_cast<Clock::duration>(kBacklogRecheck));
            if (may_stream() && out.empty())
                wake_at = std::min(wake_at, std::max(next_frame_due, t + (host_keeps_up() ? Clock::duration::zero() : std::chrono::duration_cast<Clock::duration>(kBacklogRecheck))));
        }
        int timeout = -1;
        if (wake_at != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(wake_at - now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        }
        const int r = poll(fds, nfds, timeout);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if ((fds[0].revents & POLLIN) != 0) break;
        if (hung_up || nfds < 2) continue;

        if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
            hang_up();
            hang_up_deadline = now();
            finish_hang_up();
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            unsigned char buf[256];
            const ssize_t n = read(master_fd_, buf, sizeof buf);
            for (ssize_t i = 0; i < n && !hang_up_pending; ++i) on_byte(buf[i]);
        }
        const int unread_before = hung_up ? 0 : unread_bytes();
        bool wrote = false;
        while (!hung_up && !hang_up_pending && !out.empty() && out.front().due <= now()) {
            Piece& head = out.front();
            const ssize_t n = write(master_fd_, head.bytes.data() + head.written, head.bytes.size() - head.written);
            if (n < 0) break;  // EAGAIN: the pty is full, wait for POLLOUT
            wrote = true;
            head.written += static_cast<std::size_t>(n);
            if (head.written < head.bytes.size()) break;
            const Piece done = std::move(head);
            out.pop_front();
            frame_sent(done);
            if (done.hang_up_after) hang_up();
        }
        if (wrote) {
            settle_from = unread_before;
            settle_deadline = now() + std::chrono::duration_cast<Clock::duration>(kBacklogRecheck);
        }
    }
    if (plain_file != nullptr) std::fclose(plain_file);
}

}  // namespace emulator
