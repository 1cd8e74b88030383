// The module's client of vornakd (daemon_connection.h), on the wire
// protocol of library/wire/daemon_protocol.h.
//
// A draw asks for at most the daemon's largest draw at a time. The daemon
// answers a request all or nothing and never waits for device bytes, so an
// empty answer is followed by the count the pool holds (drawn at once when
// it is less than asked) or a short pause; the draw fails when no device
// byte came for the configured time. Bytes of a draw that fails are wiped:
// they are lost, never served to anyone.
#include "daemon_connection.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/process_id.h"
#include "security/wipe.h"
#include "vornak_status.h"
#include "wire/daemon_protocol.h"

namespace pkcs11 {
namespace {

constexpr int kExchangeTimeoutMs = 5000;
constexpr int kPauseMs = 2;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void DaemonConnection::configure(const char* address, int wait_ms) {
    close();
    std::snprintf(address_, sizeof address_, "%s", address);
    wait_ms_ = wait_ms;
}

void DaemonConnection::close() {
    // A child's copy of its parent's connection is closed too: that ends
    // nothing of the parent's.
    if (link_.handle != 0) platform::close_daemon_link(link_);
    alive_ = false;
}

void DaemonConnection::drop(const char* why) {
    if (alive_) std::fprintf(stderr, "vornak-pkcs11: vornakd at %s: %s\n", address_, why);
    close();
}

bool DaemonConnection::ensure() {
    if (link_.handle != 0 && owner_ != platform::process_id()) close();  // made by the parent before fork()
    if (alive_) return true;
    if (address_[0] == '\0') return false;
    char problem[160] = {};
    if (platform::open_daemon_link(link_, address_, problem, sizeof problem) != platform::DaemonOpen::ok) {
        return false;  // absent daemons are usual (the module is loaded by every program): no line
    }
    owner_ = platform::process_id();
    unsigned char message[wire::kHeaderBytes + wire::kHelloBytes];
    wire::put_header(message, wire::kHello, wire::kHelloBytes);
    wire::put_u16(message + wire::kHeaderBytes, wire::kVersion);
    wire::put_u16(message + wire::kHeaderBytes + 2, 0);
    unsigned char header[wire::kHeaderBytes];
    unsigned char payload[wire::kMaxRefusalText + 1] = {};
    wire::Header answer{};
    // A refusing daemon may have closed before the hello went out: its
    // answer is read either way.
    platform::daemon_send(link_, message, sizeof message, kExchangeTimeoutMs);
    if (!platform::daemon_receive(link_, header, sizeof header, kExchangeTimeoutMs) ||
        !wire::parse_header(header, answer) || !wire::payload_length_ok(answer.type, answer.length) ||
        (answer.type != wire::kWelcome && answer.type != wire::kRefused) ||
        !platform::daemon_receive(link_, payload, answer.length, kExchangeTimeoutMs)) {
        std::fprintf(stderr, "vornak-pkcs11: vornakd at %s did not answer as a daemon\n", address_);
        close();
        return false;
    }
    if (answer.type == wire::kRefused) {
        std::fprintf(stderr, "vornak-pkcs11: vornakd at %s refused the connection: %s\n", address_,
                     reinterpret_cast<const char*>(payload));
        close();
        return false;
    }
    if (wire::get_u16(payload) != wire::kVersion || wire::get_u32(payload + 4) == 0 ||
        wire::get_u32(payload + 4) > wire::kMaxDraw) {
        std::fprintf(stderr, "vornak-pkcs11: vornakd at %s speaks another protocol version\n", address_);
        close();
        return false;
    }
    largest_draw_ = wire::get_u32(payload + 4);
    alive_ = true;
    return true;
}

bool DaemonConnection::request(std::uint8_t type, const unsigned char* payload, std::uint32_t length,
                               std::uint8_t answer_type, std::uint32_t draw_count, unsigned char* answer,
                               std::uint32_t& answer_length) {
    if (!ensure()) return false;
    unsigned char message[wire::kHeaderBytes + wire::kDrawBytes];
    wire::put_header(message, type, length);
    if (length > 0) std::memcpy(message + wire::kHeaderBytes, payload, length);
    unsigned char header[wire::kHeaderBytes];
    if (!platform::daemon_send(link_, message, wire::kHeaderBytes + length, kExchangeTimeoutMs) ||
        !platform::daemon_receive(link_, header, sizeof header, kExchangeTimeoutMs)) {
        drop("the daemon went away");
        return false;
    }
    wire::Header parsed{};
    if (!wire::parse_header(header, parsed) || parsed.type != answer_type ||
        !wire::payload_length_ok(parsed.type, parsed.length, draw_count)) {
        drop("answer out of protocol");
        return false;
    }
    if (parsed.length > 0 && !platform::daemon_receive(link_, answer, parsed.length, kExchangeTimeoutMs)) {
        drop("the daemon went away");
        return false;
    }
    answer_length = parsed.length;
    return true;
}

// The number of devices the daemon serves now, and the serial text of the
// first one; -1 when the daemon cannot be asked.
int DaemonConnection::serving_devices(char* serial) {
    unsigned char payload[wire::kMaxStatusBytes];
    std::uint32_t length = 0;
    if (!request(wire::kStatus, nullptr, 0, wire::kStatusIs, 0, payload, length)) return -1;
    vnak_pool_status pool{};
    vnak_device_status devices[wire::kMaxStatusDevices]{};
    int count = 0;
    if (!wire::decode_status(payload, length, pool, devices, count)) {
        drop("status out of protocol");
        return -1;
    }
    int serving = 0;
    for (int i = 0; i < count; ++i) {
        if (devices[i].state != VNAK_DEVICE_SERVING) continue;
        if (serving++ == 0 && serial != nullptr) std::snprintf(serial, 17, "%s", devices[i].serial_text);
    }
    return serving;
}

TokenFacts DaemonConnection::facts() {
    TokenFacts facts{};
    facts.present = serving_devices(facts.serial) > 0;
    return facts;
}

Draw DaemonConnection::draw(unsigned char* out, std::size_t count) {
    std::size_t got = 0;
    std::int64_t last_progress = now_ms();
    while (got < count) {
        if (!ensure()) {
            secure_wipe(out, got);
            return Draw::no_daemon;
        }
        std::size_t want = count - got < largest_draw_ ? count - got : largest_draw_;
        bool progressed = false;
        for (int attempt = 0; attempt < 2 && want > 0; ++attempt) {
            unsigned char request_payload[wire::kDrawBytes];
            wire::put_u32(request_payload, static_cast<std::uint32_t>(want));
            wire::put_u32(request_payload + 4, 0);
            std::uint32_t length = 0;
            if (!request(wire::kDraw, request_payload, sizeof request_payload, wire::kBytes,
                         static_cast<std::uint32_t>(want), out + got, length)) {
                secure_wipe(out, got);
                return Draw::no_daemon;
            }
            if (length > 0) {
                got += length;
                last_progress = now_ms();
                progressed = true;
                break;
            }
            // The pool holds fewer: take what it holds now, if anything.
            unsigned char available[wire::kAvailableIsBytes];
            if (!request(wire::kAvailable, nullptr, 0, wire::kAvailableIs, 0, available, length)) {
                secure_wipe(out, got);
                return Draw::no_daemon;
            }
            const std::uint32_t held = wire::get_u32(available);
            want = held < want ? held : 0;  // held >= want: it came in meanwhile; ask again below
        }
        if (progressed) continue;
        if (now_ms() - last_progress >= wait_ms_) {
            secure_wipe(out, got);
            return serving_devices(nullptr) > 0 ? Draw::stalled : Draw::no_device;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    }
    return Draw::ok;
}

}  // namespace pkcs11
