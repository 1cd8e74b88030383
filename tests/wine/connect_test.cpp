// End to end on Windows: vornak.dll, through its import library, against
// emulated devices on COM ports. scripts/test-windows starts the emulators,
// maps the ports to their ptys, writes vnak_list.txt into the working
// directory and describes the devices in the environment:
//   VORNAK_WINE_DEVICES  "COM5=Z:\...\plain5.bin;COM6=...": streaming devices
//                        and the files in which each records the plaintext
//                        of every valid entropy frame it sent, in order
//   VORNAK_WINE_HANGUP   "COM7=Z:\...\plain7.bin": a device that hangs up
//                        after a few entropy frames
//   VORNAK_WINE_SILENT   "COM8=Z:\...\plain8.bin": a device that stops
//                        answering at the long-term handshake
//   VORNAK_WINE_REPLUG   "COM9=Z:\...\plain9.bin": a device whose port goes
//                        away after a few entropy frames and comes back
//                        under the same COM name, a fresh device
//   VORNAK_WINE_CHOSEN   "COM10=Z:\...\plain10.bin": a device that sends the
//                        blocks of VORNAK_WINE_CHOSEN_FILE in turn, from the
//                        first again after the last (--plain-from)
// A test picks its devices with VORNAK_PORTS before it connects (and the
// conditioning with VORNAK_CONDITION).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conditioned_reference.h"
#include "vornak.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kBlock = 32;

struct Device {
    std::string port;
    std::string plain_path;
};

std::vector<Device> devices_from(const char* variable) {
    std::vector<Device> devices;
    const char* text = std::getenv(variable);
    if (text == nullptr) return devices;
    std::string list = text;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos)
            devices.push_back(Device{item.substr(0, equals), item.substr(equals + 1)});
        start = end + 1;
    }
    return devices;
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

std::string read_text(const std::string& path) {
    const Bytes data = read_file(path);
    return std::string(data.begin(), data.end());
}

void use_ports(const std::string& ports) {
    const std::string assignment = "VORNAK_PORTS=" + ports;
    ASSERT_EQ(_putenv(assignment.c_str()), 0);
}

bool wait_for_available(int bytes, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (vnak_get_bytes_available() < bytes) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Bytes draw_device_bytes(int count) {
    Bytes out(static_cast<std::size_t>(count));
    int from_device = -1;
    EXPECT_EQ(vnak_get_bytes(out.data(), count, 1, &from_device), count);
    EXPECT_EQ(from_device, 1);
    return out;
}

// Offset of the 32-byte block `block` in `plain` (block-aligned), or -1.
long find_block(const Bytes& plain, const unsigned char* block) {
    for (std::size_t at = 0; at + kBlock <= plain.size(); at += kBlock)
        if (std::memcmp(plain.data() + at, block, kBlock) == 0) return static_cast<long>(at);
    return -1;
}

// Assigns every block of `drawn` to the device whose plaintext holds it and
// checks that each device's blocks come in the order it sent them, none
// missing and none repeated in between. Returns the block count per device.
std::vector<int> attribute_blocks(const Bytes& drawn, const std::vector<Bytes>& plains) {
    std::vector<int> counts(plains.size(), 0);
    std::vector<long> next(plains.size(), -1);
    for (std::size_t at = 0; at + kBlock <= drawn.size(); at += kBlock) {
        bool found = false;
        for (std::size_t d = 0; d < plains.size() && !found; ++d) {
            const long offset = find_block(plains[d], drawn.data() + at);
            if (offset < 0) continue;
            found = true;
            if (next[d] >= 0) {
                EXPECT_EQ(offset, next[d]) << "device " << d << ": block at drawn offset " << at
                                           << " is out of order";
            }
            next[d] = offset + static_cast<long>(kBlock);
            ++counts[d];
        }
        EXPECT_TRUE(found) << "drawn block at offset " << at << " was sent by no device";
    }
    return counts;
}

// Number of blocks of `drawn` that any of the devices sent.
int count_sent_blocks(const Bytes& drawn, const std::vector<Bytes>& plains) {
    int found = 0;
    for (std::size_t at = 0; at + kBlock <= drawn.size(); at += kBlock) {
        for (const Bytes& plain : plains) {
            if (find_block(plain, drawn.data() + at) >= 0) {
                ++found;
                break;
            }
        }
    }
    return found;
}

// Parses the data stream: one line of 32 hexadecimal bytes per block.
Bytes parse_dump(const std::string& text) {
    Bytes bytes;
    unsigned int value = 0;
    int digits = 0;
    for (char c : text) {
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        if (nibble < 0) {
            EXPECT_TRUE(c == ' ' || c == '\n' || c == '\r') << "unexpected character in the dump";
            continue;
        }
        value = value * 16 + static_cast<unsigned int>(nibble);
        if (++digits == 2) {
            bytes.push_back(static_cast<unsigned char>(value));
            value = 0;
            digits = 0;
        }
    }
    EXPECT_EQ(digits, 0);
    return bytes;
}

// Runs vnak_disconnect on a thread and reports whether it came back within
// `limit`; a disconnect that hangs must fail the test, not the whole run.
bool disconnect_returns_within(std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [] { vnak_disconnect(); });
    return done.wait_for(limit) == std::future_status::ready;
}

class WineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        devices_ = devices_from("VORNAK_WINE_DEVICES");
        ASSERT_GE(devices_.size(), 2u) << "VORNAK_WINE_DEVICES names two streaming devices";
        // The library's own ports, never a vornakd.exe serving the default pipe.
        ASSERT_EQ(_putenv("VORNAK_DAEMON=off"), 0);
    }
    void TearDown() override {
        vnak_disconnect();
        _putenv("VORNAK_CONDITION=");
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
    }
    std::vector<Device> devices_;
};

TEST_F(WineEndToEnd, OneDeviceDeliversItsPlaintextInOrderThroughHostStreams) {
    const Device& device = devices_[0];
    use_ports(device.port);
    // Streams opened by the host, written by the DLL: both use one runtime.
    const std::string log_path = "one_device.log";
    const std::string dat_path = "one_device.dat";
    vnak_log_fptr = std::fopen(log_path.c_str(), "w");
    vnak_dat_fptr = std::fopen(dat_path.c_str(), "w");
    ASSERT_NE(vnak_log_fptr, nullptr);
    ASSERT_NE(vnak_dat_fptr, nullptr);

    ASSERT_EQ(vnak_connect(), 1);
    ASSERT_TRUE(wait_for_available(4096, std::chrono::seconds(20)));
    const Bytes drawn = draw_device_bytes(4096);
    ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10)));
    std::fclose(vnak_log_fptr);
    std::fclose(vnak_dat_fptr);
    vnak_log_fptr = nullptr;
    vnak_dat_fptr = nullptr;

    const Bytes plain = read_file(device.plain_path);
    const long start = find_block(plain, drawn.data());
    ASSERT_GE(start, 0) << "the first drawn block was never sent";
    ASSERT_LE(static_cast<std::size_t>(start) + drawn.size(), plain.size());
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), plain.begin() + start))
        << "drawn bytes are not the device's plaintext in order";

    // Every decrypted block was dumped, oldest first: the draw took the oldest.
    const Bytes dumped = parse_dump(read_text(dat_path));
    ASSERT_GE(dumped.size(), drawn.size());
    EXPECT_EQ(dumped.size() % kBlock, 0u);
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), dumped.begin()));

    const std::string log = read_text(log_path);
    EXPECT_NE(log.find(device.port + ": * S!"), std::string::npos)
        << "the Serial Number Frame's echo under the port name is missing:\n" << log;
}

TEST_F(WineEndToEnd, TwoDevicesEachFeedThePoolInTheirOwnOrder) {
    use_ports(devices_[0].port + ";" + devices_[1].port);
    ASSERT_EQ(vnak_connect(), 2);
    ASSERT_TRUE(wait_for_available(16384, std::chrono::seconds(20)));
    const Bytes drawn = draw_device_bytes(16384);
    ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10)));

    const std::vector<int> counts =
        attribute_blocks(drawn, {read_file(devices_[0].plain_path), read_file(devices_[1].plain_path)});
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[1], 0);
}

