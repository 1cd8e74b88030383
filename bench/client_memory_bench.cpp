// What the library costs a client of vornakd in resident memory: a fresh
// process (this program again, exec'd) loads libvornak with dlopen,
// connects to a running vornakd (client mode, VORNAK_DAEMON), draws 32
// device bytes with vornak_get_bytes and 32 more with the waiting read
// (vornak_read); its resident memory (VmRSS) before the load and after the
// draws. The baseline, measured in the same run, is a process that does the
// same without the library: it loads a trivial library with dlopen and
// speaks the daemon's protocol by hand (hello, a draw of 32 bytes, a read of
// 32 bytes with a wait). Both programs are this one (the C++ runtime loaded,
// as in any C++ host) and touch the same /proc reads before they measure.
//
// Each run measures every case, each run starting with another; medians
// over the runs, the library's added KiB against the baseline's, and where the
// library's pages are (the mappings of /proc/self/smaps whose resident size
// grew, summed by mapping: the library's own, the heap, anonymous mappings
// such as thread stacks, the loader's and the C library's). Target: the
// library's case adds at most 256 KiB (shown as it is and over the
// baseline's).
//
//   client_memory_bench [--runs N] [--library PATH]
//
// --library measures another build's libvornak.so (say, before a change)
// as a third case of each run, against the same daemon.
//
// The device is an emulated one on a pty (vornak_emu), served by a vornakd
// process. Linux only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"

namespace {

constexpr long kTargetKib = 256;

// VmRSS, or with `field` "RssAnon:" the anonymous part (the process's own
// pages: heap, stacks, written data; the rest are pages of files, which
// other processes that map the same files share).
long resident_kib(const char* field = "VmRSS:") {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0) std::sscanf(line + length, "%ld", &kib);
    }
    std::fclose(status);
    return kib;
}

// Resident KiB by mapping: the file's base name, or [heap], [stack], [anon].
std::map<std::string, long> resident_by_mapping() {
    std::map<std::string, long> sizes;
    FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (maps == nullptr) return sizes;
    char line[1024];
    std::string name;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        long kib = 0;
        if (std::sscanf(line, "Rss: %ld kB", &kib) == 1) {
            sizes[name] += kib;
            continue;
        }
        // A mapping's first line: "start-end perms offset dev inode [path]".
        unsigned long start = 0, end = 0;
        char perms[8], path[768] = {};
        unsigned long offset = 0, inode = 0;
        char device[16];
        const int fields = std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %767[^\n]", &start, &end, perms, &offset,
                                       device, &inode, path);
        if (fields < 6) continue;
        const char* text = path;
        while (*text == ' ') ++text;
        if (*text == '\0') {
            name = "[anon]";
        } else if (*text == '[') {
            name = text;
            // Thread stacks are anonymous; the main one is [stack].
            if (name.compare(0, 7, "[stack:") == 0) name = "[anon]";
        } else {
            const char* slash = std::strrchr(text, '/');
            name = slash != nullptr ? slash + 1 : text;
            // Versions of a soname are one library.
            const std::size_t so = name.find(".so");
            if (so != std::string::npos) name = name.substr(0, so + 3);
        }
    }
    std::fclose(maps);
    return sizes;
}

int connect_unix(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request of `type` with a u32 count and a u32 second field; the
// answer's payload length (the bytes into `out`), -1 on failure.
long exchange(int fd, unsigned char type, std::uint32_t count, std::uint32_t second, unsigned char* out) {
    unsigned char request[16] = {'V', 'K', type, 0, 8, 0, 0, 0};
    std::memcpy(request + 8, &count, 4);
    std::memcpy(request + 12, &second, 4);
    unsigned char header[8];
    if (!write_all(fd, request, sizeof request) || !read_all(fd, header, sizeof header)) return -1;
    const long length = header[4] | (header[5] << 8) | (header[6] << 16);
    if (length > 65536) return -1;
    return read_all(fd, out, static_cast<std::size_t>(length)) ? length : -1;
}

bool greet(int fd) {
    const unsigned char hello[12] = {'V', 'K', 0x01, 0, 4, 0, 0, 0, 4, 0, 0, 0};
    unsigned char welcome[16];
    return write_all(fd, hello, sizeof hello) && read_all(fd, welcome, sizeof welcome) && welcome[2] == 0x81;
}

// ---- The measured process -------------------------------------------------------------
// The case's work; false when it did not get its 64 device bytes.
bool with_library(const char* path, const char* socket_path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "client_memory_bench: %s\n", dlerror());
        return false;
    }
    using Connect = int (*)();
    using GetBytes = int (*)(unsigned char*, int, int, int*);
    using Read = int (*)(unsigned char*, int, int, int, int*);
    auto connect_library = reinterpret_cast<Connect>(dlsym(library, "vornak_connect"));
    auto get_bytes = reinterpret_cast<GetBytes>(dlsym(library, "vornak_get_bytes"));
    auto read = reinterpret_cast<Read>(dlsym(library, "vornak_read"));
    if (connect_library == nullptr || get_bytes == nullptr || read == nullptr) return false;
    setenv("VORNAK_DAEMON", socket_path, 1);
    const int devices = connect_library();
    unsigned char bytes[32];
    int from_device = 0;
    const int drawn = devices > 0 ? get_bytes(bytes, 32, 1, &from_device) : 0;
    const int read_bytes = drawn == 32 ? read(bytes, 32, 1, 2000, &from_device) : 0;
    if (read_bytes == 32) return true;
    std::fprintf(stderr, "client_memory_bench: %d devices, %d bytes drawn, %d read\n", devices, drawn, read_bytes);
    return false;
}

