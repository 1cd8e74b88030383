// The frame reader: windows of 64 bytes, resynchronised on the frame shape.
#include "core/frame_reader.h"

#include <cstring>

namespace {

// Where the next frame may start in a window that is not one frame: the
// earliest position after a CR LF or holding "* " (a "*" in the last byte
// counts). Frames carry "*" nowhere but in front, and a wrong guess only
// fails the next window, which is searched again: a frame start in the
// window is never skipped.
unsigned int next_frame_start(const unsigned char* bytes) {
    for (int p = 1; p < kFrameBytes; ++p) {
        if (bytes[p] == '*' && (p == kFrameBytes - 1 || bytes[p + 1] == ' ')) return static_cast<unsigned>(p);
        if (p >= 2 && bytes[p - 2] == '\r' && bytes[p - 1] == '\n') return static_cast<unsigned>(p);
    }
    if (bytes[kFrameBytes - 2] == '\r' && bytes[kFrameBytes - 1] == '\n') return kFrameBytes;
    return bytes[kFrameBytes - 1] == '\r' ? kFrameBytes - 1 : kFrameBytes;  // the CR may begin a line end
}

}  // namespace

FrameReader::Window FrameReader::push(const unsigned char* bytes, unsigned int count,
                                      unsigned int* taken) {
    if (have_ == kFrameBytes) have_ = 0;  // the last frame has been handled
    frame_ = window_;
    if (have_ == 0 && count >= kFrameBytes && FrameView(bytes).has_frame_shape()) {
        // A whole frame in place, as a read of a frame's room mostly brings:
        // looked at where it lies, not copied.
        frame_ = bytes;
        have_ = kFrameBytes;
        *taken = kFrameBytes;
        if (resync_pending_) aligned_after_skip_ = true;
        resync_pending_ = false;
        return Window::frame;
    }
    const unsigned int take = count < kFrameBytes - have_ ? count : kFrameBytes - have_;
    std::memcpy(window_ + have_, bytes, take);
    have_ += take;
    *taken = take;
    if (have_ < kFrameBytes) return Window::incomplete;
    if (FrameView(window_).has_frame_shape()) {
        if (resync_pending_) aligned_after_skip_ = true;
        resync_pending_ = false;
        return Window::frame;  // have_ stays full until the next push
    }
    const unsigned int drop = next_frame_start(window_);
    std::memmove(window_, window_ + drop, kFrameBytes - drop);
    have_ = kFrameBytes - drop;
    skipped_ += drop;
    resync_pending_ = true;
    aligned_after_skip_ = false;
    return Window::misaligned;
}

long long FrameReader::take_skipped() {
    if (!aligned_after_skip_) return 0;
    const long long skipped = skipped_;
    aligned_after_skip_ = false;
    skipped_ = 0;
    return skipped;
}

void FrameReader::clear() {
    have_ = 0;
    frame_ = window_;
    resync_pending_ = false;
    aligned_after_skip_ = false;
    skipped_ = 0;
}
