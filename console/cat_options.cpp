// vornak_cat's command line.
#include "cat_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "feed_settings.h"

namespace cat {

// Reads the argument list once from left to right into an Options, then refuses combinations that
// contradict each other. The first problem ends the parse with one line of text, while --help and
// --version end it at once without looking at what follows. Checks between options wait until the
// whole line has been read, so they do not depend on the order in which options were given. The
// defaults quoted in the usage text are written out by hand and have to change together with those
// in Options.
const char kUsage[] =
    "Usage: vornak_cat [OPTION]...\n"
    "Write random bytes from Vornak devices to standard output until stopped.\n"
    "\n"
    "  --bytes N         stop after N bytes; N may end in K, M or G (powers of 1024)\n"
    "  --hex             write lower-case hexadecimal text, 32 bytes to a line\n"
    "  --allow-fallback  when the devices are behind, serve bytes from the operating\n"
    "                    system's generator instead of waiting (default: device bytes\n"
    "                    only, waiting for them)\n"
    "  --timeout S       give up when no device byte has come for S seconds\n"
    "                    (default 30; 0 waits for ever)\n"
    "  --stats           at the end, print every device's status and the pool's\n"
    "                    to standard error\n"
    "  --format FORMAT   the form of --stats: text (the default), or prometheus:\n"
    "                    the status once in Prometheus's text format on standard\n"
    "                    output, drawing no bytes (for node-exporter's textfile\n"
    "                    collector; against vornakd, the daemon's status), also\n"
    "                    when no device is connected\n"
    "  --progress        show bytes, rate and time left on standard error (default\n"
    "                    when standard error is a terminal and --bytes is given)\n"
    "  --no-progress     never show progress\n"
    "  --key-list FILE   use the key list FILE (named vnak_list.txt) or the\n"
    "                    vnak_list.txt in the directory FILE, instead of the one in\n"
    "                    the current directory; the program works in its directory\n"
    "  --verbose         write the library's log to standard error\n"
    "  --feed-kernel     (Linux) feed the kernel's entropy pool instead of writing to\n"
    "                    standard output: add a block of device bytes through the\n"
    "                    RNDADDENTROPY ioctl on /dev/random, then one more each time\n"
    "                    the kernel asks for more (POLLOUT on /dev/random) and at\n"
    "                    least every reseed interval. Needs CAP_SYS_ADMIN. --bytes\n"
    "                    limits the bytes fed; --verbose logs each addition.\n"
    "  --reseed-interval S\n"
    "                    add a block at least every S seconds (default 60): kernels\n"
    "                    since 5.18 ask only before their generator is ready\n"
    "  --credit BITS     entropy the kernel may count for each byte fed, 0 to 8\n"
    "                    (default 4). The device's bytes are meant to be full\n"
    "                    entropy; claiming half of that keeps a margin for a noise\n"
    "                    source weaker than designed, while 8 would trust the device\n"
    "                    completely and 0 mixes the bytes in without any credit.\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "The key list vnak_list.txt holds one device per line: its serial and its\n"
    "long-term key, in base64. It holds secrets: keep it readable by its owner only.\n"
    "\n"
    "Exit status: 0 when done, stopped by a signal or when the reader of standard\n"
    "output went away; 1 when no device is connected, the devices fell silent for\n"
    "the timeout, or writing or feeding failed; 2 for a bad option.\n";

// VORNAK_VERSION has to be a macro that expands to a string literal, because it is joined to its
// neighbours at compile time.
const char kVersion[] = "vornak_cat (vornak) " VORNAK_VERSION "\n";

// The first character must be a digit because strtoull itself would skip blanks and accept a sign,
// turning "-1" into a huge number. "64K" gives digits 64 and shift 10, so count becomes 65536. On
// false, count keeps its old value.
bool parse_byte_count(const char* text, long long& count) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an error left
    // from an earlier call would make a good number fail.
    errno = 0;
    const unsigned long long digits = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    int shift = 0;
    switch (*end) {
        case '\0': break;
        case 'k': case 'K': shift = 10; ++end; break;
        case 'm': case 'M': shift = 20; ++end; break;
        case 'g': case 'G': shift = 30; ++end; break;
        default: return false;
    }
    // Nothing may follow the one suffix letter: "1KB" stops at the B and is refused.
    if (*end != '\0') return false;
    constexpr unsigned long long kLimit = 1ull << 62;
    // Shifting the limit down instead of digits up keeps the test itself from overflowing. With G
    // the largest digits is 2^32, which gives exactly 2^62 and still fits a signed long long.
    if (digits > (kLimit >> shift)) return false;
    count = static_cast<long long>(digits << shift);
    return true;
}

