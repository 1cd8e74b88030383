// Test support: one device machine driven by hand, with no port and no
// wall clock. A test plays the device (scripted frames from the security
// layer's builders), reads back the commands the machine wrote and the
// blocks it released, and moves the machine's clock on. connect() runs the
// whole connection (reset, Serial Number Frame, long-term MAC and re-key,
// session re-key) and leaves the machine streaming under a session key the
// driver derived the device's way, so that a test can build its frames.
// The machine's log records are written to the library's log after each
// event; its counters are machine.stats().
#ifndef VORNAK_TEST_MACHINE_DRIVER_H
#define VORNAK_TEST_MACHINE_DRIVER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/device_machine.h"
#include "host/link_outputs.h"
#include "platform/platform.h"
#include "security/security.h"

class MachineDriver {
public:
    MachineDriver(const unsigned char* serial12, const unsigned char* long_term_key32, int read_time_limit_ms = 150) {
        std::memcpy(serial, serial12, sizeof serial);
        std::memcpy(long_term_key, long_term_key32, sizeof long_term_key);
        KeyListEntry& entry = list_.entries[0];
        base64_encode(serial, entry.serial_text, kSerialBytes);
        base64_encode(long_term_key, entry.key_text, kKeyBytes);
        make_serial_frame(serial, kInitialSessionKeyDefault, entry.expected_serial_frame);
        list_.count = 1;
        settings.read_time_limit_ms = read_time_limit_ms;
        settings.key_list = &list_;
        std::memcpy(settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
        settings.random_fill = platform::random_fill;
        std::memcpy(session_key, kInitialSessionKeyDefault, kKeyBytes);
    }

    // ---- Events -------------------------------------------------------------------

    void open(Purpose purpose = Purpose::connect) {
        machine.begin("pts/99", purpose, settings, log);
        Actions actions;
        machine.on_opened(now, actions);
        take(actions);
    }
    void feed(const std::string& bytes) { feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); }
    void feed(const unsigned char* bytes, std::size_t count) {
        std::size_t at = 0;
        while (at < count && machine.port_open()) {
            Actions actions;
            at += machine.on_bytes(bytes + at, static_cast<unsigned int>(count - at), now, actions);
            take(actions);
        }
    }
    // Moves the clock on; a deadline passed on the way is handled when reached.
    void advance(std::int64_t ms) {
        const std::int64_t until = now + ms;
        while (machine.deadline_ms() != 0 && machine.deadline_ms() <= until) {
            now = machine.deadline_ms();
            Actions actions;
            machine.on_deadline(now, actions);
            take(actions);
        }
        now = until;
    }
    void port_fails() {
        Actions actions;
        machine.on_port_failed(now, actions);
        take(actions);
    }

    // What the machine wrote since the last call (commands; breaks counted apart).
    std::string take_written() {
        std::string out;
        out.swap(written);
        return out;
    }

    // ---- The device's side ------------------------------------------------------------

    std::string frame_under(const unsigned char* key, char type, char marker, const char* sub, const std::string& payload) const {
        char frame[kFrameBytes];
        make_frame(type, marker, sub, payload.data(), static_cast<int>(payload.size()), serial, key, frame);
        return std::string(frame, kFrameBytes);
    }
    std::string frame(char type, char marker = '!', const char* sub = "AA", const std::string& payload = "") const {
        return frame_under(session_key, type, marker, sub, payload);
    }
    std::string nonce_reply(char letter, const unsigned char* nonce12, const unsigned char* key) const {
        char frame[kFrameBytes];
        make_nonce_reply_frame(letter, nonce12, serial, key, frame);
        return std::string(frame, kFrameBytes);
    }
    std::string entropy(int sequence, const unsigned char* plain32) const {
        char frame[kFrameBytes];
        make_entropy_frame(sequence, plain32, serial, session_key, frame);
        return std::string(frame, kFrameBytes);
    }
    // The host nonce of an "L" or "K" command.
    static bool nonce_of(const std::string& command, unsigned char* nonce12) {
        unsigned char decoded[15];
        return command.size() == 18 && base64_decode(decoded, command.data() + 1, 16) == kNonceBytes &&
               (std::memcpy(nonce12, decoded, kNonceBytes), true);
    }

