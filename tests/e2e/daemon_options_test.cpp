// vornakd's command line: what each option sets, the options of the other
// system refused, and the combinations that make no sense.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_options.h"

namespace {

// Runs argument lists through vornakd::parse_options and checks three results: the returned Parse
// value, the fields set in Options and the problem text. The helper puts a program name in front
// of each list and passes the windows flag on, so one test run covers the rules of both systems.
// Accepted lists are checked field by field, refused ones by their exact message. Checks of fields
// start from a fresh Options, so a value left by an earlier list cannot satisfy them.
vornakd::Parse parse(std::vector<const char*> arguments, bool windows, vornakd::Options& options,
                     std::string& problem) {
    // The list is a by-value copy, so this insertion leaves the caller's list alone, including the
    // const ones in the table of refusals.
    arguments.insert(arguments.begin(), "vornakd");
    // The count includes the program name: two arguments give 3. No null pointer follows the last
    // one, unlike main's argv, so the parser has to stop by the count.
    return vornakd::parse_options(static_cast<int>(arguments.size()), arguments.data(), windows, options, problem);
}

TEST(DaemonOptions, LinuxValues) {
    vornakd::Options options;
    std::string problem;
    // The combination matters: --credit and --reseed-interval are refused without --feed-kernel,
    // and --egd-allow-remote without --egd-tcp. The 8 is the highest credit accepted.
    ASSERT_EQ(parse({"--socket", "/tmp/s", "--key-list", "/etc/vornak", "--egd", "/tmp/e", "--egd-tcp",
                     "[::1]:7000", "--egd-allow-remote", "--feed-kernel", "--credit", "8", "--verbose",
                     "--reseed-interval", "1.5", "--request-limit-ms", "250"},
                    false, options, problem),
              vornakd::Parse::run)
        << problem;
    EXPECT_EQ(options.address, "/tmp/s");
    EXPECT_EQ(options.key_list, "/etc/vornak");
    EXPECT_EQ(options.egd_path, "/tmp/e");
    EXPECT_EQ(options.egd_tcp, "[::1]:7000");
    EXPECT_TRUE(options.egd_allow_remote);
    EXPECT_TRUE(options.feed_kernel);
    EXPECT_EQ(options.credit_bits, 8);
    EXPECT_TRUE(options.verbose);
    // 1.5 has an exact binary form, so comparing with == is sound; it also shows that fractions of
    // a second are kept.
    EXPECT_EQ(options.reseed_interval_s, 1.5);
    EXPECT_EQ(options.request_limit_ms, 250);
    EXPECT_EQ(options.action, vornakd::Options::Action::serve);

    vornakd::Options seeding;
    // --cert and --key must both accompany --seed-https, and the last two options are accepted
    // only with it.
    ASSERT_EQ(parse({"--seed-https", "127.0.0.1:8443", "--cert", "/etc/c.pem", "--key", "/etc/k.pem",
                     "--seed-rate", "60", "--seed-allow-remote"},
                    false, seeding, problem),
              vornakd::Parse::run)
        << problem;
    EXPECT_EQ(seeding.seed_https, "127.0.0.1:8443");
    EXPECT_EQ(seeding.cert_file, "/etc/c.pem");
    EXPECT_EQ(seeding.key_file, "/etc/k.pem");
    EXPECT_EQ(seeding.seed_rate, 60);
    EXPECT_TRUE(seeding.seed_allow_remote);

    vornakd::Options defaults;
    ASSERT_EQ(parse({}, false, defaults, problem), vornakd::Parse::run);
    EXPECT_EQ(defaults.address, "");
    // The default is 4 although --feed-kernel is off, so the refusal of a lone --credit depends on
    // the option being given, not on its value.
    EXPECT_EQ(defaults.credit_bits, 4);
    EXPECT_FALSE(defaults.feed_kernel);
    EXPECT_EQ(defaults.reseed_interval_s, 60);
    EXPECT_EQ(defaults.request_limit_ms, 10000);
    EXPECT_EQ(defaults.seed_https, "");
    EXPECT_EQ(defaults.seed_rate, 10);
    EXPECT_FALSE(defaults.seed_allow_remote);
}

// --install-service records the options the service is to run with, each
// quoted, and not the action itself.
TEST(DaemonOptions, WindowsServiceKeepsItsOptions) {
    vornakd::Options options;
    std::string problem;
    ASSERT_EQ(parse({"--install-service", "--pipe", "my pipe", "--key-list", "C:\\keys", "--verbose"}, true,
                    options, problem),
              vornakd::Parse::run)
        << problem;
    EXPECT_EQ(options.action, vornakd::Options::Action::install_service);
    EXPECT_EQ(options.address, "my pipe");
    // Quotes keep "my pipe" one argument when the line is split again. The backslash is doubled
    // only in this source: the recorded path holds a single one.
    EXPECT_EQ(options.service_arguments, "\"--pipe\" \"my pipe\" \"--key-list\" \"C:\\keys\" \"--verbose\"");
    vornakd::Options removal;
    ASSERT_EQ(parse({"--remove-service"}, true, removal, problem), vornakd::Parse::run);
    EXPECT_EQ(removal.action, vornakd::Options::Action::remove_service);
}

TEST(DaemonOptions, RefusedWithAReason) {
    struct Case {
        std::vector<const char*> arguments;
        bool windows;
        // Compared as a whole, so rewording a message in the parser means changing its rows here.
        const char* problem;
    };
    // Rows about a range supply the options it depends on, so only the number is at fault: 9 with
    // --feed-kernel is one past the limit of 8. The same arguments may appear for both systems:
    // "--reseed-interval 30" lacks --feed-kernel on one and is unknown on the other.
    const std::vector<Case> cases = {
        {{"--socket"}, false, "a socket path must follow --socket"},
        {{"--socket", ""}, false, "a socket path must follow --socket"},
        {{"--credit", "9", "--feed-kernel"}, false, "a number of bits from 0 to 8 must follow --credit"},
        {{"--credit", "2"}, false, "--credit applies to --feed-kernel only"},
        {{"--egd-allow-remote"}, false, "--egd-allow-remote applies to --egd-tcp only"},
        {{"--reseed-interval", "30"}, false, "--reseed-interval applies to --feed-kernel only"},
        {{"--feed-kernel", "--reseed-interval", "0"}, false,
         "a number of seconds above 0, at most 86400, must follow --reseed-interval"},
        {{"--request-limit-ms", "0"}, false, "a number of milliseconds from 1 to 3600000 must follow --request-limit-ms"},
        {{"--request-limit-ms", "5s"}, false, "a number of milliseconds from 1 to 3600000 must follow --request-limit-ms"},
        {{"--reseed-interval", "30"}, true, "unknown option --reseed-interval"},
        {{"--pipe", "x"}, false, "unknown option --pipe"},
        {{"--install-service"}, false, "unknown option --install-service"},
        {{"--socket", "/tmp/s"}, true, "unknown option --socket"},
        {{"--egd", "/tmp/e"}, true, "unknown option --egd"},
        {{"--feed-kernel"}, true, "unknown option --feed-kernel"},
        {{"--seed-https", "127.0.0.1:8443"}, false, "--seed-https needs --cert FILE and --key FILE"},
        {{"--seed-https", "127.0.0.1:8443", "--cert", "c.pem"}, false, "--seed-https needs --cert FILE and --key FILE"},
        {{"--cert", "c.pem", "--key", "k.pem"}, false,
         "--cert, --key, --seed-rate and --seed-allow-remote apply to --seed-https only"},
        {{"--seed-allow-remote"}, false, "--cert, --key, --seed-rate and --seed-allow-remote apply to --seed-https only"},
        {{"--seed-https", "h:1", "--cert", "c", "--key", "k", "--seed-rate", "0"}, false,
         "a number of requests from 1 to 6000 must follow --seed-rate"},
        {{"--seed-https", "h:1", "--cert", "c", "--key", "k", "--seed-rate", "9x"}, false,
         "a number of requests from 1 to 6000 must follow --seed-rate"},
        {{"--seed-https", "127.0.0.1:8443"}, true, "unknown option --seed-https"},
        {{"extra"}, false, "unknown option extra"},
    };
    for (const Case& c : cases) {
        vornakd::Options options;
        std::string problem;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure; the expected
        // message names the row.
        EXPECT_EQ(parse(c.arguments, c.windows, options, problem), vornakd::Parse::bad) << c.problem;
        EXPECT_EQ(problem, c.problem);
    }
    vornakd::Options options;
    std::string problem;
    // Help is reported even when another valid option comes before it.
    EXPECT_EQ(parse({"--verbose", "--help"}, false, options, problem), vornakd::Parse::help);
    EXPECT_EQ(parse({"--version"}, true, options, problem), vornakd::Parse::version);
    EXPECT_NE(std::string(vornakd::usage(false)).find("EGD has no authentication"), std::string::npos);
}

}  // namespace
