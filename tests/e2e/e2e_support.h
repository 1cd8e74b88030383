// Helpers shared by the hardening end-to-end tests, on top of the rig: a
// hang detector for calls that must return, stream accounting of drawn
// blocks against what every emulated device sent, text forms of keys, and
// whether the kernel takes entropy from this process.
#ifndef VORNAK_E2E_SUPPORT_H
#define VORNAK_E2E_SUPPORT_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <linux/random.h>
#include <sys/ioctl.h>

#include "e2e_rig.h"

namespace e2e {

// Runs `call` on a thread of its own and waits for it up to `bound`. This is
// a hang detector, not a speed check: the bound is generous. A call that does
// not return is left running (detached) so that the test can report it.
inline bool returns_within(std::function<void()> call, std::chrono::seconds bound = std::chrono::seconds(30)) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, call = std::move(call)] {
        call();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->done = true;
        shared->done_signal.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    const bool done = shared->done_signal.wait_for(lock, bound, [&] { return shared->done; });
    lock.unlock();
    if (done) {
        worker.join();
    } else {
        worker.detach();
    }
    return done;
}

// Long soak runs on request: VORNAK_SOAK=full.
inline bool full_soak() {
    const char* value = std::getenv("VORNAK_SOAK");
    return value != nullptr && std::strcmp(value, "full") == 0;
}

// Where each block drawn from the pool came from. `blocks[d]` are device d's
// valid blocks in the order it sent them.
struct StreamAccount {
    std::vector<std::vector<std::string>> blocks;
    std::vector<std::size_t> first;      // index in blocks[d] of d's first drawn block
    std::vector<std::size_t> drawn;      // number of d's blocks drawn
    std::vector<std::string> problems;   // empty when the check passed
};

// Checks that `bytes` (drawn in whole blocks from a pool emptied at the
// connect) consists of whole blocks that the devices sent, each device's in
// the order sent with none skipped or repeated, starting at block
// `start[d]` of device d (all 0 when `start` is empty; with
// `from_first_drawn`, wherever d's first drawn block stands). Any foreign,
// repeated, reordered or missing block is a problem.
inline StreamAccount account_blocks(const std::vector<unsigned char>& bytes,
                                    const std::vector<const emulator::Emulator*>& devices,
                                    const std::vector<std::size_t>& start = {}, bool from_first_drawn = false) {
    StreamAccount account;
    const std::size_t n = devices.size();
    account.blocks.resize(n);
    account.first.assign(n, 0);
    account.drawn.assign(n, 0);
    std::map<std::string, std::pair<std::size_t, std::size_t>> origin;  // block -> (device, index)
    for (std::size_t d = 0; d < n; ++d) {
        account.blocks[d] = blocks_of(*devices[d]);
        for (std::size_t i = 0; i < account.blocks[d].size(); ++i) origin.emplace(account.blocks[d][i], std::make_pair(d, i));
        account.first[d] = start.empty() ? 0 : start[d];
    }
    if (bytes.size() % 32 != 0) account.problems.push_back("drawn bytes are not whole blocks");
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        const std::string block(reinterpret_cast<const char*>(bytes.data() + at), 32);
        const auto found = origin.find(block);
        if (found == origin.end()) {
            account.problems.push_back("block " + std::to_string(at / 32) + " was sent by no device");
            continue;
        }
        const auto [d, index] = found->second;
        if (from_first_drawn && account.drawn[d] == 0) account.first[d] = index;
        const std::size_t expected = account.first[d] + account.drawn[d];
        if (index != expected) {
            account.problems.push_back("block " + std::to_string(at / 32) + " is block " + std::to_string(index) +
                                       " of device " + std::to_string(d) + ", expected its block " +
                                       std::to_string(expected));
        }
        ++account.drawn[d];
    }
    return account;
}

inline std::string hex(const unsigned char* data, std::size_t length, bool upper, const char* separator = "") {
    static const char lower_digits[] = "0123456789abcdef";
    static const char upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) text += separator;
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}


// Whether this process may add entropy (CAP_SYS_ADMIN): an empty addition.
inline bool may_feed_kernel() {
    const int fd = open("/dev/random", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    rand_pool_info empty{};
    const bool permitted = ioctl(fd, RNDADDENTROPY, &empty) == 0;
    close(fd);
    return permitted;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

}  // namespace e2e

#endif