// Conditioning with two devices: the data stream shows each plaintext block
// as it arrived, each device's in the order it sent them (checked against
// its file); the pool holds what the mode makes of those bytes. In the last
// case the first device sends plaintext chosen by the test script.
struct ConditionCase {
    const char* name;
    const char* mode;
    bool chosen;  // the first device is VORNAK_WINE_CHOSEN
};

class WineConditioning : public WineEndToEnd, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(WineConditioning, PoolHoldsWhatTheModeMakesOfThePlaintext) {
    const ConditionCase& c = GetParam();
    std::vector<Device> pair = {devices_[0], devices_[1]};
    Bytes chosen;
    if (c.chosen) {
        const std::vector<Device> chosen_device = devices_from("VORNAK_WINE_CHOSEN");
        const char* chosen_file = std::getenv("VORNAK_WINE_CHOSEN_FILE");
        ASSERT_EQ(chosen_device.size(), 1u) << "VORNAK_WINE_CHOSEN names the device sending chosen plaintext";
        ASSERT_NE(chosen_file, nullptr) << "VORNAK_WINE_CHOSEN_FILE names the plaintext it sends";
        pair = {chosen_device[0], devices_[0]};
        chosen = read_file(chosen_file);
        ASSERT_GE(chosen.size(), 64u);
    }
    ASSERT_EQ(_putenv((std::string("VORNAK_CONDITION=") + c.mode).c_str()), 0);
    use_ports(pair[0].port + ";" + pair[1].port);
    const std::string dat_path = std::string("condition_") + c.name + ".dat";
    vnak_dat_fptr = std::fopen(dat_path.c_str(), "w");
    ASSERT_NE(vnak_dat_fptr, nullptr);
    ASSERT_EQ(vnak_connect(), 2);
    ASSERT_TRUE(wait_for_available(4096, std::chrono::seconds(20)));
    const Bytes drawn = draw_device_bytes(4096);
    ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10)));
    std::fclose(vnak_dat_fptr);
    vnak_dat_fptr = nullptr;

    // Each dumped block to its device, in order; every one was sent. The
    // chosen blocks repeat in the device's file: they are followed in the
    // chosen file instead.
    const Bytes dumped = parse_dump(read_text(dat_path));
    const std::vector<Bytes> plains = {read_file(pair[0].plain_path), read_file(pair[1].plain_path)};
    reference::Source sources[2];
    for (reference::Source& source : sources) source.streams.emplace_back();
    Bytes others;  // the blocks of the devices that are followed in their own files
    long chosen_next = -1;
    for (std::size_t at = 0; at + kBlock <= dumped.size(); at += kBlock) {
        const unsigned char* block = dumped.data() + at;
        int d = 1;
        if (c.chosen) {
            const long offset = find_block(chosen, block);
            if (offset >= 0) {
                d = 0;
                if (chosen_next >= 0) {
                    EXPECT_EQ(offset, chosen_next) << "chosen block out of turn";
                }
                chosen_next = (offset + static_cast<long>(kBlock)) % static_cast<long>(chosen.size());
            }
        } else if (find_block(plains[0], block) >= 0) {
            d = 0;
        }
        if (!c.chosen || d == 1) others.insert(others.end(), block, block + kBlock);
        Bytes& stream = sources[d].streams[0];
        stream.insert(stream.end(), block, block + kBlock);
    }
    const std::vector<Bytes> followed = c.chosen ? std::vector<Bytes>{plains[1]} : plains;
    const std::vector<int> counts = attribute_blocks(others, followed);
    int attributed = 0;
    for (const int n : counts) attributed += n;
    ASSERT_EQ(static_cast<std::size_t>(attributed) * kBlock, others.size());
    ASSERT_FALSE(sources[0].streams[0].empty());
    ASSERT_FALSE(sources[1].streams[0].empty());
    const bool mix = std::strcmp(c.mode, "mix") == 0;
    // The mix of two: every block of both devices, from the second one's
    // first block (the first one's bytes until then were wiped).
    std::array<long, 2> start{};
    const Bytes streams[2] = {sources[0].streams[0], sources[1].streams[0]};
    const reference::Parse parse =
        mix ? reference::parse_mixed(drawn, streams, start)
            : reference::parse_blocks(drawn, {sources[0], sources[1]}, {reference::Input::first, reference::Input::second});
    EXPECT_EQ(parse.problem, "");
    if (mix) {
        EXPECT_GT(parse.inputs.size(), 0u);
    } else {
        EXPECT_GT(std::count(parse.inputs.begin(), parse.inputs.end(), reference::Input::first), 0);
        EXPECT_GT(std::count(parse.inputs.begin(), parse.inputs.end(), reference::Input::second), 0);
    }
    // The draws are hashes, not plaintext: no drawn block was ever sent.
    EXPECT_EQ(count_sent_blocks(drawn, plains), 0);
    if (c.chosen) {
        EXPECT_EQ(count_sent_blocks(drawn, {chosen}), 0);
    }
}

