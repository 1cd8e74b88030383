// vornakd: owns the Vornak devices of the host and serves their bytes to the
// library's clients, to EGD clients (virtual machines) and, when asked, to
// the kernel's entropy pool. See daemon_options.cpp for the options and
// server.h for how clients are served.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tool_platform.h"
#include "daemon_options.h"
#include "daemon_platform.h"
#include "device_source.h"
#include "kernel_feed.h"
#include "key_list_directory.h"
#include "metrics_file.h"
#include "server.h"
#if VORNAKD_SEED_HTTPS
#include "seed_https.h"
#endif
#include "vornak.h"

namespace {

// Exit status: 2 is kept for a command line that does not parse, 1 covers every failure after
// that.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Global because serve is handed to run_service as a plain function without arguments. main fills
// it through parse_options before serve can run.
vornakd::Options g_options;

void say(const std::string& line) { std::fprintf(stderr, "vornakd: %s\n", line.c_str()); }

// The kernel feed of vornak_cat, on a thread of its own beside the clients.
void feed(toolkit::EntropySink& sink, int credit_bits, double reseed_interval_s, bool verbose) {
    toolkit::DeviceSource source(0, false);
    std::function<void(const std::string&)> log;
    if (verbose) log = [](const std::string& line) { say(line); };
    const toolkit::FeedResult result = toolkit::feed_kernel(sink, source, -1, credit_bits, reseed_interval_s, log);
    say("fed " + std::to_string(result.bytes_fed) + " bytes to the kernel, credited " +
        std::to_string(result.bits_credited) + " bits");
    if (result.end == toolkit::FeedResult::End::sink_failed) {
        say(result.error != 0 ? std::string("adding entropy to the kernel failed: ") + std::strerror(result.error)
                              : std::string("waiting for the kernel failed"));
    }
}

// What is made before any device is connected, so that a daemon that
// cannot serve says so at once.
struct Prepared {
    std::string address;       // of the clients' endpoint
    std::string metrics_path;  // absolute
    std::unique_ptr<toolkit::EntropySink> sink;
    std::unique_ptr<vornakd::MetricsFile> metrics;
};

// The key list's directory entered, the kernel's sink opened, the sockets'
// places checked (their directories made) and the metrics file written
// once (no device yet); false when one of them fails (said why).
bool prepare(const vornakd::Options& options, Prepared& ready) {
    std::string problem;
    // The daemon works in its key list's directory: a relative metrics file
    // is where it was named.
    ready.metrics_path = options.metrics_file.empty() ? std::string() : vornakd::absolute_path(options.metrics_file);
    if (!options.key_list.empty() && !toolkit::enter_key_list_directory(options.key_list, problem)) {
        say(problem);
        return false;
    }
    if (options.feed_kernel) {
        bool not_permitted = false;
        ready.sink = toolkit::os::open_kernel_sink(problem, not_permitted);
        if (!ready.sink) {
            say(problem);
            return false;
        }
    }
    ready.address = options.address.empty() ? vornakd::os::default_address() : options.address;
    for (const std::string* path : {static_cast<const std::string*>(&ready.address), &options.egd_path}) {
        if (!path->empty() && !vornakd::os::prepare_socket_path(*path, problem)) {
            say(problem);
            return false;
        }
    }
    if (!options.metrics_file.empty()) {
        ready.metrics = std::make_unique<vornakd::MetricsFile>(ready.metrics_path, options.metrics_interval_s, say);
        if (!ready.metrics->write(problem)) {
            say("cannot write the metrics file: " + problem);
            return false;
        }
    }
    return true;
}

// The EGD endpoints asked for, added to `server`; false when one cannot
// listen (said why).
bool add_egd_endpoints(const vornakd::Options& options, vornakd::Server& server) {
    std::string problem;
    if (!options.egd_path.empty()) {
        auto egd = vornakd::os::listen_unix(options.egd_path, problem);
        if (!egd) {
            say(problem);
            return false;
        }
        server.add(std::move(egd), vornakd::Protocol::egd);
    }
    if (!options.egd_tcp.empty()) {
        auto egd = vornakd::os::listen_tcp(
            options.egd_tcp, options.egd_allow_remote, "--egd-tcp",
            "EGD has no authentication, so other hosts are admitted only with --egd-allow-remote", problem);
        if (!egd) {
            say(problem);
            return false;
        }
        server.add(std::move(egd), vornakd::Protocol::egd);
        if (options.egd_allow_remote) {
            say("EGD at " + options.egd_tcp +
                " admits any host that reaches it: EGD has no authentication (--egd-allow-remote)");
        }
    }
    return true;
}

#if VORNAKD_SEED_HTTPS
// The seeding endpoint, when asked for; false when it cannot serve (said why).
bool make_seeding(const vornakd::Options& options, std::unique_ptr<vornakd::SeedHttps>& seeding) {
    if (options.seed_https.empty()) return true;
    std::string problem;
    auto listener = vornakd::os::listen_tcp(
        options.seed_https, options.seed_allow_remote, "--seed-https",
        "the port hands device bytes to whoever reaches it, so other hosts are admitted only with "
        "--seed-allow-remote",
        problem);
    vornakd::SeedSettings settings;
    settings.cert_file = options.cert_file;
    settings.key_file = options.key_file;
    settings.per_minute = options.seed_rate;
    settings.time_limit_ms = options.request_limit_ms;
    settings.verbose = options.verbose;
    if (listener) seeding = vornakd::SeedHttps::create(std::move(listener), settings, problem);
    if (!seeding) {
        say(problem);
        return false;
    }
    if (options.seed_allow_remote) {
        say("seeding at " + options.seed_https + " admits any host that reaches it (--seed-allow-remote)");
    }
    return true;
}
#endif

// The line that tells what the daemon serves.
std::string serving_line(const vornakd::Options& options, int devices, const Prepared& ready) {
    return "serving " + std::to_string(devices) + (devices == 1 ? " device" : " devices") + " at " + ready.address +
           (options.egd_path.empty() ? "" : ", EGD at " + options.egd_path) +
           (options.egd_tcp.empty() ? "" : ", EGD at " + options.egd_tcp) +
           (options.seed_https.empty() ? "" : ", seeds over HTTPS at " + options.seed_https) +
           (options.feed_kernel ? ", feeding the kernel" : "") +
           (options.metrics_file.empty() ? "" : ", metrics in " + ready.metrics_path);
}

int serve() {
    const vornakd::Options& options = g_options;
    Prepared ready;
    if (!prepare(options, ready)) return kExitFailed;

    // The daemon opens the ports itself, whatever the environment says.
    vornakd::os::set_environment("VORNAK_DAEMON", "off");
    vnak_log_fptr = options.verbose ? stderr : nullptr;
    const int devices = vnak_connect();

    vornakd::Server server(options.verbose, options.request_limit_ms);
    bool endpoints = add_egd_endpoints(options, server);
#if VORNAKD_SEED_HTTPS
    std::unique_ptr<vornakd::SeedHttps> seeding;
    endpoints = endpoints && make_seeding(options, seeding);
#else
    if (endpoints && !options.seed_https.empty()) {
        say("--seed-https: this vornakd was built without TLS (OpenSSL's libssl)");
        endpoints = false;
    }
#endif
    // The clients' socket comes last: its existence tells that the daemon is
    // ready, so it must not appear while another endpoint may still fail.
    std::string problem;
    std::unique_ptr<vornakd::os::Listener> clients;
    if (endpoints) {
        clients = vornakd::os::listen_clients(ready.address, problem);
        if (!clients) say(problem);
    }
    if (!clients) {
        vnak_disconnect();
        return kExitFailed;
    }
    server.add(std::move(clients), vornakd::Protocol::clients);
    say(serving_line(options, devices, ready));
    if (ready.metrics) {
        // The status once connected, then every interval.
        if (!ready.metrics->write(problem)) say("cannot write the metrics file: " + problem);
        ready.metrics->start();
    }

    std::thread feeder;
    if (ready.sink) {
        feeder = std::thread(feed, std::ref(*ready.sink), options.credit_bits, options.reseed_interval_s,
                             options.verbose);
    }
#if VORNAKD_SEED_HTTPS
    if (seeding) seeding->start();
#endif
    server.run();
#if VORNAKD_SEED_HTTPS
    if (seeding) seeding->join();
#endif
    if (feeder.joinable()) feeder.join();
    ready.metrics.reset();
    vnak_disconnect();
    vnak_log_fptr = nullptr;
    say("stopped");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const bool windows = vornakd::os::is_windows();
    std::string problem;
    switch (vornakd::parse_options(argc, argv, windows, g_options, problem)) {
        case vornakd::Parse::help:
            std::fputs(vornakd::usage(windows), stdout);
            return kExitOk;
        case vornakd::Parse::version:
            std::fputs(vornakd::kVersion, stdout);
            return kExitOk;
        case vornakd::Parse::bad:
            std::fprintf(stderr, "vornakd: %s\n%s", problem.c_str(), vornakd::usage(windows));
            return kExitUsage;
        case vornakd::Parse::run:
            break;
    }
    switch (g_options.action) {
        case vornakd::Options::Action::install_service:
            if (!vornakd::os::install_service(g_options.service_arguments, problem)) {
                say(problem);
                return kExitFailed;
            }
            say("installed the service vornakd");
            return kExitOk;
        case vornakd::Options::Action::remove_service:
            if (!vornakd::os::remove_service(problem)) {
                say(problem);
                return kExitFailed;
            }
            say("removed the service vornakd");
            return kExitOk;
        case vornakd::Options::Action::service: {
            const int status = vornakd::os::run_service(serve, problem);
            if (!problem.empty()) say(problem);
            return status;
        }
        case vornakd::Options::Action::serve:
            break;
    }
    toolkit::os::prepare_process();
    return serve();
}
