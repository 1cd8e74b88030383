// Hot-plug by announcements, against emulated devices on ptys, with the
// static core's test hooks: the scan's interval raised so far that only an
// announcement can explain a port being tried, or announcements switched off
// so that only the scan runs. An observer records every try of a port (from
// the scan, from an announcement, or a retry of an announced port) and what
// it came to.
//
// - A listed port that appears after vnak_connect (a symbolic link created
//   in /dev/shm) is tried on its announcement and served; no scan ran.
// - A device that is replugged (the emulator re-points its stable name) is
//   served again on the announcement.
// - A port that appears but cannot be opened yet is retried for 1 s.
// - A listed port that does not exist is tried at every scan: no backoff.
// - A port whose device answers wrongly backs off 1 s, then 2 s; when the
//   port vanishes, the backoff goes with it and the device plugged in next
//   is tried at once.
// - Without a list, an announced port is tried only when enumeration lists
//   it as a device of the family; a rescan tries them all.
// - The kernel's uevents are read as they are written (add and remove of a
//   tty), and nothing else is taken for one.
#include <cstdio>
#include <mutex>
#include <random>

#include "../e2e/e2e_rig.h"
#include "host/hotplug.h"
#include "library_hooks.h"
#include "platform/posix/posix_platform.h"

namespace e2e {
namespace {

constexpr int kNeverMs = 3600 * 1000;  // a scan interval no test outlives
constexpr int kFastScanMs = 20;

struct Try {
    std::string name;
    PortTry result;
    TrySource source;
    std::int64_t at_ms;
};

std::mutex g_tries_mutex;
std::vector<Try> g_tries;

void observe(const char* name, PortTry result, TrySource source, std::int64_t now) {
    std::lock_guard<std::mutex> guard(g_tries_mutex);
    g_tries.push_back(Try{name, result, source, now});
}

std::vector<Try> tries_of(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_tries_mutex);
    std::vector<Try> out;
    for (const Try& t : g_tries)
        if (t.name == name) out.push_back(t);
    return out;
}

std::size_t count(const std::vector<Try>& tries, PortTry result, TrySource source) {
    std::size_t n = 0;
    for (const Try& t : tries) n += t.result == result && t.source == source ? 1 : 0;
    return n;
}

std::size_t count_source(const std::vector<Try>& tries, TrySource source) {
    std::size_t n = 0;
    for (const Try& t : tries) n += t.source == source ? 1 : 0;
    return n;
}

class Hotplug : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        std::lock_guard<std::mutex> guard(g_tries_mutex);
        g_tries.clear();
    }
    void TearDown() override {
        Rig::TearDown();
        platform::set_enumeration_hook(nullptr);
        hotplug_set_test_hooks(HotplugTestHooks{});
        for (const std::string& link : links_) unlink(("/dev/" + link).c_str());
    }

    static void hooks(bool announcements_off, int scan_interval_ms) {
        hotplug_set_test_hooks(HotplugTestHooks{announcements_off, scan_interval_ms, observe});
    }

    // A free name "shm/vtXXX" for a link of the test's own; nothing there yet.
    std::string reserve_link() {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device source;
        for (;;) {
            std::string name = "shm/vt";
            for (int i = 0; i < 3; ++i) name += kChars[source() % 36];
            if (access(("/dev/" + name).c_str(), F_OK) != 0 && errno == ENOENT) {
                links_.push_back(name);
                return name;
            }
        }
    }
    // Points the link at the device's pty, replacing what was there at once.
    static void point(const std::string& link, const emulator::Emulator& device) {
        const std::string path = "/dev/" + link;
        const std::string temporary = path + ".new";
        unlink(temporary.c_str());
        ASSERT_EQ(symlink(("/dev/" + device.port_name()).c_str(), temporary.c_str()), 0);
        ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
    }

    // Draws until a block of `device` from its session `session` or later
    // has been drawn.
    bool drawn_from(const emulator::Emulator& device, int session) {
        return wait_collecting([&] {
            const std::vector<unsigned char> bytes(collected_);
            for (const emulator::SentBlock& sent : device.sent_blocks()) {
                if (sent.session < session) continue;
                for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32)
                    if (std::memcmp(bytes.data() + at, sent.plaintext, 32) == 0) return true;
            }
            return false;
        });
    }

    std::vector<std::string> links_;
};

