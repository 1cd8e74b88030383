// Whether vnak_connect attaches to vornakd or opens ports of its own: a port
// list is the program's own ports unless VORNAK_DAEMON names a daemon. A
// stand-in daemon answers at the default address (moved into the test's
// directory), greets every client and counts them.
#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "../e2e/e2e_rig.h"
#include "library_hooks.h"
#include "platform/daemon_link.h"
#include "wire/daemon_protocol.h"

namespace e2e {
namespace {

constexpr int kDaemonDevices = 7;

// Listens at `path` and welcomes each client as a daemon serving
// kDaemonDevices devices; holds the connections until it stops.
class StandInDaemon {
public:
    // The thread starts last, once listener_ and listening_ are set, since it uses the socket at
    // once. A client that connects before the thread first polls waits in the listen backlog. A
    // failed bind or listen is kept in listening_ for the test to assert.
    explicit StandInDaemon(const std::string& path) : path_(path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listener_, 8) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // The join has to come before the closing: until then the thread still uses listener_ and may
    // add to clients_, which has no lock. Closing a Unix socket leaves its file behind, hence the
    // unlink.
    ~StandInDaemon() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_) close(fd);
        close(listener_);
        unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    int greeted() const { return greeted_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd request{listener_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_ when no client comes; waiting in
            // accept without one would hold up the destructor's join.
            if (poll(&request, 1, 20) <= 0) continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Stored before the hello is read, so the destructor closes the connection even if the
            // greeting fails.
            clients_.push_back(client);
            unsigned char hello[wire::kHeaderBytes + wire::kHelloBytes];
            std::size_t got = 0;
            // A stream may deliver the hello in parts. End of file or an error leaves got short,
            // and that client gets no welcome and is not counted.
            while (got < sizeof hello) {
                const ssize_t n = read(client, hello + got, sizeof hello - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got != sizeof hello) continue;
            unsigned char welcome[wire::kHeaderBytes + wire::kWelcomeBytes];
            wire::put_header(welcome, wire::kWelcome, wire::kWelcomeBytes);
            wire::put_u16(welcome + 8, wire::kVersion);
            // This is the number vnak_connect returns for a daemon, which sets it apart from the
            // single listed device.
            wire::put_u16(welcome + 10, kDaemonDevices);
            wire::put_u32(welcome + 12, wire::kMaxDraw);
            if (write(client, welcome, sizeof welcome) == static_cast<ssize_t>(sizeof welcome)) ++greeted_;
        }
    }

    std::string path_;
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> greeted_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

class DaemonChoice : public Rig {
protected:
    void TearDown() override {
        Rig::TearDown();
        // The address set by the test outlasts the fixture; without this, later tests in the
        // process would still be pointed at this test's socket.
        platform::set_default_daemon_address(nullptr);
    }
};

TEST_F(DaemonChoice, PortListMeansOwnPortsUnlessADaemonIsNamed) {
    start_listed({device_config(1)});
    const std::string default_path = (work_dir_.path() / "default.sock").string();
    const std::string named_path = (work_dir_.path() / "named.sock").string();
    StandInDaemon at_default(default_path);
    StandInDaemon at_named(named_path);
    ASSERT_TRUE(at_default.listening());
    ASSERT_TRUE(at_named.listening());
    platform::set_default_daemon_address(default_path.c_str());

    struct Case {
        const char* what;
        bool ports;          // VORNAK_PORTS names the device's port
        const char* daemon;  // VORNAK_DAEMON: null unset, "named" the named daemon's path
        int expected;        // vnak_connect's result
        int default_greeted, named_greeted;  // after this case, in all
    };
    const Case cases[] = {
        {"ports listed, no daemon named: the ports", true, nullptr, 1, 0, 0},
        {"ports listed, VORNAK_DAEMON empty: the ports", true, "", 1, 0, 0},
        {"ports listed, VORNAK_DAEMON=off: the ports", true, "off", 1, 0, 0},
        {"ports listed, a daemon named: that daemon", true, "named", kDaemonDevices, 0, 1},
        {"neither set: the daemon at the default address", false, nullptr, kDaemonDevices, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ports) {
            list_ports();
        } else {
            // Needed because the cases before this one left the variable set in the environment.
            unsetenv("VORNAK_PORTS");
        }
        if (c.daemon == nullptr) {
            unsetenv("VORNAK_DAEMON");
        } else {
            setenv("VORNAK_DAEMON", std::strcmp(c.daemon, "named") == 0 ? named_path.c_str() : c.daemon, 1);
        }
        EXPECT_EQ(vnak_connect(), c.expected) << log_text();
        EXPECT_TRUE(wait_until([&] { return at_default.greeted() == c.default_greeted; }));
        EXPECT_TRUE(wait_until([&] { return at_named.greeted() == c.named_greeted; }));
        if (c.expected == 1) {
            // Served by the listed device itself.
            EXPECT_EQ(draw(32).size(), 32u);
        }
        // Ends this connection so that the next case chooses afresh under its own settings.
        vnak_disconnect();
    }
    EXPECT_EQ(count_lines("vornak", "Connected to vornakd at " + default_path + ": 7 devices"), 1) << log_text();
    EXPECT_EQ(count_lines("vornak", "Connected to vornakd at " + named_path + ": 7 devices"), 1) << log_text();
}

}  // namespace
}  // namespace e2e
