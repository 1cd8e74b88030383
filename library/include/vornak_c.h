/* vornak for C and for every language that binds C: the same connection and
 * draws as vornak.h under plain names with the prefix vornak_, and
 * diagnostics handed to callbacks instead of C++ streams.
 *
 * Every vornak_get_* draw takes the same arguments and gives the same results
 * as the vnak_get_* draw of the same name: `device_only` non-zero serves from
 * device bytes only, never from the operating system's generator;
 * `from_device` (may be null) is set to 1 when the device pool served the
 * last fetch of the call, else 0. vornak_get_bytes and vornak_get_bits give
 * -1 for arguments out of range, 0 when a device-only request finds too few
 * bytes, else the count delivered; the other draws give 1, or 0 with the
 * value left untouched (vornak_get_int_range with method 0 aside, which
 * stores a value outside the range with its 0).
 *
 * The status interface (vornak_status.h) is C already and comes with this
 * header. */
#ifndef VORNAK_C_H
#define VORNAK_C_H

#include "vornak_export.h"
#include "vornak_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects every listed device that is present; the number connected. */
VORNAK_EXPORT int vornak_connect(void);
VORNAK_EXPORT void vornak_disconnect(void);
/* Device bytes the pool holds now (a snapshot). */
VORNAK_EXPORT int vornak_get_bytes_available(void);

VORNAK_EXPORT int vornak_get_bytes(unsigned char* out, int length, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_bits(unsigned char* out, int bit_count, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_int8(char* value, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_int16(short* value, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_int32(int* value, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_int64(long long* value, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_int_range(int* value, int low, int high, int method, int device_only,
                                       int* from_device);
VORNAK_EXPORT int vornak_get_float(float* value, int exponent_bits, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_double(double* value, int exponent_bits, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_float01(float* value, int device_only, int* from_device);
VORNAK_EXPORT int vornak_get_double01(double* value, int device_only, int* from_device);

/* Up to `length` bytes as soon as there are any: with `device_only`
 * non-zero, the device bytes the pool holds (at most `length`), waiting up to
 * `timeout_ms` milliseconds for the first of them; gives the count taken, or
 * 0 when none came in time. With `device_only` 0 it does not wait: the
 * device bytes the pool holds, or when it holds none, all `length` bytes
 * from the operating system's generator. -1 for `length` outside 1 to
 * 131072, a null `out` or a negative `timeout_ms`. `from_device` as for the
 * draws. Bytes come as the pool holds them, oldest first. A device-only
 * read with `timeout_ms` 0 that finds none counts a device-only refusal in
 * the pool status; one whose wait ran out does not. */
VORNAK_EXPORT int vornak_read(unsigned char* out, int length, int device_only, int timeout_ms,
                              int* from_device);

/* A number that changes in the child of every fork() (it never changes on
 * Windows, which has no fork). Code that keeps device bytes of its own
 * notes it when it takes them and drops them, unused, when it finds another:
 * the parent may serve those bytes too. The library's own draws, its bit
 * generator below and the C++ engine (vornak.hpp) do so already. */
VORNAK_EXPORT unsigned int vornak_fork_generation(void);

/* Diagnostics. The log callback receives every log entry, the dump callback
 * every dump line, as NUL-terminated text exactly as it would be written to
 * vnak_log_fptr / vnak_dat_fptr, line end included (a frame echo carries the
 * frame's own bytes and line end; a NUL byte among them ends the text).
 * Callback and stream are independent: each that is set gets every entry. A
 * null callback switches the route off. Like the stream pointers, set them
 * before vornak_connect or after vornak_disconnect: the reader thread calls
 * them while devices are connected. The context is passed back unchanged. */
typedef void (*vornak_line_callback)(const char* line, void* context);
VORNAK_EXPORT void vornak_set_log_callback(vornak_line_callback callback, void* context);
VORNAK_EXPORT void vornak_set_dump_callback(vornak_line_callback callback, void* context);

/* A bit generator for hosts that need a plain function per draw (numpy's
 * bitgen_t): each next_* function takes the generator as `void*` and cannot
 * report an error. It serves device bytes (`device_only` non-zero, waiting
 * up to `timeout_ms` whenever the pool is empty) or device bytes with the
 * operating system's generator behind them. A draw that cannot be served
 * counts a failure and returns a substitute value that changes from call to
 * call (rejection loops end) but is not random: the host must check
 * vornak_bitgen_take_failures after its draws and discard their results
 * when it is non-zero. After a failure the draws do not wait again until the
 * failures have been taken. The words are the device's bytes in the order
 * the pool held them, little-endian (64 bits: 8 bytes, 32 bits: 4 bytes;
 * unsigned long long and unsigned int are the 64-bit and 32-bit unsigned
 * types of every supported ABI). One generator serves one thread at a
 * time. */
typedef struct vornak_bitgen vornak_bitgen;
/* Null when out of memory or `timeout_ms` is negative. */
VORNAK_EXPORT vornak_bitgen* vornak_bitgen_create(int device_only, int timeout_ms);
VORNAK_EXPORT void vornak_bitgen_destroy(vornak_bitgen* generator);
VORNAK_EXPORT unsigned long long vornak_bitgen_next_uint64(void* generator);
VORNAK_EXPORT unsigned int vornak_bitgen_next_uint32(void* generator);
/* Uniform on [0, 1): 53 bits. */
VORNAK_EXPORT double vornak_bitgen_next_double(void* generator);
VORNAK_EXPORT unsigned long long vornak_bitgen_next_raw(void* generator);
/* Draws that could not be served since the last call; resets the count. */
VORNAK_EXPORT long long vornak_bitgen_take_failures(vornak_bitgen* generator);
/* Device bytes the generator holds but has not handed out yet. */
VORNAK_EXPORT int vornak_bitgen_buffered(const vornak_bitgen* generator);
/* A lock of the host that its draws may hold and that other host threads
 * need while a draw waits for device bytes (Python's GIL: numpy calls the
 * next_* functions of a single draw with it held). When a draw must wait,
 * the generator gives the lock up for the wait if the calling thread holds
 * it: `holder()` names the thread that holds it now (null: none), `caller()`
 * the calling thread in the same terms (null: not known to the host),
 * `release()` gives it up and returns what `reacquire` needs to take it back.
 * The lock is released only when holder() and caller() are the same and not
 * null; a draw that takes bytes the pool holds never releases it. Set the
 * functions (all four, or all null for none) before the generator's first
 * draw. */
typedef void* (*vornak_lock_thread_fn)(void);
typedef void* (*vornak_lock_release_fn)(void);
typedef void (*vornak_lock_reacquire_fn)(void* token);
VORNAK_EXPORT void vornak_bitgen_set_host_lock(vornak_bitgen* generator, vornak_lock_thread_fn holder,
                                               vornak_lock_thread_fn caller, vornak_lock_release_fn release,
                                               vornak_lock_reacquire_fn reacquire);

#ifdef __cplusplus
}
#endif

#endif
