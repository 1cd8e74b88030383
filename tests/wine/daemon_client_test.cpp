// vornak.dll as a client of vornakd.exe over a named pipe, under wine.
// scripts/test-windows starts an emulated device on a COM port, vornakd.exe
// serving it at a pipe, and describes them in the environment:
//   VORNAK_WINE_DAEMON        the pipe's name (e.g. "vornak_test_x64")
//   VORNAK_WINE_DAEMON_PORT   the device's COM port
//   VORNAK_WINE_DAEMON_PLAIN  the file in which the device records the
//                             plaintext of every valid block it sent
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "vornak.h"
#include "vornak_status.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

Bytes read_file(const std::string& path) {
    Bytes data;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return data;
    unsigned char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(file);
    return data;
}

std::string stream_text(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    return text;
}

// Device-only draw of `count` bytes, waiting until the daemon holds them.
Bytes draw(int count) {
    Bytes out(static_cast<std::size_t>(count));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int from_device = -1;
        if (vnak_get_bytes_available() >= count && vnak_get_bytes(out.data(), count, 1, &from_device) == count) {
            EXPECT_EQ(from_device, 1);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no " << count << " device bytes from the daemon";
    return {};
}

class DaemonClient : public ::testing::Test {
protected:
    void SetUp() override {
        pipe_ = setting("VORNAK_WINE_DAEMON");
        if (pipe_.empty()) GTEST_SKIP() << "VORNAK_WINE_DAEMON is not set";
        ASSERT_EQ(_putenv(("VORNAK_DAEMON=" + pipe_).c_str()), 0);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        vnak_disconnect();
        vnak_log_fptr = nullptr;
        if (log_ != nullptr) std::fclose(log_);
    }
    std::string pipe_;
    FILE* log_ = nullptr;
};

TEST_F(DaemonClient, DrawsTheDevicesBytesThroughThePipe) {
    ASSERT_EQ(vnak_connect(), 1) << stream_text(log_);
    EXPECT_NE(stream_text(log_).find("Connected to vornakd at \\\\.\\pipe\\" + pipe_ + ": 1 device\n"),
              std::string::npos)
        << stream_text(log_);
    std::vector<Bytes> draws;
    for (int count : {32, 4096, 70016}) draws.push_back(draw(count));

    // Every block drawn is one the device sent, none twice.
    const Bytes plain = read_file(setting("VORNAK_WINE_DAEMON_PLAIN"));
    std::set<std::string> sent;
    for (std::size_t at = 0; at + 32 <= plain.size(); at += 32)
        sent.insert(std::string(reinterpret_cast<const char*>(plain.data() + at), 32));
    std::set<std::string> seen;
    std::size_t blocks = 0;
    for (const Bytes& bytes : draws) {
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32, ++blocks) {
            const std::string block(reinterpret_cast<const char*>(bytes.data() + at), 32);
            EXPECT_EQ(sent.count(block), 1u) << "block " << blocks << " was not sent by the device";
            EXPECT_TRUE(seen.insert(block).second) << "block " << blocks << " drawn twice";
        }
    }
    EXPECT_EQ(blocks, (32u + 4096u + 70016u) / 32u);

    // The daemon's device and pool, through the status interface.
    ASSERT_EQ(vnak_get_device_count(), 1);
    vnak_device_status device{};
    device.size = sizeof device;
    ASSERT_EQ(vnak_get_device_status(0, &device), 1);
    EXPECT_EQ(std::string(device.port_name), setting("VORNAK_WINE_DAEMON_PORT"));
    EXPECT_EQ(device.state, VNAK_DEVICE_SERVING);
    vnak_pool_status pool{};
    pool.size = sizeof pool;
    ASSERT_EQ(vnak_get_pool_status(&pool), 1);
    EXPECT_GE(pool.device_bytes_served, 32 + 4096 + 70016);
}

// A connection that breaks the protocol is closed; the library's is not.
TEST_F(DaemonClient, BadRequestClosesOnlyThatConnection) {
    ASSERT_EQ(vnak_connect(), 1) << stream_text(log_);
    const std::string name = "\\\\.\\pipe\\" + pipe_;
    HANDLE raw = CreateFileA(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << GetLastError();
    const unsigned char garbage[8] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(raw, garbage, sizeof garbage, &moved, nullptr));
    unsigned char answer[16];
    EXPECT_FALSE(ReadFile(raw, answer, sizeof answer, &moved, nullptr) && moved > 0);
    CloseHandle(raw);
    EXPECT_EQ(draw(64).size(), 64u);
}

// A pipe whose every instance is taken and that never offers another (a
// stopped or hung daemon): vnak_connect gives up on it and says why.
TEST(DaemonPipe, PipeThatOffersNoInstanceIsToldNotWaitedFor) {
    const std::string pipe = "vornak_busy_" + std::to_string(GetCurrentProcessId());
    const std::string name = "\\\\.\\pipe\\" + pipe;
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE taken = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string before = setting("VORNAK_DAEMON");
    ASSERT_EQ(_putenv(("VORNAK_DAEMON=" + pipe).c_str()), 0);
    FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    vnak_log_fptr = log;
    EXPECT_EQ(vnak_connect(), 0);
    const std::string text = stream_text(log);
    EXPECT_NE(text.find("Cannot reach vornakd at " + name + ": it does not accept connections"), std::string::npos)
        << text;
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    std::fclose(log);
    _putenv(("VORNAK_DAEMON=" + before).c_str());
    CloseHandle(taken);
    CloseHandle(server);
}

}  // namespace
