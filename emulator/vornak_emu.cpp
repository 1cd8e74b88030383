// vornak_emu: serves one emulated Vornak device on a pseudo-terminal (or on
// an existing terminal with --tty, such as a USB gadget's /dev/ttyGS0) until
// SIGTERM or SIGINT. Prints the port name relative to /dev on its first line.
#include "emulator.h"

#include "security/security.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <signal.h>

namespace {

using emulator::Config;
using emulator::Step;

// One command-line option: its name, the names of its values (for the
// help text), what it means, and how it sets the configuration from its
// values (argument `option` names it in error messages).
struct Option {
    const char* name;
    // Number of argv entries the option consumes after its name, 0 for a flag. main checks that
    // this many are left before it calls apply, so it must cover the highest v[] index that apply
    // reads.
    int values;
    const char* value_names;
    const char* meaning;
    // Called with a pointer to the first value inside argv. A flag must not look at it: when the
    // flag comes last, that entry is the null pointer at argv[argc].
    void (*apply)(Config& config, char** value, const char* option);
};

// Declared ahead of its definition because the parsers below call it. As it never returns, they
// need no error result, and step() can end in a call to it.
[[noreturn]] void usage(const char* problem, const char* what);

// Reads a whole decimal number of 0 or more. An empty text leaves end at text, and "12x" leaves it
// at the x, so both are refused.
long number(const char* text, const char* option) {
    char* end = nullptr;
    // strtol reports overflow through errno alone and returns a clamped value, so a leftover errno
    // has to be cleared first or a good number would be refused.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) usage("bad number for", option);
    return v;
}

double fraction(const char* text, const char* option) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The range test is negated as a whole so that "nan", which strtod accepts and which fails
    // both comparisons, is refused too.
    if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) usage("bad probability (0 to 1) for", option);
    return v;
}

// Base 16 takes the byte with or without a prefix: "5a" and "0x5a" both give 0x5a, while "100" is
// above 0xFF and refused.
unsigned char hex_byte(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 16);
    // strtoul accepts a minus sign and wraps the result, so with a 64-bit unsigned long
    // "-ffffffffffffffff" would come out as 1. Looking at the first character stops that.
    if (errno != 0 || end == text || *end != '\0' || v > 0xFF || text[0] == '-' || text[0] == '+') {
        usage("bad byte (00 to ff) for", option);
    }
    return static_cast<unsigned char>(v);
}

// `bytes` is the decoded size, and `out` must have room for it. A text that does not decode to it
// ends the program, so callers may use `out` without a check.
void base64_field(const char* text, unsigned char* out, int bytes, const char* problem) {
    if (!base64_decode_exact(text, out, bytes)) usage(problem, text);
}

// Turns a step name into its Step. `hang_up` is true for --hangup-at, the one option that may name
// mid-frame; the other callers get a usage error for that name.
Step step(const char* text, bool hang_up) {
    const struct {
        const char* name;
        Step value;
    } steps[] = {{"reset", Step::reset},         {"mac", Step::mac},
                 {"long-term", Step::long_term}, {"session", Step::session},
                 {"streaming", Step::streaming}, {"mid-frame", Step::mid_frame},
                 {"rekey", Step::rekey}};
    for (const auto& s : steps) {
        if (std::strcmp(text, s.name) == 0) {
            if (s.value == Step::mid_frame && !hang_up) usage("mid-frame applies to --hangup-at only", nullptr);
            return s.value;
        }
    }
    usage("unknown step", text);
}

// The plaintext file of --plain-from: at least one whole block.
void read_chosen_plain(const char* path, std::vector<unsigned char>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) usage("cannot read", path);
    unsigned char buffer[4096];
    // Appends chunk by chunk, with n the bytes really read, so a short last chunk adds no stale
    // buffer content. Since nothing clears `out`, a second --plain-from adds its blocks after
    // those of the first.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    // The size is tested after the last read: 4100 bytes leave a remainder of 4 and are refused,
    // as is an empty file, whose remainder would be 0.
    if (out.empty() || out.size() % 32 != 0) usage("not whole 32-byte blocks", path);
}

// Options that set one count (a frame number, a size or a time in ms).
#define VORNAK_COUNT(field) [](Config& c, char** v, const char* o) { c.field = number(v[0], o); }

