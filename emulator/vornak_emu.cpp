// vornak_emu: serves one emulated Vornak device on a pseudo-terminal until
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

const char kUsage[] =
    "usage: vornak_emu --serial BASE64 --key BASE64 [--seed N] [--plain-out FILE]\n"
    "                  [--rate FRAMES_PER_S] [--frame-limit N] [--initial-session-key BASE64]\n"
    "                  [--bad-tag-every N] [--gap-at N] [--gap-size N] [--repeat-at N]\n"
    "                  [--rekey-request-at N] [--other-type-at N] [--wrong-length-at N]\n"
    "                  [--garbage-at N] [--short-writes] [--snf-late 49|50]\n"
    "                  [--silent-at STEP] [--hangup-at STEP] [--step-frames N]\n"
    "  STEP: reset | mac | long-term | session | streaming | mid-frame | rekey\n";

[[noreturn]] void usage(const char* problem, const char* what) {
    std::fprintf(stderr, "vornak_emu: %s%s%s\n%s", problem, what ? ": " : "", what ? what : "", kUsage);
    std::exit(2);
}

long number(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) usage("bad number for", option);
    return v;
}

emulator::Step step(const char* text, bool hang_up) {
    using emulator::Step;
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

}  // namespace

int main(int argc, char** argv) {
    emulator::Config config;
    bool have_serial = false;
    bool have_key = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--short-writes") {
            config.short_writes = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for", argv[i]);
        const char* value = argv[++i];
        if (opt == "--serial") {
            if (!base64_decode_exact(value, config.serial, kSerialBytes)) usage("bad serial (16 base64 characters)", value);
            have_serial = true;
        } else if (opt == "--key") {
            if (!base64_decode_exact(value, config.long_term_key, kKeyBytes)) usage("bad key (44 base64 characters)", value);
            have_key = true;
        } else if (opt == "--initial-session-key") {
            if (!base64_decode_exact(value, config.initial_session_key, kKeyBytes))
                usage("bad initial session key (44 base64 characters)", value);
            config.initial_session_key_set = true;
        } else if (opt == "--seed") {
            char* end = nullptr;
            errno = 0;
            config.seed = std::strtoull(value, &end, 0);
            if (errno != 0 || end == value || *end != '\0') usage("bad number for", argv[i - 1]);
        } else if (opt == "--plain-out") {
            config.plain_out = value;
        } else if (opt == "--rate") {
            char* end = nullptr;
            config.rate = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(config.rate >= 0)) usage("bad rate", value);
        } else if (opt == "--frame-limit") {
            config.frame_limit = number(value, argv[i - 1]);
        } else if (opt == "--bad-tag-every") {
            config.bad_tag_every = number(value, argv[i - 1]);
        } else if (opt == "--gap-at") {
            config.gap_at = number(value, argv[i - 1]);
        } else if (opt == "--gap-size") {
            config.gap_size = number(value, argv[i - 1]);
        } else if (opt == "--repeat-at") {
            config.repeat_at = number(value, argv[i - 1]);
        } else if (opt == "--rekey-request-at") {
            config.rekey_request_at = number(value, argv[i - 1]);
        } else if (opt == "--other-type-at") {
            config.other_type_at = number(value, argv[i - 1]);
        } else if (opt == "--wrong-length-at") {
            config.wrong_length_at = number(value, argv[i - 1]);
        } else if (opt == "--garbage-at") {
            config.garbage_at = number(value, argv[i - 1]);
        } else if (opt == "--snf-late") {
            const long v = number(value, argv[i - 1]);
            if (v != 49 && v != 50) usage("--snf-late takes 49 or 50", value);
            config.snf_late = static_cast<int>(v);
        } else if (opt == "--silent-at") {
            config.silent_at = step(value, false);
        } else if (opt == "--hangup-at") {
            config.hangup_at = step(value, true);
        } else if (opt == "--step-frames") {
            config.step_frames = number(value, argv[i - 1]);
        } else {
            usage("unknown option", argv[i - 1]);
        }
    }
    if (!have_serial || !have_key) usage("--serial and --key are required", nullptr);

    // The serving thread inherits a mask without the stop signals, so that
    // only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    emulator::Emulator device;
    if (!device.start(config)) {
        std::fprintf(stderr, "vornak_emu: cannot create a pseudo-terminal\n");
        return 1;
    }
    std::printf("%s\n", device.port_name().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    device.stop();
    return 0;
}
