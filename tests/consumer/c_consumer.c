/* The C interface from the installed tree: fallback bytes with no device,
 * and a device-only read that finds none. */
#include <stdio.h>

#include <vornak_c.h>

int main(void) {
    unsigned char bytes[16];
    int from_device = -1;
    const int served = vornak_get_bytes(bytes, 16, 0, &from_device);
    const int refused = vornak_read(bytes, 16, 1, 0, NULL);
    printf("C interface: %d fallback bytes (from_device %d), device-only read %d\n", served, from_device,
           refused);
    return served == 16 && from_device == 0 && refused == 0 ? 0 : 1;
}
