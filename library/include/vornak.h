// vornak: random numbers from Vornak USB hardware random-number generators.
//
// A host calls vnak_connect() once, draws with any of the vnak_get_* functions
// from any thread, and calls vnak_disconnect() before it unloads the library.
// Every draw takes `device_only` (non-zero: serve from device bytes only, never
// from the operating system's generator) and `from_device` (out-flag: set to 1
// when the device pool served the last fetch of the call, else 0).
//
// Diagnostics: point vnak_log_fptr / vnak_dat_fptr at streams the host opened
// (before vnak_connect, or after vnak_disconnect) to get a time-stamped log and
// a hexadecimal dump of every decrypted block. The host closes them.
#ifndef VORNAK_H
#define VORNAK_H

#include <cstdio>

#include "vornak_export.h"

VORNAK_EXPORT int vnak_connect();
VORNAK_EXPORT void vnak_disconnect();
VORNAK_EXPORT int vnak_get_bytes_available();
VORNAK_EXPORT int vnak_get_bytes(unsigned char* out, int length, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_bits(unsigned char* out, int bit_count, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_int8(char* value, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_int16(short* value, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_int32(int* value, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_int64(long long* value, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_int_range(int* value, int low, int high, int method, int device_only,
                                     int* from_device);
VORNAK_EXPORT int vnak_get_float(float* value, int exponent_bits, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_double(double* value, int exponent_bits, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_float01(float* value, int device_only, int* from_device);
VORNAK_EXPORT int vnak_get_double01(double* value, int device_only, int* from_device);

VORNAK_EXPORT extern FILE* vnak_log_fptr;
VORNAK_EXPORT extern FILE* vnak_dat_fptr;

#endif