const ConditionCase kConditionCases[] = {
    {"sha256", "sha256", false},
    {"mix", "mix", false},
    {"mix_with_chosen_plaintext", "mix", true},
};
INSTANTIATE_TEST_SUITE_P(Modes, WineConditioning, ::testing::ValuesIn(kConditionCases),
                         [](const ::testing::TestParamInfo<ConditionCase>& p) { return std::string(p.param.name); });

TEST_F(WineEndToEnd, DeviceThatHangsUpNeitherStarvesTheOtherNorBlocksDisconnect) {
    const std::vector<Device> hangup = devices_from("VORNAK_WINE_HANGUP");
    ASSERT_EQ(hangup.size(), 1u) << "VORNAK_WINE_HANGUP names the hang-up device";
    // The failing device takes slot 0, which the reader serves first.
    use_ports(hangup[0].port + ";" + devices_[0].port);
    ASSERT_EQ(vnak_connect(), 2);
    // Far more than the hang-up device sends before it goes.
    ASSERT_TRUE(wait_for_available(16384, std::chrono::seconds(20)))
        << "the remaining device stopped being served";
    const Bytes drawn = draw_device_bytes(16384);
    EXPECT_TRUE(disconnect_returns_within(std::chrono::seconds(10))) << "disconnect hangs";

    const Bytes hung_plain = read_file(hangup[0].plain_path);
    const std::vector<int> counts = attribute_blocks(drawn, {hung_plain, read_file(devices_[0].plain_path)});
    EXPECT_LE(static_cast<std::size_t>(counts[0]) * kBlock, hung_plain.size());
    EXPECT_GT(counts[1], counts[0]);
}

TEST_F(WineEndToEnd, DeviceSilentInTheHandshakeIsGivenUpAndTheNextTakesItsSlot) {
    const std::vector<Device> silent = devices_from("VORNAK_WINE_SILENT");
    ASSERT_EQ(silent.size(), 1u) << "VORNAK_WINE_SILENT names the silent device";
    use_ports(silent[0].port + ";" + devices_[0].port);
    const std::string log_path = "silent.log";
    vnak_log_fptr = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(vnak_log_fptr, nullptr);
    // The read time limit (VORNAK_READ_TIMEOUT_MS) ends the wait for the
    // reply that never comes; the read is cancelled and the port released.
    ASSERT_EQ(vnak_connect(), 1);
    ASSERT_TRUE(wait_for_available(2048, std::chrono::seconds(20)));
    const Bytes drawn = draw_device_bytes(2048);
    ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10)));
    std::fclose(vnak_log_fptr);
    vnak_log_fptr = nullptr;

    EXPECT_EQ(attribute_blocks(drawn, {read_file(devices_[0].plain_path)})[0], 2048 / 32);
    const std::string log = read_text(log_path);
    for (const char* line : {": No frame within the read time limit",
                             ": Failed to retrieve Long-Term-Rekey MAC Acknowledge Frame",
                             ": Failed to re-key long-term key"}) {
        EXPECT_NE(log.find(silent[0].port + line), std::string::npos) << line << " missing in\n" << log;
    }
}

