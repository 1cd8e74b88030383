// Conditioning end to end (VORNAK_CONDITION), emulated devices on ptys. The
// expected pool bytes come from what the devices sent (their --plain-out
// files, or the emulator's record of each stream) through a plain SHA-256:
//
// - none, sha256 and mix, two devices each: every drawn block is what the
//   mode makes of the devices' next bytes (none: a device's block as sent;
//   sha256: SHA-256 of one device's next 64 bytes; mix: SHA-256 of the next
//   64 bytes of each device, slot order), none skipped or repeated.
// - mix pools nothing while fewer devices than VORNAK_MIX_MIN (default 2)
//   are in it: with two devices every block holds both, from the second
//   device's first block; one device alone pools nothing (logged, in the
//   status); VORNAK_MIX_MIN=1 lets one device alone through, and then mix
//   equals sha256, byte for byte.
// - mix with a device that sends plaintext chosen by the test: the output
//   still follows the reference, and changes in every block when only the
//   other device's bytes change.
// - a device quarantined during mix leaves it (logged): no byte of it that
//   failed goes in; then the mix of two waits and pools nothing, or with
//   VORNAK_MIX_MIN=1 every block is the other device's bytes alone.
// - an unknown VORNAK_CONDITION is logged and the bytes come as with none.
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "e2e_support.h"
#include "conditioned_reference.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;
using reference::Bytes;
using reference::hash_of;
using reference::Input;
using reference::one_stream;
using reference::parse_mixed;
using reference::Parse;
using reference::parse_blocks;
using reference::Source;

constexpr int kFrames = 200;  // per device, in the runs that compare everything

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Condition : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        // Devices that have sent their frames are silent long before a
        // restart for silence (5 read time limits).
        setenv("VORNAK_READ_TIMEOUT_MS", "2000", 1);
    }
    // Config of device `number`, recording its plaintext in a file.
    Config recorded(int number, long frames = kFrames) {
        Config config = device_config(number);
        config.plain_out = "plain" + std::to_string(number) + ".bin";
        config.frame_limit = frames;
        return config;
    }
    static vnak_pool_status pool_status() {
        vnak_pool_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_pool_status(&status), 1);
        return status;
    }
    static vnak_device_status device_status(int index) {
        vnak_device_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_device_status(index, &status), 1);
        return status;
    }
    // Connects in `mode` to the listed devices, waits until all of them have
    // delivered every frame, and returns every byte drawn.
    Bytes run(const char* mode, const std::vector<Config>& configs) {
        setenv("VORNAK_CONDITION", mode, 1);
        start_listed(configs);
        EXPECT_EQ(vnak_connect(), static_cast<int>(configs.size())) << log_text();
        EXPECT_TRUE(wait_collecting([&] {
            for (std::size_t i = 0; i < configs.size(); ++i) {
                if (device_status(static_cast<int>(i)).bytes_delivered != 32LL * configs[i].frame_limit) return false;
            }
            return true;
        })) << log_text();
        last_status_ = pool_status();
        const Bytes drawn = collect_rest();
        waiting_lines_ = count_lines("vornak", "Mix waiting: 1 of 2 devices");
        vnak_disconnect();  // its devices leave the mix: more lines
        return drawn;
    }
    void restart() {
        vnak_disconnect();
        for (auto& device : devices_) device->stop();
        devices_.clear();
        collected_.clear();
    }
    vnak_pool_status last_status_{};
    int waiting_lines_ = 0;  // "Mix waiting: 1 of 2 devices" before the disconnect
};

TEST_F(Condition, NoneServesEveryDevicesBlocksAsSent) {
    const Bytes drawn = run("none", {recorded(1), recorded(2)});
    ASSERT_EQ(drawn.size(), 2u * 32 * kFrames);
    const StreamAccount account = account_blocks(drawn, all_devices());
    EXPECT_TRUE(account.problems.empty()) << account.problems.front();
    // The blocks are exactly those the plain-out files recorded.
    EXPECT_EQ(read_file("plain1.bin").size(), 32u * kFrames);
    EXPECT_EQ(last_status_.condition_mode, VNAK_CONDITION_NONE);
    EXPECT_EQ(last_status_.raw_bytes_per_byte, 1);
    EXPECT_EQ(last_status_.raw_bytes_consumed, last_status_.pool_bytes_made);
}

