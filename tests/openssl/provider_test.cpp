// The OpenSSL provider in process, through EVP_RAND, against an emulated
// device: what OpenSSL needs of a seed source before it has any device
// bytes, and requests from several threads at once, which share the device's
// bytes with none served twice or lost.
#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "e2e_rig.h"
#include "vornak_status.h"
#include "fork_child.h"

namespace {

// A library context that loads vornak.so (and the default provider) from a
// configuration file with the given time limit and fallback setting.
class ProviderContext {
public:
    // `fallback`: the provider's fallback setting; `random_section`: the lines
    // of a [random] section (e.g. "seed = vornak\n").
    explicit ProviderContext(int timeout_ms, const char* fallback = "none", const char* random_section = nullptr) {
        std::ofstream("provider.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                      << (random_section != nullptr ? std::string("random = random\n[random]\n") + random_section
                                                                    : std::string())
                                      << "[providers]\ndefault = default_provider\nvornak = vornak_provider\n"
                                         "[default_provider]\nactivate = 1\n"
                                         "[vornak_provider]\nmodule = " VORNAK_OPENSSL_MODULE "\nactivate = 1\n"
                                         "timeout_ms = "
                                      << timeout_ms << "\nfallback = " << fallback << "\n";
        context_ = OSSL_LIB_CTX_new();
        loaded_ = context_ != nullptr && OSSL_LIB_CTX_load_config(context_, "provider.cnf") == 1;
    }
    ~ProviderContext() { OSSL_LIB_CTX_free(context_); }
    ProviderContext(const ProviderContext&) = delete;
    ProviderContext& operator=(const ProviderContext&) = delete;

    bool loaded() const { return loaded_; }
    OSSL_LIB_CTX* get() const { return context_; }
    // A new context of the named RAND (its parent may be null).
    EVP_RAND_CTX* rand(const char* name, EVP_RAND_CTX* parent = nullptr) {
        EVP_RAND* algorithm = EVP_RAND_fetch(context_, name, nullptr);
        if (algorithm == nullptr) return nullptr;
        EVP_RAND_CTX* rand = EVP_RAND_CTX_new(algorithm, parent);
        EVP_RAND_free(algorithm);
        return rand;
    }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    bool loaded_ = false;
};

// The reason text of the last error on OpenSSL's queue ("" when it is empty).
std::string last_reason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "";
}

// The cipher parameter of a CTR-DRBG (its length counted: a zero length
// would set an empty name).
OSSL_PARAM aes_256_ctr() {
    return OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char*>("AES-256-CTR"), 0);
}

// Every reason on OpenSSL's error queue, which it empties.
std::string all_reasons() {
    std::string reasons;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        reasons += std::string(reasons.empty() ? "" : "; ") + (reason != nullptr ? reason : "?");
    }
    return reasons;
}

class OpenSslProvider : public e2e::Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        setenv("VORNAK_DAEMON", "off", 1);
        ERR_clear_error();
    }
    void TearDown() override {
        unsetenv("VORNAK_DAEMON");
        Rig::TearDown();
    }
};

