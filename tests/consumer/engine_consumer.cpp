// The C++ engine from the installed tree: with no device, a device-only
// engine throws and one with the OS generator allowed serves <random>.
#include <cstdio>
#include <random>

#include <vornak.hpp>

int main() {
    vornak::engine device(vornak::source::device_only, std::chrono::milliseconds(10));
    bool threw = false;
    try {
        (void)device();
    } catch (const vornak::no_device_bytes&) {
        threw = true;
    }
    vornak::engine either(vornak::source::device_or_os);
    std::uniform_int_distribution<int> die(1, 6);
    const int roll = die(either);
    std::printf("C++ engine: device-only %s, a roll of %d from the OS generator\n",
                threw ? "threw no_device_bytes" : "did NOT throw", roll);
    return threw && roll >= 1 && roll <= 6 ? 0 : 1;
}
