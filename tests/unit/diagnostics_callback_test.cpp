// Diagnostic callbacks: every log entry and dump line reaches the callback
// as the very text the stream receives, with the host's context; each
// callback sees its own route only, and a null callback switches it off.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "library_internals.h"
#include "vornak_c.h"
#include "work_dir.h"

namespace {

// Collects what the library hands to its callbacks and compares it with what it writes to its
// streams. The fixture installs one collecting function on both routes, with a separate Received
// as each route's context, and leaves both stream pointers null. A test that wants a stream sets
// vnak_log_fptr or vnak_dat_fptr itself, calls the writers and then reads the file back. Callbacks
// and stream pointers are global to the library, so they have to be reset before the objects they
// point to go away.
struct Received {
    std::vector<std::string> entries;
    std::string text() const {
        std::string all;
        for (const auto& entry : entries) all += entry;
        return all;
    }
};

// Serves both routes; the context alone decides which Received gets the line. The text is copied,
// so the pointer is not needed after the call.
void collect(const char* line, void* context) { static_cast<Received*>(context)->entries.emplace_back(line); }

// Reads the whole stream from its start and leaves it open for the caller to close. The flush
// comes first so that buffered output is in the file.
std::string contents(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    // An int, not a char, so that a byte of 0xff is not taken for EOF.
    int c;
    while ((c = std::fgetc(stream)) != EOF) text.push_back(static_cast<char>(c));
    return text;
}

class DiagnosticsCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::tmpfile();
        dat_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(dat_, nullptr);
        vornak_set_log_callback(collect, &log_received_);
        vornak_set_dump_callback(collect, &dump_received_);
    }
    // Runs after a failed assertion as well, so a test that stops early leaves no callback or
    // stream pointer behind. The pointers are cleared before the files are closed.
    void TearDown() override {
        vornak_set_log_callback(nullptr, nullptr);
        vornak_set_dump_callback(nullptr, nullptr);
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
        std::fclose(log_);
        std::fclose(dat_);
    }
    FILE* log_ = nullptr;
    FILE* dat_ = nullptr;
    Received log_received_;
    Received dump_received_;
};

// 6 + 56 + 2 = 64 characters, ending in the frame's own CR LF.
const std::string kFrame = "* S!AA" + std::string(56, 'q') + "\r\n";
const unsigned char* frame_bytes() { return reinterpret_cast<const unsigned char*>(kFrame.data()); }

struct WriterCase {
    const char* name;
    // Called only once both streams are in place; it produces the case's output through the
    // library's own functions.
    std::function<void()> write;
    int entries;  // entries the callback receives
    bool dump;    // a dump line rather than a log entry
};

TEST_F(DiagnosticsCallbackTest, CallbackReceivesTheStreamsText) {
    static const unsigned char block[32] = {0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 0xff};
    const std::vector<WriterCase> cases = {
        {"message line", [] { log_message("COM4", "Failed to re-key session key"); }, 1, false},
        {"frame echo", [] { log_frame("COM4", frame_bytes(), static_cast<unsigned>(kFrame.size())); }, 1, false},
        {"open frame echo", [] { log_frame("COM4", nullptr, 0); }, 1, false},
        {"two dump lines", [] { dump_block(block); dump_block(block); }, 2, true},
        // "Unable to open vnak_list.txt" and where it was looked for.
        {"key list open failure", [] { WorkDir dir; load_key_list(); }, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's collectors outlive a case, so each case starts by emptying them.
        log_received_.entries.clear();
        dump_received_.entries.clear();
        FILE* const log = std::tmpfile();
        FILE* const dat = std::tmpfile();
        ASSERT_NE(log, nullptr);
        ASSERT_NE(dat, nullptr);
        // Both streams are set in every case, whichever route it uses.
        vnak_log_fptr = log;
        vnak_dat_fptr = dat;
        c.write();
        // Detached before the files are read and closed, so the library holds no pointer to a
        // closed stream.
        vnak_log_fptr = nullptr;
        vnak_dat_fptr = nullptr;
        const Received& mine = c.dump ? dump_received_ : log_received_;
        const Received& other = c.dump ? log_received_ : dump_received_;
        EXPECT_EQ(static_cast<int>(mine.entries.size()), c.entries);
        EXPECT_TRUE(other.entries.empty());
        const std::string written = contents(c.dump ? dat : log);
        EXPECT_FALSE(written.empty());
        // The entries joined in order have to equal the file byte for byte; the count above checks
        // that they came as separate calls.
        EXPECT_EQ(mine.text(), written);
        std::fclose(log);
        std::fclose(dat);
    }
    // The texts themselves, as the stream shapes them.
    vnak_log_fptr = nullptr;
    log_received_.entries.clear();
    log_message("COM4", "Device recovered");
    log_frame("COM4", frame_bytes(), static_cast<unsigned>(kFrame.size()));
    ASSERT_EQ(log_received_.entries.size(), 2u);
    // The first 22 characters are a prefix that is not compared. substr would throw if the entry
    // were shorter than that.
    EXPECT_EQ(log_received_.entries[0].substr(22), "COM4: Device recovered\n");
    // The frame's CR LF ends the entry and no further newline is added, unlike for a message.
    EXPECT_EQ(log_received_.entries[1].substr(22), "COM4: " + kFrame);
}

TEST_F(DiagnosticsCallbackTest, CallbackWithoutStreamAndSwitchingOff) {
    unsigned char block[32] = {};
    log_message("COM1", "message");
    dump_block(block);
    EXPECT_EQ(log_received_.entries.size(), 1u);
    ASSERT_EQ(dump_received_.entries.size(), 1u);
    // 32 bytes give 96 characters, three for each byte.
    EXPECT_EQ(dump_received_.entries[0].size(), 96u);

    // Replacing the callback hands the new context; null switches the route off.
    Received replacement;
    vornak_set_log_callback(collect, &replacement);
    log_message("COM1", "to the replacement");
    EXPECT_EQ(log_received_.entries.size(), 1u);
    EXPECT_EQ(replacement.entries.size(), 1u);
    // A null function switches the route off even with a context given. `replacement` is local, so
    // the library must let go of it before the test returns.
    vornak_set_log_callback(nullptr, &replacement);
    vornak_set_dump_callback(nullptr, nullptr);
    log_message("COM1", "nowhere");
    dump_block(block);
    EXPECT_EQ(replacement.entries.size(), 1u);
    EXPECT_EQ(dump_received_.entries.size(), 1u);
    // With neither a stream nor a callback left, logging counts as disabled.
    EXPECT_FALSE(log_enabled());
}

TEST_F(DiagnosticsCallbackTest, LongEntryIsCutForTheCallbackOnly) {
    const std::string name(1000, 'n');
    vnak_log_fptr = log_;
    log_message(name.c_str(), "message");
    vnak_log_fptr = nullptr;
    ASSERT_EQ(log_received_.entries.size(), 1u);
    // The callback's copy ends after 511 characters, while the entry has 1032.
    EXPECT_EQ(log_received_.entries[0].size(), 511u);
    // Prefix 22, name 1000, ": " 2, "message" 7 and newline 1 make 1032 characters, so the stream
    // gets the entry uncut.
    EXPECT_EQ(contents(log_).size(), 22u + 1000u + 2u + 7u + 1u);
}

}  // namespace
