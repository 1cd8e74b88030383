// Draws a few bytes without any device (the fallback generator) through the
// MSVC names of vornak.dll; exit code 0 when they came as the fallback's.
#include <cstdio>

#include <vornak.h>

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

extern "C" void host_main() {
    unsigned char bytes[16];
    int from_device = -1;
    const int result = vnak_get_bytes(bytes, 16, 0, &from_device);
    const bool fine = result == 16 && from_device == 0 && vnak_get_bytes_available() == 0;
    std::fputs(fine ? "msvc_consumer: 16 fallback bytes\n" : "msvc_consumer: wrong result\n", stdout);
    ExitProcess(fine ? 0 : 1);
}
