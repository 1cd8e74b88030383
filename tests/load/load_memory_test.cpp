// What loading the library costs a process that does not use a device: the
// resident memory (VmRSS) that dlopen() of libvornak adds, in a program that
// has the C++ runtime already (as any C++ host). The event loop's and the
// conditioner's state are made at the first local connect, not at load, so
// loading adds the library's pages and the loader's, well under 1 MiB (the
// static tables took about 4.3 MiB of it). A client-mode process never makes
// them at all: loading, connecting to a daemon and drawing through it adds
// at most 256 KiB. (ctest runs each case in a process of its own.)
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.h"

namespace {

long resident_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) std::sscanf(line + 6, "%ld", &kib);
    }
    std::fclose(status);
    return kib;
}

TEST(LoadMemory, LoadingTheLibraryAddsLessThanOneMebibyte) {
    const long before = resident_kib();
    ASSERT_GT(before, 0);
    void* library = dlopen(VORNAK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const long added = resident_kib() - before;
    std::printf("[ load ] dlopen of the library added %ld KiB of resident memory\n", added);
    EXPECT_LT(added, 1024) << "the library's state is made at load again";
    dlclose(library);
}

// A daemon that speaks just enough of the protocol, in a process of its own
// (so that none of its memory is the measured process's): it welcomes a
// client and answers draws and reads with the bytes asked for.
void serve_as_daemon(int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) _exit(0);
        unsigned char header[8];
        unsigned char request[64];
        while (read_all(fd, header, sizeof header)) {
            const std::uint32_t length = header[4] | (header[5] << 8) | (header[6] << 16);
            if (length > sizeof request || !read_all(fd, request, length)) break;
            unsigned char answer[8 + 64] = {'V', 'K', 0, 0, 0, 0, 0, 0};
            std::uint32_t bytes = 0;
            if (header[2] == 0x01) {  // hello: welcome, one device, 64 KiB a draw
                answer[2] = 0x81;
                const unsigned char welcome[8] = {request[0], request[1], 1, 0, 0, 0, 1, 0};
                std::memcpy(answer + 8, welcome, sizeof welcome);
                bytes = sizeof welcome;
            } else if ((header[2] == 0x02 || header[2] == 0x05) && length == 8) {  // draw, read
                answer[2] = header[2] == 0x02 ? 0x82 : 0x85;
                bytes = request[0] | (request[1] << 8);
                if (bytes > 64) break;
                for (std::uint32_t i = 0; i < bytes; ++i) answer[8 + i] = static_cast<unsigned char>(i * 37 + 11);
            } else {
                break;
            }
            answer[4] = static_cast<unsigned char>(bytes);
            if (!write_all(fd, answer, 8 + bytes)) break;
        }
        close(fd);
    }
}

TEST(LoadMemory, LoadingAndDrawingThroughADaemonAddsAtMost256KiB) {
    char directory[] = "/tmp/vornak_load_memory.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/vornakd.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) serve_as_daemon(listener);
    close(listener);
    ASSERT_EQ(setenv("VORNAK_DAEMON", path.c_str(), 1), 0);

    const long before = resident_kib();
    ASSERT_GT(before, 0);
    void* library = dlopen(VORNAK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto connect = reinterpret_cast<int (*)()>(dlsym(library, "vornak_connect"));
    auto get_bytes = reinterpret_cast<int (*)(unsigned char*, int, int, int*)>(dlsym(library, "vornak_get_bytes"));
    auto read_bytes = reinterpret_cast<int (*)(unsigned char*, int, int, int, int*)>(dlsym(library, "vornak_read"));
    ASSERT_TRUE(connect != nullptr && get_bytes != nullptr && read_bytes != nullptr);
    EXPECT_EQ(connect(), 1);
    unsigned char bytes[32];
    int from_device = 0;
    EXPECT_EQ(get_bytes(bytes, sizeof bytes, 1, &from_device), 32);
    EXPECT_EQ(read_bytes(bytes, sizeof bytes, 1, 2000, &from_device), 32);
    const long added = resident_kib() - before;
    std::printf("[ load ] dlopen, connecting to a daemon and drawing added %ld KiB of resident memory\n", added);
    EXPECT_LE(added, 256) << "client mode maps the local link's pages or the C library's fork handling again";

    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
