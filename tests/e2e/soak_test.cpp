// Soak end to end: many connect/disconnect cycles with draws in between, and
// sixteen host threads drawing while the reader thread pushes, with an exact
// account of every byte against what the emulated devices sent.
//
// VORNAK_SOAK=full runs the long version of the cycles (1000 instead of 25).
#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <unordered_map>

#include "e2e_support.h"

namespace e2e {
namespace {

using emulator::Config;

class Soak : public Rig {
protected:
    void TearDown() override {
        Rig::TearDown();  // disconnects first: nothing writes to the dump afterwards
        vnak_dat_fptr = nullptr;
        if (dat_ != nullptr) std::fclose(dat_);
        dat_ = nullptr;
    }
    std::vector<const emulator::Emulator*> all_devices() const {
        std::vector<const emulator::Emulator*> out;
        for (const auto& device : devices_) out.push_back(device.get());
        return out;
    }
    FILE* dat_ = nullptr;
};

// ---- Cycles -------------------------------------------------------------------

TEST_F(Soak, CyclesWithThreeDevicesAndDrawsLeaveNoDescriptorOrThread) {
    const int cycles = full_soak() ? 1000 : 25;
    start_listed({device_config(1), device_config(2), device_config(3)});
    const int fds_before = count_entries("/proc/self/fd");
    const int tasks_before = count_entries("/proc/self/task");

    std::vector<unsigned char> drawn;  // every block drawn in every cycle
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(vnak_connect(), 3) << "cycle " << cycle << "\n" << log_text();
        const std::vector<unsigned char> first = draw(3 * 32);
        drawn.insert(drawn.end(), first.begin(), first.end());
        if (cycle % 5 == 2) {
            // Connect while connected: the running connection ends first.
            ASSERT_EQ(vnak_connect(), 3) << "reconnect in cycle " << cycle;
            const std::vector<unsigned char> again = draw(2 * 32);
            drawn.insert(drawn.end(), again.begin(), again.end());
        }
        ASSERT_TRUE(returns_within([] { vnak_disconnect(); })) << "cycle " << cycle;
        if (cycle % 2 == 1) {
            // What is left after the disconnect can still be drawn.
            const std::vector<unsigned char> rest = take_all();
            drawn.insert(drawn.end(), rest.begin(), rest.end());
        }
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks_before);
    for (auto& device : devices_) {
        EXPECT_TRUE(port_is_free(device->port_name()));
        EXPECT_EQ(device->resets(), cycles + (cycles + 2) / 5);
    }

    // Every drawn block is one that a device sent, and none came twice: a
    // new connection never hands out bytes left from an earlier one.
    ASSERT_EQ(drawn.size() % 32, 0u);
    std::set<std::string> sent;
    for (auto& device : devices_)
        for (const std::string& block : blocks_of(*device)) sent.insert(block);
    std::set<std::string> seen;
    for (std::size_t at = 0; at < drawn.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(drawn.data() + at), 32);
        EXPECT_EQ(sent.count(block), 1u) << "drawn block " << at / 32 << " was sent by no device";
        EXPECT_TRUE(seen.insert(block).second) << "drawn block " << at / 32 << " drawn twice";
    }
    EXPECT_EQ(log_text().find("Invalid frame structure or MAC"), std::string::npos) << log_text();
}

// ---- Sixteen drawing threads ----------------------------------------------------

// One successful draw: the pool bytes it consumed, in the order taken.
using Take = std::vector<unsigned char>;