namespace {

// Accepts what strtod reads, so "0.5" and "1e3" both work, and leaves seconds unchanged on false.
bool parse_seconds(const char* text, double& seconds) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Text without a number leaves end at its start and fails the first test. The finite test
    // turns away "inf", "nan" and overflowing input such as "1e999". The upper bound keeps later
    // conversion to clock ticks in range: 1e9 seconds is 1e18 nanoseconds, within a signed 64-bit
    // count.
    if (*end != '\0' || !std::isfinite(value) || value < 0 || value > 1e9) return false;
    seconds = value;
    return true;
}

}  // namespace

Parse parse_options(int argc, const char* const* argv, Options& options, std::string& problem) {
    bool format_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option. It is taken even if it starts with dashes: "--bytes --hex" fails as a bad byte
        // count. At the end of the line it returns null, which the parsers here refuse.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        // Names the option, not its value: option is a copy made before value() moved i, so
        // "--bytes 5X" is reported as a problem with --bytes.
        const auto bad = [&](const char* what) {
            problem = std::string(what) + " " + option;
            return Parse::bad;
        };
        if (option == "--help") return Parse::help;
        if (option == "--version") return Parse::version;
        if (option == "--hex") {
            options.hex = true;
        } else if (option == "--allow-fallback") {
            options.allow_fallback = true;
        } else if (option == "--stats") {
            options.stats = true;
        } else if (option == "--progress") {
            // Progress has three states, and the later of --progress and --no-progress wins; -1
            // remains only when neither was given.
            options.progress = 1;
        } else if (option == "--no-progress") {
            options.progress = 0;
        } else if (option == "--feed-kernel") {
            options.feed_kernel = true;
        } else if (option == "--verbose") {
            options.verbose = true;
        } else if (option == "--bytes") {
            if (!parse_byte_count(value(), options.bytes)) return bad("a byte count (N, NK, NM or NG) must follow");
        } else if (option == "--timeout") {
            if (!parse_seconds(value(), options.timeout_s)) return bad("a number of seconds must follow");
        } else if (option == "--credit") {
            if (!toolkit::parse_credit(value(), options.credit_bits)) return bad("a number of bits from 0 to 8 must follow");
        } else if (option == "--reseed-interval") {
            if (!toolkit::parse_reseed_interval(value(), options.reseed_interval_s)) {
                return bad("a number of seconds above 0, at most 86400, must follow");
            }
            options.reseed_given = true;
        } else if (option == "--format") {
            const char* format = value();
            if (format == nullptr || (std::strcmp(format, "text") != 0 && std::strcmp(format, "prometheus") != 0)) {
                return bad("text or prometheus must follow");
            }
            options.prometheus = std::strcmp(format, "prometheus") == 0;
            // Remembered separately because "--format text" leaves prometheus false, just as if no
            // format had been given.
            format_given = true;
        } else if (option == "--key-list") {
            const char* file = value();
            if (file == nullptr || *file == '\0') return bad("a file name must follow");
            options.key_list = file;
        } else {
            problem = "unknown option " + option;
            return Parse::bad;
        }
    }
    if (format_given && !options.stats) {
        problem = "--format applies to --stats only";
        return Parse::bad;
    }
    // The check above has already made sure that prometheus comes with --stats. A bytes value of 0
    // or more means --bytes was given, even as 0, and --no-progress passes because it asks for
    // nothing that conflicts.
    if (options.prometheus && (options.bytes >= 0 || options.hex || options.feed_kernel || options.progress == 1)) {
        problem = "--stats --format prometheus prints the status only: --bytes, --hex, --progress and "
                  "--feed-kernel do not apply";
        return Parse::bad;
    }
    if (options.feed_kernel && options.hex) {
        problem = "--hex does not apply to --feed-kernel";
        return Parse::bad;
    }
    // The interval alone cannot show whether the option was used, since "--reseed-interval 60"
    // equals the default; hence the flag.
    if (options.reseed_given && !options.feed_kernel) {
        problem = "--reseed-interval applies to --feed-kernel only";
        return Parse::bad;
    }
    // Fallback bytes come from the operating system's own generator, so feeding them to the kernel
    // would credit it with entropy it did not gain.
    if (options.feed_kernel && options.allow_fallback) {
        problem = "--feed-kernel feeds device bytes only; --allow-fallback does not apply";
        return Parse::bad;
    }
    return Parse::run;
}

}  // namespace cat
