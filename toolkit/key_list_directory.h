// The --key-list option that vornak_cat and vornakd share.
#ifndef VORNAK_CAT_KEY_LIST_DIRECTORY_H
#define VORNAK_CAT_KEY_LIST_DIRECTORY_H

#include <string>

namespace toolkit {

// The library reads vnak_list.txt from the current directory, so the
// program moves to the directory of the list it is given. Paths are kept as
// the text the user gave (turned into filesystem paths only to ask and to
// move), so that no wide-to-narrow conversion is needed on Windows.
// False with a one-line `problem` when the list cannot be used.
bool enter_key_list_directory(const std::string& key_list, std::string& problem);

}  // namespace toolkit

#endif