bool without_library(const char* socket_path) {
    void* library = dlopen(VORNAK_TRIVIAL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr || dlsym(library, "vornak_bench_trivial") == nullptr) return false;
    const int fd = connect_unix(socket_path);
    if (fd < 0 || !greet(fd)) return false;
    unsigned char bytes[65536];
    return exchange(fd, 0x02, 32, 0, bytes) == 32 && exchange(fd, 0x05, 32, 2000, bytes) == 32;
}

// Prints "added_kib anonymous_added_kib name=kib ..." (the mappings that grew).
// `which`: "baseline", or the path of the library to load.
int measure(const std::string& which, const char* socket_path) {
    resident_kib();
    resident_by_mapping();
    const std::map<std::string, long> mappings_before = resident_by_mapping();
    const long anon_before = resident_kib("RssAnon:");
    const long before = resident_kib();
    const bool ok = which == "baseline" ? without_library(socket_path) : with_library(which.c_str(), socket_path);
    const long after = resident_kib();
    const long anon_after = resident_kib("RssAnon:");
    const std::map<std::string, long> mappings_after = resident_by_mapping();
    if (!ok) std::fprintf(stderr, "client_memory_bench: the %s case got no device bytes\n", which.c_str());
    if (!ok || before < 0 || after < 0) return 1;
    std::printf("%ld %ld", after - before, anon_after - anon_before);
    for (const auto& [name, kib] : mappings_after) {
        const auto old = mappings_before.find(name);
        const long grown = kib - (old == mappings_before.end() ? 0 : old->second);
        if (grown != 0) std::printf(" %s=%ld", name.c_str(), grown);
    }
    std::printf("\n");
    return 0;
}

// ---- The driver --------------------------------------------------------------------------
struct Sample {
    long added = 0;
    long anonymous = 0;
    std::map<std::string, long> by_mapping;
};

