// The daemon's wire format: headers, the payload length each message type
// admits, and the status records both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/daemon_protocol.h"

namespace {

// Works on plain memory buffers: each test encodes with the wire functions, then checks the bytes,
// the admitted length or the decoded result. A status makes the full trip from encode_status
// through payload_length_ok to decode_status. Two table-driven helpers fill and compare records
// through the field tables in status_fields, so a field listed there is covered without naming it
// here. The protocol version is passed along with the data, and encoder, length check and decoder
// have to be given the same one for a status to be accepted.
TEST(DaemonProtocol, HeaderRoundTripAndBadMagic) {
    unsigned char header[wire::kHeaderBytes];
    wire::put_header(header, wire::kDraw, 0x01020304u);
    // Two fixed letters, the type, a zero byte, then the length with its lowest byte first:
    // 0x01020304 is sent as 04 03 02 01.
    const unsigned char expected[] = {'V', 'K', 0x02, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(header, expected, sizeof expected), 0);
    wire::Header parsed{};
    ASSERT_TRUE(wire::parse_header(header, parsed));
    EXPECT_EQ(parsed.type, wire::kDraw);
    EXPECT_EQ(parsed.length, 0x01020304u);
    // Only the constant bytes are damaged. Byte 2 is the type and bytes 4 to 7 are the length,
    // which differ from message to message and so cannot mark a header as foreign.
    for (int at : {0, 1, 3}) {
        unsigned char bad[wire::kHeaderBytes];
        std::memcpy(bad, header, sizeof bad);
        // Flips one bit: 'V' becomes 'v', 'K' becomes 'k' and the zero becomes 0x20.
        bad[at] ^= 0x20;
        EXPECT_FALSE(wire::parse_header(bad, parsed)) << "byte " << at;
    }
}

// A length is judged from the type, the count of the draw being answered and the version, before
// any payload is looked at.
TEST(DaemonProtocol, EachTypeAdmitsItsLengthsOnly) {
    struct Case {
        std::uint8_t type;
        std::uint32_t length;
        // Matters for kBytes alone, whose reply is either empty or exactly as long as the draw;
        // the other rows pass 0.
        std::uint32_t draw_count;
        bool ok;
    };
    const auto pool = static_cast<std::uint32_t>(wire::pool_record_bytes(wire::kVersion));
    const auto device = static_cast<std::uint32_t>(wire::device_record_bytes(wire::kVersion));
    // A status payload is one pool record, a 4-byte device count and then whole device records, so
    // this is the length for one device.
    const std::uint32_t status_one = pool + 4 + device;
    // The rows sit on both sides of each limit. A refusal carries 1 to 200 bytes. One byte less
    // than a whole device record is refused, and so is a whole number of records that exceeds
    // kMaxStatusBytes. Unknown types are refused even with no payload.
    const Case cases[] = {
        {wire::kHello, 4, 0, true},          {wire::kHello, 5, 0, false},
        {wire::kDraw, 8, 0, true},           {wire::kDraw, 0, 0, false},
        {wire::kAvailable, 0, 0, true},      {wire::kAvailable, 1, 0, false},
        {wire::kStatus, 0, 0, true},         {wire::kStatus, 8, 0, false},
        {wire::kWelcome, 8, 0, true},        {wire::kWelcome, 4, 0, false},
        {wire::kBytes, 32, 32, true},        {wire::kBytes, 0, 32, true},
        {wire::kBytes, 31, 32, false},       {wire::kBytes, 33, 32, false},
        {wire::kAvailableIs, 4, 0, true},    {wire::kAvailableIs, 8, 0, false},
        {wire::kStatusIs, pool + 4, 0, true}, {wire::kStatusIs, status_one, 0, true},
        {wire::kStatusIs, 40, 0, false},  // version 1's pool record
        {wire::kStatusIs, status_one - 1, 0, false},
        {wire::kStatusIs, static_cast<std::uint32_t>(wire::kMaxStatusBytes) + device, 0, false},
        {wire::kRefused, 1, 0, true},        {wire::kRefused, 200, 0, true},
        {wire::kRefused, 0, 0, false},       {wire::kRefused, 201, 0, false},
        {0x00, 0, 0, false},                 {0x7F, 0, 0, false},
        {0xFF, 0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire::payload_length_ok(c.type, c.length, c.draw_count), c.ok)
            << "type " << int(c.type) << ", length " << c.length;
    }
    // Version 1: a pool record of 36 bytes; versions 1 to 3: device records
    // of 112 bytes, without the health failures by test.
    EXPECT_EQ(wire::pool_record_bytes(1), 36u);
    EXPECT_EQ(wire::device_record_bytes(1), 112u);
    EXPECT_EQ(wire::device_record_bytes(3), 112u);
    // Six counters of 8 bytes each are added, which makes 160 bytes.
    EXPECT_EQ(wire::device_record_bytes(4), 112u + 6 * 8);
    // The last argument selects the record sizes: a remainder of 112 bytes is one device in
    // version 3, but no whole number of 160-byte records in version 4.
    EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, static_cast<std::uint32_t>(wire::pool_record_bytes(3)) + 4 + 112, 0, 3));
    EXPECT_FALSE(wire::payload_length_ok(wire::kStatusIs, static_cast<std::uint32_t>(wire::pool_record_bytes(3)) + 4 + 112, 0, 4));
    EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, 40, 0, 1));
    // In version 1 the pool part is 36 + 4 = 40 bytes, so 152 bytes hold one device.
    EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, 40 + 112, 0, 1));
    EXPECT_FALSE(wire::payload_length_ok(wire::kStatusIs, pool + 4, 0, 1));
}

