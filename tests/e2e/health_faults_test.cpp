// Health faults end to end: a device whose plaintext goes stuck, repeats a
// block, turns biased, loops over its last bytes or loses a bit still sends
// perfectly valid frames. The library's health tests catch it before its
// bytes reach the pool: the failing block and everything after it in that
// stream are never drawn, the device is quarantined, reset and connected
// again, and after a failure each new stream is tested for a probation of
// 2050 blocks before any of it is served; at its third failure (the failure
// rate of a broken source, however far apart) it stays quarantined. A second
// device streams on undisturbed, and the status interface agrees with what
// was drawn.
//
// The expected outcome comes from a plain reference of the three tests run
// over what the emulated device sent, stream by stream, so the test knows
// exactly which block fails, for which reason, and what reaches the pool.
#include <algorithm>
#include <deque>
#include <map>
#include <iostream>
#include <ostream>
#include <set>

#include "e2e_support.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;

constexpr long kFaultFrame = 40;       // past the startup test of 32 blocks
constexpr long kHealthyFrames = 300;   // the other device stops after so many
constexpr std::size_t kStartupBlocks = 32;
constexpr std::size_t kProbationBlocks = 2050;  // after a failure: 64 KiB and 63 bytes, in blocks
constexpr int kFailuresToStay = 3;

// ---- Reference health tests -------------------------------------------------

struct Verdict {
    long failing_block = -1;    // index in its stream; -1: none failed
    std::string failure;        // "repetition count", "adaptive proportion", "repeated block"
};

// The three tests over one stream, bytes as samples, fresh at its start:
// a run of 6 identical bytes; a 512-byte window (from the stream's start) in
// which its first byte occurs 20 times; a block equal to one of the last 16
// blocks that passed. The first failure of a block, in that order, counts.
Verdict judge(const std::vector<std::string>& blocks) {
    int run = 0;
    unsigned char last = 0;
    unsigned char window_first = 0;
    int window_count = 0;
    std::deque<std::string> passed;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        bool repetition = false;
        bool proportion = false;
        for (std::size_t j = 0; j < 32; ++j) {
            const unsigned char byte = static_cast<unsigned char>(blocks[i][j]);
            const std::size_t position = i * 32 + j;
            run = (position == 0 || byte != last) ? 1 : run + 1;
            last = byte;
            repetition = repetition || run >= 6;
            if (position % 512 == 0) {
                window_first = byte;
                window_count = 1;
            } else if (byte == window_first) {
                ++window_count;
            }
            proportion = proportion || window_count >= 20;
        }
        const bool repeated = std::find(passed.begin(), passed.end(), blocks[i]) != passed.end();
        const char* failure = repetition ? "repetition count"
                              : proportion ? "adaptive proportion"
                              : repeated ? "repeated block"
                                         : nullptr;
        if (failure != nullptr) return Verdict{static_cast<long>(i), failure};
        passed.push_back(blocks[i]);
        if (passed.size() > 16) passed.pop_front();
    }
    return Verdict{};
}

// A device's sent blocks split into its streams (a reset or a new session
// key starts one; these tests have no re-keys while streaming).
std::vector<std::vector<emulator::SentBlock>> streams_of(const emulator::Emulator& device) {
    std::vector<std::vector<emulator::SentBlock>> streams;
    for (const emulator::SentBlock& block : device.sent_blocks()) {
        if (streams.empty() || streams.back().front().session != block.session) streams.emplace_back();
        streams.back().push_back(block);
    }
    return streams;
}

std::string text_of(const emulator::SentBlock& block) {
    return std::string(reinterpret_cast<const char*>(block.plaintext), 32);
}

// What the reference says of a device's streams: the blocks before the
// failing one reach the pool if they passed the startup test (the first
// stream) or come after the probation (every stream after a failure); the
// failing block and the rest of its stream never do. A last stream that has
// not failed (yet) may have been drawn up to any point past its startup test
// or probation.
struct Expectation {
    std::vector<std::string> blocks;        // of the streams that failed
    std::vector<std::string> reasons;       // one per failed stream
    long long judged_frames = 0;            // frames up to and including each failing one
    std::size_t first_stream_served = 0;    // blocks of the first stream served
    std::vector<std::string> open_stream;   // the last stream, if it has not failed
    std::size_t open_from = kStartupBlocks; // its blocks before this one are never served
};

