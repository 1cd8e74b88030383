// The client side of the daemon protocol (library/wire/daemon_protocol.h).
//
// Choices made here:
// - One connection per process, one exchange at a time on it (a mutex):
//   each request is answered before the next is sent, so answers never need
//   matching. A draw larger than the daemon's limit per request is several
//   requests under one holding of the mutex.
// - The client keeps no bytes of its own: every draw asks the daemon, and
//   the daemon takes the bytes from its pool for this client only.
// - Every exchange has a time limit; a daemon that closes, stalls or answers
//   out of protocol ends the connection for good: device-only draws fail and
//   fallback draws use the OS generator until the next vnak_connect.
// - A draw of device bytes only either gets all its bytes or none: a
//   multi-request draw whose later part is refused wipes what it got.
// - The child of a fork never uses the parent's connection: two processes
//   on one socket would read each other's answers (a header taken for
//   device bytes, bytes of the other's request). The child closes its copy
//   of the descriptor (a close, not a shutdown, so the parent's connection
//   goes on) and opens a connection of its own at its first request.
#include "host/daemon_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "host/byte_source.h"
#include "host/diagnostics.h"
#include "host/pool.h"
#include "host/status.h"
#include "platform/daemon_link.h"
#include "platform/platform.h"
#include "security/security.h"
#include "wire/daemon_protocol.h"