// Drives both the parsing in main and the help text, which lists the entries in this order. A new
// option needs an entry here and no other code, unless it is required or conflicts with another:
// main tests those cases itself.
const Option kOptions[] = {
    // Identity and stream.
    {"--serial", 1, "BASE64", "the device's serial (16 base64 characters); required",
     [](Config& c, char** v, const char*) { base64_field(v[0], c.serial, kSerialBytes, "bad serial (16 base64 characters)"); }},
    {"--key", 1, "BASE64", "the long-term key (44 base64 characters); required",
     [](Config& c, char** v, const char*) { base64_field(v[0], c.long_term_key, kKeyBytes, "bad key (44 base64 characters)"); }},
    {"--initial-session-key", 1, "BASE64", "the initial session key instead of the family's",
     [](Config& c, char** v, const char*) {
         base64_field(v[0], c.initial_session_key, kKeyBytes, "bad initial session key (44 base64 characters)");
         // Reached only with a decoded key, because base64_field does not return on a bad one.
         c.initial_session_key_set = true;
     }},
    {"--seed", 1, "N", "seed of plaintext and device nonces (default 1)",
     [](Config& c, char** v, const char* o) {
         // Not parsed with number(), as a seed may use the full unsigned range and base 0 allows
         // prefixes: "0x10" is 16 and "010" is 8.
         char* end = nullptr;
         errno = 0;
         c.seed = std::strtoull(v[0], &end, 0);
         if (errno != 0 || end == v[0] || *end != '\0') usage("bad number for", o);
     }},
    {"--plain-out", 1, "FILE", "appends the plaintext of every block a correct host delivers",
     [](Config& c, char** v, const char*) { c.plain_out = v[0]; }},
    {"--plain-from", 1, "FILE", "plaintext from FILE (whole 32-byte blocks, from the start again after the last)",
     [](Config& c, char** v, const char*) { read_chosen_plain(v[0], c.chosen_plain); }},
    {"--rate", 1, "FRAMES_PER_S", "entropy frames per second, 0 = as fast as the host reads (default 250)",
     [](Config& c, char** v, const char*) {
         char* end = nullptr;
         c.rate = std::strtod(v[0], &end);
         // Fractions such as 0.5 pass. The negated comparison also refuses "nan", which a plain
         // c.rate < 0 would let through.
         if (end == v[0] || *end != '\0' || !(c.rate >= 0)) usage("bad rate", v[0]);
     }},
    {"--frame-limit", 1, "N", "stops streaming after N entropy frames", VORNAK_COUNT(frame_limit)},
    {"--tty", 1, "PATH", "serves on that existing terminal (a USB gadget's serial port) instead of a new pty",
     [](Config& c, char** v, const char*) { c.tty = v[0]; }},
    {"--stable-name", 0, "", "serves under a stable name shm/vkXXX (a link to the pty)",
     [](Config& c, char**, const char*) { c.stable_name = true; }},
    // Frame faults, N counted in entropy frames since the stream started.
    {"--bad-tag-every", 1, "N", "every Nth frame carries a wrong tag", VORNAK_COUNT(bad_tag_every)},
    {"--gap-at", 1, "N", "frame N skips --gap-size sequence numbers", VORNAK_COUNT(gap_at)},
    {"--gap-size", 1, "N", "sequence numbers the gap skips (default 3)", VORNAK_COUNT(gap_size)},
    {"--repeat-at", 1, "N", "frame N repeats the previous sequence number", VORNAK_COUNT(repeat_at)},
    {"--replay-frame-at", 2, "N K", "before frame N, the frame sent K (1..255) frames earlier again, byte for byte",
     [](Config& c, char** v, const char* o) {
         // "--replay-frame-at 10 3" stores 10 as the frame and 3 as the distance back. A distance
         // of 0 would name no earlier frame, so it is refused along with those above 255.
         c.replay_frame_at = number(v[0], o);
         c.replay_frame_back = number(v[1], o);
         if (c.replay_frame_back < 1 || c.replay_frame_back > 255) usage("--replay-frame-at takes K from 1 to 255", v[1]);
     }},
    {"--rekey-request-at", 1, "N", "a re-key request frame after frame N", VORNAK_COUNT(rekey_request_at)},
    {"--other-type-at", 1, "N", "a valid frame of type X after frame N", VORNAK_COUNT(other_type_at)},
    {"--wrong-length-at", 1, "N", "frame N's payload decodes to 33 bytes", VORNAK_COUNT(wrong_length_at)},
    {"--garbage-at", 1, "N", "7 stray bytes after frame N", VORNAK_COUNT(garbage_at)},
    {"--drop-byte-at", 1, "N", "frame N is sent with one payload byte missing", VORNAK_COUNT(drop_byte_at)},
    {"--junk-at", 1, "N", "7 stray bytes ending in CR LF before frame N", VORNAK_COUNT(junk_at)},
    {"--stall-at", 2, "N MS", "frame N pauses MS ms after its first half",
     [](Config& c, char** v, const char* o) {
         c.stall_at = number(v[0], o);
         // stall_ms is shared with --stall-in-reply. When both options are given, the later one on
         // the command line sets the pause for both.
         c.stall_ms = number(v[1], o);
     }},
    {"--drop-byte-in-reply", 1, "STEP", "the reply of STEP is sent with one byte missing",
     [](Config& c, char** v, const char*) { c.drop_byte_in_reply = step(v[0], false); }},
    {"--junk-before-reply", 1, "STEP", "7 stray bytes ending in CR LF before the reply of STEP",
     [](Config& c, char** v, const char*) { c.junk_before_reply = step(v[0], false); }},
    {"--stall-in-reply", 2, "STEP MS", "the reply of STEP pauses MS ms after its first half",
     [](Config& c, char** v, const char* o) {
         c.stall_in_reply = step(v[0], false);
         // Overwrites the same stall_ms that --stall-at sets.
         c.stall_ms = number(v[1], o);
     }},
    {"--short-writes", 0, "", "every frame written in pieces of 7 bytes",
     [](Config& c, char**, const char*) { c.short_writes = true; }},
    // Health faults: valid frames whose plaintext is shaped.
    {"--stuck-at", 1, "N", "plaintext all 0x5a from frame N on", VORNAK_COUNT(stuck_at)},
    {"--repeat-block-at", 1, "N", "frame N's plaintext repeats frame N-1's", VORNAK_COUNT(repeat_block_at)},
    {"--bias-at", 2, "N P", "from frame N on each plaintext byte is 0 with probability P",
     [](Config& c, char** v, const char* o) {
         c.bias_at = number(v[0], o);
         c.bias_p = fraction(v[1], o);
     }},
    {"--replay-loop-at", 2, "N LEN", "from frame N on the plaintext repeats its last LEN bytes (1 to 65536)",
     [](Config& c, char** v, const char* o) {
         c.replay_loop_at = number(v[0], o);
         c.replay_loop_length = number(v[1], o);
         // The range is checked after the value is stored, which is harmless because usage ends
         // the program before the configuration is used.
         if (c.replay_loop_length < 1 || c.replay_loop_length > 65536) usage("LEN is 1 to 65536 for", o);
     }},
    {"--mask-at", 2, "N HEX", "from frame N on each plaintext byte is ANDed with HEX (00 to ff)",
     [](Config& c, char** v, const char* o) {
         c.mask_at = number(v[0], o);
         // For example, HEX 0f turns a plaintext byte a7 into 07, clearing the upper four bits.
         c.mask = hex_byte(v[1], o);
     }},
    // Protocol faults.
    {"--snf-late", 1, "49|50", "the Serial Number Frame comes as that frame after the reset",
     [](Config& c, char** v, const char* o) {
         const long n = number(v[0], o);
         if (n != 49 && n != 50) usage("--snf-late takes 49 or 50", v[0]);
         // The cast to int cannot lose anything, since n is 49 or 50 here.
         c.snf_late = static_cast<int>(n);
     }},
    {"--silent-at", 1, "STEP", "stops answering at STEP", [](Config& c, char** v, const char*) { c.silent_at = step(v[0], false); }},
    {"--hangup-at", 1, "STEP", "hangs up for good at STEP", [](Config& c, char** v, const char*) { c.hangup_at = step(v[0], true); }},
    {"--step-frames", 1, "N", "entropy frames before the streaming and mid-frame steps", VORNAK_COUNT(step_frames)},
    {"--ignore-k-once", 0, "", "the first session re-key while streaming goes unanswered",
     [](Config& c, char**, const char*) { c.ignore_k_once = true; }},
    // Faults that strike once.
    {"--silent-after", 1, "N", "after N frames nothing until the next reset (once)", VORNAK_COUNT(silent_after)},
    {"--bad-tags-after", 1, "N", "after N frames every tag wrong until the next reset (once)",
     VORNAK_COUNT(bad_tags_after)},
    {"--replug-at", 1, "N", "after N frames hangs up and comes back fresh after the gap (once)", VORNAK_COUNT(replug_at)},
    {"--replug-gap", 1, "MS", "time unplugged (default 500)", VORNAK_COUNT(replug_gap_ms)},
    {"--replug-times", 1, "K", "replugs K times, each after --replug-at frames of a stream (default 1)",
     VORNAK_COUNT(replug_times)},
    {"--appear-after", 1, "MS", "the stable port name exists only after MS ms", VORNAK_COUNT(appear_after_ms)},
};

