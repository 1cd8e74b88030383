// Wiping secrets: stores the optimiser cannot drop.
#ifndef VORNAK_SECURITY_WIPE_H
#define VORNAK_SECURITY_WIPE_H

#include <cstddef>
#include <cstring>

// Overwrites `length` bytes with zeros in a way the optimiser keeps. Inline,
// so that the fixed-size wipes of the frame path become a few stores.
inline void secure_wipe(void* data, std::size_t length) {
#if defined(__GNUC__) || defined(__clang__)
    // The empty statement claims to read the memory, so the stores stay.
    std::memset(data, 0, length);
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = 0;
    }
#endif
}

#endif