namespace daemon_client {

namespace {

constexpr char kLogName[] = "vornak";
constexpr int kExchangeTimeoutMs = 5000;
// How long the greeting may take: a daemon answers it as soon as it takes
// the connection, so one whose socket took the connection into its backlog
// and that says nothing for this long is stopped or hung (as one whose
// backlog is full and that takes none for a second: platform/).
constexpr int kGreetingLimitMs = 2000;
constexpr std::size_t kAddressBytes = 256;

struct Connection {
    std::mutex lock;
    platform::DaemonLink link{};
    bool alive = false;
    // The child of a fork that inherited a live connection: the next
    // exchange first attaches to the same address.
    bool reattach = false;
    char address[kAddressBytes] = {};
    // The daemon's answers to the status calls, kept for reading.
    vnak_pool_status pool{};
    vnak_device_status devices[wire::kMaxStatusDevices]{};
    int device_count = 0;
    unsigned char status_payload[wire::kMaxStatusBytes] = {};
};

// Every member initialised (a constant initialiser where the mutex's
// constructor is constexpr): zero in the image, no page of it written at load.
Connection g_connection;

void log_line(const char* format, const char* a, const char* b = "") {
    char line[512];
    std::snprintf(line, sizeof line, format, a, b);
    log_message(kLogName, line);
}

// Ends the connection after a failed exchange. Caller holds the lock.
void lose(const char* why) {
    if (!g_connection.alive) return;
    g_connection.alive = false;
    platform::close_daemon_link(g_connection.link);
    g_connection.device_count = 0;
    g_connection.pool.bytes_available = 0;
    log_line("vornakd at %s: %s; device-only draws fail until the next connect", g_connection.address, why);
}

enum class Attach { attached, absent, failed };
Attach attach_locked(const char* address, int& devices, bool quiet_when_absent);

// One request and its answer, its payload into `payload` (room for
// `capacity` bytes, at least what the answer's type admits); false
// (connection lost) on any failure or an answer of another type or length.
// The header and a payload that fits come in one read. Caller holds the lock.
bool exchange(std::uint8_t type, const unsigned char* request, std::uint32_t length, std::uint8_t answer_type,
              std::uint32_t draw_count, wire::Header& answer, unsigned char* payload, std::uint32_t capacity) {
    if (!g_connection.alive && g_connection.reattach) {
        // A forked child's first request: a connection of its own.
        g_connection.reattach = false;
        char address[kAddressBytes];
        std::memcpy(address, g_connection.address, sizeof address);
        int devices = 0;
        attach_locked(address, devices, false);
    }
    if (!g_connection.alive) return false;
    unsigned char message[wire::kHeaderBytes + wire::kDrawBytes];
    wire::put_header(message, type, length);
    if (length > 0) std::memcpy(message + wire::kHeaderBytes, request, length);
    unsigned char header[wire::kHeaderBytes];
    std::size_t early = 0;  // payload bytes that came with the header
    if (!platform::daemon_send(g_connection.link, message, wire::kHeaderBytes + length, kExchangeTimeoutMs) ||
        !platform::daemon_receive_split(g_connection.link, header, sizeof header, payload, capacity, early,
                                        kExchangeTimeoutMs)) {
        lose("the daemon went away");
        return false;
    }
    if (!wire::parse_header(header, answer) || answer.type != answer_type ||
        !wire::payload_length_ok(answer.type, answer.length, draw_count) || answer.length > capacity ||
        early > answer.length) {
        lose("answer out of protocol");
        return false;
    }
    if (answer.length > early &&
        !platform::daemon_receive(g_connection.link, payload + early, answer.length - early, kExchangeTimeoutMs)) {
        lose("the daemon went away");
        return false;
    }
    return true;
}

// Device bytes only, `length` of them or none. Caller holds the lock.
bool draw_locked(unsigned char* out, int length) {
    int got = 0;
    while (got < length) {
        const int want = length - got < static_cast<int>(wire::kMaxDraw) ? length - got
                                                                           : static_cast<int>(wire::kMaxDraw);
        unsigned char request[wire::kDrawBytes];
        wire::put_u32(request, static_cast<std::uint32_t>(want));
        wire::put_u32(request + 4, 0);
        wire::Header answer{};
        if (!exchange(wire::kDraw, request, sizeof request, wire::kBytes, static_cast<std::uint32_t>(want), answer,
                      out + got, static_cast<std::uint32_t>(want)) ||
            answer.length == 0) {
            // Also what a failed answer may have left of this request.
            secure_wipe(out, static_cast<std::size_t>(got + want));
            return false;
        }
        got += want;
    }
    return true;
}

// The waiting read: what the daemon's pool holds up to `length`, the daemon
// waiting for the first byte up to `wait_ms` in requests of at most
// kMaxReadWaitMs. Caller holds the lock.
int read_locked(unsigned char* out, int length, int wait_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    const auto count = static_cast<std::uint32_t>(std::min(length, static_cast<int>(wire::kMaxDraw)));
    for (;;) {
        // A read that waits asks the daemon for a wait every time (at least
        // 1 ms): one without a wait counts a refusal there.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const auto wait = static_cast<std::uint32_t>(
            std::clamp<long long>(left, wait_ms > 0 ? 1 : 0, wire::kMaxReadWaitMs));
        unsigned char request[wire::kReadBytesAsked];
        wire::put_u32(request, count);
        wire::put_u32(request + 4, wait);
        wire::Header answer{};
        if (!exchange(wire::kRead, request, sizeof request, wire::kReadBytes, count, answer, out, count)) {
            return 0;
        }
        if (answer.length > 0) return static_cast<int>(answer.length);
        if (wait == 0 || Clock::now() >= deadline) return 0;
    }
}

// Fetches the daemon's status into the connection. Caller holds the lock.
bool refresh_status_locked() {
    wire::Header answer{};
    if (!exchange(wire::kStatus, nullptr, 0, wire::kStatusIs, 0, answer, g_connection.status_payload,
                  static_cast<std::uint32_t>(sizeof g_connection.status_payload))) {
        return false;
    }
    if (!wire::decode_status(g_connection.status_payload, answer.length, g_connection.pool, g_connection.devices,
                             g_connection.device_count)) {
        lose("status out of protocol");
        return false;
    }
    return true;
}

// Connects and greets the daemon; `devices` is the number it serves.
// Caller holds the lock.
Attach attach_locked(const char* address, int& devices, bool quiet_when_absent) {
    std::snprintf(g_connection.address, sizeof g_connection.address, "%s", address);
    char problem[160] = {};
    const platform::DaemonOpen opened =
        platform::open_daemon_link(g_connection.link, address, problem, sizeof problem);
    if (opened != platform::DaemonOpen::ok) {
        if (!(quiet_when_absent && opened == platform::DaemonOpen::absent)) {
            log_line("Cannot reach vornakd at %s: %s", address, problem);
        }
        return opened == platform::DaemonOpen::absent ? Attach::absent : Attach::failed;
    }
    g_connection.alive = true;
    unsigned char hello[wire::kHelloBytes];
    wire::put_u16(hello, wire::kVersion);
    wire::put_u16(hello + 2, 0);
    unsigned char message[wire::kHeaderBytes + wire::kHelloBytes];
    wire::put_header(message, wire::kHello, sizeof hello);
    std::memcpy(message + wire::kHeaderBytes, hello, sizeof hello);
    unsigned char header[wire::kHeaderBytes];
    wire::Header answer{};
    unsigned char payload[wire::kMaxRefusalText + 1] = {};
    // A daemon that refuses this client may have written its refusal and
    // closed before the greeting went out: its answer is read either way.
    platform::daemon_send(g_connection.link, message, sizeof message, kGreetingLimitMs);
    const auto asked = std::chrono::steady_clock::now();
    if (!platform::daemon_receive(g_connection.link, header, sizeof header, kGreetingLimitMs)) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);
        if (std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(kGreetingLimitMs)) {
            char line[kAddressBytes + 96];
            std::snprintf(line, sizeof line,
                          "vornakd at %s does not answer: no greeting within %d ms (a stopped or hung daemon?)",
                          address, kGreetingLimitMs);
            log_message(kLogName, line);
        } else {
            log_line("vornakd at %s did not answer as a daemon%s", address);
        }
        return Attach::failed;
    }
    if (!wire::parse_header(header, answer) || !wire::payload_length_ok(answer.type, answer.length) ||
        (answer.type != wire::kWelcome && answer.type != wire::kRefused) ||
        !platform::daemon_receive(g_connection.link, payload, answer.length, kExchangeTimeoutMs)) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);
        log_line("vornakd at %s did not answer as a daemon%s", address);
        return Attach::failed;
    }
    if (answer.type == wire::kRefused) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);
        log_line("vornakd at %s refused the connection: %s", address, reinterpret_cast<const char*>(payload));
        return Attach::failed;
    }
    if (wire::get_u16(payload) != wire::kVersion || wire::get_u32(payload + 4) != wire::kMaxDraw) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);
        log_line("vornakd at %s speaks another protocol version%s", address);
        return Attach::failed;
    }
    devices = wire::get_u16(payload + 2);
    char line[kAddressBytes + 64];
    std::snprintf(line, sizeof line, "Connected to vornakd at %s: %d device%s", address, devices,
                  devices == 1 ? "" : "s");
    log_message(kLogName, line);
    return Attach::attached;
}

