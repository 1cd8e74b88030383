// Diagnostic streams: the exact shapes of message lines, frame echoes and
// dump lines, written to streams the test owns.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "library_internals.h"

namespace {

// Checks the text that the diagnostic writers put on their streams, character by character where
// it is fixed and by pattern where it holds the time. Each test points the library's global log or
// data stream at a temporary file, calls a writer and reads the file back whole. The fixture opens
// the files but attaches neither, so a test chooses which route is live; TearDown detaches both
// before closing them. The pattern below matches the 22-character stamp that starts a log entry.
constexpr const char* kStampPattern = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - )";

std::string contents(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    int c;
    while ((c = std::fgetc(stream)) != EOF) text.push_back(static_cast<char>(c));
    return text;
}

// Builds the expected stamp without the library's help. gmtime returns shared static storage,
// hence the copy into parts; its months count from 0 and its years from 1900.
std::string stamp_of(std::time_t t) {
    std::tm parts = *std::gmtime(&t);
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d - ", parts.tm_mday,
                  parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::tmpfile();
        dat_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(dat_, nullptr);
    }
    void TearDown() override {
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
        std::fclose(log_);
        std::fclose(dat_);
    }
    FILE* log_ = nullptr;
    FILE* dat_ = nullptr;
};

TEST_F(DiagnosticsTest, TimeStampIsUtcAnd22Characters) {
    // The stamp needs 23 bytes with its terminating NUL.
    char buffer[28];
    // The clock is read on both sides of the call, because a second may tick over in between. If
    // it reads 12:00:00 before and 12:00:01 after, either stamp is right.
    const std::time_t before = std::time(nullptr);
    format_time_stamp(buffer);
    const std::time_t after = std::time(nullptr);
    const std::string stamp(buffer);
    EXPECT_EQ(stamp.size(), 22u);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(kStampPattern))) << stamp;
    EXPECT_TRUE(stamp == stamp_of(before) || stamp == stamp_of(after)) << stamp;
}

TEST_F(DiagnosticsTest, MessageLine) {
    vnak_log_fptr = log_;
    log_message("COM7", "Failed to re-key session key");
    const std::string text = contents(log_);
    // regex_match must cover the whole text, so a second line or a stray character fails here.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string("^") + kStampPattern + "COM7: Failed to re-key session key\n$")))
        << text;
    EXPECT_EQ(contents(dat_), "");
}

TEST_F(DiagnosticsTest, FrameEchoWritesTheBytesUnchanged) {
    vnak_log_fptr = log_;
    // 3 + 59 + 2 = 64 bytes.
    std::string frame = "* S" + std::string(59, 'x') + "\r\n";
    frame[10] = '\0';  // written like any other byte
    log_frame("pts/3", reinterpret_cast<const unsigned char*>(frame.data()),
              static_cast<unsigned>(frame.size()));
    log_frame("pts/3", nullptr, 0);  // leaves the line open
    log_message("pts/3", "next");
    const std::string text = contents(log_);
    // The frame goes into a regular expression, so its '*' must lose its meaning as a repeat, and
    // the NUL is spelled as an escape.
    std::string escaped;
    for (char c : frame) {
        if (c == '*') escaped += "\\*";
        else if (c == '\0') escaped += std::string("\\x00");
        else escaped.push_back(c);
    }
    const std::string pattern = std::string("^") + kStampPattern + "pts/3: " + escaped + kStampPattern +
                                "pts/3: " + kStampPattern + "pts/3: next\n$";
    // Stamp, "pts/3: " and frame; stamp and "pts/3: " of the open line; stamp and "pts/3: next\n":
    // 156 characters. The empty echo adds no newline, so the next message continues on its line.
    EXPECT_EQ(text.size(), 22u + 7u + 64u + 22u + 7u + 22u + 12u);
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

TEST_F(DiagnosticsTest, DumpLine) {
    vnak_dat_fptr = dat_;
    unsigned char block[32];
    // Runs from 2 to 250 in steps of 8, so the values fit a byte and differ from one another.
    for (int i = 0; i < 32; ++i) block[i] = static_cast<unsigned char>(i * 8 + 2);
    // A value below 0x10 shows that the leading zero is printed.
    block[0] = 0x0a;
    block[31] = 0xff;
    dump_block(block);
    dump_block(block);
    std::string line = "0a";
    for (int i = 1; i < 31; ++i) {
        // A space, two hex digits and the terminating NUL.
        char group[4];
        std::snprintf(group, sizeof group, " %02x", i * 8 + 2);
        line += group;
    }
    line += " ff\n";
    // 2 + 30 * 3 + 4 = 96 characters.
    EXPECT_EQ(line.size(), 96u);
    EXPECT_EQ(contents(dat_), line + line);
    EXPECT_EQ(contents(log_), "");
}

TEST_F(DiagnosticsTest, NullPointersWriteNothing) {
    vnak_log_fptr = nullptr;
    // The streams are crossed on purpose: a log writer that fell back on the data stream would
    // leave its text in log_.
    vnak_dat_fptr = log_;  // only the data stream set: no log lines in it
    const unsigned char byte = 'a';
    log_message("COM1", "message");
    log_frame("COM1", &byte, 1);
    EXPECT_EQ(contents(log_), "");
    vnak_dat_fptr = nullptr;
    // The same the other way round: a dump line must not turn up in the log stream.
    vnak_log_fptr = dat_;
    unsigned char block[32] = {};
    dump_block(block);
    EXPECT_EQ(contents(dat_), "");
}

}  // namespace