TEST_F(Condition, Sha256HashesEachDevicesBytesOnItsOwn) {
    const Bytes drawn = run("sha256", {recorded(1), recorded(2)});
    ASSERT_EQ(drawn.size(), 32u * kFrames);  // 64 bytes per block: half the frames' bytes
    const Parse parse = parse_blocks(drawn, {one_stream(read_file("plain1.bin")), one_stream(read_file("plain2.bin"))},
                                     {Input::first, Input::second});
    EXPECT_EQ(parse.problem, "");
    EXPECT_EQ(std::count(parse.inputs.begin(), parse.inputs.end(), Input::first), kFrames / 2);
    EXPECT_EQ(last_status_.condition_mode, VNAK_CONDITION_SHA256);
    EXPECT_EQ(last_status_.raw_bytes_per_byte, 2);
    EXPECT_EQ(last_status_.raw_bytes_consumed, 2LL * 32 * kFrames);
    EXPECT_EQ(last_status_.pool_bytes_made, 32LL * kFrames);
}

TEST_F(Condition, MixOfTwoHashesSixtyFourBytesOfEachDeviceInEveryBlock) {
    const Bytes drawn = run("mix", {recorded(1), recorded(2)});
    const Bytes plain[2] = {read_file("plain1.bin"), read_file("plain2.bin")};
    // The device that came up first was alone: its bytes until the other
    // joined were wiped, and no block is of one device only.
    std::array<long, 2> start{};
    const Parse parse = parse_mixed(drawn, plain, start);
    ASSERT_EQ(parse.problem, "") << log_text();
    // Every byte of the device with fewer bytes left went in, two inputs at
    // a time (the other one's last bytes wait for a partner that has sent
    // all it had).
    const long left = std::min(static_cast<long>(plain[0].size()) - start[0], static_cast<long>(plain[1].size()) - start[1]);
    EXPECT_EQ(static_cast<long>(parse.inputs.size()), left / 128 * 2) << log_text();
    EXPECT_EQ(last_status_.condition_mode, VNAK_CONDITION_MIX);
    EXPECT_EQ(last_status_.raw_bytes_per_byte, 4);
    EXPECT_EQ(last_status_.mix_devices, 2);
    EXPECT_EQ(last_status_.mix_min, 2);
    EXPECT_EQ(last_status_.raw_bytes_consumed, 128LL * static_cast<long long>(parse.inputs.size()));
    EXPECT_EQ(last_status_.raw_bytes_dropped, start[0] + start[1]);
    EXPECT_EQ(waiting_lines_, 1) << log_text();
    for (const std::string& port : {devices_[0]->port_name(), devices_[1]->port_name()}) {
        EXPECT_EQ(count_lines(port, "Joined the mix; 1 device in the mix") +
                      count_lines(port, "Joined the mix; 2 devices in the mix"),
                  1)
            << log_text();
    }
}

TEST_F(Condition, MixWithOneDeviceWaitsUnlessOneIsChosen) {
    // Two are needed by default: one device alone decides nothing.
    const Bytes waited = run("mix", {recorded(3)});
    EXPECT_TRUE(waited.empty()) << waited.size() << " bytes drawn";
    EXPECT_EQ(last_status_.pool_bytes_made, 0);
    EXPECT_EQ(last_status_.raw_bytes_dropped, 32LL * kFrames);
    EXPECT_EQ(last_status_.raw_bytes_per_byte, 0);
    EXPECT_EQ(last_status_.mix_devices, 1);
    EXPECT_EQ(last_status_.mix_min, 2);
    EXPECT_EQ(waiting_lines_, 1) << log_text();
    restart();
    std::remove("plain3.bin");
    setenv("VORNAK_MIX_MIN", "1", 1);
    const Bytes mixed = run("mix", {recorded(3)});
    EXPECT_EQ(last_status_.mix_min, 1);
    EXPECT_EQ(last_status_.raw_bytes_per_byte, 2);
    const Bytes plain = read_file("plain3.bin");
    restart();
    const Bytes hashed = run("sha256", {recorded(3)});
    ASSERT_EQ(mixed.size(), 16u * kFrames);
    EXPECT_EQ(mixed, hashed);
    Bytes expected;
    for (std::size_t at = 0; at + 64 <= plain.size(); at += 64) {
        const Bytes digest = hash_of(Bytes(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(at + 64)));
        expected.insert(expected.end(), digest.begin(), digest.end());
    }
    EXPECT_EQ(hashed, expected);
}

