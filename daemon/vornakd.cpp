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

#include "cat_platform.h"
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

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

vornakd::Options g_options;

void say(const std::string& line) { std::fprintf(stderr, "vornakd: %s\n", line.c_str()); }

// The kernel feed of vornak_cat, on a thread of its own beside the clients.
void feed(cat::EntropySink& sink, int credit_bits, double reseed_interval_s, bool verbose) {
    cat::DeviceSource source(0, false);
    std::function<void(const std::string&)> log;
    if (verbose) log = [](const std::string& line) { say(line); };
    const cat::FeedResult result = cat::feed_kernel(sink, source, -1, credit_bits, reseed_interval_s, log);
    say("fed " + std::to_string(result.bytes_fed) + " bytes to the kernel, credited " +
        std::to_string(result.bits_credited) + " bits");
    if (result.end == cat::FeedResult::End::sink_failed) {
        say(result.error != 0 ? std::string("adding entropy to the kernel failed: ") + std::strerror(result.error)
                              : std::string("waiting for the kernel failed"));
    }
}

int serve() {
    const vornakd::Options& options = g_options;
    std::string problem;
    // The daemon works in its key list's directory: a relative metrics file
    // is where it was named.
    const std::string metrics_path =
        options.metrics_file.empty() ? std::string() : vornakd::absolute_path(options.metrics_file);
    if (!options.key_list.empty() && !cat::enter_key_list_directory(options.key_list, problem)) {
        say(problem);
        return kExitFailed;
    }
    std::unique_ptr<cat::EntropySink> sink;
    if (options.feed_kernel) {
        bool not_permitted = false;
        sink = cat::os::open_kernel_sink(problem, not_permitted);
        if (!sink) {
            say(problem);
            return kExitFailed;
        }
    }

    // The sockets are checked (and their directories made) before any
    // device is connected: a daemon that cannot serve says so at once.
    const std::string address = options.address.empty() ? vornakd::os::default_address() : options.address;
    for (const std::string* path : {&address, &options.egd_path}) {
        if (!path->empty() && !vornakd::os::prepare_socket_path(*path, problem)) {
            say(problem);
            return kExitFailed;
        }
    }

    // The metrics file too: its first write (no device yet) tells whether it
    // can be written at all.
    std::unique_ptr<vornakd::MetricsFile> metrics;
    if (!options.metrics_file.empty()) {
        metrics = std::make_unique<vornakd::MetricsFile>(metrics_path, options.metrics_interval_s, say);
        if (!metrics->write(problem)) {
            say("cannot write the metrics file: " + problem);
            return kExitFailed;
        }
    }

    // The daemon opens the ports itself, whatever the environment says.
    vornakd::os::set_environment("VORNAK_DAEMON", "off");
    vnak_log_fptr = options.verbose ? stderr : nullptr;
    const int devices = vnak_connect();

    vornakd::Server server(options.verbose, options.request_limit_ms);
    if (!options.egd_path.empty()) {
        auto egd = vornakd::os::listen_unix(options.egd_path, problem);
        if (!egd) {
            say(problem);
            vnak_disconnect();
            return kExitFailed;
        }
        server.add(std::move(egd), vornakd::Protocol::egd);
    }
    if (!options.egd_tcp.empty()) {
        auto egd = vornakd::os::listen_tcp(
            options.egd_tcp, options.egd_allow_remote, "--egd-tcp",
            "EGD has no authentication, so other hosts are admitted only with --egd-allow-remote", problem);
        if (!egd) {
            say(problem);
            vnak_disconnect();
            return kExitFailed;
        }
        server.add(std::move(egd), vornakd::Protocol::egd);
        if (options.egd_allow_remote) {
            say("EGD at " + options.egd_tcp +
                " admits any host that reaches it: EGD has no authentication (--egd-allow-remote)");
        }
    }
#if VORNAKD_SEED_HTTPS
    std::unique_ptr<vornakd::SeedHttps> seeding;
#endif
    if (!options.seed_https.empty()) {
#if VORNAKD_SEED_HTTPS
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
            vnak_disconnect();
            return kExitFailed;
        }
        if (options.seed_allow_remote) {
            say("seeding at " + options.seed_https + " admits any host that reaches it (--seed-allow-remote)");
        }
#else
        say("--seed-https: this vornakd was built without TLS (OpenSSL's libssl)");
        vnak_disconnect();
        return kExitFailed;
#endif
    }
    // The clients' socket comes last: its existence tells that the daemon is
    // ready, so it must not appear while another endpoint may still fail.
    auto clients = vornakd::os::listen_clients(address, problem);
    if (!clients) {
        say(problem);
        vnak_disconnect();
        return kExitFailed;
    }
    server.add(std::move(clients), vornakd::Protocol::clients);
    say("serving " + std::to_string(devices) + (devices == 1 ? " device" : " devices") + " at " + address +
        (options.egd_path.empty() ? "" : ", EGD at " + options.egd_path) +
        (options.egd_tcp.empty() ? "" : ", EGD at " + options.egd_tcp) +
        (options.seed_https.empty() ? "" : ", seeds over HTTPS at " + options.seed_https) +
        (options.feed_kernel ? ", feeding the kernel" : "") +
        (options.metrics_file.empty() ? "" : ", metrics in " + metrics_path));
    if (metrics) {
        // The status once connected, then every interval.
        if (!metrics->write(problem)) say("cannot write the metrics file: " + problem);
        metrics->start();
    }

    std::thread feeder;
    if (sink) {
        feeder = std::thread(feed, std::ref(*sink), options.credit_bits, options.reseed_interval_s, options.verbose);
    }
#if VORNAKD_SEED_HTTPS
    if (seeding) seeding->start();
#endif
    server.run();
#if VORNAKD_SEED_HTTPS
    if (seeding) seeding->join();
#endif
    if (feeder.joinable()) feeder.join();
    metrics.reset();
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
    cat::os::prepare_process();
    return serve();
}
