// Devices that come back by themselves, end to end. A device whose session
// re-key fails, that falls silent while streaming, that sends 50 invalid
// frames in a row, whose plaintext fails a health test, or that is unplugged
// and plugged in again (once, twenty times in a row, or into another listed
// port) is served again without the host doing anything, and a listed device
// plugged in after vnak_connect is served (up to the last slot), while a
// second device streams on; a port named in VORNAK_PORTS only after
// vnak_connect is not opened until the next one. Every block drawn is one the device sent intact,
// in the order sent, none twice, nothing of a session after its reset.
// Failed attempts back off; an unlisted device on a lost device's port is
// never served nor held (its port is closed between attempts), another
// listed one takes the slot; with the watching off
// (VORNAK_HOTPLUG=0) a device that comes back stays unserved. vnak_disconnect
// returns at once while a device recovers, and nothing is left over.
//
// The tests print how long the recoveries took: from the drawing of the last
// block before the fault (or the moment the port appeared) to the drawing of
// the first block of the device's next connection.
#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>

#include "e2e_support.h"
#include "vornak_status.h"

namespace e2e {
namespace {

using emulator::Config;
using Clock = std::chrono::steady_clock;

constexpr long kFramesBeforeFault = 40;     // past the startup hold (32 frames)
constexpr std::size_t kProbationBlocks = 2050;  // held back of each stream after a health failure
constexpr long kHealthFaultFrame = 2100;    // past the probation
constexpr const char* kReadTimeoutMs = "300";
constexpr auto kRecoveryBound = std::chrono::seconds(15);  // measured: 0.1 to 1.4 s, up to 6 s on overloaded cores
constexpr std::size_t kHealthy = 0;         // the device that streams on
constexpr std::size_t kFaulty = 1;          // the device that is lost and comes back

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One block drawn from the pool: whose it is and when the test drew it.
struct Drawn {
    int device;          // -1: sent by no device
    std::size_t index;   // in the device's sent blocks
    int session;
    bool faulty;
    Clock::time_point at;
};

// Draws everything the pool holds, again and again, and tells each block's
// origin from what the devices sent (looked up as the blocks come).
class Tracker {
public:
    explicit Tracker(std::vector<const emulator::Emulator*> devices) : devices_(std::move(devices)) {
        known_.assign(devices_.size(), 0);
    }

    void collect() {
        const std::vector<unsigned char> bytes = take_all();
        const Clock::time_point now = Clock::now();
        if (bytes.size() % 32 != 0) ADD_FAILURE() << "drawn bytes are not whole blocks";
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const std::string block(reinterpret_cast<const char*>(bytes.data() + at), 32);
            auto found = origin_.find(block);
            if (found == origin_.end()) {
                refresh();
                found = origin_.find(block);
            }
            if (found == origin_.end()) {
                drawn_.push_back(Drawn{-1, 0, 0, false, now});
                continue;
            }
            const Origin& o = found->second;
            drawn_.push_back(Drawn{o.device, o.index, o.session, o.faulty, now});
        }
    }
    // Collects until `done` holds; false after `timeout_ms`.
    bool until(const std::function<bool()>& done, int timeout_ms = 15000) {
        return wait_until(
            [&] {
                collect();
                return done();
            },
            timeout_ms);
    }

    const std::vector<Drawn>& drawn() const { return drawn_; }

    // Blocks of `device` drawn so far, in drawing order.
    std::vector<Drawn> of(std::size_t device) const {
        std::vector<Drawn> out;
        for (const Drawn& d : drawn_)
            if (d.device == static_cast<int>(device)) out.push_back(d);
        return out;
    }
    // Blocks of `device` drawn from sessions after its first drawn one.
    std::size_t later_sessions(std::size_t device) const {
        const std::vector<Drawn> mine = of(device);
        std::size_t count = 0;
        for (const Drawn& d : mine)
            if (d.session != mine.front().session) ++count;
        return count;
    }

