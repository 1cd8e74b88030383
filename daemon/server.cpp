// vornakd's serving of its two protocols.
#include "server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon_protocol.h"
#include "device_source.h"
#include "vornak.h"
#include "vornak_status.h"

namespace vornakd {

namespace {

constexpr int kAcceptSliceMs = 250;
constexpr auto kWaitNap = std::chrono::milliseconds(2);

// Clears a buffer that held device bytes.
void wipe(unsigned char* data, std::size_t count) {
    volatile unsigned char* p = data;
    for (std::size_t i = 0; i < count; ++i) p[i] = 0;
}

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Reads exactly `count` bytes, by `deadline` (Io::idle after it).
os::Io read_exact(os::Connection& connection, unsigned char* out, std::size_t count,
                  Clock::time_point deadline = kNoDeadline) {
    while (count > 0) {
        int limit_ms = -1;
        if (deadline != kNoDeadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return os::Io::idle;
            limit_ms = static_cast<int>(left);
        }
        std::size_t got = 0;
        const os::Io io = connection.read_some(out, count, got, limit_ms);
        if (io != os::Io::ok) return io;
        out += got;
        count -= got;
    }
    return os::Io::ok;
}

// When each request of a connection must be complete: the first within the
// limit of connecting, a later one within the limit of its first byte.
class RequestDeadline {
public:
    explicit RequestDeadline(int limit_ms) : limit_(std::chrono::milliseconds(limit_ms)), next_(Clock::now() + limit_) {}
    // Reads the first byte of the next request; returns the deadline for
    // the rest of it in `deadline`. `may_wait_longer`, asked when a
    // connection has sent nothing yet by its deadline, grants it another
    // period of the limit.
    template <class MayWaitLonger>
    os::Io first_byte(os::Connection& connection, unsigned char* out, Clock::time_point& deadline,
                      MayWaitLonger may_wait_longer) {
        os::Io io = read_exact(connection, out, 1, next_);
        while (io == os::Io::idle && may_wait_longer()) {
            next_ = Clock::now() + limit_;
            io = read_exact(connection, out, 1, next_);
        }
        deadline = next_ != kNoDeadline ? next_ : Clock::now() + limit_;
        return io;
    }
    os::Io first_byte(os::Connection& connection, unsigned char* out, Clock::time_point& deadline) {
        return first_byte(connection, out, deadline, [] { return false; });
    }
    // The request was whole: the next one's clock starts at its first byte.
    void complete() { next_ = kNoDeadline; }

private:
    Clock::duration limit_;
    Clock::time_point next_;
};

// Devices connected and in service: serving, or in their startup test.
int serving_devices() {
    int serving = 0;
    for (int i = 0, n = vnak_get_device_count(); i < n; ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        if (vnak_get_device_status(i, &status) == 1 && (status.state == VNAK_DEVICE_SERVING || status.state == VNAK_DEVICE_STARTING)) {
            ++serving;
        }
    }
    return serving;
}

const char* io_text(os::Io io) {
    switch (io) {
        case os::Io::ok: return "done";
        case os::Io::closed: return "gone";
        case os::Io::stalled: return "dropped: took nothing for 5 s";
        case os::Io::idle: return "closed: no complete request in time";
        case os::Io::stopped: return "closed: the daemon stops";
        case os::Io::failed: return "dropped: connection error";
    }
    return "";
}

}  // namespace

bool WaitingTakes::try_take(unsigned char* out, int count) {
    int from_device = 0;
    return vnak_get_bytes_available() >= count && vnak_get_bytes(out, count, 1, &from_device) == count;
}

template <class Abandon>
bool WaitingTakes::take(unsigned char* out, int count, Abandon abandon) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    bool taken = false;
    for (;;) {
        if (serving_ == ticket) {
            lock.unlock();
            taken = try_take(out, count);
            lock.lock();
            if (taken) break;
        }
        if (abandon()) break;
        turn_.wait_for(lock, kWaitNap);
    }
    // This request's turn ends either way; a request that gave up before its
    // turn leaves its ticket to be skipped when the turn comes.
    if (serving_ == ticket) {
        ++serving_;
        turn_.notify_all();
    } else {
        abandoned_.push_back(ticket);
    }
    skip_abandoned();
    return taken;
}

