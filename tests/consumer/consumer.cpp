// Draws a few bytes without any device (fallback generator) and logs nothing.
#include <cstdio>

#include <vornak.h>

int main() {
    unsigned char bytes[16];
    int from_device = -1;
    int result = vnak_get_bytes(bytes, 16, 0, &from_device);
    std::printf("result %d from_device %d available %d\n", result, from_device, vnak_get_bytes_available());
    return result == 16 && from_device == 0 ? 0 : 1;
}
