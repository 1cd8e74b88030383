// The provider's entry point, its parameters, errors and unloading.
//
// Configuration (the provider's section of openssl.cnf): `timeout_ms`, the
// time limit of a request, 1 .. 600000 ms (default 2000): a request fails when
// no new device bytes come for that long; `fallback`, `none` (the default:
// such a request fails) or `os` (the OS generator serves the rest of it, and
// serves at once while no device is connected). A value out of range makes
// every request fail with a message naming it.
//
// Where OpenSSL's headers offer the provider-level random call (OpenSSL 3.5
// and newer: `random_provider = vornak` in the [random] section), the
// provider serves it with device bytes as well. A library older than the
// headers ignores the entry.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "device_draw.h"
#include "provider.h"

#ifndef VORNAK_VERSION_TEXT
// Used when the build defines no version. It has to be a string literal, because the build info
// parameter joins it to "vornak " at compile time.
#define VORNAK_VERSION_TEXT "0"
#endif

#define VORNAK_PROVIDER_EXPORT __attribute__((visibility("default")))

namespace vornak_ossl {

// Builds one error from up to three core callbacks: open a record, attach its origin, then set
// reason and text. Without the callbacks that open and fill the record it returns silently, so
// callers still have to report failure through their return value. The origin callback is
// optional.
void raise_error(const Provider& provider, Reason reason, const char* function, const char* format, ...) {
    if (provider.new_error == nullptr || provider.vset_error == nullptr) {
        return;
    }
    // Has to come first: the two calls below fill in the record that this one opens.
    provider.new_error(provider.handle);
    if (provider.set_error_debug != nullptr) {
        provider.set_error_debug(provider.handle, "vornak.so", 0, function);
    }
    va_list args;
    va_start(args, format);
    provider.vset_error(provider.handle, static_cast<uint32_t>(reason), format, args);
    va_end(args);
}

bool provider_draw(const Provider& provider, unsigned char* out, std::size_t length, bool seed,
                   const char* function) {
    if (provider.setting_error[0] != '\0') {
        raise_error(provider, kBadSetting, function, "%s", provider.setting_error);
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (!draw_bytes(out, length, provider.time_limit_ms, seed ? Use::seed : Use::generate, provider.fallback)) {
        if (provider.fallback == Fallback::os) {
            raise_error(provider, kNoDeviceBytes, function,
                        "%zu bytes asked, no new device bytes within %d ms, and the OS generator failed", length,
                        provider.time_limit_ms);
        } else {
            raise_error(provider, kNoDeviceBytes, function,
                        "%zu bytes asked, no new device bytes within %d ms (fallback = none: no other source)",
                        length, provider.time_limit_ms);
        }
        return false;
    }
    return true;
}

namespace {

const OSSL_ALGORITHM kRandAlgorithms[] = {
    {"vornak", "provider=vornak", kRandFunctions,
     "Vornak hardware random-number generators: device bytes, and no other source unless fallback = os"},
    {nullptr, nullptr, nullptr, nullptr},
};

// OSSL_ITEM holds a non-const pointer, hence the casts. The ids are the Reason values passed to
// raise_error; a new reason needs an entry here, before the zero terminator.
const OSSL_ITEM kReasonStrings[] = {
    {kNoDeviceBytes, const_cast<char*>("no device bytes")},
    {kBadSetting, const_cast<char*>("bad setting")},
    {kStrengthTooHigh, const_cast<char*>("requested strength too high")},
    {kNotInstantiated, const_cast<char*>("not instantiated")},
    {kBadSeedLength, const_cast<char*>("seed length out of range")},
    {kOutOfMemory, const_cast<char*>("out of memory")},
    {0, nullptr},
};

// Describes names and types only, so the data pointers are null. Keep it in step with the keys
// that provider_get_params answers.
const OSSL_PARAM kGettableParams[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

// Gives back the hold taken in OSSL_provider_init. The release does not use the Provider object,
// so deleting that first is fine; the last release may disconnect and print the report.
void provider_teardown(void* provctx) {
    delete static_cast<Provider*>(provctx);
    connection_release();
}

const OSSL_PARAM* provider_gettable_params(void* /*provctx*/) {
    return kGettableParams;
}

// The caller may ask for any subset: a key it left out is not located and is skipped, while a
// value that cannot be stored fails the call.
int provider_get_params(void* /*provctx*/, OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "vornak hardware random-number generator provider")) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, VORNAK_VERSION_TEXT)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "vornak " VORNAK_VERSION_TEXT)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    // Reports 1 whether or not a device is connected, since connecting waits for the first draw.
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) {
        return 0;
    }
    return 1;
}