TEST(DaemonProtocol, StatusRecordsRoundTrip) {
    vnak_pool_status pool{};
    pool.bytes_available = 131072;
    // Needs more than 32 bits, so a counter cut to an int on the way would come back as 0.
    pool.device_bytes_served = 1LL << 40;
    pool.fallback_bytes_served = 7;
    pool.fallback_requests = 3;
    // A negative value checks that the sign survives the trip.
    pool.device_only_refusals = -1;
    vnak_device_status devices[2]{};
    for (int i = 0; i < 2; ++i) {
        devices[i].state = VNAK_DEVICE_SERVING + i;
        std::snprintf(devices[i].port_name, sizeof devices[i].port_name, "pts/%d", 10 + i);
        std::snprintf(devices[i].serial_text, sizeof devices[i].serial_text, "AQIDBAUGBwgJCgs%d", i);
        devices[i].frames_accepted = 1000 + i;
        devices[i].health_failures = 5;
        devices[i].ms_since_last_frame = i == 0 ? -1 : 12;
    }
    // encode_status is given no buffer size, so the caller has to provide room for the largest
    // status.
    std::vector<unsigned char> payload(wire::kMaxStatusBytes);
    const std::size_t length = wire::encode_status(payload.data(), pool, devices, 2);
    EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, static_cast<std::uint32_t>(length)));

    vnak_pool_status pool_back{};
    // The decoder is not told the array's size either; it must hold kMaxStatusDevices records,
    // however few are expected.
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
    EXPECT_FALSE(wire::decode_status(payload.data(), length - wire::device_record_bytes(wire::kVersion), pool_back, back, count));
    // The device count starts right behind the pool record. Its first byte is overwritten while
    // the length stays that of two devices.
    payload[wire::pool_record_bytes(wire::kVersion)] = 21;  // more devices than a status holds
    EXPECT_FALSE(wire::decode_status(payload.data(), length, pool_back, back, count));
}

// Every field of the status table goes over the wire and comes back: all of
// them in the current version, the first pool fields in version 1 (an older
// client's), whose decoder leaves the others as they were.
template <typename Record, std::size_t N>
void fill_distinct(Record& record, const status_fields::Field (&fields)[N], int seed) {
    // Fields are reached by their table offset, so one missing from the table keeps its former
    // value.
    auto* base = reinterpret_cast<unsigned char*>(&record);
    int k = seed;
    for (const status_fields::Field& f : fields) {
        // Raised before use, so the first field gets seed + 1 and neighbours differ; two fields
        // swapped on the wire would show.
        ++k;
        switch (f.kind) {
            case status_fields::Kind::i32: {
                // With k = 1 this is -1007: negative, and using more than one byte.
                const int value = -1000 * k - 7;
                std::memcpy(base + f.offset, &value, sizeof value);
                break;
            }
            case status_fields::Kind::i64: {
                // Puts k in both the upper and the lower part: k = 1 gives 2^40 + 1, so losing
                // either half changes the value.
                const long long value = (static_cast<long long>(k) << 40) + k;
                std::memcpy(base + f.offset, &value, sizeof value);
                break;
            }
            case status_fields::Kind::text:
                // Fills the field up to its last byte, which holds the NUL, so a text shortened in
                // transit is noticed.
                std::memset(base + f.offset, 'a' + k % 26, f.bytes - 1);
                base[f.offset + f.bytes - 1] = 0;
                break;
        }
    }
}