Expectation expect_from(const emulator::Emulator& device) {
    Expectation out;
    const auto streams = streams_of(device);
    for (std::size_t s = 0; s < streams.size(); ++s) {
        std::vector<std::string> texts;
        for (const auto& block : streams[s]) texts.push_back(text_of(block));
        const Verdict verdict = judge(texts);
        const std::size_t served_from = out.reasons.empty() ? 0 : kProbationBlocks;
        const std::size_t held = out.reasons.empty() ? kStartupBlocks : kProbationBlocks;
        if (verdict.failing_block < 0) {
            if (s + 1 == streams.size()) {
                out.open_stream = texts;
                out.open_from = held;
            }
            continue;
        }
        out.reasons.push_back(verdict.failure);
        out.judged_frames += verdict.failing_block + 1;
        const std::size_t failing = static_cast<std::size_t>(verdict.failing_block);
        if (failing >= held) {
            out.blocks.insert(out.blocks.end(), texts.begin() + static_cast<long>(served_from),
                              texts.begin() + verdict.failing_block);
            if (out.reasons.size() == 1) out.first_stream_served = failing;
        }
    }
    return out;
}

// Empty when `drawn` is what the expectation allows, else why not.
std::string mismatch(const std::vector<std::string>& drawn, const Expectation& expected) {
    if (drawn.size() < expected.blocks.size() ||
        !std::equal(expected.blocks.begin(), expected.blocks.end(), drawn.begin())) {
        return std::to_string(drawn.size()) + " blocks drawn; the failed streams' " +
               std::to_string(expected.blocks.size()) + " passing blocks do not lead them";
    }
    const std::size_t rest = drawn.size() - expected.blocks.size();
    if (rest == 0) return "";
    const std::size_t from = expected.open_from == kStartupBlocks ? 0 : expected.open_from;
    if (rest < kStartupBlocks - from || from + rest > expected.open_stream.size() ||
        !std::equal(drawn.begin() + static_cast<long>(expected.blocks.size()), drawn.end(),
                    expected.open_stream.begin() + static_cast<long>(from))) {
        return std::to_string(rest) + " blocks drawn after the failed streams are not the last stream's "
                                      "blocks past its startup test or probation";
    }
    return "";
}

// ---- The fixture ------------------------------------------------------------

class Health : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        // The healthy device's silence once it has sent its frames is a
        // restart only after 5 read time limits: long after the test.
        setenv("VORNAK_READ_TIMEOUT_MS", "2000", 1);
    }
    static vnak_device_status status_of(int index) {
        vnak_device_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_device_status(index, &status), 1);
        return status;
    }
    static vnak_pool_status pool_status() {
        vnak_pool_status status{};
        status.size = sizeof status;
        EXPECT_EQ(vnak_get_pool_status(&status), 1);
        return status;
    }
    // The "Health test failed: ..." reasons under `port`, in log order.
    std::vector<std::string> failures_logged(const std::string& port) {
        std::vector<std::string> out;
        const std::string prefix_text = port + ": Health test failed: ";
        for (const std::string& line : split_lines(log_text())) {
            const std::size_t at = line.find(prefix_text);
            if (at != std::string::npos) out.push_back(line.substr(at + prefix_text.size()));
        }
        return out;
    }
};

struct HealthCase {
    const char* name;
    std::function<void(Config&)> fault;
    const char* first_failure;    // the reason the first stream fails for
    bool only_faulty_blocks_fail; // every shaped block fails at once (not so for bias)
    bool fails_in_startup;        // every stream fails within its first 1024 bytes
};
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthFaults : public Health, public ::testing::WithParamInterface<HealthCase> {};

