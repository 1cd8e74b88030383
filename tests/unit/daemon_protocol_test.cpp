// The daemon's wire format: headers, the payload length each message type
// admits, and the status records both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon_protocol.h"

namespace {

// The length has four different bytes, so the expected array fixes its order: 0x01020304 goes out
// as 04 03 02 01, lowest byte first, after the two magic letters, the type and a zero byte.
TEST(DaemonProtocol, HeaderRoundTripAndBadMagic) {
    unsigned char header[wire::kHeaderBytes];
    wire::put_header(header, wire::kDraw, 0x01020304u);
    const unsigned char expected[] = {'V', 'K', 0x02, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(header, expected, sizeof expected), 0);
    wire::Header parsed{};
    ASSERT_TRUE(wire::parse_header(header, parsed));
    EXPECT_EQ(parsed.type, wire::kDraw);
    EXPECT_EQ(parsed.length, 0x01020304u);
    // Byte 2 is left out because it carries the type, and the bytes from 4 on carry the length.
    // The zero at byte 3 is checked like the magic: turning it into 0x20 must make the header
    // fail.
    for (int at : {0, 1, 3}) {
        // Copied afresh on each pass, so that exactly one byte is wrong at a time.
        unsigned char bad[wire::kHeaderBytes];
        std::memcpy(bad, header, sizeof bad);
        bad[at] ^= 0x20;
        EXPECT_FALSE(wire::parse_header(bad, parsed)) << "byte " << at;
    }
}

TEST(DaemonProtocol, EachTypeAdmitsItsLengthsOnly) {
    struct Case {
        std::uint8_t type;
        std::uint32_t length;
        // Matters to the kBytes rows: with 32 bytes drawn, a reply of 32 or of 0 is admitted, but
        // 31 and 33 are not, so a draw is answered in full or with nothing.
        std::uint32_t draw_count;
        bool ok;
    };
    // A status payload is the pool record, four bytes for the device count, then the device
    // records. One byte less than this cuts the single record short and is refused.
    const std::uint32_t status_one = static_cast<std::uint32_t>(wire::kPoolRecordBytes + 4 + wire::kDeviceRecordBytes);
    // The rows stand on both sides of each limit: a refusal carries 1 to 200 bytes, and a status
    // one device record longer than kMaxStatusBytes is too long. Types outside the protocol are
    // refused even with an empty payload.
    const Case cases[] = {
        {wire::kHello, 4, 0, true},          {wire::kHello, 5, 0, false},
        {wire::kDraw, 8, 0, true},           {wire::kDraw, 0, 0, false},
        {wire::kAvailable, 0, 0, true},      {wire::kAvailable, 1, 0, false},
        {wire::kStatus, 0, 0, true},         {wire::kStatus, 8, 0, false},
        {wire::kWelcome, 8, 0, true},        {wire::kWelcome, 4, 0, false},
        {wire::kBytes, 32, 32, true},        {wire::kBytes, 0, 32, true},
        {wire::kBytes, 31, 32, false},       {wire::kBytes, 33, 32, false},
        {wire::kAvailableIs, 4, 0, true},    {wire::kAvailableIs, 8, 0, false},
        {wire::kStatusIs, 40, 0, true},      {wire::kStatusIs, status_one, 0, true},
        {wire::kStatusIs, status_one - 1, 0, false},
        {wire::kStatusIs, static_cast<std::uint32_t>(wire::kMaxStatusBytes + wire::kDeviceRecordBytes), 0, false},
        {wire::kRefused, 1, 0, true},        {wire::kRefused, 200, 0, true},
        {wire::kRefused, 0, 0, false},       {wire::kRefused, 201, 0, false},
        {0x00, 0, 0, false},                 {0x7F, 0, 0, false},
        {0xFF, 0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire::payload_length_ok(c.type, c.length, c.draw_count), c.ok)
            << "type " << int(c.type) << ", length " << c.length;
    }
}

// The values are picked to expose narrowing and lost signs: 1LL << 40 does not fit in 32 bits, and
// -1 has to come back as -1 rather than as a large positive number.
TEST(DaemonProtocol, StatusRecordsRoundTrip) {
    vnak_pool_status pool{};
    pool.bytes_available = 131072;
    pool.device_bytes_served = 1LL << 40;
    pool.fallback_bytes_served = 7;
    pool.fallback_requests = 3;
    pool.device_only_refusals = -1;
    vnak_device_status devices[2]{};
    for (int i = 0; i < 2; ++i) {
        // State, port name, serial text and accepted frames differ between the two records, so
        // swapped or overlapping records would show up in the comparison.
        devices[i].state = VNAK_DEVICE_SERVING + i;
        std::snprintf(devices[i].port_name, sizeof devices[i].port_name, "pts/%d", 10 + i);
        std::snprintf(devices[i].serial_text, sizeof devices[i].serial_text, "AQIDBAUGBwgJCgs%d", i);
        devices[i].frames_accepted = 1000 + i;
        devices[i].health_failures = 5;
        devices[i].ms_since_last_frame = i == 0 ? -1 : 12;
    }
    // encode_status is given no buffer size, so the buffer has room for the largest status; the
    // returned length says how much of it was used.
    std::vector<unsigned char> payload(wire::kMaxStatusBytes);
    const std::size_t length = wire::encode_status(payload.data(), pool, devices, 2);
    EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, static_cast<std::uint32_t>(length)));

    // The outputs start at zero, so the values compared below must have come from the payload.
    vnak_pool_status pool_back{};
    vnak_device_status back[wire::kMaxStatusDevices]{};
    int count = 0;
    ASSERT_TRUE(wire::decode_status(payload.data(), length, pool_back, back, count));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pool_back.bytes_available, 131072);
    EXPECT_EQ(pool_back.device_bytes_served, 1LL << 40);
    EXPECT_EQ(pool_back.device_only_refusals, -1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].state, devices[i].state);
        EXPECT_STREQ(back[i].port_name, devices[i].port_name);
        EXPECT_STREQ(back[i].serial_text, devices[i].serial_text);
        EXPECT_EQ(back[i].frames_accepted, devices[i].frames_accepted);
        EXPECT_EQ(back[i].health_failures, 5);
        EXPECT_EQ(back[i].ms_since_last_frame, devices[i].ms_since_last_frame);
    }
    // A count that does not match the length is refused.
    EXPECT_FALSE(wire::decode_status(payload.data(), length - wire::kDeviceRecordBytes, pool_back, back, count));
    // The first byte of the count, which was 2. The length passed is still that of two devices,
    // and `back` has only kMaxStatusDevices entries, so the count must be refused before it is
    // used to fill them.
    payload[wire::kPoolRecordBytes] = 21;  // more devices than a status holds
    EXPECT_FALSE(wire::decode_status(payload.data(), length, pool_back, back, count));
}

}  // namespace
