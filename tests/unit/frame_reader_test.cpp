// The frame reader on streams with lost, stray and split bytes: the frames
// it yields and the bytes it says it skipped are the same however the stream
// is cut into pushes (whole frames in place, one byte at a time, odd pieces).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame_reader.h"
#include "security/frames.h"

namespace {

// Builds streams from real frames and damaged ones, feeds them to a FrameReader and compares the
// frames and skip counts that come out. The serial and key are fixed, so frame(n) can be built
// again later as the expected value for number n. read_in_pieces drives the reader as a receiver
// would: it offers a piece, moves on by what was taken, and on a complete frame collects the frame
// together with the bytes skipped before it.
const unsigned char kSerial[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const unsigned char kKey[32] = {3};

// The length is passed to the string because a frame is a fixed-size block, not a NUL-terminated
// text.
std::string frame(int n) {
    char f[kFrameBytes];
    const std::string payload = "payload" + std::to_string(n);
    make_frame('E', '!', "AA", payload.data(), static_cast<int>(payload.size()), kSerial, kKey, f);
    return std::string(f, kFrameBytes);
}

struct Reading {
    std::vector<std::string> frames;
    std::vector<long long> skipped;  // with each frame
    int misaligned = 0;
};

// `piece` is the most offered in one push. The reader may take less, for instance when a frame
// ends inside the piece, and the rest is then offered again.
Reading read_in_pieces(const std::string& stream, std::size_t piece) {
    FrameReader reader;
    Reading out;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(piece, stream.size() - at);
        unsigned int taken = 0;
        const FrameReader::Window w =
            reader.push(reinterpret_cast<const unsigned char*>(stream.data()) + at, static_cast<unsigned int>(n), &taken);
        // Progress depends on this: `at` advances only by the bytes taken.
        EXPECT_GT(taken, 0u);
        at += taken;
        if (w == FrameReader::Window::frame) {
            // Copied at once, before another push can change what the reader points to.
            out.frames.emplace_back(reinterpret_cast<const char*>(reader.frame()), kFrameBytes);
            // Taking the count also resets it, so each frame reports only the bytes skipped since
            // the frame before.
            out.skipped.push_back(reader.take_skipped());
        } else if (w == FrameReader::Window::misaligned) {
            ++out.misaligned;
        }
    }
    return out;
}

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<int> frames;           // which frames come out, in order
    std::vector<long long> skipped;    // reported with each of them
};

TEST(FrameReader, SameFramesHoweverTheStreamIsCut) {
    std::string lost_byte = frame(2);
    // Leaves 63 bytes, and all of them are reported as skipped with frame 3; the frame behind the
    // damage is not lost with it.
    lost_byte.erase(20, 1);
    std::string line_end_inside = frame(2);
    // Overwrites two bytes, so the length stays 64. A line end in the wrong place spoils the frame
    // and its 64 bytes are skipped.
    line_end_inside[30] = '\r';
    line_end_inside[31] = '\n';
    // The skipped counts are the lengths of the inserted text: "GARBAGE" is 7, "junk!" with its CR
    // LF is 7, and "**  *" is 5 although it contains the character a frame starts with.
    const StreamCase cases[] = {
        {"clean", frame(1) + frame(2) + frame(3), {1, 2, 3}, {0, 0, 0}},
        {"stray_bytes_first", "xyz" + frame(1) + frame(2), {1, 2}, {3, 0}},
        {"stray_bytes_between", frame(1) + "GARBAGE" + frame(2) + frame(3), {1, 2, 3}, {0, 7, 0}},
        {"junk_line_between", frame(1) + "junk!\r\n" + frame(2), {1, 2}, {0, 7}},
        {"a_frame_lost_a_byte", frame(1) + lost_byte + frame(3), {1, 3}, {0, 63}},
        {"line_end_inside_a_frame", frame(1) + line_end_inside + frame(3), {1, 3}, {0, 64}},
        {"noise_then_frame", std::string(200, 'x') + frame(4), {4}, {200}},
        {"star_in_noise", "**  *" + frame(5), {5}, {5}},
    };
    for (const StreamCase& c : cases) {
        // Single bytes, pieces that do not divide a frame evenly, whole frames, and more than the
        // longest stream (200 + 64 = 264 bytes), which is then offered in one go.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{kFrameBytes}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Reading r = read_in_pieces(c.stream, piece);
            // Stops here on a wrong count, since the loop below indexes both lists.
            ASSERT_EQ(r.frames.size(), c.frames.size());
            for (std::size_t k = 0; k < c.frames.size(); ++k) {
                EXPECT_EQ(r.frames[k], frame(c.frames[k])) << k;
                EXPECT_EQ(r.skipped[k], c.skipped[k]) << k;
            }
        }
    }
}

// A frame cut off: what had come is there to be shown; clearing forgets it
// and the skipped bytes.
TEST(FrameReader, PartialFrameAndClear) {
    FrameReader reader;
    const std::string f = frame(1);
    unsigned int taken = 0;
    // Too few bytes to decide on, so the reader keeps them: they count in have() and reduce
    // room().
    EXPECT_EQ(reader.push(reinterpret_cast<const unsigned char*>("zz"), 2, &taken), FrameReader::Window::incomplete);
    EXPECT_EQ(reader.have(), 2u);
    EXPECT_EQ(reader.room(), static_cast<unsigned int>(kFrameBytes) - 2);
    reader.clear();
    EXPECT_EQ(reader.have(), 0u);
    EXPECT_EQ(reader.push(reinterpret_cast<const unsigned char*>(f.data()), 40, &taken), FrameReader::Window::incomplete);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.partial()), reader.have()), f.substr(0, 40));
    EXPECT_EQ(reader.push(reinterpret_cast<const unsigned char*>(f.data()) + 40, 100, &taken), FrameReader::Window::frame);
    EXPECT_EQ(taken, static_cast<unsigned int>(kFrameBytes) - 40) << "no byte past the frame is taken";
    // The two stray bytes were dropped by clear(), so they are not reported with this frame.
    EXPECT_EQ(reader.take_skipped(), 0);
    // A delivered frame no longer occupies the reader, so there is room for a whole one again.
    EXPECT_EQ(reader.room(), static_cast<unsigned int>(kFrameBytes));
}

}  // namespace
