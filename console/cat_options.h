// vornak_cat's command line: what the program is asked to do, and the usage
// text that --help prints and a bad option repeats on stderr.
#ifndef VORNAK_CAT_OPTIONS_H
#define VORNAK_CAT_OPTIONS_H

#include <string>

namespace cat {

struct Options {
    long long bytes = -1;          // --bytes N; -1: until stopped
    bool hex = false;              // --hex
    bool allow_fallback = false;   // --allow-fallback
    double timeout_s = 30;         // --timeout S; 0: wait without limit
    bool stats = false;            // --stats
    bool prometheus = false;       // --format prometheus (with --stats): the status once, on stdout
    int progress = -1;             // --progress 1, --no-progress 0; -1: the default
    std::string key_list;          // --key-list FILE; empty: ./vnak_list.txt
    bool feed_kernel = false;      // --feed-kernel
    int credit_bits = 4;           // --credit BITS, per byte fed to the kernel
    double reseed_interval_s = 60; // --reseed-interval S: the longest wait between additions
    bool reseed_given = false;
    bool verbose = false;          // --verbose: the library's log on stderr
};

enum class Parse { run, help, version, bad };

// Parses argv[1..argc-1] into `options`. On Parse::bad, `problem` says what
// was wrong (one line, without the program's name).
Parse parse_options(int argc, const char* const* argv, Options& options, std::string& problem);

// A byte count: digits with an optional K, M or G (powers of 1024, either
// case). Returns false for anything else, or a count beyond 2^62.
bool parse_byte_count(const char* text, long long& count);

extern const char kUsage[];
extern const char kVersion[];

}  // namespace cat

#endif
