// What the core hands back instead of writing it anywhere: log records in
// their ring (order, overflow, frames only when wanted), written by the
// shell with the clock it is given; and the key list parsed from text with
// the initial key given, its problems returned rather than logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library_internals.h"
#include "work_dir.h"

namespace {

// Exercises the log ring, the writer that empties it into a stream, and the parser that fills a
// KeyList from text. The ring tests empty it through poll and flatten each record to "name: text",
// so that whole sequences can be compared at once. The writer and parser tests point the global
// vnak_log_fptr at a temporary file, then set it back to null before reading what arrived there.
// For the key list, pieces of text go one by one into a KeyListParser, and its problems are
// collected with their line numbers.
std::vector<std::string> drain(LogRecords& records) {
    std::vector<std::string> out;
    LogRecord record;
    while (records.poll(record)) {
        std::string entry(record.name);
        entry.append(": ");
        if (record.kind == LogRecord::Kind::line) {
            entry.append(record.text());
        } else {
            // A frame is appended by its size, not as null-terminated text; the brackets tell it
            // from a line with the same characters.
            entry.append(1, '[').append(record.data, record.size).append(1, ']');
        }
        out.push_back(entry);
    }
    return out;
}

TEST(LogRecordsTest, KeepsLinesAndFramesInTheOrderTheyWereMade) {
    LogRecords records;
    records.line("pts/1", "first");
    // 6 is the length of the text without its terminating null, which is no part of the frame.
    records.frame("pts/2", reinterpret_cast<const unsigned char*>("* S!AA"), 6);
    records.line("vornak", "third");
    EXPECT_EQ(drain(records), (std::vector<std::string>{"pts/1: first", "pts/2: [* S!AA]", "vornak: third"}));
    EXPECT_TRUE(records.empty());
    // The ring goes round: more records than it holds, taken a few at a time.
    for (int i = 0; i < 3 * LogRecords::kCapacity; ++i) {
        records.line("pts/1", std::to_string(i).c_str());
        LogRecord record;
        // Two records go in and two come out on each odd i, so no more than two wait while the
        // ring is gone round three times. At i = 1 the polls give "0" and then "1", the one just
        // added. The ring ends empty only because 3 * kCapacity is even; with an odd capacity the
        // last record would remain.
        if (i % 2 == 1) {
            ASSERT_TRUE(records.poll(record));
            ASSERT_TRUE(records.poll(record));
            EXPECT_EQ(std::string(record.text()), std::to_string(i));
        }
    }
    EXPECT_TRUE(records.empty());
}

TEST(LogRecordsTest, RecordsPastItsSizeAreCountedAndReportedInOneLineAfterTheRest) {
    LogRecords records;
    for (int i = 0; i < LogRecords::kCapacity + 3; ++i) records.line("pts/1", std::to_string(i).c_str());
    // The newest records are the ones refused: 0 to kCapacity - 1 stay, as the loop below
    // confirms, and the three made after them are only counted.
    EXPECT_EQ(records.dropped(), 3);
    const std::vector<std::string> lines = drain(records);
    // The one entry beyond the capacity is the report on the dropped records, which comes last
    // even though the ring was full when they were lost.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(LogRecords::kCapacity) + 1);
    for (int i = 0; i < LogRecords::kCapacity; ++i) EXPECT_EQ(lines[i], "pts/1: " + std::to_string(i));
    EXPECT_EQ(lines.back(), "vornak: 3 log records dropped: too many at once");
    EXPECT_TRUE(records.empty());
    // The report is given once: after it, a new line comes out alone.
    records.line("pts/1", "after");
    EXPECT_EQ(drain(records), (std::vector<std::string>{"pts/1: after"}));
}

TEST(LogRecordsTest, FramesAreNotCopiedWhileNotWantedAndLongTextsAreCut) {
    LogRecords records;
    records.set_frames_wanted(false);
    const unsigned char frame[64] = {'*'};
    records.frame("pts/1", frame, sizeof frame);
    records.line("pts/1", "a line still is");
    // Only the line is held, so the unwanted frame took up no place in the ring.
    EXPECT_EQ(records.size(), 1);
    const std::string long_text(1000, 'x');
    records.line("a-name-longer-than-any-port-name-is", long_text.c_str());
    const std::vector<std::string> lines = drain(records);
    ASSERT_EQ(lines.size(), 2u);
    // Names keep their first 23 characters, lines their first 399.
    EXPECT_EQ(lines[1], "a-name-longer-than-any-: " + std::string(LogRecord::kDataBytes - 1, 'x'));
}

// The fields after the year all differ, so a swapped pair would show in the stamp: the third field
// is printed first and the second after it, giving 03/02/2001.
platform::UtcTime fixed_clock() { return platform::UtcTime{2001, 2, 3, 4, 5, 6}; }

// The shell's writer: each record stamped with the clock it was handed, a
// frame as its bytes after the name (no newline of its own).
TEST(LogWriterTest, StampsEachRecordWithTheClockItIsGiven) {
    FILE* const stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    vnak_log_fptr = stream;
    LogRecords records;
    records.line("pts/4", "Device recovered");
    records.frame("pts/4", reinterpret_cast<const unsigned char*>("* K!AA\r\n"), 8);
    records.line("vornak", "Mix waiting: 1 of 2 devices");
    write_log_records(records, fixed_clock);
    // Cleared before the stream is closed, so the global never points to a closed file; null is
    // also the state the last part of the test needs.
    vnak_log_fptr = nullptr;
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(records.frames_wanted());
    EXPECT_EQ(stream_text(stream),
              "03/02/2001 04:05:06 - pts/4: Device recovered\n"
              "03/02/2001 04:05:06 - pts/4: * K!AA\r\n"
              "03/02/2001 04:05:06 - vornak: Mix waiting: 1 of 2 devices\n");
    std::fclose(stream);

    // With no log set the records go and no frame is copied any more.
    records.line("pts/4", "nobody reads this");
    write_log_records(records, fixed_clock);
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(records.frames_wanted());
}

// ---- The key list from text ------------------------------------------------------

const char kSerial[] = "AQIDBAUGBwgJCgsM";  // bytes 1..12
// 44 characters, the length the parser insists on: 32 bytes make 11 groups of 4 in base64, the
// last one padded.
const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct Parsed {
    int count;
    std::vector<std::string> problems;  // "line N: reason"
};

// Each piece is one call of take, and a piece need not be a whole line. A refused piece adds a
// problem but does not stop the loop, so entries after it still count. key is the initial key
// under which the parser works out the serial frames to expect.
Parsed parse(const std::vector<std::string>& pieces, KeyList& list, const unsigned char* key) {
    KeyListParser parser(list, key);
    Parsed parsed{0, {}};
    for (const std::string& piece : pieces) {
        KeyListProblem problem;
        if (!parser.take(piece.c_str(), problem)) {
            parsed.problems.push_back("line " + std::to_string(problem.line_number) + ": " + problem.reason);
        }
    }
    parsed.count = list.count;
    return parsed;
}

TEST(KeyListParserTest, ReturnsEachProblemWithItsLineNumberAndWritesNoLog) {
    FILE* const stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    vnak_log_fptr = stream;  // a parse alone writes nothing to it
    const std::string entry = std::string(kSerial) + " " + kKey + "\n";
    const std::string long_line = std::string(150, 'A') + "\n";  // read in two pieces, both line 4
    KeyList list{};
    const Parsed parsed = parse({"# a comment\n", entry, "only-a-serial\n", long_line.substr(0, 99),
                                 long_line.substr(99), kSerial + std::string(" short-key\n")},
                                list, kInitialSessionKeyDefault);
    vnak_log_fptr = nullptr;
    EXPECT_EQ(parsed.count, 1);
    EXPECT_EQ(parsed.problems, (std::vector<std::string>{"line 3: no key after the serial",
                                                         "line 4: no key after the serial",
                                                         "line 4: no key after the serial",
                                                         "line 5: key is not 44 base64 characters"}));
    EXPECT_EQ(stream_text(stream), "");
    std::fclose(stream);
}

TEST(KeyListParserTest, ExpectsTheSerialFrameUnderTheInitialKeyItIsGivenAndStopsWhenFull) {
    unsigned char other_key[kKeyBytes];
    // Has to differ from kInitialSessionKeyDefault, or the last check of this test would find a
    // match as well.
    for (int i = 0; i < kKeyBytes; ++i) other_key[i] = static_cast<unsigned char>(i + 40);
    const std::string entry = std::string(kSerial) + " " + kKey + "\n";
    // The same entry over and over: duplicates are not merged but each take a place, so the last
    // one is refused for lack of room.
    std::vector<std::string> pieces(kMaxKeyListEntries + 1, entry);
    KeyList list{};
    const Parsed parsed = parse(pieces, list, other_key);
    EXPECT_EQ(parsed.count, kMaxKeyListEntries);
    EXPECT_EQ(parsed.problems, (std::vector<std::string>{"line " + std::to_string(kMaxKeyListEntries + 1) +
                                                         ": the list already holds " +
                                                         std::to_string(kMaxKeyListEntries) + " devices"}));
    unsigned char serial[kSerialBytes];
    ASSERT_TRUE(base64_decode_exact(kSerial, serial, kSerialBytes));
    char expected[kFrameBytes + 1] = {};
    make_serial_frame(serial, other_key, expected);
    // Every entry fits this frame and the index of the first, 0, is returned; -1 below means that
    // none fits, since that frame was made under another initial key.
    EXPECT_EQ(match_key_list(list, reinterpret_cast<const unsigned char*>(expected)), 0);
    make_serial_frame(serial, kInitialSessionKeyDefault, expected);
    EXPECT_EQ(match_key_list(list, reinterpret_cast<const unsigned char*>(expected)), -1);
}

}  // namespace