TEST_F(Condition, MixWithADeviceSendingChosenPlaintextDependsOnTheOther) {
    // The bytes of device 1 are chosen by the test. They pass the health
    // tests, or it would not be served at all: more blocks than it sends, so
    // that none repeats.
    Bytes chosen(32 * (kFrames + 56));
    std::mt19937 random(23);
    for (unsigned char& byte : chosen) byte = static_cast<unsigned char>(random());
    Config controlled = recorded(1);
    controlled.chosen_plain = chosen;
    std::vector<Bytes> outputs;
    for (const std::uint64_t seed : {11u, 12u}) {
        Config good = recorded(2);
        good.seed = seed;
        const Bytes drawn = run("mix", {controlled, good});
        const Bytes plain[2] = {read_file("plain1.bin"), read_file("plain2.bin")};
        ASSERT_EQ(Bytes(plain[0].begin(), plain[0].begin() + 64), Bytes(chosen.begin(), chosen.begin() + 64));
        std::array<long, 2> start{};
        const Parse parse = parse_mixed(drawn, plain, start);
        ASSERT_EQ(parse.problem, "") << log_text();
        ASSERT_GT(parse.inputs.size(), static_cast<std::size_t>(kFrames / 4));
        outputs.push_back(drawn);
        restart();
        std::remove("plain1.bin");
        std::remove("plain2.bin");
    }
    // Same chosen bytes, other bytes from the good device: no block alike.
    // (Every block is mixed: the controlled device never goes alone.)
    // (Blocks of a fixed size: GCC 12 at -O3 warns of an unbounded memcmp
    // in comparing two vectors of bytes.)
    using Block = std::array<unsigned char, 32>;
    const auto block_at = [](const Bytes& bytes, std::size_t at) {
        Block block;
        std::copy_n(bytes.begin() + static_cast<long>(at), block.size(), block.begin());
        return block;
    };
    std::set<Block> first_run;
    for (std::size_t at = 0; at + 32 <= outputs[0].size(); at += 32) first_run.insert(block_at(outputs[0], at));
    for (std::size_t at = 0; at + 32 <= outputs[1].size(); at += 32) {
        EXPECT_EQ(first_run.count(block_at(outputs[1], at)), 0u);
    }
}

