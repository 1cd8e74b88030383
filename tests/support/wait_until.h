// Test support: waiting for a condition, polled every 2 ms up to a time
// limit (a limit for waiting, never an assertion of speed).
#ifndef VORNAK_TEST_WAIT_UNTIL_H
#define VORNAK_TEST_WAIT_UNTIL_H

#include <chrono>
#include <functional>
#include <thread>

// True once `done` holds; false when `timeout_ms` passed first.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

#endif