// Draws one value of a randomly chosen kind from the pool only; returns the
// consumed bytes (empty when the pool held too few). `anomalies` counts
// results or out-flags that contradict each other.
Take draw_something(std::mt19937& rng, std::atomic<int>& anomalies) {
    static constexpr int kLengths[] = {1, 3, 5, 13, 31, 32, 33, 64, 100, 257, 1000, 4096};
    int from_device = -1;
    Take take;
    bool ok = false;
    const auto kind = rng() % 10;
    const auto little_endian = [&](std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) take.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    switch (kind) {
        case 0: {
            char v = 0;
            ok = vnak_get_int8(&v, 1, &from_device) == 1;
            if (ok) little_endian(static_cast<unsigned char>(v), 1);
            break;
        }
        case 1: {
            short v = 0;
            ok = vnak_get_int16(&v, 1, &from_device) == 1;
            if (ok) little_endian(static_cast<std::uint16_t>(v), 2);
            break;
        }
        case 2: {
            int v = 0;
            ok = vnak_get_int32(&v, 1, &from_device) == 1;
            if (ok) little_endian(static_cast<std::uint32_t>(v), 4);
            break;
        }
        case 3: {
            long long v = 0;
            ok = vnak_get_int64(&v, 1, &from_device) == 1;
            if (ok) little_endian(static_cast<std::uint64_t>(v), 8);
            break;
        }
        case 4: {
            // Whole bytes of bits: bit b of fetched byte j is output bit 8 j + b.
            const int bytes = 1 + static_cast<int>(rng() % 40u);
            std::vector<unsigned char> bits(static_cast<std::size_t>(bytes * 8));
            const int got = vnak_get_bits(bits.data(), bytes * 8, 1, &from_device);
            ok = got == bytes * 8;
            if (!ok && got != 0) anomalies.fetch_add(1);
            for (int j = 0; ok && j < bytes; ++j) {
                unsigned value = 0;
                for (int b = 0; b < 8; ++b) value |= (bits[static_cast<std::size_t>(8 * j + b)] & 1u) << b;
                take.push_back(static_cast<unsigned char>(value));
            }
            break;
        }
        default: {
            const int length = kLengths[rng() % (sizeof kLengths / sizeof kLengths[0])];
            take.resize(static_cast<std::size_t>(length));
            const int got = vnak_get_bytes(take.data(), length, 1, &from_device);
            ok = got == length;
            if (!ok && got != 0) anomalies.fetch_add(1);
            if (!ok) take.clear();
            break;
        }
    }
    if (from_device != (ok ? 1 : 0)) anomalies.fetch_add(1);
    return take;
}

// The account of a run of takes against the pushed stream.
struct ByteAccount {
    long stream_bytes = 0;
    long taken = 0;            // bytes of all takes and the rest
    int unplaced = 0;          // long takes that are no run of the stream
    int out_of_order = 0;      // a thread's long take not later in the stream than its previous one
    bool rest_is_newest = false;
    int twice = 0;             // stream bytes covered more than once
    long uncovered = 0;        // stream bytes no long take or the rest covers
    long short_bytes = 0;      // bytes of the short takes
    bool histograms_equal = false;  // short takes' byte values == those of the uncovered bytes

    bool clean() const {
        return taken == stream_bytes && unplaced == 0 && out_of_order == 0 && rest_is_newest && twice == 0 &&
               uncovered == short_bytes && histograms_equal;
    }
    std::string describe() const {
        return "taken " + std::to_string(taken) + " of " + std::to_string(stream_bytes) + ", unplaced " +
               std::to_string(unplaced) + ", out of order " + std::to_string(out_of_order) + ", rest newest " +
               std::to_string(rest_is_newest) + ", twice " + std::to_string(twice) + ", uncovered " +
               std::to_string(uncovered) + " vs short " + std::to_string(short_bytes) + ", histograms equal " +
               std::to_string(histograms_equal);
    }
};

