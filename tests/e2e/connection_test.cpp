// Connection lifecycle end to end: discovery, handshakes and the reader
// thread against emulated devices, through the library's exports only.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "vornak_status.h"

namespace e2e {
namespace {

class Connection : public Rig {};

// Whether each of the first `count` devices has delivered bytes to the pool.
bool every_device_delivered(int count) {
    for (int i = 0; i < count; ++i) {
        vnak_device_status status{};
        status.size = sizeof status;
        if (vnak_get_device_status(i, &status) != 1 || status.bytes_delivered == 0) return false;
    }
    return true;
}

TEST_F(Connection, OneDeviceDeliversItsPlaintextInOrder) {
    start_listed({device_config(1)});
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(64 * 32);
    const std::vector<unsigned char> sent = devices_[0]->plaintext();
    ASSERT_GE(sent.size(), drawn.size());
    EXPECT_EQ(drawn, prefix(sent, drawn.size()));
    EXPECT_EQ(devices_[0]->session_rekeys(), 1);
    EXPECT_FALSE(port_is_free(devices_[0]->port_name()));  // held while connected
    vnak_disconnect();
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
}

// A port whose device came up is left raw at disconnect, whatever it was
// found with: with echo on again, a device that goes on sending would get its
// own frames back, and the next program to open the port would read them.
TEST_F(Connection, DevicesLineStaysRawAfterDisconnect) {
    start_listed({device_config(1)});
    const std::string path = "/dev/" + devices_[0]->port_name();
    const int line = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(line, &settings), 0);
    settings.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(line, TCSANOW, &settings), 0);
    ASSERT_EQ(vnak_connect(), 1);
    EXPECT_EQ(draw(32).size(), 32u);
    vnak_disconnect();
    ASSERT_EQ(tcgetattr(line, &settings), 0);
    close(line);
    EXPECT_EQ(settings.c_lflag & ECHO, 0u) << "echo on again after the device's port was closed";
}

TEST_F(Connection, TwoDevicesEveryBlockFromOneStreamNoneTwice) {
    start_listed({device_config(1), device_config(2)});
    ASSERT_EQ(vnak_connect(), 2);
    // Each device's first bytes are held for its own startup test, so one
    // device may stream for a while before the other's bytes come through.
    ASSERT_TRUE(wait_collecting([&] { return every_device_delivered(2) && collected_.size() >= 200 * 32; }));
    const std::vector<unsigned char> drawn = collect_rest();
    vnak_disconnect();

    std::map<std::string, int> origin;  // block -> device
    for (int d = 0; d < 2; ++d)
        for (const std::string& block : blocks_of(*devices_[d])) origin.emplace(block, d);
    std::set<std::string> seen;
    int per_device[2] = {0, 0};
    std::size_t next_of[2] = {0, 0};
    const std::vector<std::string> streams[2] = {blocks_of(*devices_[0]), blocks_of(*devices_[1])};
    for (std::size_t at = 0; at < drawn.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        const auto found = origin.find(block);
        ASSERT_NE(found, origin.end()) << "block " << at / 32 << " was sent by no device";
        EXPECT_TRUE(seen.insert(block).second) << "block " << at / 32 << " drawn twice";
        const int d = found->second;
        ++per_device[d];
        // Each device's blocks come in the order it sent them, none skipped.
        ASSERT_LT(next_of[d], streams[d].size());
        EXPECT_EQ(streams[d][next_of[d]], block);
        ++next_of[d];
    }
    EXPECT_GT(per_device[0], 0);
    EXPECT_GT(per_device[1], 0);
}

