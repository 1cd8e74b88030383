// The key list holds long-term keys: loading a list that its group or others
// may read logs one warning per load and otherwise changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "library_internals.h"
#include "work_dir.h"

namespace {

// Must match the logged line to the last byte, newline included, since the counts below search for
// the whole text.
const char kWarning[] = "vnak_list.txt: Key list is readable by other users\n";

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class KeyListModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
        FILE* f = std::fopen("vnak_list.txt", "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("AQIDBAUGBwgJCgsM AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", f);
        std::fclose(f);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    // Also runs when an assertion in SetUp fails, so log_ may still be null. The global pointer is
    // cleared first so that it never refers to a closed stream.
    void TearDown() override {
        vnak_log_fptr = nullptr;
        if (log_ != nullptr) std::fclose(log_);
    }
    // As a member it is constructed before SetUp writes the list and destroyed after TearDown.
    WorkDir work_dir_;
    FILE* log_ = nullptr;
};

TEST_F(KeyListModeTest, WarnsOncePerLoadWhenGroupOrOthersMayRead) {
    const struct {
        mode_t mode;
        bool warns;
    } cases[] = {
        {0600, false}, {0400, false}, {0700, false}, {0620, false},  // group may write, not read
        {0640, true},  {0604, true},  {0644, true},  {0666, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
        ASSERT_EQ(chmod("vnak_list.txt", c.mode), 0);
        // The log grows across cases, so only the text added after this point is counted.
        const std::string before = stream_text(log_);
        load_key_list();
        // The second load tells a warning per load (2) from one per process (1), and the count of
        // 1 below shows that reloading does not append entries.
        load_key_list();
        const std::string added = stream_text(log_).substr(before.size());
        EXPECT_EQ(count_of(added, kWarning), c.warns ? 2 : 0) << added;
        EXPECT_EQ(g_key_list.count, 1) << "the list is used either way";
    }
}

TEST_F(KeyListModeTest, MissingListGivesNoWarning) {
    ASSERT_EQ(std::remove("vnak_list.txt"), 0);
    load_key_list();
    const std::string log = stream_text(log_);
    EXPECT_EQ(count_of(log, "Key list is readable"), 0);
    EXPECT_EQ(count_of(log, "Unable to open vnak_list.txt"), 1);
}

}  // namespace
