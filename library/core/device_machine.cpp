// The per-device state machine (see device_machine.h). The frame waits of
// the handshakes follow the 49-frame rule (the 50th frame is echoed, not
// examined) and bound each frame by the read time limit, a deadline of the
// machine that the loop watches.
#include "core/device_machine.h"

#include <cstdio>
#include <cstring>

#include "core/backoff.h"

namespace {

constexpr int kDeviceNonceRoom = 36;  // 48 base64 characters decode to at most 36 bytes
// Base64 packs 3 bytes into 4 characters: 16 characters of serial decode to 12 bytes, and 44 of
// key to 32 when the last one is padding.
constexpr int kSerialTextLength = 16;
constexpr int kKeyTextLength = 44;

// The phases in which a handshake reply is outstanding. window_done and on_port_failed use this to
// tell a frame wait, which has a frame limit and messages of its own, from streaming, resetting,
// backoff and lost.
bool awaiting(Phase phase) {
    return phase == Phase::await_serial || phase == Phase::await_mac_ack ||
           phase == Phase::await_long_term_ack || phase == Phase::await_session_ack;
}

// The default stands for await_session_ack: frame_wait_step is entered only while awaiting()
// holds, so no other phase gets here. A new waiting phase needs a case of its own here, in
// awaiting() and in missing_message.
const char* awaited_opening(Phase phase) {
    switch (phase) {
        case Phase::await_serial: return kOpeningSerial;
        case Phase::await_mac_ack: return kOpeningMacAck;
        case Phase::await_long_term_ack: return kOpeningLongTermAck;
        default: return kOpeningSessionAck;
    }
}

const char* missing_message(Phase phase) {
    switch (phase) {
        case Phase::await_serial: return "Failed to retrieve Serial Number Frame";
        case Phase::await_mac_ack: return "Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame";
        case Phase::await_long_term_ack: return "Failed to retrieve Long-Term-Rekey Acknowledge Frame";
        default: return "Failed to retrieve Session Re-key Frame";
    }
}

// Returns the decoded length, which the callers pass on to derive_key as the length of the nonce.
// The buffer must have room for kDeviceNonceRoom bytes, since the whole payload is decoded.
int decode_device_nonce(const unsigned char* frame64, unsigned char* nonce36) {
    return base64_decode(nonce36, FrameView(frame64).payload(), kFramePayloadChars);
}

}  // namespace

// ---- Occupants ---------------------------------------------------------------

void DeviceMachine::begin(const char* port_name, Purpose purpose, const MachineSettings& settings,
                          LogRecords& log) {
    // The previous occupant's secrets go before any field is set anew. holds_ is raised after
    // that: wipe() lowers it, and with it left false the next wipe would return early and leave
    // this occupant's keys in memory.
    wipe();
    holds_ = true;
    std::memset(port_name_, 0, sizeof port_name_);
    std::strncpy(port_name_, port_name, kMaxPortNameLength);
    // Settings and log are kept as pointers, not copied, so both must outlive the time this
    // machine spends with the occupant.
    settings_ = &settings;
    log_ = &log;
    stats_ = DeviceStats{};
    stats_.state = VNAK_DEVICE_STARTING;
    purpose_ = purpose;
    key_list_index_ = -1;
    // Nothing runs until on_opened: with the port marked closed on_bytes takes no bytes, and a
    // deadline of 0 is what the machine leaves when it is waiting for nothing.
    phase_ = Phase::lost;
    port_open_ = false;
    connected_ = false;
    rekeying_ = false;
    attempt_ = 0;
    deadline_ms_ = 0;
    quarantined_ = false;
}

void DeviceMachine::wipe() {
    // A machine not begun since its last wipe holds nothing (and its health
    // tests are as new): the wipe of a table's free slots costs nothing.
    if (!holds_) return;
    holds_ = false;
    secure_wipe(long_term_key_, sizeof long_term_key_);
    secure_wipe(derived_long_term_key_, sizeof derived_long_term_key_);
    secure_wipe(host_nonce_, sizeof host_nonce_);
    secure_wipe(released_, sizeof released_);
    released_count_ = 0;
    session_.wipe();
    health_.reset();
    reader_.clear();
}

