// Test and benchmark support: a private working directory for the duration
// of a test or a run (the library reads vnak_list.txt from the current
// directory), the key list written there, and the text of a stream the test
// opened.
#ifndef VORNAK_TEST_WORK_DIR_H
#define VORNAK_TEST_WORK_DIR_H

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Creates a fresh directory under the system's temporary directory (its
// name begins with `prefix`) and makes it the current directory; the
// destructor goes back and removes it.
class WorkDir {
public:
    explicit WorkDir(const std::string& prefix = "vornak_test") : previous_(std::filesystem::current_path()) {
        std::random_device seed;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = base / (prefix + "_" + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
        std::filesystem::current_path(path_);  // throws when none was made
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

// Writes the key list vnak_list.txt of the current directory, owner only
// as a key list should be (else the library warns); false on failure.
inline bool write_key_list(const std::string& content) {
    FILE* f = std::fopen("vnak_list.txt", "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    if (std::fclose(f) != 0 || !written) return false;
    std::error_code failed;
    std::filesystem::permissions("vnak_list.txt",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, failed);
    return !failed;
}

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
