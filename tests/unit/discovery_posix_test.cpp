// Discovery and the handshakes against an emulated device, with the OS
// layer's enumeration and generator replaced (which only the static core
// lets a test do).
#include <atomic>

#include "../e2e/e2e_rig.h"
#include "library_hooks.h"
#include "platform/platform.h"

namespace e2e {
namespace {

class Discovery : public Rig {};

// Enumeration stands in for the system's: it presents one port of the
// family, the emulated device's.
std::string g_enumerated_port;
bool enumerate_the_device(platform::VisitCandidate visit, void* context) {
    visit("usb:1-1:vid_f0ad&pid_0b17", g_enumerated_port.c_str(), context);
    return true;
}

// VORNAK_PORTS set to an empty text is as good as unset: the library
// enumerates, and finds the device.
TEST_F(Discovery, EmptyPortListMeansEnumeration) {
    start_listed({device_config(1)});
    g_enumerated_port = devices_[0]->port_name();
    platform::set_enumeration_hook(enumerate_the_device);
    for (const char* ports : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(ports == nullptr ? "unset" : "empty");
        if (ports == nullptr) {
            unsetenv("VORNAK_PORTS");
        } else {
            setenv("VORNAK_PORTS", ports, 1);
        }
        EXPECT_EQ(vnak_connect(), 1);
        vnak_disconnect();
    }
    platform::set_enumeration_hook(nullptr);
}

// A port of the family whose name is too long to use is reported, once for
// the connection however often the scan meets it; the device beside it is
// served.
std::atomic<int> g_enumerations{0};
bool enumerate_a_long_name_and_the_device(platform::VisitCandidate visit, void* context) {
    ++g_enumerations;
    visit("usb:1-2:vid_f0ad&pid_0b17", "ttyACM1234", context);
    visit("usb:1-1:vid_f0ad&pid_0b17", g_enumerated_port.c_str(), context);
    return true;
}

TEST_F(Discovery, EnumeratedNameTooLongIsReportedOnce) {
    start_listed({device_config(1)});
    unsetenv("VORNAK_PORTS");
    g_enumerated_port = devices_[0]->port_name();
    g_enumerations = 0;
    platform::set_enumeration_hook(enumerate_a_long_name_and_the_device);
    EXPECT_EQ(vnak_connect(), 1);
    // The connect and two scans.
    EXPECT_TRUE(wait_until([] { return g_enumerations.load() >= 3; }, 20000));
    vnak_disconnect();
    platform::set_enumeration_hook(nullptr);
    EXPECT_EQ(count_lines("vornak", "Port name ttyACM1234 is longer than 9 characters; the device on it is not used"), 1)
        << log_text();
}

// A failing OS generator costs the handshake that needs a host nonce, with
// its message; nothing stops the process.
TEST_F(Discovery, FailingGeneratorFailsTheHandshake) {
    start_listed({device_config(1)});
    platform::set_random_fill_hook([](unsigned char*, std::size_t) { return false; });
    EXPECT_EQ(vnak_connect(), 0);
    platform::set_random_fill_hook(nullptr);
    EXPECT_GE(count_lines(devices_[0]->port_name(), "Unable to make a host nonce"), 1) << log_text();
    EXPECT_EQ(devices_[0]->session_rekeys(), 0);
    vnak_disconnect();
    EXPECT_TRUE(port_is_free(devices_[0]->port_name()));
}

}  // namespace
}  // namespace e2e
