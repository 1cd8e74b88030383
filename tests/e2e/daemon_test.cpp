// vornakd end to end: the daemon as a separate process owning emulated
// devices on ptys, and its clients: the library in this process (client
// mode), vornak_cat processes, raw connections speaking the protocol (well
// or badly) and EGD clients. Drawn bytes are checked against the plaintext
// that each emulated device sent.
#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "e2e_support.h"
#include "fork_child.h"
#include "vornakd_process.h"
#include "vornak_c.h"
#include "vornak_status.h"

namespace e2e {
namespace {

// A raw stream connection (the protocol spoken by hand).
class Raw {
public:
    explicit Raw(const std::string& path) : fd_(connect_unix(path)) {}
    explicit Raw(int tcp_port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send_bytes(const std::vector<unsigned char>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly `count` bytes within the time limit, else what came.
    std::vector<unsigned char> receive(std::size_t count, int timeout_ms = 10000) {
        std::vector<unsigned char> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd request{fd_, POLLIN, 0};
            if (left <= 0 || poll(&request, 1, static_cast<int>(left)) <= 0) break;
            unsigned char buffer[65536];
            const std::size_t want = std::min(count - out.size(), sizeof buffer);
            const ssize_t got = recv(fd_, buffer, want, 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True when the daemon closed the connection (after any data it sent).
    bool closed_by_peer(int timeout_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd request{fd_, POLLIN, 0};
            if (poll(&request, 1, 100) <= 0) continue;
            unsigned char buffer[65536];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::vector<unsigned char> message(std::uint8_t type, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> m{'V', 'K', type, 0};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<unsigned char>(payload.size() >> (8 * i)));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}
std::vector<unsigned char> le32(std::uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}
std::vector<unsigned char> hello(std::uint16_t version = 1) {
    return message(0x01, {static_cast<unsigned char>(version), static_cast<unsigned char>(version >> 8), 0, 0});
}
std::vector<unsigned char> draw_request(std::uint32_t count) {
    std::vector<unsigned char> payload = le32(count);
    payload.resize(8, 0);
    return message(0x02, payload);
}
// The waiting read of version 3: up to `count` bytes, waiting up to `wait_ms`.
std::vector<unsigned char> read_request(std::uint32_t count, std::uint32_t wait_ms) {
    std::vector<unsigned char> payload = le32(count);
    const std::vector<unsigned char> wait = le32(wait_ms);
    payload.insert(payload.end(), wait.begin(), wait.end());
    return message(0x05, payload);
}
std::uint32_t length_of(const std::vector<unsigned char>& header) {
    return header.size() < 8 ? 0xFFFFFFFFu
                             : static_cast<std::uint32_t>(header[4] | (header[5] << 8) | (header[6] << 16) |
                                                          (static_cast<std::uint32_t>(header[7]) << 24));
}

// Greets the daemon; true on its welcome.
bool greet(Raw& raw) {
    if (!raw.ok() || !raw.send_bytes(hello())) return false;
    const std::vector<unsigned char> header = raw.receive(8);
    return header.size() == 8 && header[2] == 0x81 && length_of(header) == 8 && raw.receive(8).size() == 8;
}

// Device-only draw of `count` bytes over a raw connection; empty when refused.
std::vector<unsigned char> raw_draw(Raw& raw, std::uint32_t count) {
    if (!raw.send_bytes(draw_request(count))) return {};
    const std::vector<unsigned char> header = raw.receive(8);
    if (header.size() != 8 || header[2] != 0x82) return {};
    return raw.receive(length_of(header));
}

// The 32-byte blocks of `bytes` that no device sent, and those seen twice
// across all of `draws`.
struct BlockCheck {
    std::size_t foreign = 0;
    std::size_t repeated = 0;
    std::size_t blocks = 0;
};
BlockCheck check_blocks(const std::vector<std::vector<unsigned char>>& draws,
                        const std::vector<const emulator::Emulator*>& devices) {
    std::set<std::string> sent;
    for (const emulator::Emulator* device : devices)
        for (const std::string& block : blocks_of(*device)) sent.insert(block);
    BlockCheck check;
    std::set<std::string> seen;
    for (const auto& bytes : draws) {
        EXPECT_EQ(bytes.size() % 32, 0u);
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const std::string block(reinterpret_cast<const char*>(bytes.data() + at), 32);
            ++check.blocks;
            if (sent.count(block) == 0) ++check.foreign;
            if (!seen.insert(block).second) ++check.repeated;
        }
    }
    return check;
}

class DaemonTest : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        unsetenv("VORNAK_DAEMON");
        socket_ = (work_dir_.path() / "vornakd.sock").string();
    }
    void TearDown() override {
        daemon_.stop();
        Rig::TearDown();
        unsetenv("VORNAK_DAEMON");
    }
    // Two fast devices, then the daemon serving them at socket_.
    void start_daemon(std::vector<std::string> extra = {}, int devices = 2) {
        std::vector<emulator::Config> configs;
        for (int d = 1; d <= devices; ++d) {
            emulator::Config config = device_config(d);
            config.rate = 1000;
            configs.push_back(config);
        }
        start_listed(configs);
        std::vector<std::string> arguments{"--socket", socket_, "--verbose"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(daemon_.start(arguments, socket_, "vornakd.err")) << daemon_.err();
    }
    // Waits until the daemon's pool holds `bytes`.
    bool daemon_pool_holds(int bytes) {
        Raw raw(socket_);
        if (!greet(raw)) return false;
        return wait_until([&] {
            if (!raw.send_bytes(message(0x03, {}))) return true;
            const std::vector<unsigned char> answer = raw.receive(12);
            return answer.size() == 12 && static_cast<int>(answer[8] | (answer[9] << 8) | (answer[10] << 16)) >= bytes;
        }, 20000);
    }

    std::string socket_;
    VornakdProcess daemon_;
};

TEST_F(DaemonTest, LibraryDrawsThroughTheDaemonUntilItGoesAway) {
    start_daemon();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    EXPECT_NE(log_text().find("vornak: Connected to vornakd at " + socket_ + ": 2 devices\n"), std::string::npos)
        << log_text();

    // Draws of every size the daemon serves in one request and beyond it.
    std::vector<std::vector<unsigned char>> draws;
    for (int size : {32, 4096, 65536, 98304}) draws.push_back(draw(size, 30000));
    int from_device = -1;
    unsigned char value[8];
    ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= 8; }, 20000));
    EXPECT_EQ(vnak_get_int64(reinterpret_cast<long long*>(value), 1, &from_device), 1);
    EXPECT_EQ(from_device, 1);
    const BlockCheck check = check_blocks(draws, all_devices());
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);