TEST_F(Condition, DeviceQuarantinedDuringMixStopsContributing) {
    setenv("VORNAK_CONDITION", "mix", 1);
    setenv("VORNAK_MIX_MIN", "1", 1);  // the good device may go on alone
    Config good = device_config(1);
    good.frame_limit = 1500;
    Config failing = device_config(2);
    failing.rate = 1000.0;
    // In every stream: in the first, long after both devices joined the mix;
    // in the later ones within the probation that follows a failure.
    failing.stuck_at = 150;
    start_listed({good, failing});
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    const std::string port = devices_[1]->port_name();
    long long made_at_quarantine = -1;
    ASSERT_TRUE(wait_collecting([&] {
        const vnak_device_status s = device_status(1);
        if (made_at_quarantine < 0 && s.state == VNAK_DEVICE_QUARANTINED && s.health_failures == 3 &&
            count_lines(port, "Device quarantined; tried again in 60 s") == 1) {
            made_at_quarantine = pool_status().pool_bytes_made;
        }
        // Then 100 blocks more of the good device alone.
        return made_at_quarantine >= 0 && pool_status().pool_bytes_made >= made_at_quarantine + 3200;
    }, 30000)) << log_text();
    const vnak_pool_status status = pool_status();
    const Bytes drawn = collect_rest();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    // Device 2's streams, each cut before its first stuck block.
    Source second;
    std::vector<std::vector<emulator::SentBlock>> streams;
    for (const emulator::SentBlock& block : devices_[1]->sent_blocks()) {
        if (streams.empty() || streams.back().front().session != block.session) streams.emplace_back();
        streams.back().push_back(block);
    }
    for (const auto& stream : streams) {
        Bytes passed;
        for (const emulator::SentBlock& block : stream) {
            if (block.faulty) break;
            passed.insert(passed.end(), block.plaintext, block.plaintext + 32);
        }
        second.streams.push_back(passed);
    }
    ASSERT_GE(second.streams.size(), 3u);
    const Parse parse = parse_blocks(drawn, {one_stream(devices_[0]->plaintext()), second},
                                     {Input::both, Input::first, Input::second});
    ASSERT_EQ(parse.problem, "") << log_text();
    // It was in the mix, and after its last failure never again.
    ASSERT_GT(std::count(parse.inputs.begin(), parse.inputs.end(), Input::both), 0);
    const std::size_t quarantined_from = static_cast<std::size_t>(made_at_quarantine / 32);
    ASSERT_LT(quarantined_from, parse.inputs.size());
    EXPECT_TRUE(std::all_of(parse.inputs.begin() + static_cast<long>(quarantined_from), parse.inputs.end(),
                            [](Input i) { return i == Input::first; }));
    // The first failure took it out of the mix, and the log said so; in its
    // probations it never came back.
    EXPECT_EQ(count_lines(port, "Left the mix (health test failed); 1 device in the mix"), 1) << log_text();
    EXPECT_EQ(count_lines(port, "Joined the mix; 1 device in the mix") +
                  count_lines(port, "Joined the mix; 2 devices in the mix"),
              1)
        << log_text();
    EXPECT_EQ(status.raw_bytes_per_byte, 2);
}

TEST_F(Condition, MixOfTwoWaitsOnceADeviceLeaves) {
    setenv("VORNAK_CONDITION", "mix", 1);
    Config good = device_config(1);
    good.frame_limit = 1500;
    Config failing = device_config(2);
    failing.rate = 1000.0;
    failing.stuck_at = 150;  // long after both devices joined the mix
    start_listed({good, failing});
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    const std::string port = devices_[1]->port_name();
    ASSERT_TRUE(wait_collecting([&] { return count_lines(port, "Left the mix (health test failed); 1 device in the mix") == 1; },
                                30000))
        << log_text();
    // Nothing is pooled after the leave, though the good device goes on.
    const long long made = pool_status().pool_bytes_made;
    const long long delivered = device_status(0).bytes_delivered;
    ASSERT_TRUE(wait_collecting([&] { return device_status(0).bytes_delivered >= delivered + 3200; }, 30000))
        << log_text();
    const vnak_pool_status status = pool_status();
    const Bytes drawn = collect_rest();
    EXPECT_EQ(count_lines("vornak", "Mix waiting: 1 of 2 devices"), 2) << log_text();  // at connect, at the leave
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    EXPECT_EQ(status.pool_bytes_made, made);
    EXPECT_EQ(status.mix_devices, 1);
    EXPECT_EQ(status.raw_bytes_per_byte, 0);
    // What was pooled is of both devices, the failing one's before it failed.
    Bytes passed;
    const std::vector<emulator::SentBlock> sent = devices_[1]->sent_blocks();
    for (const emulator::SentBlock& block : sent) {
        if (block.faulty || block.session != sent.front().session) break;
        passed.insert(passed.end(), block.plaintext, block.plaintext + 32);
    }
    const Bytes plain[2] = {devices_[0]->plaintext(), passed};
    std::array<long, 2> start{};
    const Parse parse = parse_mixed(drawn, plain, start);
    EXPECT_EQ(parse.problem, "") << log_text();
    EXPECT_EQ(32LL * static_cast<long long>(parse.inputs.size()), made);
}

TEST_F(Condition, UnknownModeIsLoggedAndServesAsNone) {
    const Bytes drawn = run("whiten", {recorded(1)});
    EXPECT_EQ(drawn, read_file("plain1.bin"));
    EXPECT_EQ(count_lines("vornak", "VORNAK_CONDITION is not none, sha256 or mix; using none"), 1) << log_text();
    EXPECT_EQ(last_status_.condition_mode, VNAK_CONDITION_NONE);
}

}  // namespace
}  // namespace e2e
