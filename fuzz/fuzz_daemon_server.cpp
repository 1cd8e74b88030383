// Fuzz target of vornakd's side of the clients' protocol: a real
// vornakd::Server serves one client whose every byte is the fuzzer's, with
// the library's pool in this process holding a known stream of device bytes.
//
// Input layout:
//   byte 0   the pool holds 4 * byte 0 blocks of 32 bytes
//   byte 1   the client's bytes come in reads of at most byte 1 bytes (0: as
//            many as the daemon asks for)
//   rest     the client's bytes, then it hangs up
//
// Checked on every input: the daemon's answers are those of a model of the
// protocol written from its description (daemon_protocol.h), message by
// message: the greeting first and once, every request of a known type and
// length or the end of the connection, versions 1 to 4 welcomed and others
// refused, a draw of 1 to 65536 bytes with no flags answered with exactly
// the count asked or nothing when the pool holds fewer, a read (version 3
// on, a wait of at most 2 s) with what the pool holds up to its count (the
// client hangs up rather than wait on an empty pool), the bytes available
// and the status records of the client's version; the device bytes sent
// are the pool's next ones in order (none twice, none lost, none made up),
// and the pool keeps exactly what was not sent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vornak.h"
#include "vornak_status.h"
#include "wire/daemon_protocol.h"
#include "wire_rig.h"

namespace {

using fuzz::require;

std::uint16_t u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t u32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The payload length of each request type; -1: no such request.
int request_length(unsigned char type) {
    switch (type) {
        case 0x01: return 4;  // hello: version, flags
        case 0x02: return 8;  // draw: count, flags
        case 0x03: return 0;  // available
        case 0x04: return 0;  // status
        case 0x05: return 8;  // read: count, wait in ms (version 3 on)
        default: return -1;
    }
}

// Reads the daemon's answers in order and checks each against the model.
class Answers {
public:
    Answers(const std::vector<unsigned char>& written, const fuzz::DeviceStream& stream)
        : written_(written), stream_(stream) {}

    // The next answer's header: its type and length, whole in what was written.
    void expect(unsigned char type, std::uint32_t length) {
        require(at_ + 8 <= written_.size(), "an answer is missing");
        const unsigned char* header = written_.data() + at_;
        require(header[0] == 'V' && header[1] == 'K' && header[3] == 0, "an answer's header is malformed");
        require(header[2] == type, "an answer of the wrong type");
        require(u32(header + 4) == length, "an answer of the wrong length");
        require(at_ + 8 + length <= written_.size(), "an answer's payload is cut short");
        payload_ = written_.data() + at_ + 8;
        at_ += 8 + length;
    }
    const unsigned char* payload() const { return payload_; }
    // The next `count` device bytes of the stream.
    void expect_device_bytes(std::size_t count) {
        require(stream_.matches(payload_, served_, count), "device bytes served out of order, twice or made up");
        served_ += count;
    }
    void expect_refusal() {
        require(at_ + 8 <= written_.size(), "the refusal is missing");
        const unsigned char* header = written_.data() + at_;
        require(header[0] == 'V' && header[1] == 'K' && header[2] == 0x8F && header[3] == 0, "not a refusal");
        const std::uint32_t length = u32(header + 4);
        require(length >= 1 && length <= 200, "a refusal's text of a wrong length");
        expect(0x8F, length);
    }
    bool all_read() const { return at_ == written_.size(); }
    std::size_t served() const { return served_; }

private:
    const std::vector<unsigned char>& written_;
    const fuzz::DeviceStream& stream_;
    std::size_t at_ = 0;
    const unsigned char* payload_ = nullptr;
    std::size_t served_ = 0;
};

fuzz::DeviceStream g_stream;
std::uint32_t g_next_base = 1;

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
        fuzz::serve_one_client(vornakd::Protocol::clients, input, input_size, data[1]);

    Answers answers(written, g_stream);
    std::size_t in_pool = pool_bytes;
    bool greeted = false;
    std::uint16_t version = 0;
    std::size_t at = 0;
    for (;;) {
        if (at + 8 > input_size) break;  // hung up within a header
        const unsigned char* header = input + at;
        const int expected = request_length(header[2]);
        if (header[0] != 'V' || header[1] != 'K' || header[3] != 0 || expected < 0 ||
            u32(header + 4) != static_cast<std::uint32_t>(expected)) {
            break;  // out of protocol: closed
        }
        if (at + 8 + static_cast<std::size_t>(expected) > input_size) break;  // hung up within a payload
        const unsigned char* payload = header + 8;
        at += 8 + static_cast<std::size_t>(expected);
        const bool hello = header[2] == 0x01;
        if (greeted == hello) break;  // no greeting first, or a second one: closed
        if (hello) {
            version = u16(payload);
            if (version < 1 || version > 4) {
                answers.expect_refusal();
                break;
            }
            greeted = true;
            answers.expect(0x81, 8);
            require(u16(answers.payload()) == version, "the welcome names another version");
            require(u16(answers.payload() + 2) == 0, "the welcome counts devices that do not exist");
            require(u32(answers.payload() + 4) == 65536, "the welcome gives another draw limit");
        } else if (header[2] == 0x02) {
            const std::uint32_t count = u32(payload);
            if (count < 1 || count > 65536 || u32(payload + 4) != 0) break;  // a bad draw: closed
            if (count <= in_pool) {
                answers.expect(0x82, count);
                answers.expect_device_bytes(count);
                in_pool -= count;
            } else {
                answers.expect(0x82, 0);
            }
        } else if (header[2] == 0x05) {
            const std::uint32_t count = u32(payload);
            if (version < 3 || count < 1 || count > 65536 || u32(payload + 4) > 2000) break;  // closed
            // What the pool holds, up to the count (on an empty pool the
            // client hangs up rather than wait).
            const std::size_t given = count < in_pool ? count : in_pool;
            answers.expect(0x85, static_cast<std::uint32_t>(given));
            answers.expect_device_bytes(given);
            in_pool -= given;
        } else if (header[2] == 0x03) {
            answers.expect(0x83, 4);
            require(u32(answers.payload()) == in_pool, "the bytes available are not the pool's");
        } else {
            const std::size_t length = wire::pool_record_bytes(version) + 4;
            answers.expect(0x84, static_cast<std::uint32_t>(length));
            vnak_pool_status pool{};
            pool.size = sizeof pool;
            vnak_device_status devices[wire::kMaxStatusDevices]{};
            int count = -1;
            require(wire::decode_status(answers.payload(), length, pool, devices, count, version) && count == 0,
                    "status records that do not decode");
            require(pool.bytes_available == static_cast<int>(in_pool), "the status gives another pool level");
        }
    }
    require(answers.all_read(), "the daemon wrote more than the answers due");
    require(answers.served() == pool_bytes - in_pool, "device bytes sent that were not asked for");
    require(vnak_get_bytes_available() == static_cast<int>(in_pool), "the pool lost bytes that were not sent");
    return 0;
}