#undef VORNAK_COUNT

void print_help(FILE* out) {
    std::fprintf(out,
                 "usage: vornak_emu --serial BASE64 --key BASE64 [options]\n"
                 "Serves one emulated Vornak device on a pty (or --tty); prints its port name relative to /dev.\n"
                 "Frame numbers N count entropy frames since the stream started; 0 = off.\n\n");
    for (const Option& o : kOptions) {
        char head[64];
        // snprintf cuts a head that outgrows the buffer instead of writing past it. The column of
        // 28 fits the longest head now in the table, "--initial-session-key BASE64"; a longer one
        // would push its meaning to the right.
        std::snprintf(head, sizeof head, "%s %s", o.name, o.value_names);
        std::fprintf(out, "  %-28s %s\n", head, o.meaning);
    }
    // Printed by hand because --help is not in kOptions: main handles it before the table lookup.
    std::fprintf(out, "  %-28s %s\n", "--help", "this text");
    // These names repeat the table in step() and have to be changed together with it.
    std::fprintf(out, "\n  STEP: reset | mac | long-term | session | streaming | mid-frame | rekey\n"
                      "  --replug-at and --appear-after imply --stable-name; none of the three goes with --tty.\n");
}

// `what` may be null, which drops the colon as well: ("unknown option", "--foo") prints "unknown
// option: --foo". std::exit skips the destructors of main's locals, so main makes its usage calls
// before it creates the device.
void usage(const char* problem, const char* what) {
    std::fprintf(stderr, "vornak_emu: %s%s%s\nusage: vornak_emu --serial BASE64 --key BASE64 [options]"
                         " (--help lists them)\n",
                 problem, what ? ": " : "", what ? what : "");
    std::exit(2);
}

}  // namespace

