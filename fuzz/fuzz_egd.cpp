// Fuzz target of vornakd's EGD endpoint: a real vornakd::Server serves one
// EGD client whose every byte is the fuzzer's, with the library's pool in
// this process holding a known stream of device bytes.
//
// Input layout:
//   byte 0   the pool holds 4 * byte 0 blocks of 32 bytes
//   byte 1   the client's bytes come in reads of at most byte 1 bytes (0: as
//            many as the daemon asks for)
//   rest     the client's commands, then it hangs up
//
// Checked on every input: the daemon's answers are those of a model of the
// EGD commands, command by command: 0x00 the bytes available (4 bytes,
// big-endian); 0x01 N a count byte and at most N bytes, as many as the pool
// holds; 0x02 N exactly N bytes, or the end of the connection when the pool
// holds fewer (the client hangs up while it waits, and what was taken for it
// goes with it); 0x03 with its 3-byte head
// and as many bytes as its third byte says, no answer; 0x04 the daemon's
// process id in decimal after its length; anything else, or a command cut
// short, ends the connection. The device bytes sent are the pool's next ones
// in order (none twice, none lost, none made up), and the pool keeps exactly
// what was not sent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vornak.h"
#include "wire_rig.h"

namespace {

using fuzz::require;

fuzz::DeviceStream g_stream;
std::uint32_t g_next_base = 1;

class Answers {
public:
    Answers(const std::vector<unsigned char>& written, const fuzz::DeviceStream& stream)
        : written_(written), stream_(stream) {}
    const unsigned char* take(std::size_t count) {
        require(at_ + count <= written_.size(), "an answer is missing or cut short");
        const unsigned char* answer = written_.data() + at_;
        at_ += count;
        return answer;
    }
    void take_device_bytes(std::size_t count) {
        const unsigned char* bytes = take(count);
        require(stream_.matches(bytes, served_, count), "device bytes served out of order, twice or made up");
        served_ += count;
    }
    bool all_read() const { return at_ == written_.size(); }
    std::size_t served() const { return served_; }

private:
    const std::vector<unsigned char>& written_;
    const fuzz::DeviceStream& stream_;
    std::size_t at_ = 0;
    std::size_t served_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int blocks = 4 * data[0];
    const std::size_t pool_bytes = static_cast<std::size_t>(blocks) * 32;
    g_stream.restart(g_next_base);
    g_next_base += static_cast<std::uint32_t>(pool_bytes / 4);
    fuzz::fill_pool(g_stream, blocks);
    const unsigned char* input = data + 2;
    const std::size_t input_size = size - 2;
    const std::vector<unsigned char> written =
        fuzz::serve_one_client(vornakd::Protocol::egd, input, input_size, data[1]);

    Answers answers(written, g_stream);
    std::size_t in_pool = pool_bytes;
    std::size_t lost = 0;  // taken for a client that hung up while it waited
    const std::string pid = std::to_string(static_cast<long long>(getpid()));
    for (std::size_t at = 0; at < input_size;) {
        const unsigned char command = input[at++];
        if (command == 0x00) {
            const unsigned char* value = answers.take(4);
            const std::uint32_t available = static_cast<std::uint32_t>(value[0]) << 24 |
                                            static_cast<std::uint32_t>(value[1]) << 16 |
                                            static_cast<std::uint32_t>(value[2]) << 8 | value[3];
            require(available == in_pool, "the bytes available are not the pool's");
        } else if (command == 0x01 || command == 0x02) {
            if (at >= input_size) break;  // the count is missing: closed
            const std::size_t asked = input[at++];
            if (command == 0x01) {
                const std::size_t count = asked < in_pool ? asked : in_pool;
                require(*answers.take(1) == count, "a non-blocking read's count is not what the pool could give");
                answers.take_device_bytes(count);
                in_pool -= count;
            } else {
                if (asked > in_pool) {
                    // It takes what the pool holds and would wait for the rest;
                    // the client hangs up instead: what it took is lost with it.
                    lost = in_pool;
                    in_pool = 0;
                    break;
                }
                answers.take_device_bytes(asked);
                in_pool -= asked;
            }
        } else if (command == 0x03) {
            if (at + 3 > input_size) break;
            const std::size_t ignored = input[at + 2];
            at += 3;
            if (at + ignored > input_size) break;
            at += ignored;
        } else if (command == 0x04) {
            const unsigned char* answer = answers.take(1);
            require(*answer == pid.size(), "the process id's length is wrong");
            require(std::string(reinterpret_cast<const char*>(answers.take(pid.size())), pid.size()) == pid,
                    "another process id");
        } else {
            break;  // an unknown command: closed
        }
    }
    require(answers.all_read(), "the daemon wrote more than the answers due");
    require(answers.served() + lost == pool_bytes - in_pool, "device bytes sent that were not asked for");
    require(vnak_get_bytes_available() == static_cast<int>(in_pool), "the pool lost bytes that were not sent");
    return 0;
}
