// An emulated Vornak device: the device's side of the protocol, served on a
// pseudo-terminal. The host opens the pty's slave ("/dev/" + port_name()).
// With `tty` set it serves on that existing terminal instead (the gadget
// side of a USB serial function, /dev/ttyGS0, whose host side is a real
// USB device's ttyACM port): opened, put in raw mode, and opened again
// after a hang-up (the USB link went away), the device powered up afresh.
//
// Behaviour: every break character 0x03 resets the device; a short quiet
// time after the last one it sends its Serial Number Frame. It answers "M"
// (tag stored), "L" (tag checked against the nonce; on a mismatch it stays
// silent) and "K" commands, and after the first "K" streams entropy frames
// numbered from 0 under the session key. After frame 4095, and after a re-key
// request frame, it sends nothing more until the next "K".
//
// Port name: the pty's slave ("pts/7"), or with a stable name a symbolic
// link /dev/shm/vkXXX to it ("shm/vkXXX", 9 characters) that survives a
// replug: the device hangs up, the name leads nowhere, and after the gap a
// fresh pty (a device just powered up, waiting for the reset) is linked
// under it.
#ifndef VORNAK_EMULATOR_H
#define VORNAK_EMULATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

class Runner;

// Points of the protocol at which the silence and hang-up faults strike.
enum class Step {
    none,
    reset,        // after the reset sequence, before the Serial Number Frame
    mac,          // after the "M" command, before "* M>"
    long_term,    // after the "L" command, before "* L!"
    session,      // after the first "K" command, before "* K!"
    streaming,    // after `step_frames` entropy frames
    mid_frame,    // hang-up only: half of the next frame written, then closed
    rekey,        // after a later "K" command (a re-key while streaming), before "* K!"
};

struct Config {
    unsigned char serial[12] = {};
    unsigned char long_term_key[32] = {};
    unsigned char initial_session_key[32] = {};  // defaults to the family's key
    bool initial_session_key_set = false;
    std::uint64_t seed = 1;                       // plaintext and device nonces
    double rate = 250.0;                          // entropy frames per second; 0 = unpaced
    long frame_limit = -1;                        // stop streaming after so many frames
    std::string plain_out;                        // file receiving each valid block sent
    // Plaintext chosen by the caller instead of the generator's: each frame
    // takes the next 32 bytes, from the start again after the last (whole
    // blocks; health faults shape it as usual).
    std::vector<unsigned char> chosen_plain;

    // Faults, counted in entropy frames sent since the stream started
    // (0 = off unless noted).
    long bad_tag_every = 0;        // every Nth frame carries a wrong tag
    long gap_at = 0;               // frame N skips `gap_size` sequence numbers
    long gap_size = 3;
    long repeat_at = 0;            // frame N repeats the previous sequence number
    long replay_frame_at = 0;      // before frame N, the frame sent K frames earlier again,
    long replay_frame_back = 1;    // byte for byte (K = replay_frame_back, 1..255)
    long rekey_request_at = 0;     // a "k" frame after frame N
    long other_type_at = 0;        // a valid frame of type "X" after frame N
    long wrong_length_at = 0;      // frame N's payload decodes to 33 bytes
    long garbage_at = 0;           // 7 stray bytes after frame N
    bool short_writes = false;     // every frame written in small pieces
    int snf_late = 0;              // 49 or 50: the Serial Number Frame comes as that frame
    Step silent_at = Step::none;   // stops answering at that step
    Step hangup_at = Step::none;   // closes the pty at that step
    long step_frames = 0;          // for Step::streaming / mid_frame

