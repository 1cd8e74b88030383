// The device's side of the protocol, served on a pseudo-terminal.
//
// Four parts, driven by one serving thread:
// - FaultPlan: which configured fault strikes at which entropy frame or step;
// - OutputQueue: the bytes waiting to be written, in pieces, paced;
// - DeviceModel: the protocol state (reset, Serial Number Frame, the "M",
//   "L" and "K" answers, the entropy stream and the keys), which turns input
//   bytes and time into queued pieces;
// - Runner: the port (pty and stable name) and the poll loop over the pty
//   master and a stop pipe. It writes the queue without ever blocking, so it
//   always sees the next break character, and keeps the host's unread
//   backlog short so that a reply to a command is never far behind the
//   stream.
#include "emulator.h"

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
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace emulator {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Quiet time after the last break character before the Serial Number Frame.
constexpr auto kResetQuiet = milliseconds(30);
// Pieces and pause of the short-writes fault.
constexpr int kShortPiece = 7;
constexpr auto kShortPause = microseconds(300);
// Entropy frames are made only while the host has fewer unread bytes than
// this, so that a reply to a command comes well within the 49 frames a host
// examines.
constexpr int kUnreadLimit = 16 * kFrameBytes;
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

constexpr char kGarbage[] = "GARBAGE";   // 7 stray bytes after a frame
constexpr char kJunk[] = "junk!\r\n";    // 7 stray bytes ending in CR LF before a frame
constexpr int kDroppedByteAt = kFramePayloadAt + 10;
constexpr unsigned char kStuckByte = 0x5a;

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
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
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

// ---- Fault plan ----------------------------------------------------------------

// Answers "does this fault strike here?" for entropy frame n (counted from 1
// since the stream started) or a protocol step. The once-in-a-life faults
// are used up when they strike.
class FaultPlan {
public:
    explicit FaultPlan(const Config& config) : c_(config) {}

    enum class Plain { random, stuck, repeat, biased };

    bool bad_tag(long n) const { return c_.bad_tag_every > 0 && n % c_.bad_tag_every == 0; }
    long sequence_skip(long n) const { return at(c_.gap_at, n) ? c_.gap_size : 0; }
    bool repeat_sequence(long n) const { return at(c_.repeat_at, n) && n > 1; }
    bool wrong_length(long n) const { return at(c_.wrong_length_at, n); }
    bool drop_byte(long n) const { return at(c_.drop_byte_at, n); }
    bool junk_before(long n) const { return at(c_.junk_at, n); }
    bool stall(long n) const { return at(c_.stall_at, n); }
    auto stall_time() const { return milliseconds(c_.stall_ms); }
    bool garbage_after(long n) const { return at(c_.garbage_at, n); }
    bool other_type_after(long n) const { return at(c_.other_type_at, n); }
    bool rekey_request_after(long n) const { return at(c_.rekey_request_at, n); }
    bool short_writes() const { return c_.short_writes; }
    int serial_frame_late() const { return c_.snf_late; }
    double bias() const { return c_.bias_p; }

    Plain plaintext(long n) const {
        if (from(c_.stuck_at, n)) return Plain::stuck;
        if (at(c_.repeat_block_at, n) && n > 1) return Plain::repeat;
        if (from(c_.bias_at, n)) return Plain::biased;
        return Plain::random;
    }

    bool silent_at(Step step) const { return c_.silent_at == step; }
    bool hang_up_at(Step step) const { return c_.hangup_at == step; }
    bool hang_up_mid_frame(long n) const {
        return c_.hangup_at == Step::mid_frame && n == c_.step_frames + 1;
    }
    // After frame n: the streaming step of the silence and hang-up faults.
    bool silent_after_step(long n) const { return c_.silent_at == Step::streaming && step_after(n); }
    bool hang_up_after_step(long n) const { return c_.hangup_at == Step::streaming && step_after(n); }

    bool take_replug(long n) { return take(replug_used_, at(c_.replug_at, n)); }
    bool take_silence(long n) { return take(silence_used_, at(c_.silent_after, n)); }
    bool take_ignored_rekey() { return take(rekey_ignored_, c_.ignore_k_once); }

private:
    static bool at(long setting, long n) { return setting > 0 && n == setting; }
    static bool from(long setting, long n) { return setting > 0 && n >= setting; }
    bool step_after(long n) const { return c_.step_frames > 0 && n == c_.step_frames; }
    static bool take(bool& used, bool strikes) {
        if (used || !strikes) return false;
        used = true;
        return true;
    }

    const Config& c_;
    bool replug_used_ = false;
    bool silence_used_ = false;
    bool rekey_ignored_ = false;
};

// ---- Output queue --------------------------------------------------------------

// A piece of output: at most one frame's bytes, what to do once its last
// byte is out, and how long the line stays quiet after it.
struct Piece {
    unsigned char bytes[kFrameBytes];
    int size;
    int written;
    Clock::duration pause_after;
    bool has_block;
    SentBlock block;
    bool hang_up_after;
};

// A fixed ring of pieces, allocated once. Pieces that follow each other
// without a pause go out in one write.
class OutputQueue {
public:
    static constexpr std::size_t kCapacity = 1024;

    OutputQueue() : ring_(kCapacity) {}

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Room for `pieces` more pieces.
    bool has_room(std::size_t pieces) const { return count_ + pieces <= kCapacity; }
    void clear() { head_ = count_ = 0; }
    Clock::time_point due() const { return due_; }
    bool ready(Clock::time_point now) const { return count_ > 0 && now >= due_; }
    const Piece& front() const { return ring_[head_]; }
    Piece& back() { return ring_[(head_ + count_ - 1) % kCapacity]; }

    // Appends `size` (1..64) bytes as a new piece; the caller may set the
    // piece's other fields through back().
    Piece& push(const void* bytes, int size) {
        if (count_ == 0) due_ = Clock::time_point::min();
        Piece& p = ring_[(head_ + count_) % kCapacity];
        ++count_;
        std::memcpy(p.bytes, bytes, static_cast<std::size_t>(size));
        p.size = size;
        p.written = 0;
        p.pause_after = Clock::duration::zero();
        p.has_block = false;
        p.hang_up_after = false;
        return p;
    }

    // Writes what is due with one writev. The blocks of the pieces in the
    // write are announced first (`announce(piece)` for each), so that the
    // record never lags behind what the host can read; `withdraw(count)`
    // takes back the last `count` of them when the write fell short.
    // `done(piece)` runs for every piece whose last byte went out, before it
    // leaves the queue; it returns false to stop (the queue may have been
    // cleared by then). Returns the bytes written, 0 when the pty is full,
    // -1 on an error.
    template <class Announce, class Withdraw, class Done>
    long write_to(int fd, Clock::time_point now, Announce&& announce, Withdraw&& withdraw, Done&& done) {
        if (!ready(now)) return 0;
        iovec parts[64];
        int count = 0;
        int announced = 0;
        for (std::size_t i = 0; i < count_ && count < 64; ++i) {
            Piece& p = ring_[(head_ + i) % kCapacity];
            parts[count].iov_base = p.bytes + p.written;
            parts[count].iov_len = static_cast<std::size_t>(p.size - p.written);
            ++count;
            if (p.has_block) {
                announce(static_cast<const Piece&>(p));
                ++announced;
            }
            if (p.pause_after > Clock::duration::zero() || p.hang_up_after) break;
        }
        const ssize_t n = writev(fd, parts, count);
        if (n < 0) {
            withdraw(announced);
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        }
        long left = n;
        while (left > 0 && count_ > 0) {
            Piece& p = ring_[head_];
            const long take = std::min<long>(left, p.size - p.written);
            p.written += static_cast<int>(take);
            left -= take;
            if (p.written < p.size) break;
            if (p.has_block) --announced;
            const Clock::duration pause = p.pause_after;
            if (!done(static_cast<const Piece&>(p))) return n;
            if (count_ == 0) return n;
            head_ = (head_ + 1) % kCapacity;
            --count_;
            if (pause > Clock::duration::zero()) due_ = Clock::now() + pause;
        }
        withdraw(announced);
        return n;
    }

private:
    std::vector<Piece> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    Clock::time_point due_ = Clock::time_point::min();
};

// ---- Device model --------------------------------------------------------------

// What the device model tells the serving loop and the record.
class Hooks {
public:
    virtual void reset_started() = 0;  // first break character of a reset
    virtual void command(const char* text, std::size_t length) = 0;
    virtual void long_term_key(const unsigned char* key32) = 0;
    virtual void session_key(const unsigned char* key32) = 0;
    virtual void hang_up_now() = 0;    // the line goes dead, queued output is dropped

protected:
    ~Hooks() = default;
};

class DeviceModel {
public:
    // What the line does once the queue has gone out.
    enum class LineEvent { none, hang_up, replug };

    DeviceModel(const Config& config, FaultPlan& faults, OutputQueue& out, Hooks& hooks)
        : c_(config), faults_(faults), out_(out), hooks_(hooks), plain_gen_(config.seed),
          nonce_gen_(config.seed ^ 0x6e6f6e6365ULL) {}
    ~DeviceModel() {
        secure_wipe(session_key_, sizeof session_key_);
        secure_wipe(derived_long_term_, sizeof derived_long_term_);
        secure_wipe(&frame_mac_, sizeof frame_mac_);
        secure_wipe(&entropy_, sizeof entropy_);
    }

    // State as after power-up: initial session key, waiting for the reset.
    void power_up(bool fresh_session) {
        if (fresh_session) ++session_;
        in_reset_ = false;
        clear_protocol();
    }

    void on_input(const unsigned char* bytes, std::size_t count, Clock::time_point now) {
        for (std::size_t i = 0; i < count && !hang_up_requested_; ++i) on_byte(bytes[i], now);
        hang_up_requested_ = false;
    }

    // Timed work: the Serial Number Frame once the reset has gone quiet.
    void tick(Clock::time_point now) {
        if (in_reset_ && now - last_break_ >= kResetQuiet) send_serial_frame();
    }
    bool waiting_for_quiet() const { return in_reset_; }
    Clock::time_point quiet_at() const { return last_break_ + kResetQuiet; }

    bool may_stream() const {
        return stream_started_ && !in_reset_ && !paused_ && !silenced_ && line_event_ == LineEvent::none &&
               !(c_.frame_limit >= 0 && stream_count_ >= c_.frame_limit);
    }
    Clock::time_point next_frame_due() const { return next_frame_due_; }

    // Queues up to `room` entropy frames that are due by `now`.
    void stream(Clock::time_point now, int room) {
        for (int made = 0; made < room && may_stream() && now >= next_frame_due_ &&
                           out_.has_room(2 * kFrameBytes / kShortPiece + 8);
             ++made) {
            next_entropy();
            next_frame_due_ = c_.rate <= 0 ? now : std::max(next_frame_due_ + period(), now - period());
        }
    }

    bool line_event_pending() const { return line_event_ != LineEvent::none; }
    LineEvent take_line_event() {
        const LineEvent e = line_event_;
        line_event_ = LineEvent::none;
        return e;
    }

private:
    void clear_protocol() {
        input_length_ = 0;
        stream_started_ = paused_ = silenced_ = false;
        rekeys_since_reset_ = 0;
        have_mac_tag_ = have_derived_ = false;
        have_last_plain_ = false;
        if (line_event_ != LineEvent::replug) line_event_ = LineEvent::none;  // an unplug waits for no reset
        set_session_key(c_.initial_session_key);
    }

    void set_session_key(const unsigned char* key32) {
        std::memcpy(session_key_, key32, kKeyBytes);
        keyed_context_init(&frame_mac_, c_.serial, session_key_, kPersonalisationFrameMac);
        keyed_context_init(&entropy_, c_.serial, session_key_, kPersonalisationEntropy);
    }

    Clock::duration period() const {
        if (c_.rate <= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c_.rate));
    }

    void hang_up() {
        hang_up_requested_ = true;
        hooks_.hang_up_now();
    }

    // Queues a whole frame, in small pieces under the short-writes fault.
    Piece& queue_frame(const char* frame, int size = kFrameBytes) {
        if (!faults_.short_writes()) return out_.push(frame, size);
        for (int at = 0;; at += kShortPiece) {
            Piece& p = out_.push(frame + at, std::min(kShortPiece, size - at));
            if (at + kShortPiece >= size) return p;
            p.pause_after = kShortPause;
        }
    }

    void queue_filler(char type) {
        char frame[kFrameBytes];
        make_frame_prepared(type, '!', "AA", "", 0, frame_mac_, frame);
        queue_frame(frame);
    }

    void reset(Clock::time_point now) {
        if (!in_reset_) {
            hooks_.reset_started();
            ++session_;
        }
        in_reset_ = true;
        last_break_ = now;
        out_.clear();
        clear_protocol();
    }

    void send_serial_frame() {
        in_reset_ = false;
        if (faults_.hang_up_at(Step::reset)) return hang_up();
        if (faults_.silent_at(Step::reset)) {
            silenced_ = true;
            return;
        }
        for (int i = 1; i < faults_.serial_frame_late(); ++i) queue_filler('X');
        char frame[kFrameBytes];
        make_serial_frame(c_.serial, session_key_, frame);
        queue_frame(frame);
    }

    void on_byte(unsigned char byte, Clock::time_point now) {
        if (byte == 0x03) return reset(now);
        if (input_length_ == 0 && byte != 'M' && byte != 'L' && byte != 'K') return;  // not a command start
        input_[input_length_++] = static_cast<char>(byte);
        const int need = input_[0] == 'M' ? kMacCommandBytes : kRekeyCommandBytes;
        if (input_length_ == need) {
            input_length_ = 0;
            handle_command(now);
        }
    }

    // A "* L!" or "* K!" reply with a fresh device nonce, tagged under the
    // key in force.
    void send_nonce_reply(char letter, unsigned char* device_nonce) {
        nonce_gen_.fill(device_nonce, kNonceBytes);
        char frame[kFrameBytes];
        make_nonce_reply_frame(letter, device_nonce, c_.serial, session_key_, frame);
        queue_frame(frame);
    }

    // True when the fault of `step` struck (the caller stops there).
    bool strikes_at(Step step) {
        if (faults_.hang_up_at(step)) {
            hang_up();
            return true;
        }
        if (faults_.silent_at(step)) {
            silenced_ = true;
            return true;
        }
        return false;
    }

    void handle_command(Clock::time_point now) {
        const char* cmd = input_;
        hooks_.command(cmd, cmd[0] == 'M' ? kMacCommandBytes : kRekeyCommandBytes);
        if (silenced_) return;
        const char letter = cmd[0];
        if (letter == 'M') {
            std::memcpy(mac_tag_, cmd + 1, 8);
            have_mac_tag_ = true;
            if (strikes_at(Step::mac)) return;
            queue_filler_marked('M', '>');
            return;
        }
        unsigned char host_nonce[kNonceBytes + 3];
        if (base64_decode(host_nonce, cmd + 1, 16) != kNonceBytes || cmd[17] != '.') return;
        if (letter == 'L') {
            if (!have_mac_tag_) return;
            have_mac_tag_ = false;
            char expected[kMacCommandBytes];
            make_mac_command(c_.serial, c_.long_term_key, host_nonce, expected);
            if (std::memcmp(expected + 1, mac_tag_, 8) != 0) return;  // stays silent
            if (strikes_at(Step::long_term)) return;
            unsigned char device_nonce[kNonceBytes];
            send_nonce_reply('L', device_nonce);
            derive_key(c_.serial, c_.long_term_key, kPersonalisationLongTermRekey, device_nonce, kNonceBytes,
                       host_nonce, derived_long_term_);
            hooks_.long_term_key(derived_long_term_);
            have_derived_ = true;
            return;
        }
        // 'K'
        if (!have_derived_) return;
        if (strikes_at(rekeys_since_reset_ == 0 ? Step::session : Step::rekey)) return;
        if (rekeys_since_reset_ > 0 && faults_.take_ignored_rekey()) return;  // streams on as before
        unsigned char device_nonce[kNonceBytes];
        send_nonce_reply('K', device_nonce);
        unsigned char key[kKeyBytes];
        derive_key(c_.serial, derived_long_term_, kPersonalisationSessionRekey, device_nonce, kNonceBytes,
                   host_nonce, key);
        set_session_key(key);
        secure_wipe(key, sizeof key);
        hooks_.session_key(session_key_);
        ++session_;
        ++rekeys_since_reset_;
        sequence_ = 0;
        last_sequence_ = 0;
        paused_ = false;
        have_last_plain_ = false;
        if (!stream_started_) {
            stream_started_ = true;
            stream_count_ = 0;
        }
        next_frame_due_ = now;
    }

    void queue_filler_marked(char type, char marker) {
        char frame[kFrameBytes];
        make_frame_prepared(type, marker, "AA", "", 0, frame_mac_, frame);
        queue_frame(frame);
    }

    // The plaintext of frame n, shaped by a health fault; true when shaped.
    bool plaintext(long n, unsigned char* plain) {
        plain_gen_.fill(plain, kFrameEntropyBytes);
        switch (faults_.plaintext(n)) {
            case FaultPlan::Plain::random:
                return false;
            case FaultPlan::Plain::stuck:
                std::memset(plain, kStuckByte, kFrameEntropyBytes);
                return true;
            case FaultPlan::Plain::repeat:
                if (!have_last_plain_) return false;
                std::memcpy(plain, last_plain_, kFrameEntropyBytes);
                return true;
            case FaultPlan::Plain::biased:
                for (int i = 0; i < kFrameEntropyBytes; ++i) {
                    if (plain_gen_.unit() < faults_.bias()) plain[i] = 0;
                }
                return true;
        }
        return false;
    }

    // Makes the next entropy frame (and whatever a fault adds around it).
    void next_entropy() {
        const long n = ++stream_count_;
        if (faults_.hang_up_mid_frame(n)) {
            // half a frame, then the line goes dead
            char frame[kFrameBytes];
            make_frame_prepared('E', '!', "AA", "", 0, frame_mac_, frame);
            out_.push(frame, kFrameBytes / 2).hang_up_after = true;
            return;
        }
        int seq = sequence_;
        if (const long skip = faults_.sequence_skip(n); skip > 0)
            seq = static_cast<int>((seq + skip) % kFrameSequenceSpan);
        if (faults_.repeat_sequence(n)) seq = last_sequence_;

        unsigned char plain[kFrameEntropyBytes + 1];
        const bool shaped = plaintext(n, plain);
        std::memcpy(last_plain_, plain, kFrameEntropyBytes);
        have_last_plain_ = true;

        char frame[kFrameBytes];
        const bool wrong_length = faults_.wrong_length(n);
        if (wrong_length) {
            char sub[2];
            encode_sub_code(seq, sub);
            plain[kFrameEntropyBytes] = static_cast<unsigned char>(n);
            char text[kFramePayloadChars];
            base64_encode(plain, text, kFrameEntropyBytes + 1);  // 44 characters, decodes to 33 bytes
            make_frame_prepared('E', '!', sub, text, kFrameEntropyChars, frame_mac_, frame);
        } else {
            make_entropy_frame_prepared(seq, plain, frame_mac_, entropy_, frame);
        }
        const bool bad_tag = faults_.bad_tag(n);
        if (bad_tag) frame[kFrameTagAt] = frame[kFrameTagAt] == 'A' ? 'B' : 'A';

        if (faults_.junk_before(n)) out_.push(kJunk, sizeof kJunk - 1);
        const bool dropped = faults_.drop_byte(n);
        Piece* last = nullptr;
        if (dropped) {
            std::memmove(frame + kDroppedByteAt, frame + kDroppedByteAt + 1,
                         static_cast<std::size_t>(kFrameBytes - kDroppedByteAt - 1));
            last = &queue_frame(frame, kFrameBytes - 1);
        } else if (faults_.stall(n)) {
            out_.push(frame, kFrameBytes / 2).pause_after = faults_.stall_time();
            last = &out_.push(frame + kFrameBytes / 2, kFrameBytes / 2);
        } else {
            last = &queue_frame(frame);
        }
        if (!(wrong_length || bad_tag || dropped)) {
            last->has_block = true;
            last->block.sequence = seq;
            std::memcpy(last->block.plaintext, plain, kFrameEntropyBytes);
            last->block.faulty = shaped;
            last->block.session = session_;
        }
        secure_wipe(plain, sizeof plain);
        last_sequence_ = seq;
        sequence_ = seq + 1;

        if (faults_.garbage_after(n)) out_.push(kGarbage, sizeof kGarbage - 1);
        if (faults_.other_type_after(n)) queue_filler('X');
        if (faults_.rekey_request_after(n)) {
            queue_filler('k');
            paused_ = true;
        }
        if (sequence_ >= kFrameSequenceSpan) paused_ = true;
        if (faults_.silent_after_step(n) || faults_.take_silence(n)) silenced_ = true;
        if (faults_.hang_up_after_step(n)) line_event_ = LineEvent::hang_up;
        if (faults_.take_replug(n)) line_event_ = LineEvent::replug;
    }

    const Config& c_;
    FaultPlan& faults_;
    OutputQueue& out_;
    Hooks& hooks_;
    Generator plain_gen_;
    Generator nonce_gen_;

    unsigned char session_key_[kKeyBytes] = {};
    Skein256State frame_mac_{};  // prepared for the serial and session key
    Skein256State entropy_{};
    unsigned char derived_long_term_[kKeyBytes] = {};
    bool have_derived_ = false;
    char mac_tag_[8] = {};
    bool have_mac_tag_ = false;
    bool stream_started_ = false;  // the first "K" since the reset has been answered
    int rekeys_since_reset_ = 0;
    bool paused_ = false;          // waiting for "K" (sequence used up or "k" sent)
    bool silenced_ = false;        // nothing more until the next reset
    bool in_reset_ = false;        // break characters seen, Serial Number Frame not yet sent
    bool hang_up_requested_ = false;
    LineEvent line_event_ = LineEvent::none;
    Clock::time_point last_break_{};
    int sequence_ = 0;             // next sequence number
    int last_sequence_ = 0;
    long stream_count_ = 0;        // entropy frames since the stream started
    unsigned char last_plain_[kFrameEntropyBytes] = {};
    bool have_last_plain_ = false;
    int session_ = 0;
    Clock::time_point next_frame_due_{};
    char input_[kRekeyCommandBytes] = {};
    int input_length_ = 0;
};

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