const OSSL_ALGORITHM* provider_query(void* /*provctx*/, int operation_id, int* no_cache) {
    *no_cache = 0;
    return operation_id == OSSL_OP_RAND ? kRandAlgorithms : nullptr;
}

const OSSL_ITEM* provider_reason_strings(void* /*provctx*/) {
    return kReasonStrings;
}

#ifdef OSSL_FUNC_PROVIDER_RANDOM_BYTES
// The library's random calls, when the configuration names this provider as
// its random provider: public and private bytes alike are device bytes.
OSSL_FUNC_provider_random_bytes_fn provider_random_bytes;
// Accepts strengths up to and including 256. The bytes are counted as generated, not as seed.
int provider_random_bytes(void* provctx, int /*which*/, void* buf, size_t n, unsigned int strength) {
    const Provider& provider = *static_cast<const Provider*>(provctx);
    if (strength > kStrengthBits) {
        raise_error(provider, kStrengthTooHigh, "provider_random_bytes", "%u bits asked, at most %u", strength,
                    kStrengthBits);
        return 0;
    }
    return provider_draw(provider, static_cast<unsigned char*>(buf), n, false, "provider_random_bytes") ? 1 : 0;
}
#endif

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, dispatch_entry(provider_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, dispatch_entry(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, dispatch_entry(provider_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, dispatch_entry(provider_query)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, dispatch_entry(provider_reason_strings)},
#ifdef OSSL_FUNC_PROVIDER_RANDOM_BYTES
    {OSSL_FUNC_PROVIDER_RANDOM_BYTES, dispatch_entry(provider_random_bytes)},
#endif
    {0, nullptr},
};

// `timeout_ms` and `fallback` from the provider's configuration section,
// where they are there; the first one out of range is the setting error.
void read_settings(Provider& provider, OSSL_FUNC_core_get_params_fn* get_params) {
    if (get_params == nullptr) {
        return;
    }
    char* timeout = nullptr;
    char* fallback = nullptr;
    OSSL_PARAM request[] = {
        OSSL_PARAM_utf8_ptr("timeout_ms", &timeout, 0),
        OSSL_PARAM_utf8_ptr("fallback", &fallback, 0),
        OSSL_PARAM_END,
    };
    if (!get_params(provider.handle, request)) {
        return;
    }
    if (timeout != nullptr) {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(timeout, &end, 10);
        if (errno != 0 || end == timeout || *end != '\0' || value < 1 || value > kMaxTimeLimitMs) {
            std::snprintf(provider.setting_error, sizeof provider.setting_error,
                          "timeout_ms = \"%.40s\" is not a number of milliseconds from 1 to %d", timeout,
                          kMaxTimeLimitMs);
            return;
        }
        provider.time_limit_ms = static_cast<int>(value);
    }
    if (fallback != nullptr) {
        if (std::strcmp(fallback, "os") == 0) {
            provider.fallback = Fallback::os;
        } else if (std::strcmp(fallback, "none") != 0) {
            std::snprintf(provider.setting_error, sizeof provider.setting_error,
                          "fallback = \"%.40s\" is neither none nor os", fallback);
        }
    }
}

}  // namespace
}  // namespace vornak_ossl

// Collects the core's callbacks, reads the settings, then hands out the dispatch table and the
// Provider as context. Only a failed allocation makes it return 0.
extern "C" VORNAK_PROVIDER_EXPORT int OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                                         const OSSL_DISPATCH** out, void** provctx) {
    using namespace vornak_ossl;
    // The nothrow form turns lack of memory into a return value, as no exception may cross this C
    // interface.
    auto* provider = new (std::nothrow) Provider;
    if (provider == nullptr) {
        return 0;
    }
    provider->handle = handle;
    OSSL_FUNC_core_get_params_fn* get_params = nullptr;
    // The table ends at id 0. Ids not handled here are skipped, so a core that offers more
    // functions still works.
    for (; in != nullptr && in->function_id != 0; ++in) {
        switch (in->function_id) {
        case OSSL_FUNC_CORE_GET_PARAMS:
            get_params = OSSL_FUNC_core_get_params(in);
            break;
        case OSSL_FUNC_CORE_NEW_ERROR:
            provider->new_error = OSSL_FUNC_core_new_error(in);
            break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
            provider->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
            break;
        case OSSL_FUNC_CORE_VSET_ERROR:
            provider->vset_error = OSSL_FUNC_core_vset_error(in);
            break;
        default:
            break;
        }
    }
    // Needs the handle and the callback found by the loop, so it has to follow it.
    read_settings(*provider, get_params);
    // Taken after the only failing return, so each hold is matched by one teardown.
    connection_acquire();
    *out = kProviderFunctions;
    *provctx = provider;
    return 1;
}
