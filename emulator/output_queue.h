// The emulated device's output: bytes waiting to be written to the pty, in
// pieces of at most one frame, paced by the pauses between them.
#ifndef VORNAK_EMULATOR_OUTPUT_QUEUE_H
#define VORNAK_EMULATOR_OUTPUT_QUEUE_H

#include "emulator.h"

#include "security/security.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <sys/uio.h>

namespace emulator::detail {

using Clock = std::chrono::steady_clock;

// A piece of output: at most one frame's bytes, what to do once its last
// byte is out, and how long the line stays quiet after it.
struct Piece {
    unsigned char bytes[kFrameBytes];
    int size;
    int written;
    Clock::duration pause_after;
    bool has_block;
    SentBlock block;
    bool hang_up_after;
};

// A fixed ring of pieces, allocated once. Pieces that follow each other
// without a pause go out in one write.
class OutputQueue {
public:
    static constexpr std::size_t kCapacity = 1024;

    OutputQueue() : ring_(kCapacity) {}

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Room for `pieces` more pieces.
    bool has_room(std::size_t pieces) const { return count_ + pieces <= kCapacity; }
    void clear() { head_ = count_ = 0; }
    Clock::time_point due() const { return due_; }
    bool ready(Clock::time_point now) const { return count_ > 0 && now >= due_; }
    const Piece& front() const { return ring_[head_]; }
    Piece& back() { return ring_[(head_ + count_ - 1) % kCapacity]; }

    // Appends `size` (1..64) bytes as a new piece; the caller may set the
    // piece's other fields through back().
    Piece& push(const void* bytes, int size) {
        if (count_ == 0) due_ = Clock::time_point::min();
        Piece& p = ring_[(head_ + count_) % kCapacity];
        ++count_;
        std::memcpy(p.bytes, bytes, static_cast<std::size_t>(size));
        p.size = size;
        p.written = 0;
        p.pause_after = Clock::duration::zero();
        p.has_block = false;
        p.hang_up_after = false;
        return p;
    }

    // Writes what is due with one writev. The blocks of the pieces in the
    // write are announced first (`announce(piece)` for each), so that the
    // record never lags behind what the host can read; `withdraw(count)`
    // takes back the last `count` of them when the write fell short.
    // `done(piece)` runs for every piece whose last byte went out, before it
    // leaves the queue; it returns false to stop (the queue may have been
    // cleared by then). Returns the bytes written, 0 when the pty is full,
    // -1 on an error.
    template <class Announce, class Withdraw, class Done>
    long write_to(int fd, Clock::time_point now, Announce&& announce, Withdraw&& withdraw, Done&& done) {
        if (!ready(now)) return 0;
        iovec parts[64];
        int count = 0;
        int announced = 0;
        for (std::size_t i = 0; i < count_ && count < 64; ++i) {
            Piece& p = ring_[(head_ + i) % kCapacity];
            parts[count].iov_base = p.bytes + p.written;
            parts[count].iov_len = static_cast<std::size_t>(p.size - p.written);
            ++count;
            if (p.has_block) {
                announce(static_cast<const Piece&>(p));
                ++announced;
            }
            if (p.pause_after > Clock::duration::zero() || p.hang_up_after) break;
        }
        const ssize_t n = writev(fd, parts, count);
        if (n < 0) {
            withdraw(announced);
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        }
        long left = n;
        while (left > 0 && count_ > 0) {
            Piece& p = ring_[head_];
            const long take = std::min<long>(left, p.size - p.written);
            p.written += static_cast<int>(take);
            left -= take;
            if (p.written < p.size) break;
            if (p.has_block) --announced;
            const Clock::duration pause = p.pause_after;
            if (!done(static_cast<const Piece&>(p))) return n;
            if (count_ == 0) return n;
            head_ = (head_ + 1) % kCapacity;
            --count_;
            if (pause > Clock::duration::zero()) due_ = Clock::now() + pause;
        }
        withdraw(announced);
        return n;
    }

    // Takes what is due by `now` into `out` (at most `room` bytes), for a
    // line that is not a file (a simulation's): `done(piece)` runs for every
    // piece whose last byte was taken, before it leaves the queue, and
    // returns false to stop; a piece's pause starts at `now`. Returns the
    // bytes taken.
    template <class Done>
    std::size_t take(Clock::time_point now, unsigned char* out, std::size_t room, Done&& done) {
        std::size_t taken = 0;
        while (taken < room && ready(now)) {
            Piece& p = ring_[head_];
            const std::size_t n = std::min<std::size_t>(room - taken, static_cast<std::size_t>(p.size - p.written));
            std::memcpy(out + taken, p.bytes + p.written, n);
            p.written += static_cast<int>(n);
            taken += n;
            if (p.written < p.size) break;
            const Clock::duration pause = p.pause_after;
            if (!done(static_cast<const Piece&>(p))) return taken;
            if (count_ == 0) return taken;
            head_ = (head_ + 1) % kCapacity;
            --count_;
            if (pause > Clock::duration::zero()) due_ = now + pause;
        }
        return taken;
    }

private:
    std::vector<Piece> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    Clock::time_point due_ = Clock::time_point::min();
};

}  // namespace emulator::detail

#endif
