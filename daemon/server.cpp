// vornakd's serving of its two protocols.
#include "server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "stop_flag.h"
#include "vornak.h"
#include "vornak_c.h"
#include "vornak_status.h"
#include "wire/daemon_protocol.h"

namespace vornakd {

namespace {

constexpr int kAcceptSliceMs = 250;
// How often a waiting read asks whether its client is still there (and the
// daemon not stopping): a wait is woken by bytes, this only bounds how long
// a read of a client that left holds its turn.
constexpr auto kLookEvery = std::chrono::milliseconds(250);

// Clears a buffer that held device bytes.
void wipe(unsigned char* data, std::size_t count) {
    // Volatile stores may not be optimized away, even though the buffer is not read afterwards.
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

}  // namespace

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
    // As first_byte, taking what one read brings (1 .. max bytes, `got`).
    os::Io first_bytes(os::Connection& connection, unsigned char* out, std::size_t max, std::size_t& got,
                       Clock::time_point& deadline) {
        got = 0;
        os::Io io = os::Io::ok;
        if (next_ == kNoDeadline) {
            io = connection.read_some(out, max, got, -1);
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now()).count();
            io = left <= 0 ? os::Io::idle : connection.read_some(out, max, got, static_cast<int>(left));
        }
        deadline = next_ != kNoDeadline ? next_ : Clock::now() + limit_;
        return io;
    }
    // The first byte of the next request is here already (read with the
    // previous one): its clock starts now.
    void first_byte_seen(Clock::time_point& deadline) {
        deadline = next_ != kNoDeadline ? next_ : Clock::now() + limit_;
    }
    // The request was whole: the next one's clock starts at its first byte.
    void complete() { next_ = kNoDeadline; }

private:
    Clock::duration limit_;
    Clock::time_point next_;
};

namespace {

// A client's requests, read with one read per message where the message is
// there whole: what a read brings beyond the message (a client that sends
// before its answer came) is kept for the next.
class RequestReader {
public:
    // The next request's header and payload (at most kDrawBytes), or the
    // reason there is none. `bad`: out of protocol.
    os::Io next(os::Connection& connection, RequestDeadline& limit, wire::Header& header, const unsigned char*& payload,
                bool& bad) {
        bad = false;
        consume();
        Clock::time_point deadline{};
        if (end_ == 0) {
            std::size_t got = 0;
            const os::Io io = limit.first_bytes(connection, buffer_, sizeof buffer_, got, deadline);
            if (io != os::Io::ok) return io;
            end_ = got;
        } else {
            limit.first_byte_seen(deadline);
        }
        os::Io io = fill(connection, wire::kHeaderBytes, deadline);
        if (io != os::Io::ok) return io;
        if (!wire::parse_header(buffer_, header) || header.type >= 0x80 ||
            !wire::payload_length_ok(header.type, header.length) || header.length > wire::kDrawBytes) {
            bad = true;
            return os::Io::ok;
        }
        io = fill(connection, wire::kHeaderBytes + header.length, deadline);
        if (io != os::Io::ok) return io;
        used_ = wire::kHeaderBytes + header.length;
        payload = buffer_ + wire::kHeaderBytes;
        limit.complete();
        return os::Io::ok;
    }

private:
    void consume() {
        if (used_ == 0) return;
        std::memmove(buffer_, buffer_ + used_, end_ - used_);
        end_ -= used_;
        used_ = 0;
    }
    os::Io fill(os::Connection& connection, std::size_t need, Clock::time_point deadline) {
        while (end_ < need) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return os::Io::idle;
            std::size_t got = 0;
            const os::Io io = connection.read_some(buffer_ + end_, sizeof buffer_ - end_, got, static_cast<int>(left));
            if (io != os::Io::ok) return io;
            end_ += got;
        }
        return os::Io::ok;
    }
    unsigned char buffer_[2 * (wire::kHeaderBytes + wire::kDrawBytes)] = {};
    std::size_t end_ = 0;
    std::size_t used_ = 0;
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

template <class Abandon>
int WaitingReads::read(unsigned char* out, int count, int least, Clock::time_point deadline, Abandon abandon) {
    Waiter self;
    std::unique_lock<std::mutex> lock(mutex_);
    int got = 0;
    if (queue_.empty() && vnak_get_bytes_available() >= least) {
        // Nobody waits and the pool holds enough: served at once, without a
        // turn (the wait of 1 ms is never waited unless a draw of another
        // client took the bytes first).
        got = vornak_read(out, count, 1, 1, nullptr);
        if (got >= least) return got;
    }
    queue_.push_back(&self);
    while (queue_.front() != &self) {
        if (abandon() || Clock::now() >= deadline) {
            queue_.remove(&self);  // not the first: no turn to pass on
            return got;
        }
        self.turn.wait_until(lock, std::min(deadline, Clock::now() + kLookEvery));
    }
    lock.unlock();
    while (got < least && !abandon()) {
        // Every slice waits (at least 1 ms): a read without a wait would
        // count a refusal in the pool status that no client was given.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const int wait_ms = static_cast<int>(std::min(left, kLookEvery).count());
        got += vornak_read(out + got, count - got, 1, wait_ms, nullptr);
    }
    lock.lock();
    queue_.pop_front();
    if (!queue_.empty()) queue_.front()->turn.notify_one();
    return got;
}

// Session threads use this object, so they must be joined before its members are destroyed.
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
    // A negative pid or uid or an empty from is left out. Client 7 with pid 812 and uid 1000
    // becomes "client 7 (pid 812, uid 1000)".
    if (connection.pid >= 0) details = "pid " + std::to_string(connection.pid);
    if (connection.uid >= 0) details += (details.empty() ? "" : ", ") + std::string("uid ") + std::to_string(connection.uid);
    if (!connection.from.empty()) details += (details.empty() ? "" : ", ") + std::string("from ") + connection.from;
    return details.empty() ? text : text + " (" + details + ")";
}