// Only the announcement can have brought the late port up: the scan would
// not run for an hour.
TEST_F(Hotplug, ListedPortThatAppearsLateIsServedOnItsAnnouncement) {
    hooks(false, kNeverMs);
    emulator::Emulator& device = start_device(device_config(1));
    write_key_list(key_list_line(device_config(1)));
    const std::string link = reserve_link();
    setenv("VORNAK_PORTS", link.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 0) << log_text();

    point(link, device);
    ASSERT_TRUE(drawn_from(device, 0)) << log_text();
    const std::vector<Try> tries = tries_of(link);
    EXPECT_EQ(count_source(tries, TrySource::scan), 0u);
    EXPECT_EQ(count(tries, PortTry::started, TrySource::announcement) + count(tries, PortTry::started, TrySource::retry),
              1u);
}

// The emulator's replug: the device hangs up, its stable name leads nowhere,
// then is re-pointed at a fresh pty. Served again with no scan.
TEST_F(Hotplug, ReplugThroughARepointedLinkIsServedOnItsAnnouncement) {
    hooks(false, kNeverMs);
    emulator::Config config = device_config(1);
    config.replug_at = 40;
    config.replug_gap_ms = 100;
    start_listed({config});
    emulator::Emulator& device = *devices_[0];
    ASSERT_EQ(vnak_connect(), 1) << log_text();

    ASSERT_TRUE(wait_collecting([&] { return !device.sent_blocks().empty(); })) << log_text();
    const int first_session = device.sent_blocks().front().session;
    ASSERT_TRUE(wait_collecting([&] { return device.replugs() >= 1; })) << log_text();
    ASSERT_TRUE(drawn_from(device, first_session + 1)) << log_text();
    const std::vector<Try> tries = tries_of(device.port_name());
    EXPECT_EQ(count_source(tries, TrySource::scan), 0u);
    EXPECT_GE(count(tries, PortTry::started, TrySource::announcement) + count(tries, PortTry::started, TrySource::retry),
              1u);
}

// A port that appears but cannot be opened yet (here: its name leads to a
// plain file, no tty) is tried on its announcement and again after 10, 20,
// 40 ... ms, the last try 1 s after it appeared; then no more until the next
// announcement, which finds the device. The spacings are lower bounds that
// load on the machine can only lengthen.
TEST_F(Hotplug, AnnouncedPortThatCannotBeOpenedIsRetriedForOneSecond) {
    hooks(false, kNeverMs);
    emulator::Emulator& device = start_device(device_config(1));
    write_key_list(key_list_line(device_config(1)));
    const std::string link = reserve_link();
    const std::string plain = "/dev/" + link + ".txt";
    setenv("VORNAK_PORTS", link.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 0) << log_text();

    FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string temporary = "/dev/" + link + ".new";
    ASSERT_EQ(symlink(plain.c_str(), temporary.c_str()), 0);
    ASSERT_EQ(rename(temporary.c_str(), ("/dev/" + link).c_str()), 0);
    const auto last_offset = [&] {
        const std::vector<Try> tries = tries_of(link);
        return tries.size() < 2 ? std::int64_t{-1} : tries.back().at_ms - tries.front().at_ms;
    };
    ASSERT_TRUE(wait_until([&] { return last_offset() >= 1000; }));
    const std::vector<Try> window = tries_of(link);

    point(link, device);
    ASSERT_TRUE(drawn_from(device, 0)) << log_text();
    unlink(plain.c_str());

    ASSERT_GE(window.size(), 2u);
    EXPECT_EQ(window[0].source, TrySource::announcement);
    std::int64_t delay = 10;
    for (std::size_t k = 0; k < window.size(); ++k) {
        SCOPED_TRACE("try " + std::to_string(k));
        EXPECT_EQ(window[k].result, PortTry::not_opened);
        if (k == 0) continue;
        EXPECT_EQ(window[k].source, TrySource::retry);
        // The delay doubles from 10 ms; the last try is held to 1 s.
        const std::int64_t previous_offset = window[k - 1].at_ms - window[0].at_ms;
        EXPECT_GE(window[k].at_ms - window[k - 1].at_ms, std::min(delay, 1000 - previous_offset));
        delay *= 2;
    }
    EXPECT_LE(window.size(), 8u);  // 0, 10, 30, 70, 150, 310, 630, 1000 ms at the most
    // After the window, only the next announcement tried the port again.
    const std::vector<Try> all = tries_of(link);
    ASSERT_GT(all.size(), window.size());
    EXPECT_EQ(all[window.size()].source, TrySource::announcement);
    EXPECT_EQ(all[window.size()].result, PortTry::started);
}