    // The status interface tells the daemon's devices and pool.
    ASSERT_EQ(vnak_get_device_count(), 2);
    std::set<std::string> ports;
    for (int i = 0; i < 2; ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        ASSERT_EQ(vnak_get_device_status(i, &status), 1);
        EXPECT_EQ(status.state, VNAK_DEVICE_SERVING);
        EXPECT_GT(status.bytes_delivered, 0);
        ports.insert(status.port_name);
    }
    EXPECT_EQ(ports, (std::set<std::string>{devices_[0]->port_name(), devices_[1]->port_name()}));
    vnak_device_status none{};
    none.size = sizeof none;
    EXPECT_EQ(vnak_get_device_status(2, &none), 0);
    vnak_pool_status pool{};
    pool.size = sizeof pool;
    ASSERT_EQ(vnak_get_pool_status(&pool), 1);
    EXPECT_GE(pool.device_bytes_served, 32 + 4096 + 65536 + 98304 + 8);

    // VORNAK_DAEMON=off opens the ports, which the daemon holds; the log
    // says so, and who holds them.
    setenv("VORNAK_DAEMON", "off", 1);
    EXPECT_EQ(vnak_connect(), 0);
    for (const auto& device : devices_) {
        EXPECT_EQ(count_lines(device->port_name(),
                              "Port in use by another process: vornakd, pid " + std::to_string(daemon_.pid())),
                  1)
            << log_text();
    }
    EXPECT_EQ(count_lines("vornak", "No device connected: no listed device on the 2 ports tried"), 1) << log_text();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2);