TEST_F(Connection, TwentyDevicesConnect) {
    std::vector<emulator::Config> configs;
    for (int d = 0; d < 20; ++d) {
        configs.push_back(device_config(d + 1));
        configs.back().rate = 100.0;
    }
    start_listed(configs);
    ASSERT_EQ(vnak_connect(), 20);
    // Every device's first bytes are held for its startup test, so devices
    // come through at their own pace: draw until each has delivered.
    ASSERT_TRUE(wait_collecting([] { return every_device_delivered(20); }, 30000));
    const std::vector<unsigned char> drawn = collect_rest();
    std::map<std::string, int> origin;
    for (int d = 0; d < 20; ++d)
        for (const std::string& block : blocks_of(*devices_[static_cast<std::size_t>(d)])) origin.emplace(block, d);
    std::set<int> contributors;
    for (std::size_t at = 0; at < drawn.size(); at += 32) {
        const auto found = origin.find(std::string(reinterpret_cast<const char*>(drawn.data() + at), 32));
        ASSERT_NE(found, origin.end());
        contributors.insert(found->second);
    }
    EXPECT_EQ(contributors.size(), 20u);
    for (auto& device : devices_) EXPECT_EQ(device->session_rekeys(), 1);
}

TEST_F(Connection, TwentyFirstDeviceIsNotOpened) {
    std::vector<emulator::Config> configs;
    for (int d = 0; d < 20; ++d) {
        configs.push_back(device_config(d + 1));
        configs.back().rate = 20.0;
    }
    start_listed(configs);
    // A 21st port after twenty connected devices is not even opened.
    emulator::Emulator& extra = start_device(device_config(30));
    list_ports();
    ASSERT_EQ(vnak_connect(), 20);
    EXPECT_EQ(extra.resets(), 0);
    EXPECT_TRUE(port_is_free(extra.port_name()));
}

TEST_F(Connection, PortListSkipsEmptyAndOverlongNamesSayingWhy) {
    start_listed({device_config(1)});
    const std::string ports = ";nonexistent-port-name;;pts/99999;" + devices_[0]->port_name() + ";";
    setenv("VORNAK_PORTS", ports.c_str(), 1);
    EXPECT_EQ(vnak_connect(), 1);
    // Empty names are no names; a name too long to use, and a port that is
    // not there, each get a line.
    EXPECT_EQ(count_lines("vornak", "VORNAK_PORTS: port name nonexistent-port-name is longer than 9 characters; ignored"),
              1) << log_text();
    EXPECT_EQ(count_lines("pts/99999", "Port not opened: No such file or directory"), 1) << log_text();
}

// A process that holds a port as the library does (open, exclusive lock)
// until it is destroyed.
class PortHolder {
public:
    explicit PortHolder(const std::string& port_name) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        const std::string path = "/dev/" + port_name;
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);  // so that the parent's close ends the read below
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
            (void)!write(ready[1], &held, 1);
            char any;
            (void)!read(release_[0], &any, 1);
            _exit(0);
        }
        char held = 0;
        holding_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~PortHolder() {
        if (pid_ > 0) {
            close(release_[1]);
            waitpid(pid_, nullptr, 0);
            close(release_[0]);
        }
    }
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