// With only the scan, a port that does not exist is tried at every scan and
// never held back; once it exists the next scan starts it.
TEST_F(Hotplug, MissingPortIsTriedAtEveryScanWithoutBackoff) {
    hooks(true, kFastScanMs);
    emulator::Emulator& device = start_device(device_config(1));
    write_key_list(key_list_line(device_config(1)));
    const std::string link = reserve_link();
    setenv("VORNAK_PORTS", link.c_str(), 1);
    ASSERT_EQ(vnak_connect(), 0) << log_text();

    ASSERT_TRUE(wait_until([&] { return tries_of(link).size() >= 8; }));
    point(link, device);
    ASSERT_TRUE(drawn_from(device, 0)) << log_text();
    // Every scan until the port existed found nothing, then one started it,
    // and the later ones find it in use.
    const std::vector<Try> tries = tries_of(link);
    ASSERT_EQ(count(tries, PortTry::started, TrySource::scan), 1u);
    bool seen_start = false;
    for (const Try& t : tries) {
        EXPECT_EQ(t.source, TrySource::scan);
        if (t.result == PortTry::started) {
            seen_start = true;
            continue;
        }
        EXPECT_EQ(t.result, seen_start ? PortTry::in_use : PortTry::not_opened);
    }
    EXPECT_GE(count(tries, PortTry::not_opened, TrySource::scan), 8u);
}

// A device that is not in the key list answers wrongly: its port backs off
// (1 s, then 2 s, lower bounds that no load on the machine can shorten). The
// scan is fast, so it is the backoff that holds the port back in between.
// When the port vanishes the backoff goes, and the listed device plugged in
// next is tried on the announcement at once.
TEST_F(Hotplug, WrongAnswerBacksOffUntilThePortVanishes) {
    hooks(false, kFastScanMs);
    emulator::Emulator& stranger = start_device(device_config(2));
    emulator::Emulator& listed = start_device(device_config(1));
    write_key_list(key_list_line(device_config(1)));
    const std::string link = reserve_link();
    point(link, stranger);
    setenv("VORNAK_PORTS", link.c_str(), 1);
    const std::int64_t before_connect = platform::monotonic_ms();
    ASSERT_EQ(vnak_connect(), 0) << log_text();

    const auto started = [&] {
        std::vector<Try> out;
        for (const Try& t : tries_of(link))
            if (t.result == PortTry::started) out.push_back(t);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return started().size() >= 2; }, 20000)) << log_text();
    ASSERT_TRUE(wait_until([&] {
        return count_lines(link, "Unable to match Serial Number Frame to listed devices") >= 3;
    }));
    const std::vector<Try> attempts = started();
    EXPECT_GE(attempts[0].at_ms - before_connect, 1000);
    EXPECT_GE(attempts[1].at_ms - attempts[0].at_ms, 2000);
    EXPECT_GT(count(tries_of(link), PortTry::held_back, TrySource::scan), 0u);

    // Unplugged: the name goes. Three tries in a row that find no port (not
    // held back, no slot busy with it) show that the backoff has gone and no
    // handshake is left to fail. Then the listed device is plugged in there.
    const std::size_t unplugged_at = tries_of(link).size();
    ASSERT_EQ(unlink(("/dev/" + link).c_str()), 0);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Try> tries = tries_of(link);
        if (tries.size() < unplugged_at + 3) return false;
        for (std::size_t k = tries.size() - 3; k < tries.size(); ++k)
            if (tries[k].result != PortTry::not_opened) return false;
        return true;
    }));
    // (A scan in the same round as the announcement may still see the
    // backoff; none after it.)
    const std::vector<Try> unplugged = tries_of(link);
    const std::vector<Try> since_unplug(unplugged.begin() + static_cast<long>(unplugged_at), unplugged.end());
    EXPECT_LE(count(since_unplug, PortTry::held_back, TrySource::scan), 1u);
    const std::size_t tries_before = unplugged.size();
    point(link, listed);
    ASSERT_TRUE(drawn_from(listed, 0)) << log_text();
    const std::vector<Try> all = tries_of(link);
    const std::vector<Try> after(all.begin() + static_cast<long>(tries_before), all.end());
    EXPECT_EQ(count(after, PortTry::held_back, TrySource::scan), 0u);
    EXPECT_EQ(count(after, PortTry::started, TrySource::announcement) + count(after, PortTry::started, TrySource::scan),
              1u);
}

// Without VORNAK_PORTS the candidates are what enumeration lists (here a
// stand-in for the system's): an announced port is tried when enumeration
// lists it as a device of the family, and only then; a rescan tries every
// one. The announcements are handed in as the kernel's uevents would come.
std::vector<std::pair<std::string, std::string>> g_enumerated;  // interface path, port name
bool enumerate_test_ports(platform::VisitCandidate visit, void* context) {
    for (const auto& [path, name] : g_enumerated) visit(path.c_str(), name.c_str(), context);
    return true;
}

