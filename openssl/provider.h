// The OpenSSL 3 provider vornak.so: what its parts share.
//
// One RAND algorithm, "vornak", serves both as a generator (EVP_RAND_generate
// returns the device's bytes as the pool holds them) and as a seed source for
// OpenSSL's own DRBGs (get_seed / clear_seed). Every request gets device
// bytes or fails, unless the configuration says `fallback = os`: the OS
// generator then serves what the devices cannot.
#ifndef VORNAK_OPENSSL_PROVIDER_H
#define VORNAK_OPENSSL_PROVIDER_H

#include <cstddef>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#include "device_draw.h"

namespace vornak_ossl {

// The default time limit: a request fails when no new device bytes have come
// for this long. The same span after which the library deems a silent device
// lost.
constexpr int kDefaultTimeLimitMs = 2000;
constexpr int kMaxTimeLimitMs = 600000;
// The strength the RAND reports, and the most a request may ask for.
constexpr unsigned int kStrengthBits = 256;

// Reason codes of the provider's errors (with the texts that
// OSSL_FUNC_provider_get_reason_strings hands to OpenSSL).
enum Reason : int {
    kNoDeviceBytes = 1,
    kBadSetting = 2,
    kStrengthTooHigh = 3,
    kNotInstantiated = 4,
    kBadSeedLength = 5,
    kOutOfMemory = 6,
};

struct Provider {
    const OSSL_CORE_HANDLE* handle = nullptr;
    OSSL_FUNC_core_new_error_fn* new_error = nullptr;
    OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
    OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
    int time_limit_ms = kDefaultTimeLimitMs;
    Fallback fallback = Fallback::none;
    // Set when the provider's configuration is unusable: every request then
    // fails with this message rather than running with settings nobody chose.
    char setting_error[160] = {};
};

// Puts an error on OpenSSL's error queue, with a printf-style detail.
void raise_error(const Provider& provider, Reason reason, const char* function, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Bytes for a request of the provider: `length` device bytes into `out` (or
// with fallback = os, what the devices cannot serve from the OS generator),
// or false with an error raised and `out` wiped. `function` names the caller in
// the error's origin.
bool provider_draw(const Provider& provider, unsigned char* out, std::size_t length, bool seed,
                   const char* function);

// A function as an OSSL_DISPATCH entry holds it.
template <typename F>
void (*dispatch_entry(F* f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

// The RAND algorithm's dispatch table.
extern const OSSL_DISPATCH kRandFunctions[];

}  // namespace vornak_ossl

#endif