bool run_measure(const char* self, const std::string& which, const std::string& socket_path, Sample& sample) {
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(self, self, "--measure", which.c_str(), socket_path.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::istringstream fields(text);
    if (!(fields >> sample.added >> sample.anonymous)) return false;
    for (std::string field; fields >> field;) {
        const std::size_t equals = field.rfind('=');
        if (equals != std::string::npos) sample.by_mapping[field.substr(0, equals)] = std::atol(field.c_str() + equals + 1);
    }
    return true;
}

long median(std::vector<long> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool daemon_pool_holds(const std::string& socket_path, int bytes) {
    for (int i = 0; i < 3000; ++i) {
        const int fd = connect_unix(socket_path.c_str());
        if (fd >= 0) {
            unsigned char answer[12];
            const unsigned char ask[8] = {'V', 'K', 0x03, 0, 0, 0, 0, 0};
            const bool told = greet(fd) && write_all(fd, ask, sizeof ask) && read_all(fd, answer, sizeof answer);
            close(fd);
            if (told && (answer[8] | (answer[9] << 8) | (answer[10] << 16)) >= bytes) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3]);
    int runs = 7;
    std::string other;  // another build's library, measured beside this one's
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--library") == 0) other = argv[i + 1];
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

    char directory[] = "/tmp/vornak_client_memory_bench.XXXXXX";
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) return 1;
    const std::string dir = directory;
    const std::string socket_path = dir + "/vornakd.sock";

    // The device: vornak_emu, unpaced, served by vornakd.
    const char serial[] = "AQIDBAUGBwgJCgsM";
    const char key[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    FILE* list = std::fopen("vnak_list.txt", "w");
    std::fprintf(list, "%s %s\n", serial, key);
    std::fclose(list);
    chmod("vnak_list.txt", 0600);
    int port_pipe[2];
    if (pipe(port_pipe) != 0) return 1;
    const pid_t emulator = fork();
    if (emulator == 0) {
        dup2(port_pipe[1], 1);
        execl(VORNAK_EMU_PATH, VORNAK_EMU_PATH, "--serial", serial, "--key", key, "--rate", "0", nullptr);
        _exit(127);
    }
    close(port_pipe[1]);
    char port[64] = {};
    for (std::size_t n = 0; n + 1 < sizeof port;) {
        const ssize_t got = read(port_pipe[0], port + n, 1);
        if (got <= 0 || port[n] == '\n') {
            port[n] = '\0';
            break;
        }
        ++n;
    }
    const pid_t daemon = fork();
    if (daemon == 0) {
        setenv("VORNAK_PORTS", port, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(VORNAKD_PATH, VORNAKD_PATH, "--socket", socket_path.c_str(), nullptr);
        _exit(127);
    }

    int status = 0;
    std::vector<long> library_added, baseline_added, other_added;
    std::vector<long> library_anonymous, baseline_anonymous, other_anonymous;
    std::map<std::string, std::vector<long>> library_mappings;
    if (!daemon_pool_holds(socket_path, 4096)) {
        std::fprintf(stderr, "client_memory_bench: vornakd did not come up with device bytes\n");
        status = 1;
    }
    for (int run = 0; run < runs && status == 0; ++run) {
        // The cases in turn, each run starting with another.
        Sample library, baseline, before;
        std::vector<std::pair<std::string, Sample*>> cases{{VORNAK_LIBRARY_PATH, &library}, {"baseline", &baseline}};
        if (!other.empty()) cases.emplace_back(other, &before);
        std::rotate(cases.begin(), cases.begin() + run % static_cast<int>(cases.size()), cases.end());
        bool ok = true;
        for (auto& [which, sample] : cases) ok = ok && run_measure(self, which, socket_path, *sample);
        if (!ok) {
            std::fprintf(stderr, "client_memory_bench: run %d failed\n", run + 1);
            status = 1;
            break;
        }
        library_added.push_back(library.added);
        baseline_added.push_back(baseline.added);
        library_anonymous.push_back(library.anonymous);
        baseline_anonymous.push_back(baseline.anonymous);
        if (!other.empty()) other_added.push_back(before.added);
        if (!other.empty()) other_anonymous.push_back(before.anonymous);
        for (const auto& [name, kib] : library.by_mapping) library_mappings[name].push_back(kib);
        std::printf("run %d: library %ld KiB, baseline %ld KiB, difference %ld KiB", run + 1, library.added,
                    baseline.added, library.added - baseline.added);
        if (!other.empty()) std::printf("; the other library %ld KiB", before.added);
        std::printf("\n");
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    kill(emulator, SIGTERM);
    waitpid(emulator, nullptr, 0);
    unlink("vnak_list.txt");
    chdir("/");
    rmdir(directory);
    if (status != 0) return status;

    const long library = median(library_added);
    const long baseline = median(baseline_added);
    std::printf("\nload, connect to vornakd, draw 32 + waiting read 32 (medians of %d runs)\n", runs);
    std::printf("  library:   %ld KiB added (target <= %ld): %s; anonymous %ld KiB\n", library, kTargetKib,
                library <= kTargetKib ? "met" : "NOT met", median(library_anonymous));
    std::printf("  baseline:  %ld KiB added (trivial library, the protocol by hand); anonymous %ld KiB\n", baseline,
                median(baseline_anonymous));
    std::printf("  library / baseline: %.2f\n", baseline > 0 ? static_cast<double>(library) / static_cast<double>(baseline) : 0.0);
    std::printf("  library - baseline: %ld KiB (<= %ld: %s)\n", library - baseline, kTargetKib,
                library - baseline <= kTargetKib ? "met" : "NOT met");
    if (!other.empty()) {
        const long before = median(other_added);
        std::printf("  the other library (%s): %ld KiB added (anonymous %ld), %ld KiB more than the baseline; "
                    "this one / it: %.2f\n",
                    other.c_str(), before, median(other_anonymous), before - baseline,
                    before > 0 ? static_cast<double>(library) / static_cast<double>(before) : 0.0);
    }
    std::printf("  the library case's mappings that grew (median KiB):");
    for (auto& [name, values] : library_mappings) {
        values.resize(static_cast<std::size_t>(runs), 0);
        std::printf(" %s %ld,", name.c_str(), median(values));
    }
    std::printf("\n");
    return 0;
}
