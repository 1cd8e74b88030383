// Test support: a private working directory for the duration of a test (the
// library reads vnak_list.txt from the current directory), and the text of a
// stream the test opened.
#ifndef VORNAK_TEST_WORK_DIR_H
#define VORNAK_TEST_WORK_DIR_H

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Creates a fresh directory under the system's temporary directory and makes
// it the current directory; the destructor goes back and removes it.
class WorkDir {
public:
    WorkDir() : previous_(std::filesystem::current_path()) {
        std::random_device seed;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = base / ("vornak_test_" + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
        std::filesystem::current_path(path_);
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The whole content of `stream`; the position is left at its end, so later
// writes append and a later call sees them too. The stream's lock is held
// throughout, so a line the library writes from its reader thread meanwhile
// can neither land at the rewound position nor be split.
inline std::string stream_text(FILE* stream) {
    struct Lock {
        FILE* stream;
#if defined(_WIN32)
        explicit Lock(FILE* s) : stream(s) { _lock_file(stream); }
        ~Lock() { _unlock_file(stream); }
#else
        explicit Lock(FILE* s) : stream(s) { flockfile(stream); }
        ~Lock() { funlockfile(stream); }
#endif
    } lock(stream);
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    std::fseek(stream, 0, SEEK_END);
    return text;
}

#endif