// A connect that finds no device says why on the log: each port that did
// not open (missing, held by another process, and by whom), and then a line
// of its own.
TEST_F(Connection, ConnectThatFindsNoDeviceSaysWhy) {
    emulator::Emulator& unlisted = start_device(device_config(2));
    emulator::Emulator& held = start_device(device_config(3));
    PortHolder holder(held.port_name());
    ASSERT_TRUE(holder.holding());
    // A port that this process itself holds locked.
    emulator::Emulator& held_here = start_device(device_config(4));
    const int here = open(("/dev/" + held_here.port_name()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(here, 0);
    ASSERT_EQ(flock(here, LOCK_EX | LOCK_NB), 0);
    struct Case {
        const char* what;
        bool key_list;
        std::string ports;
        std::vector<std::pair<std::string, std::string>> lines;  // name, message
    };
    const std::string directory = std::filesystem::current_path().string();
    const Case cases[] = {
        {"no key list", false, unlisted.port_name(),
         {{"vnak_list.txt", "Looked for the key list in " + directory + ": No such file or directory"},
          {"vornak", "No device connected: the key list holds no device"}}},
        {"no listed device on the ports", true, unlisted.port_name() + ";pts/99999",
         {{"pts/99999", "Port not opened: No such file or directory"},
          {"vornak", "No device connected: no listed device on the 2 ports tried"}}},
        {"a port held by another process", true, held.port_name(),
         {{held.port_name(), "Port in use by another process: connection_test, pid " + std::to_string(holder.pid())},
          {"vornak", "No device connected: no listed device on the 1 port tried"}}},
        {"a port held by this process", true, held_here.port_name(),
         {{held_here.port_name(), "Port in use (held open by this process, pid " + std::to_string(getpid()) + ")"}}},
        {"no usable name", true, "much-too-long-a-name",
         {{"vornak", "No device connected: VORNAK_PORTS names no usable port"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove("vnak_list.txt");
        if (c.key_list) write_key_list(key_list_line(device_config(1)));
        setenv("VORNAK_PORTS", c.ports.c_str(), 1);
        std::rewind(log_);
        EXPECT_EQ(vnak_connect(), 0);
        vnak_disconnect();
        for (const auto& [name, message] : c.lines) EXPECT_EQ(count_lines(name, message), 1) << log_text();
        ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
    }
    close(here);
}

TEST_F(Connection, MissingKeyListConnectsNothingAndKeepsThePool) {
    start_listed({device_config(1)});
    ASSERT_EQ(vnak_connect(), 1);
    ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= 320; }));
    vnak_disconnect();
    const int kept = vnak_get_bytes_available();
    ASSERT_GE(kept, 320);

    std::remove("vnak_list.txt");
    EXPECT_EQ(vnak_connect(), 0);
    // The device is still opened and reset, but matches no entry.
    EXPECT_EQ(devices_[0]->resets(), 2);
    EXPECT_EQ(count_lines(devices_[0]->port_name(), "Unable to match Serial Number Frame to listed devices"), 1);
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
    EXPECT_EQ(vnak_get_bytes_available(), kept);
    EXPECT_NE(log_text().find("Unable to open vnak_list.txt\n"), std::string::npos);
    std::vector<unsigned char> bytes(320);
    int from_device = 0;
    EXPECT_EQ(vnak_get_bytes(bytes.data(), 320, 1, &from_device), 320);
    EXPECT_EQ(from_device, 1);
}

TEST_F(Connection, ReconnectEmptiesThePoolAndServesAgain) {
    start_listed({device_config(1)});
    ASSERT_EQ(vnak_connect(), 1);
    ASSERT_TRUE(wait_until([] { return vnak_get_bytes_available() >= 640; }));
    // Connect while connected: the running connection is ended first.
    // (Blocks the host never read are taken back out of the emulator's record
    // at the next reset, so positions in it shift; compare contents instead.)
    const std::vector<std::string> sent_before = blocks_of(*devices_[0]);
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(32 * 32);
    // The first block drawn was sent in the new connection: nothing pooled
    // before it survives.
    const std::vector<std::string> sent = blocks_of(*devices_[0]);
    const std::string first(reinterpret_cast<const char*>(drawn.data()), 32);
    EXPECT_NE(std::find(sent.begin(), sent.end(), first), sent.end());
    EXPECT_EQ(std::find(sent_before.begin(), sent_before.end(), first), sent_before.end());
    EXPECT_EQ(devices_[0]->session_rekeys(), 2);
    EXPECT_EQ(devices_[0]->resets(), 2);
}

TEST_F(Connection, DisconnectWithoutConnectionIsHarmless) {
    vnak_disconnect();
    vnak_disconnect();
    EXPECT_EQ(log_text(), "");
}

TEST_F(Connection, TwoHundredCyclesLeaveNoDescriptorOrThread) {
    start_listed({device_config(1)});
    const int fds_before = count_entries("/proc/self/fd");
    const int tasks_before = count_entries("/proc/self/task");
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(vnak_connect(), 1) << "cycle " << cycle;
        if (cycle % 50 == 0) {
            ASSERT_EQ(vnak_connect(), 1) << "reconnect in cycle " << cycle;
        }
        vnak_disconnect();
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks_before);
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
}

}  // namespace
}  // namespace e2e
