// The library's end of a named pipe to vornakd: an answer (header and
// payload) that the daemon writes at once is read with one read, the header
// into its buffer and what came with it into the payload's, whatever the
// answer's size and however it arrives.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/daemon_link.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(std::size_t count, unsigned char seed) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return bytes;
}

// A pipe instance as vornakd makes one (byte mode), with the library's link
// connected to it.
class DaemonPipe : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name =
            "\\\\.\\pipe\\vornak_split_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial_);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
        char problem[160] = {};
        ASSERT_EQ(platform::open_daemon_link(link_, name.c_str(), problem, sizeof problem), platform::DaemonOpen::ok)
            << problem;
        const BOOL connected = ConnectNamedPipe(server_, nullptr);
        ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
    }
    void TearDown() override {
        platform::close_daemon_link(link_);
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    }
    // Writes `bytes` as one write (from a thread when it may not fit the
    // pipe's buffer, so that the reader can take it).
    void write_once(const Bytes& bytes) {
        DWORD moved = 0;
        ASSERT_TRUE(WriteFile(server_, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr));
        ASSERT_EQ(moved, bytes.size());
    }

    static int serial_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    platform::DaemonLink link_{};
};
int DaemonPipe::serial_ = 0;

TEST_F(DaemonPipe, AnswerWrittenAtOnceIsReadWithOneRead) {
    struct Case {
        const char* what;
        std::size_t payload;  // bytes after the 8-byte header
        std::size_t room;     // the payload buffer's size
        std::size_t in_one;   // payload bytes the one read brings (0 with a
                              // payload: some, as many as the pipe hands over)
    };
    const Case cases[] = {
        {"header alone", 0, 0, 0},
        {"header alone, room for a payload", 0, 64, 0},
        {"32-byte draw", 32, 32, 32},
        {"status record", 3300, 3400, 3300},
        {"answer larger than one read", 20000, 20000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes header = pattern(8, 1);
        const Bytes payload = pattern(c.payload, 100);
        Bytes answer = header;
        answer.insert(answer.end(), payload.begin(), payload.end());
        std::thread writer([&] { write_once(answer); });
        if (answer.size() <= 4096) writer.join();  // there whole before the read
        unsigned char first[8] = {};
        Bytes second(c.room + 1, 0xEE);
        std::size_t got = 99;
        ASSERT_TRUE(platform::daemon_receive_split(link_, first, sizeof first, second.data(), c.room, got, 10000));
        EXPECT_EQ(Bytes(first, first + 8), header);
        if (c.in_one > 0 || c.payload == 0) {
            EXPECT_EQ(got, c.in_one);
        } else {
            EXPECT_GT(got, 0u);
        }
        ASSERT_LE(got, c.payload);
        if (got < c.payload) {
            ASSERT_TRUE(platform::daemon_receive(link_, second.data() + got, c.payload - got, 10000));
        }
        if (writer.joinable()) writer.join();
        EXPECT_EQ(Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(c.payload)), payload);
        EXPECT_EQ(second[c.room], 0xEE) << "written past the payload's buffer";
    }
}

// A header that comes in two writes is still taken whole, with the payload
// that followed it.
TEST_F(DaemonPipe, HeaderInPartsIsTakenWhole) {
    const Bytes answer = pattern(8 + 16, 3);
    std::thread writer([&] {
        write_once(Bytes(answer.begin(), answer.begin() + 3));
        Sleep(50);
        write_once(Bytes(answer.begin() + 3, answer.end()));
    });
    unsigned char first[8] = {};
    unsigned char second[16] = {};
    std::size_t got = 0;
    ASSERT_TRUE(platform::daemon_receive_split(link_, first, sizeof first, second, sizeof second, got, 10000));
    ASSERT_LE(got, sizeof second);
    if (got < sizeof second) {
        ASSERT_TRUE(platform::daemon_receive(link_, second + got, sizeof second - got, 10000));
    }
    writer.join();
    EXPECT_EQ(Bytes(first, first + 8), Bytes(answer.begin(), answer.begin() + 8));
    EXPECT_EQ(Bytes(second, second + 16), Bytes(answer.begin() + 8, answer.end()));
}

// Nothing comes: the read gives up at its limit; the daemon's end: at once.
TEST_F(DaemonPipe, SilenceTimesOutAndAnEndFails) {
    unsigned char first[8];
    unsigned char second[32];
    std::size_t got = 0;
    EXPECT_FALSE(platform::daemon_receive_split(link_, first, sizeof first, second, sizeof second, got, 100));
    CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(platform::daemon_receive_split(link_, first, sizeof first, second, sizeof second, got, 10000));
}

}  // namespace