// The record's failures by test, as "test: count" for each test counted
// (in the tests' order), and the same made from a list of logged reasons.
struct TestCounter {
    const char* reason;  // as logged: "Health test failed: <reason>"
    long long vnak_device_status::*field;
};
constexpr TestCounter kTestCounters[] = {
    {"repetition count", &vnak_device_status::health_failures_repetition_count},
    {"adaptive proportion", &vnak_device_status::health_failures_adaptive_proportion},
    {"repeated block", &vnak_device_status::health_failures_repeated_block},
    {"replay", &vnak_device_status::health_failures_replay},
    {"byte distribution", &vnak_device_status::health_failures_byte_distribution},
    {"bit balance", &vnak_device_status::health_failures_bit_balance},
};

std::string failures_by_test(const vnak_device_status& status) {
    std::string out;
    for (const TestCounter& t : kTestCounters) {
        if (status.*t.field != 0) out += std::string(t.reason) + ": " + std::to_string(status.*t.field) + "; ";
    }
    return out;
}

std::string failures_by_test(const std::vector<std::string>& reasons) {
    std::string out;
    for (const TestCounter& t : kTestCounters) {
        const auto n = std::count(reasons.begin(), reasons.end(), std::string(t.reason));
        if (n != 0) out += std::string(t.reason) + ": " + std::to_string(n) + "; ";
    }
    return out;
}

