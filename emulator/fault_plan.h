// Which configured fault strikes at which entropy frame or protocol step.
#ifndef VORNAK_EMULATOR_FAULT_PLAN_H
#define VORNAK_EMULATOR_FAULT_PLAN_H

#include "emulator.h"

#include <chrono>

namespace emulator::detail {

// Answers "does this fault strike here?" for entropy frame n (counted from 1
// since the stream started) or a protocol step. The once-in-a-life faults
// are used up when they strike (the replug after `replug_times` strikes).
class FaultPlan {
public:
    // Keeps only a reference to the configuration, so the Config must outlive the plan, and a
    // later change to it shows in the next answer.
    explicit FaultPlan(const Config& config) : c_(config) {}

    enum class Plain { random, stuck, repeat, biased, replay_loop, masked };

    // With bad_tag_every = 3 frames 3, 6 and 9 strike; the test for > 0 also keeps the modulo from
    // dividing by zero.
    bool bad_tag(long n) const { return c_.bad_tag_every > 0 && n % c_.bad_tag_every == 0; }
    long sequence_skip(long n) const { return at(c_.gap_at, n) ? c_.gap_size : 0; }
    // Frame 1 has no predecessor whose number it could repeat, so a setting of 1 has no effect.
    bool repeat_sequence(long n) const { return at(c_.repeat_at, n) && n > 1; }
    bool wrong_length(long n) const { return at(c_.wrong_length_at, n); }
    bool drop_byte(long n) const { return at(c_.drop_byte_at, n); }
    bool junk_before(long n) const { return at(c_.junk_at, n); }
    bool stall(long n) const { return at(c_.stall_at, n); }
    std::chrono::milliseconds stall_time() const { return std::chrono::milliseconds(c_.stall_ms); }
    // Step::none is ruled out first, because a setting left at none would otherwise match a caller
    // that passes none.
    bool drop_byte_in_reply(Step step) const { return step != Step::none && c_.drop_byte_in_reply == step; }
    bool junk_before_reply(Step step) const { return step != Step::none && c_.junk_before_reply == step; }
    bool stall_in_reply(Step step) const { return step != Step::none && c_.stall_in_reply == step; }
    bool garbage_after(long n) const { return at(c_.garbage_at, n); }
    bool other_type_after(long n) const { return at(c_.other_type_at, n); }
    bool rekey_request_after(long n) const { return at(c_.rekey_request_at, n); }
    bool short_writes() const { return c_.short_writes; }
    int serial_frame_late() const { return c_.snf_late; }
    double bias() const { return c_.bias_p; }
    long replay_loop_length() const { return c_.replay_loop_length; }
    unsigned char mask() const { return c_.mask; }

    // The order of the tests decides which shape wins when several apply: with stuck_at = 10 and
    // repeat_block_at = 12, frame 12 is still stuck. Repeat covers a single frame, while the
    // others last from their frame on.
    Plain plaintext(long n) const {
        if (from(c_.stuck_at, n)) return Plain::stuck;
        if (at(c_.repeat_block_at, n) && n > 1) return Plain::repeat;
        if (from(c_.bias_at, n)) return Plain::biased;
        // A loop length of 0 falls through to the mask test instead of selecting a loop with
        // nothing to replay.
        if (from(c_.replay_loop_at, n) && c_.replay_loop_length > 0) return Plain::replay_loop;
        if (from(c_.mask_at, n)) return Plain::masked;
        return Plain::random;
    }

    bool silent_at(Step step) const { return c_.silent_at == step; }
    bool hang_up_at(Step step) const { return c_.hangup_at == step; }
    bool hang_up_mid_frame(long n) const {
        // The cut falls inside the frame after the counted ones: step_frames = 5 gives frame 6,
        // and 0 gives the very first frame.
        return c_.hangup_at == Step::mid_frame && n == c_.step_frames + 1;
    }
    // After frame n: the streaming step of the silence and hang-up faults.
    bool silent_after_step(long n) const { return c_.silent_at == Step::streaming && step_after(n); }
    bool hang_up_after_step(long n) const { return c_.hangup_at == Step::streaming && step_after(n); }

    // Changes the plan, so ask once per frame. With replug_at = 100 and replug_times = 2, frame
    // 100 strikes in two streams, and the third stream passes it.
    bool take_replug(long n) {
        if (replugs_taken_ >= c_.replug_times || !at(c_.replug_at, n)) return false;
        ++replugs_taken_;
        return true;
    }
    bool take_silence(long n) { return take(silence_used_, at(c_.silent_after, n)); }
    bool take_bad_tags(long n) { return take(bad_tags_used_, at(c_.bad_tags_after, n)); }
    // Takes no frame number: the first call uses the fault up if it is configured, so call it only
    // when a re-key is really being decided.
    bool take_ignored_rekey() { return take(rekey_ignored_, c_.ignore_k_once); }

private:
    static bool at(long setting, long n) { return setting > 0 && n == setting; }
    static bool from(long setting, long n) { return setting > 0 && n >= setting; }
    bool step_after(long n) const { return c_.step_frames > 0 && n == c_.step_frames; }
    // The flag is set only on a strike, so asking at other frames costs nothing. It belongs to the
    // plan and not to a stream, so frame numbers that start again at 1 do not arm the fault anew.
    static bool take(bool& used, bool strikes) {
        if (used || !strikes) return false;
        used = true;
        return true;
    }

    const Config& c_;
    long replugs_taken_ = 0;
    bool silence_used_ = false;
    bool bad_tags_used_ = false;
    bool rekey_ignored_ = false;
};

}  // namespace emulator::detail

#endif