    // Reset to streaming; true when every step went as the device expects.
    bool connect() {
        open();
        advance(kResetPauseMs);
        feed(frame_under(kInitialSessionKeyDefault, 'S', '!', "AA", base64_of(serial, kSerialBytes)));
        const std::string mac = take_written();
        feed(frame_under(kInitialSessionKeyDefault, 'M', '>', "AA", ""));
        const std::string rekey = take_written();
        if (mac.size() != kMacCommandBytes || !nonce_of(rekey, host_nonce) || rekey[0] != 'L') return false;
        char expected_mac[kMacCommandBytes];
        make_mac_command(serial, long_term_key, host_nonce, expected_mac);
        if (mac != std::string(expected_mac, kMacCommandBytes)) return false;
        const unsigned char device_nonce[kNonceBytes] = {7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6};
        feed(nonce_reply('L', device_nonce, kInitialSessionKeyDefault));
        derive_key(serial, long_term_key, kPersonalisationLongTermRekey, device_nonce, kNonceBytes, host_nonce,
                   derived_long_term_key);
        return session_rekey_reply(kInitialSessionKeyDefault) && (outcomes & outcome::kCameUp) != 0 &&
               machine.phase() == Phase::streaming;
    }
    // Answers the "K" command just written with a "* K!" under `reply_key`;
    // the driver's session key follows. False when no "K" was written.
    bool session_rekey_reply(const unsigned char* reply_key) {
        const std::string command = take_written();
        if (!nonce_of(command, host_nonce) || command[0] != 'K') return false;
        const unsigned char device_nonce[kNonceBytes] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};
        feed(nonce_reply('K', device_nonce, reply_key));
        derive_key(serial, derived_long_term_key, kPersonalisationSessionRekey, device_nonce, kNonceBytes, host_nonce,
                   session_key);
        return true;
    }
    // Frames 0..31 of random plaintext: the startup test passes and they
    // are released.
    void pass_startup_test(std::uint64_t seed = 3) {
        std::mt19937_64 random(seed);
        for (int i = 0; i < kHealthStartupBlocks; ++i) {
            unsigned char plain[32];
            for (unsigned char& byte : plain) byte = static_cast<unsigned char>(random());
            feed(entropy(i, plain));
        }
    }

    static std::string base64_of(const unsigned char* data, int length) {
        std::string text(static_cast<std::size_t>((length + 2) / 3 * 4), '\0');
        base64_encode(data, text.data(), length);
        return text;
    }

    MachineSettings settings;
    LogRecords log;
    DeviceMachine machine;
    unsigned char serial[kSerialBytes] = {};
    unsigned char long_term_key[kKeyBytes] = {};
    unsigned char derived_long_term_key[kKeyBytes] = {};
    unsigned char session_key[kKeyBytes] = {};
    unsigned char host_nonce[kNonceBytes] = {};
    std::int64_t now = 1000;

    std::string written;                                // commands
    int breaks = 0;
    int purges = 0;
    bool closed = false;
    unsigned outcomes = 0;                              // every outcome so far
    std::vector<std::array<unsigned char, 32>> blocks;  // released for the pool

private:
    void take(const Actions& actions) {
        write_log_records(log);
        if (actions.purge) ++purges;
        if (actions.send_break) ++breaks;
        written.append(reinterpret_cast<const char*>(actions.write), actions.write_count);
        if (actions.close_port) closed = true;
        outcomes |= actions.outcome;
        for (int k = 0; k < actions.block_count; ++k) {
            std::array<unsigned char, 32> block;
            std::memcpy(block.data(), actions.blocks + 32 * k, 32);
            blocks.push_back(block);
        }
    }

    KeyList list_{};
};

#endif