    // The daemon goes away: device-only draws fail at once, fallback draws
    // come from the OS generator, and nothing hangs.
    daemon_.stop(SIGKILL);
    unsigned char buffer[64];
    EXPECT_TRUE(returns_within([&] { EXPECT_EQ(vnak_get_bytes(buffer, 64, 1, &from_device), 0); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(from_device, 0);
    EXPECT_EQ(vnak_get_bytes(buffer, 64, 0, &from_device), 64);
    EXPECT_EQ(from_device, 0);
    EXPECT_EQ(vnak_get_bytes_available(), 0);
    EXPECT_EQ(vnak_get_device_count(), 0);
    EXPECT_NE(log_text().find("vornakd at " + socket_ + ": the daemon went away"), std::string::npos) << log_text();

    // Still so with a new daemon, until vnak_connect is called again.
    for (auto& device : devices_) device->stop();
    devices_.clear();
    start_daemon();
    EXPECT_EQ(vnak_get_bytes(buffer, 32, 1, &from_device), 0);
    ASSERT_EQ(vnak_connect(), 2);
    const std::vector<unsigned char> after = draw(64, 30000);
    EXPECT_EQ(check_blocks({after}, all_devices()).foreign, 0u);

    // A daemon named but absent: no device, and a line telling why.
    daemon_.stop();
    EXPECT_EQ(vnak_connect(), 0);
    EXPECT_NE(log_text().find("Cannot reach vornakd at " + socket_), std::string::npos) << log_text();
}

// Client mode reports every pool field as the daemon has it (here a mix of
// its two devices), fills a record of an earlier version only up to its
// size, and a client of protocol version 1 still gets its own records.
// Clients of version 3 wait in the daemon for device bytes (the waiting
// read): each is answered in turn with what the pool holds, no byte twice;
// the library's own waiting read goes the same way.
TEST_F(DaemonTest, WaitingReadsAreServedInTurnNoneTwice) {
    start_daemon();
    constexpr int kClients = 8;
    constexpr int kReads = 16;
    std::vector<std::vector<unsigned char>> draws(kClients);
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Raw raw(socket_);
            if (!raw.ok() || !raw.send_bytes(hello(3))) return;
            const std::vector<unsigned char> welcome = raw.receive(16);
            if (welcome.size() != 16 || welcome[2] != 0x81) return;
            for (int attempt = 0; attempt < 30 && answered[c] < kReads;) {
                if (!raw.send_bytes(read_request(32, 2000))) return;
                const std::vector<unsigned char> header = raw.receive(8);
                if (header.size() != 8 || header[2] != 0x85 || length_of(header) > 32) return;
                const std::vector<unsigned char> bytes = raw.receive(length_of(header));
                if (bytes.empty()) {
                    ++attempt;  // none came within the wait
                    continue;
                }
                draws[c].insert(draws[c].end(), bytes.begin(), bytes.end());
                ++answered[c];
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[c], kReads) << "client " << c;

    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    unsigned char bytes[64];
    int from_device = 0;
    const int got = vornak_read(bytes, sizeof bytes, 1, 20000, &from_device);
    ASSERT_GT(got, 0);
    EXPECT_EQ(from_device, 1);
    vnak_disconnect();
    if (got % 32 == 0) draws.emplace_back(bytes, bytes + got);
    const BlockCheck check = check_blocks(draws, all_devices());
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
}

TEST_F(DaemonTest, ClientModeStatusCarriesEveryPoolField) {
    setenv("VORNAK_CONDITION", "mix", 1);  // the daemon's, read at its connect
    start_daemon();
    unsetenv("VORNAK_CONDITION");
    ASSERT_TRUE(daemon_pool_holds(4096));
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    vnak_pool_status pool{};
    pool.size = sizeof pool;
    ASSERT_EQ(vnak_get_pool_status(&pool), 1);
    EXPECT_EQ(pool.condition_mode, VNAK_CONDITION_MIX);
    EXPECT_EQ(pool.raw_bytes_per_byte, 4);
    EXPECT_GE(pool.pool_bytes_made, 4096);
    EXPECT_GE(pool.raw_bytes_consumed, 4 * pool.pool_bytes_made);  // more made by the time it was read
    EXPECT_EQ(pool.mix_devices, 2);
    EXPECT_EQ(pool.mix_min, 2);

    // Records of the earlier sizes, a guard after each.
    for (const int size : {VNAK_POOL_STATUS_SIZE_1, VNAK_POOL_STATUS_SIZE_2}) {
        SCOPED_TRACE(size);
        union {
            vnak_pool_status record;
            unsigned char bytes[sizeof(vnak_pool_status) + 64];
        } buffer;
        std::memset(buffer.bytes, 0x5A, sizeof buffer.bytes);
        buffer.record.size = size;
        ASSERT_EQ(vnak_get_pool_status(&buffer.record), 1);
        EXPECT_EQ(buffer.record.size, size);
        EXPECT_GE(buffer.record.device_bytes_served, 0);
        std::size_t written = 0;
        for (std::size_t at = static_cast<std::size_t>(size); at < sizeof buffer.bytes; ++at) {
            written += buffer.bytes[at] != 0x5A ? 1 : 0;
        }
        EXPECT_EQ(written, 0u) << "bytes written past the caller's record";
    }
    vnak_disconnect();

    // Protocol version 1: the welcome says 1, the pool record is 36 bytes;
    // versions 1 to 3: device records without the health failures by test.
    for (const int version : {1, 2, 3, 4}) {
        SCOPED_TRACE(version);
        Raw raw(socket_);
        ASSERT_TRUE(raw.send_bytes(hello(static_cast<std::uint16_t>(version))));
        const std::vector<unsigned char> welcome = raw.receive(16);
        ASSERT_EQ(welcome.size(), 16u);
        EXPECT_EQ(welcome[2], 0x81);
        EXPECT_EQ(welcome[8] | (welcome[9] << 8), version);
        ASSERT_TRUE(raw.send_bytes(message(0x04, {})));
        const std::vector<unsigned char> header = raw.receive(8);
        ASSERT_EQ(header.size(), 8u);
        EXPECT_EQ(header[2], 0x84);
        const std::uint32_t pool_bytes = version == 1 ? 36 : 76;
        const std::uint32_t device_bytes = version <= 3 ? 112 : 112 + 6 * 8;
        EXPECT_EQ(length_of(header), pool_bytes + 4 + 2 * device_bytes);
        const std::vector<unsigned char> payload = raw.receive(length_of(header));
        ASSERT_EQ(payload.size(), length_of(header));
        EXPECT_EQ(payload[pool_bytes], 2);  // the device count
    }
}

// What the daemon counts as a refusal, seen by its client once the one
// device has sent its last frame and the pool is empty: a waiting read whose
// time runs out counts none (vornakd waits in slices to look at its stop
// flag, and used to count one a slice), a device-only draw or a read without
// a wait counts one each.
TEST_F(DaemonTest, ClientsTimedOutReadIsNoRefusalAnImmediateOneIs) {
    emulator::Config config = device_config(1);
    config.rate = 1000;
    config.frame_limit = 200;
    start_listed({config});
    ASSERT_TRUE(daemon_.start({"--socket", socket_, "--verbose"}, socket_, "vornakd.err")) << daemon_.err();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 1) << log_text();
    const auto status_of_pool = [] {
        vnak_pool_status pool{};
        pool.size = sizeof pool;
        EXPECT_EQ(vnak_get_pool_status(&pool), 1);
        return pool;
    };
    ASSERT_TRUE(wait_until([&] {
        vnak_device_status device{};
        device.size = sizeof device;
        return vnak_get_device_status(0, &device) == 1 && device.bytes_delivered == 32LL * config.frame_limit;
    }, 30000)) << daemon_.err();
    std::vector<unsigned char> bytes(65536);
    int from_device = 0;
    for (int available; (available = vnak_get_bytes_available()) > 0;) {
        ASSERT_EQ(vnak_get_bytes(bytes.data(), available, 1, &from_device), available);
    }

    const long long before = status_of_pool().device_only_refusals;
    EXPECT_EQ(vornak_read(bytes.data(), 32, 1, 700, &from_device), 0);
    EXPECT_EQ(status_of_pool().device_only_refusals, before);
    EXPECT_EQ(vnak_get_bytes(bytes.data(), 32, 1, &from_device), 0);
    EXPECT_EQ(status_of_pool().device_only_refusals, before + 1);
    EXPECT_EQ(vornak_read(bytes.data(), 32, 1, 0, &from_device), 0);
    EXPECT_EQ(status_of_pool().device_only_refusals, before + 2);
    vnak_disconnect();
}

// A device that fails a health test through the daemon: its client sees the
// failures under the test that failed and under no other, and a record of
// the first version's size is filled only up to it.
TEST_F(DaemonTest, ClientModeStatusCountsHealthFailuresByTest) {
    emulator::Config stuck = device_config(1);
    stuck.rate = 1000;
    stuck.stuck_at = 40;  // past the startup test: a repetition count failure
    emulator::Config healthy = device_config(2);
    healthy.rate = 1000;
    start_listed({stuck, healthy});
    ASSERT_TRUE(daemon_.start({"--socket", socket_, "--verbose"}, socket_, "vornakd.err")) << daemon_.err();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    const auto record = [](int index) {
        vnak_device_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_device_status(index, &status), 1);
        return status;
    };
    const std::string stuck_port = devices_[0]->port_name();
    const auto index_of_stuck = [&] { return std::string(record(0).port_name) == stuck_port ? 0 : 1; };
    ASSERT_TRUE(wait_until([&] { return record(index_of_stuck()).health_failures >= 1; }, 30000)) << log_text();
    const int bad = index_of_stuck();
    const vnak_device_status failing = record(bad);
    EXPECT_EQ(failing.health_failures_repetition_count, failing.health_failures);
    EXPECT_EQ(failing.health_failures_adaptive_proportion + failing.health_failures_repeated_block +
                  failing.health_failures_replay + failing.health_failures_byte_distribution +
                  failing.health_failures_bit_balance,
              0);
    const vnak_device_status other = record(1 - bad);
    EXPECT_EQ(other.health_failures + other.health_failures_repetition_count, 0);

    union {
        vnak_device_status record;
        unsigned char bytes[sizeof(vnak_device_status) + 64];
    } buffer;
    std::memset(buffer.bytes, 0x5A, sizeof buffer.bytes);
    buffer.record.size = VNAK_DEVICE_STATUS_SIZE_1;
    ASSERT_EQ(vnak_get_device_status(bad, &buffer.record), 1);
    EXPECT_GE(buffer.record.health_failures, 1);
    std::size_t written = 0;
    for (std::size_t at = VNAK_DEVICE_STATUS_SIZE_1; at < sizeof buffer.bytes; ++at) {
        written += buffer.bytes[at] != 0x5A ? 1 : 0;
    }
    EXPECT_EQ(written, 0u) << "bytes written past the caller's record";
    vnak_disconnect();
}

TEST_F(DaemonTest, TwoProgramsShareTheDevicesBytesNoneTwice) {
    start_daemon();
    ASSERT_TRUE(daemon_pool_holds(32768));
    // Two vornak_cat processes draw at once, as any host would.
    const std::string cat = std::string("VORNAK_DAEMON=") + socket_ + " " + VORNAK_CAT_PATH + " --bytes 96K --timeout 60";
    ASSERT_EQ(std::system(("(" + cat + " >one.out 2>one.err & " + cat + " >two.out 2>two.err & wait)").c_str()), 0);
    const std::string one = file_text("one.out");
    const std::string two = file_text("two.out");
    ASSERT_EQ(one.size(), 98304u) << file_text("one.err");
    ASSERT_EQ(two.size(), 98304u) << file_text("two.err");
    const BlockCheck check = check_blocks({std::vector<unsigned char>(one.begin(), one.end()),
                                           std::vector<unsigned char>(two.begin(), two.end())},
                                          all_devices());
    EXPECT_EQ(check.blocks, 6144u);
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
    // Both of them drew from both devices.
    const std::string log = daemon_.err();
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 4);
    EXPECT_NE(log.find("client 2 (pid "), std::string::npos) << log;
    EXPECT_NE(log.find(", uid " + std::to_string(getuid()) + ") connected"), std::string::npos) << log;
    EXPECT_NE(log.find("gone (98304 device bytes sent)"), std::string::npos) << log;
}

