// vornakd's command line.
#include "daemon_options.h"

#include <cstdlib>

#include "feed_settings.h"

namespace vornakd {

namespace {

// Plain text that nothing ties to the parser: the ranges given here, such as 0 to 8 for --credit,
// are checked elsewhere, so a changed limit or default has to be changed here by hand as well.
const char kLinuxUsage[] =
    "Usage: vornakd [OPTION]...\n"
    "Own the Vornak devices of this host and serve their bytes to every program\n"
    "(and virtual machine) that asks. Runs in the foreground; ready once its\n"
    "sockets exist; stops on SIGTERM or SIGINT.\n"
    "\n"
    "  --socket PATH     serve the library's clients at the Unix socket PATH\n"
    "                    (default /run/vornak/vornakd.sock, mode 0660)\n"
    "  --key-list FILE   use the key list FILE (named vnak_list.txt) or the\n"
    "                    vnak_list.txt in the directory FILE; the daemon works in\n"
    "                    its directory\n"
    "  --egd PATH        also serve the EGD protocol at the Unix socket PATH (for\n"
    "                    QEMU's rng-egd backend and other EGD clients)\n"
    "  --egd-tcp HOST:PORT\n"
    "                    also serve EGD over TCP. EGD has no authentication: any\n"
    "                    program that reaches the port takes device bytes, so HOST\n"
    "                    must be a loopback address (127.0.0.1, ::1)...\n"
    "  --egd-allow-remote\n"
    "                    ...unless this is given: then any address is accepted\n"
    "  --feed-kernel     also feed the kernel's entropy pool (/dev/random) with\n"
    "                    device bytes whenever it asks, and at least every reseed\n"
    "                    interval; needs CAP_SYS_ADMIN\n"
    "  --credit BITS     entropy credited for each byte fed, 0 to 8 (default 4)\n"
    "  --reseed-interval S\n"
    "                    feed the kernel at least every S seconds (default 60)\n"
    "  --metrics-file PATH\n"
    "                    write the status of the devices and the pool to PATH in\n"
    "                    Prometheus's text format (for node-exporter's textfile\n"
    "                    collector, e.g. PATH in its directory ending in .prom),\n"
    "                    replacing the file whole every metrics interval; removed\n"
    "                    when the daemon stops\n"
    "  --metrics-interval S\n"
    "                    write the metrics file every S seconds (default 5)\n"
    "  --verbose         log the library's lines and every client that comes and\n"
    "                    goes (with its pid and uid), and each addition to the\n"
    "                    kernel, to standard error\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Programs using the library attach to the daemon by themselves when it answers\n"
    "at the default socket (and VORNAK_PORTS is unset), or at VORNAK_DAEMON=PATH.\n"
    "Device bytes go to one client each; a client asks for at most 64 KiB at a time;\n"
    "at most 256 clients at once on each socket; a connection that sends no complete\n"
    "request within 10 s (of connecting, or of its request's first byte) is closed\n"
    "(an EGD client that has sent nothing yet only while its endpoint is more than\n"
    "half full). A seed request over HTTPS (handshake, headers of at most 8 KiB,\n"
    "body of at most 1 KiB) must be complete within 10 s of connecting; at most 32\n"
    "seed connections at once.\n"
    "\n"
    "Exit status: 0 when stopped; 1 when a socket, the metrics file, the seeding's\n"
    "certificate or key, or the kernel feed could not be set up; 2 for a bad\n"
    "option.\n";

// Backslashes are doubled for the compiler; the default pipe name is printed as \\.\pipe\vornak.
const char kWindowsUsage[] =
    "Usage: vornakd [OPTION]...\n"
    "Own the Vornak devices of this computer and serve their bytes to every\n"
    "program that asks. Runs in the foreground (or as a service); ready once its\n"
    "pipe exists; stops on Ctrl-C.\n"
    "\n"
    "  --pipe NAME       serve at the named pipe NAME (default \\\\.\\pipe\\vornak);\n"
    "                    local clients only\n"
    "  --key-list FILE   use the key list FILE (named vnak_list.txt) or the\n"
    "                    vnak_list.txt in the directory FILE\n"
    "  --verbose         log the library's lines and every client that comes and\n"
    "                    goes (with its pid) to standard error\n"
    "  --install-service register vornakd as the Windows service \"vornakd\", started\n"
    "                    automatically, with the other options given (a service\n"
    "                    starts in the system directory: give --key-list a full path)\n"
    "  --remove-service  remove that service\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Programs using the library attach to the daemon by themselves when it answers\n"
    "at the default pipe (and VORNAK_PORTS is unset), or at VORNAK_DAEMON=NAME.\n";

}  // namespace

// VORNAK_VERSION has to be a string literal, because it is joined to its neighbours at compile
// time.
const char kVersion[] = "vornakd (vornak) " VORNAK_VERSION "\n";

// Both texts are built on every platform; the argument alone chooses, as it does in parse_options.
const char* usage(bool windows) { return windows ? kWindowsUsage : kLinuxUsage; }

namespace {

// Options that apply only together with another.
bool options_agree(const Options& options, std::string& problem) {
    // The credit_given flag is needed because the value cannot tell: --credit 4 sets what the
    // usage text names as the default, yet without --feed-kernel it is still refused. The reseed,
    // metrics interval and seed rate flags serve the same purpose.
    if (options.credit_given && !options.feed_kernel) {
        problem = "--credit applies to --feed-kernel only";
        return false;
    }
    if (options.reseed_given && !options.feed_kernel) {
        problem = "--reseed-interval applies to --feed-kernel only";
        return false;
    }
    if (options.metrics_interval_given && options.metrics_file.empty()) {
        problem = "--metrics-interval applies to --metrics-file only";
        return false;
    }
    if (options.egd_allow_remote && options.egd_tcp.empty()) {
        problem = "--egd-allow-remote applies to --egd-tcp only";
        return false;
    }
    // Serving HTTPS takes both a certificate and a key; one without the other is refused here,
    // before anything is opened.
    if (!options.seed_https.empty() && (options.cert_file.empty() || options.key_file.empty())) {
        problem = "--seed-https needs --cert FILE and --key FILE";
        return false;
    }
    // The reverse of the check above: any seeding option without an endpoint is an error instead
    // of being silently ignored.
    if (options.seed_https.empty() &&
        (options.seed_allow_remote || options.seed_rate_given || !options.cert_file.empty() ||
         !options.key_file.empty())) {
        problem = "--cert, --key, --seed-rate and --seed-allow-remote apply to --seed-https only";
        return false;
    }
    return true;
}

// The command line as parse_options walks it, one option at a time.
class Arguments {
public:
    // Options and problem are held by reference, so what the methods store lands directly in the
    // objects of parse_options's caller, which must outlive this one.
    Arguments(int argc, const char* const* argv, Options& options, std::string& problem)
        : argc_(argc), argv_(argv), options_(options), problem_(problem) {}
    bool next() {
        // i_ starts at 0 and is raised before use, so the program's name in argv[0] is skipped.
        if (++i_ >= argc_) return false;
        // first_ stays at the option while value() moves i_ on to its value; keep() needs both
        // ends.
        first_ = i_;
        option_ = argv_[i_];
        return true;
    }
    const std::string& option() const { return option_; }
    // The option's value, null when none follows.
    const char* value() { return i_ + 1 < argc_ ? argv_[++i_] : nullptr; }
    // A value that must not be empty (`what` it is, for the message).
    bool text_value(std::string& into, const char* what) {
        // The next argument is taken whatever it looks like: in "--key-list --verbose" the file
        // name is "--verbose", and verbose is not set. An empty argument is refused like a missing
        // one.
        const char* text = value();
        if (text == nullptr || *text == '\0') return bad(std::string(what) + " must follow " + option_);
        into = text;
        return true;
    }
    // A number from `low` to `high`; else false with `why`.
    bool number_value(double low, double high, double& into, const char* why) {
        const char* text = value();
        char* end = nullptr;
        const double number = text == nullptr ? 0 : std::strtod(text, &end);
        // The null test comes first because end is set only when strtod ran. Trailing characters
        // are refused, so "5s" fails at the "s". The range test is written as a negation so that
        // NaN, for which every comparison is false, is refused too; infinity fails at the upper
        // limit.
        if (text == nullptr || *text == '\0' || *end != '\0' || !(number >= low && number <= high)) return bad(why);
        into = number;
        return true;
    }
    // A whole number from `low` to `high`; else false with `why`.
    bool integer_value(long low, long high, long& into, const char* why) {
        const char* text = value();
        char* end = nullptr;
        const long number = text == nullptr ? 0 : std::strtol(text, &end, 10);
        // A number too large for long needs no test of its own: strtol returns the nearest limit
        // of long, which lies outside the ranges used here. "10.5" is refused because parsing
        // stops at the point.
        if (text == nullptr || *text == '\0' || *end != '\0' || number < low || number > high) return bad(why);
        into = number;
        return true;
    }
    // The option and its value are among those the service is run with,
    // when it is installed.
    void keep() {
        // Has to be called after the value is read, when i_ points at it. For "--verbose
        // --key-list K" the first call adds "--verbose" and the second, with first_ 2 and i_ 3,
        // adds "--key-list" "K", each in quotes and separated by a space. When the value is
        // missing i_ has not moved, so the loop stays within argv.
        for (int k = first_; k <= i_; ++k) {
            options_.service_arguments += options_.service_arguments.empty() ? "" : " ";
            options_.service_arguments += std::string("\"") + argv_[k] + "\"";
        }
    }
    // Returns false every time, so that a caller can store the message and report failure in one
    // expression.
    bool bad(const std::string& why) {
        problem_ = why;
        return false;
    }

private:
    int argc_;
    const char* const* argv_;
    Options& options_;
    std::string& problem_;
    int i_ = 0;
    int first_ = 0;
    std::string option_;
};

// Linux's options of the EGD endpoints, the seeding and the kernel feed.
// False when `option` is not one of them; `ok` false when its value is bad.
bool linux_option(Arguments& args, const std::string& option, Options& options, bool& ok) {
    // The integer is parsed as long and copied to its int field only when it passed the range
    // check, so the narrowing cannot lose anything.
    long number = 0;
    if (option == "--egd") {
        ok = args.text_value(options.egd_path, "a socket path");
    } else if (option == "--egd-tcp") {
        ok = args.text_value(options.egd_tcp, "HOST:PORT");
    } else if (option == "--egd-allow-remote") {
        // Options without a value leave ok as the caller set it, which is true.
        options.egd_allow_remote = true;
    } else if (option == "--seed-https") {
        ok = args.text_value(options.seed_https, "HOST:PORT");
    } else if (option == "--seed-allow-remote") {
        options.seed_allow_remote = true;
    } else if (option == "--cert") {
        ok = args.text_value(options.cert_file, "a file name");
    } else if (option == "--key") {
        ok = args.text_value(options.key_file, "a file name");
    } else if (option == "--seed-rate") {
        ok = args.integer_value(1, 6000, number, "a number of requests from 1 to 6000 must follow --seed-rate");
        if (ok) options.seed_rate = static_cast<int>(number);
        // Set even when the value was bad; that does no harm, as parse_options then stops before
        // options_agree looks at the flag.
        options.seed_rate_given = true;
    } else if (option == "--feed-kernel") {
        options.feed_kernel = true;
    } else if (option == "--credit") {
        // The parser for this value is shared through toolkit and writes no message, so args.bad
        // supplies one when it fails. The || keeps bad from running, and from setting problem,
        // after a success.
        ok = toolkit::parse_credit(args.value(), options.credit_bits) ||
             args.bad("a number of bits from 0 to 8 must follow --credit");
        options.credit_given = true;
    } else if (option == "--reseed-interval") {
        ok = toolkit::parse_reseed_interval(args.value(), options.reseed_interval_s) ||
             args.bad("a number of seconds above 0, at most 86400, must follow --reseed-interval");
        options.reseed_given = true;
    } else if (option == "--metrics-file") {
        ok = args.text_value(options.metrics_file, "a file name");
    } else if (option == "--metrics-interval") {
        // Both limits are included: "0.1" is accepted and "0.05" is not.
        ok = args.number_value(0.1, 3600, options.metrics_interval_s,
                               "a number of seconds from 0.1 to 3600 must follow --metrics-interval");
        options.metrics_interval_given = true;
    } else {
        // Tells the caller that the option was not recognised, which is different from a bad
        // value: there the function returns true with ok false.
        return false;
    }
    return true;
}

}  // namespace

// The platform is an argument and not a compile-time choice, so either command line can be parsed
// on any host. Parsing stops at the first error, and options then keeps what was stored up to that
// point.
Parse parse_options(int argc, const char* const* argv, bool windows, Options& options, std::string& problem) {
    Arguments args(argc, argv, options, problem);
    while (args.next()) {
        // A reference into args that stays valid for the whole pass: reading a value moves the
        // index but leaves the option's text alone until next() is called.
        const std::string& option = args.option();
        // Stays true unless a value is bad. The branch that calls linux_option has an empty body
        // because that call has already stored the value and set ok.
        bool ok = true;
        long number = 0;
        // Help and version win over whatever follows them, but an error earlier on the line is
        // reported first: "--bogus --help" is a bad command line.
        if (option == "--help") return Parse::help;
        if (option == "--version") return Parse::version;
        if (option == "--verbose") {
            options.verbose = true;
            // Options that a service should be started with are kept for its command line. The
            // ones that choose an action are not, or the installed service would be told to
            // install itself again.
            args.keep();
        } else if (option == "--key-list") {
            ok = args.text_value(options.key_list, "a file name");
            args.keep();
        } else if (option == (windows ? "--pipe" : "--socket")) {
            // Each platform knows only its own name for the address: --pipe is an unknown option
            // on Linux, and --socket is one on Windows.
            ok = args.text_value(options.address, windows ? "a pipe name" : "a socket path");
            args.keep();
        } else if (!windows && linux_option(args, option, options, ok)) {
        } else if (option == "--request-limit-ms") {
            // Accepted on both platforms, hence outside linux_option, and kept for the service.
            // The upper limit of 3600000, one hour, fits an int.
            ok = args.integer_value(1, 3600000, number,
                                    "a number of milliseconds from 1 to 3600000 must follow --request-limit-ms");
            if (ok) options.request_limit_ms = static_cast<int>(number);
            args.keep();
        } else if (windows && option == "--install-service") {
            // The actions share one field, so when several are given the last one counts.
            options.action = Options::Action::install_service;
        } else if (windows && option == "--remove-service") {
            options.action = Options::Action::remove_service;
        } else if (windows && option == "--service") {
            options.action = Options::Action::service;
        } else {
            ok = args.bad("unknown option " + option);
        }
        if (!ok) return Parse::bad;
    }
    // Options that depend on each other are compared only after the whole line is read, so their
    // order does not matter: "--credit 3 --feed-kernel" is as good as the other way round.
    return options_agree(options, problem) ? Parse::run : Parse::bad;
}

}  // namespace vornakd
