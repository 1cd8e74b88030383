// The device model: protocol state, replies and the entropy stream.
#include "device_model.h"

#include <algorithm>

namespace emulator::detail {
namespace {

using std::chrono::microseconds;

// Pieces and pause of the short-writes fault.
constexpr int kShortPiece = 7;
constexpr auto kShortPause = microseconds(300);
constexpr char kGarbage[] = "GARBAGE";   // 7 stray bytes after a frame
constexpr char kJunk[] = "junk!\r\n";    // 7 stray bytes ending in CR LF before a frame
// Lies inside the payload, so the frame's header stays intact and the damage shows as a frame one
// byte short.
constexpr int kDroppedByteAt = kFramePayloadAt + 10;
constexpr unsigned char kStuckByte = 0x5a;

}  // namespace

// Every condition is checked again before each frame, since next_entropy can itself pause, silence
// or end the stream and fills the queue. The room is reckoned from short-writes pieces, the case
// in which a frame takes the most entries.
void DeviceModel::stream(Clock::time_point now, int room) {
    for (int made = 0; made < room && may_stream() && now >= next_frame_due_ &&
                       out_.has_room(2 * kFrameBytes / kShortPiece + 8);
         ++made) {
        next_entropy();
        // Moves on by one period but never lags more than one period behind now, so a late caller
        // gets no long burst. With a 10 ms period, a frame due at 100 and now at 150, the due
        // times run 140, 150, 160: three frames go out instead of six. A rate of 0 or less leaves
        // the time at now, and only room and the queue limit the stream.
        next_frame_due_ = c_.rate <= 0 ? now : std::max(next_frame_due_ + period(), now - period());
    }
}

// Common to power_up and reset; in_reset_ is left to those two. Sequence and stream count are not
// touched because the first "K" restarts them.
void DeviceModel::clear_protocol() {
    input_length_ = 0;
    stream_started_ = paused_ = silenced_ = bad_tags_ = false;
    rekeys_since_reset_ = 0;
    highest_sequence_ = -1;
    have_mac_tag_ = have_derived_ = false;
    have_last_plain_ = false;
    if (line_event_ != LineEvent::replug) line_event_ = LineEvent::none;  // an unplug waits for no reset
    // Undoes every rekey, so the next Serial Number Frame is made under the initial key again.
    set_session_key(c_.initial_session_key);
}

// The one place that changes the session key. The raw key and both prepared contexts must change
// together: serial and nonce replies use the raw key, fillers and entropy frames the contexts.
void DeviceModel::set_session_key(const unsigned char* key32) {
    std::memcpy(session_key_, key32, kKeyBytes);
    keyed_context_init(&frame_mac_, c_.serial, session_key_, kPersonalisationFrameMac);
    keyed_context_init(&entropy_, c_.serial, session_key_, kPersonalisationEntropy);
}

// Rate is in frames per second: 50 gives 20 ms. Zero or less means unpaced and is caught before
// the division.
Clock::duration DeviceModel::period() const {
    if (c_.rate <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c_.rate));
}

// The flag makes on_input skip the rest of the bytes it was given. This acts at once, unlike
// line_event_, which waits until the queue has gone out.
void DeviceModel::hang_up() {
    hang_up_requested_ = true;
    hooks_.hang_up_now();
}

// Returns the frame's last piece, so the caller can attach to it what belongs to the complete
// frame. Under short writes 20 bytes become 7, 7 and 6, with a pause after the first two only.
Piece& DeviceModel::queue_frame(const char* frame, int size) {
    if (!faults_.short_writes()) return out_.push(frame, size);
    for (int at = 0;; at += kShortPiece) {
        Piece& p = out_.push(frame + at, std::min(kShortPiece, size - at));
        if (at + kShortPiece >= size) return p;
        p.pause_after = kShortPause;
    }
}

// A frame with an empty payload but a tag made under the current key. It bypasses the reply
// faults, which belong to handshake steps.
void DeviceModel::queue_filler(char type) {
    char frame[kFrameBytes];
    make_frame_prepared(type, '!', "AA", "", 0, frame_mac_, frame);
    queue_frame(frame);
}

