// A vornakd process for the module's tests: started with fork and exec, its
// standard error in a file, ended with a signal.
#ifndef VORNAK_TESTS_VORNAKD_PROCESS_H
#define VORNAK_TESTS_VORNAKD_PROCESS_H

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_rig.h"

namespace e2e {

// Runs one vornakd as a child process, with pid_ as the only record of it: positive while a child
// is held, -1 once it has been reaped. start waits until the socket accepts a connection or the
// child has died, and the destructor ends a child still running.
class VornakdProcess {
public:
    ~VornakdProcess() { stop(); }

    // Starts vornakd serving at the socket `socket_path`; true once it answers.
    bool start(const std::string& socket_path, const std::string& err_path) {
        err_path_ = err_path;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            execl(VORNAKD_PATH, VORNAKD_PATH, "--socket", socket_path.c_str(), "--verbose", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers the child copied from the
            // test program.
            _exit(127);
        }
        // An early death ends the wait before the time limit. The second running() rejects a
        // connection accepted by some other process at that path after this child has died.
        return wait_until([&] { return answers(socket_path) || !running(); }, 30000) && running();
    }
    static bool answers(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return connected;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be reused; forgetting it keeps stop
            // from signalling a stranger.
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string err() const {
        std::ifstream in(err_path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t pid_ = -1;
    std::string err_path_;
};

}  // namespace e2e

#endif