TEST_F(DaemonTest, StalledOrDyingClientDisturbsNoOther) {
    start_daemon();
    // A client that asks and asks but never reads: its answers fill the
    // socket, the daemon's writes to it stall, and it is dropped after 5 s.
    Raw stalled(socket_);
    ASSERT_TRUE(greet(stalled));
    std::vector<unsigned char> requests;
    for (int i = 0; i < 3000; ++i) {
        const std::vector<unsigned char> status = message(0x04, {});
        requests.insert(requests.end(), status.begin(), status.end());
    }
    ASSERT_TRUE(stalled.send_bytes(requests));
    // Clients that die with a request in progress.
    for (int i = 0; i < 5; ++i) {
        Raw dying(socket_);
        ASSERT_TRUE(greet(dying));
        ASSERT_TRUE(dying.send_bytes(draw_request(65536)));
    }
    // Meanwhile another client is served as usual, every answer at once.
    Raw other(socket_);
    ASSERT_TRUE(greet(other));
    std::vector<std::vector<unsigned char>> drawn;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(other.send_bytes(message(0x03, {})));
        ASSERT_EQ(other.receive(12, 1000).size(), 12u) << "an answer waited behind the stalled client";
        std::vector<unsigned char> bytes = raw_draw(other, 32);
        if (!bytes.empty()) drawn.push_back(std::move(bytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(drawn.size(), 10u);
    const BlockCheck check = check_blocks(drawn, all_devices());
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
    EXPECT_TRUE(wait_until([&] { return daemon_.err().find("dropped: took nothing for 5 s") != std::string::npos; },
                           20000))
        << daemon_.err();
    EXPECT_TRUE(stalled.closed_by_peer());
    EXPECT_TRUE(daemon_.running());
    EXPECT_EQ(raw_draw(other, 32).size(), 32u);
}

TEST_F(DaemonTest, The257thClientIsRefused) {
    start_daemon({}, 1);
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 256; ++i) {
        clients.push_back(std::make_unique<Raw>(socket_));
        ASSERT_TRUE(greet(*clients.back())) << "client " << i;
    }
    Raw refused(socket_);
    ASSERT_TRUE(refused.ok());
    refused.send_bytes(hello());  // the refusal may come (and the end) before it goes out
    const std::vector<unsigned char> header = refused.receive(8);
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(header[2], 0x8F);
    const std::vector<unsigned char> text = refused.receive(length_of(header));
    EXPECT_EQ(std::string(text.begin(), text.end()), "vornakd serves at most 256 clients at once; try again later");
    EXPECT_TRUE(refused.closed_by_peer());
    // The library tells so in its log.
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    EXPECT_EQ(vnak_connect(), 0);
    EXPECT_NE(log_text().find("refused the connection: vornakd serves at most 256 clients"), std::string::npos)
        << log_text();
    // The others are served; once one leaves, a newcomer is.
    EXPECT_TRUE(wait_until([&] { return raw_draw(*clients[17], 32).size() == 32; }));
    clients[3].reset();
    EXPECT_TRUE(wait_until([&] {
        Raw again(socket_);
        return greet(again);
    }));
}

TEST_F(DaemonTest, BadRequestClosesOnlyThatConnection) {
    start_daemon({}, 1);
    Raw good(socket_);
    ASSERT_TRUE(greet(good));
    struct Case {
        const char* what;
        bool greet_first;
        std::vector<unsigned char> bytes;
        bool refusal;  // a refusal message comes before the end
    };
    std::vector<unsigned char> bad_magic = draw_request(32);
    bad_magic[0] = 'X';
    std::vector<unsigned char> long_available = message(0x03, {0});
    const std::vector<Case> cases = {
        {"no greeting first", false, draw_request(32), false},
        {"protocol version 0", false, hello(0), true},
        {"a later protocol version", false, hello(5), true},
        {"a read before version 3", true, read_request(32, 0), false},
        {"bad magic", true, bad_magic, false},
        {"unknown type", true, message(0x07, {}), false},
        {"an answer's type", true, message(0x82, {}), false},
        {"payload of the wrong length", true, long_available, false},
        {"draw of nothing", true, draw_request(0), false},
        {"draw beyond 64 KiB", true, draw_request(65537), false},
        {"a second greeting", true, hello(), false},
        {"a length of 4 GiB", true, {'V', 'K', 0x02, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw bad(socket_);
        if (c.greet_first) {
            ASSERT_TRUE(greet(bad));
        }
        ASSERT_TRUE(bad.send_bytes(c.bytes));
        if (c.refusal) {
            const std::vector<unsigned char> header = bad.receive(8);
            ASSERT_EQ(header.size(), 8u);
            EXPECT_EQ(header[2], 0x8F);
        }
        EXPECT_TRUE(bad.closed_by_peer());
        ASSERT_TRUE(good.send_bytes(message(0x03, {})));
        EXPECT_EQ(good.receive(12).size(), 12u);
    }
    EXPECT_NE(daemon_.err().find("closed: request out of protocol"), std::string::npos);
    EXPECT_TRUE(daemon_.running());
}

// EGD commands over the Unix socket and TCP.
void check_egd(Raw& egd, pid_t daemon_pid, std::vector<std::vector<unsigned char>>& drawn) {
    ASSERT_TRUE(egd.ok());
    // 0x00: bytes available, big-endian.
    ASSERT_TRUE(egd.send_bytes({0x00}));
    const std::vector<unsigned char> count = egd.receive(4);
    ASSERT_EQ(count.size(), 4u);
    const std::uint32_t available = (count[0] << 24) | (count[1] << 16) | (count[2] << 8) | count[3];
    EXPECT_LE(available, 131072u);
    // 0x01 N: at most N at once, without waiting.
    ASSERT_TRUE(egd.send_bytes({0x01, 224}));
    const std::vector<unsigned char> length = egd.receive(1);
    ASSERT_EQ(length.size(), 1u);
    EXPECT_LE(length[0], 224);
    drawn.push_back(egd.receive(length[0]));
    EXPECT_EQ(drawn.back().size(), length[0]);
    // 0x03 (entropy offered) is read and ignored: the next answer is 0x04's.
    ASSERT_TRUE(egd.send_bytes({0x03, 0x00, 0x20, 4, 1, 2, 3, 4}));
    // 0x04: the daemon's pid.
    ASSERT_TRUE(egd.send_bytes({0x04}));
    const std::vector<unsigned char> pid_length = egd.receive(1);
    ASSERT_EQ(pid_length.size(), 1u);
    const std::vector<unsigned char> pid = egd.receive(pid_length[0]);
    EXPECT_EQ(std::string(pid.begin(), pid.end()), std::to_string(daemon_pid));
    // 0x02 N: N bytes, waiting for them; two requests queued back to back.
    ASSERT_TRUE(egd.send_bytes({0x02, 64, 0x02, 192}));
    drawn.push_back(egd.receive(256));
    EXPECT_EQ(drawn.back().size(), 256u);
    // Anything else closes the connection.
    ASSERT_TRUE(egd.send_bytes({0x09}));
    EXPECT_TRUE(egd.closed_by_peer());
}

int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t bytes = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &bytes);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(DaemonTest, EgdCommandsServeDeviceBytes) {
    const std::string egd_path = (work_dir_.path() / "egd.sock").string();
    const int port = free_tcp_port();
    start_daemon({"--egd", egd_path, "--egd-tcp", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(wait_until([&] { return access(egd_path.c_str(), F_OK) == 0; }));
    std::vector<std::vector<unsigned char>> drawn;
    {
        Raw egd(egd_path);
        check_egd(egd, daemon_.pid(), drawn);
    }
    {
        Raw egd(port);
        check_egd(egd, daemon_.pid(), drawn);
    }
    // Every take was whole blocks (available is always a multiple of 32
    // here), so the bytes are blocks that the devices sent, none twice.
    const BlockCheck check = check_blocks(drawn, all_devices());
    EXPECT_GE(check.blocks, 16u);
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
    // A client waiting for bytes that hangs up costs nothing to the others.
    {
        Raw waiting(egd_path);
        ASSERT_TRUE(waiting.send_bytes({0x02, 255, 0x02, 255, 0x02, 255}));
    }
    Raw after(egd_path);
    ASSERT_TRUE(after.send_bytes({0x02, 32}));
    EXPECT_EQ(after.receive(32).size(), 32u);
}

TEST_F(DaemonTest, EgdOverTcpIsLoopbackOnlyUnlessAllowed) {
    start_listed({device_config(1)});
    const std::string port = std::to_string(free_tcp_port());
    VornakdProcess refused;
    EXPECT_FALSE(refused.start({"--socket", socket_, "--egd-tcp", "0.0.0.0:" + port}, socket_, "refused.err"));
    EXPECT_EQ(refused.wait_end(), 1);
    EXPECT_NE(refused.err().find("EGD has no authentication"), std::string::npos) << refused.err();
    EXPECT_NE(refused.err().find("--egd-allow-remote"), std::string::npos) << refused.err();
    VornakdProcess usage;
    EXPECT_FALSE(usage.start({"--egd-allow-remote"}, socket_, "usage.err"));
    EXPECT_EQ(usage.wait_end(), 2);
}

TEST_F(DaemonTest, KernelFeedAndAClientShareTheDevice) {
    if (!may_feed_kernel()) GTEST_SKIP() << "no CAP_SYS_ADMIN here";
    start_daemon({"--feed-kernel", "--credit", "2"}, 1);
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 1);
    // Whole blocks as they come; the feed may take what was available a
    // moment before, and then the draw is refused.
    std::vector<unsigned char> drawn;
    unsigned char buffer[4096];
    ASSERT_TRUE(wait_until([&] {
        const int available = std::min(vnak_get_bytes_available() / 32 * 32, 4096);
        int from_device = 0;
        if (available > 0 && vnak_get_bytes(buffer, available, 1, &from_device) == available) {
            EXPECT_EQ(from_device, 1);
            drawn.insert(drawn.end(), buffer, buffer + available);
        }
        return drawn.size() >= 32768;
    }, 60000));
    vnak_disconnect();
    ASSERT_EQ(daemon_.stop(), 0);
    // The first block goes to the kernel at once, whatever its fill level.
    const std::string log = daemon_.err();
    const long long fed = [&] {
        const std::size_t at = log.find("fed ");
        return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + 4);
    }();
    EXPECT_GE(fed, 512) << log;
    EXPECT_EQ(fed % 512, 0) << log;
    EXPECT_NE(log.find("credited " + std::to_string(fed * 2) + " bits"), std::string::npos) << log;
    const BlockCheck check = check_blocks({drawn}, all_devices());
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
}

// ---- Connections that hold slots, listeners that never accept --------------

TEST_F(DaemonTest, FullEgdEndpointKeepsNoClientOutAndIdleConnectionsAreClosed) {
    const std::string egd_path = (work_dir_.path() / "egd.sock").string();
    const int port = free_tcp_port();
    constexpr int kLimitMs = 2000;
    start_daemon({"--egd", egd_path, "--egd-tcp", "127.0.0.1:" + std::to_string(port), "--request-limit-ms",
                  std::to_string(kLimitMs)},
                 1);
    ASSERT_TRUE(wait_until([&] { return access(egd_path.c_str(), F_OK) == 0; }));
    // The EGD socket filled with 256 connections that send nothing.
    std::vector<std::unique_ptr<Raw>> egd_idle;
    for (int i = 0; i < 256; ++i) {
        egd_idle.push_back(std::make_unique<Raw>(egd_path));
        ASSERT_TRUE(egd_idle.back()->ok()) << "EGD connection " << i;
    }
    // The clients' socket is counted apart: it serves as ever.
    Raw good(socket_);
    ASSERT_TRUE(greet(good)) << daemon_.err();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    EXPECT_EQ(vnak_connect(), 1) << log_text();
    vnak_disconnect();

    // Connections that send part of a request, or nothing on the clients'
    // socket, are closed at the time limit.
    struct Case {
        const char* what;
        bool egd;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Case> cases = {
        {"a client that sends nothing", false, {}},
        {"half a header", false, {'V', 'K', 0x01}},
        {"a greeting without its payload", false, {'V', 'K', 0x01, 0, 4, 0, 0, 0, 1}},
        {"an EGD read without its count", true, {0x02}},
    };
    std::vector<std::unique_ptr<Raw>> partial;
    for (const Case& c : cases) {
        partial.push_back(c.egd ? std::make_unique<Raw>(port) : std::make_unique<Raw>(socket_));
        ASSERT_TRUE(partial.back()->ok()) << c.what;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(partial.back()->send_bytes(c.bytes)) << c.what;
        }
    }
    // An EGD client alone on its endpoint that has not asked yet may wait
    // (QEMU connects long before its guest asks).
    Raw lone(port);
    ASSERT_TRUE(lone.ok());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(partial[i]->closed_by_peer(20000)) << cases[i].what;

    // The crowd of idle EGD connections is closed down to half the endpoint.
    const auto closed = [&](bool egd) {
        std::istringstream lines(daemon_.err());
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            const bool is_egd = line.rfind("vornakd: EGD client ", 0) == 0;
            count += is_egd == egd && line.find(" closed: no complete request within 2 s (0 device bytes sent)") !=
                                          std::string::npos;
        }
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return closed(true) >= 128 + 1; }, 30000)) << daemon_.err();
    // Twice the limit more: the rest stay, and so does the lone one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLimitMs + 500));
    EXPECT_EQ(closed(true), 128 + 1) << daemon_.err();
    EXPECT_EQ(closed(false), 3) << daemon_.err();
    const auto ask_pid = [](Raw& egd) {
        if (!egd.send_bytes({0x04})) return false;
        const std::vector<unsigned char> length = egd.receive(1);
        return length.size() == 1 && egd.receive(length[0]).size() == length[0];
    };
    EXPECT_TRUE(ask_pid(lone));
    // A client that did ask may wait between requests as long as it likes.
    ASSERT_TRUE(good.send_bytes(message(0x03, {})));
    EXPECT_EQ(good.receive(12).size(), 12u);
    EXPECT_TRUE(daemon_.running());
}