    // Problems with the blocks drawn: foreign or faulty blocks, a device's
    // blocks out of order or twice, and blocks missing anywhere but at the
    // end of a session (what a reset cuts off) or, with `probation`, the
    // first `probation` blocks of a session (after a health failure). With
    // `whole`, the device's blocks must come without any gap at all, from
    // its first.
    std::vector<std::string> problems(const std::vector<bool>& whole, std::size_t probation = 0) const {
        std::vector<std::string> out;
        std::vector<std::vector<emulator::SentBlock>> sent;
        for (const auto* device : devices_) sent.push_back(device->sent_blocks());
        std::vector<long> last(devices_.size(), -1);
        for (std::size_t k = 0; k < drawn_.size(); ++k) {
            const Drawn& d = drawn_[k];
            const std::string where = "block " + std::to_string(k) + " drawn";
            if (d.device < 0) {
                out.push_back(where + " was sent by no device");
                continue;
            }
            const auto dev = static_cast<std::size_t>(d.device);
            if (d.faulty) out.push_back(where + " failed a health test (device " + std::to_string(dev) + ")");
            const long previous = last[dev];
            const long index = static_cast<long>(d.index);
            if (index <= previous) {
                out.push_back(where + " is block " + std::to_string(index) + " of device " + std::to_string(dev) +
                              ", after its block " + std::to_string(previous));
            } else if (index != previous + 1) {
                const auto session_start = [&](std::size_t i) {
                    return i == 0 || sent[dev][i].session != sent[dev][i - 1].session;
                };
                bool starts_session = session_start(d.index);
                if (probation > 0 && d.index >= probation) {
                    const std::size_t first = d.index - probation;
                    bool same = session_start(first);
                    for (std::size_t i = first + 1; same && i <= d.index; ++i) same = !session_start(i);
                    starts_session = starts_session || same;  // the probation's end
                }
                if (whole[dev] || !starts_session) {
                    out.push_back(where + " is block " + std::to_string(index) + " of device " +
                                  std::to_string(dev) + ": its blocks " + std::to_string(previous + 1) + ".." +
                                  std::to_string(index - 1) + " are missing");
                }
            }
            last[dev] = std::max(previous, index);
        }
        return out;
    }

private:
    struct Origin {
        int device;
        std::size_t index;
        int session;
        bool faulty;
    };
    void refresh() {
        for (std::size_t d = 0; d < devices_.size(); ++d) {
            const std::vector<emulator::SentBlock> sent = devices_[d]->sent_blocks();
            for (std::size_t i = known_[d]; i < sent.size(); ++i) {
                origin_.emplace(std::string(reinterpret_cast<const char*>(sent[i].plaintext), 32),
                                Origin{static_cast<int>(d), i, sent[i].session, sent[i].faulty});
            }
            known_[d] = std::max(known_[d], sent.size());
        }
    }

    std::vector<const emulator::Emulator*> devices_;
    std::vector<std::size_t> known_;
    std::map<std::string, Origin> origin_;
    std::vector<Drawn> drawn_;
};

// A change of session in a device's drawn blocks (a recovery, or a re-key
// the device asked for): the session before it and the one after.
struct SessionChange {
    std::size_t before;        // blocks of the earlier session drawn
    std::size_t healthy_in_between;  // the other device's blocks drawn in between
    Clock::duration time;      // last block before to first block after, as drawn
    bool other_served_before;  // the other device's blocks were drawn before it
};

// The changes of session of `device`, in order.
std::vector<SessionChange> session_changes(const Tracker& tracker, std::size_t device, std::size_t other) {
    std::vector<SessionChange> out;
    const std::vector<Drawn>& all = tracker.drawn();
    long last_own = -1;         // position in `all` of the device's last block
    std::size_t in_session = 0;
    std::size_t other_since = 0;
    std::size_t other_all = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Drawn& d = all[k];
        if (d.device == static_cast<int>(other)) {
            ++other_since;
            ++other_all;
            continue;
        }
        if (d.device != static_cast<int>(device)) continue;
        if (last_own >= 0 && all[static_cast<std::size_t>(last_own)].session != d.session) {
            out.push_back(SessionChange{in_session, other_since, d.at - all[static_cast<std::size_t>(last_own)].at,
                                        other_all > other_since});
            in_session = 0;
        }
        ++in_session;
        other_since = 0;
        last_own = static_cast<long>(k);
    }
    return out;
}

std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += problem + "\n";
    return text;
}

class Recovery : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        setenv("VORNAK_READ_TIMEOUT_MS", kReadTimeoutMs, 1);
        // A sanitizer's runtime starts a thread of its own with the first
        // thread of the process: let it do so before counting.
        std::thread([] {}).join();
        fds_before_ = count_entries("/proc/self/fd");
        tasks_before_ = count_entries("/proc/self/task");
    }

    // The status of the slot serving `port`; false when no slot does.
    static bool status_of(const std::string& port, vnak_device_status& status) {
        for (int i = 0; i < vnak_get_device_count(); ++i) {
            status = vnak_device_status{};
            status.size = sizeof status;
            if (vnak_get_device_status(i, &status) == 1 && port == status.port_name) return true;
        }
        return false;
    }
    // True when lines whose message begins with the messages appear under
    // the port, in this order.
    bool lines_begin_in_order(const std::string& port, const std::vector<std::string>& messages) {
        const std::string text = log_text();
        std::size_t at = 0;
        for (const std::string& message : messages) {
            for (;;) {
                at = text.find(port + ": " + message, at);
                if (at == std::string::npos) return false;
                if (at >= 2 && text.compare(at - 2, 2, "- ") == 0) break;  // after the time stamp
                ++at;
            }
            ++at;
        }
        return true;
    }
    bool has_line_beginning(const std::string& port, const std::string& message) {
        return lines_begin_in_order(port, {message});
    }
    // Disconnects (it must return), stops the devices and checks that the
    // library left no descriptor or thread behind.
    void disconnect_and_check_leftovers() {
        const auto start = Clock::now();
        ASSERT_TRUE(returns_within([] { vnak_disconnect(); }, std::chrono::seconds(10))) << "vnak_disconnect blocked";
        disconnect_time_ = Clock::now() - start;
        for (auto& device : devices_) device->stop();
        EXPECT_EQ(count_entries("/proc/self/fd"), fds_before_) << "descriptors left over";
        EXPECT_EQ(count_entries("/proc/self/task"), tasks_before_) << "threads left over";
    }

    int fds_before_ = 0;
    int tasks_before_ = 0;
    Clock::duration disconnect_time_{};
};