TEST_P(HealthFaults, CaughtBeforeThePoolThenQuarantined) {
    const HealthCase& c = GetParam();
    Config faulty = device_config(1);
    faulty.rate = 1000.0;
    c.fault(faulty);
    Config healthy = device_config(2);
    healthy.frame_limit = kHealthyFrames;
    start_listed({faulty, healthy});
    const emulator::Emulator& bad = *devices_[0];
    const emulator::Emulator& good = *devices_[1];
    const std::string port = bad.port_name();
    const vnak_pool_status pool_before = pool_status();

    ASSERT_EQ(vnak_connect(), 2) << log_text();
    ASSERT_EQ(vnak_get_device_count(), 2);
    {
        const vnak_device_status first = status_of(0);
        EXPECT_EQ(std::string(first.port_name), port);
        EXPECT_EQ(std::string(first.serial_text), base64(faulty.serial, 12));
    }

    // Until the faulty device has failed 3 times and stays quarantined, and
    // the other has delivered all its frames; the states seen on the way.
    std::vector<int> states_seen;  // each change of state
    ASSERT_TRUE(wait_collecting([&] {
        const vnak_device_status s = status_of(0);
        if (states_seen.empty() || states_seen.back() != s.state) states_seen.push_back(s.state);
        return s.state == VNAK_DEVICE_QUARANTINED && s.health_failures == kFailuresToStay &&
               count_lines(port, "Device quarantined; tried again in 60 s") == 1 &&
               status_of(1).bytes_delivered == 32 * kHealthyFrames;
    })) << log_text();
    const vnak_device_status bad_status = status_of(0);
    const vnak_device_status good_status = status_of(1);
    const std::vector<unsigned char> drawn = [&] {
        const std::vector<unsigned char> rest = take_all();
        collected_.insert(collected_.end(), rest.begin(), rest.end());
        return collected_;
    }();
    const vnak_pool_status pool_after = pool_status();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    const Expectation expected = expect_from(bad);
    ASSERT_EQ(expected.reasons.size(), static_cast<std::size_t>(kFailuresToStay)) << log_text();
    EXPECT_EQ(expected.reasons.front(), c.first_failure);
    EXPECT_EQ(failures_logged(port), expected.reasons) << log_text();

    // Which device each drawn block came from; none is foreign.
    std::map<std::string, bool> faulty_block;  // block -> shaped by the fault
    for (const auto& block : bad.sent_blocks()) faulty_block.emplace(text_of(block), block.faulty);
    const std::vector<std::string> good_blocks = blocks_of(good);
    const std::set<std::string> good_set(good_blocks.begin(), good_blocks.end());
    std::vector<std::string> drawn_bad;
    std::vector<std::string> drawn_good;
    ASSERT_EQ(drawn.size() % 32, 0u);
    for (std::size_t at = 0; at < drawn.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        if (faulty_block.count(block) != 0) {
            drawn_bad.push_back(block);
            if (c.only_faulty_blocks_fail) {
                EXPECT_FALSE(faulty_block[block]) << "a shaped block was drawn";
            }
        } else {
            EXPECT_EQ(good_set.count(block), 1u) << "block " << at / 32 << " was sent by no device";
            drawn_good.push_back(block);
        }
    }
    // Exactly the passing blocks, in order, none twice; the device served
    // again between its failures unless every stream failed at startup.
    EXPECT_TRUE(expected.open_stream.empty());  // quarantined: its last stream failed too
    EXPECT_EQ(mismatch(drawn_bad, expected), "");
    // Once it has failed, the device shows as quarantined until a stream has
    // passed its startup test; it never shows as merely recovering.
    const auto quarantined_at = std::find(states_seen.begin(), states_seen.end(), VNAK_DEVICE_QUARANTINED);
    ASSERT_NE(quarantined_at, states_seen.end());
    EXPECT_EQ(std::count(states_seen.begin(), states_seen.end(), VNAK_DEVICE_RECOVERING), 0);
    if (c.fails_in_startup) {
        EXPECT_TRUE(expected.blocks.empty());
        EXPECT_EQ(std::count(states_seen.begin(), states_seen.end(), VNAK_DEVICE_SERVING), 0);
        EXPECT_TRUE(std::all_of(quarantined_at, states_seen.end(), [](int state) {
            return state == VNAK_DEVICE_QUARANTINED;
        }));
    } else {
        // The first stream served up to its failure; the later ones failed
        // within their probation and served nothing.
        EXPECT_GE(expected.first_stream_served, kStartupBlocks);
        EXPECT_EQ(expected.blocks.size(), expected.first_stream_served);
    }

    // Log and counters of the faulty device.
    EXPECT_EQ(count_lines(port, "Recovering device: health test failed"), kFailuresToStay - 1) << log_text();
    EXPECT_EQ(count_lines(port, "Device recovered"), kFailuresToStay - 1) << log_text();
    EXPECT_TRUE(lines_in_order(port, {std::string("Health test failed: ") + c.first_failure,
                                      "Recovering device: health test failed", "Device recovered",
                                      "Recovering device: health test failed", "Device recovered",
                                      "Device quarantined; tried again in 60 s"}))
        << log_text();
    EXPECT_EQ(bad_status.state, VNAK_DEVICE_QUARANTINED);
    EXPECT_EQ(bad_status.health_failures, kFailuresToStay);
    // Each failure under the test that failed, none under the others.
    EXPECT_EQ(failures_by_test(bad_status), failures_by_test(expected.reasons));
    EXPECT_EQ(bad_status.recoveries, kFailuresToStay - 1);
    EXPECT_EQ(bad_status.bytes_delivered, static_cast<long long>(32 * drawn_bad.size()));
    EXPECT_EQ(bad_status.frames_rejected, 0);
    EXPECT_EQ(bad_status.frames_missing, 0);
    // Nothing after a failing frame is examined: its stream is over.
    EXPECT_EQ(bad_status.frames_accepted, expected.judged_frames);

    // The other device: every frame it sent, in order, and nothing else.
    EXPECT_TRUE(drawn_good == good_blocks) << drawn_good.size() << " of its " << good_blocks.size()
                                           << " blocks drawn";
    EXPECT_EQ(good_blocks.size(), static_cast<std::size_t>(kHealthyFrames));
    EXPECT_EQ(good_status.state, VNAK_DEVICE_SERVING);
    EXPECT_EQ(good_status.bytes_delivered, 32 * kHealthyFrames);
    EXPECT_EQ(good_status.frames_accepted, kHealthyFrames);
    EXPECT_EQ(good_status.health_failures + good_status.recoveries + good_status.resyncs, 0);
    EXPECT_EQ(failures_by_test(good_status), "");
    EXPECT_GE(good_status.ms_since_last_frame, 0);
    EXPECT_TRUE(failures_logged(good.port_name()).empty());

    // The pool counted every byte drawn as a device byte; with the pool now
    // empty a device-only draw is refused and another falls back.
    EXPECT_EQ(pool_after.device_bytes_served - pool_before.device_bytes_served,
              static_cast<long long>(drawn.size()));
    EXPECT_EQ(pool_after.bytes_available, 0);
    unsigned char buffer[64];
    int from_device = -1;
    EXPECT_EQ(vnak_get_bytes(buffer, 64, 1, &from_device), 0);
    EXPECT_EQ(vnak_get_bytes(buffer, 64, 0, &from_device), 64);
    EXPECT_EQ(from_device, 0);
    const vnak_pool_status pool_end = pool_status();
    EXPECT_EQ(pool_end.device_only_refusals - pool_after.device_only_refusals, 1);
    EXPECT_EQ(pool_end.fallback_requests - pool_after.fallback_requests, 1);
    EXPECT_EQ(pool_end.fallback_bytes_served - pool_after.fallback_bytes_served, 64);
    EXPECT_EQ(pool_end.device_bytes_served, pool_after.device_bytes_served);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HealthFaults,
    ::testing::Values(
        HealthCase{"stuck", [](Config& c) { c.stuck_at = kFaultFrame; }, "repetition count", true, false},
        HealthCase{"repeated_block", [](Config& c) { c.repeat_block_at = kFaultFrame; }, "repeated block", true,
                   false},
        // Bytes that are 0 one time in 8: a window that opens with a 0 fails.
        // Biased blocks before the failing one pass every test, so some of
        // them are served: the tests bound the damage, they cannot undo it.
        HealthCase{"biased",
                   [](Config& c) {
                       c.bias_at = kFaultFrame;
                       c.bias_p = 0.125;
                   },
                   "adaptive proportion", false, false},
        // Within the startup test: not one byte of the device is ever served.
        HealthCase{"stuck_in_startup_test", [](Config& c) { c.stuck_at = 10; }, "repetition count", true, true},
        // Either side of the startup test's end: the last held block fails
        // (nothing is served), or the first block after it (the 32 held are).
        HealthCase{"stuck_at_last_held_block", [](Config& c) { c.stuck_at = 32; }, "repetition count", true, true},
        HealthCase{"stuck_after_startup_test", [](Config& c) { c.stuck_at = 33; }, "repetition count", true, false}),
    [](const ::testing::TestParamInfo<HealthCase>& param_info) { return std::string(param_info.param.name); });

