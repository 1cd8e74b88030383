// Boot-time seeding over HTTPS: the TLS endpoint and its connections.
#include "seed_https.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "stop_flag.h"
#include "seed_exchange.h"
#include "security/wipe.h"
#include "vornak.h"

namespace vornakd {

namespace {

using Clock = std::chrono::steady_clock;
// Runs a TLS endpoint that answers a connection with device bytes or a refusal and then closes it.
// One thread accepts and gives each connection within the limit a thread of its own running
// serve(). There OpenSSL works through a custom BIO, whose Link holds the connection, a shared
// deadline and the reason the last transfer failed. The session list, the active count and the ids
// are guarded by `sessions_mutex_`. Shutdown needs `g_stop_requested` to be set first: join()
// waits for the accept loop to see it, then for the sessions.
constexpr int kAcceptSliceMs = 250;
// Serves twice: as the longest time one write to the connection may take, and as the least time an
// answer is given.
constexpr int kStallMs = 5000;

// Reports the oldest error in the thread's OpenSSL queue and drops the others, so that a later
// message does not pick up a stale one.
std::string tls_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// TLS records travel over the daemon's connection through a BIO of our own,
// each read and write bounded by the connection's deadline.
struct Link {
    // Borrowed: serve() keeps the connection and this Link alive until the SSL object is freed.
    os::Connection* connection;
    Clock::time_point deadline;
    os::Io ending = os::Io::ok;  // why the last read or write failed
};

// Less than a whole millisecond left is rounded down to 0, which link_read takes as expired.
int left_ms(const Link& link) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(link.deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int link_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    Link& link = *static_cast<Link*>(BIO_get_data(bio));
    // With the retry flags clear, a return of 0 is a final failure to OpenSSL, not a request to
    // call again. The reason travels beside it in `link.ending`.
    BIO_clear_retry_flags(bio);
    const int left = left_ms(link);
    if (left == 0) {
        link.ending = os::Io::idle;
        return 0;
    }
    std::size_t got = 0;
    const os::Io io = link.connection->read_some(reinterpret_cast<unsigned char*>(data), size, got, left);
    if (io != os::Io::ok) {
        link.ending = io;
        return 0;
    }
    *read = got;
    return 1;
}

int link_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    Link& link = *static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int left = left_ms(link);
    // The time given is what is left, held between 1 ms and kStallMs: 12000 left gives 5000, 300
    // gives 300 and 0 gives 1. Unlike a read, a write is thus still tried once after the deadline.
    const os::Io io = link.connection->write_all(reinterpret_cast<const unsigned char*>(data), size,
                                                 left < kStallMs ? (left > 0 ? left : 1) : kStallMs);
    if (io != os::Io::ok) {
        link.ending = io;
        return 0;
    }
    *written = size;
    return 1;
}

// OpenSSL flushes the BIO during the handshake and takes a 0 there as a failure; other commands
// are answered as unsupported.
long link_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int link_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* link_method() {
    // Built once, on the first call, and shared by all connections; the language makes this
    // initialisation thread-safe. SeedHttps::create() makes that call and fails on null, before
    // any session thread exists.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornakd connection");
        if (m != nullptr) {
            BIO_meth_set_read_ex(m, link_read);
            BIO_meth_set_write_ex(m, link_write);
            BIO_meth_set_ctrl(m, link_ctrl);
            BIO_meth_set_create(m, link_create);
        }
        return m;
    }();
    return method;
}

// The client's address without its port ("127.0.0.1:5000", "::1:5000").
std::string address_of(const std::string& from) {
    // An IPv6 address has colons of its own, so only the last one separates the port: "::1:5000"
    // gives "::1".
    const std::size_t colon = from.rfind(':');
    return colon == std::string::npos ? from : from.substr(0, colon);
}

// Taken from the steady clock, since RateLimit::admit() needs a time that does not go back.
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

const char* io_text(os::Io io) {
    switch (io) {
        case os::Io::idle: return "no complete request in time";
        case os::Io::stopped: return "the daemon stops";
        case os::Io::stalled: return "took nothing of the answer";
        case os::Io::closed: return "gone";
        default: return "connection error";
    }
}

