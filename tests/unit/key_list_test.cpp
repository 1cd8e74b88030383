// Key list file: comments, field scanning, rejected lines and their log
// entries, the table's bounds, and the expected Serial Number Frame.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>


#include "library_internals.h"
#include "work_dir.h"

namespace {

const std::string kSerialA = "AAAAAAAAAAAAAAAA";   // 12 zero bytes
const std::string kSerialB = "AQIDBAUGBwgJCgsM";   // bytes 1..12
const std::string kKey1 = "Fqs5dLXL3PT5DBAgHK5iRxKKNmeOP/sFnYBThPZERt4=";
const std::string kKey2 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// True when `text` at `at` holds a time stamp "dd/mm/yyyy hh:mm:ss - ".
bool is_stamp_at(const std::string& text, std::size_t at) {
    static const char shape[] = "00/00/0000 00:00:00 - ";
    if (text.size() < at + sizeof shape - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
        const char c = text[at + i];
        if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}
constexpr std::size_t kStampLength = 22;

// Splits a log into entries, each starting with a time stamp; returns the
// entries without their stamps. A stamp may only start a line.
std::vector<std::string> entries_of(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        EXPECT_TRUE(is_stamp_at(text, at)) << text.substr(at);
        if (!is_stamp_at(text, at)) break;
        std::size_t next = at + kStampLength;
        for (;;) {
            next = text.find('\n', next);
            if (next == std::string::npos) {
                next = text.size();
                break;
            }
            ++next;
            if (next >= text.size() || is_stamp_at(text, next)) break;
        }
        entries.push_back(text.substr(at + kStampLength, next - at - kStampLength));
        at = next;
    }
    return entries;
}

class KeyListTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(g_settings.initial_session_key, kInitialSessionKeyDefault, kKeyBytes);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        vnak_log_fptr = log_;
    }
    void TearDown() override {
        vnak_log_fptr = nullptr;
        if (log_ != nullptr) std::fclose(log_);
    }
    static void write_list(const std::string& content) {
        FILE* f = std::fopen("vnak_list.txt", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        // Owner only, as a key list should be (else the library warns).
        std::filesystem::permissions("vnak_list.txt", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string log_text() { return stream_text(log_); }
    // The rejected lines' log entries, each without the key list's name and
    // the newline that the entry adds.
    std::vector<std::string> rejected_lines() {
        const std::string prefix = "vnak_list.txt: ";
        std::vector<std::string> lines;
        for (const std::string& entry : entries_of(log_text())) {
            EXPECT_EQ(entry.compare(0, prefix.size(), prefix), 0) << entry;
            EXPECT_EQ(entry.back(), '\n');
            lines.push_back(entry.substr(prefix.size(), entry.size() - prefix.size() - 1));
        }
        return lines;
    }
    // No 12 characters in a row of any field of `content` (a key text, a
    // serial, or whatever a malformed line holds) appear in the log.
    void expect_no_field_in_log(const std::string& content) {
        const std::string log = log_text();
        std::size_t at = 0;
        while (at < content.size()) {
            const std::size_t start = content.find_first_not_of(" \t\r\n", at);
            if (start == std::string::npos) break;
            std::size_t end = content.find_first_of(" \t\r\n", start);
            if (end == std::string::npos) end = content.size();
            for (std::size_t piece = start; piece + 12 <= end; ++piece) {
                EXPECT_EQ(log.find(content.substr(piece, 12)), std::string::npos)
                    << content.substr(start, end - start) << " appears in the log:\n" << log;
            }
            at = end;
        }
    }
    WorkDir work_dir_;
    FILE* log_ = nullptr;
};

TEST_F(KeyListTest, MissingFileLeavesCountZeroAndLogsTheOpenFailureAndWhereItLooked) {
    g_key_list.count = 5;
    load_key_list();
    EXPECT_EQ(g_key_list.count, 0);
    // Where it looked: the current directory (its exact text is checked end
    // to end, where the test can tell it).
    const std::vector<std::string> entries = entries_of(log_text());
    ASSERT_EQ(entries.size(), 2u) << log_text();
    EXPECT_EQ(entries[0], "Unable to open vnak_list.txt\n");
    const std::string where = "vnak_list.txt: Looked for the key list in ";
    const std::string why = ": No such file or directory\n";
    EXPECT_EQ(entries[1].compare(0, where.size(), where), 0) << entries[1];
    EXPECT_GT(entries[1].size(), where.size() + why.size()) << entries[1];
    EXPECT_EQ(entries[1].compare(entries[1].size() - why.size(), why.size(), why), 0) << entries[1];
}

TEST_F(KeyListTest, MissingFileWithoutLogStreamWritesNothing) {
    vnak_log_fptr = nullptr;
    load_key_list();
    EXPECT_EQ(g_key_list.count, 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(KeyListTest, CommentLinesOnlyGiveNoEntryAndNoMessage) {
    write_list("# a comment\n#\n#" + kSerialA + " " + kKey1 + "\n");
    load_key_list();
    EXPECT_EQ(g_key_list.count, 0);
    EXPECT_EQ(log_text(), "");
}

struct LineCase {
    const char* name;
    std::string content;
    std::vector<std::string> serials;   // accepted entries, in order
    std::vector<std::string> keys;
    std::vector<std::string> rejected;  // log entries of the rejected lines
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class KeyListLines : public KeyListTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(KeyListLines, AcceptsAndRejectsAsListed) {
    const LineCase& c = GetParam();
    write_list(c.content);
    load_key_list();
    ASSERT_EQ(g_key_list.count, static_cast<int>(c.serials.size()));
    for (std::size_t i = 0; i < c.serials.size(); ++i) {
        EXPECT_STREQ(g_key_list.entries[i].serial_text, c.serials[i].c_str()) << i;
        EXPECT_STREQ(g_key_list.entries[i].key_text, c.keys[i].c_str()) << i;
    }
    EXPECT_EQ(rejected_lines(), c.rejected);
    expect_no_field_in_log(c.content);
}

const std::string kLongTail(60, 'x');
const std::string kBadSerial = "serial is not 16 base64 characters";
const std::string kBadKey = "key is not 44 base64 characters";

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyListLines,
    ::testing::Values(
        LineCase{"two_lines_in_file_order", kSerialA + " " + kKey1 + "\n" + kSerialB + " " + kKey2 + "\n",
                 {kSerialA, kSerialB}, {kKey1, kKey2}, {}},
        LineCase{"bad_line_between_does_not_shift",
                 kSerialA + " " + kKey1 + "\nonlyone\n" + kSerialB + " " + kKey2 + "\n",
                 {kSerialA, kSerialB}, {kKey1, kKey2}, {"Key list line 2: no key after the serial"}},
        LineCase{"empty_and_blank_lines_are_errors", "\n   \n" + kSerialA + " " + kKey1 + "\n",
                 {kSerialA}, {kKey1}, {"Key list line 1: no serial and key", "Key list line 2: no serial and key"}},
        LineCase{"hash_after_blank_is_data", " # not a comment\n", {}, {}, {"Key list line 1: " + kBadSerial}},
        LineCase{"comments_count_as_lines", "# a comment\n#\nbad\n", {}, {}, {"Key list line 3: no key after the serial"}},
        LineCase{"leading_blank_before_data", "  " + kSerialA + " " + kKey1 + "\n", {kSerialA}, {kKey1}, {}},
        LineCase{"third_field_ignored", kSerialA + " " + kKey1 + " extra words\n", {kSerialA}, {kKey1}, {}},
        LineCase{"tab_separator", kSerialA + "\t" + kKey1 + "\n", {kSerialA}, {kKey1}, {}},
        // A list saved by a Windows editor: the carriage return is white space
        // to the field scan on every platform.
        LineCase{"crlf_line_ends", kSerialA + " " + kKey1 + "\r\n" + kSerialB + " " + kKey2 + "\r\n",
                 {kSerialA, kSerialB}, {kKey1, kKey2}, {}},
        LineCase{"last_line_without_line_end", "lonely", {}, {}, {"Key list line 1: no key after the serial"}},
        // 16 + 1 + 44 + 1 + 60 characters: the first 99 form a valid line,
        // the remaining 23 come as a piece of their own, under the same number.
        LineCase{"long_line_in_pieces", "#\n" + kSerialA + " " + kKey1 + " " + kLongTail + "\nx\n", {kSerialA},
                 {kKey1}, {"Key list line 2: no key after the serial", "Key list line 3: no key after the serial"}},
        // A key line cut after 99 characters: the piece after the cut holds
        // the rest of the key.
        LineCase{"key_cut_by_long_line", std::string(60, 'A') + " " + kKey1 + kKey2 + "\n", {}, {},
                 {"Key list line 1: " + kBadSerial, "Key list line 1: no key after the serial"}},
        LineCase{"serial_over_19_characters", std::string(30, 'A') + " " + kKey1 + "\n", {}, {},
                 {"Key list line 1: " + kBadSerial}},
        LineCase{"key_over_49_characters", kSerialA + " " + std::string(70, 'B') + "\n", {}, {},
                 {"Key list line 1: " + kBadKey}},
        LineCase{"key_of_45_characters", kSerialA + " " + kKey1 + "A\n", {}, {}, {"Key list line 1: " + kBadKey}},
        LineCase{"serial_of_17_characters", kSerialA + "A " + kKey1 + "\n", {}, {}, {"Key list line 1: " + kBadSerial}},
        LineCase{"serial_with_padding", "AAAAAAAAAAAAAA== " + kKey1 + "\n", {}, {}, {"Key list line 1: " + kBadSerial}},
        LineCase{"serial_outside_alphabet", "AAAAAAAA!AAAAAAA " + kKey1 + "\n", {}, {},
                 {"Key list line 1: " + kBadSerial}},
        LineCase{"fields_swapped", kKey1 + " " + kSerialA + "\n", {}, {}, {"Key list line 1: " + kBadSerial}},
        LineCase{"key_without_padding_decodes_to_33", kSerialA + " " + std::string(44, 'C') + "\n", {}, {},
                 {"Key list line 1: " + kBadKey}},
        LineCase{"key_of_43_characters", kSerialA + " " + kKey1.substr(1) + "\n", {}, {},
                 {"Key list line 1: " + kBadKey}},
        LineCase{"key_with_padding_inside", kSerialA + " AA==" + kKey1.substr(4) + "\n", {}, {},
                 {"Key list line 1: " + kBadKey}}),
    [](const ::testing::TestParamInfo<LineCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(KeyListTest, TwentyFirstEntryIsRejected) {
    std::string content;
    std::vector<std::string> serials;
    for (int i = 0; i < 21; ++i) {
        // Serial bytes i, 0, ..., 0: base64 text differs in its first two characters.
        unsigned char serial[12] = {static_cast<unsigned char>(i * 9)};
        char text[17] = {};
        base64_encode(serial, text, 12);
        serials.emplace_back(text);
        content += serials.back() + " " + kKey1 + "\n";
    }
    write_list(content);
    load_key_list();

    EXPECT_EQ(g_key_list.count, 20);
    EXPECT_STREQ(g_key_list.entries[19].serial_text, serials[19].c_str());
    EXPECT_EQ(rejected_lines(), std::vector<std::string>{"Key list line 21: the list already holds 20 devices"});
    expect_no_field_in_log(content);
}

TEST_F(KeyListTest, ExpectedSerialNumberFrameOfSixteenAs) {
    write_list(kSerialA + " " + kKey1 + "\n");
    load_key_list();
    ASSERT_EQ(g_key_list.count, 1);
    const char* frame = g_key_list.entries[0].expected_serial_frame;
    EXPECT_EQ(std::string(frame, 54), "* S!AA" + kSerialA + std::string(32, ' '));
    EXPECT_EQ(frame[62], '\r');
    EXPECT_EQ(frame[63], '\n');
    EXPECT_EQ(frame[64], '\0');
    for (int i = 54; i < 62; ++i) {
        const unsigned char c = static_cast<unsigned char>(frame[i]);
        EXPECT_TRUE(c < 128 && base64_decode_table[c] >= 0) << i;
    }
    // Tagged under the initial session key and the zero serial, not under another key.
    const unsigned char zero_serial[12] = {};
    EXPECT_TRUE(frame_is_valid(frame, zero_serial, kInitialSessionKeyDefault));
    unsigned char other_key[32] = {1};
    EXPECT_FALSE(frame_is_valid(frame, zero_serial, other_key));
}

TEST_F(KeyListTest, ExpectedFrameFollowsTheConfiguredInitialSessionKey) {
    write_list(kSerialB + " " + kKey1 + "\n");
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(200 - i);
    std::memcpy(g_settings.initial_session_key, key, 32);
    load_key_list();
    ASSERT_EQ(g_key_list.count, 1);
    const unsigned char serial[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_TRUE(frame_is_valid(g_key_list.entries[0].expected_serial_frame, serial, key));
    EXPECT_FALSE(frame_is_valid(g_key_list.entries[0].expected_serial_frame, serial, kInitialSessionKeyDefault));
}

TEST_F(KeyListTest, EveryLoadStartsAgainFromEntryZero) {
    write_list(kSerialA + " " + kKey1 + "\n" + kSerialB + " " + kKey2 + "\n");
    load_key_list();
    ASSERT_EQ(g_key_list.count, 2);
    write_list(kSerialB + " " + kKey2 + "\n");
    load_key_list();
    ASSERT_EQ(g_key_list.count, 1);
    EXPECT_STREQ(g_key_list.entries[0].serial_text, kSerialB.c_str());
    // The key texts are secrets: nothing of the earlier load stays behind.
    static const KeyListEntry zero{};
    EXPECT_EQ(std::memcmp(&g_key_list.entries[1], &zero, sizeof zero), 0);
    std::remove("vnak_list.txt");
    load_key_list();
    EXPECT_EQ(g_key_list.count, 0);
}

TEST_F(KeyListTest, DisconnectWipesTheList) {
    write_list(kSerialA + " " + kKey1 + "\n" + kSerialB + " " + kKey2 + "\n");
    load_key_list();
    ASSERT_EQ(g_key_list.count, 2);
    link_disconnect();
    EXPECT_EQ(g_key_list.count, 0);
    static const KeyListEntry zero{};
    for (const KeyListEntry& entry : g_key_list.entries) {
        EXPECT_EQ(std::memcmp(&entry, &zero, sizeof zero), 0);
    }
}

TEST_F(KeyListTest, RejectedLineEntryShape) {
    write_list("bad\nworse");
    load_key_list();
    const std::string text = log_text();
    EXPECT_EQ(entries_of(text), (std::vector<std::string>{"vnak_list.txt: Key list line 1: no key after the serial\n",
                                                          "vnak_list.txt: Key list line 2: no key after the serial\n"}));
}

}  // namespace