// A Unix socket that listens (backlog 0) and never accepts, its backlog
// filled: as a stopped or hung daemon leaves its socket.
class WedgedListener {
public:
    explicit WedgedListener(const std::string& path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 0), 0);
        for (int i = 0; i < 16; ++i) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                close(fd);
                full_ = true;
                break;
            }
            queued_.push_back(fd);
        }
        EXPECT_TRUE(full_) << "the backlog never filled";
    }
    ~WedgedListener() {
        for (const int fd : queued_) close(fd);
        close(listener_);
    }
    WedgedListener(const WedgedListener&) = delete;
    WedgedListener& operator=(const WedgedListener&) = delete;

private:
    int listener_ = -1;
    std::vector<int> queued_;
    bool full_ = false;
};

TEST_F(DaemonTest, ListenerThatNeverAcceptsIsToldNotWaitedFor) {
    start_listed({device_config(1)});
    WedgedListener wedged(socket_);
    // The library gives up on it within its time limit and says why.
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    int devices = -1;
    EXPECT_TRUE(returns_within([&] { devices = vnak_connect(); }, std::chrono::seconds(20)));
    EXPECT_EQ(devices, 0);
    EXPECT_NE(log_text().find("Cannot reach vornakd at " + socket_ + ": it does not accept connections"),
              std::string::npos)
        << log_text();
    // A daemon asked to serve there refuses to, before any device is connected.
    unsetenv("VORNAK_DAEMON");
    VornakdProcess second;
    EXPECT_FALSE(second.start({"--socket", socket_, "--verbose"}, socket_, "second.err"));
    EXPECT_TRUE(wait_until([&] { return !second.running(); }, 20000));
    EXPECT_EQ(second.stop(), 1);
    EXPECT_EQ(second.err(), "vornakd: another process listens at " + socket_ +
                                " but accepts no connection (a stopped or hung daemon?); end it, or give another path\n");
}

