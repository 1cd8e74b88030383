// A host built for the MSVC ABI, as a Visual Studio program is: compiled by
// clang for the *-windows-msvc target against the stand-in <cstdio> of
// cmake/msvc-abi (the UCRT's FILE), linked by lld-link against vornak.lib,
// the UCRT and kernel32 only, with no C++ or MinGW runtime of its own.
//
// In the current directory (which holds vnak_list.txt) it opens host.log and
// host.dat with the UCRT's fopen, hands them to vornak.dll, connects, waits
// until the pool holds 2000 bytes, draws 2000 bytes from the device alone,
// disconnects, closes the streams and writes the bytes to host_bytes.bin.
// scripts/test-windows compares them with the emulator's plaintext and looks
// for the DLL's lines in host.log and host.dat. Exit code 0 on success.
#include <cstdio>

#include "vornak.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
}

namespace {

constexpr int kBytes = 2000;
unsigned char drawn[kBytes];

[[noreturn]] void finish(unsigned int code, const char* message) {
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    ExitProcess(code);
    for (;;) {
    }
}

}  // namespace

extern "C" void host_main() {
    FILE* log = std::fopen("host.log", "w");
    FILE* dat = std::fopen("host.dat", "w");
    if (log == nullptr || dat == nullptr) finish(2, "msvc_host: cannot open host.log or host.dat");
    vnak_log_fptr = log;
    vnak_dat_fptr = dat;

    const int devices = vnak_connect();
    if (devices != 1) finish(3, "msvc_host: vnak_connect did not connect exactly one device");
    // The pool fills at the device's pace; a loaded machine gets a minute.
    for (int waited = 0; vnak_get_bytes_available() < kBytes && waited < 60000; waited += 50) Sleep(50);
    int from_device = 0;
    const int got = vnak_get_bytes(drawn, kBytes, 1, &from_device);
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    vnak_dat_fptr = nullptr;
    std::fclose(log);
    std::fclose(dat);
    if (got != kBytes || from_device != 1) finish(4, "msvc_host: no 2000 device bytes drawn");

    FILE* out = std::fopen("host_bytes.bin", "wb");
    if (out == nullptr || std::fwrite(drawn, 1, kBytes, out) != static_cast<std::size_t>(kBytes)) {
        finish(5, "msvc_host: cannot write host_bytes.bin");
    }
    std::fclose(out);
    finish(0, "msvc_host: 2000 device bytes drawn");
}
