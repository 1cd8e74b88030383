// The fuzzers' own model of how the reader finds frames in a byte stream,
// written apart from the library's splitter so that the two check each other.
#ifndef VORNAK_FUZZ_FRAME_MODEL_H
#define VORNAK_FUZZ_FRAME_MODEL_H

#include <cstddef>
#include <cstdlib>

#include "security/security.h"

namespace fuzz {

// A check of a harness: a broken one ends the run (the fuzzer reports the input).
inline void require(bool condition) {
    if (!condition) std::abort();
}

// A 64-byte window is a frame's place when it starts with "* " and its first
// CR LF ends it.
inline bool is_frame_window(const unsigned char* w) {
    if (w[0] != '*' || w[1] != ' ') {
        return false;
    }
    for (int i = 0; i + 1 < kFrameBytes; ++i) {
        if (w[i] == '\r' && w[i + 1] == '\n') {
            return i == kFrameBytes - 2;
        }
    }
    return false;
}

// Bytes of a window that is no frame skipped before the next possible frame
// start: after a CR LF, or at "*" followed by a blank (or in the last byte);
// a CR in the last byte may begin a line end.
inline std::size_t skipped_bytes(const unsigned char* w) {
    for (int p = 1; p < kFrameBytes; ++p) {
        if (w[p] == '*' && (p == kFrameBytes - 1 || w[p + 1] == ' ')) {
            return static_cast<std::size_t>(p);
        }
        if (p >= 2 && w[p - 2] == '\r' && w[p - 1] == '\n') {
            return static_cast<std::size_t>(p);
        }
    }
    if (w[kFrameBytes - 2] == '\r' && w[kFrameBytes - 1] == '\n') {
        return kFrameBytes;
    }
    return w[kFrameBytes - 1] == '\r' ? kFrameBytes - 1 : kFrameBytes;
}

}  // namespace fuzz

#endif
