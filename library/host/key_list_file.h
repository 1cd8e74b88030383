// The key list file: vnak_list.txt of the current directory, read at every
// connect into the library's key list (the parsing is the core's,
// core/key_list.h).
#ifndef VORNAK_KEY_LIST_FILE_H
#define VORNAK_KEY_LIST_FILE_H

#include "core/key_list.h"

extern const char kKeyListFileName[];  // "vnak_list.txt"

extern KeyList g_key_list;

// Reads vnak_list.txt of the current directory into g_key_list, with every
// entry's expected Serial Number Frame under g_settings' initial session
// key; logs a file that cannot be opened, one that others may read, and
// each line that gives no entry.
void load_key_list();

#endif