// Reads a request's head, then the body it announces, each bounded, until
// it is whole (`status` 0, `ending` empty) or refused (`status`, `ending`
// why) or the connection ended (`ending`).
void read_request(SSL* ssl, Link& link, std::string& received, std::size_t& head_bytes, seed::Head& head,
                  int& status, std::string& ending) {
    char buffer[2048];
    while (ending.empty() && status == 0) {
        head_bytes = seed::head_length(received);
        // The second test stops a client that sends on and on without the empty line; the first
        // catches a head whose end came in the same read that crossed the limit.
        if (head_bytes > seed::kMaxHeadBytes || (head_bytes == 0 && received.size() > seed::kMaxHeadBytes)) {
            status = 431;
            ending = "request line and headers over " + std::to_string(seed::kMaxHeadBytes) + " bytes";
            break;
        }
        if (head_bytes != 0) {
            // While the body is still arriving, the same head is parsed again after each read,
            // with the same result.
            head = seed::parse_head(received.substr(0, head_bytes));
            if (head.status != 0) {
                status = head.status;
                ending = head.problem;
            } else if (received.size() - head_bytes >= head.body_bytes) {
                break;
            }
        }
        if (status != 0) break;
        std::size_t got = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) {
            ending = std::string("closed: ") + (link.ending != os::Io::ok ? io_text(link.ending) : "gone");
            // Only an expired deadline gets a status, and with it an attempt at an answer. After
            // any other ending the status stays 0 and serve() sends nothing.
            if (link.ending == os::Io::idle) status = 408;
            break;
        }
        received.append(buffer, got);
        if (head_bytes != 0 && received.size() - head_bytes > head.body_bytes) {
            status = 400;
            ending = "more than the announced body";
        }
    }
}