// OpenSSL 3.0 quietly replaces a seed source that cannot be instantiated, so
// everything short of bytes must work with no device: instantiation, the
// strength and request size OpenSSL reads, locking, and use as the parent of
// a DRBG. Only the bytes fail, with the provider's error, and a DRBG over it
// cannot be instantiated.
TEST_F(OpenSslProvider, NoDeviceEverythingButBytesWorks) {
    setenv("VORNAK_PORTS", "/nonexistent/port", 1);
    ProviderContext context(200);
    ASSERT_TRUE(context.loaded());
    EVP_RAND_CTX* seed = context.rand("vornak");
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(EVP_RAND_instantiate(seed, 256, 0, nullptr, 0, nullptr), 1);
    EXPECT_EQ(EVP_RAND_get_state(seed), EVP_RAND_STATE_READY);
    EXPECT_GE(EVP_RAND_get_strength(seed), 256u);
    size_t max_request = 0;
    OSSL_PARAM request[] = {OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, &max_request), OSSL_PARAM_END};
    ASSERT_EQ(EVP_RAND_CTX_get_params(seed, request), 1);
    EXPECT_GT(max_request, 0u);
    EXPECT_EQ(EVP_RAND_enable_locking(seed), 1);

    std::array<unsigned char, 32> out{};
    EXPECT_EQ(EVP_RAND_generate(seed, out.data(), out.size(), 0, 0, nullptr, 0), 0);
    EXPECT_NE(ERR_peek_error(), 0u);
    bool provider_error = false;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        provider_error = provider_error || (reason != nullptr && std::string(reason) == "no device bytes");
    }
    EXPECT_TRUE(provider_error);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; }));

    EVP_RAND_CTX* drbg = context.rand("CTR-DRBG", seed);
    ASSERT_NE(drbg, nullptr) << "not usable as a DRBG's parent: " << last_reason();
    OSSL_PARAM cipher[] = {aes_256_ctr(), OSSL_PARAM_END};
    EXPECT_EQ(EVP_RAND_instantiate(drbg, 256, 0, nullptr, 0, cipher), 0) << "a DRBG seeded without device bytes";
    EXPECT_NE(all_reasons().find("no device bytes"), std::string::npos) << "not for want of device bytes";
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(seed);
}

vnak_pool_status pool_status() {
    vnak_pool_status status{};
    status.size = sizeof status;
    EXPECT_EQ(vnak_get_pool_status(&status), 1);
    return status;
}

// fallback = os with no device: the OS generator serves every request, the
// pool's counters show it, and a DRBG over the provider instantiates.
TEST_F(OpenSslProvider, NoDeviceFallbackOsServes) {
    setenv("VORNAK_PORTS", "/nonexistent/port", 1);
    ProviderContext context(200, "os");
    ASSERT_TRUE(context.loaded());
    EVP_RAND_CTX* seed = context.rand("vornak");
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(EVP_RAND_instantiate(seed, 256, 0, nullptr, 0, nullptr), 1);
    const vnak_pool_status before = pool_status();
    std::array<unsigned char, 32> out{};
    ASSERT_EQ(EVP_RAND_generate(seed, out.data(), out.size(), 0, 0, nullptr, 0), 1) << last_reason();
    EXPECT_FALSE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; }));
    const vnak_pool_status after = pool_status();
    EXPECT_EQ(after.fallback_bytes_served - before.fallback_bytes_served, 32);
    EXPECT_EQ(after.device_bytes_served, before.device_bytes_served);

    EVP_RAND_CTX* drbg = context.rand("CTR-DRBG", seed);
    ASSERT_NE(drbg, nullptr);
    OSSL_PARAM cipher[] = {aes_256_ctr(), OSSL_PARAM_END};
    EXPECT_EQ(EVP_RAND_instantiate(drbg, 256, 0, nullptr, 0, cipher), 1) << all_reasons();
    EXPECT_EQ(EVP_RAND_generate(drbg, out.data(), out.size(), 0, 0, nullptr, 0), 1) << all_reasons();
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_CTX_free(seed);
}

