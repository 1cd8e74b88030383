// The layout of the 64-byte wire frame: positions, sizes, openings, and a
// view type. The one place that knows where anything is in a frame.
#ifndef VORNAK_SECURITY_FRAME_LAYOUT_H
#define VORNAK_SECURITY_FRAME_LAYOUT_H

#include <cstddef>
#include <cstring>

#include "security/base64.h"

// Frame layout: 64 bytes of text, positions counted from 0.
constexpr int kFrameBytes = 64;
constexpr int kFrameTypeAt = 2;           // type letter
constexpr int kFrameMarkerAt = 3;         // "!" or ">"
constexpr int kFrameSubCodeAt = 4;        // two base64 characters, 4..5
constexpr int kFrameSubCodeChars = 2;
constexpr int kFramePayloadAt = 6;        // base64 text, blank padded, 6..53
constexpr int kFramePayloadChars = 48;
constexpr int kFrameTagAt = 54;           // 8 tag characters, 54..61
constexpr int kFrameTagChars = 8;
constexpr int kFrameCrAt = 62;            // carriage return, then line feed at 63
constexpr int kFrameLfAt = 63;
constexpr int kFrameMacAt = kFrameTypeAt; // the tag covers positions 2..53
constexpr int kFrameMacChars = kFrameTagAt - kFrameMacAt;

constexpr int kNonceBytes = 12;
constexpr int kMacCommandBytes = 9;
constexpr int kRekeyCommandBytes = 18;
constexpr int kFrameSerialChars = 16;     // base64 of the 12-byte serial
constexpr int kFrameNonceChars = 16;      // base64 of a 12-byte nonce
constexpr int kFrameEntropyBytes = 32;    // plaintext of one entropy frame
constexpr int kFrameEntropyChars = 44;    // base64 of 32 bytes, ending in one "="
constexpr int kFrameSequenceSpan = 4096;  // sub-code values 0..4095

// Openings of the frames a host waits for: "* ", type letter, marker.
constexpr int kFrameOpeningChars = 4;
constexpr char kOpeningSerial[] = "* S!";         // Serial Number Frame
constexpr char kOpeningMacAck[] = "* M>";         // long-term re-key MAC acknowledge
constexpr char kOpeningLongTermAck[] = "* L!";    // long-term re-key nonce reply
constexpr char kOpeningSessionAck[] = "* K!";     // session re-key nonce reply
constexpr char kOpeningEntropy[] = "* E!";
constexpr char kFrameTypeEntropy = 'E';
constexpr char kFrameTypeRekeyRequest = 'k';      // the device asks for a session re-key

// A read-only look at 64 bytes that have the frame's size (not yet checked).
class FrameView {
public:
    explicit FrameView(const unsigned char* bytes64) : bytes_(bytes64) {}
    const unsigned char* bytes() const { return bytes_; }
    const char* text() const { return reinterpret_cast<const char*>(bytes_); }
    char type() const { return text()[kFrameTypeAt]; }
    bool opens_with(const char* opening) const {
        return std::memcmp(bytes_, opening, kFrameOpeningChars) == 0;
    }
    // Prefix "* " and CR LF at the end, CR LF nowhere else: the frame's
    // shape, which tells whether a window is aligned with a frame.
    bool has_frame_shape() const;
    const char* sub_code_text() const { return text() + kFrameSubCodeAt; }
    int sub_code() const { return decode_sub_code(sub_code_text()); }
    const char* payload() const { return text() + kFramePayloadAt; }

private:
    const unsigned char* bytes_;
};

inline bool FrameView::has_frame_shape() const {
    if (bytes_[0] != '*' || bytes_[1] != ' ') return false;
    const unsigned char* p = bytes_;
    const unsigned char* const last = bytes_ + kFrameBytes - 1;
    while (p < last) {
        p = static_cast<const unsigned char*>(std::memchr(p, '\r', static_cast<std::size_t>(last - p)));
        if (p == nullptr) return false;
        if (p[1] == '\n') return p - bytes_ == kFrameCrAt;
        ++p;
    }
    return false;
}

#endif
