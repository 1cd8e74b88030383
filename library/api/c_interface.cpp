// The C interface: the family's connection and draws under plain C names,
// each passing its arguments and result through unchanged, and the waiting
// read that generators for other languages build on.
#include "host/byte_source.h"
#include "host/fork_guard.h"
#include "host/pool.h"
#include "vornak_c.h"

// Argument checks and failure results come from the vnak_ functions behind these names: byte and
// bit draws answer bad arguments with -1, typed draws with 0, the same as a failed fetch. Only the
// waiting read checks its own arguments.
int vornak_connect(void) { return vnak_connect(); }
void vornak_disconnect(void) { vnak_disconnect(); }
int vornak_get_bytes_available(void) { return vnak_get_bytes_available(); }

unsigned int vornak_fork_generation(void) {
    fork_guard_arm();  // a buffer filled from now on is one the children drop
    return fork_generation();
}

int vornak_get_bytes(unsigned char* out, int length, int device_only, int* from_device) {
    return vnak_get_bytes(out, length, device_only, from_device);
}
// Each bit takes a whole byte of `out`, lowest bit first: 10 bits fetch 2 bytes and write 10 bytes
// of 0 or 1.
int vornak_get_bits(unsigned char* out, int bit_count, int device_only, int* from_device) {
    return vnak_get_bits(out, bit_count, device_only, from_device);
}
int vornak_get_int8(char* value, int device_only, int* from_device) {
    return vnak_get_int8(value, device_only, from_device);
}
int vornak_get_int16(short* value, int device_only, int* from_device) {
    return vnak_get_int16(value, device_only, from_device);
}
int vornak_get_int32(int* value, int device_only, int* from_device) {
    return vnak_get_int32(value, device_only, from_device);
}
int vornak_get_int64(long long* value, int device_only, int* from_device) {
    return vnak_get_int64(value, device_only, from_device);
}
// With method 0, a result of 0 can still have changed `value`: for 0 to 5 it draws 3 bits, and a 6
// or 7 is stored but returns 0.
int vornak_get_int_range(int* value, int low, int high, int method, int device_only, int* from_device) {
    return vnak_get_int_range(value, low, high, method, device_only, from_device);
}
int vornak_get_float(float* value, int exponent_bits, int device_only, int* from_device) {
    return vnak_get_float(value, exponent_bits, device_only, from_device);
}
int vornak_get_double(double* value, int exponent_bits, int device_only, int* from_device) {
    return vnak_get_double(value, exponent_bits, device_only, from_device);
}
int vornak_get_float01(float* value, int device_only, int* from_device) {
    return vnak_get_float01(value, device_only, from_device);
}
// Rounding 56 bits to a double lets the highest draws give exactly 1.0; the float form stays below
// 1.
int vornak_get_double01(double* value, int device_only, int* from_device) {
    return vnak_get_double01(value, device_only, from_device);
}

// The kPoolBytes limit holds here even when device_only is 0, unlike in vornak_get_bytes.
// `from_device` is cleared first, so a rejected call leaves it 0.
int vornak_read(unsigned char* out, int length, int device_only, int timeout_ms, int* from_device) {
    if (from_device != nullptr) *from_device = 0;
    if (out == nullptr || length < 1 || length > kPoolBytes || timeout_ms < 0) return -1;
    return waiting_read(out, length, device_only, timeout_ms, from_device);
}
