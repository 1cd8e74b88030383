// vornak_cat's command line: byte counts with their suffixes, and options
// that are refused or that combine badly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cat_options.h"

namespace {

// Checks two parts of the command line on their own: parse_byte_count against a table of texts,
// and parse_options against argument lists passed through the local parse helper. A byte count
// either yields ok and a number or leaves the caller's variable as it was. An argument list yields
// one of the results run, bad, help or version, with the values in Options and, for bad, a reason
// in problem.
TEST(CatByteCount, SuffixesArePowersOf1024) {
    const struct {
        const char* text;
        bool ok;
        // Used only in rows that are ok. The largest accepted value is 2^32 * 2^30 = 2^62; one
        // more G is refused although 2^62 + 2^30 would still fit in a long long, so the limit lies
        // below the type's own.
        long long count;
    } cases[] = {
        {"0", true, 0},          {"100", true, 100},
        {"64K", true, 65536},    {"64k", true, 65536},
        {"3M", true, 3145728},   {"2G", true, 2147483648LL},
        {"4294967296G", true, 1LL << 62},
        {"4294967297G", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},          {"K", false, 0},
        {"1.5K", false, 0},      {"-1", false, 0},
        {"+1", false, 0},        {" 1", false, 0},
        {"1KB", false, 0},       {"1T", false, 0},
        {"12X", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -7, so the second check proves that a refused text leaves count
        // untouched; a start of 0 would hide a stray write of 0.
        long long count = -7;
        EXPECT_EQ(cat::parse_byte_count(c.text, count), c.ok);
        EXPECT_EQ(count, c.ok ? c.count : -7);
    }
}

// Puts a program name at index 0, so the arguments proper start at index 1. The vector is a copy,
// which keeps the insertion out of the caller's list. No null pointer follows the last argument:
// only the count marks the end.
cat::Parse parse(std::vector<const char*> arguments, cat::Options& options, std::string& problem) {
    arguments.insert(arguments.begin(), "vornak_cat");
    return cat::parse_options(static_cast<int>(arguments.size()), arguments.data(), options, problem);
}

TEST(CatOptions, DefaultsAndValues) {
    cat::Options options;
    std::string problem;
    ASSERT_EQ(parse({}, options, problem), cat::Parse::run);
    EXPECT_EQ(options.bytes, -1);
    EXPECT_EQ(options.timeout_s, 30);
    EXPECT_EQ(options.credit_bits, 4);
    // -1 is distinct from the 0 that --no-progress gives below, so "not chosen" can be told from
    // "switched off".
    EXPECT_EQ(options.progress, -1);
    EXPECT_FALSE(options.allow_fallback);
    EXPECT_EQ(options.reseed_interval_s, 60);

    ASSERT_EQ(parse({"--bytes", "1M", "--timeout", "0.5", "--credit", "8", "--key-list", "/etc/vornak",
                     "--no-progress", "--feed-kernel", "--reseed-interval", "0.25"},
                    options, problem),
              cat::Parse::run)
        << problem;
    EXPECT_EQ(options.bytes, 1048576);
    // 0.5, like 0.25 below, has an exact binary form, so plain equality is enough.
    EXPECT_EQ(options.timeout_s, 0.5);
    EXPECT_EQ(options.credit_bits, 8);
    EXPECT_EQ(options.key_list, "/etc/vornak");
    EXPECT_EQ(options.progress, 0);
    EXPECT_TRUE(options.feed_kernel);
    EXPECT_EQ(options.reseed_interval_s, 0.25);
    EXPECT_FALSE(options.prometheus);

    cat::Options stats;
    ASSERT_EQ(parse({"--stats", "--format", "prometheus"}, stats, problem), cat::Parse::run) << problem;
    EXPECT_TRUE(stats.stats);
    EXPECT_TRUE(stats.prometheus);
    // The last --format wins, and conflicts are judged on the final values: with prometheus still
    // in force, --bytes would be refused, as the next test shows.
    ASSERT_EQ(parse({"--stats", "--format", "prometheus", "--format", "text", "--bytes", "1K"}, stats, problem),
              cat::Parse::run)
        << problem;
    EXPECT_FALSE(stats.prometheus);
}

TEST(CatOptions, RefusedWithAReason) {
    // Some rows hold sound values in bad company: --reseed-interval 10 fails only for want of
    // --feed-kernel, and --format prometheus for want of --stats.
    const std::vector<std::vector<const char*>> cases = {
        {"--bogus"},       {"--bytes"},          {"--bytes", "1X"}, {"--timeout", "-1"},
        {"--timeout", "x"}, {"--credit", "9"},   {"--credit", "-1"}, {"--key-list", ""},
        {"--feed-kernel", "--hex"}, {"--allow-fallback", "--feed-kernel"},
        {"--feed-kernel", "--reseed-interval", "0"}, {"--feed-kernel", "--reseed-interval", "-5"},
        {"--feed-kernel", "--reseed-interval", "86401"}, {"--feed-kernel", "--reseed-interval"},
        {"--reseed-interval", "10"},
        {"--format", "prometheus"}, {"--stats", "--format", "json"}, {"--stats", "--format"},
        {"--stats", "--format", "prometheus", "--bytes", "1K"}, {"--stats", "--format", "prometheus", "--hex"},
        {"--stats", "--format", "prometheus", "--feed-kernel"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.back());
        cat::Options options;
        std::string problem;
        EXPECT_EQ(parse(arguments, options, problem), cat::Parse::bad);
        EXPECT_FALSE(problem.empty());
    }
    cat::Options options;
    std::string problem;
    // --help settles the result when it is met; had the unknown --bogus after it been judged, the
    // result would be bad.
    EXPECT_EQ(parse({"--bytes", "5", "--help", "--bogus"}, options, problem), cat::Parse::help);
    EXPECT_EQ(parse({"--version"}, options, problem), cat::Parse::version);
}

}  // namespace