// A seed's device bytes from the pool, waited for up to kDeviceWaitMs (or
// the stop); false when they did not come.
bool take_seed_bytes(unsigned char* bytes) {
    const auto until = Clock::now() + std::chrono::milliseconds(kDeviceWaitMs);
    for (;;) {
        int from_device = 0;
        if (vnak_get_bytes_available() >= seed::kSeedBytes &&
            vnak_get_bytes(bytes, seed::kSeedBytes, 1, &from_device) == seed::kSeedBytes) {
            return true;
        }
        // Checked after the attempt, so the pool is asked at least once, even when a stop has
        // already been requested.
        if (Clock::now() >= until || toolkit::g_stop_requested) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What a refusal tells its client.
std::string refusal_text(int status, const std::string& ending) {
    // For 503 and 429 the client gets a fixed text, while the detail in `ending`, such as the rate
    // and the address, goes to the daemon's own output only.
    if (status == 503) return "no device bytes to serve; try again later";
    if (status == 429) return "too many requests; try again later";
    return std::string(seed::status_text(status)) + ": " + ending;
}

// Sends the answer (with at least kStallMs for it) and closes TLS; false
// when the client took it not.
bool send_answer(SSL* ssl, Link& link, const seed::Answer& answer) {
    std::size_t written = 0;
    // The deadline is only ever moved later: with 800 ms left it becomes 5000 ms from now, with
    // 20000 left it stays. Without this, a 408 would have no time to go out, as its deadline has
    // just passed.
    if (link.deadline < Clock::now() + std::chrono::milliseconds(kStallMs)) {
        link.deadline = Clock::now() + std::chrono::milliseconds(kStallMs);  // time to send the answer
    }
    if (SSL_write_ex(ssl, answer.data(), answer.size(), &written) != 1) return false;
    // One call sends the close notice without waiting for the client's. The answer is already
    // written, so the outcome does not change the result.
    SSL_shutdown(ssl);
    return true;
}

}  // namespace

// Owns the SSL_CTX. SSL_CTX_free ignores null, so create() can return at any step and leave the
// cleanup to this destructor.
struct SeedHttps::Context {
    SSL_CTX* ssl = nullptr;
    ~Context() { SSL_CTX_free(ssl); }
};

// Loads everything that can fail before a thread is started. It takes the listener over at once,
// so on failure the listener is destroyed along with the rest.
std::unique_ptr<SeedHttps> SeedHttps::create(std::unique_ptr<os::Listener> listener, const SeedSettings& settings,
                                             std::string& problem) {
    auto context = std::make_unique<Context>();
    context->ssl = SSL_CTX_new(TLS_server_method());
    if (context->ssl == nullptr || link_method() == nullptr) {
        problem = tls_error("--seed-https: TLS cannot be set up");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context->ssl, TLS1_2_VERSION);
    // One request per connection: no sessions to resume.
    SSL_CTX_set_session_cache_mode(context->ssl, SSL_SESS_CACHE_OFF);
    // Tickets are sessions that the client keeps, which switching off the server's cache does not
    // prevent.
    SSL_CTX_set_options(context->ssl, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // The file holds the server's certificate first, then any intermediate ones to send with it.
    if (SSL_CTX_use_certificate_chain_file(context->ssl, settings.cert_file.c_str()) != 1) {
        problem = tls_error("--cert: cannot load the certificate " + settings.cert_file);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context->ssl, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        problem = tls_error("--key: cannot load the private key " + settings.key_file);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context->ssl) != 1) {
        problem = tls_error("--key: " + settings.key_file + " is not the key of the certificate " + settings.cert_file);
        return nullptr;
    }
    // From here the raw pointer belongs to the SeedHttps object, whose destructor deletes it.
    return std::unique_ptr<SeedHttps>(new SeedHttps(std::move(listener), settings, context.release()));
}

SeedHttps::SeedHttps(std::unique_ptr<os::Listener> listener, const SeedSettings& settings, Context* context)
    : listener_(std::move(listener)), settings_(settings), context_(context), limit_(settings.per_minute) {}

SeedHttps::~SeedHttps() {
    // Must come before the delete, because session threads make their SSL objects from `context_`.
    join();
    delete context_;
}

void SeedHttps::say(const std::string& line) const {
    if (settings_.verbose) std::fprintf(stderr, "vornakd: %s\n", line.c_str());
}

void SeedHttps::start() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

void SeedHttps::join() {
    // The acceptor goes first: once it has ended no session can be added, so reap(true) takes them
    // all.
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
}

void SeedHttps::accept_loop() {
    while (!toolkit::g_stop_requested) {
        // The wait is cut into slices of kAcceptSliceMs, so that a stop is noticed and finished
        // threads are joined even when no client comes.
        std::unique_ptr<os::Connection> connection = listener_->accept(kAcceptSliceMs);
        reap(false);
        if (!connection) continue;
        // Held until the thread object is stored in its session. The new thread needs this lock to
        // mark itself done, so reap() cannot find a done session whose `thread` is not yet set.
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        const long long id = next_id_++;
        if (active_ >= kMaxSeedClients) {
            std::fprintf(stderr, "vornakd: seed client %lld (from %s) refused: %d connections at %s\n", id,
                         connection->from.c_str(), kMaxSeedClients, listener_->name().c_str());
            // The refused connection is destroyed here, before any TLS, so this client gets no
            // HTTP answer.
            continue;
        }
        ++active_;
        // A list keeps its elements in place, so the reference the thread holds stays valid while
        // others are added and even after reap() splices the session into another list.
        sessions_.emplace_back();
        Session& session = sessions_.back();
        os::Connection* raw = connection.release();
        session.thread = std::thread([this, &session, raw, id] {
            std::unique_ptr<os::Connection> owned(raw);
            serve(*owned, id);
            // The connection is closed before the count goes down, so that a freed place means a
            // connection really gone.
            owned.reset();
            std::lock_guard<std::mutex> guard(sessions_mutex_);
            --active_;
            session.done.store(true);
        });
    }
}

// Sessions are moved to a local list under the lock and joined after it is released. A thread
// takes the same lock as it ends, so joining it with the lock held would deadlock. With `all`,
// sessions still running are moved too and waited for.
void SeedHttps::reap(bool all) {
    std::list<Session> finished;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // Taken before the splice, after which `it` belongs to `finished` and would step
            // through that list.
            auto next = std::next(it);
            if (all || it->done.load()) finished.splice(finished.end(), sessions_, it);
            it = next;
        }
    }
    for (Session& session : finished) {
        if (session.thread.joinable()) session.thread.join();
    }
}

