// Splits a device's byte stream into 64-byte frames. A valid frame begins
// with "* " and ends with CR LF, and CR LF occurs nowhere else in it: a
// 64-byte window that does not have this shape has lost the frame alignment,
// and the bytes from the next possible frame start (after a CR LF, or at a
// "* ") are kept as the start of the next window. So a lost byte costs only
// its own frame, stray bytes cost none, and the reader tells how many bytes
// were skipped once it is aligned again. It checks no tag: that is the
// machine's, with the key in force.
#ifndef VORNAK_DEVICE_FRAME_READER_H
#define VORNAK_DEVICE_FRAME_READER_H

#include "security/frame_layout.h"

class FrameReader {
public:
    enum class Window {
        incomplete,  // all bytes taken, the window is not full yet
        frame,       // a window with the frame's shape: frame() until the next push
                     // (which may point into the bytes pushed)
        misaligned,  // a full window without it (its bytes from the next start are kept)
    };

    // Takes bytes until the current window is full (at most room() of them)
    // and says what the window is; *taken gets the bytes taken.
    Window push(const unsigned char* bytes, unsigned int count, unsigned int* taken);
    const unsigned char* frame() const { return frame_; }
    // Bytes that fill the current window.
    unsigned int room() const { return have_ == kFrameBytes ? kFrameBytes : kFrameBytes - have_; }
    // Bytes of the current window so far (a frame that was cut off).
    unsigned int have() const { return have_ == kFrameBytes ? 0 : have_; }
    const unsigned char* partial() const { return window_; }
    // Once a frame follows skipped bytes: their count (0 when nothing was
    // skipped since the last frame); asking clears it.
    long long take_skipped();
    // Forgets the window and the skipped bytes (a reset, a new key).
    void clear();

private:
    unsigned char window_[kFrameBytes] = {};
    const unsigned char* frame_ = window_;  // the last frame: window_ or the bytes pushed
    unsigned int have_ = 0;
    bool resync_pending_ = false;
    bool aligned_after_skip_ = false;
    long long skipped_ = 0;
};

#endif