// ---- Long-period faults --------------------------------------------------------

// A source that loops over its last bytes, or loses its top bit, from frame
// 100 of every stream: caught by the replay test (within 128 bytes of the
// loop's start, so that no block past the loop's first 128 bytes is drawn)
// or by the distribution tests (at most 64 KiB of masked bytes drawn, all
// in the first stream: the later ones fail within their probation).
struct LongCase {
    const char* name;
    std::function<void(Config&)> fault;
    std::vector<std::string> reasons;  // what the failures may be logged as
    std::size_t max_faulty_blocks;     // shaped blocks that may reach the pool
};
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

constexpr long kLongFaultFrame = 100;

class LongFaults : public Health, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongFaults, CaughtWithinTheirBoundsTheOtherDeviceServes) {
    const LongCase& c = GetParam();
    Config faulty = device_config(5);
    faulty.rate = 4000.0;
    c.fault(faulty);
    Config healthy = device_config(6);
    healthy.frame_limit = kHealthyFrames;
    start_listed({faulty, healthy});
    const emulator::Emulator& bad = *devices_[0];
    const emulator::Emulator& good = *devices_[1];
    const std::string port = bad.port_name();

    ASSERT_EQ(vnak_connect(), 2) << log_text();
    ASSERT_TRUE(wait_collecting([&] {
        const vnak_device_status s = status_of(0);
        return s.state == VNAK_DEVICE_QUARANTINED && s.health_failures == kFailuresToStay &&
               count_lines(port, "Device quarantined; tried again in 60 s") == 1 &&
               status_of(1).bytes_delivered == 32 * kHealthyFrames;
    }, 30000)) << log_text();
    const vnak_device_status bad_status = status_of(0);
    const vnak_device_status good_status = status_of(1);
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    const std::vector<unsigned char> drawn = [&] {
        const std::vector<unsigned char> rest = take_all();
        collected_.insert(collected_.end(), rest.begin(), rest.end());
        return collected_;
    }();

