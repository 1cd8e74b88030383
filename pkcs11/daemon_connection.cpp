// The module's client of vornakd (daemon_connection.h), on the wire
// protocol of library/wire/daemon_protocol.h.
//
// A draw waits in the daemon's pool: it sends the waiting read, asking for
// what it still lacks (at most the daemon's largest draw) and for the
// daemon to wait up to the protocol's longest wait, or less where the draw's
// own limit is nearer. The daemon answers with what its pool holds once the
// first byte came, woken by its arrival, or with nothing when none came; a
// short or empty answer is followed by the next read. A draw's first read
// does not wait: vornakd serves it at once from the pool, as fast as a draw
// (a read that waits goes through its queue of waiting reads). The draw fails when no
// device byte came for the configured time. Bytes of a draw that fails are
// wiped: they are lost, never served to anyone.
#include "daemon_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/process_id.h"
#include "security/wipe.h"
#include "vornak_status.h"
#include "wire/daemon_protocol.h"

namespace pkcs11 {
namespace {

constexpr int kExchangeTimeoutMs = 5000;
// The first version with the waiting read. The module reads of the status
// records only a device's state and serial text, which every version
// carries, so it needs nothing of a later one.
constexpr std::uint16_t kModuleVersion = wire::kReadVersion;

// An older daemon's refusal of this version: "this vornakd speaks protocol
// version 1 only", "... versions 1 to 2 only".
bool refuses_the_version(const char* reason) {
    static const char kPrefix[] = "this vornakd speaks protocol version";
    return std::strncmp(reason, kPrefix, sizeof kPrefix - 1) == 0;
}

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
    wire::put_u16(message + wire::kHeaderBytes, kModuleVersion);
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
        const char* reason = reinterpret_cast<const char*>(payload);
        if (refuses_the_version(reason)) {
            std::fprintf(stderr, "vornak-pkcs11: vornakd at %s speaks another protocol version (\"%s\")\n",
                         address_, reason);
        } else {
            std::fprintf(stderr, "vornak-pkcs11: vornakd at %s refused the connection: %s\n", address_, reason);
        }
        close();
        return false;
    }
    if (wire::get_u16(payload) != kModuleVersion || wire::get_u32(payload + 4) == 0 ||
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
                               std::uint32_t& answer_length, int wait_ms) {
    if (!ensure()) return false;
    unsigned char message[wire::kHeaderBytes + wire::kReadBytesAsked];
    wire::put_header(message, type, length);
    if (length > 0) std::memcpy(message + wire::kHeaderBytes, payload, length);
    unsigned char header[wire::kHeaderBytes];
    if (!platform::daemon_send(link_, message, wire::kHeaderBytes + length, kExchangeTimeoutMs) ||
        !platform::daemon_receive(link_, header, sizeof header, wait_ms + kExchangeTimeoutMs)) {
        drop("the daemon went away");
        return false;
    }
    wire::Header parsed{};
    if (!wire::parse_header(header, parsed) || parsed.type != answer_type ||
        !wire::payload_length_ok(parsed.type, parsed.length, draw_count, kModuleVersion)) {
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
    if (!wire::decode_status(payload, length, pool, devices, count, kModuleVersion)) {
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
    bool first = true;
    while (got < count) {
        if (!ensure()) {
            secure_wipe(out, got);
            return Draw::no_daemon;
        }
        const std::size_t want = std::min<std::size_t>(count - got, largest_draw_);
        const std::int64_t left = wait_ms_ - (now_ms() - last_progress);
        const int wait = first ? 0 : static_cast<int>(std::clamp<std::int64_t>(left, 0, wire::kMaxReadWaitMs));
        first = false;
        unsigned char request_payload[wire::kReadBytesAsked];
        wire::put_u32(request_payload, static_cast<std::uint32_t>(want));
        wire::put_u32(request_payload + 4, static_cast<std::uint32_t>(wait));
        std::uint32_t length = 0;
        if (!request(wire::kRead, request_payload, sizeof request_payload, wire::kReadBytes,
                     static_cast<std::uint32_t>(want), out + got, length, wait)) {
            secure_wipe(out, got);
            return Draw::no_daemon;
        }
        if (length > 0) {
            got += length;
            last_progress = now_ms();
        } else if (now_ms() - last_progress >= wait_ms_) {
            secure_wipe(out, got);
            return serving_devices(nullptr) > 0 ? Draw::stalled : Draw::no_device;
        }
    }
    return Draw::ok;
}

}  // namespace pkcs11
