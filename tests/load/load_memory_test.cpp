// What loading the library costs a process that does not use a device: the
// resident memory (VmRSS) that dlopen() of libvornak adds, in a program that
// has the C++ runtime already (as any C++ host). The event loop's and the
// conditioner's state are made at the first local connect, not at load, so
// loading adds the library's pages and the loader's, well under 1 MiB (the
// static tables took about 4.3 MiB of it). A client-mode process never makes
// them at all.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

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

}  // namespace