void WaitingTakes::skip_abandoned() {
    for (bool skipped = true; skipped;) {
        skipped = false;
        for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
            if (*it == serving_) {
                ++serving_;
                abandoned_.erase(it);
                skipped = true;
                turn_.notify_all();
                break;
            }
        }
    }
}

Server::~Server() { reap(true); }

void Server::add(std::unique_ptr<os::Listener> listener, Protocol protocol) {
    endpoints_.push_back(Endpoint{std::move(listener), protocol, 0});
}

void Server::say(const std::string& line) const {
    if (verbose_) std::fprintf(stderr, "vornakd: %s\n", line.c_str());
}

std::string Server::idle_ending() const {
    return "closed: no complete request within " +
           (request_limit_ms_ % 1000 == 0 ? std::to_string(request_limit_ms_ / 1000) + " s"
                                          : std::to_string(request_limit_ms_) + " ms");
}

std::string Server::describe(const os::Connection& connection, long long id, Protocol protocol) const {
    std::string text = std::string(protocol == Protocol::egd ? "EGD client " : "client ") + std::to_string(id);
    std::string details;
    if (connection.pid >= 0) details = "pid " + std::to_string(connection.pid);
    if (connection.uid >= 0) details += (details.empty() ? "" : ", ") + std::string("uid ") + std::to_string(connection.uid);
    if (!connection.from.empty()) details += (details.empty() ? "" : ", ") + std::string("from ") + connection.from;
    return details.empty() ? text : text + " (" + details + ")";
}

void Server::run() {
    std::vector<std::thread> acceptors;
    for (Endpoint& endpoint : endpoints_) acceptors.emplace_back([this, &endpoint] { accept_loop(endpoint); });
    for (std::thread& acceptor : acceptors) acceptor.join();
    reap(true);
}

void Server::accept_loop(Endpoint& endpoint) {
    while (!cat::g_stop_requested) {
        std::unique_ptr<os::Connection> connection = endpoint.listener->accept(kAcceptSliceMs);
        reap(false);
        if (connection) start_session(std::move(connection), endpoint);
    }
}

void Server::start_session(std::unique_ptr<os::Connection> connection, Endpoint& endpoint) {
    const Protocol protocol = endpoint.protocol;
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    if (endpoint.active >= kMaxClients) {
        const std::string who = describe(*connection, next_id_++, protocol);
        if (protocol == Protocol::clients) {
            static const char kText[] = "vornakd serves at most 256 clients at once; try again later";
            unsigned char message[wire::kHeaderBytes + sizeof kText - 1];
            wire::put_header(message, wire::kRefused, sizeof kText - 1);
            std::memcpy(message + wire::kHeaderBytes, kText, sizeof kText - 1);
            connection->write_all(message, sizeof message, 100);
        }
        std::fprintf(stderr, "vornakd: %s refused: %d clients are connected at %s\n", who.c_str(), kMaxClients,
                     endpoint.listener->name().c_str());
        return;
    }
    ++endpoint.active;
    const long long id = next_id_++;
    sessions_.emplace_back();
    Session& session = sessions_.back();
    os::Connection* raw = connection.release();
    session.thread = std::thread([this, &session, &endpoint, raw, id, protocol] {
        std::unique_ptr<os::Connection> owned(raw);
        say(describe(*owned, id, protocol) + " connected");
        bool slot_given_back = false;
        if (protocol == Protocol::clients) {
            serve_client(*owned, id);
        } else {
            serve_egd(*owned, id, endpoint, slot_given_back);
        }
        owned.reset();
        std::lock_guard<std::mutex> guard(sessions_mutex_);
        if (!slot_given_back) --endpoint.active;
        session.done.store(true);
    });
}

void Server::reap(bool all) {
    std::list<Session> finished;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (all || it->done.load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), sessions_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (Session& session : finished) {
        if (session.thread.joinable()) session.thread.join();
    }
}