Attach attach(const char* address, int& devices, bool quiet_when_absent) {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    return attach_locked(address, devices, quiet_when_absent);
}

// The daemon as the exports' source (byte_source.h).
class DaemonSource final : public ByteSource {
public:
    bool take(unsigned char* out, int length, int) override {
        std::lock_guard<std::mutex> guard(g_connection.lock);
        return draw_locked(out, length);
    }
    int read(unsigned char* out, int length, int wait_ms) override {
        std::lock_guard<std::mutex> guard(g_connection.lock);
        return read_locked(out, length, wait_ms);
    }
    void count_refusal() override {}
    int bytes_available() override;
    int device_count() override;
    int device_status(int index, vnak_device_status* out) override;
    int pool_status(vnak_pool_status* out) override;
};

DaemonSource g_daemon;

}  // namespace

bool connect(int& devices, bool ports_listed) {
    devices = 0;
    const char* setting = std::getenv("VORNAK_DAEMON");
    const bool named = setting != nullptr && *setting != '\0';
    if (named && std::strcmp(setting, "off") == 0) return false;
    // A port list names the program's own ports: the default address is
    // asked only when neither is given.
    if (!named && ports_listed) return false;
    char address[kAddressBytes];
    if (!platform::daemon_address(named ? setting : platform::default_daemon_address(), address, sizeof address)) {
        log_message(kLogName, "VORNAK_DAEMON is too long; no daemon attached");
        choose_byte_source(g_daemon);
        return true;
    }
    const Attach result = attach(address, devices, !named);
    if (result == Attach::absent && !named) return false;
    choose_byte_source(g_daemon);
    return true;
}

void forget_after_fork() {
    // The child's one thread: an exchange that another thread of the parent
    // was in never ends here, so the lock starts afresh.
    new (&g_connection.lock) std::mutex;
    g_connection.reattach = g_connection.alive || g_connection.reattach;
    if (g_connection.alive) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);  // a close: the parent's connection goes on
    }
    g_connection.link = platform::DaemonLink{};
    g_connection.pool = vnak_pool_status{};
    secure_wipe(g_connection.devices, sizeof g_connection.devices);
    g_connection.device_count = 0;
}

void disconnect() {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    g_connection.reattach = false;
    if (g_connection.alive) {
        g_connection.alive = false;
        platform::close_daemon_link(g_connection.link);
    }
    g_connection.device_count = 0;
    choose_byte_source(local_source());
}

int DaemonSource::bytes_available() {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    wire::Header answer{};
    unsigned char payload[wire::kAvailableIsBytes];
    if (!exchange(wire::kAvailable, nullptr, 0, wire::kAvailableIs, 0, answer, payload,
                  static_cast<std::uint32_t>(sizeof payload))) {
        return 0;
    }
    const std::uint32_t available = wire::get_u32(payload);
    return available > static_cast<std::uint32_t>(kPoolBytes) ? kPoolBytes : static_cast<int>(available);
}

int DaemonSource::device_count() {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    refresh_status_locked();
    return g_connection.device_count;
}

int DaemonSource::device_status(int index, vnak_device_status* out) {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    if (!refresh_status_locked() || index < 0 || index >= g_connection.device_count) return 0;
    vnak_device_status record = g_connection.devices[index];
    record.size = out->size;
    // An earlier version's record gets the fields it has.
    std::memcpy(out, &record, static_cast<std::size_t>(out->size));
    return 1;
}

int DaemonSource::pool_status(vnak_pool_status* out) {
    std::lock_guard<std::mutex> guard(g_connection.lock);
    refresh_status_locked();
    vnak_pool_status record = g_connection.pool;
    record.size = out->size;
    // A record of an earlier version gets the fields it has, as locally.
    std::memcpy(out, &record, static_cast<std::size_t>(out->size));
    return 1;
}

}  // namespace daemon_client
