// The --key-list option of the programs.
#include "key_list_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace toolkit {

// On success this may change the current directory of the whole process, so relative paths used
// later resolve from there.
bool enter_key_list_directory(const std::string& key_list, std::string& problem) {
    namespace fs = std::filesystem;
    constexpr bool backslash_separates = fs::path::preferred_separator == '\\';
    const auto is_separator = [](char c) { return c == '/' || (backslash_separates && c == '\\'); };
    static const std::string kName = "vnak_list.txt";
    std::error_code error;
    std::string file;
    std::string directory;
    // A path that does not exist or cannot be examined gives false here and goes on to the name
    // test; an empty one ends up refused.
    if (fs::is_directory(fs::path(key_list), error)) {
        directory = key_list;
        file = key_list;
        if (!is_separator(file.back())) file += '/';
        file += kName;
    } else if (key_list.size() >= kName.size() &&
               key_list.compare(key_list.size() - kName.size(), kName.size(), kName) == 0 &&
               (key_list.size() == kName.size() || is_separator(key_list[key_list.size() - kName.size() - 1]))) {
        file = key_list;
        // "keys/vnak_list.txt" leaves "keys/", while the bare file name leaves an empty string,
        // which means no move below.
        directory = key_list.substr(0, key_list.size() - kName.size());
    } else {
        problem = "--key-list: the library reads a list named vnak_list.txt; give that file or its directory";
        return false;
    }
    // Opened before the move, because a relative path would no longer lead to the file afterwards.
    std::FILE* probe = std::fopen(file.c_str(), "r");
    if (probe == nullptr) {
        problem = "cannot read the key list " + file + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(probe);
    if (!directory.empty()) {
        fs::current_path(fs::path(directory), error);
        if (error) {
            problem = "cannot change to " + directory + ": " + error.message();
            return false;
        }
    }
    return true;
}

}  // namespace toolkit
