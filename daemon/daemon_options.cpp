// vornakd's command line.
#include "daemon_options.h"

#include <cstdlib>

#include "cat_options.h"

namespace vornakd {

namespace {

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

const char kVersion[] = "vornakd (vornak) " VORNAK_VERSION "\n";

const char* usage(bool windows) { return windows ? kWindowsUsage : kLinuxUsage; }

Parse parse_options(int argc, const char* const* argv, bool windows, Options& options, std::string& problem) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const auto text_value = [&](std::string& into, const char* what) {
            const char* text = value();
            if (text == nullptr || *text == '\0') {
                problem = std::string(what) + " must follow " + option;
                return false;
            }
            into = text;
            return true;
        };
        // Options the service is run with, when it is installed.
        const auto keep = [&](int from) {
            for (int k = from; k <= i; ++k) {
                options.service_arguments += options.service_arguments.empty() ? "" : " ";
                options.service_arguments += std::string("\"") + argv[k] + "\"";
            }
        };
        const int first = i;
        if (option == "--help") return Parse::help;
        if (option == "--version") return Parse::version;
        if (option == "--verbose") {
            options.verbose = true;
            keep(first);
        } else if (option == "--key-list") {
            if (!text_value(options.key_list, "a file name")) return Parse::bad;
            keep(first);
        } else if (option == (windows ? "--pipe" : "--socket")) {
            if (!text_value(options.address, windows ? "a pipe name" : "a socket path")) return Parse::bad;
            keep(first);
        } else if (!windows && option == "--egd") {
            if (!text_value(options.egd_path, "a socket path")) return Parse::bad;
        } else if (!windows && option == "--egd-tcp") {
            if (!text_value(options.egd_tcp, "HOST:PORT")) return Parse::bad;
        } else if (!windows && option == "--egd-allow-remote") {
            options.egd_allow_remote = true;
        } else if (!windows && option == "--seed-https") {
            if (!text_value(options.seed_https, "HOST:PORT")) return Parse::bad;
        } else if (!windows && option == "--seed-allow-remote") {
            options.seed_allow_remote = true;
        } else if (!windows && option == "--cert") {
            if (!text_value(options.cert_file, "a file name")) return Parse::bad;
        } else if (!windows && option == "--key") {
            if (!text_value(options.key_file, "a file name")) return Parse::bad;
        } else if (!windows && option == "--seed-rate") {
            const char* text = value();
            char* end = nullptr;
            const long rate = text == nullptr ? 0 : std::strtol(text, &end, 10);
            if (text == nullptr || *text == '\0' || *end != '\0' || rate < 1 || rate > 6000) {
                problem = "a number of requests from 1 to 6000 must follow --seed-rate";
                return Parse::bad;
            }
            options.seed_rate = static_cast<int>(rate);
            options.seed_rate_given = true;
        } else if (!windows && option == "--feed-kernel") {
            options.feed_kernel = true;
        } else if (!windows && option == "--credit") {
            if (!cat::parse_credit(value(), options.credit_bits)) {
                problem = "a number of bits from 0 to 8 must follow --credit";
                return Parse::bad;
            }
            options.credit_given = true;
        } else if (!windows && option == "--reseed-interval") {
            if (!cat::parse_reseed_interval(value(), options.reseed_interval_s)) {
                problem = "a number of seconds above 0, at most 86400, must follow --reseed-interval";
                return Parse::bad;
            }
            options.reseed_given = true;
        } else if (!windows && option == "--metrics-file") {
            if (!text_value(options.metrics_file, "a file name")) return Parse::bad;
        } else if (!windows && option == "--metrics-interval") {
            const char* text = value();
            char* end = nullptr;
            const double seconds = text == nullptr ? 0 : std::strtod(text, &end);
            if (text == nullptr || *text == '\0' || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
                problem = "a number of seconds from 0.1 to 3600 must follow --metrics-interval";
                return Parse::bad;
            }
            options.metrics_interval_s = seconds;
            options.metrics_interval_given = true;
        } else if (option == "--request-limit-ms") {
            const char* text = value();
            char* end = nullptr;
            const long ms = text == nullptr ? 0 : std::strtol(text, &end, 10);
            if (text == nullptr || *text == '\0' || *end != '\0' || ms < 1 || ms > 3600000) {
                problem = "a number of milliseconds from 1 to 3600000 must follow --request-limit-ms";
                return Parse::bad;
            }
            options.request_limit_ms = static_cast<int>(ms);
            keep(first);
        } else if (windows && option == "--install-service") {
            options.action = Options::Action::install_service;
        } else if (windows && option == "--remove-service") {
            options.action = Options::Action::remove_service;
        } else if (windows && option == "--service") {
            options.action = Options::Action::service;
        } else {
            problem = "unknown option " + option;
            return Parse::bad;
        }
    }
    if (options.credit_given && !options.feed_kernel) {
        problem = "--credit applies to --feed-kernel only";
        return Parse::bad;
    }
    if (options.reseed_given && !options.feed_kernel) {
        problem = "--reseed-interval applies to --feed-kernel only";
        return Parse::bad;
    }
    if (options.metrics_interval_given && options.metrics_file.empty()) {
        problem = "--metrics-interval applies to --metrics-file only";
        return Parse::bad;
    }
    if (options.egd_allow_remote && options.egd_tcp.empty()) {
        problem = "--egd-allow-remote applies to --egd-tcp only";
        return Parse::bad;
    }
    if (!options.seed_https.empty() && (options.cert_file.empty() || options.key_file.empty())) {
        problem = "--seed-https needs --cert FILE and --key FILE";
        return Parse::bad;
    }
    if (options.seed_https.empty() &&
        (options.seed_allow_remote || options.seed_rate_given || !options.cert_file.empty() ||
         !options.key_file.empty())) {
        problem = "--cert, --key, --seed-rate and --seed-allow-remote apply to --seed-https only";
        return Parse::bad;
    }
    return Parse::run;
}

}  // namespace vornakd