// Options are parsed and checked first, then signals are set up, then the device starts and its
// port name is printed. The exit status is 0 after a stop signal or --help, 1 when the device
// cannot start and 2 for a usage error.
int main(int argc, char** argv) {
    Config config;
    bool have_serial = false;
    bool have_key = false;
    for (int i = 1; i < argc; ++i) {
        // Acts as soon as it is met, so it works without --serial and --key, but a bad option
        // before it still ends in a usage error. Right after an option that takes a value,
        // "--help" is consumed as that value.
        if (std::strcmp(argv[i], "--help") == 0) {
            print_help(stdout);
            return 0;
        }
        const Option* option = nullptr;
        for (const Option& o : kOptions) {
            if (std::strcmp(argv[i], o.name) == 0) option = &o;
        }
        if (option == nullptr) usage("unknown option", argv[i]);
        // With "--stall-at 5" alone, argc is 3, i is 1 and values is 2, so 3 >= 3 reports the
        // missing value before apply could read past the arguments.
        if (i + option->values >= argc) usage("missing value for", argv[i]);
        option->apply(config, argv + i + 1, argv[i]);
        have_serial = have_serial || std::strcmp(option->name, "--serial") == 0;
        have_key = have_key || std::strcmp(option->name, "--key") == 0;
        // Skips the values; the loop's own ++i then steps over the option name.
        i += option->values;
    }
    if (!have_serial || !have_key) usage("--serial and --key are required", nullptr);

    // The serving thread inherits a mask without the stop signals, so that
    // only sigwait below receives them.
    sigset_t stop_signals;
    // sigwait needs its signals blocked, otherwise their default action would end the process
    // without device.stop(). One that arrives during start-up stays pending until sigwait takes
    // it.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a pipe whose reader has gone, such as standard output below, then fails with an
    // error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Tested after the loop so that the order of the options does not matter. A count of 0 means
    // off and does not conflict with --tty.
    if (!config.tty.empty() && (config.stable_name || config.replug_at > 0 || config.appear_after_ms > 0)) {
        usage("--tty serves under the terminal's own name: no --stable-name, --replug-at or --appear-after", nullptr);
    }
    emulator::Emulator device;
    if (!device.start(config)) {
        if (config.tty.empty()) {
            std::fprintf(stderr, "vornak_emu: cannot create a pseudo-terminal\n");
        } else {
            std::fprintf(stderr, "vornak_emu: cannot serve on %s: %s\n", config.tty.c_str(),
                         errno != 0 ? std::strerror(errno) : "not a terminal");
        }
        return 1;
    }
    std::printf("%s\n", device.port_name().c_str());
    // Standard output is block-buffered when it is a pipe, and the process now waits in sigwait.
    // Without the flush, a script reading the port name would wait until the emulator ends.
    std::fflush(stdout);

    int received = 0;
    // Blocks the main thread until SIGTERM or SIGINT; which one came makes no difference, so
    // `received` is not looked at.
    sigwait(&stop_signals, &received);
    device.stop();
    return 0;
}
