// Boot-time seeding of other machines over HTTPS (vornakd --seed-https):
// Debian's pollinate client posts its challenge, the answer carries the
// challenge's response and 64 device bytes (seed_exchange.h). One thread
// accepts; each connection is served on a thread of its own, so that a slow
// or silent client never holds the daemon's other clients.
//
// - TLS (1.2 or later) with the operator's certificate and key, loaded at
//   startup: a daemon whose files do not load does not start.
// - A connection has one request and its answer; it must complete its TLS
//   handshake and send its whole request within the request time limit of
//   connecting (10 s), or it is closed.
// - The request's line and headers hold at most 8 KiB, its body 1 KiB:
//   more is answered 431 or 413. Only POST is served (405 otherwise).
// - Each client address may make --seed-rate connections a minute (default
//   10), as many of them at once, whatever they send; more are answered 429
//   with Retry-After.
// - At most kMaxSeedClients connections at once; more are closed at once.
// - The answer's bytes come from the devices only: when they have none to
//   give within kDeviceWaitMs, the answer is 503 and no seed.
#ifndef VORNAKD_SEED_HTTPS_H
#define VORNAKD_SEED_HTTPS_H

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon_platform.h"
#include "rate_limit.h"

namespace vornakd {

constexpr int kMaxSeedClients = 32;
constexpr int kDeviceWaitMs = 2000;
constexpr int kDefaultSeedRate = 10;

struct SeedSettings {
    std::string cert_file;
    std::string key_file;
    int per_minute = kDefaultSeedRate;
    int time_limit_ms = 10000;
    bool verbose = false;
};

class SeedHttps {
public:
    // Loads the certificate and key; null with `problem` when they do not.
    static std::unique_ptr<SeedHttps> create(std::unique_ptr<os::Listener> listener, const SeedSettings& settings,
                                             std::string& problem);
    ~SeedHttps();
    SeedHttps(const SeedHttps&) = delete;
    SeedHttps& operator=(const SeedHttps&) = delete;

    // Serves on a thread of its own until the stop signal; join() waits
    // for it and every connection.
    void start();
    void join();

private:
    struct Context;
    struct Session {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    SeedHttps(std::unique_ptr<os::Listener> listener, const SeedSettings& settings, Context* context);
    void accept_loop();
    void reap(bool all);
    void serve(os::Connection& connection, long long id);
    void say(const std::string& line) const;

    std::unique_ptr<os::Listener> listener_;
    SeedSettings settings_;
    Context* context_;
    RateLimit limit_;
    std::thread acceptor_;
    std::mutex sessions_mutex_;
    std::list<Session> sessions_;
    int active_ = 0;  // under sessions_mutex_
    long long next_id_ = 1;
};

}  // namespace vornakd

#endif
