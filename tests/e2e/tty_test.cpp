// The emulator on an existing terminal (Config::tty, vornak_emu --tty), as
// on a USB gadget's /dev/ttyGS0: a relay joins the terminal it serves on to
// the port the library opens, as a USB serial link joins the gadget's side
// to the host's ttyACM port. The library draws the device's bytes through
// it; a hang-up of the device's terminal (the link went away) has the
// device open it again and serve the next connection afresh.
#include "e2e_rig.h"

#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

using namespace e2e;

// A pty whose slave stays open in raw mode (so that it does not hang up
// while nobody else holds it).
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave_path = ptsname(master);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
};

// Copies bytes both ways between two pty masters until stopped.
class Relay {
public:
    Relay(int a, int b) : a_(a), b_(b) {
        if (pipe(stop_) == 0) thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        if (thread_.joinable()) {
            const char byte = 's';
            (void)!write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : stop_) if (fd >= 0) close(fd);
    }

private:
    void run() {
        for (;;) {
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {a_, POLLIN, 0}, {b_, POLLIN, 0}};
            if (poll(fds, 3, 1000) < 0 && errno != EINTR) return;
            if ((fds[0].revents & POLLIN) != 0) return;
            if ((fds[1].revents & POLLIN) != 0) copy(a_, b_);
            if ((fds[2].revents & POLLIN) != 0) copy(b_, a_);
        }
    }
    static void copy(int from, int to) {
        unsigned char buffer[4096];
        const ssize_t n = read(from, buffer, sizeof buffer);
        for (ssize_t done = 0; n > 0 && done < n;) {
            const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w > 0) done += w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    int a_, b_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A name of the host's side under /dev/shm ("shm/vtXXX"), so that no
// library of a test alongside that lists a freed pty's number opens it.
std::string link_to(const std::string& target) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string path = "/dev/shm/vt";
        for (int i = 0; i < 3; ++i) path += kChars[source() % 36];
        if (symlink(target.c_str(), path.c_str()) == 0) return path;
    }
    return std::string();
}

class TtyDevice : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        ASSERT_TRUE(device_side_.ok() && host_side_.ok());
        host_link_ = link_to(host_side_.slave_path);
        ASSERT_FALSE(host_link_.empty());
        config_ = device_config(1);
        config_.stable_name = false;
        config_.tty = device_side_.slave_path;
        write_key_list(key_list_line(config_));
        setenv("VORNAK_PORTS", host_link_.substr(5).c_str(), 1);
        relay_ = std::make_unique<Relay>(device_side_.master, host_side_.master);
    }
    void TearDown() override {
        Rig::TearDown();
        relay_.reset();
        if (!host_link_.empty()) unlink(host_link_.c_str());
    }

    Pty device_side_;
    Pty host_side_;
    std::string host_link_;
    emulator::Config config_;
    std::unique_ptr<Relay> relay_;
};

TEST_F(TtyDevice, ServesOnTheTerminalGivenAndTheLibraryDrawsItsPlaintext) {
    emulator::Emulator& device = start_device(config_);
    EXPECT_EQ("/dev/" + device.port_name(), device_side_.slave_path);
    ASSERT_EQ(vnak_connect(), 1);
    const std::vector<unsigned char> drawn = draw(64 * 32);
    const std::vector<unsigned char> sent = device.plaintext();
    ASSERT_GE(sent.size(), drawn.size());
    EXPECT_EQ(drawn, prefix(sent, drawn.size()));
}

TEST_F(TtyDevice, AHangUpOfItsTerminalHasTheDeviceOpenItAgainAndServeAfresh) {
    emulator::Emulator& device = start_device(config_);
    ASSERT_EQ(vnak_connect(), 1);
    std::vector<unsigned char> drawn = draw(16 * 32);
    // The line goes away under the device: every open file of its terminal
    // is hung up, as when the USB link of a gadget's serial port goes.
    if (ioctl(device_side_.slave, TIOCVHANGUP) != 0) GTEST_SKIP() << "no hang-up without CAP_SYS_ADMIN";
    ASSERT_TRUE(wait_until([&] { return device.replugs() == 1; })) << "the device did not open its terminal again";
    // The library finds its device silent, resets it and connects again.
    ASSERT_TRUE(wait_collecting([&] { return device.resets() >= 2 && device.session_rekeys() >= 2 && collected_.size() >= 32 * 32; },
                                30000))
        << log_text();
    const std::vector<unsigned char> rest = collect_rest();
    drawn.insert(drawn.end(), rest.begin(), rest.end());
    // Every block drawn is one the device sent, none twice.
    const std::vector<std::string> sent = blocks_of(device);
    std::set<std::string> seen;
    for (std::size_t at = 0; at + 32 <= drawn.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        EXPECT_TRUE(seen.insert(block).second) << "block " << at / 32 << " drawn twice";
        EXPECT_NE(std::find(sent.begin(), sent.end(), block), sent.end()) << "block " << at / 32 << " never sent";
    }
}

TEST(TtyOption, AStableNameOrReplugDoesNotGoWithATerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    for (int variant = 0; variant < 3; ++variant) {
        emulator::Config config = device_config(2);
        config.stable_name = variant == 0;
        config.replug_at = variant == 1 ? 10 : 0;
        config.appear_after_ms = variant == 2 ? 10 : 0;
        config.tty = pty.slave_path;
        emulator::Emulator device;
        EXPECT_FALSE(device.start(config)) << "variant " << variant;
    }
    emulator::Config config = device_config(2);
    config.stable_name = false;
    config.tty = "/dev/null";  // not a terminal
    emulator::Emulator device;
    EXPECT_FALSE(device.start(config));
}

}  // namespace
