// vornak_cat end to end: the program, run as a separate process, against
// emulated devices on ptys (the rig writes the key list and sets
// VORNAK_PORTS, which the program inherits).
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/wait.h>

#include "e2e_support.h"

namespace e2e {
namespace {

// Outcome of one run of the program, filled by run_cat from the three files the shell leaves
// behind. `out` is the output of the last command in the pipeline, so with a reader it holds what
// the reader passed on, not all that the program wrote.
struct CatRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Binary mode keeps the program's raw bytes as they are. A file that cannot be opened reads as an
// empty string, not as an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Inside single quotes the shell takes everything literally except the quote itself. Each one
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `arguments` after the program in a shell, optionally piped into
// `reader`; captures the program's own exit status, stdout and stderr.
CatRun run_cat(const std::string& arguments, const std::string& reader = "", const std::string& prefix_command = "") {
    // `arguments` and `prefix_command` stay unquoted so that the shell splits them into words; the
    // prefix can be variable assignments or a wrapping command. The 2> stands before any pipe, so
    // cat.err gets nothing from the reader.
    std::string line = prefix_command + " " + shell_quoted(VORNAK_CAT_PATH) + " " + arguments + " 2>cat.err";
    if (!reader.empty()) line += " | " + reader;
    // PIPESTATUS[0] is the program's own status, where $? would be the reader's. It has to be read
    // by the very next command, because each command overwrites it.
    line += " >cat.out; echo ${PIPESTATUS[0]} >cat.status";
    // std::system uses sh, which need not know PIPESTATUS, so bash is started explicitly. The
    // whole line is quoted a second time to reach bash as one word.
    const int shell = std::system(("bash -c " + shell_quoted(line)).c_str());
    CatRun run;
    EXPECT_TRUE(WIFEXITED(shell)) << line;
    // Every run overwrites the same cat.* files in the current directory, so runs within a test
    // must follow one another, never overlap.
    run.status = std::atoi(read_file("cat.status").c_str());
    run.out = read_file("cat.out");
    run.err = read_file("cat.err");
    return run;
}

// Built with an explicit length, so zero bytes among the random data do not cut the text short.
std::string as_text(const std::vector<unsigned char>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Returns the first capture group of the first match as a number, so the pattern needs a group of
// digits. Without a match it returns -1, which no printed count can equal: a check for 0 also
// proves that the figure was printed.
long long figure(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stoll(match[1]);
}

// Tests start their devices first and then call run_cat, as the program finds the devices through
// the files and environment the rig has set up by then.
class VornakCat : public Rig {
protected:
    // One fast device, listed and named in VORNAK_PORTS.
    emulator::Emulator& start_fast_device(long frame_limit = -1) {
        emulator::Config config = device_config(1);
        config.rate = 2000;
        config.frame_limit = frame_limit;
        start_listed({config});
        // The rig keeps the device, so a test can still ask it for its plaintext after the program
        // has exited.
        return *devices_[0];
    }
};

TEST_F(VornakCat, BytesEqualTheDevicePlaintext) {
    const emulator::Emulator& device = start_fast_device();
    const CatRun run = run_cat("--bytes 64K --progress");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.size(), 65536u);
    // The device may have sent more than the program wrote, so only the beginning of its plaintext
    // is compared.
    EXPECT_EQ(run.out, as_text(prefix(device.plaintext(), 65536)));
    // The progress line ends with the whole count.
    EXPECT_NE(run.err.find("64.0 KiB of 64.0 KiB"), std::string::npos) << run.err;
}

TEST_F(VornakCat, HexLinesOf32Bytes) {
    const emulator::Emulator& device = start_fast_device();
    const CatRun run = run_cat("--bytes 100 --hex");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<unsigned char> sent = prefix(device.plaintext(), 100);
    // Must stop the test when bytes are missing: the loop below reads 100 bytes through a raw
    // pointer.
    ASSERT_EQ(sent.size(), 100u);
    std::string expected;
    // `at` takes 0, 32, 64 and 96, so the last line holds min(32, 4) = 4 bytes and still ends with
    // a newline.
    for (std::size_t at = 0; at < 100; at += 32)
        expected += hex(sent.data() + at, std::min<std::size_t>(32, 100 - at), false) + "\n";
    EXPECT_EQ(run.out, expected);
}

TEST_F(VornakCat, ReaderGoingAwayEndsQuietly) {
    const emulator::Emulator& device = start_fast_device();
    const auto started = std::chrono::steady_clock::now();
    // Without --bytes the program sets itself no end; head closes the pipe after 100 bytes. Status
    // 0 then shows that the program ended by itself, since a death by SIGPIPE would give 128 + 13
    // = 141.
    const CatRun run = run_cat("", "head -c 100");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, as_text(prefix(device.plaintext(), 100)));
    // Well before the 30 s the program would wait for a silent device.
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(VornakCat, NoDeviceConnected) {
    // The key list is a proper one, so the port that does not exist is the only reason for the
    // failure.
    write_key_list(key_list_line(device_config(1)));
    setenv("VORNAK_PORTS", "pts/no-such-port", 1);
    const CatRun run = run_cat("--bytes 1K");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vornak_cat: no device connected\n");
    EXPECT_EQ(run.out, "");
}

TEST_F(VornakCat, BadOptionsGiveTheUsage) {
    // None of these gets as far as connecting: no device is needed.
    for (const char* arguments : {"--bogus", "--bytes", "--bytes 12X", "--bytes 1.5K", "--bytes -4",
                                  "--bytes 99999999999G", "--timeout -1", "--credit 9", "--credit",
                                  "--feed-kernel --hex", "--feed-kernel --allow-fallback", "extra"}) {
        SCOPED_TRACE(arguments);
        const CatRun run = run_cat(arguments);
        EXPECT_EQ(run.status, 2);
        // rfind with position 0 can match only at the very start, so this tests that the error
        // comes before the usage.
        EXPECT_EQ(run.err.rfind("vornak_cat: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage: vornak_cat"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    // Usage that was asked for goes to stdout with status 0, while the usage after a bad option
    // goes to stderr with status 2.
    const CatRun help = run_cat("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vornak_cat", 0), 0u);
    EXPECT_NE(help.out.find("--credit BITS"), std::string::npos);
}

TEST_F(VornakCat, SilentDeviceTimesOutAfterItsLastBytes) {
    // 40 frames, then silence: past the startup test's 1024 bytes, which
    // are held until tested.
    const emulator::Emulator& device = start_fast_device(40);
    const CatRun run = run_cat("--timeout 2");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vornak_cat: no device bytes for 2 s; giving up\n");
    EXPECT_EQ(run.out, as_text(device.plaintext()));
    // 40 frames of 32 bytes make 1280, so the bytes held for the startup test came out as well.
    EXPECT_EQ(run.out.size(), 1280u);
}

// Waiting on an empty pool is no refusal: vornak_cat waits in slices (to
// look at its stop flag), and each slice that ended without bytes used to
// count one in the pool status.
TEST_F(VornakCat, WaitingForASilentDeviceCountsNoRefusal) {
    start_fast_device(40);
    const CatRun run = run_cat("--timeout 1 --stats");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(figure(run.err, "served ([0-9]+) device bytes"), 1280) << run.err;
    EXPECT_EQ(figure(run.err, "([0-9]+) device-only refusals"), 0) << run.err;
}

TEST_F(VornakCat, FallbackBytesAreFallbackRequestsNotRefusals) {
    start_fast_device(40);
    // The device can give at most 1280 of the 65536 bytes, so at least 64256 have to come from the
    // fallback.
    const CatRun run = run_cat("--bytes 64K --allow-fallback --stats");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), 65536u);
    const long long device = figure(run.err, "served ([0-9]+) device bytes");
    const long long fallback = figure(run.err, ", ([0-9]+) fallback bytes");
    // Only an upper bound, as timing decides how many device bytes arrive before the count is
    // reached. The sum below is exact all the same.
    EXPECT_LE(device, 1280) << run.err;
    EXPECT_EQ(device + fallback, 65536) << run.err;
    EXPECT_GE(figure(run.err, "\\(([0-9]+) fallback requests"), 1) << run.err;
    EXPECT_EQ(figure(run.err, "([0-9]+) device-only refusals"), 0) << run.err;
}

TEST_F(VornakCat, KeyListElsewhere) {
    start_fast_device();
    std::filesystem::create_directory("keys");
    // With the list moved away from the working directory, only the option can lead the program to
    // it.
    std::filesystem::rename("vnak_list.txt", "keys/vnak_list.txt");
    std::filesystem::create_directory("out");
    // The output path is the shell's: relative to where the program started.
    for (const char* list : {"keys/vnak_list.txt", "keys", "keys/"}) {
        SCOPED_TRACE(list);
        const CatRun run = run_cat(std::string("--bytes 64 --key-list ") + list);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.size(), 64u);
    }
    const CatRun wrong_name = run_cat("--bytes 64 --key-list keys/other.txt");
    EXPECT_EQ(wrong_name.status, 1);
    EXPECT_NE(wrong_name.err.find("vnak_list.txt"), std::string::npos) << wrong_name.err;
    // The directory exists but holds no list; the message shows the file name appended to the
    // directory given.
    const CatRun missing = run_cat("--bytes 64 --key-list out");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read the key list out/vnak_list.txt"), std::string::npos) << missing.err;
}

TEST_F(VornakCat, VerboseShowsTheWarningForAKeyListOthersMayRead) {
    start_fast_device();
    const std::string warning = "vnak_list.txt: Key list is readable by other users\n";
    for (const bool others_may_read : {true, false}) {
        SCOPED_TRACE(others_may_read);
        std::filesystem::permissions("vnak_list.txt", others_may_read ? std::filesystem::perms(0644)
                                                                      : std::filesystem::perms(0600));
        const CatRun run = run_cat("--bytes 32 --verbose");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.size(), 32u);
        std::size_t count = 0;
        // Counts the occurrences, so a warning printed twice fails too. Searching on from at + 1
        // keeps the loop from finding the same one again.
        for (std::size_t at = run.err.find(warning); at != std::string::npos; at = run.err.find(warning, at + 1)) ++count;
        EXPECT_EQ(count, others_may_read ? 1u : 0u) << run.err;
    }
}

