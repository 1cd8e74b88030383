// A small rig for end-to-end tests: emulated devices on ptys, a key list in
// a temporary working directory, VORNAK_PORTS naming the ptys,
// VORNAK_DAEMON=off, and the log stream in a temporary file. The library is
// used through its exports only.
#ifndef VORNAK_E2E_RIG_H
#define VORNAK_E2E_RIG_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "emulator.h"
#include "key_list_line.h"
#include "vornak.h"
#include "wait_until.h"
#include "work_dir.h"

namespace e2e {

// The shared support, under the names the end-to-end tests use.
using ::base64;
using ::key_list_line;
using ::wait_until;

// A device configuration with a serial and a long-term key of its own. The
// device serves under a stable name of its own (a link in /dev/shm), never
// under the bare pty: the system hands a freed pty's number to the next pty
// made anywhere at once, and a library of a test running alongside that
// still lists the old number would be told of it and try it first.
inline emulator::Config device_config(int number) {
    emulator::Config config;
    for (int i = 0; i < 12; ++i) config.serial[i] = static_cast<unsigned char>(i * 19 + 1);
    config.serial[0] = static_cast<unsigned char>(number);
    for (int i = 0; i < 32; ++i) config.long_term_key[i] = static_cast<unsigned char>(number * 37 + i * 5 + 3);
    config.seed = static_cast<std::uint64_t>(number) * 1000 + 7;
    config.rate = 500.0;
    config.stable_name = true;
    return config;
}

inline int count_entries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - (std::strcmp(directory, "/proc/self/fd") == 0 ? 1 : 0);  // the DIR's own fd
}

// True when nobody holds the port: it opens and can be locked exclusively,
// as the library does when it holds a port.
inline bool port_is_free(const std::string& port_name) {
    const std::string path = "/dev/" + port_name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return locked;
}

// Everything the pool holds now, drawn from the pool only.
inline std::vector<unsigned char> take_all() {
    const int available = vnak_get_bytes_available();
    std::vector<unsigned char> out(static_cast<std::size_t>(available));
    if (available > 0) {
        int from_device = 0;
        EXPECT_EQ(vnak_get_bytes(out.data(), available, 1, &from_device), available);
        EXPECT_EQ(from_device, 1);
    }
    return out;
}

class Rig : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VORNAK_READ_TIMEOUT_MS", "500", 1);
        // The library's own ports, never a vornakd that may serve this
        // machine (a test of client mode says which daemon it means).
        setenv("VORNAK_DAEMON", "off", 1);
        unsetenv("VORNAK_INITIAL_SESSION_KEY");
        unsetenv("VORNAK_HOTPLUG");
        unsetenv("VORNAK_CONDITION");
        unsetenv("VORNAK_MIX_MIN");
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        vnak_disconnect();
        vnak_log_fptr = nullptr;
        if (log_ != nullptr) std::fclose(log_);
        for (auto& device : devices_) device->stop();
        devices_.clear();
        unsetenv("VORNAK_PORTS");
        unsetenv("VORNAK_DAEMON");
    }

    // Starts an emulated device; returns its index in devices_.
    emulator::Emulator& start_device(const emulator::Config& config) {
        devices_.push_back(std::make_unique<emulator::Emulator>());
        EXPECT_TRUE(devices_.back()->start(config));
        return *devices_.back();
    }
    // VORNAK_PORTS = every started device, in start order.
    void list_ports() {
        std::string ports;
        for (auto& device : devices_) {
            if (!ports.empty()) ports += ";";
            ports += device->port_name();
        }
        setenv("VORNAK_PORTS", ports.c_str(), 1);
    }
    static void write_key_list(const std::string& content) { ASSERT_TRUE(::write_key_list(content)); }
    // Starts devices for the configurations, lists them all in the key list
    // and in VORNAK_PORTS.
    void start_listed(const std::vector<emulator::Config>& configs) {
        std::string list;
        for (const auto& config : configs) {
            start_device(config);
            list += key_list_line(config);
        }
        write_key_list(list);
        list_ports();
    }

    std::string log_text() { return stream_text(log_); }
    // Number of log lines that end in "<port>: <message>".
    int count_lines(const std::string& port, const std::string& message) {
        const std::string text = log_text();
        const std::string needle = port + ": " + message + "\n";
        int count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }
    // True when the messages appear under the port, in this order.
    bool lines_in_order(const std::string& port, const std::vector<std::string>& messages) {
        const std::string text = log_text();
        std::size_t at = 0;
        for (const std::string& message : messages) {
            at = text.find(port + ": " + message + "\n", at);
            if (at == std::string::npos) return false;
            ++at;
        }
        return true;
    }

    // Waits until the pool holds `bytes`, then draws them from the pool only.
    std::vector<unsigned char> draw(int bytes, int timeout_ms = 10000) {
        std::vector<unsigned char> out(static_cast<std::size_t>(bytes));
        EXPECT_TRUE(wait_until([&] { return vnak_get_bytes_available() >= bytes; }, timeout_ms))
            << "pool holds " << vnak_get_bytes_available() << " of " << bytes;
        int from_device = -1;
        EXPECT_EQ(vnak_get_bytes(out.data(), bytes, 1, &from_device), bytes);
        EXPECT_EQ(from_device, 1);
        return out;
    }

    // Draws whatever whole blocks the pool holds as they arrive, until
    // `bytes` have been drawn; keeps the pool from overflowing.
    std::vector<unsigned char> drain(std::size_t bytes, int timeout_ms = 20000) {
        std::vector<unsigned char> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        unsigned char buffer[131072];
        while (out.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            int available = vnak_get_bytes_available() / 32 * 32;
            const int wanted = static_cast<int>(bytes - out.size());
            if (available > wanted) available = wanted;
            if (available <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            int from_device = 0;
            EXPECT_EQ(vnak_get_bytes(buffer, available, 1, &from_device), available);
            out.insert(out.end(), buffer, buffer + available);
        }
        EXPECT_EQ(out.size(), bytes);
        return out;
    }

    std::vector<const emulator::Emulator*> all_devices() const {
        std::vector<const emulator::Emulator*> out;
        for (const auto& device : devices_) out.push_back(device.get());
        return out;
    }

    // Waits for `done` while drawing what arrives, so that the pool never
    // overflows however slowly the test runs; the draws go to `collected_`.
    bool wait_collecting(const std::function<bool()>& done, int timeout_ms = 15000) {
        return wait_until(
            [&] {
                const std::vector<unsigned char> bytes = take_all();
                collected_.insert(collected_.end(), bytes.begin(), bytes.end());
                return done();
            },
            timeout_ms);
    }

    // Everything drawn during the waits and what is left in the pool.
    std::vector<unsigned char> collect_rest() {
        const std::vector<unsigned char> bytes = take_all();
        collected_.insert(collected_.end(), bytes.begin(), bytes.end());
        std::vector<unsigned char> out;
        out.swap(collected_);
        return out;
    }

    WorkDir work_dir_;
    FILE* log_ = nullptr;
    std::vector<std::unique_ptr<emulator::Emulator>> devices_;
    std::vector<unsigned char> collected_;
};

// The valid plaintext blocks a device has sent, as 32-byte strings.
inline std::vector<std::string> blocks_of(const emulator::Emulator& device) {
    std::vector<std::string> blocks;
    for (const auto& block : device.sent_blocks())
        blocks.emplace_back(reinterpret_cast<const char*>(block.plaintext), 32);
    return blocks;
}

inline std::vector<unsigned char> prefix(const std::vector<unsigned char>& bytes, std::size_t count) {
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

}  // namespace e2e

#endif