void Server::serve_client(os::Connection& connection, long long id) {
    const std::string who = "client " + std::to_string(id);
    std::vector<unsigned char> out(wire::kHeaderBytes + (wire::kMaxStatusBytes > wire::kMaxDraw
                                                             ? wire::kMaxStatusBytes
                                                             : wire::kMaxDraw));
    long long sent = 0;
    bool greeted = false;
    std::uint16_t version = 0;  // the client's, from its greeting
    os::Io io = os::Io::ok;
    std::string ending;
    RequestDeadline limit(request_limit_ms_);
    for (;;) {
        unsigned char request[wire::kHeaderBytes + wire::kDrawBytes];
        Clock::time_point deadline{};
        io = limit.first_byte(connection, request, deadline);
        if (io != os::Io::ok) break;
        io = read_exact(connection, request + 1, wire::kHeaderBytes - 1, deadline);
        if (io != os::Io::ok) break;
        wire::Header header{};
        if (!wire::parse_header(request, header) || header.type >= 0x80 ||
            !wire::payload_length_ok(header.type, header.length)) {
            ending = "closed: request out of protocol";
            break;
        }
        io = read_exact(connection, request + wire::kHeaderBytes, header.length, deadline);
        if (io != os::Io::ok) break;
        limit.complete();
        const unsigned char* payload = request + wire::kHeaderBytes;
        if (greeted == (header.type == wire::kHello)) {
            ending = greeted ? "closed: a second greeting" : "closed: no greeting first";
            break;
        }
        std::size_t length = 0;
        std::uint8_t type = 0;
        switch (header.type) {
            case wire::kHello: {
                version = wire::get_u16(payload);
                if (version < wire::kOldestVersion || version > wire::kVersion) {
                    static const char kText[] = "this vornakd speaks protocol versions 1 to 2 only";
                    wire::put_header(out.data(), wire::kRefused, sizeof kText - 1);
                    std::memcpy(out.data() + wire::kHeaderBytes, kText, sizeof kText - 1);
                    connection.write_all(out.data(), wire::kHeaderBytes + sizeof kText - 1, kStallMs);
                    ending = "closed: protocol version " + std::to_string(wire::get_u16(payload));
                    break;
                }
                greeted = true;
                type = wire::kWelcome;
                length = wire::kWelcomeBytes;
                unsigned char* at = out.data() + wire::kHeaderBytes;
                wire::put_u16(at, version);
                wire::put_u16(at + 2, static_cast<std::uint16_t>(serving_devices()));
                wire::put_u32(at + 4, wire::kMaxDraw);
                break;
            }
            case wire::kDraw: {
                const std::uint32_t count = wire::get_u32(payload);
                if (count < 1 || count > wire::kMaxDraw || wire::get_u32(payload + 4) != 0) {
                    ending = "closed: draw of " + std::to_string(count) + " bytes asked";
                    break;
                }
                type = wire::kBytes;
                int from_device = 0;
                const int got = vnak_get_bytes(out.data() + wire::kHeaderBytes, static_cast<int>(count), 1,
                                               &from_device);
                length = got == static_cast<int>(count) ? count : 0;
                break;
            }
            case wire::kAvailable: {
                type = wire::kAvailableIs;
                length = wire::kAvailableIsBytes;
                const int available = vnak_get_bytes_available();
                wire::put_u32(out.data() + wire::kHeaderBytes, static_cast<std::uint32_t>(available < 0 ? 0 : available));
                break;
            }
            case wire::kStatus: {
                type = wire::kStatusIs;
                vnak_pool_status pool{};
                pool.size = sizeof pool;
                vnak_get_pool_status(&pool);
                vnak_device_status devices[wire::kMaxStatusDevices]{};
                int count = 0;
                for (int i = 0; i < wire::kMaxStatusDevices; ++i) {
                    devices[count].size = sizeof(vnak_device_status);
                    if (vnak_get_device_status(i, &devices[count]) != 1) break;
                    ++count;
                }
                length = wire::encode_status(out.data() + wire::kHeaderBytes, pool, devices, count, version);
                break;
            }
            default:
                ending = "closed: request out of protocol";
                break;
        }
        if (!ending.empty()) break;
        wire::put_header(out.data(), type, static_cast<std::uint32_t>(length));
        io = connection.write_all(out.data(), wire::kHeaderBytes + length, kStallMs);
        if (type == wire::kBytes) {
            wipe(out.data() + wire::kHeaderBytes, length);
            if (io == os::Io::ok) sent += static_cast<long long>(length);
        }
        if (io != os::Io::ok) break;
    }
    if (ending.empty()) ending = io == os::Io::idle ? idle_ending() : io_text(io);
    const std::string line = who + " " + ending + " (" + std::to_string(sent) + " device bytes sent)";
    if (io == os::Io::stalled || io == os::Io::idle || ending.rfind("closed: ", 0) == 0) {
        std::fprintf(stderr, "vornakd: %s\n", line.c_str());  // worth telling without --verbose
    } else {
        say(line);
    }
}

