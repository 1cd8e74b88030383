// vornakd's metrics file: the file replaced whole (a new inode each time,
// mode 0644, no temporary left behind, a link at the path replaced and not
// followed), clear failures that leave nothing, the writer's interval and
// the file's removal at stop, and the options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_options.h"
#include "metrics_file.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The iteration order is unspecified, so a caller expecting several names would have to sort them;
// the tests here expect exactly one. Dot files are listed too, so a hidden temporary would be
// seen.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

// Uses lstat, so a symbolic link gives its own number and not its target's; 0 means that nothing
// is at the path.
ino_t inode(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(MetricsFile, ReplacedWholeAndNothingLeftBehind) {
    WorkDir work;
    const fs::path path = work.path() / "vornak.prom";
    std::string problem;
    ASSERT_TRUE(vornakd::replace_file(path.string(), "first\n", problem)) << problem;
    EXPECT_EQ(read_file(path), "first\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The old file still holds this number while its replacement is being made, so the new file
    // cannot be given the same one.
    const ino_t before = inode(path);
    ASSERT_TRUE(vornakd::replace_file(path.string(), "second\n", problem)) << problem;
    EXPECT_EQ(read_file(path), "second\n");
    EXPECT_NE(inode(path), before);  // a new file renamed over the old one, not the old one rewritten
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{"vornak.prom"});

    // A link at the path is replaced, its target left alone.
    const fs::path target = work.path() / "target";
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // link is replaced.
    std::ofstream(target) << "target\n";
    const fs::path link = work.path() / "link.prom";
    fs::create_symlink(target, link);
    ASSERT_TRUE(vornakd::replace_file(link.string(), "metrics\n", problem)) << problem;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "metrics\n");
    EXPECT_EQ(read_file(target), "target\n");

    // A relative name is in the current directory; the daemon makes it
    // absolute before it enters its key list's directory.
    ASSERT_TRUE(vornakd::replace_file("relative.prom", "here\n", problem)) << problem;
    // Looks in the work directory for a file written under a bare name, so it relies on that being
    // the current directory while `work` lives.
    EXPECT_EQ(read_file(work.path() / "relative.prom"), "here\n");
    EXPECT_EQ(vornakd::absolute_path("relative.prom"), (fs::current_path() / "relative.prom").string());
    EXPECT_EQ(vornakd::absolute_path("/var/lib/vornak.prom"), "/var/lib/vornak.prom");
}

TEST(MetricsFile, FailuresSayWhyAndLeaveNothing) {
    WorkDir work;
    fs::create_directory(work.path() / "sub");
    // The second and third paths differ only by the slash: with it no file name is left to write
    // to, without it "sub" is a usable name and the failure comes only at the rename, when a
    // temporary may already exist.
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {(work.path() / "missing" / "vornak.prom").string(), "cannot make a file in"},
        {(work.path() / "sub").string() + "/", "names a directory"},
        {(work.path() / "sub").string(), "cannot rename"},  // a directory is in the way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string problem;
        EXPECT_FALSE(vornakd::replace_file(c.path, "text\n", problem));
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
    // Checked once after all the cases: neither a temporary nor the "missing" directory may have
    // appeared.
    std::vector<std::string> left = entries(work.path());
    EXPECT_EQ(left, std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(work.path() / "sub"));
}

// The writer rewrites the file every interval until it is stopped, and the
// file goes with it. The status is the library's (no device here).
TEST(MetricsFile, WrittenEveryIntervalAndRemovedAtStop) {
    WorkDir work;
    const fs::path path = work.path() / "vornak.prom";
    std::vector<std::string> said;
    {
        // `said` is declared outside this block, so it outlives the writer whose callback refers
        // to it.
        vornakd::MetricsFile file(path.string(), 0.1, [&](const std::string& line) { said.push_back(line); });
        std::string problem;
        ASSERT_TRUE(file.write(problem)) << problem;
        // The newlines on both sides make this match a whole line, not a comment naming the metric
        // or a longer number.
        EXPECT_NE(read_file(path).find("\nvornak_devices 0\n"), std::string::npos);
        const ino_t first = inode(path);
        file.start();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The inode is polled because a rewrite may produce the same text. At an interval of 0.1 s
        // one change is due soon; the 60 s only bound the wait on a loaded machine.
        while (inode(path) == first && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(inode(path), first) << "not written again within 60 s";
        // Stopping ends the rewriting but leaves the file in place; it is gone once the object is
        // destroyed at the end of the block.
        file.stop();
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(said.empty());
}

// Takes the arguments by value, so putting the program name in front, where parse_options expects
// argv[0], leaves the caller's table unchanged.
vornakd::Parse parse(std::vector<const char*> arguments, bool windows, vornakd::Options& options,
                     std::string& problem) {
    arguments.insert(arguments.begin(), "vornakd");
    return vornakd::parse_options(static_cast<int>(arguments.size()), arguments.data(), windows, options, problem);
}

TEST(MetricsFile, Options) {
    vornakd::Options options;
    std::string problem;
    ASSERT_EQ(parse({"--metrics-file", "/var/lib/node/vornak.prom", "--metrics-interval", "0.5"}, false, options,
                    problem),
              vornakd::Parse::run)
        << problem;
    EXPECT_EQ(options.metrics_file, "/var/lib/node/vornak.prom");
    EXPECT_EQ(options.metrics_interval_s, 0.5);
    // A fresh object, so the 0.5 parsed above cannot hide a missing default.
    vornakd::Options defaults;
    ASSERT_EQ(parse({"--metrics-file", "m.prom"}, false, defaults, problem), vornakd::Parse::run);
    EXPECT_EQ(defaults.metrics_interval_s, 5);

    // 0.05 is just under the lower bound, "5s" starts with a valid number but has text after it,
    // and "nan" compares false with both bounds, so a check for too small or too large would not
    // catch it.
    const struct {
        std::vector<const char*> arguments;
        bool windows;
        const char* problem;
    } cases[] = {
        {{"--metrics-file"}, false, "a file name must follow --metrics-file"},
        {{"--metrics-file", ""}, false, "a file name must follow --metrics-file"},
        {{"--metrics-interval", "5"}, false, "--metrics-interval applies to --metrics-file only"},
        {{"--metrics-file", "m", "--metrics-interval", "0.05"}, false,
         "a number of seconds from 0.1 to 3600 must follow --metrics-interval"},
        {{"--metrics-file", "m", "--metrics-interval", "5s"}, false,
         "a number of seconds from 0.1 to 3600 must follow --metrics-interval"},
        {{"--metrics-file", "m", "--metrics-interval", "nan"}, false,
         "a number of seconds from 0.1 to 3600 must follow --metrics-interval"},
        {{"--metrics-file", "m"}, true, "unknown option --metrics-file"},
    };
    for (const auto& c : cases) {
        vornakd::Options refused;
        EXPECT_EQ(parse(c.arguments, c.windows, refused, problem), vornakd::Parse::bad) << c.problem;
        EXPECT_EQ(problem, c.problem);
    }
}

}  // namespace