// ---- A fault of one device, a second device streaming on -------------------

struct FaultCase {
    const char* name;
    std::function<void(Config&)> fault;
    std::vector<std::string> messages;  // lines under the faulty port begin so, in this order
    std::size_t before;                 // its blocks drawn before the fault
    bool hot_add;                       // it is absent at connect and appears later
    bool health;                        // the fault repeats in every connection (health test failures)
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Recovers : public Recovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Recovers, ServingResumesWithTheDevicesBlocksOnly) {
    const FaultCase& c = GetParam();
    Config healthy = device_config(1);
    healthy.rate = 500.0;
    Config faulty = device_config(2);
    faulty.rate = 500.0;
    c.fault(faulty);
    start_listed({healthy, faulty});
    const std::string port = devices_[kFaulty]->port_name();
    const auto started = Clock::now();
    Tracker tracker(all_devices());

    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); })) << "vnak_connect blocked";
    ASSERT_EQ(connected, c.hot_add ? 1 : 2) << log_text();

    // Served again, well past the startup hold of its next connection.
    const bool resumed = tracker.until([&] {
        if (c.hot_add) return tracker.of(kFaulty).size() >= 64;
        return tracker.later_sessions(kFaulty) >= 64;
    });
    vnak_device_status status{};
    const bool has_slot = status_of(port, status);
    disconnect_and_check_leftovers();
    tracker.collect();  // what is left in the pool
    ASSERT_TRUE(resumed) << "not served again:\n" << log_text();

    EXPECT_TRUE(lines_begin_in_order(port, c.messages)) << log_text();
    EXPECT_FALSE(has_line_beginning(port, "Missing Entropy frames")) << log_text();
    const std::vector<std::string> problems = tracker.problems({true, false}, c.health ? kProbationBlocks : 0);
    EXPECT_TRUE(problems.empty()) << joined(problems);

    ASSERT_TRUE(has_slot);
    Clock::duration recovery{};
    std::size_t healthy_in_between = 0;
    if (c.hot_add) {
        EXPECT_EQ(status.recoveries, 0);
        EXPECT_EQ(status.state, VNAK_DEVICE_SERVING);
        const std::vector<Drawn> mine = tracker.of(kFaulty);
        recovery = mine.front().at - (started + std::chrono::milliseconds(faulty.appear_after_ms));
        for (const Drawn& d : tracker.drawn()) {
            if (d.device == static_cast<int>(kFaulty)) break;
            if (d.device == static_cast<int>(kHealthy)) ++healthy_in_between;
        }
        EXPECT_EQ(mine.front().index, 0u) << "its first block is the first it sent";
    } else {
        const std::vector<SessionChange> done = session_changes(tracker, kFaulty, kHealthy);
        ASSERT_GE(done.size(), 1u);
        EXPECT_EQ(done[0].before, c.before) << "blocks of the first connection";
        EXPECT_EQ(tracker.of(kFaulty).front().index, 0u);
        recovery = done[0].time;
        healthy_in_between = done[0].healthy_in_between;
        if (c.health) {
            EXPECT_GE(status.recoveries, 1);
        } else {
            EXPECT_EQ(status.recoveries, 1);
            EXPECT_EQ(status.state, VNAK_DEVICE_SERVING);
            EXPECT_EQ(count_lines(port, "Device recovered"), 1);
        }
    }
    std::printf("[ recovery ] %s: served again after %.3f s; the other device delivered %zu blocks meanwhile; "
                "disconnect took %.3f s\n",
                c.name, seconds(recovery), healthy_in_between, seconds(disconnect_time_));
    EXPECT_LT(recovery, kRecoveryBound);
    // The other device went on delivering throughout (how much depends on
    // the machine's load, so any block counts).
    EXPECT_GE(healthy_in_between, 1u);
    EXPECT_EQ(count_lines(devices_[kHealthy]->port_name(), "Invalid frame structure or MAC"), 0);
    EXPECT_FALSE(has_line_beginning(devices_[kHealthy]->port_name(), "Recovering device")) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recovers,
    ::testing::Values(
        FaultCase{"failed_session_rekey",
                  [](Config& c) {
                      c.rekey_request_at = kFramesBeforeFault;  // asks for a re-key...
                      c.ignore_k_once = true;                   // ...and leaves its "K" unanswered
                  },
                  {"No frame within the read time limit", "Failed to retrieve Session Re-key Frame",
                   "Recovering device: session re-key failed", "Device recovered"},
                  kFramesBeforeFault, false, false},
        FaultCase{"silence", [](Config& c) { c.silent_after = kFramesBeforeFault; },
                  {"Recovering device: no frame for ", "Device recovered"}, kFramesBeforeFault, false, false},
        FaultCase{"invalid_frames", [](Config& c) { c.bad_tags_after = kFramesBeforeFault; },
                  {"Invalid frame structure or MAC", "Recovering device: 50 invalid frames in a row",
                   "Device recovered"},
                  kFramesBeforeFault, false, false},
        // After a health failure a stream is served only past its probation:
        // the repeated block comes late enough to leave some served.
        FaultCase{"health_failure",
                  [](Config& c) {
                      c.repeat_block_at = kHealthFaultFrame;  // in every connection
                      c.rate = 5000.0;
                  },
                  {"Health test failed: repeated block", "Recovering device: health test failed",
                   "Device recovered"},
                  kHealthFaultFrame - 1, false, true},
        FaultCase{"replug",
                  [](Config& c) {
                      c.replug_at = kFramesBeforeFault;
                      c.replug_gap_ms = 200;
                  },
                  {"Recovering device: port failed", "Device recovered"}, kFramesBeforeFault, false, false},
        FaultCase{"hot_add", [](Config& c) { c.appear_after_ms = 500; }, {}, 0, true, false}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

// ---- Twenty replugs in a row ------------------------------------------------

TEST_F(Recovery, TwentyReplugsInARow) {
    constexpr int kReplugs = 20;
    Config healthy = device_config(1);
    healthy.rate = 100.0;
    Config faulty = device_config(2);
    faulty.rate = 500.0;
    faulty.replug_at = kFramesBeforeFault;
    faulty.replug_gap_ms = 100;
    faulty.replug_times = kReplugs;
    start_listed({healthy, faulty});
    const std::string port = devices_[kFaulty]->port_name();
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 2) << log_text();

    // Each replug is found as its port is announced (or by the next scan).
    const bool all_back = tracker.until(
        [&] {
            return devices_[kFaulty]->replugs() >= kReplugs &&
                   session_changes(tracker, kFaulty, kHealthy).size() >= static_cast<std::size_t>(kReplugs) &&
                   tracker.later_sessions(kFaulty) >= static_cast<std::size_t>(kReplugs) * kFramesBeforeFault + 64;
        },
        kReplugs * static_cast<int>(std::chrono::milliseconds(kRecoveryBound).count()));
    vnak_device_status status{};
    const bool has_slot = status_of(port, status);
    disconnect_and_check_leftovers();
    tracker.collect();
    ASSERT_TRUE(all_back) << devices_[kFaulty]->replugs() << " replugs, "
                          << session_changes(tracker, kFaulty, kHealthy).size() << " changes of session\n"
                          << log_text();

    const std::vector<std::string> problems = tracker.problems({true, false});
    EXPECT_TRUE(problems.empty()) << joined(problems);
    ASSERT_TRUE(has_slot);
    EXPECT_EQ(status.recoveries, kReplugs);
    EXPECT_EQ(count_lines(port, "Recovering device: port failed"), kReplugs);
    EXPECT_EQ(count_lines(port, "Device recovered"), kReplugs);
    EXPECT_EQ(count_lines(port, "Invalid frame structure or MAC"), 0);

    const std::vector<SessionChange> done = session_changes(tracker, kFaulty, kHealthy);
    ASSERT_EQ(done.size(), static_cast<std::size_t>(kReplugs));
    std::vector<double> times;
    int while_other_served = 0;
    for (std::size_t r = 0; r < done.size(); ++r) {
        EXPECT_EQ(done[r].before, static_cast<std::size_t>(kFramesBeforeFault)) << "connection " << r;
        // Once the other device is served (past its startup test, which
        // on a loaded machine may end only after the first replugs), it is
        // served on while this one is away; how many of its blocks that
        // makes depends on the load.
        if (done[r].other_served_before) {
            ++while_other_served;
            EXPECT_GE(done[r].healthy_in_between, 1u) << "replug " << r;
        }
        EXPECT_LT(done[r].time, kRecoveryBound) << "replug " << r;
        times.push_back(seconds(done[r].time));
    }
    EXPECT_GT(while_other_served, 0) << "no replug while the other device was served";
    std::sort(times.begin(), times.end());
    std::printf("[ recovery ] %d replugs: served again after %.3f s (fastest), %.3f s (median), %.3f s (slowest)\n",
                kReplugs, times.front(), times[times.size() / 2], times.back());
}

