// The module's one connection to vornakd, spoken synchronously on the
// caller's thread (the module starts no thread). It is made on first use,
// not at C_Initialize, made again after the daemon went away, and made anew
// in a child after fork(): a child never uses its parent's connection.
// The caller serialises the calls (one exchange at a time).
#ifndef VORNAK_PKCS11_DAEMON_CONNECTION_H
#define VORNAK_PKCS11_DAEMON_CONNECTION_H

#include <cstddef>
#include <cstdint>

#include "platform/daemon_link.h"

namespace pkcs11 {

// What the daemon serves, as the token shows it.
struct TokenFacts {
    bool present;      // the daemon answers and serves at least one device
    char serial[17];   // the serial text of its first serving device
};

enum class Draw {
    ok,         // all bytes, from the device through the daemon
    no_daemon,  // no daemon answered, or it answered out of protocol
    no_device,  // the daemon serves no device, and no byte came in time
    stalled,    // the daemon serves a device, but no byte came in time
};

class DaemonConnection {
public:
    // The address (empty: no daemon) and the time limit of a draw.
    void configure(const char* address, int wait_ms);
    // Closes the connection (C_Finalize); the next use connects again.
    void close();
    TokenFacts facts();
    // `count` device bytes into `out`, or none (what came is wiped) and why.
    Draw draw(unsigned char* out, std::size_t count);

private:
    bool ensure();
    void drop(const char* why);
    // One request and its answer, due within the exchange limit after
    // `wait_ms` (what the daemon may wait before it answers).
    bool request(std::uint8_t type, const unsigned char* payload, std::uint32_t length, std::uint8_t answer_type,
                 std::uint32_t draw_count, unsigned char* answer, std::uint32_t& answer_length, int wait_ms = 0);
    int serving_devices(char* serial);

    platform::DaemonLink link_{};
    std::int64_t owner_ = 0;  // the process that made link_
    bool alive_ = false;
    char address_[256] = {};
    int wait_ms_ = 0;
    std::uint32_t largest_draw_ = 0;
};

}  // namespace pkcs11

#endif
