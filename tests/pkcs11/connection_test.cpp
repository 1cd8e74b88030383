// The module's connection to vornakd against a daemon played by the test:
// the greeting, the waiting read (what each request asks for, parts, waits
// that end empty) and the answers it must refuse.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_connection.h"
#include "wire/daemon_protocol.h"
#include "work_dir.h"

namespace {

// One connection's side of the fake daemon.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    // The next request: false at the client's end.
    bool next(std::uint8_t& type, std::vector<unsigned char>& payload) {
        unsigned char header[wire::kHeaderBytes];
        if (!read_all(header, sizeof header)) return false;
        type = header[2];
        payload.resize(wire::get_u32(header + 4));
        return read_all(payload.data(), payload.size());
    }
    void answer(std::uint8_t type, const unsigned char* payload, std::size_t length) {
        std::vector<unsigned char> message(wire::kHeaderBytes);
        wire::put_header(message.data(), type, static_cast<std::uint32_t>(length));
        if (length > 0) message.insert(message.end(), payload, payload + length);
        std::size_t sent = 0;
        while (sent < message.size()) {
            const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void answer(std::uint8_t type, const std::string& text) {
        answer(type, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    // Reads the hello; answers it with a welcome of `version` when it asks
    // for the module's version (3). False otherwise.
    bool greet(std::uint16_t version = 3) {
        std::uint8_t type = 0;
        std::vector<unsigned char> payload;
        if (!next(type, payload) || type != wire::kHello || payload.size() != wire::kHelloBytes ||
            wire::get_u16(payload.data()) != 3) {
            return false;
        }
        unsigned char welcome[wire::kWelcomeBytes];
        wire::put_u16(welcome, version);
        wire::put_u16(welcome + 2, 1);
        wire::put_u32(welcome + 4, wire::kMaxDraw);
        answer(wire::kWelcome, welcome, sizeof welcome);
        return true;
    }

private:
    bool read_all(unsigned char* out, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fd_, out + got, count - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
};

// Listens in a directory of its own and serves each connection with
// `script`, one after the other, on a thread.
class FakeDaemon {
public:
    explicit FakeDaemon(std::function<void(Peer&)> script) : script_(std::move(script)) {
        path_ = (dir_.path() / "fake.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 8) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    const std::string& path() const { return path_; }
    bool listening() const { return listening_; }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Peer peer(fd);
            script_(peer);
            ::close(fd);
        }
    }
    WorkDir dir_;
    std::string path_;
    std::function<void(Peer&)> script_;
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The fake's device bytes: byte i of what it serves.
std::vector<unsigned char> pattern(std::size_t at, std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((at + i) * 13 + 1);
    return bytes;
}

struct Asked {
    std::uint32_t count;
    std::uint32_t wait_ms;
};

// A status answer in version 3's records: one device, serving or not.
void answer_status(Peer& peer, bool serving) {
    vnak_pool_status pool{};
    vnak_device_status device{};
    device.state = serving ? VNAK_DEVICE_SERVING : VNAK_DEVICE_QUARANTINED;
    std::snprintf(device.serial_text, sizeof device.serial_text, "VK-0001");
    std::vector<unsigned char> payload(wire::kMaxStatusBytes);
    const std::size_t length = wire::encode_status(payload.data(), pool, &device, 1, 3);
    peer.answer(wire::kStatusIs, payload.data(), length);
}

// How many bytes the fake serves for a read: a count, kLater (nothing, once
// the wait asked for is over) or kAtOnce (nothing, at once: a wait that
// ended as the request came).
constexpr int kLater = 0;
constexpr int kAtOnce = -1;
using Serves = int (*)(int call, std::uint32_t count);

// Answers reads as `serves` tells and status requests as `serving` tells,
// recording each read and the bytes sent.
void answer_reads(Peer& peer, Serves serves, bool serving, std::mutex& lock, std::vector<Asked>& asked,
                  std::vector<unsigned char>& sent) {
    std::uint8_t type = 0;
    std::vector<unsigned char> payload;
    for (int call = 0; peer.next(type, payload); ++call) {
        if (type == wire::kStatus) {
            answer_status(peer, serving);
            continue;
        }
        if (type != wire::kRead || payload.size() != wire::kReadBytesAsked) return;
        const Asked a{wire::get_u32(payload.data()), wire::get_u32(payload.data() + 4)};
        const int count = serves(call, a.count);
        std::vector<unsigned char> bytes;
        {
            std::lock_guard<std::mutex> hold(lock);
            asked.push_back(a);
            if (count > 0) {
                bytes = pattern(sent.size(), static_cast<std::size_t>(count));
                sent.insert(sent.end(), bytes.begin(), bytes.end());
            }
        }
        if (count == kLater) std::this_thread::sleep_for(std::chrono::milliseconds(a.wait_ms));
        peer.answer(wire::kReadBytes, bytes.data(), bytes.size());
    }
}

// A draw waits in the daemon's pool, one read at a time: each asks for all
// the bytes still lacking, the first without waiting, the others for the
// protocol's longest wait or what is left of the draw's own limit (which
// starts again with each part); a wait that ends empty is followed by
// another, bytes that come in parts are taken as they come, and a draw that
// gets nothing for its limit fails as the daemon's status tells.
TEST(ModuleDaemonConnection, DrawWaitsInTheDaemonsPool) {
    struct Case {
        const char* name;
        int wait_ms;
        Serves serves;
        bool serving;
        std::vector<std::uint32_t> counts;  // asked for
        pkcs11::Draw result;
    };
    const Case cases[] = {
        {"a wait that ends empty, then the bytes", 10000,
         [](int call, std::uint32_t count) { return call == 0 ? kAtOnce : static_cast<int>(count); }, true,
         {2500, 2500}, pkcs11::Draw::ok},
        {"parts as the pool holds them", 10000,
         [](int, std::uint32_t count) { return std::min(static_cast<int>(count), 1000); }, true,
         {2500, 1500, 500}, pkcs11::Draw::ok},
        {"a limit under the longest wait", 300,
         [](int call, std::uint32_t count) { return call == 0 ? kLater : static_cast<int>(count); }, true,
         {2500, 2500}, pkcs11::Draw::ok},
        {"a part, then nothing from a serving device", 300,
         [](int call, std::uint32_t) { return call == 0 ? 100 : kLater; }, true, {2500, 2400},
         pkcs11::Draw::stalled},
        {"a part, then nothing and no serving device", 300,
         [](int call, std::uint32_t) { return call == 0 ? 100 : kLater; }, false, {2500, 2400},
         pkcs11::Draw::no_device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::vector<Asked> asked;
        std::vector<unsigned char> sent;
        FakeDaemon fake([&](Peer& peer) {
            if (peer.greet()) answer_reads(peer, c.serves, c.serving, lock, asked, sent);
        });
        ASSERT_TRUE(fake.listening());
        pkcs11::DaemonConnection connection;
        connection.configure(fake.path().c_str(), c.wait_ms);
        std::vector<unsigned char> out(2500, 0xEE);
        EXPECT_EQ(connection.draw(out.data(), out.size()), c.result);
        connection.close();
        std::lock_guard<std::mutex> hold(lock);
        // The last wait that ends empty may be followed by one of 0 ms.
        if (c.result != pkcs11::Draw::ok && asked.size() > c.counts.size()) asked.resize(c.counts.size());
        ASSERT_EQ(asked.size(), c.counts.size());
        const std::uint32_t longest = std::min<std::uint32_t>(wire::kMaxReadWaitMs, c.wait_ms);
        EXPECT_EQ(asked[0].wait_ms, 0u) << "the first read does not wait";
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i].count, c.counts[i]) << "read " << i;
            if (i == 0) continue;
            EXPECT_GT(asked[i].wait_ms, 0u) << "read " << i;
            EXPECT_LE(asked[i].wait_ms, longest) << "read " << i;
            if (c.wait_ms > static_cast<int>(wire::kMaxReadWaitMs)) {
                EXPECT_EQ(asked[i].wait_ms, longest) << "read " << i;
            }
        }
        if (c.result == pkcs11::Draw::ok) {
            EXPECT_EQ(out, sent) << "the parts are the bytes the daemon sent, in order";
        } else {
            EXPECT_EQ(std::count(out.begin(), out.begin() + 100, 0), 100) << "the part taken is wiped";
        }
    }
}

// Answers the module must not take: the draw fails with a line telling
// why, and nothing of what came stays in the buffer.
TEST(ModuleDaemonConnection, RefusesWhatTheProtocolDoesNotAllow) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        const char* line;
    };
    const Case cases[] = {
        {"a read answered with more than it asked for",
         [](Peer& peer) {
             std::uint8_t type = 0;
             std::vector<unsigned char> payload;
             if (!peer.greet() || !peer.next(type, payload)) return;
             const std::vector<unsigned char> bytes = pattern(0, wire::get_u32(payload.data()) + 1);
             peer.answer(wire::kReadBytes, bytes.data(), bytes.size());
         },
         ": answer out of protocol"},
        {"a draw's answer to a read",
         [](Peer& peer) {
             std::uint8_t type = 0;
             std::vector<unsigned char> payload;
             if (!peer.greet() || !peer.next(type, payload)) return;
             const std::vector<unsigned char> bytes = pattern(0, wire::get_u32(payload.data()));
             peer.answer(wire::kBytes, bytes.data(), bytes.size());
         },
         ": answer out of protocol"},
        {"a daemon older than the module",
         [](Peer& peer) {
             std::uint8_t type = 0;
             std::vector<unsigned char> payload;
             if (peer.next(type, payload)) peer.answer(wire::kRefused, "this vornakd speaks protocol version 1 only");
         },
         " speaks another protocol version (\"this vornakd speaks protocol version 1 only\")"},
        {"a welcome of another version", [](Peer& peer) { peer.greet(4); }, " speaks another protocol version"},
        {"a refusal", [](Peer& peer) { peer.answer(wire::kRefused, "vornakd serves at most 256 clients at once"); },
         " refused the connection: vornakd serves at most 256 clients at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon fake(c.script);
        ASSERT_TRUE(fake.listening());
        pkcs11::DaemonConnection connection;
        connection.configure(fake.path().c_str(), 10000);
        std::vector<unsigned char> out(wire::kMaxDraw + 100, 0xEE);
        testing::internal::CaptureStderr();
        const pkcs11::Draw result = connection.draw(out.data(), out.size());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, pkcs11::Draw::no_daemon);
        EXPECT_NE(err.find("vornak-pkcs11: vornakd at " + fake.path() + c.line), std::string::npos) << err;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0) + std::count(out.begin(), out.end(), 0xEE),
                  static_cast<long>(out.size()))
            << "no byte of the daemon's stays in the buffer";
        connection.close();
    }
}

}  // namespace
