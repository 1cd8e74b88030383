// Fuzz target of the re-key handshakes' handling of device replies. A device
// machine is driven by hand (no port, a clock of its own): it is brought to
// the wait for the long-term re-key's replies (after the Serial Number
// Frame, the "M" command written), or to the wait for a session re-key's
// reply (streaming, after a "k" frame, the "K" command written). The input
// (after its first byte) is then fed to it as everything the device sends,
// and a wait still open ends at its time limit, so that the outcome does not
// depend on timing.
//
// Input layout:
//   byte 0   bit 0x01: the long-term re-key instead of the session re-key;
//            bit 0x02: put the frame prefix "* " and CR LF into every whole
//            64-byte frame of the output; bit 0x04: write the right tag (under
//            the device's serial and the key in force) into every whole frame,
//            so that replies can pass the frame check and the handshake can
//            succeed; bit 0x08: feed the output in pieces of byte 1's size
//   rest     the device's output, at most 4032 bytes (63 frames)
//
// Checked on every input:
// - the result is that of reading the output window by window as the frame
//   reader must: a 64-byte window that begins "* " and has its first CR LF
//   at its end is a frame, any other window is skipped up to the next
//   possible frame start (after a CR LF or at "* "); every window counts
//   toward the 50 of a wait (49 examined), and an incomplete window ends the
//   wait at its time limit;
// - session re-key: one 18-byte "K" command carrying a host nonce was sent;
//   on success the machine streams under the derivation from the accepted
//   reply's nonce and the host nonce, on failure it recovers (a break) and
//   holds no session key;
// - long-term re-key: the 9-byte "M" command tags the host nonce under the
//   long-term key, an "L" command with the same nonce follows only once a
//   "* M>" reply was accepted; on success the "K" command follows and the
//   session key that the device's reply then gives is keyed from the
//   derivation of the accepted reply's nonce; on failure the device being
//   connected gives its slot up;
// - the serial never changes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame_model.h"
#include "machine_driver.h"
#include "vornak.h"