TEST_F(VornakCat, StatsReportTheDeviceAndThePool) {
    start_fast_device();
    const CatRun run = run_cat("--bytes 64K --stats");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), 65536u);
    EXPECT_NE(run.err.find("device 0: " + devices_[0]->port_name() + ", serial " +
                           base64(device_config(1).serial, 12) + ", serving\n"),
              std::string::npos)
        << run.err;
    // 65536 bytes at 32 a frame need 2048 frames; the device may have delivered more than was
    // written out.
    EXPECT_GE(figure(run.err, "frames accepted ([0-9]+)"), 2048) << run.err;
    EXPECT_GE(figure(run.err, "bytes delivered ([0-9]+)"), 65536) << run.err;
    EXPECT_GE(figure(run.err, "served ([0-9]+) device bytes"), 65536) << run.err;
    EXPECT_EQ(figure(run.err, ", ([0-9]+) fallback bytes"), 0) << run.err;
    EXPECT_EQ(run.err.find("conditioning"), std::string::npos) << run.err;  // none: no such line
}

TEST_F(VornakCat, StatsShowAFailingDevicesHealthFailuresByTest) {
    emulator::Config healthy = device_config(1), stuck = device_config(2);
    healthy.rate = stuck.rate = 2000;
    stuck.stuck_at = 40;  // past the startup test: a repetition count failure
    start_listed({healthy, stuck});
    const CatRun run = run_cat("--bytes 64K --stats");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), 65536u);
    // The stuck device fails, recovers and may fail again: every failure is
    // the repetition count's.
    const long long failures = figure(run.err, "health failures ([1-9][0-9]*); ");
    EXPECT_GE(failures, 1) << run.err;
    EXPECT_NE(run.err.find("  health failures by test: repetition count " + std::to_string(failures) +
                           ", adaptive proportion 0, repeated block 0, replay 0, byte distribution 0, bit balance 0\n"),
              std::string::npos)
        << run.err;
    // The healthy device has no such line.
    EXPECT_EQ(run.err.find("health failures by test"), run.err.rfind("health failures by test")) << run.err;
}

