// vornakd's serving: one thread per listener accepts clients, one thread per
// client serves it. Device bytes come from the library's pool in this
// process (the daemon owns the ports); each take goes to one client only.
//
// - At most kMaxClients clients at once on each endpoint (the clients'
//   socket, each EGD socket), so that one endpoint's clients never keep
//   another's out; the next one gets a refusal (a message on the clients'
//   protocol, a closed connection on EGD) and the others go on.
// - A connection must send its first complete request within the request
//   time limit (10 s) of connecting, and each later one within that limit
//   of its first byte, or it is closed: connections that send nothing hold
//   no slot for long. Between requests a client may wait as long as it
//   likes. An EGD client that has sent nothing at all is closed only while
//   its endpoint is more than half full (a virtual machine's first request
//   may come long after QEMU connected).
// - A client has one request in progress at a time and a request asks for
//   at most 64 KiB, so every client gets its turn; requests that wait for
//   device bytes (the clients' waiting read, EGD's blocking read) are served
//   in their order of arrival, each waiting without CPU until its turn and
//   its bytes come (WaitingReads).
// - A request is read with one read where it is there whole.
// - Writes never block another client: a client that takes nothing of an
//   answer for kStallMs is dropped, and one that dies costs the bytes taken
//   for its request in progress, never another client's.
// - A request out of protocol closes that connection only.
#ifndef VORNAKD_SERVER_H
#define VORNAKD_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon_platform.h"

namespace vornakd {

constexpr int kMaxClients = 256;
constexpr int kStallMs = 5000;
constexpr int kRequestLimitMs = 10000;

enum class Protocol { clients, egd };

// Reads that wait for device bytes, served in turn in the order they were
// asked for: the oldest waits in the library's waiting read (woken by the
// pool, no timer), the others for their turn. A waiting client costs no CPU.
class WaitingReads {
public:
    using Clock = std::chrono::steady_clock;
    // Takes up to `count` device bytes, at least `least` (1: what the pool
    // holds when the first comes; `count`: all of them), waiting until
    // `deadline`. Returns the bytes taken; fewer than `least` (the bytes
    // taken are then lost) when the deadline passed or `abandon` said so
    // (client gone, stop), which is asked a few times a second.
    template <class Abandon>
    int read(unsigned char* out, int count, int least, Clock::time_point deadline, Abandon abandon);

private:
    // A read in the queue; only the oldest one's is signalled when the turn
    // passes, so a served read wakes one waiting client, not all of them.
    struct Waiter {
        std::condition_variable turn;
    };
    std::mutex mutex_;
    std::list<Waiter*> queue_;  // oldest first; the first is being served
};

class RequestDeadline;

class Server {
public:
    explicit Server(bool verbose, int request_limit_ms = kRequestLimitMs)
        : verbose_(verbose), request_limit_ms_(request_limit_ms) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void add(std::unique_ptr<os::Listener> listener, Protocol protocol);
    // Serves until the stop signal, then ends every client and returns.
    void run();

private:
    struct Session {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Endpoint {
        std::unique_ptr<os::Listener> listener;
        Protocol protocol;
        int active = 0;  // its clients being served, under sessions_mutex_
    };

    void accept_loop(Endpoint& endpoint);
    void start_session(std::unique_ptr<os::Connection> connection, Endpoint& endpoint);
    void reap(bool all);
    struct ClientSession;
    void serve_client(os::Connection& connection, long long id);
    // One request's answer into the session's buffer; false when the
    // request ends the connection (the session's `ending` says why).
    bool answer(os::Connection& connection, ClientSession& session, std::uint8_t type, const unsigned char* payload);
    bool answer_hello(os::Connection& connection, ClientSession& session, const unsigned char* payload);
    bool answer_draw(os::Connection& connection, ClientSession& session, std::uint8_t type,
                     const unsigned char* payload);
    void answer_status(ClientSession& session);
    void report_end(const std::string& who, const std::string& ending, os::Io io, long long sent, bool loud) const;
    // `slot_given_back`: the session returned its slot of `endpoint` itself.
    void serve_egd(os::Connection& connection, long long id, Endpoint& endpoint, bool& slot_given_back);
    // One EGD command's answer into `out` (`length` bytes, `device_bytes`
    // of them device bytes); false when the command ends the connection.
    bool egd_command(os::Connection& connection, unsigned char command, unsigned char* out, std::size_t& length,
                     std::size_t& device_bytes, std::string& ending, os::Io& io, RequestDeadline& limit,
                     std::chrono::steady_clock::time_point deadline);
    void say(const std::string& line) const;
    std::string idle_ending() const;
    std::string describe(const os::Connection& connection, long long id, Protocol protocol) const;

    bool verbose_;
    int request_limit_ms_;
    std::list<Endpoint> endpoints_;  // a list: sessions keep references to their endpoint
    std::mutex sessions_mutex_;
    std::list<Session> sessions_;
    long long next_id_ = 1;
    WaitingReads waiting_;
};

}  // namespace vornakd

#endif