ByteAccount account_bytes(const std::string& stream, const std::vector<std::vector<Take>>& takes,
                          const std::vector<unsigned char>& rest) {
    ByteAccount account;
    account.stream_bytes = static_cast<long>(stream.size());
    account.taken = static_cast<long>(rest.size());
    const auto* s = reinterpret_cast<const unsigned char*>(stream.data());
    const auto window = [](const unsigned char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> at_window;
    for (std::size_t p = 0; p + 8 <= stream.size(); ++p) at_window[window(s + p)].push_back(p);

    std::vector<int> covered(stream.size(), 0);
    std::array<long, 256> short_histogram{};
    for (const auto& list : takes) {
        long last_position = -1;
        for (const Take& take : list) {
            account.taken += static_cast<long>(take.size());
            if (take.size() < 8) {
                account.short_bytes += static_cast<long>(take.size());
                for (unsigned char byte : take) ++short_histogram[byte];
                continue;
            }
            std::vector<std::size_t> places;
            const auto found = at_window.find(window(take.data()));
            if (found != at_window.end())
                for (std::size_t p : found->second)
                    if (p + take.size() <= stream.size() && std::memcmp(s + p, take.data(), take.size()) == 0)
                        places.push_back(p);
            if (places.size() != 1) {
                ++account.unplaced;  // invented (no place) or not told apart (never for random blocks)
                continue;
            }
            if (static_cast<long>(places[0]) <= last_position) ++account.out_of_order;
            last_position = static_cast<long>(places[0]);
            for (std::size_t i = 0; i < take.size(); ++i) ++covered[places[0] + i];
        }
    }
    // The rest is the newest part of the stream.
    if (rest.size() <= stream.size()) {
        const std::size_t rest_from = stream.size() - rest.size();
        account.rest_is_newest = std::equal(rest.begin(), rest.end(), s + rest_from);
        for (std::size_t i = rest_from; i < stream.size(); ++i) ++covered[i];
    }
    std::array<long, 256> uncovered_histogram{};
    for (std::size_t p = 0; p < stream.size(); ++p) {
        if (covered[p] > 1) ++account.twice;
        if (covered[p] == 0) {
            ++account.uncovered;
            ++uncovered_histogram[s[p]];
        }
    }
    account.histograms_equal = uncovered_histogram == short_histogram;
    return account;
}

// Reconstruction of the pushed stream from the takes. The reference stream
// is the dump (one line per block, written just before the block's push),
// itself checked to be an interleaving of the devices' streams, each whole
// and in order. Every take consumed a contiguous run of that stream: takes
// of at least 8 bytes are located by content (the blocks are random, so a
// run of 8 bytes occurs once), shorter ones are accounted by count and byte
// values over the positions no long take covers. A byte delivered twice,
// invented, or lost makes the account fail.
TEST_F(Soak, SixteenThreadsDrawEveryByteExactlyOnce) {
    constexpr int kThreads = 16;
    constexpr long kFrames = 1400;  // per device: both streams together fit the pool, so none is overwritten
    dat_ = std::tmpfile();
    ASSERT_NE(dat_, nullptr);
    vnak_dat_fptr = dat_;
    std::vector<Config> configs = {device_config(1), device_config(2)};
    for (Config& config : configs) {
        // Paced so that the draws run while the frames arrive: unpaced, the
        // emulator sends 1400 frames in a few tens of milliseconds.
        config.rate = 8000;
        config.frame_limit = kFrames;
    }
    start_listed(configs);
    ASSERT_EQ(vnak_connect(), 2);

    std::atomic<bool> stop{false};
    std::atomic<long> taken_bytes{0};
    std::atomic<int> anomalies{0};
    std::vector<std::vector<Take>> takes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            while (!stop.load()) {
                Take take = draw_something(rng, anomalies);
                if (take.empty()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
                taken_bytes.fetch_add(static_cast<long>(take.size()));
                takes[static_cast<std::size_t>(t)].push_back(std::move(take));
            }
        });
    }
    const long total = 2 * kFrames * 32;
    const bool all_in = wait_until(
        [&] {
            return devices_[0]->sent_blocks().size() == static_cast<std::size_t>(kFrames) &&
                   devices_[1]->sent_blocks().size() == static_cast<std::size_t>(kFrames) &&
                   taken_bytes.load() + vnak_get_bytes_available() >= total;
        },
        30000);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(all_in) << "taken " << taken_bytes.load() << " + pooled " << vnak_get_bytes_available() << " of "
                        << total;
    const std::vector<unsigned char> rest = take_all();
    ASSERT_TRUE(returns_within([] { vnak_disconnect(); }));
    vnak_dat_fptr = nullptr;
    EXPECT_EQ(anomalies.load(), 0);

    // The reference stream: dump lines in push order.
    std::vector<std::string> pushed;
    for (const std::string& line : split_lines(stream_text(dat_))) {
        ASSERT_EQ(line.size(), 95u) << line;
        std::string block;
        for (std::size_t i = 0; i < 32; ++i)
            block.push_back(static_cast<char>(std::stoi(line.substr(3 * i, 2), nullptr, 16)));
        pushed.push_back(block);
    }
    const std::vector<std::string> streams[2] = {blocks_of(*devices_[0]), blocks_of(*devices_[1])};
    std::size_t next[2] = {0, 0};
    for (std::size_t k = 0; k < pushed.size(); ++k) {
        const bool of0 = next[0] < streams[0].size() && pushed[k] == streams[0][next[0]];
        const bool of1 = next[1] < streams[1].size() && pushed[k] == streams[1][next[1]];
        ASSERT_TRUE(of0 || of1) << "pushed block " << k << " is not the next block of either device";
        ++next[of0 ? 0 : 1];
    }
    ASSERT_EQ(next[0], static_cast<std::size_t>(kFrames));
    ASSERT_EQ(next[1], static_cast<std::size_t>(kFrames));
    std::string stream;
    for (const std::string& block : pushed) stream += block;
    ASSERT_EQ(static_cast<long>(stream.size()), total);

    // Every byte taken once: the takes and the rest together are the stream.
    std::size_t take_count = 0;
    for (const auto& list : takes) take_count += list.size();
    EXPECT_GT(take_count, 500u) << "too few draws to exercise the threads";
    EXPECT_EQ(taken_bytes.load() + static_cast<long>(rest.size()), total);
    const ByteAccount account = account_bytes(stream, takes, rest);
    EXPECT_TRUE(account.clean()) << account.describe();

    // The account is not blind: each kind of fault in the takes shows.
    const auto first_take = [&](bool long_one) -> std::pair<std::size_t, std::size_t> {
        for (std::size_t t = 0; t < takes.size(); ++t)
            for (std::size_t i = 0; i < takes[t].size(); ++i)
                if ((takes[t][i].size() >= 8) == long_one) return {t, i};
        return {takes.size(), 0};
    };
    const auto [long_t, long_i] = first_take(true);
    const auto [short_t, short_i] = first_take(false);
    ASSERT_LT(long_t, takes.size());
    ASSERT_LT(short_t, takes.size());
    const auto tampered = [&](const std::function<void(std::vector<std::vector<Take>>&)>& change) {
        std::vector<std::vector<Take>> copy = takes;
        change(copy);
        return account_bytes(stream, copy, rest);
    };
    EXPECT_FALSE(tampered([&](auto& c) { c[long_t].push_back(c[long_t][long_i]); }).clean()) << "long take twice";
    EXPECT_FALSE(tampered([&](auto& c) { c[short_t].push_back(c[short_t][short_i]); }).clean()) << "short take twice";
    EXPECT_FALSE(tampered([&](auto& c) { c[long_t][long_i][3] ^= 1; }).clean()) << "invented byte in a long take";
    EXPECT_FALSE(tampered([&](auto& c) { c[short_t][short_i][0] ^= 1; }).clean()) << "invented byte in a short take";
    EXPECT_FALSE(tampered([&](auto& c) { c[long_t].erase(c[long_t].begin() + static_cast<long>(long_i)); }).clean())
        << "lost take";
}

}  // namespace
}  // namespace e2e