platform::PortChange change_of(platform::PortChange::Kind kind, const std::string& name) {
    platform::PortChange change{};
    change.kind = kind;
    std::snprintf(change.name, sizeof change.name, "%s", name.c_str());
    return change;
}

TEST_F(Hotplug, WithoutAListOnlyAnnouncedPortsOfTheFamilyAreTried) {
    hooks(false, kNeverMs);
    emulator::Emulator& first = start_device(device_config(1));
    emulator::Emulator& second = start_device(device_config(2));
    emulator::Emulator& foreign = start_device(device_config(3));
    write_key_list(key_list_line(device_config(1)) + key_list_line(device_config(2)) +
                   key_list_line(device_config(3)));
    const std::string first_link = reserve_link();
    const std::string second_link = reserve_link();
    const std::string foreign_link = reserve_link();
    g_enumerated = {{"usb:1-1:vid_f0ad&pid_0b17", first_link},
                    {"usb:1-2:vid_f0ad&pid_0b17", second_link},
                    {"usb:1-3:vid_1234&pid_5678", foreign_link}};
    platform::set_enumeration_hook(enumerate_test_ports);
    unsetenv("VORNAK_PORTS");
    ASSERT_EQ(vnak_connect(), 0) << log_text();

    point(first_link, first);
    point(second_link, second);
    point(foreign_link, foreign);
    hotplug_inject_for_tests(change_of(platform::PortChange::appeared, foreign_link));
    hotplug_inject_for_tests(change_of(platform::PortChange::appeared, first_link));
    ASSERT_TRUE(drawn_from(first, 0)) << log_text();
    EXPECT_TRUE(tries_of(second_link).empty());  // not announced

    hotplug_inject_for_tests(change_of(platform::PortChange::rescan, ""));
    ASSERT_TRUE(drawn_from(second, 0)) << log_text();
    platform::set_enumeration_hook(nullptr);

    const std::vector<Try> first_tries = tries_of(first_link);
    ASSERT_FALSE(first_tries.empty());
    EXPECT_EQ(first_tries[0].source, TrySource::announcement);
    EXPECT_EQ(first_tries[0].result, PortTry::started);
    const std::vector<Try> second_tries = tries_of(second_link);
    ASSERT_EQ(second_tries.size(), 1u);
    EXPECT_EQ(second_tries[0].source, TrySource::announcement);
    EXPECT_EQ(second_tries[0].result, PortTry::started);
    EXPECT_TRUE(tries_of(foreign_link).empty());  // not of the family
    EXPECT_EQ(foreign.resets(), 0);
}

// Uevent datagrams as the kernel writes them.
TEST(Uevent, OnlyAddAndRemoveOfATtyWithAUsableNameCount) {
    struct Case {
        const char* label;
        std::vector<std::string> fields;  // header first
        bool taken;
        platform::PortChange::Kind kind;
        const char* name;
    };
    const std::string path = "DEVPATH=/devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0";
    const std::vector<Case> cases = {
        {"add", {"add@/devices/x/tty/ttyACM0", "ACTION=add", path, "SUBSYSTEM=tty", "DEVNAME=ttyACM0", "SEQNUM=7"},
         true, platform::PortChange::appeared, "ttyACM0"},
        {"remove", {"remove@/devices/x/tty/ttyACM0", "ACTION=remove", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"},
         true, platform::PortChange::vanished, "ttyACM0"},
        {"absolute name", {"add@/x", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=/dev/ttyUSB3"},
         true, platform::PortChange::appeared, "ttyUSB3"},
        {"change", {"change@/x", "ACTION=change", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"}, false, {}, ""},
        {"other subsystem", {"add@/x", "ACTION=add", "SUBSYSTEM=usb", "DEVNAME=bus/usb/001/004"}, false, {}, ""},
        {"no name", {"add@/x", "ACTION=add", "SUBSYSTEM=tty"}, false, {}, ""},
        {"name leaving /dev", {"add@/x", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=../etc/passwd"}, false, {}, ""},
        {"name too long", {"add@/x", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyVeryLongName12"}, false, {}, ""},
        {"udev's message", {"libudev", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"}, false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string datagram;
        for (const std::string& field : c.fields) datagram += field + '\0';
        platform::PortChange change{};
        ASSERT_EQ(platform::parse_uevent(datagram.data(), datagram.size(), change), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_STREQ(change.name, c.name);
    }
    // A last field without its NUL is not read.
    const std::string cut = std::string("add@/x") + '\0' + "ACTION=add" + '\0' + "SUBSYSTEM=tty" + '\0' + "DEVNAME=ttyACM0";
    platform::PortChange change{};
    EXPECT_FALSE(platform::parse_uevent(cut.data(), cut.size(), change));
}

}  // namespace
}  // namespace e2e
