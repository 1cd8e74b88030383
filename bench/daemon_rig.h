// Benchmark support: one emulated device in a vornak_emu process of its own
// (under a stable name), listed in the key list of a fresh working
// directory, and vornakd serving it as a separate process at a socket in
// that directory, its standard error discarded. Ended in the reverse order:
// the daemon, the device, the directory. Linux only.
#ifndef VORNAK_BENCH_DAEMON_RIG_H
#define VORNAK_BENCH_DAEMON_RIG_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "vornakd_process.h"
#include "work_dir.h"

class DaemonRig {
public:
    // `name` names the working directory and the lines on standard error;
    // `vornakd`: the program (another build's, to compare).
    explicit DaemonRig(const std::string& name, std::string vornakd = VORNAKD_PATH)
        : name_(name), dir_("vornak_" + name), daemon_(std::move(vornakd)), socket_((dir_.path() / "vornakd.sock").string()) {}

    // Starts the device at `rate` frames per second ("0": as fast as the
    // daemon reads) and names its port in VORNAK_PORTS, then the daemon
    // with `extra` arguments after --socket; false, with a line on standard
    // error, when either did not come up.
    bool start(const char* rate, const std::vector<std::string>& extra = {}) {
        const char serial[] = "AQIDBAUGBwgJCgsM";
        const char key[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
        if (!write_key_list(std::string(serial) + " " + key + "\n") ||
            !device_.start({"--serial", serial, "--key", key, "--rate", rate})) {
            std::fprintf(stderr, "%s: the emulated device did not start\n", name_.c_str());
            return false;
        }
        setenv("VORNAK_PORTS", device_.port().c_str(), 1);
        std::vector<std::string> arguments{"--socket", socket_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        if (!daemon_.start(arguments, socket_, "/dev/null")) {
            std::fprintf(stderr, "%s: vornakd did not come up\n", name_.c_str());
            return false;
        }
        return true;
    }

    // The daemon's socket, and a file's path in the working directory.
    const std::string& socket() const { return socket_; }
    std::string path(const char* file) const { return (dir_.path() / file).string(); }
    pid_t daemon_pid() const { return daemon_.pid(); }

private:
    std::string name_;
    WorkDir dir_;
    EmulatorProcess device_{VORNAK_EMU_PATH};
    VornakdProcess daemon_;
    std::string socket_;
};

#endif