void DeviceMachine::set_state(int state) { stats_.state = state; }

// ---- Events ------------------------------------------------------------------

void DeviceMachine::start(Actions& out) {
    // Every event begins here, and the blocks released by the event before are wiped at this
    // point. The caller must therefore have taken them out before it hands this machine another
    // event.
    if (released_count_ > 0) {
        secure_wipe(released_, static_cast<std::size_t>(released_count_) * kFrameEntropyBytes);
        released_count_ = 0;
    }
    out.purge = false;
    out.send_break = false;
    out.write_count = 0;
    out.close_port = false;
    out.outcome = 0;
    // A pointer into the machine, not a copy. The count stays 0 until on_bytes sets it, the one
    // event that can release blocks.
    out.blocks = released_[0];
    out.block_count = 0;
}

void DeviceMachine::on_opened(std::int64_t now, Actions& out) {
    // Serves the first opening and every later one alike: purpose_, attempt_ and quarantined_ keep
    // their values, so a device that lost its port carries on its recovery from here.
    start(out);
    port_open_ = true;
    restart(now, out);
}

unsigned int DeviceMachine::on_bytes(const unsigned char* bytes, unsigned int count, std::int64_t now,
                                     Actions& out) {
    // Handles one window result at most per call and returns how many bytes were used; the caller
    // offers the rest again. With the port closed or no bytes given the result is 0, so a loop
    // over the input must not wait for it to grow.
    start(out);
    unsigned int taken = 0;
    if (port_open_ && count > 0) {
        const FrameReader::Window window = reader_.push(bytes, count, &taken);
        if (window != FrameReader::Window::incomplete) window_done(window, now, out);
        // Nobody listens while resetting or backing off: dropped.
        if (phase_ == Phase::resetting || phase_ == Phase::backoff) reader_.clear();
    }
    // Set last, because window_done may run the health tests, whose release_block calls raise
    // released_count_ on the way.
    out.block_count = released_count_;
    return taken;
}

void DeviceMachine::on_deadline(std::int64_t now, Actions& out) {
    start(out);
    // Cleared before the phase is looked at, so a deadline fires once; a branch that goes on
    // waiting sets a new one through begin_wait, restart or enter_backoff.
    deadline_ms_ = 0;
    switch (phase_) {
        case Phase::resetting:
            // The rest of the reset sequence; then the device sends whole
            // frames from the start of its output.
            reader_.clear();
            out.purge = true;
            out.send_break = true;
            begin_wait(Phase::await_serial, now);
            return;
        case Phase::await_serial:
        case Phase::await_mac_ack:
        case Phase::await_long_term_ack:
        case Phase::await_session_ack:
            wait_failed(WaitEnd::deadline, now, out);
            return;
        // Each frame read while streaming moves the deadline on, so reaching it means that
        // kSilenceLimits read time limits went by without one. The device is then reset like one
        // that failed.
        case Phase::streaming: {
            char reason[64];
            std::snprintf(reason, sizeof reason, "no frame for %lld ms",
                          static_cast<long long>(now - last_frame_ms_));
            recover(reason, now, out);
            return;
        }
        case Phase::backoff:
            if (port_open_) {
                restart(now, out);
            } else {
                lose_port(out);
            }
            return;
        case Phase::lost:
            return;
    }
}

void DeviceMachine::on_port_failed(std::int64_t now, Actions& out) {
    start(out);
    // During a handshake the failure is reported as the failed wait it interrupts; step_failed
    // then decides between giving up, looking for the port and leaving a re-key.
    if (awaiting(phase_)) {
        wait_failed(WaitEnd::port, now, out);
        return;
    }
    switch (phase_) {
        case Phase::resetting:
            // A reset leads to the serial number wait, so a port failing during the pause is
            // reported as a failure of that wait. missing_message has no text for resetting and
            // would name the session re-key instead.
            phase_ = Phase::await_serial;
            wait_failed(WaitEnd::port, now, out);
            return;
        case Phase::streaming:
            // Logged only while ports are watched for; otherwise lose_port writes the line that
            // says the device is given up.
            if (settings_->watching) log_->line(port_name_, "Recovering device: port failed");
            lose_port(out);
            return;
        default:
            // What remains is backoff and lost. A device that has been served, or is being
            // recovered, keeps its slot; one that has not come up yet has nothing to come back to
            // and is released.
            if (purpose_ == Purpose::recover) {
                lose_port(out);
            } else {
                close(out);
                out.outcome |= outcome::kReleased;
            }
            return;
    }
}