// ---- Hot-add with no device at connect ----------------------------------------

// vnak_connect finds nothing and says so (0), yet the loop stays to watch:
// the listed device plugged in afterwards is served.
TEST_F(Recovery, HotAddAfterAConnectThatFoundNothing) {
    Config late = device_config(1);
    late.rate = 500.0;
    late.appear_after_ms = 500;
    start_listed({late});
    const auto started = Clock::now();
    Tracker tracker(all_devices());
    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); }));
    EXPECT_EQ(connected, 0);
    ASSERT_TRUE(tracker.until([&] { return tracker.of(0).size() >= 64; })) << log_text();
    const Clock::duration served_after =
        tracker.of(0).front().at - (started + std::chrono::milliseconds(late.appear_after_ms));
    disconnect_and_check_leftovers();
    tracker.collect();
    std::printf("[ recovery ] hot_add_alone: served after %.3f s\n", seconds(served_after));
    EXPECT_LT(served_after, kRecoveryBound);
    const std::vector<std::string> problems = tracker.problems({true});
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The port list is the one VORNAK_PORTS held at vnak_connect: a listed
// device on a port named only later (the host changing the variable while
// the loop watches) is not opened until the next vnak_connect.
TEST_F(Recovery, PortListIsTheOneReadAtConnect) {
    Config first = device_config(1);
    Config second = device_config(2);
    start_listed({first, second});
    setenv("VORNAK_PORTS", devices_[0]->port_name().c_str(), 1);
    ASSERT_EQ(vnak_connect(), 1) << log_text();
    list_ports();  // both ports, for the loop's scans from now on if it read them
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two scans and more
    EXPECT_EQ(devices_[1]->resets(), 0) << "the loop read the changed list";
    EXPECT_EQ(vnak_get_device_count(), 1);
    EXPECT_TRUE(port_is_free(devices_[1]->port_name()));
    ASSERT_EQ(vnak_connect(), 2) << log_text();  // a new connect reads it anew
}

