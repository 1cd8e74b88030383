// Test and benchmark support: a vornakd process started with fork and exec,
// its standard error in a file, told ready once its socket answers, and
// ended with a signal; and Unix stream connections to such a socket.
#ifndef VORNAK_TEST_VORNAKD_PROCESS_H
#define VORNAK_TEST_VORNAKD_PROCESS_H

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dies_with_parent.h"
#include "wait_until.h"

// A connection to the Unix stream socket `path`; -1 when none is made.
// `nonblocking`: asked without waiting (a listener whose backlog is full
// refuses it), and the descriptor stays non-blocking.
inline int connect_unix(const std::string& path, bool nonblocking = false) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when something accepts connections at the socket `path` (asked
// without blocking: a listener whose backlog is full does not count).
inline bool socket_answers(const std::string& path) {
    const int fd = connect_unix(path, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class VornakdProcess {
public:
#ifdef VORNAKD_PATH
    VornakdProcess() : program_(VORNAKD_PATH) {}
#endif
    // `program`: another vornakd than this build's (to compare builds).
    explicit VornakdProcess(std::string program) : program_(std::move(program)) {}
    ~VornakdProcess() { stop(); }
    VornakdProcess(const VornakdProcess&) = delete;
    VornakdProcess& operator=(const VornakdProcess&) = delete;

    // Starts vornakd with `arguments` (its environment is this process's),
    // its standard error into the file `err_path`; true once the socket
    // `ready_path` answers, false when the daemon ended first or did not
    // answer within 30 s.
    bool start(const std::vector<std::string>& arguments, const std::string& ready_path,
               const std::string& err_path) {
        stop();
        err_path_ = err_path;
        status_ = -1;
        // Made before the fork: the child of a process with threads only
        // execs.
        std::vector<char*> argv{const_cast<char*>(program_.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            die_with_parent(parent);
            if (err >= 0) dup2(err, 2);
            execv(program_.c_str(), argv.data());
            _exit(127);
        }
        if (err >= 0) close(err);
        return wait_until([&] { return socket_answers(ready_path) || !running(); }, 30000) && running();
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            note_end(status);
            return false;
        }
        return true;
    }
    // Ends it with `signal`; returns its exit status (128 + signal when
    // killed; -1 when it never ran).
    int stop(int signal = SIGTERM) {
        if (pid_ > 0) kill(pid_, signal);
        return wait_end();
    }
    // Waits for the end of a daemon that ends by itself.
    int wait_end() {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            note_end(status);
        }
        return status_;
    }
    pid_t pid() const { return pid_; }
    // What it wrote to its standard error so far.
    std::string err() const { return file_text(err_path_); }

private:
    void note_end(int status) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }

    std::string program_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string err_path_;
};

#endif