// Junk can come before any form of the reply, but a dropped byte rules out the stall. The stall
// sends two halves, so kFrameBytes has to be even for them to make up the whole frame.
void DeviceModel::queue_reply(const char* frame, Step step) {
    if (faults_.junk_before_reply(step)) out_.push(kJunk, sizeof kJunk - 1);
    if (faults_.drop_byte_in_reply(step)) {
        char damaged[kFrameBytes];
        std::memcpy(damaged, frame, kDroppedByteAt);
        std::memcpy(damaged + kDroppedByteAt, frame + kDroppedByteAt + 1, kFrameBytes - kDroppedByteAt - 1);
        queue_frame(damaged, kFrameBytes - 1);
        return;
    }
    if (faults_.stall_in_reply(step)) {
        out_.push(frame, kFrameBytes / 2).pause_after = faults_.stall_time();
        out_.push(frame + kFrameBytes / 2, kFrameBytes / 2);
        return;
    }
    queue_frame(frame);
}

// Each break character restarts the quiet time, but only the first one counts as a new reset and
// session. Breaks at 0 and 20 ms put the serial frame at 50 ms. Clearing the queue keeps frames of
// the old stream from following the reset.
void DeviceModel::reset(Clock::time_point now) {
    if (!in_reset_) {
        hooks_.reset_started();
        ++session_;
    }
    in_reset_ = true;
    last_break_ = now;
    out_.clear();
    clear_protocol();
}

void DeviceModel::send_serial_frame() {
    // Cleared before the faults are asked, so tick does not come back here when one of them
    // returns early.
    in_reset_ = false;
    if (faults_.hang_up_at(Step::reset)) return hang_up();
    if (faults_.silent_at(Step::reset)) {
        silenced_ = true;
        return;
    }
    // The value is the position of the serial frame: 3 puts two fillers before it, 0 or 1 none.
    for (int i = 1; i < faults_.serial_frame_late(); ++i) queue_filler('X');
    char frame[kFrameBytes];
    make_serial_frame(c_.serial, session_key_, frame);
    queue_reply(frame, Step::reset);
}

// A break resets even in the middle of a command. Commands are recognised by length alone, so a
// line end after one is skipped as a byte that starts no command.
void DeviceModel::on_byte(unsigned char byte, Clock::time_point now) {
    if (byte == 0x03) return reset(now);
    if (input_length_ == 0 && byte != 'M' && byte != 'L' && byte != 'K') return;  // not a command start
    input_[input_length_++] = static_cast<char>(byte);
    const int need = input_[0] == 'M' ? kMacCommandBytes : kRekeyCommandBytes;
    if (input_length_ == need) {
        // Only the length is cleared; handle_command still reads the text from input_.
        input_length_ = 0;
        handle_command(now);
    }
}

// Hands the nonce back because the caller derives the new key from it. It must run before
// set_session_key, as the reply is tagged under the old key.
void DeviceModel::send_nonce_reply(char letter, unsigned char* device_nonce, Step step) {
    nonce_gen_.fill(device_nonce, kNonceBytes);
    char frame[kFrameBytes];
    make_nonce_reply_frame(letter, device_nonce, c_.serial, session_key_, frame);
    queue_reply(frame, step);
}