    // Every block the faulty device sent, with its place in its stream.
    struct Place {
        std::size_t index;  // in its stream
        bool faulty;
    };
    std::map<std::string, std::vector<Place>> places;
    for (const auto& stream : streams_of(bad)) {
        for (std::size_t i = 0; i < stream.size(); ++i) {
            places[text_of(stream[i])].push_back({i, stream[i].faulty});
        }
    }
    const std::vector<std::string> good_blocks = blocks_of(good);
    const std::set<std::string> good_set(good_blocks.begin(), good_blocks.end());
    std::vector<std::string> drawn_good;
    std::size_t drawn_bad = 0;
    std::size_t drawn_faulty = 0;
    std::size_t latest_faulty_index = 0;
    ASSERT_EQ(drawn.size() % 32, 0u);
    for (std::size_t at = 0; at < drawn.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        const auto found = places.find(block);
        if (found == places.end()) {
            EXPECT_EQ(good_set.count(block), 1u) << "block " << at / 32 << " was sent by no device";
            drawn_good.push_back(block);
            continue;
        }
        ++drawn_bad;
        // A looped block can equal one sent before the loop; it counts as
        // faulty only if every block with its content was.
        const bool all_faulty = std::all_of(found->second.begin(), found->second.end(),
                                            [](const Place& p) { return p.faulty; });
        if (all_faulty) {
            ++drawn_faulty;
            latest_faulty_index = std::max(latest_faulty_index, found->second.front().index);
        }
    }
    std::cout << "[ drawn    ] " << c.name << ": " << drawn_faulty << " faulty blocks of " << drawn_bad
              << " from the faulty device\n";
    EXPECT_LE(drawn_faulty, c.max_faulty_blocks);
    if (drawn_faulty > 0) {
        // Frame kLongFaultFrame is block kLongFaultFrame - 1 of its stream.
        EXPECT_LT(latest_faulty_index, static_cast<std::size_t>(kLongFaultFrame - 1) + c.max_faulty_blocks);
    }
    EXPECT_GT(drawn_bad, kStartupBlocks) << "the good part of the first stream is served";

    // The failures are counted and logged, and nothing past them is used.
    const std::vector<std::string> logged = failures_logged(port);
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kFailuresToStay)) << log_text();
    for (const std::string& reason : logged) {
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), reason), c.reasons.end()) << reason;
    }
    EXPECT_EQ(bad_status.state, VNAK_DEVICE_QUARANTINED);
    EXPECT_EQ(bad_status.health_failures, kFailuresToStay);
    EXPECT_EQ(failures_by_test(bad_status), failures_by_test(logged));
    EXPECT_EQ(bad_status.bytes_delivered, static_cast<long long>(32 * drawn_bad));

    // The other device: every frame it sent, in order.
    EXPECT_TRUE(drawn_good == good_blocks) << drawn_good.size() << " of its " << good_blocks.size()
                                           << " blocks drawn";
    EXPECT_EQ(good_status.state, VNAK_DEVICE_SERVING);
    EXPECT_EQ(good_status.health_failures, 0);
    EXPECT_EQ(failures_by_test(good_status), "");
    EXPECT_EQ(good_status.bytes_delivered, 32 * kHealthyFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongFaults,
    ::testing::Values(
        // Looping over 1000 bytes (not a whole number of blocks, so that no
        // looped block equals an earlier one): at most the blocks holding the
        // loop's first 128 bytes may be drawn, 4 blocks from frame 100 on
        // (the loop starts at a block's first byte).
        LongCase{"replay_loop_1000",
                 [](Config& c) {
                     c.replay_loop_at = kLongFaultFrame;
                     c.replay_loop_length = 1000;
                 },
                 {"replay"}, 4},
        // A loop of 100 bytes, shorter than the startup hold's blocks.
        LongCase{"replay_loop_100",
                 [](Config& c) {
                     c.replay_loop_at = kLongFaultFrame;
                     c.replay_loop_length = 100;
                 },
                 {"replay", "adaptive proportion"}, 4},
        // The top bit lost: at most 64 KiB of such bytes reach the pool.
        LongCase{"mask_7f",
                 [](Config& c) {
                     c.mask_at = kLongFaultFrame;
                     c.mask = 0x7f;
                 },
                 {"byte distribution", "bit balance"}, 65536 / 32}),
    [](const ::testing::TestParamInfo<LongCase>& param_info) { return std::string(param_info.param.name); });

