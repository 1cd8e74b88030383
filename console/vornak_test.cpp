// vornak_test: connects to every listed device, waits until the pool holds
// 2000 bytes per device, prints 2000 device bytes in hexadecimal and
// disconnects. It is also the reference for how a host uses the library.
//
// The fill wait gives up after VORNAK_FILL_TIMEOUT_S seconds (default 30);
// a draw that finds too few device bytes prints the zero-filled buffer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vornak.h"

namespace {

constexpr int kDrawBytes = 2000;
constexpr int kPoolCapacity = 131072;

long fill_timeout_seconds() {
    const char* text = std::getenv("VORNAK_FILL_TIMEOUT_S");
    if (text == nullptr || *text == '\0') return 30;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) return 30;
    return value;
}

}  // namespace

int main() {
    static unsigned char buffer[kDrawBytes];  // zero-filled
    int from_device = 0;

    std::printf("Vornak Test\n");
    std::printf("================\n\n");

    vnak_log_fptr = nullptr;
    vnak_dat_fptr = nullptr;

    int devices = vnak_connect();
    std::printf("Keys found = %d\n\n", devices);

    std::printf("\nPress any key to continue\n\n");
    std::fflush(stdout);
    std::getchar();

    int target = devices * kDrawBytes;
    if (target > kPoolCapacity) target = kPoolCapacity;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(fill_timeout_seconds());
    while (vnak_get_bytes_available() < target) {
        if (std::chrono::steady_clock::now() >= give_up) {
            std::printf("Gave up waiting for %d bytes of device data after %ld s\n", target,
                        fill_timeout_seconds());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    vnak_get_bytes(buffer, kDrawBytes, 1, &from_device);
    for (unsigned char byte : buffer) std::printf(" %02x", byte);

    std::printf("\nPress any key to exit\n\n");
    std::fflush(stdout);
    std::getchar();

    vnak_disconnect();
    if (vnak_log_fptr != nullptr) std::fclose(vnak_log_fptr);
    if (vnak_dat_fptr != nullptr) std::fclose(vnak_dat_fptr);
    return 0;
}
