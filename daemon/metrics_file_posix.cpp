// The metrics file's replacement on POSIX: mkstemp in the file's directory,
// the text, fchmod 0644 (node-exporter runs as a user of its own), rename.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metrics_file.h"

namespace vornakd {

// Puts a new text in place of a file in one step, by filling a temporary file beside the target
// and renaming it over the target. Both lie in the same directory because rename does not work
// across filesystems. A failure after the temporary exists removes it and reports errno through
// `problem`. A separate helper ties a relative path to the current directory, so that a later
// chdir does not change which file it means.
std::string absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* directory = getcwd(nullptr, 0);
    if (directory == nullptr) return path;
    const std::string absolute = std::string(directory) + "/" + path;
    free(directory);
    return absolute;
}

bool replace_file(const std::string& path, const std::string& text, std::string& problem) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        problem = path + " names a directory, not a file";
        return false;
    }
    std::string temporary = (slash == std::string::npos ? std::string() : directory) + "." + name + ".XXXXXX";
    // mkstemp fills in the X's in place, so `temporary` then holds the real name that the
    // messages, unlink and rename need.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        problem = "cannot make a file in " + directory + ": " + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string& what) {
        // The message is composed before close and unlink, as either could change errno.
        problem = what + " " + temporary + ": " + std::strerror(errno);
        close(fd);
        unlink(temporary.c_str());
        return false;
    };
    // mkstemp creates the file readable by its owner alone, and fchmod, unlike a mode given to
    // open, is not cut by the umask.
    if (fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return fail("cannot write");
        // A write may take only part of the text; the next round goes on from there.
        done += static_cast<std::size_t>(wrote);
    }
    // close can report a write error that came late. `fail` is not used here because it would
    // close the descriptor a second time.
    if (close(fd) != 0) {
        problem = "cannot write " + temporary + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        problem = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vornakd