// A stopped daemon's socket whose backlog still has room: the connection is
// taken into the backlog and the greeting never answered. The library gives
// up after its greeting limit (not the 5 s of an exchange) and says so.
TEST_F(DaemonTest, ListenerWithRoomThatNeverAnswersIsToldNotWaitedFor) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    int devices = -1;
    EXPECT_TRUE(returns_within([&] { devices = vnak_connect(); }, std::chrono::seconds(20)));
    EXPECT_EQ(devices, 0);
    EXPECT_NE(log_text().find("vornakd at " + socket_ +
                              " does not answer: no greeting within 2000 ms (a stopped or hung daemon?)\n"),
              std::string::npos)
        << log_text();
    int from_device = -1;
    unsigned char byte = 0;
    EXPECT_EQ(vnak_get_bytes(&byte, 1, 1, &from_device), 0);
    vnak_disconnect();
    close(listener);
}

TEST_F(DaemonTest, SocketDirectoryIsMadeOrTheDaemonFailsBeforeTheDevices) {
    start_listed({device_config(1)});
    // A missing directory is made, mode 0750 (and, made by root, of the
    // group vornak when there is one), and the daemon serves in it.
    const std::filesystem::path directory = work_dir_.path() / "run";
    const std::string socket = (directory / "vornakd.sock").string();
    {
        VornakdProcess daemon;
        ASSERT_TRUE(daemon.start({"--socket", socket}, socket, "made.err")) << daemon.err();
        struct stat made {};
        ASSERT_EQ(stat(directory.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0750u);
        const group* vornak = getgrnam("vornak");
        if (geteuid() == 0 && vornak != nullptr) {
            EXPECT_EQ(made.st_gid, vornak->gr_gid);
        }
        Raw client(socket);
        EXPECT_TRUE(greet(client));
        EXPECT_EQ(daemon.stop(), 0);
    }
    // Sockets that cannot be made: one line, and nothing else done (with
    // --verbose the library would have logged its devices).
    std::ofstream("a-file") << "not a directory";
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::string deep = (work_dir_.path() / "no" / "such").string();
    const std::string file = (work_dir_.path() / "a-file").string();
    const std::vector<Case> cases = {
        {{"--socket", deep + "/vornakd.sock"},
         "cannot create the socket directory " + deep + ": No such file or directory"},
        {{"--socket", file + "/vornakd.sock"},
         "cannot make the socket " + file + "/vornakd.sock: " + file + " is not a directory"},
        {{"--socket", socket_, "--egd", deep + "/egd.sock"},
         "cannot create the socket directory " + deep + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--verbose");
        VornakdProcess daemon;
        EXPECT_FALSE(daemon.start(arguments, socket_, "refused.err"));
        EXPECT_EQ(daemon.wait_end(), 1);
        EXPECT_EQ(daemon.err(), "vornakd: " + c.line + "\n");
    }
}

// ---- vornak_cat whose daemon goes away -----------------------------------------

TEST_F(DaemonTest, VornakCatEndsAtOnceWhenTheDaemonGoesAway) {
    start_daemon({}, 1);
    // A time limit far beyond the test's wait: only the daemon's end may end it.
    const pid_t cat = fork();
    if (cat == 0) {
        setenv("VORNAK_DAEMON", socket_.c_str(), 1);
        const int out = open("cat.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open("cat.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execl(VORNAK_CAT_PATH, VORNAK_CAT_PATH, "--timeout", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(cat, 0);
    EXPECT_TRUE(wait_until([] { return std::filesystem::exists("cat.out") && std::filesystem::file_size("cat.out") >= 4096; },
                           30000))
        << file_text("cat.err");
    daemon_.stop(SIGKILL);
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(cat, &status, WNOHANG) == cat; }, 60000);
    if (!ended) {
        kill(cat, SIGKILL);
        waitpid(cat, &status, 0);
    }
    ASSERT_TRUE(ended) << "vornak_cat went on waiting";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(file_text("cat.err"),
              "vornak_cat: no device connected any more (the daemon went away, or every device was given up); "
              "giving up\n");
    // What it wrote were the device's bytes, whole blocks up to the end.
    const std::string out = file_text("cat.out");
    EXPECT_EQ(check_blocks({std::vector<unsigned char>(out.begin(), out.end() - static_cast<long>(out.size() % 32))},
                           all_devices())
                  .foreign,
              0u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A forked child never uses the parent's connection (the two would read
// each other's answers): it opens one of its own at its first request, and
// so does its own child. Parent and child draw at the same time; no byte
// comes out twice and every one is a device's.
TEST_F(DaemonTest, ForkedChildDrawsOnAConnectionOfItsOwn) {
    start_daemon();
    setenv("VORNAK_DAEMON", socket_.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    std::vector<std::vector<unsigned char>> draws{draw(4096, 30000)};

    constexpr int kDraws = 16;
    auto draw_some = [](ChildReport& report, int count) {
        for (int i = 0; i < count; ++i) {
            // Another process may take the bytes first: then draw again.
            unsigned char bytes[4096];
            int from_device = 0;
            int got = 0;
            wait_until([&] {
                got = vnak_get_bytes_available() >= 4096 ? vnak_get_bytes(bytes, sizeof bytes, 1, &from_device) : 0;
                return got != 0;
            }, 30000);
            const bool served = got == static_cast<int>(sizeof bytes) && from_device == 1;
            report.note(served ? 1 : 0);
            if (got == static_cast<int>(sizeof bytes)) report.add(bytes, sizeof bytes);
            if (!served) return;  // a connection out of step serves nothing more
        }
    };
    ChildReport parent;
    std::thread parent_draws([&] { draw_some(parent, kDraws); });
    const ChildReport child = in_child(ForkKind::c_library, [&](ChildReport& report) {
        draw_some(report, kDraws);
        const ChildReport grandchild = in_child(ForkKind::c_library, [&](ChildReport& inner) { draw_some(inner, 2); });
        report.note(grandchild.ended_well ? 1 : 0);
        for (long long n : grandchild.numbers) report.note(n);
        report.add(grandchild.bytes.data(), grandchild.bytes.size());
    });
    parent_draws.join();

    ASSERT_TRUE(child.ended_well);
    ASSERT_EQ(child.numbers.size(), static_cast<std::size_t>(kDraws + 3));
    ASSERT_EQ(parent.numbers.size(), static_cast<std::size_t>(kDraws));
    for (int i = 0; i < kDraws; ++i) EXPECT_EQ(child.number(i), 1) << "the child's draw " << i;
    EXPECT_EQ(child.number(kDraws), 1) << "the grandchild ran";
    EXPECT_EQ(child.number(kDraws + 1), 1) << "the grandchild's draws";
    EXPECT_EQ(child.number(kDraws + 2), 1);
    for (int i = 0; i < kDraws; ++i) EXPECT_EQ(parent.number(i), 1) << "the parent's draw " << i;
    draws.push_back(parent.bytes);
    draws.push_back(child.bytes);
    const BlockCheck check = check_blocks(draws, all_devices());
    EXPECT_EQ(check.foreign, 0u);
    EXPECT_EQ(check.repeated, 0u);
    EXPECT_EQ(check.blocks, static_cast<std::size_t>(1 + 2 * kDraws + 2) * 128);
    // The parent's connection goes on.
    EXPECT_EQ(draw(4096, 30000).size(), 4096u);
}

}  // namespace
// A test's process that ends without stopping its daemon (a crash, a time
// limit) takes the daemon with it: left running, the daemon would go on
// opening its devices' port names, which lead to ptys whose numbers the
// system hands to the next ptys made anywhere.
TEST_F(DaemonTest, DaemonEndsWithTheProcessThatStartedIt) {
    start_listed({device_config(1)});
    int channel[2];
    ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // The test's stand-in: starts the daemon and ends without a word to it.
        auto* left = new VornakdProcess;
        const pid_t daemon = left->start({"--socket", socket_}, socket_, "vornakd.err") ? left->pid() : -1;
        (void)!write(channel[1], &daemon, sizeof daemon);
        _exit(0);
    }
    close(channel[1]);
    pid_t daemon = -1;
    const bool told = read(channel[0], &daemon, sizeof daemon) == static_cast<ssize_t>(sizeof daemon);
    close(channel[0]);
    waitpid(test, nullptr, 0);
    ASSERT_TRUE(told && daemon > 0) << "the daemon did not start";
    // Gone, or a zombie that nobody has reaped yet.
    const auto ended = [daemon] {
        std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
        std::string pid, command, state;
        return !(stat >> pid >> command >> state) || state == "Z";
    };
    const bool daemon_ended = wait_until(ended, 20000);
    if (!daemon_ended) kill(daemon, SIGKILL);
    EXPECT_TRUE(daemon_ended) << "vornakd outlived the process that started it";
}

}  // namespace e2e
