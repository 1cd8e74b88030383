// vornakd's command line.
#ifndef VORNAKD_OPTIONS_H
#define VORNAKD_OPTIONS_H

#include <string>

namespace vornakd {

struct Options {
    enum class Action { serve, install_service, remove_service, service } action = Action::serve;
    std::string address;         // --socket PATH / --pipe NAME; empty: the default
    std::string key_list;        // --key-list FILE
    bool verbose = false;        // --verbose
    std::string egd_path;        // --egd PATH
    std::string egd_tcp;         // --egd-tcp HOST:PORT
    bool egd_allow_remote = false;
    bool feed_kernel = false;    // --feed-kernel
    int credit_bits = 4;         // --credit BITS
    bool credit_given = false;
    double reseed_interval_s = 60;  // --reseed-interval S
    bool reseed_given = false;
    std::string metrics_file;    // --metrics-file PATH
    double metrics_interval_s = 5;  // --metrics-interval S
    bool metrics_interval_given = false;
    std::string seed_https;      // --seed-https HOST:PORT
    std::string cert_file;       // --cert FILE
    std::string key_file;        // --key FILE
    bool seed_allow_remote = false;
    int seed_rate = 10;          // --seed-rate N (requests a minute per address)
    bool seed_rate_given = false;
    // How long a connection may take to send a complete request: its first
    // within this of connecting, each later one within this of its first
    // byte. Not in the usage: tests shorten it (--request-limit-ms MS).
    int request_limit_ms = 10000;
    std::string service_arguments;  // the options to run the service with (--install-service)
};

enum class Parse { run, help, version, bad };

// Parses argv[1..argc-1]; on Parse::bad `problem` says what was wrong.
// `windows` selects the options of that system (--pipe and the service
// options instead of --socket and the EGD options).
Parse parse_options(int argc, const char* const* argv, bool windows, Options& options, std::string& problem);

const char* usage(bool windows);
extern const char kVersion[];

}  // namespace vornakd

#endif