// A port name of the test's own, "shm/vtXXX": a symbolic link in /dev/shm
// that the test points at a pty, and re-points as a user moving a plug.
class OwnPortName {
public:
    OwnPortName() {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device source;
        for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
            std::string path = "/dev/shm/vt";
            for (int i = 0; i < 3; ++i) path += kChars[source() % 36];
            if (symlink("/dev/shm/.vornak-unplugged/none", path.c_str()) == 0) path_ = path;
        }
    }
    ~OwnPortName() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    OwnPortName(const OwnPortName&) = delete;
    OwnPortName& operator=(const OwnPortName&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string port_name() const { return path_.substr(5); }
    // Points the name at the port `target` (relative to /dev) in one step.
    bool point(const std::string& target) {
        const std::string temporary = path_ + ".new";
        unlink(temporary.c_str());
        if (symlink(("/dev/" + target).c_str(), temporary.c_str()) != 0) return false;
        return rename(temporary.c_str(), path_.c_str()) == 0;
    }

private:
    std::string path_;
};

// ---- Hot-add up to the last slot -------------------------------------------

// Nineteen devices at connect; two more ports appear later. The first fills
// the twentieth slot and is served; the other, plugged in once that slot is
// taken, is not even opened.
TEST_F(Recovery, HotAddFillsTheLastSlotOnly) {
    // Nothing here goes silent: a read limit that a loaded machine cannot
    // miss, so that no listed device loses its slot to a slow re-key and
    // frees it for the unlisted one.
    setenv("VORNAK_READ_TIMEOUT_MS", "10000", 1);
    std::vector<Config> configs;
    std::string list;
    for (int d = 0; d < 20; ++d) {
        configs.push_back(device_config(d + 1));
        configs.back().rate = d == 19 ? 500.0 : 50.0;
        list += key_list_line(configs.back());
    }
    configs[19].appear_after_ms = 300;
    configs.push_back(device_config(30));  // unlisted: a handshake with it would fail
    for (const Config& config : configs) start_device(config);
    write_key_list(list);
    // The unlisted device's port exists from the start but is named in the
    // list only through a name of the test's own, pointed at it later.
    OwnPortName extra_name;
    ASSERT_TRUE(extra_name.ok());
    std::string ports;
    for (std::size_t d = 0; d < 20; ++d) ports += devices_[d]->port_name() + ";";
    setenv("VORNAK_PORTS", (ports + extra_name.port_name()).c_str(), 1);
    Tracker tracker(all_devices());
    int connected = -1;
    ASSERT_TRUE(returns_within([&] { connected = vnak_connect(); }));
    EXPECT_EQ(connected, 19) << "the count at the return of vnak_connect";

    ASSERT_TRUE(tracker.until([&] { return tracker.of(19).size() >= 64; })) << log_text();
    // Every slot is taken: now the unlisted device appears, for two scans
    // and more.
    emulator::Emulator& last = *devices_[20];
    ASSERT_TRUE(extra_name.point(last.port_name()));
    const auto plugged_at = Clock::now();
    ASSERT_TRUE(tracker.until([&] { return Clock::now() - plugged_at > std::chrono::milliseconds(2100); }));
    const int slots = vnak_get_device_count();
    EXPECT_EQ(last.resets(), 0);
    EXPECT_TRUE(port_is_free(last.port_name()));
    disconnect_and_check_leftovers();
    tracker.collect();
    EXPECT_EQ(slots, 20);
    // The name is reported once, as missing at connect; nothing else of it.
    EXPECT_EQ(count_lines(extra_name.port_name(), "Port not opened: No such file or directory"), 1) << log_text();
    const std::string text = log_text();
    std::size_t mentions = 0;
    for (std::size_t at = text.find(extra_name.port_name()); at != std::string::npos;
         at = text.find(extra_name.port_name(), at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << text;
    EXPECT_EQ(log_text().find(last.port_name()), std::string::npos) << log_text();
    const std::vector<std::string> problems = tracker.problems(std::vector<bool>(21, true));
    EXPECT_TRUE(problems.empty()) << joined(problems);
    for (std::size_t d = 0; d < 19; ++d) EXPECT_GE(tracker.of(d).size(), 32u) << "device " << d << " not served";
}

// ---- Another listed device on the lost device's port ----------------------

// The device on a port hangs up for good and another listed device is
// plugged in under the same name: the slot takes the new device (its serial,
// its keys), and no block of the first one follows.
TEST_F(Recovery, AnotherListedDeviceOnTheSamePortTakesTheSlot) {
    Config healthy = device_config(1);
    healthy.rate = 500.0;
    Config first = device_config(2);
    first.rate = 500.0;
    first.hangup_at = emulator::Step::streaming;
    first.step_frames = kFramesBeforeFault;
    Config second = device_config(3);
    second.rate = 500.0;
    start_device(healthy);
    start_device(first);
    start_device(second);
    write_key_list(key_list_line(healthy) + key_list_line(first) + key_list_line(second));
    OwnPortName name;
    ASSERT_TRUE(name.ok());
    ASSERT_TRUE(name.point(devices_[1]->port_name()));
    const std::string port = name.port_name();
    setenv("VORNAK_PORTS", (devices_[0]->port_name() + ";" + port).c_str(), 1);
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    vnak_device_status before{};
    ASSERT_TRUE(status_of(port, before));
    // The open port stays the first device's; the next opening of the name
    // finds the second one.
    ASSERT_TRUE(name.point(devices_[2]->port_name()));

    const bool taken = tracker.until([&] { return tracker.of(2).size() >= 64; });
    vnak_device_status after{};
    const bool has_slot = status_of(port, after);
    const int slots = vnak_get_device_count();
    disconnect_and_check_leftovers();
    tracker.collect();
    ASSERT_TRUE(taken) << log_text();

    EXPECT_TRUE(lines_begin_in_order(port, {"Recovering device: port failed", "Device recovered"})) << log_text();
    ASSERT_TRUE(has_slot);
    EXPECT_EQ(slots, 2);
    EXPECT_NE(std::string(before.serial_text), std::string(after.serial_text));
    EXPECT_EQ(std::string(after.serial_text), base64(second.serial, 12).substr(0, 16));
    EXPECT_EQ(after.state, VNAK_DEVICE_SERVING);
    EXPECT_EQ(devices_[2]->session_rekeys(), 1);  // connected with its own keys

    const std::vector<std::string> problems = tracker.problems({true, true, true});
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(tracker.of(1).size(), static_cast<std::size_t>(kFramesBeforeFault));
    // Nothing of the first device once the second one is served.
    const std::vector<Drawn>& all = tracker.drawn();
    std::size_t first_of_second = 0;
    while (first_of_second < all.size() && all[first_of_second].device != 2) ++first_of_second;
    for (std::size_t k = first_of_second; k < all.size(); ++k) EXPECT_NE(all[k].device, 1) << "block " << k;
}

// A device unplugged and plugged into another listed port: it is served
// there, and the slot it had on the first port is given up (one slot per
// device).
TEST_F(Recovery, DevicePluggedIntoAnotherPortMovesItsSlot) {
    Config healthy = device_config(1);
    healthy.rate = 500.0;
    Config moving = device_config(2);
    moving.rate = 500.0;
    moving.replug_at = kFramesBeforeFault;
    moving.replug_gap_ms = 200;
    start_device(healthy);
    start_device(moving);
    write_key_list(key_list_line(healthy) + key_list_line(moving));
    OwnPortName first_port;
    OwnPortName second_port;  // leads nowhere at connect
    ASSERT_TRUE(first_port.ok() && second_port.ok());
    ASSERT_TRUE(first_port.point(devices_[1]->port_name()));
    setenv("VORNAK_PORTS",
           (devices_[0]->port_name() + ";" + first_port.port_name() + ";" + second_port.port_name()).c_str(), 1);
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    // From now on the device is reached under the second name only.
    ASSERT_TRUE(second_port.point(devices_[1]->port_name()));
    ASSERT_TRUE(first_port.point("shm/.vornak-unplugged/none"));

    const bool moved = tracker.until([&] { return tracker.later_sessions(1) >= 64; });
    vnak_device_status status{};
    const bool on_second = status_of(second_port.port_name(), status);
    vnak_device_status stale{};
    const bool on_first = status_of(first_port.port_name(), stale);
    const int slots = vnak_get_device_count();
    disconnect_and_check_leftovers();
    tracker.collect();
    ASSERT_TRUE(moved) << log_text();

    EXPECT_TRUE(has_line_beginning(first_port.port_name(), "Recovering device: port failed")) << log_text();
    EXPECT_TRUE(on_second);
    EXPECT_EQ(std::string(status.serial_text), base64(moving.serial, 12).substr(0, 16));
    EXPECT_FALSE(on_first) << "the slot on the first port is given up";
    EXPECT_EQ(slots, 2);
    const std::vector<std::string> problems = tracker.problems({true, false});
    EXPECT_TRUE(problems.empty()) << joined(problems);
    const std::vector<SessionChange> changes = session_changes(tracker, 1, 0);
    ASSERT_GE(changes.size(), 1u);
    EXPECT_EQ(changes[0].before, static_cast<std::size_t>(kFramesBeforeFault));
    EXPECT_GE(changes[0].healthy_in_between, 1u) << "the other device went on delivering";
    std::printf("[ recovery ] moved to another port: served again after %.3f s\n", seconds(changes[0].time));
    EXPECT_LT(changes[0].time, kRecoveryBound);
}

// ---- Failed recoveries back off ----------------------------------------------

// The device on a port hangs up for good and an unlisted one is plugged in
// under the name: every attempt to connect it fails, the attempts coming
// 1 s, then 2 s apart, and none of its bytes is used; between the attempts
// its port is closed (the slot looks for its own device). Once it is unplugged
// and a listed device plugged in instead, that one is served.
TEST_F(Recovery, FailedRecoveriesBackOff) {
    Config first = device_config(2);
    first.rate = 500.0;
    first.hangup_at = emulator::Step::streaming;
    first.step_frames = kFramesBeforeFault;
    Config stranger = device_config(30);  // not in the key list
    Config listed = device_config(3);
    listed.rate = 500.0;
    start_device(first);
    emulator::Emulator& unlisted = start_device(stranger);
    start_device(listed);
    write_key_list(key_list_line(first) + key_list_line(listed));
    OwnPortName name;
    ASSERT_TRUE(name.ok());
    ASSERT_TRUE(name.point(devices_[0]->port_name()));
    const std::string port = name.port_name();
    setenv("VORNAK_PORTS", port.c_str(), 1);
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 1) << log_text();
    ASSERT_TRUE(name.point(unlisted.port_name()));

    // Each attempt begins with a reset of the device on the port.
    std::vector<Clock::time_point> attempts;
    const bool tried = tracker.until([&] {
        while (static_cast<int>(attempts.size()) < unlisted.resets()) attempts.push_back(Clock::now());
        return attempts.size() >= 3 &&
               count_lines(port, "Unable to match Serial Number Frame to listed devices") >= 3;
    });
    ASSERT_TRUE(tried) << attempts.size() << " attempts\n" << log_text();
    // The next attempt is 4 s away: the port is let go at once.
    EXPECT_TRUE(wait_until([&] { return port_is_free(port); }, 1500)) << "the stranger's port is held";
    vnak_device_status waiting{};
    ASSERT_TRUE(status_of(port, waiting)) << "the slot is kept";
    EXPECT_EQ(waiting.state, VNAK_DEVICE_RECOVERING);
    const double first_gap = seconds(attempts[1] - attempts[0]);
    const double second_gap = seconds(attempts[2] - attempts[1]);
    std::printf("[ recovery ] failed attempts %.3f s, then %.3f s apart\n", first_gap, second_gap);
    EXPECT_GE(first_gap, 0.9);
    EXPECT_LT(first_gap, 1.0 + 3.0);
    EXPECT_GE(second_gap, 1.8);
    EXPECT_LT(second_gap, 2.0 + 3.0);

    // The unlisted device goes, the listed one comes.
    ASSERT_TRUE(name.point(devices_[2]->port_name()));
    unlisted.stop();
    const bool served = tracker.until([&] { return tracker.of(2).size() >= 64; });
    vnak_device_status after{};
    const bool has_slot = status_of(port, after);
    disconnect_and_check_leftovers();
    tracker.collect();
    ASSERT_TRUE(served) << log_text();
    ASSERT_TRUE(has_slot);
    EXPECT_EQ(after.state, VNAK_DEVICE_SERVING);
    EXPECT_EQ(after.recoveries, 1);
    EXPECT_EQ(count_lines(port, "Device recovered"), 1);
    EXPECT_EQ(unlisted.commands().size(), 0u) << "no handshake with an unlisted device";
    const std::vector<std::string> problems = tracker.problems({true, true, true});
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(tracker.of(0).size(), static_cast<std::size_t>(kFramesBeforeFault));
    EXPECT_EQ(tracker.of(1).size(), 0u);
}

// ---- Nobody watching ---------------------------------------------------------

TEST_F(Recovery, WithoutWatchingADeviceThatComesBackStaysUnserved) {
    setenv("VORNAK_HOTPLUG", "0", 1);
    Config healthy = device_config(1);
    healthy.rate = 250.0;
    Config faulty = device_config(2);
    faulty.rate = 500.0;
    faulty.replug_at = kFramesBeforeFault;
    faulty.replug_gap_ms = 100;
    start_listed({healthy, faulty});
    emulator::Emulator& device = *devices_[kFaulty];
    const std::string port = device.port_name();
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 2) << log_text();

    ASSERT_TRUE(tracker.until([&] { return device.replugs() >= 1; })) << log_text();
    const int resets_when_back = device.resets();
    const std::size_t commands_when_back = device.commands().size();
    // Well over two scan intervals with the device back under its name.
    const auto back_at = Clock::now();
    ASSERT_TRUE(tracker.until([&] { return Clock::now() - back_at > std::chrono::milliseconds(2500); }));
    const int slots = vnak_get_device_count();
    vnak_device_status status{};
    const bool has_slot = status_of(port, status);
    disconnect_and_check_leftovers();
    tracker.collect();

    EXPECT_EQ(count_lines(port, "Port failed; device no longer served"), 1) << log_text();
    EXPECT_FALSE(has_line_beginning(port, "Recovering device")) << log_text();
    EXPECT_FALSE(has_slot) << "its slot is given up";
    EXPECT_EQ(slots, 1);
    EXPECT_EQ(device.resets(), resets_when_back) << "the library reset the device again";
    EXPECT_EQ(device.commands().size(), commands_when_back);

    const std::vector<std::string> problems = tracker.problems({true, false});
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(tracker.of(kFaulty).size(), static_cast<std::size_t>(kFramesBeforeFault));
    EXPECT_EQ(tracker.later_sessions(kFaulty), 0u);
    // The other device delivers on after the loss.
    const std::vector<Drawn>& all = tracker.drawn();
    std::size_t after_loss = 0;
    for (std::size_t k = all.size(); k-- > 0 && all[k].device != static_cast<int>(kFaulty);)
        if (all[k].device == static_cast<int>(kHealthy)) ++after_loss;
    EXPECT_GE(after_loss, 10u);
}

