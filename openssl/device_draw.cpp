// Device bytes for OpenSSL (see device_draw.h).
//
// A draw takes what the pool holds, up to what is still wanted, with the
// library's waiting read (vornak_read), which sleeps until bytes arrive while
// the pool is empty. The time limit runs from the last progress, not from
// the start: a large request at the device's rate succeeds as long as bytes
// keep coming. With fallback = os the rest comes from the library's draw
// that lets the OS generator serve.
#include "device_draw.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "vornak.h"
#include "vornak_c.h"
#include "vornak_status.h"

namespace vornak_ossl {
namespace {

std::mutex g_connection_lock;
int g_users = 0;              // provider instances loaded
bool g_connect_tried = false;  // since the first instance was loaded
bool g_connected_here = false;

std::atomic<long long> g_generated{0};
std::atomic<long long> g_seeded{0};
std::atomic<long long> g_os_bytes{0};
std::atomic<long long> g_failures{0};

// The library's draw with the OS generator behind the pool: `length` bytes,
// from the pool when it holds them all, else from the OS generator. Adds the
// device bytes among them to `device_bytes`; false when the OS generator
// failed.
bool fill_device_or_os(unsigned char* out, std::size_t length, std::size_t& device_bytes) {
    constexpr std::size_t kPiece = 65536;
    for (std::size_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min(length - done, kPiece));
        int from_device = 0;
        if (vnak_get_bytes(out + done, piece, 0, &from_device) != piece) {
            return false;
        }
        if (from_device == 1) {
            device_bytes += static_cast<std::size_t>(piece);
        }
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// The first request connects, unless the host program has connected the
// library itself (it then keeps its connection, and disconnects it too).
void ensure_connected() {
    std::lock_guard<std::mutex> guard(g_connection_lock);
    if (g_connect_tried) {
        return;
    }
    g_connect_tried = true;
    if (vnak_get_device_count() > 0) {
        return;
    }
    vnak_connect();
    g_connected_here = true;
}

}  // namespace

void connection_acquire() {
    std::lock_guard<std::mutex> guard(g_connection_lock);
    ++g_users;
}

void connection_release() {
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(g_connection_lock);
        last = --g_users == 0;
        if (last) {
            if (g_connected_here) {
                vnak_disconnect();
            }
            g_connect_tried = false;
            g_connected_here = false;
        }
    }
    if (last) {
        report_if_asked();
    }
}

bool draw_bytes(unsigned char* out, std::size_t length, int time_limit_ms, Use use, Fallback fallback) {
    ensure_connected();
    std::size_t done = 0;
    std::size_t device_bytes = 0;
    // Looked up once, the first time the pool falls short (fallback = os):
    // with no device connected the OS generator serves at once.
    int devices = -1;
    while (done < length) {
        constexpr std::size_t kPiece = 65536;
        const int want = static_cast<int>(std::min(length - done, kPiece));
        int got = 0;
        if (fallback == Fallback::os) {
            got = vornak_read(out + done, want, 1, 0, nullptr);
            if (got == 0 && devices < 0) devices = vnak_get_device_count();
        }
        if (got == 0 && (fallback == Fallback::none || devices != 0)) {
            got = vornak_read(out + done, want, 1, time_limit_ms, nullptr);
        }
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            device_bytes += static_cast<std::size_t>(got);
            continue;
        }
        // No new device bytes within the limit.
        if (fallback == Fallback::os && fill_device_or_os(out + done, length - done, device_bytes)) {
            done = length;
        }
        break;
    }
    if (done < length) {
        OPENSSL_cleanse(out, length);
        g_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    (use == Use::seed ? g_seeded : g_generated).fetch_add(static_cast<long long>(device_bytes),
                                                          std::memory_order_relaxed);
    g_os_bytes.fetch_add(static_cast<long long>(length - device_bytes), std::memory_order_relaxed);
    return true;
}

void report_if_asked() {
    const char* asked = secure_getenv("VORNAK_OPENSSL_REPORT");
    if (asked == nullptr || std::strcmp(asked, "1") != 0) {
        return;
    }
    vnak_pool_status pool{};
    pool.size = sizeof pool;
    vnak_get_pool_status(&pool);
    const long long seeded = g_seeded.load();
    const long long generated = g_generated.load();
    std::fprintf(stderr,
                 "vornak provider: %lld device bytes to OpenSSL (%lld as seed, %lld generated), "
                 "%lld OS fallback bytes, %lld requests failed; "
                 "library pool: %lld device bytes served, %lld from the OS generator\n",
                 seeded + generated, seeded, generated, g_os_bytes.load(), g_failures.load(),
                 pool.device_bytes_served, pool.fallback_bytes_served);
}

}  // namespace vornak_ossl
