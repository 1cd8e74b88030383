// The daemon's side of the wire fuzz targets: the library's pool filled
// from a device stream, and a client connection that plays the fuzzer's
// input and keeps the daemon's answers, served by a real vornakd::Server.
#ifndef VORNAK_FUZZ_WIRE_RIG_H
#define VORNAK_FUZZ_WIRE_RIG_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_stream.h"
#include "host/pool.h"
#include "server.h"
#include "stop_flag.h"
#include "vornak.h"

namespace fuzz {

// Empties the library's pool and puts `blocks` blocks of the stream in it.
inline void fill_pool(const DeviceStream& stream, int blocks) {
    pool_reset();
    unsigned char block[32];
    for (int i = 0; i < blocks; ++i) {
        stream.fill(block, static_cast<std::size_t>(i) * 32, sizeof block);
        pool_push(block);
    }
}

// The client's end as the daemon sees it: the input comes in reads of at most
// `piece` bytes (0: as much as asked), then the client hangs up; every write
// is taken whole. A waiting read finds the client gone once the pool is
// empty (it hangs up rather than wait), so that a wait for bytes the pool
// does not hold ends instead of waiting for a device.
class PlayedConnection : public vornakd::os::Connection {
public:
    struct Log {
        std::vector<unsigned char> written;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    PlayedConnection(const unsigned char* input, std::size_t size, std::size_t piece, Log& log)
        : input_(input), left_(size), piece_(piece), log_(log) {}
    ~PlayedConnection() override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.done = true;
        log_.ended.notify_all();
    }
    vornakd::os::Io read_some(unsigned char* out, std::size_t max, std::size_t& got, int) override {
        got = 0;
        if (left_ == 0) return vornakd::os::Io::closed;
        got = max < left_ ? max : left_;
        if (piece_ > 0 && got > piece_) got = piece_;
        std::memcpy(out, input_, got);
        input_ += got;
        left_ -= got;
        return vornakd::os::Io::ok;
    }
    vornakd::os::Io write_all(const unsigned char* data, std::size_t count, int) override {
        log_.written.insert(log_.written.end(), data, data + count);
        return vornakd::os::Io::ok;
    }
    bool peer_gone() override { return vnak_get_bytes_available() <= 0; }

private:
    const unsigned char* input_;
    std::size_t left_;
    std::size_t piece_;
    Log& log_;
};

// Hands the server one connection, then stops it once that client's session
// has ended.
class OneClientListener : public vornakd::os::Listener {
public:
    OneClientListener(std::unique_ptr<vornakd::os::Connection> client, PlayedConnection::Log& log)
        : client_(std::move(client)), log_(log) {}
    std::unique_ptr<vornakd::os::Connection> accept(int) override {
        if (client_) return std::move(client_);
        std::unique_lock<std::mutex> lock(log_.mutex);
        log_.ended.wait(lock, [&] { return log_.done; });
        toolkit::g_stop_requested = 1;
        return nullptr;
    }
    const std::string& name() const override { return name_; }

private:
    std::unique_ptr<vornakd::os::Connection> client_;
    PlayedConnection::Log& log_;
    std::string name_ = "fuzz";
};

// Serves `input` (played in reads of at most `piece` bytes) on one endpoint
// of `protocol`; returns what the daemon wrote.
inline std::vector<unsigned char> serve_one_client(vornakd::Protocol protocol, const unsigned char* input,
                                                   std::size_t size, std::size_t piece) {
    PlayedConnection::Log log;
    {
        vornakd::Server server(false);
        server.add(std::make_unique<OneClientListener>(
                       std::make_unique<PlayedConnection>(input, size, piece, log), log),
                   protocol);
        server.run();
    }
    toolkit::g_stop_requested = 0;
    return std::move(log.written);
}

}  // namespace fuzz

#endif
