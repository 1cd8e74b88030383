// The library's global state that several files share: one set per process,
// zero at load.
#include "host/byte_source.h"
#include "host/fork_guard.h"
#include "host/key_list_file.h"
#include "host/library_settings.h"
#include "host/pool.h"

FILE* vnak_log_fptr = nullptr;
FILE* vnak_dat_fptr = nullptr;

const char kKeyListFileName[] = "vnak_list.txt";

KeyList g_key_list;
Settings g_settings;
constinit EntropyPool g_pool{};