TEST_F(VornakCat, StatsShowTheConditioning) {
    start_fast_device();
    // The assignment stands before the program in the shell line, so it holds for this run alone
    // and leaves the test's own environment unchanged.
    const CatRun run = run_cat("--bytes 4K --stats", "", "VORNAK_CONDITION=sha256");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), 4096u);
    EXPECT_NE(run.err.find("conditioning sha256: 2 device bytes per pool byte; "), std::string::npos) << run.err;
    const long long made = figure(run.err, "made ([0-9]+) pool bytes");
    EXPECT_GE(made, 4096) << run.err;
    // Two device bytes go into each pool byte: 4096 pool bytes, for instance, take 8192.
    EXPECT_EQ(figure(run.err, "; ([0-9]+) device bytes made"), 2 * made) << run.err;
}

TEST_F(VornakCat, StatsShowTheMixsDevices) {
    start_fast_device();
    const CatRun run = run_cat("--bytes 4K --stats", "", "VORNAK_CONDITION=mix VORNAK_MIX_MIN=1");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), 4096u);
    EXPECT_NE(run.err.find("conditioning mix: 2 device bytes per pool byte; "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  mix: 1 of 1 devices\n"), std::string::npos) << run.err;
}

// ---- The kernel feed, for real ----------------------------------------------

TEST_F(VornakCat, FeedsTheKernelWherePermitted) {
    if (!may_feed_kernel()) GTEST_SKIP() << "no CAP_SYS_ADMIN here";
    start_fast_device();
    // One block of 300 bytes: the first block goes in at once, whatever the
    // kernel's fill level.
    const CatRun run = run_cat("--feed-kernel --bytes 300 --credit 2");
    EXPECT_EQ(run.status, 0) << run.err;
    // The credit is counted per byte: 300 bytes at 2 bits each give 600 bits.
    EXPECT_EQ(run.err, "vornak_cat: fed 300 bytes to the kernel, credited 600 bits\n");
    EXPECT_EQ(run.out, "");
}

TEST_F(VornakCat, FeedingWithoutPermissionIsOneLine) {
    // Stays empty when the test itself lacks the permission; the program then runs directly.
    std::string drop;
    if (may_feed_kernel()) {
        // Run it as nobody, without any capability.
        if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
        // The shell opens cat.err and cat.out before setpriv changes the user, so the output is
        // captured even where that user could not create files.
        drop = "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all";
    }
    // No device is started here, so this can be the only message only if the permission is checked
    // before a missing device is reported.
    const CatRun run = run_cat("--feed-kernel", "", drop);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vornak_cat: feeding the kernel needs CAP_SYS_ADMIN (run as root or with that capability)\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace e2e
