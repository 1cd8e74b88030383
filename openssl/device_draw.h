// Device bytes for OpenSSL: the library's connection, made on the first
// request, and draws that wait for the pool within a time limit.
#ifndef VORNAK_OPENSSL_DEVICE_DRAW_H
#define VORNAK_OPENSSL_DEVICE_DRAW_H

#include <cstddef>

namespace vornak_ossl {

// Each loaded provider instance holds the connection while it is loaded; the
// last one to go disconnects, if the connection is the provider's own.
void connection_acquire();
void connection_release();

// What the provider's requests took, for the report at unload.
enum class Use { generate, seed };

// What serves a request that the devices cannot (the provider's `fallback`
// setting): nothing, or the operating system's generator.
enum class Fallback { none, os };

// Fills `out` with `length` bytes: device bytes, oldest first as the pool
// holds them, taken as they come. Connects first when no connection exists
// yet (vnak_connect: the daemon, or the devices of the key list).
// Fallback::none: fails when no new device bytes have come for
// `time_limit_ms`; the bytes already taken are then wiped and lost, never
// served elsewhere. Fallback::os: the OS generator (the library's fallback)
// fills what the devices did not, at once when no device is connected, else
// once no new device bytes have come for `time_limit_ms`; the device bytes
// taken stay in `out`. It fails only when the OS generator fails.
bool draw_bytes(unsigned char* out, std::size_t length, int time_limit_ms, Use use, Fallback fallback);

// One line of counters on standard error at the last unload when
// VORNAK_OPENSSL_REPORT=1: the provider's device bytes by use, its OS bytes
// (fallback = os) and its failed requests, and the library pool's own
// counters of this process.
void report_if_asked();

}  // namespace vornak_ossl

#endif