// Hanging up goes before silence. Silence lasts until clear_protocol, not just for this step.
bool DeviceModel::strikes_at(Step step) {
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

// The handshake runs "M", "L", "K". A command that is malformed or out of order gets no answer at
// all. The hook comes before the silence check, so commands are reported even while the device is
// mute.
void DeviceModel::handle_command(Clock::time_point now) {
    const char* cmd = input_;
    hooks_.command(cmd, cmd[0] == 'M' ? kMacCommandBytes : kRekeyCommandBytes);
    if (silenced_) return;
    const char letter = cmd[0];
    if (letter == 'M') {
        // Stored unchecked, because the tag covers the host nonce that arrives only with "L". The
        // reply therefore says nothing about whether it is right.
        std::memcpy(mac_tag_, cmd + 1, 8);
        have_mac_tag_ = true;
        if (strikes_at(Step::mac)) return;
        queue_filler_marked('M', '>', Step::mac);
        return;
    }
    unsigned char host_nonce[kNonceBytes + 3];
    if (base64_decode(host_nonce, cmd + 1, 16) != kNonceBytes || cmd[17] != '.') return;
    if (letter == 'L') {
        if (!have_mac_tag_) return;
        // Used up even if the check below fails: each "L" needs an "M" of its own.
        have_mac_tag_ = false;
        char expected[kMacCommandBytes];
        make_mac_command(c_.serial, c_.long_term_key, host_nonce, expected);
        if (std::memcmp(expected + 1, mac_tag_, 8) != 0) return;  // stays silent
        if (strikes_at(Step::long_term)) return;
        unsigned char device_nonce[kNonceBytes];
        send_nonce_reply('L', device_nonce, Step::long_term);
        derive_key(c_.serial, c_.long_term_key, kPersonalisationLongTermRekey, device_nonce, kNonceBytes,
                   host_nonce, derived_long_term_);
        hooks_.long_term_key(derived_long_term_);
        have_derived_ = true;
        return;
    }
    // 'K'
    if (!have_derived_) return;
    // have_derived_ stays set after a "K", so later rekeys need no new "M" and "L" until a reset.
    const Step step = rekeys_since_reset_ == 0 ? Step::session : Step::rekey;
    if (strikes_at(step)) return;
    if (rekeys_since_reset_ > 0 && faults_.take_ignored_rekey()) return;  // streams on as before
    unsigned char device_nonce[kNonceBytes];
    send_nonce_reply('K', device_nonce, step);
    unsigned char key[kKeyBytes];
    derive_key(c_.serial, derived_long_term_, kPersonalisationSessionRekey, device_nonce, kNonceBytes,
               host_nonce, key);
    set_session_key(key);
    secure_wipe(key, sizeof key);
    hooks_.session_key(session_key_);
    ++session_;
    ++rekeys_since_reset_;
    // A new key starts the numbers again at 0; highest_sequence_ goes to -1 so that frame 0 counts
    // as an advance.
    sequence_ = 0;
    last_sequence_ = 0;
    highest_sequence_ = -1;
    paused_ = false;
    have_last_plain_ = false;
    // The count runs on across rekeys, so the frame numbers given to the fault plan and the frame
    // limit span the whole stream since the reset.
    if (!stream_started_) {
        stream_started_ = true;
        stream_count_ = 0;
    }
    next_frame_due_ = now;
}

// Unlike queue_filler it takes the marker and goes through queue_reply, so the faults of the step
// apply.
void DeviceModel::queue_filler_marked(char type, char marker, Step step) {
    char frame[kFrameBytes];
    make_frame_prepared(type, marker, "AA", "", 0, frame_mac_, frame);
    queue_reply(frame, step);
}

// Picks the ordinary plaintext first and lets a fault change it afterwards. False means the bytes
// were left as they were, also when a repeat or replay has too little behind it.
bool DeviceModel::plaintext(long n, unsigned char* plain) {
    if (c_.chosen_plain.size() >= static_cast<std::size_t>(kFrameEntropyBytes)) {
        // Only whole blocks are used: 80 chosen bytes give offsets 0 and 32, then 0 again, and the
        // last 16 are never sent.
        if (chosen_at_ + kFrameEntropyBytes > c_.chosen_plain.size()) chosen_at_ = 0;
        std::memcpy(plain, c_.chosen_plain.data() + chosen_at_, kFrameEntropyBytes);
        chosen_at_ += kFrameEntropyBytes;
    } else {
        plain_gen_.fill(plain, kFrameEntropyBytes);
    }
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
        case FaultPlan::Plain::replay_loop: {
            // Capped at what the ring holds. With a length of 100 and 320 bytes sent, this frame
            // copies positions 220 to 251 and the next one starts at 252, so the output repeats
            // every 100 bytes.
            const long length = std::min(faults_.replay_loop_length(), kPlainHistory);
            if (plain_sent_ < length) return false;  // not that much sent yet
            for (int i = 0; i < kFrameEntropyBytes; ++i) {
                plain[i] = plain_history_[static_cast<std::size_t>((plain_sent_ + i - length) % kPlainHistory)];
            }
            return true;
        }
        case FaultPlan::Plain::masked:
            for (int i = 0; i < kFrameEntropyBytes; ++i) plain[i] &= faults_.mask();
            return true;
    }
    return false;
}

// Called after the faults, so the ring holds what was really sent and a replay loop goes on
// feeding on its own output.
void DeviceModel::remember_plain(const unsigned char* plain) {
    for (int i = 0; i < kFrameEntropyBytes; ++i, ++plain_sent_) {
        plain_history_[static_cast<std::size_t>(plain_sent_ % kPlainHistory)] = plain[i];
    }
}