// Returns the names of the fields that differ, each followed by a space, so that a failure says
// which ones; an empty text means equal. Comparing field by field leaves padding out, but for
// texts the bytes behind the NUL count too.
template <typename Record, std::size_t N>
std::string differing_fields(const Record& a, const Record& b, const status_fields::Field (&fields)[N]) {
    std::string out;
    for (const status_fields::Field& f : fields) {
        if (std::memcmp(reinterpret_cast<const unsigned char*>(&a) + f.offset,
                        reinterpret_cast<const unsigned char*>(&b) + f.offset, f.bytes) != 0) {
            out += std::string(f.name) + " ";
        }
    }
    return out;
}

TEST(DaemonProtocol, EveryStatusFieldCrossesTheWire) {
    vnak_pool_status pool{};
    fill_distinct(pool, status_fields::kPoolFields, 0);
    vnak_device_status devices[3]{};
    // Seeds 20, 40 and 60 give the same field another value in each device, so records decoded in
    // the wrong order are caught.
    for (int i = 0; i < 3; ++i) fill_distinct(devices[i], status_fields::kDeviceFields, 20 * (i + 1));
    // The braced list needs one element type, hence the explicit std::uint16_t for 3.
    for (const std::uint16_t version : {wire::kOldestVersion, std::uint16_t{3}, wire::kVersion}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::vector<unsigned char> payload(wire::kMaxStatusBytes);
        const std::size_t length = wire::encode_status(payload.data(), pool, devices, 3, version);
        EXPECT_EQ(length, wire::pool_record_bytes(version) + 4 + 3 * wire::device_record_bytes(version));
        EXPECT_TRUE(wire::payload_length_ok(wire::kStatusIs, static_cast<std::uint32_t>(length), 0, version));
        vnak_pool_status pool_back{};
        // Seed 50 differs from the seed 0 of the sent pool in every field, so a field carried over
        // can be told from one left alone.
        fill_distinct(pool_back, status_fields::kPoolFields, 50);  // what the decoder must leave alone
        const vnak_pool_status before = pool_back;
        vnak_device_status back[wire::kMaxStatusDevices]{};
        int count = 0;
        ASSERT_TRUE(wire::decode_status(payload.data(), length, pool_back, back, count, version));
        ASSERT_EQ(count, 3);
        for (const status_fields::Field& f : status_fields::kPoolFields) {
            // A field is carried when it is no newer than the pool layout that this protocol
            // version uses; the layout's number may lag behind the protocol's.
            const bool carried = f.version <= wire::pool_record_version(version);
            const vnak_pool_status& expected = carried ? pool : before;
            EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&pool_back) + f.offset,
                                  reinterpret_cast<const unsigned char*>(&expected) + f.offset, f.bytes),
                      0)
                << f.name << (carried ? " not carried" : " changed");
        }
        // Device fields that `version` does not carry stay as they were (0).
        for (int i = 0; i < 3; ++i) {
            // Starts from what was sent and clears what this version leaves out, because `back`
            // was zeroed before decoding.
            vnak_device_status expected = devices[i];
            for (const status_fields::Field& f : status_fields::kDeviceFields) {
                if (f.version > wire::device_record_version(version)) {
                    std::memset(reinterpret_cast<unsigned char*>(&expected) + f.offset, 0, f.bytes);
                }
            }
            EXPECT_EQ(differing_fields(back[i], expected, status_fields::kDeviceFields), "") << "device " << i;
        }
    }
    // The current version carries every pool and device field.
    EXPECT_EQ(wire::pool_record_version(wire::kVersion), status_fields::kPoolLatest);
    EXPECT_EQ(wire::device_record_version(wire::kVersion), status_fields::kDeviceLatest);
    // A text that fills its field arrives NUL-terminated.
    std::memset(devices[0].port_name, 'x', sizeof devices[0].port_name);
    std::vector<unsigned char> payload(wire::kMaxStatusBytes);
    const std::size_t length = wire::encode_status(payload.data(), pool, devices, 1);
    vnak_device_status back[wire::kMaxStatusDevices]{};
    int count = 0;
    // `pool` is the decoder's output here and is overwritten; the encoding above was its last use
    // as input.
    ASSERT_TRUE(wire::decode_status(payload.data(), length, pool, back, count));
    // The field's last character gives way to the NUL, so one 'x' fewer comes back than was set.
    EXPECT_EQ(std::string(back[0].port_name), std::string(sizeof back[0].port_name - 1, 'x'));
}

}  // namespace
