// Enumeration of USB serial ports through sysfs: every tty whose device, or
// a parent of it, is a USB device with vendor and product identifiers.
#include "platform/posix/posix_platform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// Reads a 4-digit hexadecimal identifier file (e.g. "f0ad\n") into `out`
// as four lower-case digits and a NUL.
bool read_id(const std::string& path, char out[5]) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 4) return false;
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        out[i] = c;
    }
    if (n > 4 && text[4] != '\n' && text[4] != ' ' && text[4] != '\0') return false;
    out[4] = '\0';
    return true;
}

// Walks from the tty's device up to the sysfs root looking for the USB
// device that carries idVendor and idProduct.
bool find_usb_device(const std::string& device_link, const std::string& root_real,
                     std::string& usb_dir, char vid[5], char pid[5]) {
    char resolved[PATH_MAX];
    if (realpath(device_link.c_str(), resolved) == nullptr) return false;
    std::string dir = resolved;
    while (dir.size() > root_real.size() && dir.compare(0, root_real.size(), root_real) == 0) {
        if (read_id(dir + "/idVendor", vid) && read_id(dir + "/idProduct", pid)) {
            usb_dir = dir;
            return true;
        }
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
    }
    return false;
}

}  // namespace

bool enumerate_candidates_in(const char* sysfs_root, VisitCandidate visit, void* context) {
    if (sysfs_root == nullptr || visit == nullptr) return false;
    char root_resolved[PATH_MAX];
    if (realpath(sysfs_root, root_resolved) == nullptr) return false;
    const std::string root_real = root_resolved;
    const std::string tty_dir = std::string(sysfs_root) + "/class/tty";

    DIR* dir = opendir(tty_dir.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;
        // Names of any length go to the caller, which reports those it cannot use.
        if (!port_name_is_safe(name)) continue;
        names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        std::string usb_dir;
        char vid[5];
        char pid[5];
        if (!find_usb_device(tty_dir + "/" + name + "/device", root_real, usb_dir, vid, pid))
            continue;
        const std::string path = "usb:" + usb_dir + ":vid_" + vid + "&pid_" + pid;
        visit(path.c_str(), name.c_str(), context);
    }
    return true;
}

namespace {
using EnumerationHook = bool (*)(VisitCandidate visit, void* context);
std::atomic<EnumerationHook> g_enumeration_hook{nullptr};
}  // namespace

void set_enumeration_hook(bool (*hook)(VisitCandidate visit, void* context)) { g_enumeration_hook.store(hook); }

bool enumerate_candidates(VisitCandidate visit, void* context) {
    if (const EnumerationHook hook = g_enumeration_hook.load()) return hook(visit, context);
    return enumerate_candidates_in("/sys", visit, context);
}

}  // namespace platform
