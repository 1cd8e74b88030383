// The RAND algorithm "vornak": a generator and a seed source in one.
//
// It holds no state of its own beyond its OpenSSL life-cycle state and an
// optional lock: the bytes are the device's, taken from the library's pool
// per request. Instantiation needs no device (OpenSSL 3.0 silently uses its
// own seed source when a configured one cannot be instantiated); only a
// request that gets no device bytes in time fails.
#include <memory>
#include <mutex>
#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "provider.h"

namespace vornak_ossl {
namespace {

struct RandContext {
    const Provider* provider = nullptr;
    int state = EVP_RAND_STATE_UNINITIALISED;
    std::unique_ptr<std::mutex> lock;  // made by enable_locking
};

RandContext* context(void* ctx) {
    return static_cast<RandContext*>(ctx);
}

void* rand_newctx(void* provctx, void* /*parent*/, const OSSL_DISPATCH* /*parent_calls*/) {
    // A parent (OpenSSL passes its seed source when this serves as its DRBG)
    // is not needed: the device is the source.
    auto* rand = new (std::nothrow) RandContext;
    if (rand != nullptr) {
        rand->provider = static_cast<const Provider*>(provctx);
    }
    return rand;
}

void rand_freectx(void* ctx) {
    delete context(ctx);
}

bool strength_ok(const RandContext& rand, unsigned int strength, const char* function) {
    if (strength > kStrengthBits) {
        raise_error(*rand.provider, kStrengthTooHigh, function, "%u bits asked, at most %u", strength, kStrengthBits);
        return false;
    }
    return true;
}

int rand_instantiate(void* ctx, unsigned int strength, int /*prediction_resistance*/,
                     const unsigned char* /*pstr*/, size_t /*pstr_len*/, const OSSL_PARAM* /*params*/) {
    RandContext& rand = *context(ctx);
    if (!strength_ok(rand, strength, "rand_instantiate")) {
        return 0;
    }
    rand.state = EVP_RAND_STATE_READY;
    return 1;
}

int rand_uninstantiate(void* ctx) {
    context(ctx)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

bool ready(const RandContext& rand, const char* function) {
    if (rand.state != EVP_RAND_STATE_READY) {
        raise_error(*rand.provider, kNotInstantiated, function, "not instantiated");
        return false;
    }
    return true;
}

// Additional input and prediction resistance change nothing: every byte is a
// fresh device byte.
int rand_generate(void* ctx, unsigned char* out, size_t outlen, unsigned int strength,
                  int /*prediction_resistance*/, const unsigned char* /*addin*/, size_t /*addin_len*/) {
    const RandContext& rand = *context(ctx);
    if (!ready(rand, "rand_generate") || !strength_ok(rand, strength, "rand_generate")) {
        return 0;
    }
    return provider_draw(*rand.provider, out, outlen, false, "rand_generate") ? 1 : 0;
}

int rand_reseed(void* /*ctx*/, int /*prediction_resistance*/, const unsigned char* /*ent*/, size_t /*ent_len*/,
                const unsigned char* /*addin*/, size_t /*addin_len*/) {
    return 1;  // nothing to reseed
}

// Seed material for a DRBG that has this as its parent: at least `entropy`
// bits (full-entropy device bytes), within [min_len, max_len].
size_t rand_get_seed(void* ctx, unsigned char** buffer, int entropy, size_t min_len, size_t max_len,
                     int /*prediction_resistance*/, const unsigned char* /*adin*/, size_t /*adin_len*/) {
    const RandContext& rand = *context(ctx);
    if (!ready(rand, "rand_get_seed")) {
        return 0;
    }
    size_t length = entropy > 0 ? (static_cast<size_t>(entropy) + 7) / 8 : 0;
    if (length < min_len) {
        length = min_len;
    }
    if (length == 0 || length > max_len) {
        raise_error(*rand.provider, kBadSeedLength, "rand_get_seed",
                    "%d bits of entropy in %zu to %zu bytes", entropy, min_len, max_len);
        return 0;
    }
    auto* seed = static_cast<unsigned char*>(OPENSSL_secure_malloc(length));
    if (seed == nullptr) {
        raise_error(*rand.provider, kOutOfMemory, "rand_get_seed", "%zu bytes", length);
        return 0;
    }
    if (!provider_draw(*rand.provider, seed, length, true, "rand_get_seed")) {
        OPENSSL_secure_clear_free(seed, length);
        return 0;
    }
    *buffer = seed;
    return length;
}

void rand_clear_seed(void* /*ctx*/, unsigned char* buffer, size_t length) {
    OPENSSL_secure_clear_free(buffer, length);
}

int rand_verify_zeroization(void* /*ctx*/) {
    return 1;  // no secret state is kept between requests
}

int rand_enable_locking(void* ctx) {
    RandContext& rand = *context(ctx);
    if (!rand.lock) {
        rand.lock.reset(new (std::nothrow) std::mutex);
        if (!rand.lock) {
            raise_error(*rand.provider, kOutOfMemory, "rand_enable_locking", "no lock");
            return 0;
        }
    }
    return 1;
}

int rand_lock(void* ctx) {
    RandContext& rand = *context(ctx);
    if (rand.lock) {
        rand.lock->lock();
    }
    return 1;
}

void rand_unlock(void* ctx) {
    RandContext& rand = *context(ctx);
    if (rand.lock) {
        rand.lock->unlock();
    }
}

// The most one generate call takes; EVP_RAND_generate splits larger requests.
// One pool's worth, as the library's device-only draws.
constexpr size_t kMaxRequest = 131072;

const OSSL_PARAM kGettableCtxParams[] = {
    OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
    OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
    OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kSettableCtxParams[] = {OSSL_PARAM_END};

const OSSL_PARAM* rand_gettable_ctx_params(void* /*ctx*/, void* /*provctx*/) {
    return kGettableCtxParams;
}

const OSSL_PARAM* rand_settable_ctx_params(void* /*ctx*/, void* /*provctx*/) {
    return kSettableCtxParams;
}

int rand_get_ctx_params(void* ctx, OSSL_PARAM params[]) {
    const RandContext& rand = *context(ctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, rand.state)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, kStrengthBits)) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kMaxRequest)) {
        return 0;
    }
    return 1;
}

int rand_set_ctx_params(void* /*ctx*/, const OSSL_PARAM* /*params*/) {
    return 1;
}

}  // namespace

const OSSL_DISPATCH kRandFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, dispatch_entry(rand_newctx)},
    {OSSL_FUNC_RAND_FREECTX, dispatch_entry(rand_freectx)},
    {OSSL_FUNC_RAND_INSTANTIATE, dispatch_entry(rand_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, dispatch_entry(rand_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, dispatch_entry(rand_generate)},
    {OSSL_FUNC_RAND_RESEED, dispatch_entry(rand_reseed)},
    {OSSL_FUNC_RAND_GET_SEED, dispatch_entry(rand_get_seed)},
    {OSSL_FUNC_RAND_CLEAR_SEED, dispatch_entry(rand_clear_seed)},
    {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, dispatch_entry(rand_verify_zeroization)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, dispatch_entry(rand_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, dispatch_entry(rand_lock)},
    {OSSL_FUNC_RAND_UNLOCK, dispatch_entry(rand_unlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, dispatch_entry(rand_gettable_ctx_params)},
    {OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, dispatch_entry(rand_settable_ctx_params)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, dispatch_entry(rand_get_ctx_params)},
    {OSSL_FUNC_RAND_SET_CTX_PARAMS, dispatch_entry(rand_set_ctx_params)},
    {0, nullptr},
};

}  // namespace vornak_ossl