void DeviceMachine::on_write_failed(std::int64_t now, Actions& out) {
    start(out);
    // A write that fails after the port was closed says nothing new and is ignored. Otherwise
    // on_port_failed calls start() a second time, which loses nothing, as only a log line has been
    // made so far.
    if (!port_open_) return;
    log_->line(port_name_, "Write to the port failed or did not finish within the read time limit");
    on_port_failed(now, out);
}

// ---- Resets, recovery, the port ---------------------------------------------------

void DeviceMachine::restart(std::int64_t now, Actions& out) {
    // First half of a reset: a break now, then a pause of kResetPauseMs in which arriving bytes
    // are dropped. on_deadline does the second half, purging the input, sending another break and
    // beginning the wait for the serial number.
    reader_.clear();
    session_.wipe();  // nothing of the old session is read any more
    rekeying_ = false;
    rejected_in_row_ = 0;
    frames_in_wait_ = 0;
    out.write_count = 0;  // the break goes ahead of anything queued
    out.send_break = true;
    out.outcome |= outcome::kStreamReset;
    phase_ = Phase::resetting;
    deadline_ms_ = now + kResetPauseMs;
    // On a first connect the state stays STARTING, as begin() set it; a device under recovery
    // shows whether a failed health test is behind it.
    if (purpose_ == Purpose::recover) {
        set_state(quarantined_ ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
    }
    health_.restart();  // nothing held of the old session reaches the pool
}

void DeviceMachine::recover(const char* reason, std::int64_t now, Actions& out) {
    char message[100];
    std::snprintf(message, sizeof message, "Recovering device: %s", reason);
    log_->line(port_name_, message);
    purpose_ = Purpose::recover;
    // Above 0, attempt_ marks a recovery under way: session_done reads it to log and count the
    // recovery. It is only raised from 0, so a series of backoffs already running keeps its place.
    if (attempt_ == 0) attempt_ = 1;
    set_state(quarantined_ ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
    if (!port_open_) {
        lose_port(out);
        return;
    }
    restart(now, out);
}

void DeviceMachine::close(Actions& out) {
    // The close is asked for once, as port_open_ falls with it. Writes, break and purge already
    // asked for in this event are taken back, since they were meant for the port being closed.
    // phase_ is left to the caller.
    if (port_open_) out.close_port = true;
    port_open_ = false;
    out.write_count = 0;
    out.send_break = false;
    out.purge = false;
    reader_.clear();
    deadline_ms_ = 0;
}

// The port of a device that has been served is gone: it keeps its slot and
// is looked for again, or, when nobody watches for ports, is given up.
void DeviceMachine::lose_port(Actions& out) {
    close(out);
    if (!settings_->watching) {
        log_->line(port_name_, "Port failed; device no longer served");
        out.outcome |= outcome::kReleased;
        return;
    }
    session_.wipe();
    // The lost phase has no deadline: it ends when on_opened restarts the handshake on a port
    // found again. attempt_ is raised from 0 so that this return counts as a recovery too.
    phase_ = Phase::lost;
    if (attempt_ == 0) attempt_ = 1;
    out.outcome |= outcome::kLost;
    set_state(VNAK_DEVICE_RECOVERING);
}

void DeviceMachine::enter_backoff(std::int64_t now) {
    // The delay is taken before attempt_ is raised. After recover() has set it to 1, the first
    // failed handshake waits the delay for attempt 1, the second that for attempt 2, until
    // session_done sets it back to 0.
    const int delay = backoff_ms(kFirstBackoffMs, kMaxBackoffMs, attempt_);
    ++attempt_;
    phase_ = Phase::backoff;
    deadline_ms_ = now + delay;
    set_state(quarantined_ ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_RECOVERING);
}

// ---- Frame waits ---------------------------------------------------------------------

void DeviceMachine::begin_wait(Phase phase, std::int64_t now) {
    // Each handshake step gets a full read time limit and a frame count of its own; frames used up
    // by one step do not shorten the next.
    phase_ = phase;
    frames_in_wait_ = 0;
    deadline_ms_ = now + settings_->read_time_limit_ms;
}

void DeviceMachine::wait_failed(WaitEnd end, std::int64_t now, Actions& out) {
    // A wait ended by its frame count gets no line of its own here; the messages that follow still
    // name the step. For a failed port the part of a frame already read is echoed first.
    if (end == WaitEnd::deadline) {
        log_->line(port_name_, "No frame within the read time limit");
    } else if (end == WaitEnd::port) {
        if (reader_.have() > 0) log_->frame(port_name_, reader_.partial(), reader_.have());
        log_->line(port_name_, "Port failed; no frame received");
    }
    // Written before step_failed, which may change phase_ and with it the text chosen.
    log_->line(port_name_, missing_message(phase_));
    step_failed(end == WaitEnd::port, now, out);
}

// A handshake step failed (its own message is written): the connection's
// message, then what the machine's purpose asks for.
void DeviceMachine::step_failed(bool port_gone, std::int64_t now, Actions& out) {
    const Phase phase = phase_;
    deadline_ms_ = 0;
    if (phase == Phase::await_mac_ack || phase == Phase::await_long_term_ack) {
        log_->line(port_name_, "Failed to re-key long-term key");
    } else if (phase == Phase::await_session_ack && !rekeying_) {
        log_->line(port_name_, "Failed to re-key session key");
    }
    // A failed re-key interrupts a device that was streaming, so it is neither given up nor backed
    // off at first: it is reset at once, or looked for when its port is gone. rekeying_ must fall
    // here, or the handshake that follows would pass for a re-key.
    if (phase == Phase::await_session_ack && rekeying_) {
        rekeying_ = false;
        if (port_gone) {
            lose_port(out);
        } else {
            recover("session re-key failed", now, out);
        }
        return;
    }
    // A first connect that fails is not retried by the machine: the port is closed and the outcome
    // tells the caller why. session_done changes the purpose, so a device that came up once takes
    // the paths below.
    if (purpose_ != Purpose::recover) {
        // Only a device that answered wrongly backs its port off; a port that
        // went away is tried again as soon as it is back.
        close(out);
        out.outcome |= outcome::kGaveUp | (port_gone ? outcome::kPortGone : 0u);
        return;
    }
    if (port_gone) {
        lose_port(out);
    } else {
        enter_backoff(now);
    }
}

void DeviceMachine::window_done(FrameReader::Window window, std::int64_t now, Actions& out) {
    if (window == FrameReader::Window::frame) {
        if (const long long skipped = reader_.take_skipped(); skipped > 0) {
            char message[100];
            std::snprintf(message, sizeof message, "Frame alignment lost; resynchronised after %lld bytes",
                          skipped);
            log_->line(port_name_, message);
            ++stats_.resyncs;
        }
        // The branches exclude each other on purpose: handling the session reply moves phase_ to
        // streaming, and the same frame must not then be taken as a streaming one. In the other
        // phases it is ignored.
        if (awaiting(phase_)) {
            frame_wait_step(now, out);
        } else if (phase_ == Phase::streaming) {
            streaming_frame(now, out);
        }
        return;
    }
    if (awaiting(phase_)) {
        // A window that is no frame uses up one of the wait's reads, together with the unwanted
        // frames, but does not extend the deadline as those do.
        if (++frames_in_wait_ >= kFrameWaitReads) wait_failed(WaitEnd::frames, now, out);
    } else if (phase_ == Phase::streaming) {
        rejected(now, out);
    }
}

// One frame of a frame wait: echoed and counted; the awaited one is handled.
void DeviceMachine::frame_wait_step(std::int64_t now, Actions& out) {
    log_->frame(port_name_, reader_.frame(), kFrameBytes);
    ++frames_in_wait_;
    if (frames_in_wait_ >= kFrameWaitReads) {
        wait_failed(WaitEnd::frames, now, out);  // the 50th frame is echoed, not examined
        return;
    }
    if (!FrameView(reader_.frame()).opens_with(awaited_opening(phase_))) {
        // The limit runs per frame, not per wait. With 1000 ms, 49 unwanted frames each arriving
        // just in time stretch the wait to 49 s, and the 50th ends it within 50 s.
        deadline_ms_ = now + settings_->read_time_limit_ms;
        return;
    }
    reply_arrived(now, out);
}

// ---- Handshakes ------------------------------------------------------------------------

// Each nonce byte is a 32-bit random value reduced modulo 255 (so 255 never
// occurs). False when the randomness failed: no nonce is made of anything else.
bool DeviceMachine::make_host_nonce() {
    unsigned char values[kNonceBytes * 4];
    if (settings_->random_fill == nullptr || !settings_->random_fill(values, sizeof values)) {
        secure_wipe(values, sizeof values);
        return false;
    }
    // Four bytes are put together lowest first, so the result does not depend on the host's byte
    // order. Bytes 0, 1, 0, 0 give 256, and 256 % 255 = 1; 255, 0, 0, 0 give 255 and so 0.
    for (int i = 0; i < kNonceBytes; ++i) {
        const unsigned char* v = values + 4 * i;
        const std::uint32_t value = static_cast<std::uint32_t>(v[0]) | static_cast<std::uint32_t>(v[1]) << 8 |
                                    static_cast<std::uint32_t>(v[2]) << 16 |
                                    static_cast<std::uint32_t>(v[3]) << 24;
        host_nonce_[i] = static_cast<unsigned char>(value % 255u);
    }
    secure_wipe(values, sizeof values);
    return true;
}

void DeviceMachine::send(const char* bytes, unsigned int count, Actions& out) {
    // A command goes in whole or not at all, as part of one would mean nothing to the device. One
    // event queues one command at most, so the buffer is empty when this is reached.
    if (out.write_count + count > static_cast<unsigned int>(Actions::kMaxWrite)) return;
    std::memcpy(out.write + out.write_count, bytes, count);
    out.write_count += count;
}

void DeviceMachine::start_long_term(std::int64_t now, Actions& out) {
    if (!make_host_nonce()) {
        log_->line(port_name_, "Unable to make a host nonce");
        // No wait has begun, but step_failed picks its message by phase_: this makes it report the
        // long-term re-key as the step that failed.
        phase_ = Phase::await_mac_ack;
        step_failed(false, now, out);
        return;
    }
    char command[kMacCommandBytes];
    make_mac_command(serial_, long_term_key_, host_nonce_, command);
    begin_wait(Phase::await_mac_ack, now);
    send(command, kMacCommandBytes, out);
}

void DeviceMachine::start_session_rekey(std::int64_t now, Actions& out) {
    // Read before phase_ changes, as this is the one place that still tells a re-key of a running
    // stream from the last step of a handshake. session_done and step_failed both depend on it.
    rekeying_ = phase_ == Phase::streaming;
    if (!make_host_nonce()) {
        log_->line(port_name_, "Unable to make a host nonce");
        phase_ = Phase::await_session_ack;
        step_failed(false, now, out);
        return;
    }
    char command[kRekeyCommandBytes];
    make_rekey_command('K', host_nonce_, command);
    begin_wait(Phase::await_session_ack, now);
    send(command, kRekeyCommandBytes, out);
}

// A reply opening with the awaited text: a whole frame that passes the check.
bool DeviceMachine::accept_reply() {
    // The check uses the key session_ holds at the moment: the initial session key throughout a
    // handshake, the running session's key in a re-key. The new key is set only after the reply
    // has passed.
    if (!session_.check(reader_.frame())) {
        log_->line(port_name_, "Invalid frame structure or MAC");
        return false;
    }
    return true;
}

void DeviceMachine::reply_arrived(std::int64_t now, Actions& out) {
    switch (phase_) {
        case Phase::await_serial:
            serial_frame_arrived(now, out);
            return;
        case Phase::await_mac_ack: {
            // An unwanted frame lets the wait go on, but a reply with the right opening that fails
            // the check ends the handshake step at once.
            if (!accept_reply()) {
                step_failed(false, now, out);
                return;
            }
            char command[kRekeyCommandBytes];
            // The same host nonce as in the MAC command. It has to stay as it is until
            // long_term_reply_arrived has derived the key from it.
            make_rekey_command('L', host_nonce_, command);
            send(command, kRekeyCommandBytes, out);
            begin_wait(Phase::await_long_term_ack, now);
            return;
        }
        case Phase::await_long_term_ack:
            long_term_reply_arrived(now, out);
            return;
        case Phase::await_session_ack:
            session_reply_arrived(now, out);
            return;
        default:
            return;
    }
}

void DeviceMachine::serial_frame_arrived(std::int64_t now, Actions& out) {
    const int entry_index = match_key_list(*settings_->key_list, reader_.frame());
    if (entry_index < 0) {
        log_->line(port_name_, "Unable to match Serial Number Frame to listed devices");
        if (purpose_ == Purpose::recover && settings_->watching) {
            // Another device has the port now: it is left alone (the port
            // backs off), and the slot looks for its own device.
            lose_port(out);
            out.outcome |= outcome::kStranger;
            return;
        }
        step_failed(false, now, out);
        return;
    }
    const KeyListEntry& entry = settings_->key_list->entries[entry_index];
    key_list_index_ = entry_index;
    base64_decode(serial_, entry.serial_text, kSerialTextLength);
    // Zeroed first, so that a key text decoding to fewer bytes than the array holds leaves zeros
    // behind it, not bytes of an earlier key.
    std::memset(long_term_key_, 0, sizeof long_term_key_);
    base64_decode(long_term_key_, entry.key_text, kKeyTextLength);
    // Each handshake starts again from the initial session key, as the reset before it ended the
    // old session; the replies up to the session acknowledge are checked with it.
    session_.set(serial_, settings_->initial_session_key);
    expected_sequence_ = 0;
    std::memset(stats_.serial_text, 0, sizeof stats_.serial_text);
    std::strncpy(stats_.serial_text, entry.serial_text, sizeof stats_.serial_text - 1);
    start_long_term(now, out);
}

static bool nonce_sub_code_ok(LogRecords& log, const char* port_name, const unsigned char* frame64) {
    // In a reply that carries a nonce the sub-code is the nonce's length; in an entropy frame the
    // same field is the sequence number.
    if (FrameView(frame64).sub_code() != kNonceBytes) {
        log.line(port_name, "Sub-code <> nonce length");
        return false;
    }
    return true;
}

void DeviceMachine::long_term_reply_arrived(std::int64_t now, Actions& out) {
    // The sub-code is read only once the frame has passed its check, and a bad reply gets one
    // message, not two.
    if (!accept_reply() || !nonce_sub_code_ok(*log_, port_name_, reader_.frame())) {
        step_failed(false, now, out);
        return;
    }
    unsigned char device_nonce[kDeviceNonceRoom];
    const int nonce_length = decode_device_nonce(reader_.frame(), device_nonce);
    derive_key(serial_, long_term_key_, kPersonalisationLongTermRekey, device_nonce, nonce_length,
               host_nonce_, derived_long_term_key_);
    secure_wipe(device_nonce, sizeof device_nonce);
    // Comes after the derivation: it overwrites host_nonce_ with a new nonce for the session step.
    // The derived key stays in the machine for that step and for later re-keys.
    start_session_rekey(now, out);
}

void DeviceMachine::session_reply_arrived(std::int64_t now, Actions& out) {
    if (!accept_reply() || !nonce_sub_code_ok(*log_, port_name_, reader_.frame())) {
        step_failed(false, now, out);
        return;
    }
    unsigned char device_nonce[kDeviceNonceRoom];
    const int nonce_length = decode_device_nonce(reader_.frame(), device_nonce);
    unsigned char session_key[kKeyBytes];
    // Starts from the derived long-term key, not the listed one. A re-key while streaming repeats
    // this step alone and uses the key kept from the last full handshake.
    derive_key(serial_, derived_long_term_key_, kPersonalisationSessionRekey, device_nonce, nonce_length,
               host_nonce_, session_key);
    session_.set(serial_, session_key);  // applies from the next frame
    expected_sequence_ = 0;
    secure_wipe(session_key, sizeof session_key);
    secure_wipe(device_nonce, sizeof device_nonce);
    session_done(now, out);
}

void DeviceMachine::session_done(std::int64_t now, Actions& out) {
    const bool was_rekey = rekeying_;
    rekeying_ = false;
    phase_ = Phase::streaming;
    rejected_in_row_ = 0;
    last_frame_ms_ = now;
    deadline_ms_ = now + static_cast<std::int64_t>(kSilenceLimits) * settings_->read_time_limit_ms;
    // A re-key stops here: the health tests go on where they were, and state, purpose and outcome
    // stay untouched, because the device never stopped being served.
    if (was_rekey) {
        ++stats_.session_rekeys;
        return;
    }
    const bool recovered = attempt_ > 0;
    connected_ = true;
    attempt_ = 0;
    // From now on a failure leads to recovery instead of giving the device up.
    purpose_ = Purpose::recover;
    out.outcome |= outcome::kCameUp;
    if (recovered) {
        log_->line(port_name_, "Device recovered");
        ++stats_.recoveries;
    }
    // Served once its first bytes have passed the startup test (or, after a
    // failure, the probation).
    health_.restart();
    set_state(quarantined_ ? VNAK_DEVICE_QUARANTINED : VNAK_DEVICE_STARTING);
}

// ---- Streaming ------------------------------------------------------------------------

void DeviceMachine::rejected(std::int64_t now, Actions& out) {
    // Counts failures in a row as well as in total: one accepted frame sets rejected_in_row_ back
    // to 0, so scattered bad frames do not reset the device.
    ++stats_.frames_rejected;
    if (++rejected_in_row_ >= kRejectedInARowLimit) recover("50 invalid frames in a row", now, out);
}

void DeviceMachine::streaming_frame(std::int64_t now, Actions& out) {
    // Even a frame that turns out invalid shows that the device is sending, so the silence
    // deadline moves before the check. A stream of bad frames is ended by rejected() instead.
    last_frame_ms_ = now;
    deadline_ms_ = now + static_cast<std::int64_t>(kSilenceLimits) * settings_->read_time_limit_ms;
    const FrameView frame(reader_.frame());
    unsigned char keystream[kFrameEntropyBytes];
    // Checking an entropy frame also yields the keystream that decrypts it. For other types the
    // buffer is not filled, so nothing outside the entropy path may read it.
    const bool valid = frame.type() == kFrameTypeEntropy ? session_.check_entropy(frame.bytes(), keystream)
                                                         : session_.check(frame.bytes());
    if (!valid) {
        log_->line(port_name_, "Invalid frame structure or MAC");
        rejected(now, out);
        return;
    }
    const int sequence = frame.type() == kFrameTypeEntropy ? frame.sub_code() : 0;
    // With 7 expected, frames 6 and 3 are dropped, 7 is taken, and 9 is taken with 7 and 8 counted
    // as missing. The drop leaves rejected_in_row_ alone, as the frame did pass its check.
    if (frame.type() == kFrameTypeEntropy && sequence < expected_sequence_) {
        // A frame sent again (or numbered before the last one taken) would
        // serve the same bytes twice.
        log_->line(port_name_, "Frame sequence went back; frame dropped");
        ++stats_.frames_rejected;
        secure_wipe(keystream, sizeof keystream);
        return;
    }
    rejected_in_row_ = 0;
    ++stats_.frames_accepted;
    stats_.last_frame_ms = now;
    switch (frame.type()) {
        case kFrameTypeEntropy:
            entropy_frame(sequence, keystream, now, out);
            secure_wipe(keystream, sizeof keystream);
            // entropy_frame may have failed a health test and moved the machine to a reset or
            // backoff, where a re-key must not start. expected_sequence_ is one past the last
            // frame, so the limit is reached after frame kSequenceLimit - 1, or by a gap that
            // jumps past it.
            if (phase_ == Phase::streaming && expected_sequence_ >= kSequenceLimit) {
                start_session_rekey(now, out);
            }
            return;
        case kFrameTypeRekeyRequest:
            log_->frame(port_name_, frame.bytes(), kFrameBytes);
            start_session_rekey(now, out);
            return;
        default:
            log_->frame(port_name_, frame.bytes(), kFrameBytes);
            return;
    }
}

void DeviceMachine::entropy_frame(int received, const unsigned char* keystream, std::int64_t now, Actions& out) {
    const FrameView frame(reader_.frame());
    if (received > expected_sequence_) {
        char message[100];
        std::snprintf(message, sizeof message, "Missing Entropy frames with sequence numbers %d..%d",
                      expected_sequence_, received - 1);
        log_->line(port_name_, message);
        // With 5 expected and 8 received, the line names 5..7 and 8 - 5 = 3 frames are counted.
        stats_.frames_missing += received - expected_sequence_;
    }
    // Moves on before the payload is decrypted, so a frame whose payload is refused is still used
    // up: sent again, it would count as going back.
    expected_sequence_ = received + 1;

    unsigned char block[kFrameEntropyBytes];
    if (!decrypt_entropy_payload(frame.text(), keystream, block)) {
        log_->line(port_name_, "Incorrect number of bytes of entropy in frame");
        return;
    }
    // Read before submit, which can end the startup: comparing before and after finds the one
    // block that completes the test.
    const bool was_starting = health_.in_startup();
    // Blocks that may go out come back through release_block during this call, which copies them
    // to released_. The local block can then be wiped whatever the result.
    const HealthFailure failure = health_.submit(block, release_block, this);
    secure_wipe(block, sizeof block);
    if (failure != HealthFailure::none) {
        health_failed(failure, now, out);
        return;
    }
    if (was_starting && !health_.in_startup()) {
        // The startup test has passed: the device is served.
        quarantined_ = false;
        set_state(VNAK_DEVICE_SERVING);
    }
}

void DeviceMachine::release_block(const unsigned char* block32, void* context) {
    // A static function serves as the callback, with the machine passed as context.
    // bytes_delivered grows here and not on receipt, so it leaves out blocks the tests held back
    // or refused.
    DeviceMachine& machine = *static_cast<DeviceMachine*>(context);
    if (machine.released_count_ >= Actions::kMaxBlocks) return;  // never: one frame releases at most the startup hold
    std::memcpy(machine.released_[machine.released_count_++], block32, kFrameEntropyBytes);
    machine.stats_.bytes_delivered += kFrameEntropyBytes;
}

// A block failed a health test: none of the device's bytes reach the pool
// until it has been connected again and passed its probation; once the
// monitor's failure rate has quarantined it, it is tried again only every
// minute.
static_assert(static_cast<int>(HealthFailure::bit_balance) == kHealthTestCount,
              "a status counter for each health test");

void DeviceMachine::health_failed(HealthFailure failure, std::int64_t now, Actions& out) {
    char message[100];
    std::snprintf(message, sizeof message, "Health test failed: %s", health_failure_text(failure));
    log_->line(port_name_, message);
    out.outcome |= outcome::kHealthFailed;
    ++stats_.health_failures;
    // The failures are numbered from 1, with bit_balance equal to kHealthTestCount, so taking 1
    // off gives indexes 0 to kHealthTestCount - 1.
    const int test = static_cast<int>(failure) - 1;
    if (test >= 0 && test < kHealthTestCount) ++stats_.health_failures_by_test[test];
    // Set by any single failure and cleared when a later startup test passes; until then the
    // status shows the device as quarantined. health_.quarantined() is the monitor's separate
    // verdict, which also puts off the next try.
    quarantined_ = true;
    if (health_.quarantined()) {
        log_->line(port_name_, "Device quarantined; tried again in 60 s");
        purpose_ = Purpose::recover;
        if (attempt_ == 0) attempt_ = 1;
        reader_.clear();
        session_.wipe();
        // No break is sent now: the reset waits for the deadline, when on_deadline calls restart.
        // Until then on_bytes drops whatever the device sends. The delay is fixed and does not
        // raise attempt_.
        phase_ = Phase::backoff;
        deadline_ms_ = now + kQuarantineRetryMs;
        set_state(VNAK_DEVICE_QUARANTINED);
        return;
    }
    recover("health test failed", now, out);
}