namespace {

using fuzz::require;

constexpr std::size_t kMaxOutput = 63 * kFrameBytes;

constexpr unsigned char kSerial[kSerialBytes] = {0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03,
                                                 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr unsigned char kLongTermKey[kKeyBytes] = {
    0x3A, 0x1F, 0x88, 0x02, 0x6D, 0xE4, 0x90, 0x5B, 0x11, 0x7C, 0xA3, 0x46, 0xF2, 0x08, 0xD5, 0x6E,
    0x29, 0xB7, 0x44, 0x0C, 0x93, 0x5D, 0xE8, 0x71, 0x1A, 0xC6, 0x3F, 0x82, 0x57, 0x9E, 0x04, 0xBB};
constexpr int kReadTimeLimitMs = 5;

// The device's output read window by window as the frame wait receives it.
struct OutputReader {
    const unsigned char* output;
    std::size_t size;
    std::size_t next;  // offset of the next window

    // The frame that the wait for `opening4` returns, or null when it fails
    // (an incomplete window times out; 50 windows without the opening).
    const unsigned char* wait_for(const char* opening4) {
        for (int windows = 1; windows <= kFrameWaitReads; ++windows) {
            if (size - next < static_cast<std::size_t>(kFrameBytes)) {
                next = size;
                return nullptr;
            }
            const unsigned char* const window = output + next;
            if (!fuzz::is_frame_window(window)) {
                next += fuzz::skipped_bytes(window);
                if (windows == kFrameWaitReads) {
                    return nullptr;
                }
                continue;
            }
            next += kFrameBytes;
            if (windows == kFrameWaitReads) {
                return nullptr;
            }
            if (std::memcmp(window, opening4, 4) == 0) {
                return window;
            }
        }
        return nullptr;
    }
};

bool reply_accepted(const unsigned char* frame, const unsigned char* key) {
    return frame_is_valid(reinterpret_cast<const char*>(frame), kSerial, key);
}

bool nonce_sub_code(const unsigned char* frame) {
    return decode_sub_code(reinterpret_cast<const char*>(frame) + kFrameSubCodeAt) == kNonceBytes;
}

// Result the handshake must have, and its accepted nonce-carrying reply.
struct Outcome {
    int result;
    const unsigned char* reply;
    bool mac_acknowledged;  // long-term: "* M>" accepted, so "L" was sent
};

Outcome model_session(OutputReader& reader, const unsigned char* key) {
    const unsigned char* const reply = reader.wait_for("* K!");
    if (reply == nullptr || !reply_accepted(reply, key) || !nonce_sub_code(reply)) return {0, nullptr, false};
    return {1, reply, false};
}

Outcome model_long_term(OutputReader& reader, const unsigned char* key) {
    const unsigned char* const acknowledge = reader.wait_for("* M>");
    if (acknowledge == nullptr || !reply_accepted(acknowledge, key)) return {0, nullptr, false};
    const unsigned char* const reply = reader.wait_for("* L!");
    if (reply == nullptr || !reply_accepted(reply, key) || !nonce_sub_code(reply)) return {0, nullptr, true};
    return {1, reply, true};
}

void derivation(const unsigned char* reply, const unsigned char* key, const unsigned char* personalisation,
                const unsigned char* host_nonce, unsigned char* out32) {
    unsigned char nonce[36];
    const int length = base64_decode(nonce, reinterpret_cast<const char*>(reply) + kFramePayloadAt, kFramePayloadChars);
    derive_key(kSerial, key, personalisation, nonce, length, host_nonce, out32);
}

bool awaiting(Phase phase) {
    return phase == Phase::await_mac_ack || phase == Phase::await_long_term_ack ||
           phase == Phase::await_session_ack;
}

// The machine waiting for the long-term re-key's replies ("M" written).
std::string to_long_term_wait(MachineDriver& driver) {
    driver.open();
    driver.advance(kResetPauseMs);
    driver.feed(driver.frame_under(kInitialSessionKeyDefault, 'S', '!', "AA",
                                   MachineDriver::base64_of(kSerial, kSerialBytes)));
    require(driver.machine.phase() == Phase::await_mac_ack);
    return driver.take_written();
}

void check_long_term(MachineDriver& driver, const std::string& mac, const Outcome& model) {
    const std::string sent = driver.take_written();
    require(mac.size() == static_cast<std::size_t>(kMacCommandBytes));
    require((sent.size() >= static_cast<std::size_t>(kRekeyCommandBytes)) == model.mac_acknowledged);
    if (!model.mac_acknowledged) {
        require(sent.empty());
        return;
    }
    unsigned char nonce[kNonceBytes];
    require(sent[0] == 'L' && MachineDriver::nonce_of(sent.substr(0, kRekeyCommandBytes), nonce));
    char expected_mac[kMacCommandBytes];
    make_mac_command(kSerial, kLongTermKey, nonce, expected_mac);
    require(std::memcmp(mac.data(), expected_mac, kMacCommandBytes) == 0);
    if (model.result == 0) {
        require(sent.size() == static_cast<std::size_t>(kRekeyCommandBytes));
        require((driver.outcomes & outcome::kGaveUp) != 0);
        return;
    }
    // The "K" follows; the device's reply keys the session from the derivation.
    require(sent.size() == static_cast<std::size_t>(2 * kRekeyCommandBytes));
    derivation(model.reply, kLongTermKey, kPersonalisationLongTermRekey, nonce, driver.derived_long_term_key);
    driver.written = sent.substr(kRekeyCommandBytes);
    require(driver.session_rekey_reply(kInitialSessionKeyDefault));
    require(driver.machine.phase() == Phase::streaming);
    require(std::memcmp(driver.machine.session().key(), driver.session_key, kKeyBytes) == 0);
}

void check_session(MachineDriver& driver, const unsigned char* host_nonce, const Outcome& model) {
    if (model.result == 0) {
        require(driver.machine.phase() != Phase::streaming && !driver.machine.session().is_set());
        require(driver.breaks > 2);
        return;
    }
    require(driver.machine.phase() == Phase::streaming);
    unsigned char key[kKeyBytes];
    derivation(model.reply, driver.derived_long_term_key, kPersonalisationSessionRekey, host_nonce, key);
    require(std::memcmp(driver.machine.session().key(), key, sizeof key) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FILE* null_log = std::fopen("/dev/null", "w");
    vnak_log_fptr = null_log;
    if (size == 0) return 0;
    const unsigned char control = data[0];
    const bool long_term = (control & 0x01) != 0;
    const std::size_t piece = (control & 0x08) != 0 && size > 1 ? 1u + data[1] % 64u : kMaxOutput;

    MachineDriver driver(kSerial, kLongTermKey, kReadTimeLimitMs);
    std::string mac;
    unsigned char host_nonce[kNonceBytes] = {};
    if (long_term) {
        mac = to_long_term_wait(driver);
    } else {
        require(driver.connect());
        driver.take_written();
        driver.feed(driver.frame('k'));
        require(MachineDriver::nonce_of(driver.take_written(), host_nonce));
    }
    // The key in force for the replies.
    unsigned char key[kKeyBytes];
    std::memcpy(key, long_term ? kInitialSessionKeyDefault : driver.session_key, kKeyBytes);

    static unsigned char output[kMaxOutput];
    const std::size_t output_size = size - 1 < kMaxOutput ? size - 1 : kMaxOutput;
    std::memcpy(output, data + 1, output_size);
    for (std::size_t at = 0; at + kFrameBytes <= output_size; at += kFrameBytes) {
        char* const frame = reinterpret_cast<char*>(output + at);
        if ((control & 0x02) != 0) {
            frame[0] = '*';
            frame[1] = ' ';
            frame[kFrameCrAt] = '\r';
            frame[kFrameLfAt] = '\n';
        }
        if ((control & 0x04) != 0) compute_frame_tag(kSerial, key, frame, frame + kFrameTagAt);
    }

    // The replies, a frame's room at a time; the long-term re-key stops
    // being fed once its "K" is out.
    const auto waiting = [&] {
        return awaiting(driver.machine.phase()) &&
               !(long_term && driver.machine.phase() == Phase::await_session_ack);
    };
    for (std::size_t at = 0; at < output_size && waiting();) {
        std::size_t n = output_size - at;
        const std::size_t to_piece_end = piece - at % piece;
        if (n > to_piece_end) n = to_piece_end;
        if (n > driver.machine.read_room()) n = driver.machine.read_room();
        driver.feed(output + at, n);
        at += n;
    }
    if (waiting()) driver.advance(kReadTimeLimitMs);
    require(std::memcmp(driver.machine.serial(), kSerial, kSerialBytes) == 0);

    OutputReader reader{output, output_size, 0};
    if (long_term) {
        check_long_term(driver, mac, model_long_term(reader, key));
    } else {
        check_session(driver, host_nonce, model_session(reader, key));
    }
    return 0;
}