// A device that stops sending: with fallback = os a request larger than all
// it sent gets the device's bytes first, in order, none lost, and once no
// new ones have come for the time limit the OS generator fills the rest;
// with fallback = none the same request fails and returns nothing.
TEST_F(OpenSslProvider, SilentDeviceOsFillsTheRest) {
    for (const char* fallback : {"none", "os"}) {
        SCOPED_TRACE(fallback);
        emulator::Config config = e2e::device_config(2);
        config.rate = 4000;
        config.frame_limit = 96;
        start_listed({config});
        const emulator::Emulator& device = *devices_.back();
        {
            ProviderContext context(300, fallback);
            ASSERT_TRUE(context.loaded());
            EVP_RAND_CTX* rand = context.rand("vornak");
            ASSERT_NE(rand, nullptr);
            ASSERT_EQ(EVP_RAND_instantiate(rand, 0, 0, nullptr, 0, nullptr), 1);
            const vnak_pool_status before = pool_status();
            std::vector<unsigned char> out(100000);
            const int served = EVP_RAND_generate(rand, out.data(), out.size(), 0, 0, nullptr, 0);
            const vnak_pool_status after = pool_status();
            const long long device_bytes = after.device_bytes_served - before.device_bytes_served;
            const long long os_bytes = after.fallback_bytes_served - before.fallback_bytes_served;
            ASSERT_GT(device_bytes, 0);
            ASSERT_LT(device_bytes, static_cast<long long>(out.size()));
            if (std::string(fallback) == "os") {
                ASSERT_EQ(served, 1) << last_reason();
                EXPECT_EQ(os_bytes, static_cast<long long>(out.size()) - device_bytes);
                const std::vector<unsigned char> sent = device.plaintext();
                ASSERT_GE(sent.size(), static_cast<std::size_t>(device_bytes));
                EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + device_bytes, out.begin()))
                    << "not the device's bytes first";
                EXPECT_FALSE(std::all_of(out.begin() + device_bytes, out.end(), [](unsigned char b) { return b == 0; }));
            } else {
                EXPECT_EQ(served, 0);
                EXPECT_NE(all_reasons().find("no device bytes"), std::string::npos);
                EXPECT_EQ(os_bytes, 0);
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; }));
            }
            EVP_RAND_CTX_free(rand);
        }
        vnak_disconnect();
        e2e::take_all();  // nothing of this device in the next one's request
        devices_.back()->stop();
    }
}

// Four threads draw through one locked context and four through contexts of
// their own, at the device's pace: together they get exactly the device's
// first bytes, each byte once (compared as byte counts: the threads' takes
// interleave, so a request is made of runs of those bytes, not one run).
TEST_F(OpenSslProvider, ThreadsShareTheDeviceBytes) {
    emulator::Config config = e2e::device_config(1);
    config.rate = 4000;
    start_listed({config});
    const emulator::Emulator& device = *devices_[0];
    ProviderContext context(5000);
    ASSERT_TRUE(context.loaded());
    EVP_RAND_CTX* shared = context.rand("vornak");
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(EVP_RAND_enable_locking(shared), 1);
    ASSERT_EQ(EVP_RAND_instantiate(shared, 0, 0, nullptr, 0, nullptr), 1);

    constexpr int kThreads = 8;
    constexpr int kRequests = 6;
    constexpr std::size_t kRequestBytes = 1000;
    std::vector<std::vector<unsigned char>> outputs(kThreads * kRequests, std::vector<unsigned char>(kRequestBytes));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EVP_RAND_CTX* own = t % 2 == 0 ? nullptr : context.rand("vornak");
            if (own != nullptr && EVP_RAND_instantiate(own, 0, 0, nullptr, 0, nullptr) != 1) ++failures[t];
            EVP_RAND_CTX* rand = own != nullptr ? own : shared;
            for (int r = 0; r < kRequests; ++r) {
                auto& out = outputs[static_cast<std::size_t>(t * kRequests + r)];
                if (EVP_RAND_generate(rand, out.data(), out.size(), 0, 0, nullptr, 0) != 1) ++failures[t];
            }
            EVP_RAND_CTX_free(own);
        });
    }
    for (auto& thread : threads) thread.join();
    EVP_RAND_CTX_free(shared);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << last_reason();

    const std::size_t total = kThreads * kRequests * kRequestBytes;
    const std::vector<unsigned char> sent = device.plaintext();
    ASSERT_GE(sent.size(), total);
    std::array<long, 256> drawn_counts{};
    std::array<long, 256> sent_counts{};
    for (const auto& out : outputs) {
        for (unsigned char b : out) ++drawn_counts[b];
    }
    for (std::size_t i = 0; i < total; ++i) ++sent_counts[sent[i]];
    EXPECT_EQ(drawn_counts, sent_counts) << "bytes served twice, lost or invented";
}

