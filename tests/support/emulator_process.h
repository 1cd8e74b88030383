// Benchmark and test support: an emulated device in a vornak_emu process of
// its own, serving under a stable name (a link of its own, never the bare
// pty: the system hands a freed pty's number to the next pty made anywhere,
// and a library running alongside that still lists the old number would try
// it), ended with SIGTERM.
#ifndef VORNAK_TEST_EMULATOR_PROCESS_H
#define VORNAK_TEST_EMULATOR_PROCESS_H

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

class EmulatorProcess {
public:
#ifdef VORNAK_EMU_PATH
    EmulatorProcess() : program_(VORNAK_EMU_PATH) {}
#endif
    explicit EmulatorProcess(std::string program) : program_(std::move(program)) {}
    ~EmulatorProcess() { stop(); }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // Starts vornak_emu --stable-name with `arguments`; true once it has
    // told its port (within 30 s).
    bool start(const std::vector<std::string>& arguments) {
        stop();
        std::vector<std::string> all{program_, "--stable-name"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int port_pipe[2];
        if (pipe2(port_pipe, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(port_pipe[1], 1);
            execv(program_.c_str(), argv.data());
            _exit(127);
        }
        close(port_pipe[1]);
        out_ = port_pipe[0];  // open while it runs: what it writes later finds a reader
        port_ = read_line(out_);
        return pid_ > 0 && !port_.empty();
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    // The port's name relative to /dev (for VORNAK_PORTS).
    const std::string& port() const { return port_; }

private:
    // The first line the process writes (its port), without the newline.
    static std::string read_line(int fd) {
        std::string line;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int polled = poll(&ready, 1, 30000);
            if (polled < 0 && errno == EINTR) continue;
            char c = 0;
            if (polled <= 0 || read(fd, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
            if (line.size() > 256) return {};
        }
    }

    std::string program_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string port_;
};

#endif
