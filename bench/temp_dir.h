// Benchmark support: a fresh directory under the system's temporary
// directory, made the current directory (the library reads vnak_list.txt
// from there); removed again at the end.
#ifndef VORNAK_BENCH_TEMP_DIR_H
#define VORNAK_BENCH_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
public:
    // `prefix` names the directory, e.g. "vornak_link_bench".
    explicit TempDir(const char* prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

#endif