void Server::run() {
    os::share_one_memory_pool();
    std::vector<std::thread> acceptors;
    for (Endpoint& endpoint : endpoints_) acceptors.emplace_back([this, &endpoint] { accept_loop(endpoint); });
    for (std::thread& acceptor : acceptors) acceptor.join();
    reap(true);
}

void Server::accept_loop(Endpoint& endpoint) {
    while (!toolkit::g_stop_requested) {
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
    // What the threads of clients that left allocated goes back too, so
    // that the daemon returns to its idle size (at most once per accept
    // slice, and only when some client left).
    if (!finished.empty()) os::release_free_memory();
}

struct Server::ClientSession {
    std::vector<unsigned char> out = std::vector<unsigned char>(
        wire::kHeaderBytes + (wire::kMaxStatusBytes > wire::kMaxDraw ? wire::kMaxStatusBytes : wire::kMaxDraw));
    unsigned char* body() { return out.data() + wire::kHeaderBytes; }
    bool greeted = false;
    std::uint16_t version = 0;  // the client's, from its greeting
    std::uint8_t type = 0;      // of the answer
    std::size_t length = 0;     // of its payload
    std::string ending;
};

void Server::report_end(const std::string& who, const std::string& ending, os::Io io, long long sent,
                        bool loud) const {
    const std::string line = who + " " + (ending.empty() ? (io == os::Io::idle ? idle_ending() : io_text(io)) : ending) +
                             " (" + std::to_string(sent) + " device bytes sent)";
    if (loud || io == os::Io::stalled || io == os::Io::idle) {
        std::fprintf(stderr, "vornakd: %s\n", line.c_str());  // worth telling without --verbose
    } else {
        say(line);
    }
}

void Server::serve_client(os::Connection& connection, long long id) {
    ClientSession session;
    long long sent = 0;
    os::Io io = os::Io::ok;
    RequestDeadline limit(request_limit_ms_);
    RequestReader reader;
    for (;;) {
        wire::Header header{};
        const unsigned char* payload = nullptr;
        bool bad = false;
        io = reader.next(connection, limit, header, payload, bad);
        if (io != os::Io::ok) break;
        if (bad) {
            session.ending = "closed: request out of protocol";
            break;
        }
        if (!answer(connection, session, header.type, payload)) break;
        wire::put_header(session.out.data(), session.type, static_cast<std::uint32_t>(session.length));
        io = connection.write_all(session.out.data(), wire::kHeaderBytes + session.length, kStallMs);
        if (session.type == wire::kBytes || session.type == wire::kReadBytes) {
            wipe(session.body(), session.length);
            if (io == os::Io::ok) sent += static_cast<long long>(session.length);
        }
        if (io != os::Io::ok) break;
    }
    const bool loud = session.ending.rfind("closed: ", 0) == 0;
    report_end("client " + std::to_string(id), session.ending, io, sent, loud);
}

bool Server::answer(os::Connection& connection, ClientSession& session, std::uint8_t type,
                    const unsigned char* payload) {
    if (session.greeted == (type == wire::kHello)) {
        session.ending = session.greeted ? "closed: a second greeting" : "closed: no greeting first";
        return false;
    }
    switch (type) {
        case wire::kHello: return answer_hello(connection, session, payload);
        case wire::kRead:
            if (session.version < wire::kReadVersion) break;
            return answer_draw(connection, session, type, payload);
        case wire::kDraw: return answer_draw(connection, session, type, payload);
        case wire::kAvailable: {
            session.type = wire::kAvailableIs;
            session.length = wire::kAvailableIsBytes;
            const int available = vnak_get_bytes_available();
            wire::put_u32(session.body(), static_cast<std::uint32_t>(available < 0 ? 0 : available));
            return true;
        }
        case wire::kStatus: answer_status(session); return true;
        default: break;
    }
    session.ending = "closed: request out of protocol";
    return false;
}

bool Server::answer_hello(os::Connection& connection, ClientSession& session, const unsigned char* payload) {
    session.version = wire::get_u16(payload);
    if (session.version < wire::kOldestVersion || session.version > wire::kVersion) {
        static const char kText[] = "this vornakd speaks protocol versions 1 to 4 only";
        wire::put_header(session.out.data(), wire::kRefused, sizeof kText - 1);
        std::memcpy(session.body(), kText, sizeof kText - 1);
        connection.write_all(session.out.data(), wire::kHeaderBytes + sizeof kText - 1, kStallMs);
        session.ending = "closed: protocol version " + std::to_string(session.version);
        return false;
    }
    session.greeted = true;
    session.type = wire::kWelcome;
    session.length = wire::kWelcomeBytes;
    unsigned char* at = session.body();
    wire::put_u16(at, session.version);
    wire::put_u16(at + 2, static_cast<std::uint16_t>(serving_devices()));
    wire::put_u32(at + 4, wire::kMaxDraw);
    return true;
}

// A draw (all or nothing, at once) or a read (what the pool holds, waiting
// in turn for the first byte up to the time asked).
bool Server::answer_draw(os::Connection& connection, ClientSession& session, std::uint8_t type,
                         const unsigned char* payload) {
    const std::uint32_t count = wire::get_u32(payload);
    const std::uint32_t second = wire::get_u32(payload + 4);
    const bool read = type == wire::kRead;
    if (count < 1 || count > wire::kMaxDraw || (read ? second > wire::kMaxReadWaitMs : second != 0)) {
        session.ending = "closed: " + std::string(read ? "read" : "draw") + " of " + std::to_string(count) +
                         " bytes asked" + (read ? " waiting " + std::to_string(second) + " ms" : "");
        return false;
    }
    if (!read) {
        session.type = wire::kBytes;
        int from_device = 0;
        const int got = vnak_get_bytes(session.body(), static_cast<int>(count), 1, &from_device);
        session.length = got == static_cast<int>(count) ? count : 0;
        return true;
    }
    session.type = wire::kReadBytes;
    if (second == 0) {
        const int got = vornak_read(session.body(), static_cast<int>(count), 1, 0, nullptr);
        session.length = got > 0 ? static_cast<std::size_t>(got) : 0;
        return true;
    }
    const int got = waiting_.read(session.body(), static_cast<int>(count), 1,
                                  Clock::now() + std::chrono::milliseconds(second),
                                  [&] { return toolkit::g_stop_requested != 0 || connection.peer_gone(); });
    session.length = got > 0 ? static_cast<std::size_t>(got) : 0;
    return true;
}

void Server::answer_status(ClientSession& session) {
    session.type = wire::kStatusIs;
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
    session.length = wire::encode_status(session.body(), pool, devices, count, session.version);
}

void Server::serve_egd(os::Connection& connection, long long id, Endpoint& endpoint, bool& slot_given_back) {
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
        if (!egd_command(connection, command, out, length, device_bytes, ending, io, limit, deadline)) break;
        if (length == 0) continue;  // nothing to answer
        io = connection.write_all(out, length, kStallMs);
        wipe(out, sizeof out);
        if (io != os::Io::ok) break;
        sent += static_cast<long long>(device_bytes);
    }
    wipe(out, sizeof out);
    report_end("EGD client " + std::to_string(id), ending, io, sent, ending.rfind("closed: unknown", 0) == 0);
}