    // Faults of the stream, counted like those above and striking in every
    // stream (the count restarts when a stream starts after a reset).
    long drop_byte_at = 0;         // frame N sent with one payload byte missing (63 bytes)
    long junk_at = 0;              // stray bytes ending in CR LF before frame N
    long stall_at = 0;             // frame N: first half, a pause of `stall_ms`, second half
    long stall_ms = 0;
    // The same faults on the reply of a handshake step (reset: the Serial
    // Number Frame; mac, long_term, session, rekey: "* M>", "* L!", "* K!"),
    // every time the step comes round.
    Step drop_byte_in_reply = Step::none;  // the reply sent with one byte missing (63 bytes)
    Step junk_before_reply = Step::none;   // stray bytes ending in CR LF before the reply
    Step stall_in_reply = Step::none;      // the reply pauses `stall_ms` after its first half
    // Health faults: the frames stay valid, their plaintext is shaped.
    long stuck_at = 0;             // from frame N on, every plaintext byte 0x5a
    long repeat_block_at = 0;      // frame N's plaintext equals frame N-1's (N >= 2)
    long bias_at = 0;              // from frame N on, each plaintext byte 0 with probability
    double bias_p = 0.0;           // `bias_p`, else random
    long replay_loop_at = 0;       // from frame N on, the plaintext repeats its last
    long replay_loop_length = 0;   // `replay_loop_length` bytes (1 to 65536), again and again
    long mask_at = 0;              // from frame N on, each plaintext byte ANDed with `mask`
    unsigned char mask = 0xFF;

    // Faults that strike once in the emulator's life (the replug up to
    // `replug_times` times).
    long replug_at = 0;            // after N frames: hang-up, then back fresh after the gap
    long replug_gap_ms = 500;
    long replug_times = 1;         // replugs in all, each after N frames of a fresh stream
    long silent_after = 0;         // after N frames nothing until the next reset
    long bad_tags_after = 0;       // after N frames every frame carries a wrong tag until the next reset
    bool ignore_k_once = false;    // the first "K" while streaming goes unanswered
    long appear_after_ms = 0;      // the stable port name exists only after so long

    // Serve under a stable name (implied by replug_at and appear_after_ms).
    bool stable_name = false;
    // Serve on this existing terminal instead of a new pty (no stable name,
    // no replug fault: its hang-ups come from the line).
    std::string tty;
};

// One entropy frame a correct host delivers, in sending order.
struct SentBlock {
    int sequence;
    unsigned char plaintext[32];
    bool faulty;     // plaintext shaped by a health fault (stuck, repeat, bias, replay loop, mask)
    int session;     // counts session key changes and resets (0 before the first)
};

class Emulator {
public:
    Emulator() = default;
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Creates the pty (and the stable name) and starts serving on a thread
    // of its own.
    bool start(const Config& config);
    // Stops serving, closes the pty and removes the stable name.
    void stop();
    // The port's name relative to /dev, e.g. "pts/7" or "shm/vk3x9" (the
    // terminal's path as given with `tty`, less a leading "/dev/").
    const std::string& port_name() const { return port_name_; }

    // Everything valid sent so far, in order (thread-safe snapshot).
    std::vector<SentBlock> sent_blocks() const;
    // Concatenated plaintext of sent_blocks().
    std::vector<unsigned char> plaintext() const;
    int session_rekeys() const { return session_rekeys_.load(); }
    int resets() const { return resets_.load(); }
    // Replugs completed (the device is back under its stable name, or its
    // terminal opened again after a hang-up).
    int replugs() const { return replugs_.load(); }
    // Commands received, as text ("M...", "L...", "K..."), for protocol checks.
    std::vector<std::string> commands() const;
    // Keys the device derived, oldest first: one derived long-term key per
    // answered "L", one session key per answered "K".
    std::vector<std::array<unsigned char, 32>> derived_long_term_keys() const;
    std::vector<std::array<unsigned char, 32>> session_keys() const;

private:
    void run();

    Config config_;
    std::string port_name_;
    int master_fd_ = -1;
    int slave_fd_ = -1;   // held open so that host disconnects do not hang the pty up (-1 on a tty)
    std::string slave_path_;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SentBlock> sent_;
    std::vector<std::string> commands_;
    std::vector<std::array<unsigned char, 32>> derived_long_term_keys_;
    std::vector<std::array<unsigned char, 32>> session_keys_;
    std::atomic<int> session_rekeys_{0};
    std::atomic<int> resets_{0};
    std::atomic<int> replugs_{0};
    std::string link_path_;  // the stable name's symbolic link, empty without one

    friend class Runner;
};

}  // namespace emulator

#endif
