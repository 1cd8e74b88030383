// The PKCS#11 module against the library's own daemon client, in the same
// run and the same process: C_GenerateRandom of 32 bytes through
// libvornak-pkcs11.so and vnak_get_bytes of 32 bytes (device only) through
// the library attached to the same vornakd, one of each per 250 us tick in
// alternating order, for --seconds. Every call is timed; medians and p99 of
// both, and their ratio. Target: the module's median at most 1.2 x the
// library's.
//
//   pkcs11_bench [--seconds S]
//
// The device is an emulated one on a pty, unpaced, in vornak_emu's process;
// vornakd serves it as a separate process. Linux only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "daemon_rig.h"
#include "pkcs11.h"
#include "vornak.h"

namespace {

using Clock = std::chrono::steady_clock;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<long long>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[at]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    // The device: vornak_emu, unpaced; vornakd owning it.
    DaemonRig rig("pkcs11_bench");
    setenv("VORNAK_HOTPLUG", "0", 1);
    if (!rig.start("0")) return 1;
    const std::string& daemon_socket = rig.socket();
    setenv("VORNAK_DAEMON", daemon_socket.c_str(), 1);
    setenv("VORNAK_PKCS11_CONFIG", "", 1);

    int status = 0;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SESSION_HANDLE session = 0;
    void* module = dlopen(VORNAK_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto get_list = module != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
                                      : nullptr;
    bool ready = get_list != nullptr && get_list(&p11) == CKR_OK && p11->C_Initialize(nullptr) == CKR_OK;
    // Both clients attached, the daemon's pool full.
    bool attached = false;
    for (int i = 0; ready && i < 3000 && !attached; ++i) {
        attached = vnak_connect() == 1 && vnak_get_bytes_available() >= 131072 &&
                   p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK;
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!attached) {
        std::fprintf(stderr, "pkcs11_bench: the module or the library did not attach to vornakd with a full pool\n");
        status = 1;
    } else {
        std::vector<long long> module_ns, library_ns;
        long long refused = 0;
        unsigned char bytes[32];
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        auto tick = Clock::now();
        for (int round = 0; Clock::now() < end; ++round) {
            for (int half = 0; half < 2; ++half) {
                const long long start = now_ns();
                if ((round + half) % 2 == 0) {
                    if (p11->C_GenerateRandom(session, bytes, sizeof bytes) != CKR_OK) ++refused;
                    module_ns.push_back(now_ns() - start);
                } else {
                    int from_device = 0;
                    if (vnak_get_bytes(bytes, sizeof bytes, 1, &from_device) != 32) ++refused;
                    library_ns.push_back(now_ns() - start);
                }
            }
            tick += std::chrono::microseconds(250);
            std::this_thread::sleep_until(tick);
        }
        // Each round's two calls as a pair: their ratio, free of what the
        // machine did between rounds.
        std::vector<long long> pair_ratios;  // x 1000
        for (std::size_t i = 0; i < module_ns.size() && i < library_ns.size(); ++i)
            pair_ratios.push_back(module_ns[i] * 1000 / std::max(1LL, library_ns[i]));
        const double pair_ratio = percentile(pair_ratios, 0.5);  // percentile() divides by 1000 again
        const double module_median = percentile(module_ns, 0.5);
        const double library_median = percentile(library_ns, 0.5);
        std::printf("32-byte draws through vornakd, %zu of each, %lld refused:\n", module_ns.size(), refused);
        std::printf("  C_GenerateRandom (libvornak-pkcs11.so): median %.1f us, p99 %.1f us\n", module_median,
                    percentile(module_ns, 0.99));
        std::printf("  vnak_get_bytes (library, client mode):  median %.1f us, p99 %.1f us\n", library_median,
                    percentile(library_ns, 0.99));
        std::printf("  ratio: medians %.2f x, median of the rounds' ratios %.2f x (target <= 1.2 x: %s)\n",
                    module_median / library_median, pair_ratio, pair_ratio <= 1.2 ? "met" : "NOT met");
        if (refused > 0) status = 1;
    }
    if (p11 != nullptr) p11->C_Finalize(nullptr);
    vnak_disconnect();
    return status;
}