bool Server::egd_command(os::Connection& connection, unsigned char command, unsigned char* out, std::size_t& length,
                         std::size_t& device_bytes, std::string& ending, os::Io& io, RequestDeadline& limit,
                         Clock::time_point deadline) {
    if (command == 0x00 || command == 0x04) limit.complete();  // requests of one byte
    if (command == 0x00) {  // bytes available, 4 bytes big-endian
        const int available = vnak_get_bytes_available();
        const auto value = static_cast<std::uint32_t>(available < 0 ? 0 : available);
        for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
        length = 4;
    } else if (command == 0x01 || command == 0x02) {  // read without / with waiting
        unsigned char asked = 0;
        io = read_exact(connection, &asked, 1, deadline);
        if (io != os::Io::ok) return false;
        limit.complete();
        int count = asked;
        if (command == 0x01) {
            // What the pool holds, up to the count: one take.
            count = count > 0 ? vornak_read(out + 1, count, 1, 0, nullptr) : 0;
            out[0] = static_cast<unsigned char>(count);
            length = 1 + static_cast<std::size_t>(count);
            device_bytes = static_cast<std::size_t>(count);
        } else {
            if (count > 0 && waiting_.read(out, count, count, kNoDeadline, [&] {
                    return toolkit::g_stop_requested != 0 || connection.peer_gone();
                }) < count) {
                ending = toolkit::g_stop_requested ? "closed: the daemon stops" : "gone while waiting";
                return false;
            }
            length = static_cast<std::size_t>(count);
            device_bytes = length;
        }
    } else if (command == 0x03) {  // entropy offered: read and ignored
        unsigned char head[3];
        io = read_exact(connection, head, sizeof head, deadline);
        if (io != os::Io::ok) return false;
        unsigned char ignored[255];
        io = read_exact(connection, ignored, head[2], deadline);
        if (io != os::Io::ok) return false;
        limit.complete();
    } else if (command == 0x04) {  // the daemon's pid as ASCII digits
        const std::string pid = std::to_string(os::process_id());
        out[0] = static_cast<unsigned char>(pid.size());
        std::memcpy(out + 1, pid.data(), pid.size());
        length = 1 + pid.size();
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "closed: unknown command 0x%02x", command);
        ending = text;
        return false;
    }
    return true;
}

}  // namespace vornakd