void SeedHttps::serve(os::Connection& connection, long long id) {
    const std::string who = "seed client " + std::to_string(id) + " (from " + connection.from + ")";
    say(who + " connected");
    // One deadline covers the handshake, the head and the body together, so a client cannot gain
    // time by sending slowly. Only send_answer() extends it.
    Link link{&connection, Clock::now() + std::chrono::milliseconds(settings_.time_limit_ms)};
    SSL* ssl = SSL_new(context_->ssl);
    BIO* bio = ssl == nullptr ? nullptr : BIO_new(link_method());
    // Covers a failed SSL_new as well, as `bio` is then null too; SSL_free ignores a null pointer.
    if (bio == nullptr) {
        std::fprintf(stderr, "vornakd: %s\n", tls_error(who + " closed: TLS cannot be set up").c_str());
        SSL_free(ssl);
        return;
    }
    BIO_set_data(bio, &link);
    // The same BIO serves both directions and now belongs to `ssl`, so SSL_free releases it too.
    SSL_set_bio(ssl, bio, bio);

    // Every connection counts against its address's rate, whatever it
    // sends; one over the rate is still read (bounded as any other) and
    // answered 429, so that its client is told why.
    int retry_after_s = 0;
    const std::string address = address_of(connection.from);
    const bool admitted = limit_.admit(address, now_s(), retry_after_s);
    std::string ending;
    // 0 means nothing to send, 200 a seed, another positive value a refusal, and -1 a seed that
    // was composed but not delivered.
    int status = 0;
    seed::Answer answer;
    if (SSL_accept(ssl) != 1) {
        ending = link.ending != os::Io::ok ? std::string("closed: ") + io_text(link.ending)
                                           : tls_error("closed: TLS handshake failed");
    } else {
        // The head, then the body it announces, each bounded.
        std::string received;
        std::size_t head_bytes = 0;
        seed::Head head;
        read_request(ssl, link, received, head_bytes, head, status, ending);
        // Being over the rate replaces any other refusal. A connection that ended without a status
        // is left as it is, since nobody is there to be told.
        if (!admitted && (ending.empty() || status != 0)) {
            status = 429;
            ending = "over " + std::to_string(settings_.per_minute) + " requests a minute from " + address;
        }
        std::string challenge;
        bool has_challenge = false;
        // The form is checked before device bytes are taken, so a malformed request uses up none
        // of the pool.
        if (ending.empty()) {
            std::string problem;
            const std::string body = received.substr(head_bytes, head.body_bytes);
            if (!seed::find_challenge(body, challenge, has_challenge, problem)) {
                status = 400;
                ending = problem;
            }
        }
        if (ending.empty()) {
            // Device bytes only: the pool's, waited for a little while.
            unsigned char bytes[seed::kSeedBytes];
            if (take_seed_bytes(bytes)) {
                answer.seed(bytes, has_challenge, challenge);
                status = 200;
            } else {
                status = 503;
                ending = "no device bytes to serve";
            }
            // Done on both paths; after a success the answer holds its own copy in hexadecimal,
            // wiped when `answer` goes.
            secure_wipe(bytes, sizeof bytes);
        }
        if (status != 0) {
            if (status != 200) {
                answer.refusal(status, refusal_text(status, ending), retry_after_s);
            }
            if (!send_answer(ssl, link, answer)) {
                ending = std::string("dropped before its answer: ") + io_text(link.ending);
                // Keeps the seed from being reported below as served.
                if (status == 200) status = -1;
            }
        }
    }
    // Has to happen while `link` still exists, as the BIO points to it.
    SSL_free(ssl);
    ERR_clear_error();
    if (status == 200) {
        say(who + " served " + std::to_string(seed::kSeedBytes) + " device bytes");
    } else {
        // Reported whether or not `verbose` is set, unlike a served seed. The temporary string
        // behind c_str() lives until fprintf returns.
        std::fprintf(stderr, "vornakd: %s %s%s\n", who.c_str(),
                     status > 0 ? (std::string("answered ") + std::to_string(status) + ": ").c_str() : "",
                     ending.c_str());
    }
}

}  // namespace vornakd
