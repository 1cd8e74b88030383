// The emulated device's protocol state: reset, Serial Number Frame, the
// answers to "M", "L" and "K", the entropy stream and the keys. It turns
// input bytes and time into pieces of the output queue, asking the fault
// plan what strikes where, and tells the serving loop through its hooks.
#ifndef VORNAK_EMULATOR_DEVICE_MODEL_H
#define VORNAK_EMULATOR_DEVICE_MODEL_H

#include "emulator.h"
#include "fault_plan.h"
#include "generator.h"
#include "output_queue.h"

#include "security/security.h"

#include <chrono>
#include <vector>
#include <cstddef>
#include <cstring>

namespace emulator::detail {

// Quiet time after the last break character before the Serial Number Frame.
constexpr auto kResetQuiet = std::chrono::milliseconds(30);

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
    void stream(Clock::time_point now, int room);

    bool line_event_pending() const { return line_event_ != LineEvent::none; }
    LineEvent take_line_event() {
        const LineEvent e = line_event_;
        line_event_ = LineEvent::none;
        return e;
    }

private:
    void clear_protocol();
    void set_session_key(const unsigned char* key32);

    Clock::duration period() const;
    void hang_up();

    // Queues a whole frame, in small pieces under the short-writes fault.
    Piece& queue_frame(const char* frame, int size = kFrameBytes);
    void queue_filler(char type);
    // Queues the reply of a handshake step, with the reply faults of that step.
    void queue_reply(const char* frame, Step step);

    void reset(Clock::time_point now);
    void send_serial_frame();

    void on_byte(unsigned char byte, Clock::time_point now);

    // A "* L!" or "* K!" reply with a fresh device nonce, tagged under the
    // key in force.
    void send_nonce_reply(char letter, unsigned char* device_nonce, Step step);

    // True when the fault of `step` struck (the caller stops there).
    bool strikes_at(Step step);
    void handle_command(Clock::time_point now);

    void queue_filler_marked(char type, char marker, Step step);

    // The plaintext of frame n, shaped by a health fault; true when shaped.
    bool plaintext(long n, unsigned char* plain);
    void remember_plain(const unsigned char* plain);

    // Makes the next entropy frame (and whatever a fault adds around it).
    void next_entropy();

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
    bool bad_tags_ = false;        // every frame with a wrong tag until the next reset
    bool in_reset_ = false;        // break characters seen, Serial Number Frame not yet sent
    bool hang_up_requested_ = false;
    LineEvent line_event_ = LineEvent::none;
    Clock::time_point last_break_{};
    int sequence_ = 0;             // next sequence number
    int last_sequence_ = 0;
    int highest_sequence_ = -1;    // of the frames a host accepts in this session
    static constexpr int kReplayHistory = 256;
    char history_[kReplayHistory][kFrameBytes] = {};  // frames sent, by stream count
    long stream_count_ = 0;        // entropy frames since the stream started
    unsigned char last_plain_[kFrameEntropyBytes] = {};
    std::size_t chosen_at_ = 0;    // next block of Config::chosen_plain
    bool have_last_plain_ = false;
    // The plaintext sent, by position (for the replay loop: its last bytes).
    static constexpr long kPlainHistory = 65536;
    std::vector<unsigned char> plain_history_ = std::vector<unsigned char>(kPlainHistory);
    long plain_sent_ = 0;
    int session_ = 0;
    Clock::time_point next_frame_due_{};
    char input_[kRekeyCommandBytes] = {};
    int input_length_ = 0;
};

}  // namespace emulator::detail

#endif