// Stable names: /dev/shm/vk and random characters of [a-z0-9], short enough
// for the host's port names of at most 9 characters ("shm/vkXXX"). While the
// device is away the link points at a path that never exists, so that the
// name stays reserved but opening it fails as for an absent port.
constexpr char kLinkStem[] = "/dev/shm/vk";
constexpr int kLinkRandomChars = 3;
constexpr char kUnplugged[] = "/dev/shm/.vornak-unplugged/none";

// Reserves a free stable name (the link is created pointing nowhere);
// empty when /dev/shm takes no link.
std::string reserve_link_path() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = kLinkStem;
        for (int i = 0; i < kLinkRandomChars; ++i) path += kChars[source() % 36];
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
            measured_ = -1;
            if (hang_up_pending_) finish_hang_up(now);
            if (dead_ && replug_due_ && now >= *replug_due_) replug();
            if (link_due_ && now >= *link_due_) {
                link_due_.reset();
                if (!dead_) point_link(e_.link_path_, e_.slave_path_);
            }
            bool backlog_full = false;
            if (!dead_ && !hang_up_pending_) {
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
            }

            // Poll set and time limit.
            pollfd fds[2];
            fds[0] = pollfd{e_.stop_pipe_[0], POLLIN, 0};
            nfds_t nfds = 1;
            Clock::time_point wake_at = Clock::time_point::max();
            const auto wake = [&](Clock::time_point t) { wake_at = std::min(wake_at, t); };
            if (replug_due_) wake(*replug_due_);
            if (link_due_) wake(*link_due_);
            if (!dead_) {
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
            }
            timespec timeout{};
            timespec* limit = nullptr;
            if (wake_at != Clock::time_point::max()) {
                const auto left = std::max<Clock::duration>(wake_at - Clock::now(), Clock::duration::zero());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
                timeout.tv_nsec = static_cast<long>(ns % 1000000000);
                limit = &timeout;
            }
            const int r = ppoll(fds, nfds, limit, nullptr);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) break;
            if (dead_ || nfds < 2) continue;

            if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
                begin_hang_up(false);
                hang_up_deadline_ = Clock::now();
                finish_hang_up(Clock::now());
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                unsigned char buf[256];
                const ssize_t n = read(e_.master_fd_, buf, sizeof buf);
                if (n > 0 && !hang_up_pending_) model_.on_input(buf, static_cast<std::size_t>(n), Clock::now());
            }
            if (!hang_up_pending_ && out_.ready(Clock::now())) write_out(Clock::now());
        }
    }

    int unread_bytes() const {
        int unread = 0;
        if (e_.slave_fd_ < 0 || ioctl(e_.slave_fd_, FIONREAD, &unread) != 0) return 0;
        return unread;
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
        if (backlog >= kUnreadLimit) return 0;
        return std::max(1, static_cast<int>((kUnreadLimit - backlog) / kFrameBytes));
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
        if (n > 0) {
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
        if (!open_pty(e_.master_fd_, e_.slave_fd_, e_.slave_path_)) {
            replug_due_ = Clock::now() + milliseconds(100);  // try again shortly
            return;
        }
        replug_due_.reset();
        dead_ = false;
        out_.clear();
        model_.power_up(true);
        if (!link_due_) point_link(e_.link_path_, e_.slave_path_);
        e_.replugs_.fetch_add(1);
    }

    // Hooks of the device model.
    void reset_started() override {
        e_.resets_.fetch_add(1);
        if (!dead_ && !hang_up_pending_) forget_unread();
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
    if (!open_pty(master_fd_, slave_fd_, slave_path_)) return false;
    if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_fd(master_fd_);
        close_fd(slave_fd_);
        return false;
    }
    port_name_ = slave_path_.substr(5);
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