TEST_F(WineEndToEnd, DeviceWhosePortComesBackIsServedAgain) {
    const std::vector<Device> replug = devices_from("VORNAK_WINE_REPLUG");
    ASSERT_EQ(replug.size(), 1u) << "VORNAK_WINE_REPLUG names the replugged device";
    use_ports(replug[0].port);
    const std::string log_path = "replug.log";
    vnak_log_fptr = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(vnak_log_fptr, nullptr);
    ASSERT_EQ(vnak_connect(), 1);

    // Far more than the device sends before its port goes away: the rest
    // comes from the device connected again on the same COM name.
    constexpr std::size_t kWanted = 8192;
    Bytes drawn;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (drawn.size() < kWanted && std::chrono::steady_clock::now() < give_up) {
        const int available = vnak_get_bytes_available() / 32 * 32;
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int count = std::min<int>(available, static_cast<int>(kWanted - drawn.size()));
        const Bytes part = draw_device_bytes(count);
        drawn.insert(drawn.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10)));
    std::fclose(vnak_log_fptr);
    vnak_log_fptr = nullptr;
    const std::string log = read_text(log_path);
    ASSERT_EQ(drawn.size(), kWanted) << "the device was not served again:\n" << log;

    // Every block was sent by the device, in its order, none twice.
    const Bytes plain = read_file(replug[0].plain_path);
    long last = -1;
    for (std::size_t at = 0; at < drawn.size(); at += kBlock) {
        const long offset = find_block(plain, drawn.data() + at);
        ASSERT_GE(offset, 0) << "drawn block at offset " << at << " was never sent";
        ASSERT_GT(offset, last) << "drawn block at offset " << at << " is out of order or repeated";
        last = offset;
    }
    for (const char* line : {": Recovering device: port failed", ": Device recovered"}) {
        EXPECT_NE(log.find(replug[0].port + line), std::string::npos) << line << " missing in\n" << log;
    }
}

TEST_F(WineEndToEnd, ConnectDisconnectCyclesReconnectTheDeviceEveryTime) {
    const Device& device = devices_[1];
    use_ports(device.port);
    int left = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(vnak_connect(), 1) << "cycle " << cycle;
        ASSERT_TRUE(wait_for_available(2048 + 64, std::chrono::seconds(20))) << "cycle " << cycle;
        const Bytes drawn = draw_device_bytes(2048);
        ASSERT_TRUE(disconnect_returns_within(std::chrono::seconds(10))) << "cycle " << cycle;
        const std::vector<int> counts = attribute_blocks(drawn, {read_file(device.plain_path)});
        EXPECT_EQ(counts[0], 2048 / 32) << "cycle " << cycle;
        left = vnak_get_bytes_available();
    }
    // What the pool still holds after disconnect is served as device bytes.
    ASSERT_GE(left, 64);
    const Bytes rest = draw_device_bytes(32);
    EXPECT_EQ(attribute_blocks(rest, {read_file(device.plain_path)})[0], 1);
    EXPECT_EQ(vnak_get_bytes_available(), left - 32);
}

TEST_F(WineEndToEnd, EnumerationThroughDeviceSetupFindsNoDeviceAndSaysSo) {
    // Without a port list discovery asks the device set-up interface for USB
    // device interfaces; the wine machine has none of the family, and the
    // log's one line says so.
    ASSERT_EQ(_putenv("VORNAK_PORTS="), 0);
    ASSERT_EQ(std::getenv("VORNAK_PORTS"), nullptr);
    const std::string log_path = "enumeration.log";
    vnak_log_fptr = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(vnak_log_fptr, nullptr);
    const int before = vnak_get_bytes_available();
    EXPECT_EQ(vnak_connect(), 0);
    vnak_disconnect();
    std::fclose(vnak_log_fptr);
    vnak_log_fptr = nullptr;
    const std::string text = read_text(log_path);
    const std::string line = " - vornak: No device connected: no port of the device family found\r\n";
    EXPECT_EQ(text.size(), 19 + line.size()) << text;  // one line: the time stamp, then the line
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(vnak_get_bytes_available(), before);
}

}  // namespace