void Server::serve_egd(os::Connection& connection, long long id, Endpoint& endpoint, bool& slot_given_back) {
    const std::string who = "EGD client " + std::to_string(id);
    long long sent = 0;
    std::string ending;
    os::Io io = os::Io::ok;
    unsigned char out[1 + 255];
    RequestDeadline limit(request_limit_ms_);
    // QEMU connects when it starts and asks when the guest's driver first
    // does, which may be long after (firmware, a boot menu): an EGD client
    // that has sent nothing yet is closed at its deadline only while its
    // endpoint is more than half full, as when idle connections crowd it.
    // The decision and the slot's return are one step, so that idle clients
    // whose deadlines fall together leave the endpoint half full, no emptier.
    const auto uncrowded = [&] {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        if (endpoint.active <= kMaxClients / 2) return true;
        --endpoint.active;
        slot_given_back = true;
        return false;
    };
    for (;;) {
        unsigned char command = 0;
        Clock::time_point deadline{};
        io = limit.first_byte(connection, &command, deadline, uncrowded);
        if (io != os::Io::ok) break;
        std::size_t length = 0;
        std::size_t device_bytes = 0;
        if (command == 0x00 || command == 0x04) limit.complete();  // requests of one byte
        if (command == 0x00) {  // bytes available, 4 bytes big-endian
            const int available = vnak_get_bytes_available();
            const auto value = static_cast<std::uint32_t>(available < 0 ? 0 : available);
            for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
            length = 4;
        } else if (command == 0x01 || command == 0x02) {  // read without / with waiting
            unsigned char asked = 0;
            io = read_exact(connection, &asked, 1, deadline);
            if (io != os::Io::ok) break;
            limit.complete();
            int count = asked;
            if (command == 0x01) {
                const int available = vnak_get_bytes_available();
                if (count > available) count = available < 0 ? 0 : available;
                int from_device = 0;
                if (count > 0 && vnak_get_bytes(out + 1, count, 1, &from_device) != count) count = 0;
                out[0] = static_cast<unsigned char>(count);
                length = 1 + static_cast<std::size_t>(count);
                device_bytes = static_cast<std::size_t>(count);
            } else {
                if (count > 0 && !waiting_.take(out + 1, count, [&] {
                        return cat::g_stop_requested != 0 || connection.peer_gone();
                    })) {
                    ending = cat::g_stop_requested ? "closed: the daemon stops" : "gone while waiting";
                    break;
                }
                length = static_cast<std::size_t>(count);
                device_bytes = length;
                std::memmove(out, out + 1, length);
            }
        } else if (command == 0x03) {  // entropy offered: read and ignored
            unsigned char head[3];
            io = read_exact(connection, head, sizeof head, deadline);
            if (io != os::Io::ok) break;
            unsigned char ignored[255];
            io = read_exact(connection, ignored, head[2], deadline);
            if (io != os::Io::ok) break;
            limit.complete();
            continue;
        } else if (command == 0x04) {  // the daemon's pid as ASCII digits
            const std::string pid = std::to_string(os::process_id());
            out[0] = static_cast<unsigned char>(pid.size());
            std::memcpy(out + 1, pid.data(), pid.size());
            length = 1 + pid.size();
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "closed: unknown command 0x%02x", command);
            ending = text;
            break;
        }
        io = connection.write_all(out, length, kStallMs);
        wipe(out, sizeof out);
        if (io != os::Io::ok) break;
        sent += static_cast<long long>(device_bytes);
    }
    wipe(out, sizeof out);
    if (ending.empty()) ending = io == os::Io::idle ? idle_ending() : io_text(io);
    const std::string line = who + " " + ending + " (" + std::to_string(sent) + " device bytes sent)";
    if (io == os::Io::stalled || io == os::Io::idle || ending.rfind("closed: unknown", 0) == 0) {
        std::fprintf(stderr, "vornakd: %s\n", line.c_str());
    } else {
        say(line);
    }
}

}  // namespace vornakd