void DeviceModel::next_entropy() {
    // Counted before anything else, so the first frame is number 1, and a frame cut off by a
    // hang-up counts too.
    const long n = ++stream_count_;
    if (faults_.hang_up_mid_frame(n)) {
        // half a frame, then the line goes dead
        char frame[kFrameBytes];
        make_frame_prepared('E', '!', "AA", "", 0, frame_mac_, frame);
        out_.push(frame, kFrameBytes / 2).hang_up_after = true;
        return;
    }
    if (const long back = faults_.replay_back(n); back > 0 && back < kReplayHistory) {
        out_.push(history_[(n - back) % kReplayHistory], kFrameBytes);  // a host drops it
    }
    int seq = sequence_;
    if (const long skip = faults_.sequence_skip(n); skip > 0)
        seq = static_cast<int>((seq + skip) % kFrameSequenceSpan);
    // A repeat overrides a skip.
    if (faults_.repeat_sequence(n)) seq = last_sequence_;

    unsigned char plain[kFrameEntropyBytes + 1];
    const bool shaped = plaintext(n, plain);
    std::memcpy(last_plain_, plain, kFrameEntropyBytes);
    have_last_plain_ = true;
    remember_plain(plain);

    char frame[kFrameBytes];
    const bool wrong_length = faults_.wrong_length(n);
    if (wrong_length) {
        char sub[2];
        encode_sub_code(seq, sub);
        // The extra byte makes the payload one too long. The tag is made over this text, so the
        // length is the frame's only defect.
        plain[kFrameEntropyBytes] = static_cast<unsigned char>(n);
        char text[kFramePayloadChars];
        base64_encode(plain, text, kFrameEntropyBytes + 1);  // 44 characters, decodes to 33 bytes
        make_frame_prepared('E', '!', sub, text, kFrameEntropyChars, frame_mac_, frame);
    } else {
        make_entropy_frame_prepared(seq, plain, frame_mac_, entropy_, frame);
    }
    const bool bad_tag = bad_tags_ || faults_.bad_tag(n);
    // The replacement always differs from the character it replaces: "A" becomes "B", anything
    // else "A".
    if (bad_tag) frame[kFrameTagAt] = frame[kFrameTagAt] == 'A' ? 'B' : 'A';

    if (faults_.junk_before(n)) out_.push(kJunk, sizeof kJunk - 1);
    const bool dropped = faults_.drop_byte(n);
    Piece* last = nullptr;
    if (dropped) {
        // The ranges overlap, hence memmove. The frame is altered in place, so the history below
        // keeps the damaged form.
        std::memmove(frame + kDroppedByteAt, frame + kDroppedByteAt + 1,
                     static_cast<std::size_t>(kFrameBytes - kDroppedByteAt - 1));
        last = &queue_frame(frame, kFrameBytes - 1);
    } else if (faults_.stall(n)) {
        out_.push(frame, kFrameBytes / 2).pause_after = faults_.stall_time();
        last = &out_.push(frame + kFrameBytes / 2, kFrameBytes / 2);
    } else {
        last = &queue_frame(frame);
    }
    std::memcpy(history_[n % kReplayHistory], frame, kFrameBytes);
    // A host takes a frame only if its number is after the last it took.
    const bool goes_back = seq <= highest_sequence_;
    // A frame of wrong length still raises the mark, as its tag is right, but it gets no block
    // below.
    if (!(bad_tag || dropped || goes_back)) highest_sequence_ = seq;
    if (!(wrong_length || bad_tag || dropped || goes_back)) {
        // Only a frame that a host can take carries its plaintext, on its last piece. Shaped
        // plaintext is included and marked faulty.
        last->has_block = true;
        last->block.sequence = seq;
        std::memcpy(last->block.plaintext, plain, kFrameEntropyBytes);
        last->block.faulty = shaped;
        last->block.session = session_;
    }
    secure_wipe(plain, sizeof plain);
    last_sequence_ = seq;
    // Follows the number really sent. With 8 next, a skip of 3 sends 11 and goes on at 12; a
    // repeat sends 7 again and goes on at 8.
    sequence_ = seq + 1;

    if (faults_.garbage_after(n)) out_.push(kGarbage, sizeof kGarbage - 1);
    if (faults_.other_type_after(n)) queue_filler('X');
    if (faults_.rekey_request_after(n)) {
        queue_filler('k');
        // No more entropy until a "K" is answered, which clears paused_.
        paused_ = true;
    }
    // The numbers of this key are used up; the stream waits for a rekey rather than wrapping.
    if (sequence_ >= kFrameSequenceSpan) paused_ = true;
    if (faults_.silent_after_step(n) || faults_.take_silence(n)) silenced_ = true;
    if (faults_.take_bad_tags(n)) bad_tags_ = true;
    // Takes effect once the queue has gone out, so this frame is still delivered; may_stream holds
    // back further ones. A replug set on the next line wins over a hang-up.
    if (faults_.hang_up_after_step(n)) line_event_ = LineEvent::hang_up;
    if (faults_.take_replug(n)) line_event_ = LineEvent::replug;
}

}  // namespace emulator::detail