// ---- Disconnect while a device recovers --------------------------------------

struct DisconnectCase {
    const char* name;
    std::function<void(Config&)> fault;
    const char* recovering;  // the line under the faulty port that starts the recovery
    bool long_wait;          // the recovery waits far longer than the bound below
};
void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.name; }

class DisconnectWhileRecovering : public Recovery, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectWhileRecovering, ReturnsAndLeavesNothing) {
    const DisconnectCase& c = GetParam();
    Config healthy = device_config(1);
    Config faulty = device_config(2);
    c.fault(faulty);
    start_listed({healthy, faulty});
    const std::string port = devices_[kFaulty]->port_name();
    Tracker tracker(all_devices());
    ASSERT_EQ(vnak_connect(), 2) << log_text();
    ASSERT_TRUE(tracker.until([&] { return has_line_beginning(port, c.recovering); })) << log_text();
    vnak_device_status status{};
    ASSERT_TRUE(status_of(port, status)) << "the recovering device keeps its slot";
    disconnect_and_check_leftovers();
    std::printf("[ recovery ] %s: vnak_disconnect during the recovery took %.3f s\n", c.name,
                seconds(disconnect_time_));
    // Immediate: a wake-up, not the end of any wait of the device (a
    // replug gap of 8 s here).
    EXPECT_LT(disconnect_time_, std::chrono::seconds(3));
    if (c.long_wait) {
        EXPECT_FALSE(has_line_beginning(port, "Device recovered"));
    }
    tracker.collect();
    const std::vector<std::string> problems = tracker.problems({true, false});
    EXPECT_TRUE(problems.empty()) << joined(problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectWhileRecovering,
    ::testing::Values(DisconnectCase{"unplugged",
                                     [](Config& c) {
                                         c.replug_at = kFramesBeforeFault;
                                         c.replug_gap_ms = 8000;
                                     },
                                     "Recovering device: port failed", true},
                      DisconnectCase{"after_failed_session_rekey",
                                     [](Config& c) {
                                         c.rekey_request_at = kFramesBeforeFault;
                                         c.ignore_k_once = true;
                                     },
                                     "Recovering device: session re-key failed", false},
                      DisconnectCase{"after_silence", [](Config& c) { c.silent_after = kFramesBeforeFault; },
                                     "Recovering device: no frame for ", false}),
    [](const ::testing::TestParamInfo<DisconnectCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e