// Forks after the first draw (a generator and a DRBG seeded by the provider,
// as with "random = vornak" and "seed = vornak"): the child, its own child
// too, gets none of the bytes the parent holds (its pool is empty: the
// generator fails, and the DRBG, which reseeds in a child, cannot); the
// parent goes on. Forks before the first draw: each process connects on its
// own (the child first; it lets go of the device when it ends), and their
// bytes differ.
TEST_F(OpenSslProvider, ForkedChildGetsNoneOfTheParentsBytes) {
    emulator::Config config = e2e::device_config(1);
    config.rate = 4000;
    start_listed({config});
    // The context's generator ("random = vornak" in effect) and its own
    // DRBGs seeded by the provider ("seed = vornak", RAND_bytes_ex).
    ProviderContext context(300, "none", "seed = vornak\n");
    ASSERT_TRUE(context.loaded());
    EVP_RAND_CTX* random = context.rand("vornak");
    ASSERT_NE(random, nullptr);
    ASSERT_EQ(EVP_RAND_instantiate(random, 0, 0, nullptr, 0, nullptr), 1);
    auto seeded_bytes = [&](unsigned char* out, std::size_t length) {
        return RAND_bytes_ex(context.get(), out, length, 0);
    };

    // Before the first draw.
    std::array<unsigned char, 256> first{};
    const ChildReport before = in_child(ForkKind::c_library, [&](ChildReport& report) {
        // The first request connects; on a loaded machine the pool may take
        // longer than the time limit to fill after it.
        std::array<unsigned char, 256> out{};
        const bool drawn = e2e::wait_until(
            [&] { return EVP_RAND_generate(random, out.data(), out.size(), 0, 0, nullptr, 0) == 1; }, 20000);
        report.note(drawn ? 1 : 0);
        report.add(out.data(), out.size());
    });
    ASSERT_TRUE(before.ended_well);
    EXPECT_EQ(before.number(0), 1) << "the child's first draw";
    ASSERT_TRUE(e2e::wait_until([&] {
        ERR_clear_error();
        return EVP_RAND_generate(random, first.data(), first.size(), 0, 0, nullptr, 0) == 1;
    }, 20000)) << last_reason();
    EXPECT_NE(std::vector<unsigned char>(first.begin(), first.end()), before.bytes);
    std::array<unsigned char, 32> drbg_out{};
    ASSERT_EQ(seeded_bytes(drbg_out.data(), drbg_out.size()), 1) << last_reason();

    // After it, with bytes in the pool.
    ASSERT_TRUE(e2e::wait_until([] { return vnak_get_bytes_available() >= 8192; }, 20000));
    const ChildReport after = in_child(ForkKind::c_library, [&](ChildReport& report) {
        std::array<unsigned char, 256> out{};
        report.note(EVP_RAND_generate(random, out.data(), out.size(), 0, 0, nullptr, 0));
        report.add(out.data(), out.size());
        report.note(seeded_bytes(out.data(), 32));
        const ChildReport grandchild = in_child(ForkKind::c_library, [&](ChildReport& inner) {
            std::array<unsigned char, 256> bytes{};
            inner.note(EVP_RAND_generate(random, bytes.data(), bytes.size(), 0, 0, nullptr, 0));
            inner.note(seeded_bytes(bytes.data(), 32));
        });
        report.note(grandchild.ended_well ? 1 : 0);
        for (long long n : grandchild.numbers) report.note(n);
    });
    ASSERT_TRUE(after.ended_well);
    EXPECT_EQ(after.number(0), 0) << "random = vornak in the child";
    EXPECT_EQ(after.number(1), 0) << "seed = vornak: the child's reseed";
    EXPECT_EQ(after.number(2), 1) << "the grandchild ran";
    EXPECT_EQ(after.number(3), 0) << "random = vornak in the grandchild";
    EXPECT_EQ(after.number(4), 0) << "seed = vornak in the grandchild";
    // The parent serves what it held.
    std::vector<unsigned char> next(8192);
    ERR_clear_error();
    EXPECT_EQ(EVP_RAND_generate(random, next.data(), next.size(), 0, 0, nullptr, 0), 1) << last_reason();
    EXPECT_EQ(std::search(next.begin(), next.end(), after.bytes.begin(), after.bytes.begin() + 16), next.end())
        << "the child's bytes are the parent's";
    EXPECT_EQ(seeded_bytes(next.data(), 32), 1) << last_reason();
    EVP_RAND_CTX_free(random);
}

}  // namespace