// Failures far apart still quarantine: a device that goes stuck after 2099
// good blocks of every stream delivers over 64 KiB between its failures, yet
// its third failure within 2^34 bytes keeps it quarantined. After the first
// failure each stream serves only what follows its probation.
TEST_F(Health, FailuresFarApartStillQuarantine) {
    constexpr long kStuckFrame = 2100;  // 2099 good blocks (over 64 KiB) per stream
    Config faulty = device_config(3);
    faulty.rate = 5000.0;
    faulty.stuck_at = kStuckFrame;
    start_listed({faulty});
    const std::string port = devices_[0]->port_name();

    ASSERT_EQ(vnak_connect(), 1) << log_text();
    ASSERT_TRUE(wait_collecting([&] {
        const vnak_device_status s = status_of(0);
        return s.state == VNAK_DEVICE_QUARANTINED && s.health_failures == kFailuresToStay &&
               count_lines(port, "Device quarantined; tried again in 60 s") == 1;
    }, 30000)) << log_text();
    const vnak_device_status status = status_of(0);
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    const std::vector<unsigned char> drawn = [&] {
        const std::vector<unsigned char> rest = take_all();
        collected_.insert(collected_.end(), rest.begin(), rest.end());
        return collected_;
    }();

    const Expectation expected = expect_from(*devices_[0]);
    ASSERT_EQ(expected.reasons.size(), static_cast<std::size_t>(kFailuresToStay)) << log_text();
    EXPECT_EQ(failures_logged(port), expected.reasons) << log_text();
    EXPECT_EQ(count_lines(port, "Recovering device: health test failed"), kFailuresToStay - 1) << log_text();
    EXPECT_EQ(status.recoveries, kFailuresToStay - 1);

    std::vector<std::string> drawn_blocks;
    for (std::size_t at = 0; at + 32 <= drawn.size(); at += 32) {
        drawn_blocks.emplace_back(reinterpret_cast<const char*>(drawn.data() + at), 32);
    }
    EXPECT_EQ(drawn.size() % 32, 0u);
    EXPECT_EQ(mismatch(drawn_blocks, expected), "");
    // The first stream's 2099 blocks, then 49 after each probation.
    EXPECT_EQ(expected.blocks.size(), static_cast<std::size_t>((kStuckFrame - 1) +
                                                               (kFailuresToStay - 1) * (kStuckFrame - 1 - kProbationBlocks)));
    EXPECT_EQ(status.bytes_delivered, static_cast<long long>(drawn.size()));
}

// A new vnak_connect gives a quarantined device a fresh start: counters from
// 0, and its first failure is again one to recover from, not the fourth in a
// row.
TEST_F(Health, ReconnectStartsAQuarantinedDeviceAfresh) {
    Config faulty = device_config(4);
    faulty.rate = 1000.0;
    faulty.stuck_at = kFaultFrame;
    start_listed({faulty});
    const std::string port = devices_[0]->port_name();
    const auto quarantined = [&] {
        const vnak_device_status s = status_of(0);
        return s.state == VNAK_DEVICE_QUARANTINED && s.health_failures == kFailuresToStay;
    };

    ASSERT_EQ(vnak_connect(), 1) << log_text();
    ASSERT_TRUE(wait_collecting(quarantined)) << log_text();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    EXPECT_EQ(vnak_get_device_count(), 0);

    // Counters that went on from the first connection would pass 3 failures.
    ASSERT_EQ(vnak_connect(), 1) << log_text();
    ASSERT_TRUE(wait_collecting(quarantined)) << log_text();
    const vnak_device_status again = status_of(0);
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));

    EXPECT_EQ(again.recoveries, kFailuresToStay - 1);
    EXPECT_EQ(count_lines(port, "Health test failed: repetition count"), 2 * kFailuresToStay);
    EXPECT_EQ(count_lines(port, "Recovering device: health test failed"), 2 * (kFailuresToStay - 1)) << log_text();
    EXPECT_EQ(count_lines(port, "Device quarantined; tried again in 60 s"), 2);
}

}  // namespace
}  // namespace e2e
